// The pacing of one client's writes: a client is written to only once it has read what it was
// given before, so that what waits in its socket, where nothing can be dropped any more, stays
// small; a client that reads too slowly for the device is found out, and one that reads nothing
// for too long, stuck.
//
// What the client has read is told in two ways. A client given one send has read it all exactly
// when a read freed a buffer of its socket (bufferFreed()): the mark tells what the socket's count
// would, without asking. Given more, the socket's count of unread bytes is asked for
// (needsCount()). Only what the looks tell is judged: the time passed in, never a clock read here.
#ifndef BRIDGES_SPNAV_WRITE_PACING_H_
#define BRIDGES_SPNAV_WRITE_PACING_H_

#include <chrono>
#include <cstddef>
#include <optional>

namespace spcball::spnav {

class WritePacing {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // How long a client may read nothing of what it was given before it is found stuck.
    std::chrono::milliseconds stuckTimeout;
    // A write that takes the client longer than this to read says it cannot keep up.
    std::chrono::milliseconds motionLag;
  };

  enum class Look {
    kWaiting,  // the client has not read all it was given
    kStuck,    // and has read nothing of it for the stuck timeout
    kReady,    // it has read everything: it may be given more
  };

  // Whether the client had not read all it was given at the last look: it is looked at again
  // soon, to give it the rest as soon as it has read, and to find it stuck.
  bool behind() const { return unread_ > 0; }
  // Whether the next look needs the socket's count of unread bytes: the mark alone cannot tell.
  bool needsCount() const { return writtenSince_.has_value() && buffersUnread_ != 1; }
  // A read of the client freed a buffer of its socket.
  void bufferFreed() { bufferFreed_ = true; }
  // Another process wrote to the socket before, unmarked: until the count has been asked once,
  // the marks cannot tell.
  void assumeEarlierWrites() { buffersUnread_ = kSeveralBuffers; }

  // Looks at the client at `now`; `counted` is the socket's count of unread bytes when
  // needsCount() asked for it, and is not used otherwise.
  Look look(Clock::time_point now, int counted, const Limits& limits);

  // Too slow to take more than the present: it is to get the newest motion record only. It keeps
  // up again once it reads a write at once and no motion had to give way for that write.
  bool catchingUp() const { return catchingUp_; }
  void motionGaveWay(bool gaveWay) { motionGaveWay_ = gaveWay; }

  // `bytes` went into the client's socket in one send at `now`.
  void wrote(std::size_t bytes, Clock::time_point now);

 private:
  // What a count of buffers is raised by when one or more may have been added.
  static constexpr int kSeveralBuffers = 2;

  // Set while the client has not been seen to read everything written to it: when the first of
  // that was written, and the last look that found some of it still unread.
  std::optional<Clock::time_point> writtenSince_;
  std::optional<Clock::time_point> seenUnreadAt_;
  // Bytes the client has not read yet, when last looked at, and when that last went down.
  int unread_ = 0;
  Clock::time_point lastProgress_;
  // The sends made since the client was last seen to have read everything, counted in the
  // buffers they took in its socket, and whether one of those was freed since the last look.
  int buffersUnread_ = 0;
  bool bufferFreed_ = false;
  bool catchingUp_ = false;
  bool motionGaveWay_ = false;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_WRITE_PACING_H_
