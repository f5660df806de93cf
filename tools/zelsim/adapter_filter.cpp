/*
 * Holds a flat table of fixed-size client filter entries and answers, per message, whether the set
 * lets it through. Merge adds only entries that are not already present, so repeating a filter
 * does not grow the table. Matches honours pass-all before it scans the table.
 */
#include "zelsim/adapter_filter.h"

#include <cstring>

namespace zel::sim {

void AdapterFilter::Clear() {
  passAll_ = false;
  count_ = 0;
}

bool AdapterFilter::Merge(const uint8_t* entries, size_t length) {
  // The whole call is rejected before any entry is added.
  if (entrySize_ == 0 || length % entrySize_ != 0) return false;
  for (size_t off = 0; off < length; off += entrySize_) {
    bool known = false;
    for (size_t i = 0; i < count_ && !known; ++i) {
      known = std::memcmp(table_ + i * entrySize_, entries + off, entrySize_) == 0;
    }
    if (known) continue;
    // Once the table is full, new entries are counted and dropped, but the loop goes on so that
    // later duplicates are still recognised.
    if (count_ >= kMaxEntries) {
      ++overflowed_;
      continue;
    }
    std::memcpy(table_ + count_ * entrySize_, entries + off, entrySize_);
    ++count_;
  }
  return true;
}

bool AdapterFilter::Matches(BusProtocol protocol, const uint8_t* message, size_t length) const {
  if (passAll_) return true;
  for (size_t i = 0; i < count_; ++i) {
    if (EntryMatches(protocol, table_ + i * entrySize_, message, length)) return true;
  }
  return false;
}

bool AdapterFilter::EntryMatches(BusProtocol protocol, const uint8_t* e, const uint8_t* m,
                                 size_t length) const {
  switch (protocol) {
    case BusProtocol::kJ1708:
      // A J1708 entry compares only the MID.
      return length >= 1 && e[0] == m[0];
    case BusProtocol::kKind4:
      if (length < 2) return false;
      // In a Kind4 entry a zero byte acts as a wildcard for that position.
      if (e[0] == 0) return e[1] == m[1];
      if (e[1] == 0) return e[0] == m[0];
      return e[0] == m[0] && e[1] == m[1];
    case BusProtocol::kJ1939: {
      if (length < 6) return false;
      const uint8_t flags = e[0];
      // Each flag bit turns on one comparison: PGN, priority, source, and destination. The
      // destination is compared only for PDU1 messages, where PF is below 240.
      if ((flags & 0x01) && std::memcmp(m, e + 1, 3) != 0) return false;
      if ((flags & 0x02) && m[3] != e[4]) return false;
      if ((flags & 0x04) && m[4] != e[5]) return false;
      if ((flags & 0x08) && m[1] < 240 && m[5] != e[6]) return false;
      return true;
    }
    case BusProtocol::kCan: {
      if (length < 1 || e[0] != m[0]) return false;
      const size_t idBytes = m[0] == 0 ? 2 : 4;
      if (length < 1 + idBytes) return false;
      for (size_t i = 0; i < idBytes; ++i) {
        // Only the bits set in the mask must equal the header. Example: mask byte F0 with header
        // 12 matches message byte 1A, because both give 10.
        if ((m[1 + i] & e[1 + i]) != (e[5 + i] & e[1 + i])) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace zel::sim
