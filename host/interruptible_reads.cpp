#include "host/interruptible_reads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

#include "host/thread_failure.h"

namespace spcball::host {
namespace {

constexpr int kInterruption = SIGURG;
// How often the watcher repeats the signal until the reader has left: a signal that came just
// before the reader entered read() interrupted nothing.
constexpr int kRepeatMilliseconds = 1;

extern "C" void interruptionArrived(int /*signal*/) {}

// Ignored, the signal interrupts nothing; with a handler that does nothing, set without
// SA_RESTART, the read it interrupts returns EINTR instead of going on.
void installHandlerOnce() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction present {};
    if (sigaction(kInterruption, nullptr, &present) != 0 ||
        (present.sa_handler != SIG_DFL && present.sa_handler != SIG_IGN)) {
      return;
    }
    struct sigaction handler {};
    handler.sa_handler = interruptionArrived;
    sigemptyset(&handler.sa_mask);
    sigaction(kInterruption, &handler, nullptr);
  });
}

bool anyReadable(std::vector<pollfd>& set) {
  for (const pollfd& entry : set) {
    if (entry.revents != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

InterruptibleReads::InterruptibleReads(int fd, std::vector<int> stopDescriptors,
                                       std::atomic<bool>& stop)
    : fd_(fd),
      fileFlags_(fcntl(fd, F_GETFL)),
      stopDescriptors_(std::move(stopDescriptors)),
      stop_(stop),
      reader_(pthread_self()) {
  leave_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (leave_ < 0) {
    throw std::system_error(errno, std::system_category(), "the reader's leave counter");
  }
  installHandlerOnce();
  sigset_t interruption;
  sigemptyset(&interruption);
  sigaddset(&interruption, kInterruption);
  pthread_sigmask(SIG_UNBLOCK, &interruption, &readerMask_);
  try {
    watcher_ = startThread("the stop watcher", [this] { watch(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &readerMask_, nullptr);
    close(leave_);
    throw;
  }
  if (fileFlags_ >= 0) {
    fcntl(fd_, F_SETFL, fileFlags_ & ~O_NONBLOCK);
  }
}

InterruptibleReads::~InterruptibleReads() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(leave_, &one, sizeof one);
  watcher_.join();
  close(leave_);
  if (fileFlags_ >= 0) {
    fcntl(fd_, F_SETFL, fileFlags_);
  }
  // A signal the watcher sent just before it saw the reader leave has been taken by the handler
  // by now: it was never blocked on this thread.
  pthread_sigmask(SIG_SETMASK, &readerMask_, nullptr);
}

ReadOutcome InterruptibleReads::read(std::span<std::uint8_t> buffer) const noexcept {
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n > 0) {
    return {ReadOutcome::Status::kData, static_cast<std::size_t>(n), 0};
  }
  // A terminal whose other end has gone answers a blocking read with EIO: it hung up.
  if (n == 0 || errno == EIO) {
    return {ReadOutcome::Status::kGone, 0, 0};
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
    return {ReadOutcome::Status::kNothing, 0, 0};
  }
  return {ReadOutcome::Status::kGone, 0, errno};
}

void InterruptibleReads::watch() {
  std::vector<pollfd> set;
  for (int descriptor : stopDescriptors_) {
    set.push_back({descriptor, POLLIN, 0});
  }
  pollfd leaving{leave_, POLLIN, 0};
  set.push_back(leaving);
  for (;;) {
    if (poll(set.data(), set.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // cannot wait: stopping is safer than a reader no stop reaches
    }
    if (set.back().revents != 0) {
      return;
    }
    set.pop_back();
    if (anyReadable(set)) {
      break;
    }
    set.push_back(leaving);
  }
  stop_ = true;
  do {
    pthread_kill(reader_, kInterruption);
  } while (poll(&leaving, 1, kRepeatMilliseconds) <= 0);
}

}  // namespace spcball::host
