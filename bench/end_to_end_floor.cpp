// The least a program can do with what end_to_end_bench's spcball command does, run beside it so
// that the same load shifts both: it brings the simulated Spaceball up, reads its terminal a
// packet at a time in the line mode the host uses, a blocking read per packet and no other call
// to wait, and per packet either formats its six axes with snprintf and writes the line to
// standard output (as monitor writes an event) or sends one 32-byte record with them to each of
// its readers (as serve sends a libspnav record, protocol 0, which its clients only read). What the
// command takes above this is its own; what this takes is the machine's price of waking for a
// packet and passing it on.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/serial_port.h"

namespace spcball::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kRecordSize = 32;
constexpr auto kBannerLimit = 5s;

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0 && errno == EAGAIN) {
      pollfd writable{fd, POLLOUT, 0};
      poll(&writable, 1, 100);
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Opens the device as the host does (raw, 8N1 at 9600), resets it, waits for the last line of its
// banner and sends the six setup commands it waits for before it starts sending. The line is then
// switched to packet reads, so that every read from here on is one packet.
int bringUp(const std::string& device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::perror("end_to_end_floor: open");
    return -1;
  }
  termios attributes{};
  tcgetattr(fd, &attributes);
  host::makeRawLine(attributes, host::LineSettings{});
  tcsetattr(fd, TCSANOW, &attributes);
  if (!writeAll(fd, "\r@RESET\r")) {
    std::perror("end_to_end_floor: reset");
    close(fd);
    return -1;
  }
  // The banner's second line, "@2 Firmware ...", is its last.
  std::string banner;
  const auto deadline = Clock::now() + kBannerLimit;
  while (banner.find('\r', banner.find("@2")) == std::string::npos) {
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "end_to_end_floor: no banner after the reset\n");
      close(fd);
      return -1;
    }
    pollfd readable{fd, POLLIN, 0};
    poll(&readable, 1, 100);
    std::array<char, 256> buffer;
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      banner.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  if (!writeAll(fd, "CB\rMSS\rP\rFT\rFB\rFR\r") || !host::enablePacketReads(fd)) {
    std::perror("end_to_end_floor: setup");
    close(fd);
    return -1;
  }
  return fd;
}

// The six axes of a motion packet ("D", two bytes of period, six 16-bit words), taken as the
// bytes come: escapes are not undone, which costs a floor nothing it should pay for.
std::array<std::int16_t, 6> axesOf(std::span<const std::uint8_t> packet) {
  std::array<std::int16_t, 6> axes{};
  for (std::size_t axis = 0; axis < axes.size() && 4 + 2 * axis < packet.size(); ++axis) {
    axes[axis] = static_cast<std::int16_t>(packet[3 + 2 * axis] << 8 | packet[4 + 2 * axis]);
  }
  return axes;
}

// Calls `pass` for every packet read from `device` until the line goes. The line mode ends a
// line at an LF as well, so a packet with that byte in its data takes two reads, as it does in
// the host; only the read that ends at the CR passes the packet on, with what that read took.
template <typename Pass>
int readPackets(int device, Pass pass) {
  fcntl(device, F_SETFL, fcntl(device, F_GETFL) & ~O_NONBLOCK);
  std::array<std::uint8_t, 1024> buffer;
  for (;;) {
    const ssize_t got = read(device, buffer.data(), buffer.size());
    if (got > 0) {
      const auto length = static_cast<std::size_t>(got);
      if (buffer[length - 1] == '\r') {
        pass(std::span<const std::uint8_t>(buffer.data(), length));
      }
    } else if (got == 0 || errno != EINTR) {
      return 0;
    }
  }
}

int writeLines(const std::string& device) {
  const int fd = bringUp(device);
  if (fd < 0) {
    return 1;
  }
  return readPackets(fd, [](std::span<const std::uint8_t> packet) {
    const std::array<std::int16_t, 6> axes = axesOf(packet);
    std::array<char, 128> line;
    const int length = std::snprintf(
        line.data(), line.size(),
        "{\"type\":\"motion\",\"x\":%d,\"y\":%d,\"z\":%d,\"a\":%d,\"b\":%d,\"c\":%d}\n", axes[0],
        axes[1], axes[2], axes[3], axes[4], axes[5]);
    writeAll(STDOUT_FILENO, std::string_view(line.data(), static_cast<std::size_t>(length)));
  });
}

// Takes `count` readers on `socketPath` before the device comes up, so that each of them gets a
// record for every packet.
std::vector<int> acceptReaders(const std::string& socketPath, int count) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  std::vector<int> readers;
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, count) != 0) {
    std::perror("end_to_end_floor: listen");
    close(listener);
    return readers;
  }
  while (static_cast<int>(readers.size()) < count) {
    const int reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (reader >= 0) {
      readers.push_back(reader);
    } else if (errno != EINTR) {
      std::perror("end_to_end_floor: accept");
      break;
    }
  }
  close(listener);
  return readers;
}

int sendRecords(const std::string& device, const std::string& socketPath, int readerCount) {
  const std::vector<int> readers = acceptReaders(socketPath, readerCount);
  if (static_cast<int>(readers.size()) < readerCount) {
    return 1;
  }
  const int fd = bringUp(device);
  if (fd < 0) {
    return 1;
  }
  return readPackets(fd, [&readers](std::span<const std::uint8_t> packet) {
    // A motion record: its kind 0, then the axes.
    std::array<std::int32_t, kRecordSize / 4> record{};
    const std::array<std::int16_t, 6> axes = axesOf(packet);
    std::copy(axes.begin(), axes.end(), record.begin() + 1);
    for (const int reader : readers) {
      send(reader, record.data(), sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  });
}

}  // namespace
}  // namespace spcball::bench

int main(int argc, char** argv) {
  CLI::App app{"end_to_end_bench's floor: the simulated Spaceball's packets passed on, no more"};
  std::string device;
  std::string socketPath;
  int readers = 0;
  app.add_option("--device", device, "the simulated device's terminal")->required();
  CLI::Option* socketOption =
      app.add_option("--socket", socketPath,
                     "send a record per packet to each reader on this socket; else write a line "
                     "per packet to standard output");
  app.add_option("--readers", readers, "how many readers to take on the socket")
      ->check(CLI::Range(1, 1024))
      ->needs(socketOption);
  socketOption->needs("--readers");
  CLI11_PARSE(app, argc, argv);
  if (socketPath.empty()) {
    return spcball::bench::writeLines(device);
  }
  return spcball::bench::sendRecords(device, socketPath, readers);
}
