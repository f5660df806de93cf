#pragma once
// The adapter's filter set for one protocol, shared by all clients of that protocol. The
// server keeps it a superset of what its clients want; the adapter forwards a message when
// the set passes all or some entry matches. Entries are the clients' own filter entries:
//   J1708 1 byte {MID}; J1939 7 {flags, PGN 0..2, priority, source, destination};
//   Kind4 2 {x, y}; CAN 9 {type, mask 0..3, header 0..3}.
// Filter messages: sub 0 pass all; sub 1 discard all (forgets the entries); sub 2 add and
// sub 3 set both merge the entries into the set: replacing the set would take entries away
// from the other clients of the protocol, whose new entries the server sends one by one.

#include <cstddef>
#include <cstdint>

#include "zelsim/bus_message.h"

namespace zel::sim {

class AdapterFilter {
 public:
  static constexpr size_t kMaxEntries = 256;

  explicit AdapterFilter(size_t entrySize = 1) : entrySize_(entrySize) {}

  // Back to the state after a datalink open: nothing passes.
  void Clear();
  void PassAll() { passAll_ = true; }
  void DiscardAll() { Clear(); }
  // Merges whole entries (a trailing partial entry is an error: false, nothing changed).
  // Entries beyond kMaxEntries are not kept (counted in Overflowed).
  bool Merge(const uint8_t* entries, size_t length);

  // `message` in the client's form: J1708/Kind4 bytes; J1939 PGN..data; CAN: type byte then
  // identifier most significant byte first (4 or 2 bytes), then data.
  bool Matches(BusProtocol protocol, const uint8_t* message, size_t length) const;

  bool PassesAll() const { return passAll_; }
  size_t EntryCount() const { return count_; }
  size_t Overflowed() const { return overflowed_; }

 private:
  bool EntryMatches(BusProtocol protocol, const uint8_t* e, const uint8_t* m, size_t length) const;

  size_t entrySize_;
  bool passAll_ = false;
  size_t count_ = 0;
  size_t overflowed_ = 0;
  uint8_t table_[kMaxEntries * 9] = {};
};

}  // namespace zel::sim
