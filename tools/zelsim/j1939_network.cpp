/*
 * Simulates the shared bus and the adapter's part on it. Every frame enters a local FIFO queue
 * tagged with its origin: a node index, the adapter, or outside. Pump hands each frame to every
 * node except its sender and then, unless the adapter sent it, to AdapterSees; answers are
 * appended to the same queue until it drains. AdapterSees settles the adapter's address claims,
 * held per address in claims_, and passes frames or reassembled messages to the host. Frames the
 * adapter sends are logged in sent_ and counted.
 */
#include "zelsim/j1939_network.h"

#include <algorithm>

namespace zel::sim {
namespace {

// Only the newest 4096 adapter frames are logged; sentCount_ keeps the full total.
constexpr size_t kSentLogSize = 4096;
// A round that does not settle (two nodes answering each other for ever) is cut here.
constexpr size_t kMaxFramesPerRound = 20000;

}  // namespace

// The adapter's transport accepts connections only to addresses the adapter currently holds.
J1939Network::J1939Network()
    : transport_(std::make_unique<J1939Transport>([this](uint8_t a) { return AdapterHolds(a); })) {}

bool J1939Network::AdapterHolds(uint8_t address) const {
  auto it = claims_.find(address);
  return it != claims_.end() && it->second.holds;
}

void J1939Network::AddNode(std::unique_ptr<J1939Node> node) { nodes_.push_back(std::move(node)); }

// Returns what the first node with that address received, or nothing when no node has it.
std::vector<J1939Message> J1939Network::NodeReceived(uint8_t address) const {
  for (const auto& node : nodes_) {
    if (node->Address() == address) return node->Received();
  }
  return {};
}

// The origin lets Pump skip delivering a frame back to its sender; only adapter frames go into the
// log.
void J1939Network::Put(Queue& queue, const std::vector<J1939Frame>& frames, int origin) {
  for (const J1939Frame& f : frames) {
    queue.emplace_back(f, origin);
    if (origin != kFromAdapter) continue;
    sent_.push_back(f);
    ++sentCount_;
    if (sent_.size() > kSentLogSize) sent_.pop_front();
  }
}

void J1939Network::Pump(Queue& queue, uint64_t nowMs, J1939BusOutput& out) {
  std::vector<J1939Frame> answers;
  // The bound counts frames taken from the queue; frames still queued at the limit are dropped
  // along with the local queue.
  for (size_t round = 0; !queue.empty() && round < kMaxFramesPerRound; ++round) {
    const auto [frame, origin] = queue.front();
    queue.pop_front();
    // Every node except the sender sees the frame before the adapter does, so node answers are
    // queued ahead of the adapter's.
    for (size_t n = 0; n < nodes_.size(); ++n) {
      if (static_cast<int>(n) == origin) continue;
      answers.clear();
      nodes_[n]->OnFrame(frame, nowMs, answers);
      Put(queue, answers, static_cast<int>(n));
    }
    if (origin != kFromAdapter) AdapterSees(frame, nowMs, queue, out);
  }
}

void J1939Network::AdapterSees(const J1939Frame& frame, uint64_t nowMs, Queue& queue,
                               J1939BusOutput& out) {
  std::vector<J1939Frame> answers;
  // Address claims: another node's claim of an address the adapter holds is decided here;
  // requests for the address claim are answered for every address the adapter holds.
  for (auto it = claims_.begin(); it != claims_.end();) {
    J1939AddressClaim& claim = it->second;
    const bool decided = claim.OnClaimSeen(frame, answers) || claim.OnRequest(frame, answers);
    // A claim that is decided and no longer held was lost to a lower NAME. It is reported in
    // out.lost and forgotten, so the adapter no longer answers for that address.
    if (decided && !claim.holds) {
      out.lost.push_back(claim.address);
      it = claims_.erase(it);
      continue;
    }
    ++it;
  }
  // The adapter's answers (its claim again, or cannot-claim) go back on the bus before the frame
  // is handed to the host.
  Put(queue, answers, kFromAdapter);
  // With reassembly off, the host gets every frame as it is, transport frames included.
  if (!reassembly_) {
    out.toHost.push_back(frame.ToBus());
    return;
  }
  answers.clear();
  std::vector<J1939Message> done;
  // With reassembly on, TP.CM and TP.DT frames are consumed and only the messages they complete
  // are handed up; other frames pass through unchanged.
  const bool transport = transport_->OnFrame(frame, nowMs, answers, done);
  Put(queue, answers, kFromAdapter);
  for (const J1939Message& m : done) out.toHost.push_back(m.ToBus());
  if (!transport) out.toHost.push_back(frame.ToBus());
}

void J1939Network::FromOutside(const J1939Frame& frame, uint64_t nowMs, J1939BusOutput& out) {
  Queue queue;
  // An outside frame is seen by every node and by the adapter.
  queue.emplace_back(frame, kFromOutside);
  Pump(queue, nowMs, out);
}

bool J1939Network::FromAdapter(const BusMessage& message, uint64_t nowMs, J1939BusOutput& out) {
  J1939Message whole;
  // Only J1939-form messages are accepted.
  if (!J1939Message::FromBus(message, whole)) return false;
  std::vector<J1939Frame> frames;
  if (whole.data.size() <= 8) {
    frames.push_back(J1939Frame::Make(whole.pgn, whole.priority, whole.source, whole.destination,
                                      whole.data.data(), whole.data.size()));
  } else if (!transport_->Send(whole, nowMs, frames)) {
    // Send refuses sizes over the maximum, and a second connection from the same source to the
    // same destination while one is open.
    return false;
  }
  Queue queue;
  Put(queue, frames, kFromAdapter);
  Pump(queue, nowMs, out);
  return true;
}

bool J1939Network::AdapterClaim(uint8_t address, const uint8_t* name, uint64_t nowMs,
                                J1939BusOutput& out) {
  // The entry is created or overwritten and held before the claim goes out, so a contesting node's
  // answer is decided in AdapterSees during Pump.
  J1939AddressClaim& claim = claims_[address];
  claim.address = address;
  claim.name = J1939AddressClaim::NameOf(name);
  claim.holds = true;
  Queue queue;
  Put(queue, {claim.Frame()}, kFromAdapter);
  Pump(queue, nowMs, out);
  // Lost at once: the refusal answers the claim; it is not reported lost as well.
  auto lostNow = std::find(out.lost.begin(), out.lost.end(), address);
  if (lostNow == out.lost.end()) return true;
  out.lost.erase(lostNow);
  return false;
}

// Releasing sends no frame. The address just stops being held, so new RTS frames to it are
// ignored.
void J1939Network::AdapterRelease(uint8_t address) { claims_.erase(address); }

void J1939Network::ResetAdapter() {
  claims_.clear();
  // A fresh transport drops every open session and resets its statistics.
  transport_ = std::make_unique<J1939Transport>([this](uint8_t a) { return AdapterHolds(a); });
}

void J1939Network::Tick(uint64_t nowMs, J1939BusOutput& out) {
  Queue queue;
  std::vector<J1939Frame> frames;
  // All nodes' periodic frames and the adapter's time-out aborts are queued, in node order and
  // then the adapter's, before any of them is delivered.
  for (size_t n = 0; n < nodes_.size(); ++n) {
    frames.clear();
    nodes_[n]->Tick(nowMs, frames);
    Put(queue, frames, static_cast<int>(n));
  }
  frames.clear();
  transport_->Tick(nowMs, frames);
  Put(queue, frames, kFromAdapter);
  if (!queue.empty()) Pump(queue, nowMs, out);
}

}  // namespace zel::sim
