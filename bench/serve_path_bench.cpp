// The event server's cost per record with many clients, each shaped by a profile of its own,
// against the same clients all shaped by the global [serve] shaping. Profiles are chosen once,
// when a client's name arrives, so the two must cost the same per record.
//
// One server with 64 clients on real sockets in this process: the benchmark's thread posts
// driver events, a reader thread takes every client's records off its socket, and an iteration
// ends when every client has received all of its batch. Both cases run in one binary,
// interleaved, so the ratio printed at the end comes from one run on one machine.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridges/spnav/protocol.h"
#include "bridges/spnav/server.h"
#include "host/temporary_path.h"

namespace {

using spcball::spnav::Profile;
using spcball::spnav::Server;
using spcball::spnav::ServerOptions;
using spcball::spnav::Shaping;
namespace wire = spcball::spnav::wire;

constexpr int kClients = 64;
// Events posted per iteration: few enough that no client's queue ever drops a record.
constexpr int kBatch = 32;

// Every client's shaping does the same work per record: a dead zone, an inversion, a scale and a
// map; only the values differ from one profile to the next.
Shaping shapingNumber(int number) {
  Shaping shaping;
  shaping.fullScale = spcball::spnav::kApplicationFullScale;
  shaping.sensitivity = 0.5f + 0.03125f * static_cast<float>(number);
  shaping.deadZone.fill(10 + number);
  shaping.invert[number % spcball::spnav::kAxisCount] = true;
  return shaping;
}

std::string clientName(int number) {
  return "application-" + std::to_string(number);
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
  }
  return fd;
}

void sendAll(int fd, const void* data, std::size_t size) {
  if (::send(fd, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    throw std::runtime_error("a client could not send");
  }
}

void readAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got <= 0) {
      throw std::runtime_error("a client's connection ended");
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

// Speaks protocol 1, as libspnav does, and gives itself `name`; the reply to a request sent after
// the name says that the server has taken it.
void introduce(int fd, const std::string& name) {
  const std::uint32_t change = wire::kRequestTag | wire::kChangeProtocol | 1;
  sendAll(fd, &change, sizeof(change));
  std::uint32_t answer = 0;
  readAll(fd, &answer, sizeof(answer));
  if (!name.empty()) {
    wire::Request chunk;
    chunk.type = wire::kSetName;
    std::memcpy(chunk.data.data(), name.data(), std::min(name.size(), wire::kStringChunk));
    chunk.data[wire::kStatusWord] = static_cast<std::int32_t>(name.size());
    sendAll(fd, &chunk, sizeof(chunk));
  }
  wire::Request request;
  request.type = wire::kRequestTag | wire::kGetGlobalSensitivity;
  sendAll(fd, &request, sizeof(request));
  readAll(fd, &request, sizeof(request));
}

SpcballEvent motionEvent(std::int32_t value) {
  SpcballEvent event{};
  event.type = SPCBALL_EVENT_TYPE;
  event.length = SPCBALL_EVENT_LENGTH;
  event.x = value;
  event.y = -value;
  event.z = value / 2;
  event.a = value / 4;
  event.b = -value / 4;
  event.c = value / 3;
  return event;
}

// A server with kClients clients connected, named, and a thread reading all of them.
class ServedClients {
 public:
  explicit ServedClients(bool withProfiles) {
    std::string pattern = spcball::host::temporaryPattern("spcball-bench");
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory in " +
                               spcball::host::temporaryDirectory());
    }
    directory_ = pattern;
    ServerOptions options;
    options.socketPath = directory_ + "/spnav.sock";
    options.shaping = shapingNumber(0);
    if (withProfiles) {
      for (int number = 0; number < kClients; ++number) {
        options.profiles.push_back(Profile{clientName(number), shapingNumber(number + 1)});
      }
    }
    options.clientQueueCapacity = 4 * kBatch + 64;
    server_ = std::make_unique<Server>(std::move(options));
    for (int number = 0; number < kClients; ++number) {
      const int fd = connectTo(directory_ + "/spnav.sock");
      descriptors_.push_back(fd);
      // The same names either way: without profiles they match nothing.
      introduce(fd, clientName(number));
    }
    reader_ = std::thread([this] { read(); });
  }

  ~ServedClients() {
    stopping_ = true;
    server_->stop();  // ends every connection, which ends the reader
    reader_.join();
    for (const int fd : descriptors_) {
      ::close(fd);
    }
    ::rmdir(directory_.c_str());
  }

  // Posts `count` events that each give one motion record, and waits until every client has
  // received them.
  void postAndAwait(int count) {
    const std::uint64_t target = expected_ += static_cast<std::uint64_t>(count) * kClients;
    for (int i = 0; i < count; ++i) {
      ++sequence_;
      const auto value = static_cast<std::int32_t>(sequence_ % 4000) - 2000;
      server_->post(motionEvent(value));
    }
    for (std::uint64_t seen = received_.load(); seen < target; seen = received_.load()) {
      received_.wait(seen);
    }
  }

  std::uint64_t dropped() const { return server_->stats().droppedMotion; }

 private:
  void read() {
    std::vector<pollfd> polled;
    for (const int fd : descriptors_) {
      polled.push_back({fd, POLLIN, 0});
    }
    std::vector<std::size_t> partial(descriptors_.size());
    char buffer[64 * 1024];
    while (!stopping_) {
      if (::poll(polled.data(), polled.size(), 100) <= 0) {
        continue;
      }
      std::uint64_t records = 0;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) {
          continue;
        }
        const ssize_t got = ::recv(polled[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got <= 0) {
          polled[i].events = 0;
          continue;
        }
        partial[i] += static_cast<std::size_t>(got);
        records += partial[i] / wire::kRecordSize;
        partial[i] %= wire::kRecordSize;
      }
      if (records > 0) {
        received_ += records;
        received_.notify_one();
      }
    }
  }

  std::string directory_;
  std::unique_ptr<Server> server_;
  std::vector<int> descriptors_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> received_{0};
  std::uint64_t expected_ = 0;
  std::uint64_t sequence_ = 0;
};

void recordsToClients(benchmark::State& state, bool withProfiles) {
  ServedClients served(withProfiles);
  served.postAndAwait(kBatch);  // warm: every queue and buffer has been used once
  for (auto _ : state) {
    served.postAndAwait(kBatch);
  }
  if (served.dropped() != 0) {
    state.SkipWithError("records were dropped: the batch is too large for the queues");
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kClients);
}

void GlobalShaping(benchmark::State& state) {
  recordsToClients(state, false);
}

void Profiles(benchmark::State& state) {
  recordsToClients(state, true);
}

BENCHMARK(GlobalShaping)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Profiles)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

std::string processorName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown";
}

// Keeps each case's median (or its only run) of wall and CPU time per iteration.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool isMedian = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !isMedian) ||
          (!isMedian && medians_.count(run.run_name.function_name) != 0)) {
        continue;
      }
      if (isMedian) {
        medians_[run.run_name.function_name] = true;
      }
      times_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
  }

  void printRatio() const {
    const auto global = times_.find("GlobalShaping");
    const auto profiles = times_.find("Profiles");
    if (global == times_.end() || profiles == times_.end()) {
      return;
    }
    const double records = kBatch * kClients;
    std::printf(
        "\n%d clients, %d records each per iteration; processor: %s\n"
        "                     wall us/record  CPU us/record\n"
        "  64 x global shaping      %8.3f       %8.3f\n"
        "  64 x 64 profiles         %8.3f       %8.3f\n"
        "  profiles / global        %8.3fx      %8.3fx\n",
        kClients, kBatch, processorName().c_str(), global->second.first / records,
        global->second.second / records, profiles->second.first / records,
        profiles->second.second / records, profiles->second.first / global->second.first,
        profiles->second.second / global->second.second);
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("processor", processorName());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  CollectingReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Color
                                                         : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout.flush();
  reporter.printRatio();
  benchmark::Shutdown();
  return 0;
}
