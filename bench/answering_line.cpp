/*
 * Runs one background thread on the master side of a pseudo-terminal to answer reset commands.
 * open() makes the terminal and the event descriptor first, because the thread uses both from its
 * start. The thread replies through write(), the same method the benchmark calls. The destructor
 * signals the event descriptor and joins the thread before closing anything.
 */
#include "bench/answering_line.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace spcball::bench {
namespace {

constexpr std::string_view kBanner =
    "\r@1 Spaceball alive and well after a reset.\r"
    "@2 Firmware version 2.63 created on 14-Mar-1994.\r";

}  // namespace

std::unique_ptr<AnsweringLine> AnsweringLine::open(std::string& error) {
  std::unique_ptr<AnsweringLine> line(new AnsweringLine());
  line->terminal_ = sim::PseudoTerminal::open(error);
  if (line->terminal_ == nullptr) {
    return nullptr;
  }
  line->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (line->wake_ < 0) {
    error = std::string("cannot create an event descriptor: ") + std::strerror(errno);
    return nullptr;
  }
  line->answerer_ = std::thread(&AnsweringLine::answerResets, line.get());
  return line;
}

AnsweringLine::~AnsweringLine() {
  if (answerer_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    answerer_.join();
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

bool AnsweringLine::write(const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(terminal_->masterFd(), bytes, size);
    if (written > 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
    // Each wait for room lasts at most 2000 ms, and false can come after part of the bytes has
    // gone out.
    pollfd room{terminal_->masterFd(), POLLOUT, 0};
    if (::poll(&room, 1, 2000) <= 0) {
      return false;
    }
  }
  return true;
}

void AnsweringLine::answerResets() {
  std::string command;
  for (;;) {
    pollfd watched[2] = {{wake_, POLLIN, 0}, {terminal_->masterFd(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    // The event is never read back, so it stays readable; checking it first lets a stop win over
    // pending input.
    if (watched[0].revents != 0) {
      return;
    }
    char bytes[256];
    const ssize_t count = ::read(terminal_->masterFd(), bytes, sizeof bytes);
    for (ssize_t at = 0; at < count; ++at) {
      if (bytes[at] != '\r') {
        command += bytes[at];
        continue;
      }
      // For "\r@RESET\r" the first CR ends an empty command, which matches nothing; the second
      // ends "@RESET". A command may be split over several reads.
      if (command == "@RESET") {
        write(reinterpret_cast<const std::uint8_t*>(kBanner.data()), kBanner.size());
      }
      command.clear();
    }
  }
}

}  // namespace spcball::bench
