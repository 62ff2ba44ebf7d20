// The whole way from the line to an application, as a user runs it: the simulated Spaceball,
// paced a byte at a time at 9600 bit/s as a UART hands bytes on, in this process, and the
// spcball command in a child process, as `monitor --format json` and as `serve` with libspnav
// protocol clients of this process's own. Each phase gives the child's share of one core, taken
// from its threads' run time over the same stretch of wall time; the serve phases also give the
// delay from the simulator's write() of a packet's CR to a client's read of its record.
//
// On a virtual machine the wake-up of a sleeping thread alone can cost more than a fixed share
// would allow, so a share means little by itself. Every phase therefore runs a floor beside the
// command (end_to_end_floor: a packet read and passed on, no more), fed by a second simulator
// with the same options and measured over the same stretch of time, and the targets are ratios
// of the two. The idle phases count the command's wake-ups while the device is up and silent.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "bench/child_process.h"
#include "bench/end_to_end_figures.h"
#include "bench/machine.h"
#include "bench/spnav_readers.h"
#include "host/temporary_path.h"
#include "sim/simulator.h"

namespace spcball::bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kBringUpLimit = 30s;
// Ratios of the command's share of a core to its floor's, and delays from CR to a client.
constexpr double kMonitorRatio = 1.15;
constexpr double kOneClientRatio = 1.15;
constexpr double kManyClientsRatio = 1.05;
constexpr double kOneClientP99 = 300;    // microseconds
constexpr double kManyClientsP99 = 500;  // microseconds, with 64 clients
// What the command may still be finishing once its first event is out (the bring-up's last log
// lines), before the idle count starts.
constexpr auto kIdleSettling = 1s;

struct Settings {
  std::string command;
  std::string floor;
  double seconds = 60;
  double idleSeconds = 20;
  std::filesystem::path directory;
  std::string scriptPath;
  std::string idleScriptPath;
};

Targets targets;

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

// One motion packet, to tell that the device is up, and then an hour of silence.
std::string writeIdleScript(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / "idle.script";
  std::ofstream script(path);
  script << "motion 1 2 3 4 5 6\npause 3600000\n";
  return path.string();
}

// Runs the simulator with the send hook and byte pacing.
std::unique_ptr<sim::Simulator> startDevice(const std::string& scriptPath, SendTimes& sent) {
  sim::SimulatorOptions options;
  options.scriptPath = scriptPath;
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

std::string clientsLabel(int count) {
  return std::to_string(count) + " client" + (count == 1 ? "" : "s");
}

std::vector<std::string> serveArguments(const Settings& settings, const std::string& device,
                                        const std::string& socketPath, int clientCount) {
  return {
      settings.command, "serve",    "--device",           device,
      "--socket",       socketPath, "--clients-per-user", std::to_string(std::max(clientCount, 1))};
}

// The shares a ratio is made of.
std::string sharesText(const Shares& shares) {
  char text[96];
  std::snprintf(text, sizeof text, "%.3f%% against %.3f%%", shares.command, shares.floor);
  return text;
}

std::string loadAverageText() {
  char text[64];
  std::snprintf(text, sizeof text, "load average %.2f", loadAverage());
  return text;
}

// ---- The phases ----

bool monitorPhase(const Settings& settings) {
  std::printf("\nmonitor --format json (%.0f s)\n", settings.seconds);
  SendTimes sent;
  SendTimes floorSent;
  const auto simulator = startDevice(settings.scriptPath, sent);
  const auto floorSimulator = startDevice(settings.scriptPath, floorSent);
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
  ChildProcess child(
      {settings.command, "monitor", "--device", simulator->devicePath(), "--format", "json"},
      events.writeEnd(), log);
  ChildProcess floor({settings.floor, "--device", floorSimulator->devicePath()},
                     floorLines.writeEnd(), floorLog);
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
  targets.judge("monitor --format json / floor", shares.ratio(), kMonitorRatio, "x",
                sharesText(shares));
  return true;
}

bool servePhase(const Settings& settings, int clientCount, double ratioLimit,
                std::optional<double> p99Limit) {
  std::printf("\nserve with %s (%.0f s)\n", clientsLabel(clientCount).c_str(), settings.seconds);
  SendTimes sent;
  SendTimes floorSent;
  const auto simulator = startDevice(settings.scriptPath, sent);
  const auto floorSimulator = startDevice(settings.scriptPath, floorSent);
  if (!simulator || !floorSimulator) {
    return false;
  }
  const std::string socketPath = (settings.directory / "spnav.sock").string();
  const std::string floorSocketPath = (settings.directory / "floor.sock").string();
  std::filesystem::remove(socketPath);
  std::filesystem::remove(floorSocketPath);
  const std::string log = (settings.directory / "serve.log").string();
  const std::string floorLog = (settings.directory / "floor.log").string();
  ChildProcess child(serveArguments(settings, simulator->devicePath(), socketPath, clientCount), -1,
                     log);
  ChildProcess floor({settings.floor, "--device", floorSimulator->devicePath(), "--socket",
                      floorSocketPath, "--readers", std::to_string(clientCount)},
                     -1, floorLog);
  SpnavReaders clients(socketPath, clientCount, kBringUpLimit);
  SpnavReaders floorReaders(floorSocketPath, clientCount, kBringUpLimit);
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
  const std::string load = loadAverageText();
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
  const std::string label = "serve, " + clientsLabel(clientCount);
  targets.judge(label + " / floor", shares.ratio(), ratioLimit, "x", sharesText(shares));
  if (p99Limit) {
    char beside[96];
    std::snprintf(beside, sizeof beside, "%s; the floor's readers %.1f us", load.c_str(),
                  floorDelays.p99);
    targets.judge(label + ", p99 CR to client", delays.p99, *p99Limit, "us", beside);
  }
  return true;
}

bool logSays(const std::string& path, const std::string& text) {
  std::ifstream log(path);
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The command with the device up and silent: how often its threads wake, per second. Nothing
// but the device and the clients can wake it, and neither says anything.
bool idlePhase(const Settings& settings, std::optional<int> clientCount) {
  const std::string what =
      clientCount ? "serve with " + clientsLabel(*clientCount) : "monitor --format json";
  std::printf("\n%s, the device up and silent (%.0f s)\n", what.c_str(), settings.idleSeconds);
  SendTimes sent;
  const auto simulator = startDevice(settings.idleScriptPath, sent);
  if (!simulator) {
    return false;
  }
  const std::string socketPath = (settings.directory / "spnav.sock").string();
  std::filesystem::remove(socketPath);
  const std::string log = (settings.directory / "idle.log").string();
  CountedLines lines;
  if (!lines.opened()) {
    return false;
  }
  std::optional<ChildProcess> child;
  std::optional<SpnavReaders> clients;
  if (clientCount) {
    child.emplace(serveArguments(settings, simulator->devicePath(), socketPath, *clientCount), -1,
                  log);
    clients.emplace(socketPath, *clientCount, kBringUpLimit);
  } else {
    child.emplace(std::vector<std::string>{settings.command, "monitor", "--device",
                                           simulator->devicePath(), "--format", "json"},
                  lines.writeEnd(), log);
  }
  lines.startReading();
  // Without clients the only sign is the command's own: its log line.
  const auto firstEvent = [&] {
    if (clientCount == 0) {
      return logSays(log, "device up");
    }
    return clients ? clients->firstClientRecords() > 0 : lines.lines() > 0;
  };
  if (!child->started() || (clients && !clients->connected()) ||
      !waitFor(firstEvent, kBringUpLimit)) {
    std::printf("   the command or the device did not come up (see %s)\n", log.c_str());
    return false;
  }
  std::this_thread::sleep_for(kIdleSettling);
  const Clock::time_point start = Clock::now();
  const std::uint64_t before = child->wakeUps();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
  const std::uint64_t woken = child->wakeUps() - before;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double perSecond = static_cast<double>(woken) / seconds;
  std::printf("   wake-ups                        %8llu (%.2f a second)\n",
              static_cast<unsigned long long>(woken), perSecond);
  char beside[64];
  std::snprintf(beside, sizeof beside, "%llu in %.0f s", static_cast<unsigned long long>(woken),
                seconds);
  targets.judge(what + ", idle wake-ups", perSecond, 0, "/s", beside);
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
  app.add_option("--idle-seconds", settings.idleSeconds, "length of each idle phase")
      ->check(CLI::Range(1, 3600));
  app.add_option("--command", settings.command, "the spcball command to run");
  CLI11_PARSE(app, argc, argv);

  std::string pattern = spcball::host::temporaryPattern("spcball-e2e");
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("end_to_end_bench: mkdtemp");
    return 2;
  }
  settings.directory = pattern;
  settings.scriptPath = writeScript(settings.directory);
  settings.idleScriptPath = writeIdleScript(settings.directory);
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("End to end: the simulated Spaceball, a byte at a time at 9600 bit/s, and %s\n",
              settings.command.c_str());
  std::printf("Processor: %s; load average %.2f at the start\n", processorName().c_str(),
              loadAverage());
  std::printf("Each phase runs beside it a floor, %s, fed by a simulator of its own\n",
              settings.floor.c_str());
  bool ran = monitorPhase(settings);
  ran = servePhase(settings, 1, kOneClientRatio, kOneClientP99) && ran;
  ran = servePhase(settings, 32, kManyClientsRatio, std::nullopt) && ran;
  ran = servePhase(settings, 64, kManyClientsRatio, kManyClientsP99) && ran;
  ran = idlePhase(settings, std::nullopt) && ran;
  for (const int clients : {0, 1, 32}) {
    ran = idlePhase(settings, clients) && ran;
  }

  std::printf("\nTargets (load average %.2f at the end):\n", loadAverage());
  targets.print();
  std::error_code ignored;
  std::filesystem::remove_all(settings.directory, ignored);
  return ran ? 0 : 1;
}
