// The whole host path: bytes written into a pseudo-terminal, read by the host's DeviceLoop,
// decoded by the spcball driver and posted to an observer. Four measurements, in this order:
//
// 1. The simulated Spaceball writing a numbered stream as fast as the terminal takes it: events
//    per second, and the CPU time of the host's thread and of the simulator's.
// 2. The simulated Spaceball paced to the line's 9600 bit/s: the CPU time the host's thread uses
//    per second, as a share of one core.
// 3. and 4. The delay from a packet's CR leaving the writer to its event reaching the observer.
//    The simulator cannot say when a packet's CR left it, so here a writer of this file's own
//    takes its place on a terminal whose far end answers resets as a Spaceball does: first one
//    byte at a time at the line's rate, as a serial port delivers them, then packet after packet
//    as fast as the terminal takes them. The CR's time is taken around the write() that carried
//    it; the event's time is taken first thing in the observer's callback.
//
// Every event is checked against the stream, and a run in which the host lost, doubled or
// reordered one fails. The stream is built from a fixed seed and every phase has a fixed length,
// so a run takes under 50 seconds, a third of it the driver's bring-up pauses (5.5 s a device).
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/answering_line.h"
#include "bench/counting_observer.h"
#include "bench/host_path_figures.h"
#include "bench/host_thread.h"
#include "bench/machine.h"
#include "bench/sequenced_packets.h"
#include "host/device_loop.h"
#include "sim/simulator.h"

namespace spcball::bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kBringUpTimeout = 20s;
constexpr auto kFirstEventTimeout = 5s;
constexpr auto kDrainTimeout = 3s;
constexpr auto kWarmUp = 500ms;
constexpr auto kFullSpeedWindow = 5s;
constexpr auto kLineRateWindow = 10s;
constexpr auto kBytePacedWindow = 10s;
constexpr auto kBurstWindow = 3s;
// The burst phase's records are made before it starts, so that taking them costs nothing.
constexpr std::size_t kMostBurstPackets = std::size_t{1} << 21;

constexpr int kLineRate = 9600;
constexpr auto kByteTime = std::chrono::nanoseconds(1'000'000'000LL * 10 / kLineRate);

constexpr double kCpuShareTarget = 1.0;  // percent of one core at the line's rate
constexpr double kDelayP99TargetUs = 1000;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "host_path_bench: %s\n", message.c_str());
  std::exit(1);
}

bool waitFor(const std::function<bool()>& condition, SteadyClock::duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!condition()) {
    if (SteadyClock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void awaitDeviceUp(const CountingObserver& observer, const HostThread& host) {
  if (!waitFor([&] { return observer.state() == host::DeviceState::kUp || host.finished(); },
               kBringUpTimeout) ||
      observer.state() != host::DeviceState::kUp) {
    fail("the device did not come up");
  }
}

std::string verdict(bool met) {
  return met ? "met" : "MISSED";
}

// ---- 1 and 2: the simulator ----

struct SimulatorPhase {
  double eventsPerSecond = 0;
  CpuShare host;
  std::optional<double> simulatorPercentOfCore;
  std::uint64_t events = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t losses = 0;
  std::uint64_t packetsSent = 0;
};

SimulatorPhase runSimulator(const SequencedPackets& packets, const std::string& scriptPath,
                            bool paced, SteadyClock::duration window) {
  sim::SimulatorOptions options;
  options.scriptPath = scriptPath;
  options.paced = paced;
  options.loop = true;
  std::string error;
  const std::set<pid_t> before = threadIds();
  std::unique_ptr<sim::Simulator> simulator = sim::Simulator::start(options, error);
  if (simulator == nullptr) {
    fail("cannot start the simulator: " + error);
  }
  std::vector<pid_t> started;
  for (pid_t id : threadIds()) {
    if (before.count(id) == 0) {
      started.push_back(id);
    }
  }
  // The simulator's thread, or -1 when it could not be told apart.
  const pid_t simulatorThread = started.size() == 1 ? started.front() : -1;

  CountingObserver observer(packets);
  HostThread host(loopOptions(simulator->devicePath()), observer);
  awaitDeviceUp(observer, host);
  if (!waitFor([&] { return observer.events() > 0; }, kFirstEventTimeout)) {
    fail("the simulator sent nothing the host could read");
  }
  std::this_thread::sleep_for(kWarmUp);

  const auto simulatorCpu = [&]() -> std::optional<std::chrono::nanoseconds> {
    return simulatorThread != -1 ? threadCpuTime(simulatorThread) : std::nullopt;
  };
  const std::uint64_t eventsBefore = observer.events();
  const std::chrono::nanoseconds hostBefore = host.cpuTime();
  const std::optional<std::chrono::nanoseconds> simulatorBefore = simulatorCpu();
  const SteadyClock::time_point start = SteadyClock::now();
  std::this_thread::sleep_for(window);
  const std::uint64_t eventsAfter = observer.events();
  const std::chrono::nanoseconds hostAfter = host.cpuTime();
  const std::optional<std::chrono::nanoseconds> simulatorAfter = simulatorCpu();
  const SteadyClock::duration wall = SteadyClock::now() - start;

  SimulatorPhase phase;
  phase.events = eventsAfter - eventsBefore;
  phase.eventsPerSecond = static_cast<double>(phase.events) / secondsOf(wall);
  phase.host = cpuShare(hostAfter - hostBefore, wall, phase.events);
  if (simulatorBefore && simulatorAfter) {
    phase.simulatorPercentOfCore =
        cpuShare(*simulatorAfter - *simulatorBefore, wall, 0).percentOfCore;
  }
  host.stop();
  phase.outOfOrder = observer.outOfOrder();
  phase.losses = observer.losses();
  phase.packetsSent = simulator->stats().packetsSent;
  return phase;
}

void printSimulatorPhase(const SimulatorPhase& phase) {
  std::printf("   %-34s %10.0f\n", "events per second", phase.eventsPerSecond);
  std::printf("   %-34s %10.3f%% of one core, %.2f us per event\n", "host thread CPU",
              phase.host.percentOfCore, phase.host.microsecondsPerEvent);
  if (phase.simulatorPercentOfCore) {
    std::printf("   %-34s %10.1f%% of one core\n", "simulator thread CPU",
                *phase.simulatorPercentOfCore);
  }
  std::printf("   %-34s %10" PRIu64 " events out of order, %" PRIu64 " line losses\n",
              "checked against the stream", phase.outOfOrder, phase.losses);
}

// ---- 3 and 4: a writer of our own ----

// The stream's packets on the wire, and the place the writer has reached in it.
class WireStream {
 public:
  explicit WireStream(const SequencedPackets& packets) {
    std::uint16_t motionNumber = 0;
    for (const sim::Packet& packet : packets.packets) {
      if (std::holds_alternative<sim::MotionPacket>(packet)) {
        ++motionNumber;
      }
      wires_.push_back(wireBytes(packet, motionNumber));
    }
  }

  const std::vector<std::uint8_t>& take() {
    const std::vector<std::uint8_t>& wire = wires_[next_];
    next_ = (next_ + 1) % wires_.size();
    return wire;
  }

 private:
  std::vector<std::vector<std::uint8_t>> wires_;
  std::size_t next_ = 0;
};

struct WriterPhase {
  Delays delay;  // from the return of the write() that carried the CR
  Delays delayFromCall;
  Delays readToCallback;
  CpuShare host;
  double eventsPerSecond = 0;
  std::uint64_t packets = 0;
};

enum class Writing { kBytesAtLineRate, kPacketsAtFullSpeed };

WriterPhase runWriter(Writing writing, AnsweringLine& line, WireStream& stream,
                      CountingObserver& observer, HostThread& host, SteadyClock::duration window) {
  const std::size_t capacity =
      writing == Writing::kBytesAtLineRate
          ? static_cast<std::size_t>(secondsOf(window) * kLineRate / 10 / 4) + 16
          : kMostBurstPackets;
  Recording recording(capacity);
  // When the write() that carried each packet's CR was called and when it returned: the CR went
  // into the terminal in between. A writer preempted after its write() returned takes the second
  // time late, which can make an event seem to arrive before its CR left.
  std::vector<std::int64_t> writeCalledAt(capacity);
  std::vector<std::int64_t> writeReturnedAt(capacity);
  const std::uint64_t eventsBefore = observer.events();
  observer.record(&recording);

  const std::chrono::nanoseconds cpuBefore = host.cpuTime();
  const SteadyClock::time_point start = SteadyClock::now();
  const SteadyClock::time_point end = start + window;
  std::size_t sent = 0;
  SteadyClock::time_point due = start;
  while (sent < capacity && SteadyClock::now() < end) {
    const std::vector<std::uint8_t>& wire = stream.take();
    SteadyClock::time_point calledAt;
    if (writing == Writing::kBytesAtLineRate) {
      for (std::uint8_t byte : wire) {
        due += kByteTime;
        const std::int64_t dueNs = nanosecondsOf(due);
        const timespec wake{static_cast<time_t>(dueNs / 1'000'000'000),
                            static_cast<long>(dueNs % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
        calledAt = SteadyClock::now();
        if (!line.write(&byte, 1)) {
          fail("the host stopped reading the line");
        }
      }
    } else {
      calledAt = SteadyClock::now();
      if (!line.write(wire.data(), wire.size())) {
        fail("the host stopped reading the line");
      }
    }
    writeReturnedAt[sent] = nanosecondsOf(SteadyClock::now());
    writeCalledAt[sent++] = nanosecondsOf(calledAt);
  }
  if (!waitFor([&] { return observer.events() - eventsBefore >= sent; }, kDrainTimeout)) {
    fail("the host posted " + std::to_string(observer.events() - eventsBefore) + " events for " +
         std::to_string(sent) + " packets");
  }
  const std::chrono::nanoseconds cpuAfter = host.cpuTime();
  observer.record(nullptr);

  WriterPhase phase;
  phase.packets = sent;
  const auto delaysFrom = [&](const std::vector<std::int64_t>& sentAt) {
    std::vector<std::int64_t> delays(sent);
    for (std::size_t index = 0; index < sent; ++index) {
      delays[index] = recording.eventAt[index] - sentAt[index];
    }
    return delaysOf(std::move(delays));
  };
  phase.delay = delaysFrom(writeReturnedAt);
  phase.delayFromCall = delaysFrom(writeCalledAt);
  recording.readToCallback.resize(sent);
  phase.readToCallback = delaysOf(std::move(recording.readToCallback));
  const SteadyClock::duration busy =
      std::chrono::nanoseconds(recording.eventAt[sent - 1]) - start.time_since_epoch();
  phase.eventsPerSecond = static_cast<double>(sent) / secondsOf(busy);
  phase.host = cpuShare(cpuAfter - cpuBefore, busy, sent);
  return phase;
}

// ---- The report ----

void printMachine() {
  utsname system{};
  ::uname(&system);
  std::printf("Machine: %u CPUs (%s), %s %s; load average %.2f at the start\n",
              std::thread::hardware_concurrency(), processorName().c_str(), system.sysname,
              system.release, loadAverage());
}

void printStream(const SequencedPackets& packets) {
  std::printf(
      "Stream: %zu numbered packets (%zu motion, %zu button, %zu key), %.1f%% with an escaped "
      "byte, %.1f bytes a packet on the wire; played in a loop\n",
      packets.packets.size(), packets.motionPackets, packets.buttonPackets, packets.keyPackets,
      100.0 * static_cast<double>(packets.packetsWithEscapes) /
          static_cast<double>(packets.packets.size()),
      static_cast<double>(packets.wireBytes) / static_cast<double>(packets.packets.size()));
}

int run() {
  publishDriverOptions();
  const SequencedPackets packets = makeSequencedPackets(kStreamPackets, kStreamSeed);
  ScriptFile script;
  std::string error;
  if (!script.write(scriptText(packets), error)) {
    fail(error);
  }
  std::printf("Host path: the spcball driver in the host's DeviceLoop, on a pseudo-terminal\n");
  printMachine();
  printStream(packets);
  std::fflush(stdout);

  std::printf("\n1. The simulator writing as fast as the terminal takes it (%.0f s)\n",
              secondsOf(kFullSpeedWindow));
  std::fflush(stdout);
  const SimulatorPhase fullSpeed = runSimulator(packets, script.path(), false, kFullSpeedWindow);
  printSimulatorPhase(fullSpeed);

  std::printf("\n2. The simulator paced to the line, %d bit/s (%.0f s)\n", kLineRate,
              secondsOf(kLineRateWindow));
  std::fflush(stdout);
  const SimulatorPhase lineRate = runSimulator(packets, script.path(), true, kLineRateWindow);
  printSimulatorPhase(lineRate);

  std::printf("\n3. and 4. A writer of the benchmark's own, timing each packet's CR\n");
  std::fflush(stdout);
  std::unique_ptr<AnsweringLine> line = AnsweringLine::open(error);
  if (line == nullptr) {
    fail("cannot open a pseudo-terminal: " + error);
  }
  WireStream stream(packets);
  CountingObserver observer(packets);
  HostThread host(loopOptions(line->path()), observer);
  awaitDeviceUp(observer, host);
  const WriterPhase bytes =
      runWriter(Writing::kBytesAtLineRate, *line, stream, observer, host, kBytePacedWindow);
  const WriterPhase burst =
      runWriter(Writing::kPacketsAtFullSpeed, *line, stream, observer, host, kBurstWindow);
  host.stop();

  std::printf("   3. one byte at a time at %d bit/s (%.0f s, %" PRIu64 " packets):\n", kLineRate,
              secondsOf(kBytePacedWindow), bytes.packets);
  printDelays("CR's write() returned to callback", bytes.delay);
  printDelays("CR's write() called to callback", bytes.delayFromCall);
  printDelays("the loop's read to callback", bytes.readToCallback);
  std::printf("   %-34s %10.3f%% of one core, %.2f us per event\n", "host thread CPU",
              bytes.host.percentOfCore, bytes.host.microsecondsPerEvent);
  std::printf("   4. packet after packet, as fast as the terminal takes them (%.0f s):\n",
              secondsOf(kBurstWindow));
  std::printf("   %-34s %10.0f\n", "events per second", burst.eventsPerSecond);
  printDelays("CR's write() returned to callback", burst.delay);
  printDelays("CR's write() called to callback", burst.delayFromCall);
  printDelays("the loop's read to callback", burst.readToCallback);
  std::printf("   %-34s %10.3f%% of one core, %.2f us per event\n", "host thread CPU",
              burst.host.percentOfCore, burst.host.microsecondsPerEvent);
  std::printf("   %-34s %10" PRIu64 " events out of order, %" PRIu64 " line losses\n",
              "checked against the stream", observer.outOfOrder(), observer.losses());

  const bool clean = fullSpeed.outOfOrder == 0 && lineRate.outOfOrder == 0 &&
                     observer.outOfOrder() == 0 && fullSpeed.losses == 0 && lineRate.losses == 0 &&
                     observer.losses() == 0;
  std::printf("\nTargets (load average %.2f at the end):\n", loadAverage());
  std::printf("   host thread at the line's rate (2.)  %.3f%% of one core   (< %.0f%%: %s)\n",
              lineRate.host.percentOfCore, kCpuShareTarget,
              verdict(lineRate.host.percentOfCore < kCpuShareTarget).c_str());
  std::printf("   p99 delay at the line's rate (3.)    %.1f us              (< %.0f us: %s)\n",
              bytes.delay.p99Us, kDelayP99TargetUs,
              verdict(bytes.delay.p99Us < kDelayP99TargetUs).c_str());
  std::printf("   every event in order, none lost      %s\n", clean ? "yes" : "NO");
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace spcball::bench

int main() {
  try {
    return spcball::bench::run();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "host_path_bench: %s\n", failure.what());
    return 1;
  }
}
