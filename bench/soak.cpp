// soak: the host's DeviceLoop with the spcball driver against the simulated Spaceball for a
// chosen time, with the simulator's faults on or off, reporting as it goes and judging at the end.
//
// The simulator plays a numbered stream (bench/sequenced_packets.h) in a loop, so every event
// can be matched to the packet that made it. Without faults every packet the simulator sent must
// arrive as exactly one event, in order, with nothing lost, doubled or reordered. With faults
// (line noise, dropped bytes, overlong runs, the device unplugged every so often) events must keep
// coming whenever the device is up. Either way the process's memory must stay flat.
#include <poll.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/host_thread.h"
#include "bench/sequenced_packets.h"
#include "host/device_loop.h"
#include "host/services.h"
#include "host/termination_signals.h"
#include "sim/simulator.h"

namespace spcball::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A run that was judged and failed exits with 1. Everything that kept it from being judged exits
// with 2: a bad command line, a script or simulator that could not be set up, or an exception that
// left soak().
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitSetupFailed = 2;

// The main loop sleeps this long between samples, so it also bounds how late the end of the run or
// of the host's loop is noticed.
constexpr auto kTick = 100ms;
// Memory is measured against what the process holds once it has settled: the device up, the
// stream playing, this long.
constexpr auto kMemorySettleTime = 10s;
// Growth over the settled figure that no longer counts as flat.
constexpr std::uint64_t kFlatMemoryKiB = 1024;
// How long a run without faults waits for the events of packets already sent.
constexpr auto kDrainTimeout = 5s;
// Distinct log lines kept; the rest are only counted.
constexpr std::size_t kMostLogLines = 50;

// The initial values double as the defaults in the help text, through capture_default_str(). The
// unplug interval and the seed reach the simulator only when faults are on.
struct SoakOptions {
  double minutes = 30;
  bool faults = false;
  bool unpaced = false;
  double reportEverySeconds = 60;
  double stallLimitSeconds = 5;
  double unplugEverySeconds = 60;
  std::uint32_t seed = 1;
};

// Fractions of a millisecond are cut off, not rounded: 2.5 s gives 2500 ms, 0.0004 s gives 0.
std::chrono::milliseconds millisecondsOf(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

double secondsOf(SteadyClock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Minutes are not carried into hours: 3725 s gives " 62:05". Parts of a second are dropped.
std::string clockText(SteadyClock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  char text[32];
  std::snprintf(text, sizeof text, "%3lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

// Takes KiB, the unit of the memory figures here: 1536 gives "1.5 MiB".
std::string mebibytes(std::uint64_t kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

// The host's log, counted by line: the driver writes its always-on messages there, the host its
// own (a device that cannot be opened while unplugged, for instance).
class LogCounter {
 public:
  // The sink holds this object's address, so the object has to outlive whatever still logs through
  // it.
  LogCounter() {
    host::setLogSink([this](std::string_view text) { take(text); });
  }
  ~LogCounter() { host::setLogSink({}); }
  // A copy would not be registered as the sink, yet its destructor would remove the original's.
  LogCounter(const LogCounter&) = delete;
  LogCounter& operator=(const LogCounter&) = delete;

  std::uint64_t lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Returns a copy made under the lock, so the caller can walk it while logging goes on.
  std::map<std::string, std::uint64_t> byLine() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  // Text need not arrive in whole lines; what follows the last newline waits in partial_ for the
  // next call. "ab" and then "c\nd" count the line "abc" and leave "d" pending.
  void take(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (char character : text) {
      if (character != '\n') {
        partial_ += character;
        continue;
      }
      // Counted before the lookup, so that lines() includes those the full map has no room for.
      ++lines_;
      const auto found = counts_.find(partial_);
      // A line already in the map goes on being counted after the map is full; only new texts are
      // turned away.
      if (found != counts_.end()) {
        ++found->second;
      } else if (counts_.size() < kMostLogLines) {
        counts_.emplace(partial_, 1);
      }
      partial_.clear();
    }
  }

  mutable std::mutex mutex_;
  std::string partial_;
  std::uint64_t lines_ = 0;
  std::map<std::string, std::uint64_t> counts_;
};

// A snapshot for the main loop. currentGap and sequence are filled in by SoakObserver::counts() on
// the copy it returns, not kept up to date in the observer's own instance.
struct ObservedCounts {
  std::uint64_t events = 0;
  std::uint64_t losses = 0;
  std::uint64_t reconnects = 0;
  bool up = false;
  SteadyClock::duration longestGap{0};  // between events, or from coming up to the first one
  SteadyClock::duration currentGap{0};  // since the last event, while up
  // Set by the first bring-up and left alone by later ones; the settling time for memory runs from
  // here.
  std::optional<SteadyClock::time_point> firstUpAt;
  SequenceChecker::Counts sequence;
};

// One mutex covers the totals, the two time points and the checker, which does no locking of its
// own. A snapshot therefore pairs an event total with the sequence counts for exactly those
// events.
class SoakObserver : public host::DeviceObserver {
 public:
  explicit SoakObserver(const SequencedPackets& packets) : checker_(packets) {}

  void onEvent(const SpcballEvent& event, std::chrono::steady_clock::time_point) override {
    const SteadyClock::time_point now = SteadyClock::now();
    std::lock_guard lock(mutex_);
    // Measuring from the later of the two times keeps the time a device was away out of the gap.
    // With the last event at 100 s, the device up again at 103 s and an event at 103.2 s, the gap
    // is 0.2 s, not 3.2 s. This must come before lastEventAt_ is overwritten.
    counts_.longestGap = std::max(counts_.longestGap, now - std::max(lastEventAt_, upAt_));
    lastEventAt_ = now;
    ++counts_.events;
    checker_.check(event);
  }

  void onStateChange(const host::StateChange& change) override {
    const SteadyClock::time_point now = SteadyClock::now();
    std::lock_guard lock(mutex_);
    // Any state other than kUp clears the flag, so counts() stops measuring a current gap until
    // the next bring-up.
    counts_.up = change.state == host::DeviceState::kUp;
    if (change.state == host::DeviceState::kLost) {
      ++counts_.losses;
    }
    if (change.state == host::DeviceState::kUp) {
      // The first bring-up is not a reconnect; it only sets the start of the settling time.
      if (counts_.firstUpAt) {
        ++counts_.reconnects;
      } else {
        counts_.firstUpAt = now;
      }
      upAt_ = now;
      // Every bring-up resets the device, which plays its stream from the top again.
      checker_.restart();
    }
  }

  // Adds the gap still running, so a stall shows before an event ends it. Only the returned copy
  // gets it: if the device is lost during a stall, the stored maximum never learns of it, so the
  // caller has to keep a maximum of its own. An event arriving after `now` was read makes
  // currentGap negative, which the maximum ignores.
  ObservedCounts counts(SteadyClock::time_point now) const {
    std::lock_guard lock(mutex_);
    ObservedCounts counts = counts_;
    if (counts.up) {
      counts.currentGap = now - std::max(lastEventAt_, upAt_);
      counts.longestGap = std::max(counts.longestGap, counts.currentGap);
    }
    counts.sequence = checker_.counts();
    return counts;
  }

 private:
  mutable std::mutex mutex_;
  SequenceChecker checker_;
  ObservedCounts counts_;
  // Both start at the clock's epoch, so until the first event the later of the two is the bring-up
  // time.
  SteadyClock::time_point upAt_{};
  SteadyClock::time_point lastEventAt_{};
};

// Resident memory once settled, and how far it moved from there.
struct MemoryTrack {
  // Empty until the first settled sample, then fixed as the baseline for growth.
  std::optional<std::uint64_t> settledKiB;
  std::uint64_t lowestKiB = 0;
  std::uint64_t highestKiB = 0;
  MemoryUse last;

  // The caller decides what counts as settled. Earlier samples update only `last`, so reports can
  // show memory from the start without start-up allocations entering the baseline.
  void sample(bool settled) {
    last = memoryUse();
    if (!settled) {
      return;
    }
    if (!settledKiB) {
      settledKiB = lowestKiB = highestKiB = last.residentKiB;
    }
    lowestKiB = std::min(lowestKiB, last.residentKiB);
    highestKiB = std::max(highestKiB, last.residentKiB);
  }

  // Growth goes by the highest settled sample, not the final one: settled at 20000 KiB, highest
  // 20900, 20100 at the end gives 900. Without a settled sample it is 0, which is why the verdict
  // asks separately whether there was one.
  std::uint64_t growthKiB() const {
    return settledKiB && highestKiB > *settledKiB ? highestKiB - *settledKiB : 0;
  }
};

void printReport(SteadyClock::duration elapsed, const sim::SimulatorStats& sent,
                 const ObservedCounts& seen, const MemoryTrack& memory, bool faults) {
  std::printf("[%s] sent %" PRIu64 ", events %" PRIu64 ", resets %" PRIu64 ", unplugs %" PRIu64
              ", reconnects %" PRIu64 " | RSS %s, peak %s | longest gap %.2f s",
              clockText(elapsed).c_str(), sent.packetsSent, seen.events, sent.resetsAnswered,
              sent.unplugs, seen.reconnects, mebibytes(memory.last.residentKiB).c_str(),
              mebibytes(memory.last.peakResidentKiB).c_str(), secondsOf(seen.longestGap));
  // With faults on, damaged and missing events are expected and shown as plain counts; with faults
  // off, a single one out of sequence marks the report.
  if (faults) {
    std::printf(" | in order %" PRIu64 ", damaged %" PRIu64 ", missing %" PRIu64,
                seen.sequence.inOrder, seen.sequence.unknown, seen.sequence.skippedPackets);
  } else if (!seen.sequence.clean()) {
    std::printf(" | OUT OF SEQUENCE");
  }
  std::printf("\n");
  // Flushed so that a report shows at once even when the output goes to a file or a pipe.
  std::fflush(stdout);
}

// Only the unplug interval and the seed come from the command line; the other rates are fixed. A
// drop probability of 0.001 loses about one byte in a thousand.
sim::FaultOptions faultsFor(const SoakOptions& options) {
  sim::FaultOptions faults;
  faults.noiseBytesPerSecond = 20;
  faults.dropProbability = 0.001;
  faults.overlongRunsPerMinute = 2;
  faults.unplugEvery = millisecondsOf(options.unplugEverySeconds);
  faults.unplugFor = 2s;
  faults.seed = options.seed;
  return faults;
}

// `faults` is read only when options.faults is set, so the caller may pass the values a run with
// faults would have.
void describeRun(const SoakOptions& options, const sim::FaultOptions& faults,
                 const SequencedPackets& packets) {
  std::printf("soak: %.1f min, %s, ", options.minutes,
              options.unpaced ? "as fast as the terminal takes the bytes" : "paced at 9600 bit/s");
  if (options.faults) {
    std::printf(
        "faults on (noise %.0f bytes/s, each packet byte dropped with probability %.4f, %.0f "
        "overlong runs a minute, unplugged every %.0f s for %.0f s)\n",
        faults.noiseBytesPerSecond, faults.dropProbability, faults.overlongRunsPerMinute,
        secondsOf(faults.unplugEvery), secondsOf(faults.unplugFor));
  } else {
    std::printf("faults off\n");
  }
  std::printf("soak: stream of %zu numbered packets played in a loop; report every %.0f s\n",
              packets.packets.size(), options.reportEverySeconds);
  std::fflush(stdout);
}

// Gathers every failed requirement instead of stopping at the first, so one run reports all that
// went wrong.
struct Verdict {
  std::vector<std::string> failures;

  void require(bool holds, const std::string& failure) {
    if (!holds) {
      failures.push_back(failure);
    }
  }
};

// Sets up the script, the simulator and the host, samples until the time is up, lets outstanding
// events arrive, stops the host, then prints the totals and judges them. Locals are destroyed in
// reverse order, so the packets, the script file and the log counter outlive the simulator and the
// host declared after them.
int soak(const SoakOptions& options) {
  publishDriverOptions();
  const SequencedPackets packets = makeSequencedPackets(kStreamPackets, kStreamSeed);
  ScriptFile script;
  std::string error;
  if (!script.write(scriptText(packets), error)) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
    return kExitSetupFailed;
  }

  sim::SimulatorOptions simulatorOptions;
  simulatorOptions.scriptPath = script.path();
  simulatorOptions.paced = !options.unpaced;
  // Looping lets a stream of fixed length fill a run of any length; the checker counts each pass
  // through its end.
  simulatorOptions.loop = true;
  if (options.faults) {
    simulatorOptions.faults = faultsFor(options);
  }
  describeRun(options, faultsFor(options), packets);

  LogCounter log;
  host::TerminationSignals signals;
  std::unique_ptr<sim::Simulator> simulator = sim::Simulator::start(simulatorOptions, error);
  if (simulator == nullptr) {
    std::fprintf(stderr, "soak: cannot start the simulator: %s\n", error.c_str());
    return kExitSetupFailed;
  }
  SoakObserver observer(packets);
  host::DeviceLoopOptions loopOptions = bench::loopOptions(simulator->devicePath());
  loopOptions.reconnectAttempts = 0;
  // The same descriptor is polled in the loop below, so one signal reaches both the host's loop
  // and this one.
  loopOptions.stopDescriptors.push_back(signals.descriptor());
  HostThread host(std::move(loopOptions), observer);

  const SteadyClock::time_point start = SteadyClock::now();
  const SteadyClock::time_point end = start + millisecondsOf(options.minutes * 60);
  const auto reportEvery = millisecondsOf(options.reportEverySeconds);
  SteadyClock::time_point nextReport = start + reportEvery;
  MemoryTrack memory;
  SteadyClock::duration longestGap{0};
  while (SteadyClock::now() < end && signals.received() == 0 && !host.finished()) {
    // Serves as the tick's sleep, which a signal cuts short.
    pollfd signal{signals.descriptor(), POLLIN, 0};
    ::poll(&signal, 1, static_cast<int>(kTick.count()));
    const SteadyClock::time_point now = SteadyClock::now();
    const ObservedCounts seen = observer.counts(now);
    // Kept here as well because a stall that ends in a lost line is seen only in snapshots taken
    // while it lasts.
    longestGap = std::max(longestGap, seen.longestGap);
    // The time runs from the first bring-up only; a reconnect does not start the settling over.
    memory.sample(seen.firstUpAt && now >= *seen.firstUpAt + kMemorySettleTime);
    if (now >= nextReport) {
      printReport(now - start, simulator->stats(), seen, memory, options.faults);
      // Stepping from the planned time, not from `now`, keeps late ticks from adding up to a
      // drift.
      nextReport += reportEvery;
    }
  }
  // Read before host.stop() is called, so that a stop asked for below is not taken for a loop that
  // ended by itself.
  const bool endedEarly = host.finished();
  const bool interrupted = signals.received() != 0;

  // Every packet sent by now must arrive; the simulator goes on sending meanwhile.
  const std::uint64_t sentBeforeDrain = simulator->stats().packetsSent;
  // The wait is skipped where totals need not match or no more events may come: with faults, after
  // a signal, or when the loop has ended. Otherwise it compares totals, since without faults each
  // packet makes one event, and gives up after kDrainTimeout.
  const bool drained = options.faults || interrupted || endedEarly || [&] {
    const SteadyClock::time_point deadline = SteadyClock::now() + kDrainTimeout;
    while (SteadyClock::now() < deadline) {
      if (observer.counts(SteadyClock::now()).events >= sentBeforeDrain) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }();
  const SteadyClock::time_point stoppedAt = SteadyClock::now();
  // Taken before the host is stopped, so that the time spent stopping does not enter the longest
  // gap.
  const ObservedCounts seen = observer.counts(stoppedAt);
  longestGap = std::max(longestGap, seen.longestGap);
  memory.sample(seen.firstUpAt && stoppedAt >= *seen.firstUpAt + kMemorySettleTime);
  host::LoopResult result = host::LoopResult::kStopped;
  std::string loopFailure;
  try {
    result = host.stop();
  } catch (const std::exception& failure) {
    // Kept as a failure for the verdict instead of leaving the function, so the totals are still
    // printed.
    loopFailure = failure.what();
  }
  // Read again after the stop: the simulator went on sending during the drain, so the earlier
  // figure could be lower than the number of events.
  const sim::SimulatorStats sent = simulator->stats();
  const ObservedCounts atEnd = observer.counts(SteadyClock::now());

  std::printf("\nsoak: %s after %s\n",
              interrupted  ? "interrupted"
              : endedEarly ? "the host's loop ended"
                           : "done",
              clockText(stoppedAt - start).c_str());
  std::printf("  packets sent      %" PRIu64 " (%" PRIu64 " bytes in all)\n", sent.packetsSent,
              sent.bytesSent);
  // The rate is over the whole run, including the drain and any time the device was unplugged.
  std::printf("  events received   %" PRIu64 " (%.1f a second)\n", atEnd.events,
              static_cast<double>(atEnd.events) / secondsOf(stoppedAt - start));
  std::printf("  resets answered   %" PRIu64 "\n", sent.resetsAnswered);
  std::printf("  unplugs           %" PRIu64 "\n", sent.unplugs);
  std::printf("  line losses       %" PRIu64 ", reconnects %" PRIu64 "\n", atEnd.losses,
              atEnd.reconnects);
  std::printf("  longest gap       %.2f s between events while the device was up (limit %.1f s)\n",
              secondsOf(longestGap), options.stallLimitSeconds);
  const SequenceChecker::Counts& sequence = atEnd.sequence;
  std::printf("  against the stream: %" PRIu64 " in order, %" PRIu64 " skips over %" PRIu64
              " packets, %" PRIu64 " repeated, %" PRIu64 " went back, %" PRIu64
              " matching no packet; stream played through %" PRIu64 " times\n",
              sequence.inOrder, sequence.skips, sequence.skippedPackets, sequence.repeated,
              sequence.wentBack, sequence.unknown, sequence.streamsPlayed);
  if (memory.settledKiB) {
    std::printf("  memory            RSS %s once settled, lowest %s, highest %s (+%" PRIu64
                " KiB), %s at the end; peak (VmHWM) %s\n",
                mebibytes(*memory.settledKiB).c_str(), mebibytes(memory.lowestKiB).c_str(),
                mebibytes(memory.highestKiB).c_str(), memory.growthKiB(),
                mebibytes(memory.last.residentKiB).c_str(),
                mebibytes(memory.last.peakResidentKiB).c_str());
  }
  std::printf("  log lines         %" PRIu64 "\n", log.lines());
  for (const auto& [line, count] : log.byLine()) {
    std::printf("    %6" PRIu64 " x %s\n", count, line.c_str());
  }

  Verdict verdict;
  verdict.require(loopFailure.empty(), "the host's loop failed: " + loopFailure);
  verdict.require(!endedEarly, "the host's loop ended by itself (result " +
                                   std::to_string(static_cast<int>(result)) + ")");
  verdict.require(atEnd.events > 0, "no event arrived");
  verdict.require(secondsOf(longestGap) <= options.stallLimitSeconds,
                  "events stalled while the device was up");
  // Guards the next check, which would pass with no settled sample. A run of 6 seconds with faults
  // fails here, as settling alone takes 10.
  verdict.require(memory.settledKiB.has_value(), "the run was too short to judge memory");
  verdict.require(memory.growthKiB() <= kFlatMemoryKiB,
                  "resident memory grew by " + std::to_string(memory.growthKiB()) + " KiB");
  // Unplugging and line noise break these on purpose, so they hold only for a run without faults.
  if (!options.faults) {
    verdict.require(atEnd.losses == 0, "the line was lost");
    verdict.require(sequence.clean(), "events were lost, doubled, reordered or damaged");
    verdict.require(drained, std::to_string(sentBeforeDrain) + " packets were sent but only " +
                                 std::to_string(seen.events) + " events arrived");
    // Not an equality: the simulator may have sent packets whose events had not arrived when the
    // host stopped.
    verdict.require(atEnd.events <= sent.packetsSent, "more events than packets sent");
  }
  if (verdict.failures.empty()) {
    std::printf("soak: PASSED\n");
    return kExitPassed;
  }
  for (const std::string& failure : verdict.failures) {
    std::printf("soak: FAILED: %s\n", failure.c_str());
  }
  return kExitFailed;
}

}  // namespace
}  // namespace spcball::bench

int main(int argc, char** argv) {
  spcball::bench::SoakOptions options;
  CLI::App app{
      "Runs the host's device loop with the spcball driver against the simulated Spaceball for "
      "a while and checks that no event is lost (faults off), that events keep coming (faults "
      "on) and that memory stays flat.",
      "soak"};
  app.add_option("--minutes", options.minutes, "how long to run")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_flag("--faults", options.faults,
               "inject noise, dropped bytes and overlong runs, and unplug the device now and then");
  app.add_flag("--unpaced", options.unpaced,
               "let the simulator write as fast as the terminal takes the bytes");
  app.add_option("--report-every", options.reportEverySeconds, "seconds between reports")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--stall-limit", options.stallLimitSeconds,
                 "longest gap between events, while the device is up, that still passes")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--unplug-every", options.unplugEverySeconds,
                 "with --faults: seconds from plugging in to the next unplugging")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--seed", options.seed, "seed of the simulator's faults")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A request for help also arrives as a ParseError, but with exit code 0. Other codes become 2,
    // which leaves 1 to mean a failed soak.
    return app.exit(error) == 0 ? 0 : spcball::bench::kExitSetupFailed;
  }
  try {
    return spcball::bench::soak(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "soak: %s\n", failure.what());
    return spcball::bench::kExitSetupFailed;
  }
}
