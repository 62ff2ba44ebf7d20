/*
 * Gives tests a serial line without hardware. The constructor opens the pair and keeps the master
 * descriptor and the slave's path, over which send and receive then move bytes. The master is
 * non-blocking, so both loops wait in poll between attempts instead of hanging in write or read.
 * Once unplug has run, the descriptor is -1 and no more traffic is possible.
 */
#include "tests/host/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/wait_until.h"

namespace spcball::host::testing {

PseudoTerminal::PseudoTerminal() {
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  // The path must be taken while the slave is open, and copied, since ttyname answers from a
  // buffer of its own.
  slavePath_ = ttyname(slave);
  // Only the code under test keeps the slave open, as with a real device node.
  close(slave);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
  unplug();
}

void PseudoTerminal::send(const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "writing to the master side: " << std::strerror(errno);
      return;
    } else {
      pollfd writable{master_, POLLOUT, 0};
      poll(&writable, 1, 100);
    }
  }
}

std::vector<std::uint8_t> PseudoTerminal::receive(std::size_t count,
                                                  std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> bytes;
  spcball::testing::waitUntil(
      [&] {
        std::uint8_t buffer[4096];
        // A read takes whatever is there, so the result can hold more than `count` bytes; EAGAIN
        // gives -1 and ends the round.
        for (ssize_t n; bytes.size() < count && (n = read(master_, buffer, sizeof buffer)) > 0;) {
          bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes.size() >= count;
      },
      timeout,
      [this](std::chrono::milliseconds left) {
        waitReadable(master_, std::min(left, std::chrono::milliseconds(20)));
        return true;
      });
  return bytes;
}

void PseudoTerminal::unplug() {
  if (master_ != -1) {
    close(master_);
    master_ = -1;
  }
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd readable{fd, POLLIN, 0};
  // A hang-up also makes poll answer above 0, so true does not promise that bytes are there.
  return poll(&readable, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace spcball::host::testing
