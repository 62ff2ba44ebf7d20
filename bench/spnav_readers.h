// The end-to-end benchmark's applications: clients of libspnav's protocol 0 that only read, a
// few to a thread, as applications would read each in a process of its own, noting when each
// motion record arrives.
#ifndef BENCH_SPNAV_READERS_H_
#define BENCH_SPNAV_READERS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace spcball::bench {

// Each client's k-th motion record is the k-th motion packet: every packet makes a record for
// every client, and the clients connect before the device comes up.
class SpnavReaders {
 public:
  using Clock = std::chrono::steady_clock;

  struct Arrival {
    std::size_t number;  // the packet's number, from 1
    Clock::time_point at;
  };

  // Connects `count` clients to `socketPath`, retrying until `connectLimit` has passed.
  SpnavReaders(const std::string& socketPath, int count, std::chrono::seconds connectLimit);
  ~SpnavReaders();
  SpnavReaders(const SpnavReaders&) = delete;
  SpnavReaders& operator=(const SpnavReaders&) = delete;

  bool connected() const;
  std::size_t firstClientRecords() const { return firstRecords_.load(); }

  // From here on, arrivals are kept for the delays.
  void startMeasuring() { measuring_ = true; }
  void stopMeasuring() { measuring_ = false; }

  // Stops the clients' threads and gives every client's arrivals.
  std::vector<Arrival> arrivals();

 private:
  static constexpr std::size_t kRecordSize = 32;

  struct Client {
    int fd = -1;
    std::size_t motionRecords = 0;
    std::array<std::uint8_t, kRecordSize> partial{};
    std::size_t partialSize = 0;
    std::vector<Arrival> arrivals;
  };

  void join();
  void serve(std::size_t first, std::size_t end);
  void take(Client& client, std::span<const std::uint8_t> bytes, Clock::time_point at, bool first);

  std::vector<Client> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> measuring_{false};
  std::atomic<std::size_t> firstRecords_{0};
};

}  // namespace spcball::bench

#endif  // BENCH_SPNAV_READERS_H_
