// The event server's cost per record with many clients, each shaped by a profile of its own,
// against the same clients all shaped by the global [serve] shaping. Profiles are chosen once,
// when a client's name arrives, so the two must cost the same per record. Two measurements:
//
// - Server: one server with 64 clients on real sockets in this process. The benchmark's thread
//   posts driver events, a reader thread takes every client's records off its socket, and an
//   iteration ends when every client has received all of its batch: the whole path, sockets
//   included.
// - Sessions: the server thread's part alone, each record offered to 64 sessions (shaped and
//   queued), with no socket, so that a cost per record of the profiles is not lost in the
//   sockets' noise.
//
// All four run in one binary, interleaved, so the ratios printed at the end come from one run on
// one machine.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine.h"
#include "bridges/spnav/protocol.h"
#include "bridges/spnav/server.h"
#include "bridges/spnav/session.h"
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
    // Every client is this process's, so of one user.
    options.maxClientsPerUser = kClients;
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
      server_->post(motionEvent(value), Server::Clock::now());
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

void ServerGlobalShaping(benchmark::State& state) {
  recordsToClients(state, false);
}

void ServerProfiles(benchmark::State& state) {
  recordsToClients(state, true);
}

// The bytes a libspnav client sends to speak protocol 1 and give itself `name`.
std::vector<std::byte> greeting(const std::string& name) {
  std::vector<std::byte> bytes(sizeof(std::uint32_t) + sizeof(wire::Request));
  const std::uint32_t change = wire::kRequestTag | wire::kChangeProtocol | 1;
  std::memcpy(bytes.data(), &change, sizeof(change));
  wire::Request chunk;
  chunk.type = wire::kSetName;
  std::memcpy(chunk.data.data(), name.data(), std::min(name.size(), wire::kStringChunk));
  chunk.data[wire::kStatusWord] = static_cast<std::int32_t>(name.size());
  std::memcpy(bytes.data() + sizeof(change), &chunk, sizeof(chunk));
  return bytes;
}

void recordsToSessions(benchmark::State& state, bool withProfiles) {
  const spcball::spnav::DeviceInfo device;
  const Shaping global = shapingNumber(0);
  std::vector<Profile> profiles;
  if (withProfiles) {
    for (int number = 0; number < kClients; ++number) {
      profiles.push_back(Profile{clientName(number), shapingNumber(number + 1)});
    }
  }
  const std::function<void(const std::string&)> log = [](const std::string&) {};
  const spcball::spnav::ProgramNames programNames;
  const spcball::spnav::SessionContext context{device, global, profiles, log, programNames};
  std::vector<std::unique_ptr<spcball::spnav::Session>> sessions;
  for (int number = 0; number < kClients; ++number) {
    sessions.push_back(std::make_unique<spcball::spnav::Session>(static_cast<unsigned>(number),
                                                                 4 * kBatch + 64, global));
    sessions.back()->receive(greeting(clientName(number)), context);
  }
  std::vector<spcball::spnav::DeviceRecord> records(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    records[i].axes = {i * 40, -i * 40, i * 20, i * 10, -i * 10, i * 13};
    records[i].periodMs = 8;
  }
  for (auto _ : state) {
    for (const auto& record : records) {
      for (auto& session : sessions) {
        session->offer(record);
      }
    }
    // What the server's writes would take off each queue.
    for (auto& session : sessions) {
      session->queue().consume(session->queue().size() * wire::kRecordSize);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch * kClients);
}

void SessionsGlobalShaping(benchmark::State& state) {
  recordsToSessions(state, false);
}

void SessionsProfiles(benchmark::State& state) {
  recordsToSessions(state, true);
}

BENCHMARK(ServerGlobalShaping)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ServerProfiles)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SessionsGlobalShaping)->Unit(benchmark::kMicrosecond);
BENCHMARK(SessionsProfiles)->Unit(benchmark::kMicrosecond);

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

  void printRatios() const {
    std::printf("\n%d clients, %d records each per iteration; processor: %s\n", kClients, kBatch,
                spcball::bench::processorName().c_str());
    std::printf("                                ns/record (wall)  ns/record (CPU)\n");
    printRatio("Server", "sockets");
    printRatio("Sessions", "no sockets");
  }

 private:
  // Times are per iteration, in the benchmark's unit (microseconds).
  void printRatio(const std::string& which, const char* what) const {
    const auto global = times_.find(which + "GlobalShaping");
    const auto profiles = times_.find(which + "Profiles");
    if (global == times_.end() || profiles == times_.end()) {
      return;
    }
    const double perRecord = 1000.0 / (kBatch * kClients);
    const auto [globalWall, globalCpu] = global->second;
    const auto [profilesWall, profilesCpu] = profiles->second;
    std::printf("  %-8s (%s)\n", which.c_str(), what);
    std::printf("    64 x global shaping         %10.2f        %10.2f\n", globalWall * perRecord,
                globalCpu * perRecord);
    std::printf("    64 x 64 profiles            %10.2f        %10.2f\n", profilesWall * perRecord,
                profilesCpu * perRecord);
    std::printf("    profiles / global           %10.3fx       %10.3fx\n",
                profilesWall / globalWall, profilesCpu / globalCpu);
  }

  std::map<std::string, std::pair<double, double>> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("processor", spcball::bench::processorName());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  CollectingReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Color
                                                         : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout.flush();
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
