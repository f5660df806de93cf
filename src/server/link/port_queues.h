#pragma once
// PortQueues: what a port holds between the controller's threads and its own. The frames
// Port::Write accepted and the port has not yet written (the writer takes them one at a time,
// oldest first, and may queue the last one again, see FrameQueue), and the frames received in
// reply mode that ReadReply has not yet taken, with the event that wakes ReadReply.
//
// Contract (that of Port::Write and Port::ReadReply):
//  - QueueWrite forgets a reply not yet taken, then queues the frame.
//  - TakeReply waits up to kReplyWaitMs for a reply; 0 on time-out; a reply larger than
//    `capacity` is kept for a later call (which does not wait) and 0 is answered; otherwise
//    the reply is copied out and forgotten, and the next kept reply, if any, is ready at once.
//  - PostReply keeps a received frame behind the replies not yet taken, or in their place.

#include <cstdint>

#include "platform/event.h"
#include "server/link/frame_queue.h"

namespace zel {

class PortQueues {
 public:
  static constexpr uint32_t kReplyWaitMs = 1000;

  // Makes the reply event; the port calls it when it opens.
  void Open();
  // Closes the reply event; the port calls it when it closes (also when never opened).
  void Close();

  // False (nothing queued) when eight frames already wait or the length is not 1 to
  // kFrameBufferSize.
  bool QueueWrite(const uint8_t* bytes, uint32_t length);
  // The frames waiting to be written, for the port's writer.
  FrameQueue& Writes() { return writes_; }

  // Keeps a received frame for TakeReply and wakes it: behind the replies not yet taken when
  // `keepUntaken`, else in their place.
  void PostReply(const uint8_t* frame, uint32_t length, bool keepUntaken);
  int32_t TakeReply(uint8_t* buffer, uint32_t capacity);

 private:
  FrameQueue writes_;
  FrameQueue replies_;
  platform::Event replyReady_;
};

}  // namespace zel
