#pragma once
// The records the adapter builds for the host from bus traffic, and the transmit messages it
// takes apart. Layouts (offsets from the record type):
//   0x20 J1939: 20, word, message bytes                 word: count bits 0..10
//   0x30 J1708: 30, word, 00, message bytes (no checksum) word: count + 1 in bits 0..11
//   0x40 Kind4: 40, word, message bytes                 word: count bits 0..11
//   0x60/0x61 CAN: type, word, identifier (LSB first, 4 or 2 bytes), data
// word bit 12 (J1708, Kind4): the host appends the J1708 checksum; bits 13..15: the last
// carried byte repeats that many more times (trailing equal bytes are sent once). In a batch
// every record is followed by one pad byte, so it occupies (word + 4) & 0x7FF bytes.
//   J1939 message 00 EF 00 06 F9 17 AA FF FF FF -> 20 08 40 00 EF 00 06 F9 17 AA FF 00

#include <cstddef>
#include <cstdint>

#include "zelsim/bus_message.h"

namespace zel::sim {

struct RecordOptions {
  bool compressRepeats = true;
  // J1708/Kind4: true sends the message without its checksum and asks the host to append it
  // (bit 12); false carries the bus checksum in the record and leaves bit 12 clear.
  bool checksumFlag = true;
};

// Builds the received-message record for `message`, pad byte included; answers its size, or
// 0 when the message cannot be described in a batch record or does not fit `capacity`.
size_t BuildMessageRecord(const BusMessage& message, const RecordOptions& options, uint8_t* out,
                          size_t capacity);

// A CAN message in the client's form (type byte, identifier most significant byte first,
// data), as the adapter's filters see it; answers its length.
size_t ClientFormCan(const BusMessage& can, uint8_t* out);

// What the adapter makes of a transmit body.
struct TransmitInfo {
  BusMessage message;
  uint8_t sequence = 0;     // J1708 only
  bool wellFormed = false;  // counts agree with the frame and the checksum is right
};

// Takes apart a transmit body (record type 0x20, 0x30, 0x40, 0x60 or 0x61); false when the
// body is not a transmit or too short to hold one.
bool ParseTransmit(const uint8_t* body, size_t length, TransmitInfo& info);

}  // namespace zel::sim
