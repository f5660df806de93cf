#pragma once
// SharedQueue: a first-in-first-out ring of variable-length records (queue_record.h) in a
// named shared mapping, so that any number of processes can open the same queue by name. The
// first opener creates it; later openers see its contents and the capacity its creator set,
// whatever size they give.
//
// Mapping layout (little-endian, offsets from the start of the mapping):
//   0    QueueStats stats[16]   one entry per client index (used by the derived queues)
//   512  u32 readOffset         ring offset of the next record to read
//   516  u32 writeOffset        ring offset where the next record goes
//   520  u32 capacity           ring size = mapping size - 524
//   524  ring                   `capacity` bytes
//
// Two named mutexes guard it, so that a producer and a consumer never wait for each other:
// writers (Put) hold "<name>MTX", readers (GetPayload, TakeRecord) hold "<name>RDX". The two
// sides meet only at the offsets: a writer copies a record into free room and then publishes
// writeOffset (release); a reader copies a record out and then publishes readOffset
// (release); each side loads the other's offset once (acquire) and works from that copy.
// Operations that touch both ends (Clear, resetting a corrupt header, removing a client's
// records) hold both mutexes, always the writers' first. An abandoned mutex (its holder
// died) counts as acquired.
//
// The header lives in memory other processes write: a capacity of 0 or beyond the mapping,
// an offset out of range or a next record that cannot be there makes the operation fail as
// on an empty queue, and the queue is reset to empty (under both mutexes, after checking
// again).

#include <cstddef>
#include <cstdint>

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

namespace zel {

// Per-client counters of a queue (32 bytes, eight u32).
struct QueueStats {
  uint32_t reserved;           // always 0
  uint32_t recordsQueued;      // records of this client now in the ring
  uint32_t recordsQueuedPeak;  // highest recordsQueued since the entry was zeroed
  uint32_t bytesQueued;        // payload bytes of this client now in the ring
  uint32_t bytesQueuedPeak;    // highest bytesQueued since zeroed
  uint32_t putsRefused;        // puts refused (byte limit reached or ring full)
  uint32_t recordsPut;         // records put since zeroed
  uint32_t bytesPut;           // payload bytes put since zeroed
};
static_assert(sizeof(QueueStats) == 32);
static_assert(offsetof(QueueStats, recordsQueued) == 4);
static_assert(offsetof(QueueStats, recordsQueuedPeak) == 8);
static_assert(offsetof(QueueStats, bytesQueued) == 12);
static_assert(offsetof(QueueStats, bytesQueuedPeak) == 16);
static_assert(offsetof(QueueStats, putsRefused) == 20);
static_assert(offsetof(QueueStats, recordsPut) == 24);
static_assert(offsetof(QueueStats, bytesPut) == 28);

constexpr int kQueueStatsEntries = 16;

struct QueueHeader {
  QueueStats stats[kQueueStatsEntries];
  uint32_t readOffset;
  uint32_t writeOffset;
  uint32_t capacity;
};
static_assert(offsetof(QueueHeader, stats) == 0);
static_assert(offsetof(QueueHeader, readOffset) == 512);
static_assert(offsetof(QueueHeader, writeOffset) == 516);
static_assert(offsetof(QueueHeader, capacity) == 520);
static_assert(sizeof(QueueHeader) == 524);

constexpr uint32_t kQueueHeaderSize = sizeof(QueueHeader);
// The mutex names "<name>MTX" and "<name>RDX" fit in 20 bytes.
constexpr size_t kMaxQueueNameLength = 16;

constexpr const char* kCommandQueueName = "CmdBufferZEL";
constexpr uint32_t kCommandQueueSize = 4096;  // ring capacity 3572
constexpr const char* kOutputQueueName = "ZEL_OutBuf";
constexpr uint32_t kOutputQueueSize = 262668;  // ring capacity 262144

class SharedQueue {
 public:
  // Creates or opens the queue `name` (at most 16 characters) with a mapping of
  // `mappingSize` bytes. A size of 0, a size with no room for a ring, a longer name or any
  // failure of the mapping or a mutex leaves the queue closed.
  SharedQueue(const char* name, uint32_t mappingSize);
  virtual ~SharedQueue();
  SharedQueue(const SharedQueue&) = delete;
  SharedQueue& operator=(const SharedQueue&) = delete;

  // Appends the whole record at `record` (12-byte header and payloadLength payload bytes).
  // False when closed, when the record exceeds 2000 bytes or when it does not fit while
  // leaving one ring byte free; nothing is written then.
  virtual bool Put(const void* record);
  // Removes the next record and copies its payload to `destination`. Answers the payload
  // length (0 also when empty or closed), or -141 when the payload is longer than
  // `maxLength`: the record then stays at the head of the queue.
  virtual int16_t GetPayload(void* destination, uint16_t maxLength);
  // Removes the next record and copies it whole (header and payload) to `destination`,
  // which must hold 2000 bytes. Answers the bytes copied, 0 when empty or closed.
  virtual uint32_t TakeRecord(void* destination);

  // True only when open and no record is queued (a closed queue answers false). Takes no
  // mutex unless the header looks corrupt.
  bool IsEmpty();
  bool IsOpen() const { return header_ != nullptr; }
  // A look without the mutex: false when closed or when nothing seems queued. A record put at
  // this moment may be missed; use it only to decide whether to come back for one.
  bool MayHaveRecords() const { return IsOpen() && !LooksEmpty(); }
  // Discards every record. The statistics keep their peaks and totals; the counts of what
  // is now queued go to 0 for every entry, since nothing is queued any more.
  void Clear();

  // The ring capacity this handle works with (0 when closed); for tests and diagnostics.
  uint32_t Capacity() const;

 protected:
  // Holds the readers' mutex for a scope. A reader that meets a corrupt header marks it
  // here; when the scope ends the readers' mutex is dropped first, then both are taken in
  // the usual order and the header is checked again and reset.
  class ReaderLock {
   public:
    explicit ReaderLock(SharedQueue& queue);
    ~ReaderLock();
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;
    bool Owns() const { return result_ != platform::LockResult::kFailed; }

   private:
    friend class SharedQueue;
    SharedQueue& queue_;
    platform::LockResult result_;
    bool corrupt_ = false;
  };

  // Holds both mutexes for a scope, the writers' first.
  class BothLocks {
   public:
    explicit BothLocks(SharedQueue& queue);
    ~BothLocks();
    BothLocks(const BothLocks&) = delete;
    BothLocks& operator=(const BothLocks&) = delete;
    bool Owns() const { return owns_; }

   private:
    SharedQueue& queue_;
    bool owns_ = false;
  };

  // True when a look at the offsets, without a mutex, finds nothing queued: a reader that
  // polls an empty queue then leaves the mutex and the header's cache lines alone.
  // Preceded by a full fence, so that a store the caller made before (a waiter flag) is seen
  // by any writer whose record this look misses.
  bool LooksEmpty() const;

  // Writer side; the caller holds the writers' mutex. Appends the record; when `count` is
  // given, the record is counted in it (queued, peaks, put totals) before readers can see
  // it, so that a reader's lowering never comes first. A corrupt header is reset.
  bool PutLocked(const void* record, QueueStats* count = nullptr);

  // Reader side; the caller holds `lock`. Payload length, -141 as GetPayload, or -1 when
  // empty / corrupt. Each record removed is shown to RecordTakenLocked first.
  int32_t GetPayloadLocked(ReaderLock& lock, void* destination, uint16_t maxLength);
  uint32_t TakeRecordLocked(ReaderLock& lock, void* destination);

  // Called under the readers' mutex for each record a reader removes (whole, header and
  // payload), after it was copied out and before its room goes back to the writers: a queue
  // with statistics lowers them here, so that they never count more than the ring holds.
  virtual void RecordTakenLocked(const void* record);

  // Both ends; the caller holds both mutexes.
  // Checks the header; false after resetting a corrupt queue.
  bool ValidateLocked();
  // Discards every record and zeroes the queued counts of every entry.
  void ClearLocked();
  // Discards the records whose clientIndex byte is `clientIndex` and keeps the others in
  // their order. Answers how many went; a corrupt queue is reset (see the file comment).
  uint32_t RemoveRecordsOfLocked(uint8_t clientIndex);

  QueueStats* StatsEntry(int index) {
    return (index >= 0 && index < kQueueStatsEntries) ? &header_->stats[index] : nullptr;
  }

  platform::NamedMutex writerMutex_;  // "<name>MTX"
  platform::NamedMutex readerMutex_;  // "<name>RDX"
  QueueHeader* header_ = nullptr;     // null while the queue is closed

 private:
  struct RingOffsets {
    uint32_t capacity = 0;
    uint32_t read = 0;
    uint32_t write = 0;
    bool hasRecord = false;  // a record is queued; its payload length is headLength
    uint16_t headLength = 0;
  };
  // Who holds which mutex while the header is loaded: decides which offset may move under
  // the caller and who may repair a header that another process has only begun to set up.
  enum class Holder { kWriter, kReader, kBoth };
  // Loads the header once into `offsets` and checks it and the next record; false when
  // corrupt (nothing is changed then).
  bool Load(Holder holder, RingOffsets* offsets);
  // Load under both mutexes; a corrupt header is reset (false then).
  bool LoadBothLocked(RingOffsets* offsets);
  // Load for a reader holding `lock`; a corrupt header is marked in `lock` (false then).
  bool LoadReaderLocked(ReaderLock& lock, RingOffsets* offsets);
  void PublishRead(uint32_t read);
  void PublishWrite(uint32_t write);

  platform::SharedMemory memory_;
  uint32_t maxCapacity_ = 0;  // what the mapping really holds behind the header
};

// "CmdBufferZEL": requests of every client and the server's own commands; read whole by
// the server.
class CommandQueue : public SharedQueue {
 public:
  CommandQueue() : SharedQueue(kCommandQueueName, kCommandQueueSize) {}
};

}  // namespace zel
