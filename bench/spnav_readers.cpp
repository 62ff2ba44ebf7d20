/*
 * Connects a fixed set of socket clients, reads them on a few threads and stamps each motion
 * record with the time its last bytes were read. The constructor connects and starts the threads;
 * serve() polls one slice of the clients and passes what it reads to take(), which cuts the stream
 * into records. Each thread touches only its own slice, so the clients need no lock, but
 * arrivals() must join the threads before reading them.
 */
#include "bench/spnav_readers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace spcball::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kMotionRecord = 0;
// The device numbers its motion packets in 16 bits from 1 after each reset.
constexpr std::size_t kMostArrivals = 65536;
constexpr std::size_t kClientsPerThread = 4;

int connectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

}  // namespace

SpnavReaders::SpnavReaders(const std::string& socketPath, int count,
                           std::chrono::seconds connectLimit)
    : clients_(static_cast<std::size_t>(count)) {
  // One deadline for all: a server that never comes up cannot hold the phase for each client.
  const auto deadline = Clock::now() + connectLimit;
  for (Client& client : clients_) {
    // Each client gets at least one try even after the deadline, since the connect comes before
    // the clock check.
    while ((client.fd = connectTo(socketPath)) < 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    client.arrivals.reserve(kMostArrivals);
  }
  // Ten clients give the ranges 0-4, 4-8 and 8-10, end excluded.
  for (std::size_t first = 0; first < clients_.size(); first += kClientsPerThread) {
    const std::size_t end = std::min(first + kClientsPerThread, clients_.size());
    threads_.emplace_back([this, first, end] { serve(first, end); });
  }
}

SpnavReaders::~SpnavReaders() {
  join();
  for (Client& client : clients_) {
    if (client.fd >= 0) {
      close(client.fd);
    }
  }
}

bool SpnavReaders::connected() const {
  return std::all_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd >= 0; });
}

std::vector<SpnavReaders::Arrival> SpnavReaders::arrivals() {
  join();
  std::vector<Arrival> all;
  for (const Client& client : clients_) {
    all.insert(all.end(), client.arrivals.begin(), client.arrivals.end());
  }
  return all;
}

void SpnavReaders::join() {
  stopping_ = true;
  for (std::thread& thread : threads_) {
    // Lets the destructor call join() again after arrivals() has.
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void SpnavReaders::serve(std::size_t first, std::size_t end) {
  std::vector<pollfd> set;
  for (std::size_t i = first; i < end; ++i) {
    // poll() skips a negative fd, so a client that never connected keeps its place and set[i]
    // still matches clients_[first + i].
    set.push_back({clients_[i].fd, POLLIN, 0});
  }
  std::array<std::uint8_t, 4096> buffer;
  while (!stopping_) {
    // The 100 ms timeout bounds how long an idle thread takes to notice stopping_.
    if (poll(set.data(), set.size(), 100) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < set.size(); ++i) {
      if ((set[i].revents & POLLIN) == 0) {
        continue;
      }
      const ssize_t got = recv(set[i].fd, buffer.data(), buffer.size(), 0);
      const Clock::time_point at = Clock::now();
      if (got <= 0) {
        set[i].events = 0;
        continue;
      }
      take(clients_[first + i], std::span(buffer.data(), static_cast<std::size_t>(got)), at,
           first + i == 0);
    }
  }
}

// Bytes gather in partial until 32 make a record, so a record may span reads: of 40 bytes, the
// last 8 wait for the next 24.
void SpnavReaders::take(Client& client, std::span<const std::uint8_t> bytes, Clock::time_point at,
                        bool first) {
  for (std::uint8_t byte : bytes) {
    client.partial[client.partialSize++] = byte;
    if (client.partialSize < kRecordSize) {
      continue;
    }
    client.partialSize = 0;
    std::int32_t kind;
    std::memcpy(&kind, client.partial.data(), sizeof kind);
    if (kind != kMotionRecord) {
      continue;
    }
    ++client.motionRecords;
    // Staying within the reserved capacity keeps push_back from reallocating during a measurement.
    // The count above runs regardless, so the numbers hold whenever measuring starts.
    if (measuring_ && client.arrivals.size() < client.arrivals.capacity()) {
      client.arrivals.push_back({client.motionRecords, at});
    }
    if (first) {
      firstRecords_ = client.motionRecords;
    }
  }
}

}  // namespace spcball::bench
