// The packet path's cost: RawEvents handed a Spaceball's stream in runs of several sizes and as a
// full queue's backlog, measured against a floor that only finds each CR with memchr and copies
// each packet out. Both run in one binary, so the ratios printed at the end come from one run on
// one machine.
//
// The driver is linked in and served by the tests' fake port and a minimal host of this file's
// own: pauses cost nothing, debug messages are off, and the event callback only counts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/machine.h"
#include "spcball/spcball.h"
#include "tests/support/device_record.h"
#include "tests/support/fake_port.h"

namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::size_t kMaxPacketLength = 1024;

// ---- The host ----

std::int64_t postedEvents = 0;

std::int32_t countEvent(iqDevice* /*device*/, const void* event) {
  const auto* record = static_cast<const SpcballEvent*>(event);
  ++postedEvents;
  std::uint32_t touched = static_cast<std::uint32_t>(record->x) ^ record->buttons;
  benchmark::DoNotOptimize(touched);
  return 0;
}

// A device record on the fake port, configured with translations and rotations on. The port is
// only used while the device is configured, to answer the reset with a Spaceball's banner.
struct ConfiguredDevice {
  spcball::testing::FakePort fakePort;
  spcball::testing::DeviceRecord record{fakePort};
  bool configured = false;

  ConfiguredDevice() {
    fakePort.reads = {spcball::testing::ScriptedRead{}, spcball::testing::spaceballBanner()};
    configured = spcballConfig(&record.device, countEvent) == 0;
  }
};

// ---- The stream ----

// The longest run handed over at once: a full queue.
constexpr std::size_t kLongestRun = IQ_QUEUE_SIZE;
constexpr std::size_t kStreamLength = 256 * 1024;

struct Stream {
  // The stream, followed by a copy of its first kLongestRun bytes so that every run, wherever it
  // starts, can be handed over from one place.
  std::vector<std::uint8_t> bytes;
  std::size_t length = 0;
  std::int64_t motionPackets = 0;
  std::int64_t buttonPackets = 0;
  std::int64_t keyPackets = 0;
  std::int64_t escapes = 0;
  std::int64_t escapedPackets = 0;
  std::int64_t noiseBytes = 0;

  std::int64_t packets() const { return motionPackets + buttonPackets + keyPackets; }
  double escapedShare() const {
    return packets() > 0 ? static_cast<double>(escapedPackets) / static_cast<double>(packets()) : 0;
  }
};

// Builds a stream like a hand on the ball: six axes that drift smoothly towards targets that
// change now and then, a button pressed or released from time to time, and a few bytes of line
// noise now and then. The seed is fixed and the values are taken from the engine's raw output
// (the standard distributions differ between libraries), so every build sees the same bytes.
//
// About one packet in four carries an escaped byte of its own. `extraEscapes` in 1000 motion
// packets, in addition, number themselves (the bytes hosts do not read) with a byte that travels
// escaped, for a stream in which escapes are denser than a hand on the ball makes them.
class StreamBuilder {
 public:
  explicit StreamBuilder(std::uint32_t extraEscapes) : extraEscapes_(extraEscapes) {}

  Stream build() {
    while (stream_.bytes.size() < kStreamLength) {
      if (below(100) == 0) {
        addNoise();
      }
      const std::uint32_t kind = below(100);
      packetEscaped_ = false;
      if (kind < 92) {
        addMotionPacket();
      } else if (kind < 97) {
        addButtonPacket();
      } else {
        addKeyPacket();
      }
      stream_.escapedPackets += packetEscaped_ ? 1 : 0;
    }
    stream_.length = stream_.bytes.size();
    stream_.bytes.insert(stream_.bytes.end(), stream_.bytes.begin(),
                         stream_.bytes.begin() + kLongestRun);
    return stream_;
  }

 private:
  // An axis moves at most `speed` plus a little jitter per packet, far below the driver's glitch
  // threshold, so the limiter leaves the stream's values alone.
  struct Axis {
    std::int32_t bound;
    std::int32_t speed;
    std::int32_t value = 0;
    std::int32_t target = 0;
  };

  std::uint32_t below(std::uint32_t limit) { return random_() % limit; }

  std::int32_t within(std::int32_t bound) {
    return static_cast<std::int32_t>(below(2 * static_cast<std::uint32_t>(bound) + 1)) - bound;
  }

  void addData(std::uint8_t byte) {
    static constexpr struct {
      std::uint8_t data;
      std::uint8_t letter;
    } kEscapes[] = {{0x0D, 'M'}, {0x11, 'Q'}, {0x13, 'S'}, {'^', '^'}};
    for (const auto& escape : kEscapes) {
      if (byte == escape.data) {
        stream_.bytes.push_back('^');
        stream_.bytes.push_back(escape.letter);
        ++stream_.escapes;
        packetEscaped_ = true;
        return;
      }
    }
    stream_.bytes.push_back(byte);
  }

  void addNoise() {
    const std::uint32_t count = 1 + below(4);
    for (std::uint32_t i = 0; i < count; ++i) {
      stream_.bytes.push_back(static_cast<std::uint8_t>(random_()));
    }
    stream_.noiseBytes += count;
  }

  void addMotionPacket() {
    stream_.bytes.push_back('D');
    ++period_;
    addData(static_cast<std::uint8_t>(period_ >> 8));
    static constexpr std::uint8_t kEscapedBytes[] = {0x0D, 0x11, 0x13, '^'};
    const bool escaped = extraEscapes_ > 0 && below(1000) < extraEscapes_;
    addData(escaped ? kEscapedBytes[below(4)] : static_cast<std::uint8_t>(period_));
    for (Axis& axis : axes_) {
      if (below(48) == 0) {
        axis.target = within(axis.bound);
      }
      const std::int32_t towards = axis.target - axis.value;
      const std::int32_t move = std::clamp(towards, -axis.speed, axis.speed) + within(2);
      axis.value = std::clamp(axis.value + move, -axis.bound, axis.bound);
      const auto word = static_cast<std::uint16_t>(axis.value);
      addData(static_cast<std::uint8_t>(word >> 8));
      addData(static_cast<std::uint8_t>(word));
    }
    stream_.bytes.push_back(kCr);
    ++stream_.motionPackets;
  }

  // Twelve buttons: the first data byte carries buttons 7-11 in bits 0-4, the second buttons 0-5
  // in bits 0-5 and button 6 in bit 7.
  void addButtonPacket() {
    buttons_ ^= 1u << below(12);
    stream_.bytes.push_back('.');
    addData(static_cast<std::uint8_t>((buttons_ >> 7) & 0x1F));
    addData(static_cast<std::uint8_t>((buttons_ & 0x3F) | ((buttons_ & 0x40) << 1)));
    stream_.bytes.push_back(kCr);
    ++stream_.buttonPackets;
  }

  // Two keys, in bits 5 and 4 of the second data byte.
  void addKeyPacket() {
    stream_.bytes.push_back('K');
    addData(0x40);
    addData(static_cast<std::uint8_t>(below(4) << 4));
    stream_.bytes.push_back(kCr);
    ++stream_.keyPackets;
  }

  std::uint32_t extraEscapes_;
  bool packetEscaped_ = false;
  std::mt19937 random_{20240605};
  Axis axes_[6] = {{10000, 250}, {10000, 250}, {10000, 250}, {5000, 125}, {5000, 125}, {5000, 125}};
  std::uint16_t period_ = 0;
  std::uint32_t buttons_ = 0;
  Stream stream_;
};

// The two streams: escapes as a hand on the ball makes them, and denser.
struct StreamKind {
  const char* name;
  std::uint32_t extraEscapes;
};
constexpr StreamKind kStreamKinds[] = {{"typical", 0}, {"dense", 210}};
constexpr std::size_t kStreamCount = std::size(kStreamKinds);

const Stream& theStream(std::size_t kind) {
  static const std::vector<Stream> streams = [] {
    std::vector<Stream> built;
    for (const StreamKind& streamKind : kStreamKinds) {
      built.push_back(StreamBuilder{streamKind.extraEscapes}.build());
    }
    return built;
  }();
  return streams[kind];
}

// Hands out the stream run after run, starting over at its end.
class StreamCursor {
 public:
  explicit StreamCursor(const Stream& stream) : stream_(stream) {}

  const std::uint8_t* take(std::size_t size) {
    const std::uint8_t* run = stream_.bytes.data() + at_;
    at_ = (at_ + size) % stream_.length;
    return run;
  }

 private:
  const Stream& stream_;
  std::size_t at_ = 0;
};

// ---- The floor ----

// The least a packet path can do: find each CR with memchr and copy each packet out, nothing
// else. A packet split across runs is copied in its pieces; one that would outgrow the buffer
// (noise without a CR) is not copied, which the streams make rare.
class Floor {
 public:
  void take(const std::uint8_t* bytes, std::size_t size) {
    const std::uint8_t* next = bytes;
    const std::uint8_t* const end = bytes + size;
    while (const auto* cr = static_cast<const std::uint8_t*>(
               std::memchr(next, kCr, static_cast<std::size_t>(end - next)))) {
      copy(next, static_cast<std::size_t>(cr + 1 - next));
      ++packets_;
      carried_ = 0;
      next = cr + 1;
    }
    copy(next, static_cast<std::size_t>(end - next));
    benchmark::DoNotOptimize(packet_);
  }

  std::size_t carried() const { return carried_; }
  std::int64_t packets() const { return packets_; }

 private:
  void copy(const std::uint8_t* bytes, std::size_t size) {
    if (carried_ + size <= kMaxPacketLength) {
      std::memcpy(packet_ + carried_, bytes, size);
      carried_ += size;
    }
  }

  std::uint8_t packet_[kMaxPacketLength];
  std::size_t carried_ = 0;
  std::int64_t packets_ = 0;
};

// ---- The benchmarks ----

// A run length of 0 stands for a backlog: as many bytes as bring what is already waiting (the
// driver's queue, the floor's carried packet) to exactly IQ_QUEUE_SIZE, the most a host can hand
// over at once without the driver dropping any.
constexpr std::int32_t kBacklog = 0;
constexpr std::int32_t kRunLengths[] = {1, 16, 64, 256, 1023, kBacklog};

std::string runName(std::int32_t runLength) {
  return runLength == kBacklog ? "backlog" : "run:" + std::to_string(runLength);
}

std::string benchmarkName(const char* what, std::size_t stream, std::int32_t runLength) {
  return std::string(what) + "/" + kStreamKinds[stream].name + "/" + runName(runLength);
}

void rawEvents(benchmark::State& state, std::size_t stream, std::int32_t runLength) {
  ConfiguredDevice host;
  if (!host.configured) {
    state.SkipWithError("spcballConfig failed");
    return;
  }
  StreamCursor cursor(theStream(stream));
  postedEvents = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::int32_t size =
        runLength != kBacklog ? runLength : IQ_QUEUE_SIZE - iqQueueLen(&host.record.queue);
    host.record.device.RawEvents(&host.record.device, nullptr, size,
                                 cursor.take(static_cast<std::size_t>(size)));
    bytes += size;
  }
  state.SetBytesProcessed(bytes);
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(postedEvents), benchmark::Counter::kIsRate);
}

void floorOfPacketPath(benchmark::State& state, std::size_t stream, std::int32_t runLength) {
  Floor floor;
  StreamCursor cursor(theStream(stream));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::size_t size = runLength != kBacklog ? static_cast<std::size_t>(runLength)
                                                   : IQ_QUEUE_SIZE - floor.carried();
    floor.take(cursor.take(size), size);
    bytes += static_cast<std::int64_t>(size);
  }
  state.SetBytesProcessed(bytes);
  state.counters["packets"] =
      benchmark::Counter(static_cast<double>(floor.packets()), benchmark::Counter::kIsRate);
}

void registerBenchmarks() {
  for (std::size_t stream = 0; stream < kStreamCount; ++stream) {
    for (std::int32_t runLength : kRunLengths) {
      benchmark::RegisterBenchmark(benchmarkName("RawEvents", stream, runLength).c_str(), rawEvents,
                                   stream, runLength);
      benchmark::RegisterBenchmark(benchmarkName("Floor", stream, runLength).c_str(),
                                   floorOfPacketPath, stream, runLength);
    }
  }
}

// ---- The summary ----

struct Rates {
  double bytesPerSecond = 0;
  double itemsPerSecond = 0;     // events for the driver, packets for the floor
  std::int64_t repetitions = 1;  // how many runs the figures are the median of
  double variation = 0;          // coefficient of variation of bytesPerSecond over them
};

// Shows the runs as the console reporter does and keeps each benchmark's rates for the summary:
// the median when repetitions were asked for, otherwise the run itself.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "cv") {
        variations_[name] = counter(run, "bytes_per_second");
        continue;
      }
      const bool isMedian = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !isMedian) {
        continue;
      }
      if (!isMedian && medians_.count(name) != 0) {
        continue;
      }
      if (isMedian) {
        medians_[name] = true;
      }
      rates_[name] =
          Rates{counter(run, "bytes_per_second"), counter(run, "events") + counter(run, "packets"),
                isMedian ? run.repetitions : 1, 0};
    }
  }

  const Rates* find(const std::string& name) {
    const auto found = rates_.find(name);
    if (found == rates_.end()) {
      return nullptr;
    }
    const auto variation = variations_.find(name);
    found->second.variation = variation == variations_.end() ? 0 : variation->second;
    return &found->second;
  }

  bool empty() const { return rates_.empty(); }

  std::int64_t repetitions() const {
    std::int64_t most = 1;
    for (const auto& [name, rates] : rates_) {
      most = std::max(most, rates.repetitions);
    }
    return most;
  }

 private:
  static double counter(const Run& run, const char* name) {
    const auto found = run.counters.find(name);
    return found == run.counters.end() ? 0 : found->second.value;
  }

  std::map<std::string, Rates> rates_;
  std::map<std::string, bool> medians_;
  std::map<std::string, double> variations_;
};

constexpr double kFloorRatioTarget = 10;
constexpr std::int32_t kShortestRunWithFloorTarget = 64;
constexpr double kBacklogPerEventTarget = 1.0;

std::string verdict(bool met) {
  return met ? "met" : "MISSED";
}

struct Outcome {
  int met = 0;
  int missed = 0;
  void count(bool isMet) { ++(isMet ? met : missed); }
};

void printStreamSummary(CollectingReporter& results, std::size_t streamIndex, Outcome& outcome) {
  const Stream& stream = theStream(streamIndex);
  std::printf(
      "\nStream \"%s\": %zu bytes, %lld motion, %lld button and %lld key packets, %.1f%% of "
      "them with an escaped byte (%lld escaped data bytes), %lld noise bytes.\n",
      kStreamKinds[streamIndex].name, stream.length, static_cast<long long>(stream.motionPackets),
      static_cast<long long>(stream.buttonPackets), static_cast<long long>(stream.keyPackets),
      100 * stream.escapedShare(), static_cast<long long>(stream.escapes),
      static_cast<long long>(stream.noiseBytes));
  std::printf("%-10s %15s %15s %13s %16s %9s %9s  %s\n", "run", "driver ns/byte", "floor ns/byte",
              "driver/floor", "driver ns/event", "driver cv", "floor cv", "target");
  for (std::int32_t runLength : kRunLengths) {
    const Rates* driver = results.find(benchmarkName("RawEvents", streamIndex, runLength));
    const Rates* floor = results.find(benchmarkName("Floor", streamIndex, runLength));
    if (driver == nullptr || floor == nullptr || driver->bytesPerSecond <= 0 ||
        floor->bytesPerSecond <= 0) {
      continue;
    }
    const double driverNsPerByte = 1e9 / driver->bytesPerSecond;
    const double floorNsPerByte = 1e9 / floor->bytesPerSecond;
    const double ratio = driverNsPerByte / floorNsPerByte;
    const double nsPerEvent = driver->itemsPerSecond > 0 ? 1e9 / driver->itemsPerSecond : 0;
    std::string target = "-";
    if (runLength == kBacklog || runLength >= kShortestRunWithFloorTarget) {
      char text[32];
      std::snprintf(text, sizeof text, "<= %.1fx: ", kFloorRatioTarget);
      target = text + verdict(ratio <= kFloorRatioTarget);
      outcome.count(ratio <= kFloorRatioTarget);
    }
    std::printf("%-10s %15.3f %15.3f %12.2fx %16.1f %8.1f%% %8.1f%%  %s\n",
                runName(runLength).c_str(), driverNsPerByte, floorNsPerByte, ratio, nsPerEvent,
                100 * driver->variation, 100 * floor->variation, target.c_str());
  }

  const Rates* backlog = results.find(benchmarkName("RawEvents", streamIndex, kBacklog));
  const Rates* shortRuns = results.find(benchmarkName("RawEvents", streamIndex, 16));
  if (backlog != nullptr && shortRuns != nullptr && backlog->itemsPerSecond > 0 &&
      shortRuns->itemsPerSecond > 0) {
    const double backlogNs = 1e9 / backlog->itemsPerSecond;
    const double shortNs = 1e9 / shortRuns->itemsPerSecond;
    const double ratio = backlogNs / shortNs;
    std::printf(
        "Per event: %.1f ns with a backlog, %.1f ns with 16-byte runs: %.2fx (target <= "
        "%.1fx: %s)\n",
        backlogNs, shortNs, ratio, kBacklogPerEventTarget,
        verdict(ratio <= kBacklogPerEventTarget).c_str());
    outcome.count(ratio <= kBacklogPerEventTarget);
  }
}

void printSummary(CollectingReporter& results) {
#ifndef NDEBUG
  std::printf("\nThis binary was built without NDEBUG (a Debug build?): its figures say little.\n");
#endif
  const std::int64_t repetitions = results.repetitions();
  std::printf("\nProcessor: %s; load average %.2f\n", spcball::bench::processorName().c_str(),
              spcball::bench::loadAverage());
  std::printf(
      "RawEvents against the floor (memchr and copy), per byte handed over (%s; cv: the "
      "coefficient of variation over the repetitions):\n",
      repetitions > 1 ? ("medians of " + std::to_string(repetitions) + " runs").c_str()
                      : "one run each");
  Outcome outcome;
  for (std::size_t stream = 0; stream < kStreamCount; ++stream) {
    printStreamSummary(results, stream, outcome);
  }
  std::printf("\nTargets: %d met, %d missed\n", outcome.met, outcome.missed);
}

}  // namespace

extern "C" {

int32_t ddxDebug = 0;

void iqDelay(uint32_t /*microseconds*/) {}

int32_t iqGetConfig(iqDevice* /*device*/, const char* key, int32_t /*kind*/, int32_t fallback) {
  if (std::strcmp(key, "TransEnable") == 0 || std::strcmp(key, "RotEnable") == 0) {
    return 1;
  }
  return fallback;
}

// Debug messages are off, and the packet path writes no other message.
void ErrorF(const char* /*format*/, ...) {}

}  // extern "C"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  registerBenchmarks();
  // Not tabular: the driver's and the floor's counters differ, and each line names its own.
  CollectingReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Color
                                                         : benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!reporter.empty()) {
    std::cout.flush();
    printSummary(reporter);
  }
  benchmark::Shutdown();
  return 0;
}
