// The whole way from the line to an application, as a user runs it: the simulated Spaceball,
// paced a byte at a time at 9600 bit/s as a UART hands bytes on, in this process, and the
// spcball command in a child process, as `monitor --format json` and as `serve` with libspnav
// protocol clients of this process's own. Each phase gives the child's share of one core, taken
// from its threads' run time over the same stretch of wall time; the serve phases also give the
// delay from the simulator's write() of a packet's CR to a client's read of its record.
//
// On a virtual machine the wake-up of a sleeping thread alone can cost more than a fixed target
// allows, so a share means little by itself. Every phase therefore runs a floor beside the
// command (end_to_end_floor: a packet read and passed on, no more), fed by a second simulator
// with the same options and measured over the same stretch of time, and gives the ratio of the
// two.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/machine.h"
#include "host/temporary_path.h"
#include "sim/simulator.h"

namespace spcball::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kRecordSize = 32;
constexpr std::int32_t kMotionRecord = 0;
// The device numbers its motion packets in 16 bits from 1 after each reset.
constexpr std::size_t kMostPackets = 65536;
constexpr auto kBringUpLimit = 30s;

// ---- The simulated device ----

// A script of motion packets only, so that every packet makes exactly one record for every
// client: six axes that drift as a hand on the ball moves them, never all zero.
std::string writeScript(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / "stream.script";
  std::ofstream script(path);
  std::mt19937 random(20261231);
  std::array<int, 6> axes{};
  for (int packet = 0; packet < 2000; ++packet) {
    script << "motion";
    for (std::size_t axis = 0; axis < axes.size(); ++axis) {
      const int bound = axis < 3 ? 9000 : 4500;
      axes[axis] = std::clamp(axes[axis] + static_cast<int>(random() % 401) - 200, -bound, bound);
      script << ' ' << (axes[axis] == 0 && axis == 0 ? 1 : axes[axis]);
    }
    script << '\n';
  }
  return path.string();
}

// When the simulator's write() of each packet's CR returned, by the packet's number.
class SendTimes {
 public:
  SendTimes() : times_(kMostPackets) {}

  void record(const sim::Packet& packet, Clock::time_point written) {
    if (const auto* motion = std::get_if<sim::MotionPacket>(&packet)) {
      times_[motion->period].store(written.time_since_epoch().count(), std::memory_order_relaxed);
      last_.store(motion->period, std::memory_order_relaxed);
    }
  }
  std::optional<Clock::time_point> at(std::size_t number) const {
    const Clock::rep ticks = times_[number % kMostPackets].load(std::memory_order_relaxed);
    if (ticks == 0) {
      return std::nullopt;
    }
    return Clock::time_point(Clock::duration(ticks));
  }
  std::uint16_t last() const { return last_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::atomic<Clock::rep>> times_;
  std::atomic<std::uint16_t> last_{0};
};

// ---- The child process ----

class Child {
 public:
  // Runs `arguments` with standard output to `output` (a descriptor, or -1 for /dev/null) and
  // standard error to `logPath`.
  Child(const std::vector<std::string>& arguments, int output, const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The run time of all its threads so far, from /proc/PID/task/*/schedstat.
  std::chrono::nanoseconds runTime() const {
    std::chrono::nanoseconds total{0};
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code failure;
    for (const auto& task : std::filesystem::directory_iterator(tasks, failure)) {
      std::ifstream stat(task.path() / "schedstat");
      long long ran = 0;
      if (stat >> ran) {
        total += std::chrono::nanoseconds(ran);
      }
    }
    return total;
  }

  void stop() {
    if (pid_ <= 0) {
      return;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// ---- libspnav clients ----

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

// Protocol version 0 clients, which only read, a few to a thread, as applications would read
// each in a process of its own. Each client's k-th motion record is the k-th motion packet: every
// packet makes a record for every client, and the clients connect before the device comes up.
class Clients {
 public:
  struct Arrival {
    std::size_t number;  // the packet's number, from 1
    Clock::time_point at;
  };

  Clients(const std::string& socketPath, int count) : clients_(static_cast<std::size_t>(count)) {
    const auto deadline = Clock::now() + kBringUpLimit;
    for (Client& client : clients_) {
      while ((client.fd = connectTo(socketPath)) < 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      client.arrivals.reserve(kMostPackets);
    }
    for (std::size_t first = 0; first < clients_.size(); first += kClientsPerThread) {
      const std::size_t end = std::min(first + kClientsPerThread, clients_.size());
      threads_.emplace_back([this, first, end] { serve(first, end); });
    }
  }
  ~Clients() {
    join();
    for (Client& client : clients_) {
      if (client.fd >= 0) {
        close(client.fd);
      }
    }
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  bool connected() const {
    return std::all_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd >= 0; });
  }
  std::size_t firstClientRecords() const { return firstRecords_.load(); }

  // From here on, arrivals are kept for the delays.
  void startMeasuring() { measuring_ = true; }
  void stopMeasuring() { measuring_ = false; }

  // Stops the clients' threads and gives every client's arrivals.
  std::vector<Arrival> arrivals() {
    join();
    std::vector<Arrival> all;
    for (const Client& client : clients_) {
      all.insert(all.end(), client.arrivals.begin(), client.arrivals.end());
    }
    return all;
  }

 private:
  static constexpr std::size_t kClientsPerThread = 4;

  struct Client {
    int fd = -1;
    std::size_t motionRecords = 0;
    std::array<std::uint8_t, kRecordSize> partial{};
    std::size_t partialSize = 0;
    std::vector<Arrival> arrivals;
  };

  void join() {
    stopping_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

  void serve(std::size_t first, std::size_t end) {
    std::vector<pollfd> set;
    for (std::size_t i = first; i < end; ++i) {
      set.push_back({clients_[i].fd, POLLIN, 0});
    }
    std::array<std::uint8_t, 4096> buffer;
    while (!stopping_) {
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

  void take(Client& client, std::span<const std::uint8_t> bytes, Clock::time_point at, bool first) {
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
      if (measuring_ && client.arrivals.size() < client.arrivals.capacity()) {
        client.arrivals.push_back({client.motionRecords, at});
      }
      if (first) {
        firstRecords_ = client.motionRecords;
      }
    }
  }

  std::vector<Client> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> measuring_{false};
  std::atomic<std::size_t> firstRecords_{0};
};

// A child's standard output, read to its end on a thread of its own, its lines counted.
class CountedLines {
 public:
  CountedLines() {
    if (pipe2(ends_, O_CLOEXEC) != 0) {
      ends_[0] = ends_[1] = -1;
    }
  }
  ~CountedLines() {
    if (reader_.joinable()) {
      reader_.join();
    }
    for (int end : ends_) {
      if (end >= 0) {
        close(end);
      }
    }
  }
  CountedLines(const CountedLines&) = delete;
  CountedLines& operator=(const CountedLines&) = delete;

  bool opened() const { return ends_[0] >= 0; }
  int writeEnd() const { return ends_[1]; }

  // Once the child has its copy of the write end: the reading ends when the child does.
  void startReading() {
    close(ends_[1]);
    ends_[1] = -1;
    reader_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t got; (got = read(ends_[0], buffer, sizeof buffer)) > 0;) {
        lines_ += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
      }
    });
  }
  std::size_t lines() const { return lines_.load(); }

 private:
  int ends_[2];
  std::thread reader_;
  std::atomic<std::size_t> lines_{0};
};

// ---- Figures ----

struct Delays {
  std::size_t count = 0;
  std::size_t unmatched = 0;                  // records whose packet's send time is missing
  double p50 = 0, p99 = 0, max = 0, min = 0;  // microseconds
};

Delays delaysOf(const std::vector<Clients::Arrival>& arrivals, const SendTimes& sent) {
  std::vector<double> micros;
  Delays delays;
  for (const Clients::Arrival& arrival : arrivals) {
    const auto sentAt = sent.at(arrival.number);
    if (!sentAt) {
      ++delays.unmatched;
      continue;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(arrival.at - *sentAt).count());
  }
  if (micros.empty()) {
    return delays;
  }
  std::sort(micros.begin(), micros.end());
  const auto percentile = [&micros](double share) {
    const auto index = static_cast<std::size_t>(std::ceil(share * micros.size())) - 1;
    return micros[std::min(index, micros.size() - 1)];
  };
  delays.count = micros.size();
  delays.p50 = percentile(0.50);
  delays.p99 = percentile(0.99);
  delays.min = micros.front();
  delays.max = micros.back();
  return delays;
}

struct Target {
  std::string what;
  double value;
  double limit;
  std::string unit;
  std::optional<double> floor;  // the floor's figure in the same run, for a share of a core
};

std::vector<Target> targets;

void judge(const std::string& what, double value, double limit, const std::string& unit,
           std::optional<double> floor = std::nullopt) {
  targets.push_back({what, value, limit, unit, floor});
}

struct Settings {
  std::string command;
  std::string floor;
  double seconds = 60;
  std::filesystem::path directory;
  std::string scriptPath;
};

// Runs the simulator with the send hook and byte pacing.
std::unique_ptr<sim::Simulator> startDevice(const Settings& settings, SendTimes& sent) {
  sim::SimulatorOptions options;
  options.scriptPath = settings.scriptPath;
  options.bytePacing = true;
  options.onPacketSent = [&sent](const sim::Packet& packet, Clock::time_point written) {
    sent.record(packet, written);
  };
  std::string error;
  auto simulator = sim::Simulator::start(options, error);
  if (!simulator) {
    std::fprintf(stderr, "end_to_end_bench: the simulator did not start: %s\n", error.c_str());
  }
  return simulator;
}

template <typename Ready>
bool waitFor(Ready ready, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

double shareOfCore(std::chrono::nanoseconds ran, Clock::duration wall) {
  return 100.0 * static_cast<double>(ran.count()) /
         static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
}

struct Shares {
  double command = 0;  // % of one core
  double floor = 0;
  Clock::duration wall{};
};

// The command's and the floor's shares of one core over the same `seconds` of wall time.
Shares measure(const Child& command, const Child& floor, double seconds) {
  const Clock::time_point start = Clock::now();
  const std::chrono::nanoseconds commandBefore = command.runTime();
  const std::chrono::nanoseconds floorBefore = floor.runTime();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::chrono::nanoseconds commandRan = command.runTime() - commandBefore;
  const std::chrono::nanoseconds floorRan = floor.runTime() - floorBefore;
  const Clock::duration wall = Clock::now() - start;
  return {shareOfCore(commandRan, wall), shareOfCore(floorRan, wall), wall};
}

void printShares(const std::string& command, const Shares& shares) {
  std::printf("   %-31s %8.3f%% of one core\n", (command + "'s CPU").c_str(), shares.command);
  std::printf("   the floor's CPU                 %8.3f%% of one core\n", shares.floor);
  std::printf("   %-31s %8.2f\n", (command + " / floor").c_str(), shares.command / shares.floor);
}

void printDelays(const char* what, const Delays& delays) {
  std::printf("   %-32s median %7.1f us, p99 %7.1f us, max %8.1f us, min %6.1f us\n", what,
              delays.p50, delays.p99, delays.max, delays.min);
}

bool monitorPhase(const Settings& settings) {
  std::printf("\nmonitor --format json (%.0f s)\n", settings.seconds);
  SendTimes sent;
  SendTimes floorSent;
  const auto simulator = startDevice(settings, sent);
  const auto floorSimulator = startDevice(settings, floorSent);
  if (!simulator || !floorSimulator) {
    return false;
  }
  CountedLines events;
  CountedLines floorLines;
  if (!events.opened() || !floorLines.opened()) {
    return false;
  }
  const std::string log = (settings.directory / "monitor.log").string();
  const std::string floorLog = (settings.directory / "floor.log").string();
  Child child(
      {settings.command, "monitor", "--device", simulator->devicePath(), "--format", "json"},
      events.writeEnd(), log);
  Child floor({settings.floor, "--device", floorSimulator->devicePath()}, floorLines.writeEnd(),
              floorLog);
  events.startReading();
  floorLines.startReading();
  const auto linesArrive = [&] { return events.lines() > 0 && floorLines.lines() > 0; };
  const bool up = child.started() && floor.started() && waitFor(linesArrive, kBringUpLimit);
  if (!up) {
    std::printf("   the device did not come up (see %s and %s)\n", log.c_str(), floorLog.c_str());
    return false;
  }
  const std::size_t eventsBefore = events.lines();
  const std::size_t floorLinesBefore = floorLines.lines();
  const Shares shares = measure(child, floor, settings.seconds);
  const double seconds = std::chrono::duration<double>(shares.wall).count();
  std::printf("   events per second               %8.1f\n",
              static_cast<double>(events.lines() - eventsBefore) / seconds);
  std::printf("   the floor's lines per second    %8.1f\n",
              static_cast<double>(floorLines.lines() - floorLinesBefore) / seconds);
  printShares("monitor", shares);
  judge("monitor --format json, CPU", shares.command, 0.3, "%", shares.floor);
  return true;
}

bool servePhase(const Settings& settings, int clientCount, std::optional<double> cpuLimit,
                bool judgeDelay) {
  std::printf("\nserve with %d client%s (%.0f s)\n", clientCount, clientCount == 1 ? "" : "s",
              settings.seconds);
  SendTimes sent;
  SendTimes floorSent;
  const auto simulator = startDevice(settings, sent);
  const auto floorSimulator = startDevice(settings, floorSent);
  if (!simulator || !floorSimulator) {
    return false;
  }
  const std::string socketPath = (settings.directory / "spnav.sock").string();
  const std::string floorSocketPath = (settings.directory / "floor.sock").string();
  std::filesystem::remove(socketPath);
  std::filesystem::remove(floorSocketPath);
  const std::string log = (settings.directory / "serve.log").string();
  const std::string floorLog = (settings.directory / "floor.log").string();
  Child child({settings.command, "serve", "--device", simulator->devicePath(), "--socket",
               socketPath, "--clients-per-user", std::to_string(clientCount)},
              -1, log);
  Child floor({settings.floor, "--device", floorSimulator->devicePath(), "--socket",
               floorSocketPath, "--readers", std::to_string(clientCount)},
              -1, floorLog);
  Clients clients(socketPath, clientCount);
  Clients floorReaders(floorSocketPath, clientCount);
  const auto recordsArrive = [&] {
    return clients.firstClientRecords() > 0 && floorReaders.firstClientRecords() > 0;
  };
  const bool up = child.started() && floor.started() && clients.connected() &&
                  floorReaders.connected() && waitFor(recordsArrive, kBringUpLimit);
  if (!up) {
    std::printf("   the server, the floor or the device did not come up (see %s and %s)\n",
                log.c_str(), floorLog.c_str());
    return false;
  }
  clients.startMeasuring();
  floorReaders.startMeasuring();
  const std::size_t firstPacket = sent.last();
  const Shares shares = measure(child, floor, settings.seconds);
  const std::size_t lastPacket = sent.last();
  // The records of the last packets are still on their way; they arrive within milliseconds.
  std::this_thread::sleep_for(200ms);
  clients.stopMeasuring();
  floorReaders.stopMeasuring();
  child.stop();
  floor.stop();
  const Delays delays = delaysOf(clients.arrivals(), sent);
  const Delays floorDelays = delaysOf(floorReaders.arrivals(), floorSent);
  const std::size_t packets = lastPacket - firstPacket;
  std::printf("   packets sent                    %8zu (%.1f a second)\n", packets,
              static_cast<double>(packets) / std::chrono::duration<double>(shares.wall).count());
  std::printf("   records read by the clients     %8zu (%zu without a send time)\n", delays.count,
              delays.unmatched);
  std::printf("   records to the floor's readers  %8zu (%zu without a send time)\n",
              floorDelays.count, floorDelays.unmatched);
  printShares("serve", shares);
  printDelays("CR's write() to client's read", delays);
  printDelays("the same, the floor's readers", floorDelays);
  const std::string label =
      "serve, " + std::to_string(clientCount) + " client" + (clientCount == 1 ? "" : "s");
  if (cpuLimit) {
    judge(label + ", CPU", shares.command, *cpuLimit, "%", shares.floor);
  }
  if (judgeDelay) {
    judge(label + ", p99 CR to client", delays.p99, 1000, "us");
  }
  return true;
}

}  // namespace
}  // namespace spcball::bench

int main(int argc, char** argv) {
  using namespace spcball::bench;
  CLI::App app{"The spcball command against the simulated Spaceball: CPU shares and delays"};
  Settings settings;
  settings.command = SPCBALL_COMMAND_PATH;
  settings.floor = SPCBALL_FLOOR_PATH;
  app.add_option("--seconds", settings.seconds, "length of each phase")->check(CLI::Range(1, 3600));
  app.add_option("--command", settings.command, "the spcball command to run");
  CLI11_PARSE(app, argc, argv);

  std::string pattern = spcball::host::temporaryPattern("spcball-e2e");
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("end_to_end_bench: mkdtemp");
    return 2;
  }
  settings.directory = pattern;
  settings.scriptPath = writeScript(settings.directory);
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("End to end: the simulated Spaceball, a byte at a time at 9600 bit/s, and %s\n",
              settings.command.c_str());
  std::printf("Processor: %s; load average %.2f at the start\n", processorName().c_str(),
              loadAverage());
  std::printf("Each phase runs beside it a floor, %s, fed by a simulator of its own\n",
              settings.floor.c_str());
  bool ran = monitorPhase(settings);
  ran = servePhase(settings, 1, 0.3, true) && ran;
  ran = servePhase(settings, 32, 0.6, false) && ran;
  ran = servePhase(settings, 64, std::nullopt, true) && ran;

  std::printf("\nTargets (load average %.2f at the end):\n", loadAverage());
  int missed = 0;
  for (const Target& target : targets) {
    const bool met = target.value <= target.limit;
    missed += met ? 0 : 1;
    std::printf("   %-36s %9.3f %-2s (<= %g %s: %s)\n", target.what.c_str(), target.value,
                target.unit.c_str(), target.limit, target.unit.c_str(), met ? "met" : "MISSED");
    if (target.floor) {
      std::printf("   %-36s %9.3f %-2s (the target lies %s it)\n", "  the floor beside it",
                  *target.floor, target.unit.c_str(),
                  target.limit < *target.floor ? "below" : "above");
    }
  }
  std::printf("   %d met, %d missed\n", static_cast<int>(targets.size()) - missed, missed);
  std::error_code ignored;
  std::filesystem::remove_all(settings.directory, ignored);
  return ran ? 0 : 1;
}
