#pragma once
// What a J1939 client receives of a replayed candump capture through the simulated adapter's
// J1939 link: every 29-bit frame as a J1939 message, except that a broadcast announcement
// (TP.CM BAM, PF EC, control byte 20) and its packets (TP.DT, PF EB) from one source become one
// whole message of the announced size and PGN, in the place of its last packet, with the
// announcement's priority. Written out here from the J1939-21 layout, apart from the
// simulator's reassembly, so that one is checked against the other.

#include <cstdint>
#include <utility>
#include <vector>

#include "zelsim/candump.h"

namespace zel::test {

// The message as the adapter hands it up: PGN (3 bytes, least significant first), priority,
// source, destination, data. For a PDU1 PGN (PF below F0) the destination is the PS byte.
inline std::vector<uint8_t> J1939Message(uint32_t id, const uint8_t* data, size_t length) {
  const uint8_t pf = (id >> 16) & 0xFF;
  const uint8_t ps = (id >> 8) & 0xFF;
  const bool pdu1 = pf < 0xF0;
  std::vector<uint8_t> m = {static_cast<uint8_t>(pdu1 ? 0 : ps), pf,
                            static_cast<uint8_t>((id >> 24) & 3),
                            static_cast<uint8_t>((id >> 26) & 7), static_cast<uint8_t>(id & 0xFF),
                            static_cast<uint8_t>(pdu1 ? ps : 0xFF)};
  m.insert(m.end(), data, data + length);
  return m;
}

// The messages of `frames` (29-bit ones only) as a J1939 client receives them; `whole` counts
// the broadcasts handed up whole.
inline std::vector<std::vector<uint8_t>> ExpectedJ1939Messages(
    const std::vector<sim::CandumpFrame>& frames, size_t* whole) {
  struct Open {
    uint32_t id = 0;  // of the whole message: priority, PGN, source
    size_t size = 0;
    size_t packets = 0;
    std::vector<uint8_t> data;
  };
  std::vector<std::pair<uint8_t, Open>> open;  // by source
  std::vector<std::vector<uint8_t>> out;
  *whole = 0;
  for (const sim::CandumpFrame& f : frames) {
    if (!f.extended) continue;
    const uint8_t pf = (f.id >> 16) & 0xFF;
    const uint8_t source = f.id & 0xFF;
    if (pf != 0xEC && pf != 0xEB) {
      out.push_back(J1939Message(f.id, f.data, f.length));
      continue;
    }
    auto it = open.begin();
    while (it != open.end() && it->first != source) ++it;
    if (pf == 0xEC && f.length == 8 && f.data[0] == 0x20) {
      Open o;
      const uint32_t pgn = f.data[5] | f.data[6] << 8 | (f.data[7] & 3) << 16;
      o.id = (f.id & 0x1C000000) | pgn << 8 | source;
      o.size = f.data[1] | f.data[2] << 8;
      o.packets = f.data[3];
      if (it != open.end()) open.erase(it);
      open.emplace_back(source, o);
    } else if (pf == 0xEB && it != open.end() && f.length == 8) {
      it->second.data.insert(it->second.data.end(), f.data + 1, f.data + 8);
      if (--it->second.packets == 0) {
        it->second.data.resize(it->second.size);
        out.push_back(J1939Message(it->second.id, it->second.data.data(), it->second.size));
        ++*whole;
        open.erase(it);
      }
    }
  }
  return out;
}

}  // namespace zel::test
