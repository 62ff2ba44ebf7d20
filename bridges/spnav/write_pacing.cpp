#include "bridges/spnav/write_pacing.h"

#include <algorithm>

namespace spcball::spnav {
namespace {

// A send of up to this much is one buffer in the client's socket (the kernel's smallest send
// buffer takes over twice as much in one), freed only once the client has read all of it.
constexpr std::size_t kOneBufferSend = 2048;

}  // namespace

WritePacing::Look WritePacing::look(Clock::time_point now, int counted, const Limits& limits) {
  // Once the client was seen to have read everything, its socket holds only what was written
  // since.
  int unread = 0;
  if (writtenSince_) {
    unread = buffersUnread_ != 1 ? counted : bufferFreed_ ? 0 : std::max(unread_, 1);
  }
  bufferFreed_ = false;
  if (unread == 0 || unread < unread_) {
    lastProgress_ = now;
  }
  unread_ = unread;
  if (unread > 0) {
    seenUnreadAt_ = now;
    return now - lastProgress_ >= limits.stuckTimeout ? Look::kStuck : Look::kWaiting;
  }
  if (writtenSince_) {
    // A batch that took long to read says the client cannot keep up with the device; one read
    // at once, that it can again. The read came after the last look that found it unread and
    // before this one, which may come long after it, when the device paused: only what the
    // looks tell is judged.
    const auto tookAtLeast = seenUnreadAt_.value_or(*writtenSince_) - *writtenSince_;
    const auto tookAtMost = now - *writtenSince_;
    if (tookAtLeast > limits.motionLag) {
      catchingUp_ = true;
    } else if (tookAtMost < limits.motionLag / 4 && !motionGaveWay_) {
      catchingUp_ = false;
    }
    writtenSince_.reset();
    seenUnreadAt_.reset();
    buffersUnread_ = 0;
  }
  return Look::kReady;
}

void WritePacing::wrote(std::size_t bytes, Clock::time_point now) {
  buffersUnread_ += bytes <= kOneBufferSend ? 1 : kSeveralBuffers;
  if (!writtenSince_) {
    writtenSince_ = now;
  }
  lastProgress_ = now;
}

}  // namespace spcball::spnav
