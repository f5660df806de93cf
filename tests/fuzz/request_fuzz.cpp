// libFuzzer target for the server's handling of request records from shared memory: records
// made of the input go through the real "CmdBufferZEL" and "ZEL_OutBuf" queues and are taken
// and dispatched by the scheduler (Server::OnTimer, kick path) of a server whose adapter port
// takes every frame and never answers. Connects, disconnects, sends and commands with any
// client index, wait flag, parameter and payload reach the dispatcher, the connection
// manager and the adapter controller.
//
// Input: records back to back, each a 12-byte header as the queue stores it (payload length
// first) followed by up to that many payload bytes; bit 0 of the reserved byte 6 sends the
// record through the output queue instead of the command queue; the reserved byte 7, when
// not 0, is first written as the protocol kind of the slot the record names, with the
// slot's index claimed, as a library does. Detach requests (106) are turned into 105, so
// that one input cannot stop the server for all later ones.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "fuzz_prefix.h"
#include "ipc/connection_block.h"
#include "ipc/queue_record.h"
#include "ipc/shared_queue.h"
#include "ipc/stats_queues.h"
#include "platform/shared_memory.h"
#include "server/core/server.h"
#include "server/link/port.h"

namespace {

using namespace zel;

// Takes every frame, never answers.
class SilentPort : public Port {
 public:
  SilentPort(RawFrameSink& sink, const char* name) : Port(sink, name) {}
  int16_t Open() override { return PortStatus::kOpen; }
  void Close() override {}
  int32_t ReadReply(uint8_t*, uint32_t) override { return 0; }
  int32_t Write(const uint8_t* bytes, int32_t length) override {
    if (length <= 0 || length > kFrameBufferSize) __builtin_trap();
    sum += bytes[0] + bytes[length - 1];
    return length;
  }
  void SetReplyMode(bool) override {}
  void Redetect() override {}
  unsigned sum = 0;
};

class SilentFactory : public PortFactory {
 public:
  std::unique_ptr<Port> Create(PortKind, RawFrameSink& sink, AdapterLinkState&,
                               const char* name) override {
    return std::make_unique<SilentPort>(sink, name);
  }
};

constexpr uint32_t kKickTimerId = 0xFFFFFFF0u;

struct Harness {
  // Made after FuzzPrefix::Get, so that every named object, the fuzzer's queues included,
  // lives in the private runtime directory.
  Harness() {
    if (!server.Start()) __builtin_trap();
    block = platform::SharedMemory::OpenExisting("ConnectMgrMem");
    if (!block.IsOpen() || block.Size() < sizeof(ConnectionBlock)) __builtin_trap();
    std::strcpy(Block().portName, "COM1");
  }
  ConnectionBlock& Block() { return *static_cast<ConnectionBlock*>(block.Data()); }

  SilentFactory factory;
  Server server{&factory};
  platform::SharedMemory block;
  CommandQueue commands;
  OutputQueue output;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = (fuzz::FuzzPrefix::Get(), new Harness);
  size_t p = 0;
  while (p + kRecordHeaderSize <= size) {
    uint8_t record[kMaxRecordSize] = {};
    std::memcpy(record, data + p, kRecordHeaderSize);
    p += kRecordHeaderSize;
    const size_t payload =
        std::min<size_t>({GetU16(record), size - p, kMaxRecordSize - kRecordHeaderSize});
    std::memcpy(record + kRecordHeaderSize, data + p, payload);
    p += payload;
    if (GetI16(record + 2) == 106) PutU16(record + 2, 105);
    // Never the last attach: a disconnect must not stop the server for the next input.
    h->Block().attachCount = 200;
    const bool viaOutput = (record[6] & 1) != 0;
    if (record[7] != 0 && record[kRecordClientIndexOffset] < kMaxClients) {
      ClientSlot& slot = h->Block().slots[record[kRecordClientIndexOffset]];
      slot.clientIndex = record[kRecordClientIndexOffset];
      slot.protocolKind = record[7];
    }
    record[6] = record[7] = 0;
    if (viaOutput) {
      h->output.Put(record);
    } else {
      h->commands.Put(record);
    }
    h->server.OnTimer(kKickTimerId);
  }
  return 0;
}
