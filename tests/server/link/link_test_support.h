#pragma once
// Test doubles for the frame layer: a sink that records OnFrame calls, a scripted port that
// records writes and hands out prepared replies, and an in-process port that connects the
// frame layer to the simulated adapter.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/link/adapter_link_state.h"
#include "server/link/frame_channel.h"
#include "server/link/frame_link.h"
#include "server/link/frame_sink.h"
#include "server/link/port.h"
#include "server/link/record_types.h"
#include "support/child_process.h"
#include "support/hex_bytes.h"
#include "support/temp_prefix.h"
#include "zelsim/sim_adapter.h"

namespace zel::test {

using Bytes = std::vector<uint8_t>;

struct Record {
  int32_t kind;
  int16_t type;
  Bytes payload;
  bool last;
  bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << "{kind " << r.kind << ", type 0x" << std::hex << r.type << ", payload";
  for (uint8_t b : r.payload) os << ' ' << static_cast<int>(b);
  return os << std::dec << ", last " << r.last << "}";
}

class RecordingSink : public FrameSink {
 public:
  void OnFrame(int32_t kind, int16_t type, uint8_t* payload, int32_t length, bool last) override {
    std::lock_guard lock(mutex);
    records.push_back(Record{kind, type, Bytes(payload, payload + length), last});
  }
  std::vector<Record> Take() {
    std::lock_guard lock(mutex);
    std::vector<Record> out;
    out.swap(records);
    return out;
  }
  size_t Count() const {
    std::lock_guard lock(mutex);
    return records.size();
  }
  std::vector<Record> Copy() const {
    std::lock_guard lock(mutex);
    return records;
  }
  // The link-status values reported so far (0 lost, 2 present, 3 in doubt).
  std::vector<uint8_t> LinkReports() const {
    std::vector<uint8_t> out;
    for (const Record& r : Copy()) {
      if (r.type == kRecordLinkStatus && !r.payload.empty()) out.push_back(r.payload[0]);
    }
    return out;
  }

 private:
  mutable std::mutex mutex;
  std::vector<Record> records;
};

// What the port test rigs share: a fresh prefix, the frame layer's sink and lasting state, a
// FrameLink on the server's ports, and waits on what the sink records. Each rig adds the
// simulated adapter and its device.
class LinkRig {
 public:
  std::unique_ptr<FrameLink> Connect(const char* portName) {
    return std::make_unique<FrameLink>(sink, state, &j1708Mode, portName);
  }
  std::unique_ptr<FrameLink> Connect(const char* portName, PortFactory& factory) {
    return std::make_unique<FrameLink>(sink, state, &j1708Mode, portName, factory);
  }

  // Waits for a record of `type` and answers it; fails the test after the deadline.
  Record WaitRecord(int16_t type, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    Record found{};
    const bool seen = WaitUntil(
        [&] {
          for (const Record& r : sink.Copy()) {
            if (r.type == type) {
              found = r;
              return true;
            }
          }
          return false;
        },
        deadline);
    EXPECT_TRUE(seen) << "no record of type " << type;
    return found;
  }

  std::vector<uint8_t> LinkReports() const { return sink.LinkReports(); }

  TempPrefix prefix;
  RecordingSink sink;
  uint8_t j1708Mode = 0;
  AdapterLinkState state;
};

// Records what the frame layer writes; ReadReply hands out `replies` in order.
class ScriptedPort : public Port {
 public:
  ScriptedPort(RawFrameSink& sink, const char* name, int16_t status)
      : Port(sink, name), status(status) {}
  int16_t Open() override { return status; }
  void Close() override {}
  int32_t ReadReply(uint8_t* buffer, uint32_t capacity) override {
    if (replies.empty()) return 0;
    if (replies.front().size() > capacity) return 0;
    const Bytes reply = replies.front();
    replies.pop_front();
    std::memcpy(buffer, reply.data(), reply.size());
    return static_cast<int32_t>(reply.size());
  }
  int32_t Write(const uint8_t* bytes, int32_t length) override {
    if (!acceptWrites) return 0;
    written.emplace_back(bytes, bytes + length);
    return length;
  }
  void SetReplyMode(bool on) override {
    replyMode = on;
    ++replyModeCalls;
  }
  void Redetect() override { ++redetects; }
  // Hands a received frame up, as a port thread would.
  void Receive(const Bytes& frame) {
    sink_.OnBytes(frame.data(), static_cast<int32_t>(frame.size()));
  }
  using Port::nameBuffer_;
  using Port::nameFits_;
  using Port::SplitName;

  int16_t status;
  bool acceptWrites = true;
  bool replyMode = false;
  int replyModeCalls = 0;
  int redetects = 0;
  std::vector<Bytes> written;
  std::deque<Bytes> replies;
};

class ScriptedFactory : public PortFactory {
 public:
  explicit ScriptedFactory(int16_t status = PortStatus::kOpen, bool makesPort = true)
      : status(status), makesPort(makesPort) {}
  std::unique_ptr<Port> Create(PortKind kind, RawFrameSink& sink, AdapterLinkState&,
                               const char* name) override {
    lastKind = kind;
    if (!makesPort) return nullptr;
    auto port = std::make_unique<ScriptedPort>(sink, name, status);
    last = port.get();
    return port;
  }
  int16_t status;
  bool makesPort;
  PortKind lastKind = PortKind::kSerial;
  ScriptedPort* last = nullptr;
};

// A stream port to the simulated adapter in this process: Write hands the bytes to the
// adapter (optionally one byte at a time); a receiving thread takes the adapter's frames and
// hands them to OnBytes, or to ReadReply in reply mode, and reports the adapter lost and
// present as the real ports do.
class SimPort : public Port {
 public:
  SimPort(RawFrameSink& sink, const char* name, sim::SimAdapter& adapter, bool byteByByte)
      : Port(sink, name), adapter(adapter), byteByByte(byteByByte) {}
  ~SimPort() override { Close(); }

  int16_t Open() override {
    if (!adapter.Present()) return PortStatus::kNoAdapter;
    linkEnabled = true;
    present = true;
    adapter.SetHostListener([this] { Wake(); });
    stop = false;
    reader = std::thread([this] { Run(); });
    return PortStatus::kOpen;
  }
  void Close() override {
    if (!reader.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wakeUp.notify_all();
    reader.join();
    adapter.SetHostListener(nullptr);
    linkEnabled = false;
  }
  int32_t ReadReply(uint8_t* buffer, uint32_t capacity) override {
    std::unique_lock lock(mutex);
    if (!replyWaiting.wait_for(lock, std::chrono::milliseconds(1000),
                               [this] { return replyReady; })) {
      return 0;
    }
    if (static_cast<uint32_t>(replySize) > capacity) return 0;
    std::memcpy(buffer, reply, static_cast<size_t>(replySize));
    replyReady = false;
    return replySize;
  }
  int32_t Write(const uint8_t* bytes, int32_t length) override {
    if (!reader.joinable() || !linkEnabled || length < 0 || length > kFrameBufferSize) return 0;
    {
      std::lock_guard lock(mutex);
      replyReady = false;
    }
    if (byteByByte) {
      for (int32_t i = 0; i < length; ++i) adapter.FromHost(bytes + i, 1);
    } else {
      adapter.FromHost(bytes, static_cast<size_t>(length));
    }
    return length;
  }
  void SetReplyMode(bool on) override { replyMode = on; }
  void Redetect() override {
    if (!adapter.Present()) return;
    linkEnabled = true;
    replyMode = false;
    static const uint8_t kPresent[] = {0x0B, 0x02, 0xF3, 0x10, 0x03};
    sink_.OnBytes(kPresent, sizeof kPresent);
  }

 private:
  void Wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    wakeUp.notify_all();
  }
  void Run() {
    uint8_t frame[kFrameBufferSize];
    std::unique_lock lock(mutex);
    while (!stop) {
      wakeUp.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop || woken; });
      woken = false;
      lock.unlock();
      const bool nowPresent = adapter.Present();
      if (nowPresent != present) {
        present = nowPresent;
        linkEnabled = nowPresent;
        replyMode = false;
        static const uint8_t kLost[] = {0x0B, 0x00, 0xF5, 0x10, 0x03};
        static const uint8_t kFound[] = {0x0B, 0x02, 0xF3, 0x10, 0x03};
        sink_.OnBytes(nowPresent ? kFound : kLost, 5);
      }
      size_t size;
      while ((size = adapter.TakeToHost(frame, sizeof frame)) > 0) {
        if (replyMode) {
          std::lock_guard replyLock(mutex);
          std::memcpy(reply, frame, size);
          replySize = static_cast<int32_t>(size);
          replyReady = true;
          replyWaiting.notify_all();
        } else {
          sink_.OnBytes(frame, static_cast<int32_t>(size));
        }
      }
      lock.lock();
    }
  }

  sim::SimAdapter& adapter;
  const bool byteByByte;
  std::mutex mutex;
  std::condition_variable wakeUp;
  std::condition_variable replyWaiting;
  std::thread reader;
  bool stop = false;
  bool woken = false;
  bool present = false;
  std::atomic<bool> linkEnabled{false};
  std::atomic<bool> replyMode{false};
  uint8_t reply[kFrameBufferSize];
  int32_t replySize = 0;
  bool replyReady = false;
};

class SimPortFactory : public PortFactory {
 public:
  explicit SimPortFactory(sim::SimAdapter& adapter, bool byteByByte = false)
      : adapter(adapter), byteByByte(byteByByte) {}
  std::unique_ptr<Port> Create(PortKind, RawFrameSink& sink, AdapterLinkState&,
                               const char* name) override {
    return std::make_unique<SimPort>(sink, name, adapter, byteByByte);
  }
  sim::SimAdapter& adapter;
  bool byteByByte;
};

}  // namespace zel::test
