#include "sim/simulator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "host/escaped_bytes.h"
#include "host/thread_failure.h"
#include "sim/conversation.h"
#include "sim/demo.h"
#include "sim/device_link.h"
#include "sim/faults.h"
#include "sim/paced_output.h"
#include "sim/packets.h"
#include "sim/rate_mismatch.h"
#include "sim/script.h"
#include "sim/terminal.h"

namespace spcball::sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMostRecordedCommands = 1000;

// At most this many script steps between two looks at the host, so that a script without pauses
// cannot shut it out.
constexpr int kStepsPerTurn = 64;
// A step this late starts now rather than on schedule, so that a stalled device does not make up
// for lost time in one burst.
constexpr auto kLongestLag = 100ms;

// A looping script that neither sends anything nor takes any time would spin.
bool worthLooping(const Script& script) {
  return std::any_of(script.begin(), script.end(), [](const ScriptStep& step) {
    const auto* pause = std::get_if<Pause>(&step);
    return pause == nullptr || pause->duration > 0ms;
  });
}

}  // namespace

struct Simulator::Device {
  explicit Device(const SimulatorOptions& chosen)
      : options(chosen),
        link(chosen.faults, chosen.linkPath),
        conversation(chosen.faults),
        faults(chosen.faults),
        output(chosen) {}

  ~Device() {
    if (thread.joinable()) {
      stopping = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t ignored = ::write(wake, &one, sizeof one);
      thread.join();
    }
    if (wake >= 0) {
      ::close(wake);
    }
  }

  // Shared with the callers' threads.
  const SimulatorOptions options;
  DeviceLink link;
  std::atomic<bool> stopping{false};
  int wake = -1;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable playedThroughSignal;
  SimulatorStats stats;

  // Touched by the device's thread alone once it runs.
  Conversation conversation;
  Faults faults;
  PacedOutput output;

  Script program;
  bool programLoops = false;
  std::size_t nextStep = 0;
  Clock::time_point nextStepAt;  // the previous step's start, plus the pauses since
  std::uint16_t motionCount = 0;
  bool playedThrough = false;

  void run() {
    while (!stopping) {
      const Clock::time_point now = Clock::now();
      if (link.broken()) {
        replaceTerminal(now);
      }
      if (!link.terminal()) {
        if (link.plugInDue(now)) {
          plugIn(now);
        }
      } else if (link.unplugDue(now)) {
        unplug(now);
      } else {
        if (link.terminal()->takeHostClosed()) {
          forgetHost();
        }
        readHost(now);
        if (link.serving()) {
          advance(now);
          writeOutput(now);
        }
      }
      waitForWork(now);
    }
  }

  // Plugging in and out.

  void plugIn(Clock::time_point now) {
    if (link.plugIn(now)) {
      output.setLineIdleAt(now);
    }
  }

  void unplug(Clock::time_point now) {
    link.unplug(now);
    forgetHost();
    std::lock_guard lock(mutex);
    ++stats.unplugs;
  }

  // The terminal failed under the device (a host hung it up); a fresh one takes its place.
  void replaceTerminal(Clock::time_point now) {
    link.pullOut();
    forgetHost();
    plugIn(now);
  }

  // The device's side of the conversation.

  void forgetHost() {
    stopSending();
    conversation.forgetHost();
  }

  void stopSending() {
    output.clear();
    if (PseudoTerminal* terminal = link.terminal()) {
      terminal->discardUnread();
    }
  }

  void readHost(Clock::time_point now) {
    std::uint8_t bytes[512];
    while (PseudoTerminal* terminal = link.terminal()) {
      const ssize_t count = ::read(terminal->masterFd(), bytes, sizeof bytes);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      if (count <= 0) {
        link.markBroken();
        return;
      }
      for (ssize_t index = 0; index < count; ++index) {
        hear(bytes[index], now);
      }
    }
  }

  void hear(std::uint8_t byte, Clock::time_point now) {
    const std::optional<std::vector<std::uint8_t>> command = conversation.take(byte);
    if (!command) {
      return;
    }
    if (Conversation::isReset(*command)) {
      // A host that closes the terminal, opens it again and resets the device at once may do so
      // between two looks at the watch; its closing must not undo its reset.
      if (link.terminal()->takeHostClosed()) {
        forgetHost();
      }
      stopSending();
      conversation.reset(now);
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (stats.setupCommands.size() < kMostRecordedCommands) {
        stats.setupCommands.push_back(host::escapedBytes(*command, {.lineEndsAsHex = true}));
      }
    }
    conversation.obey(*command, now);
  }

  void advance(Clock::time_point now) {
    output.setBitRate(link.terminal()->bitRate());
    if (std::optional<std::vector<std::uint8_t>> banner = conversation.answerIfDue(now)) {
      queue(std::move(*banner), ChunkKind::kBanner, now);
    }
    if (conversation.beginSendingIfDue(now)) {
      startSending(now);
    }
    if (conversation.sending()) {
      faults.inject(now, [this, now](std::vector<std::uint8_t> bytes) {
        queue(std::move(bytes), ChunkKind::kOther, now);
      });
      runProgram(now);
    }
  }

  void startSending(Clock::time_point now) {
    nextStep = 0;
    nextStepAt = now;
    motionCount = 0;
    playedThrough = false;
    faults.start(now);
  }

  // The script or demonstration.

  std::optional<Clock::time_point> nextStepTime(Clock::time_point now) const {
    if (!conversation.sending() || !output.empty()) {
      return std::nullopt;
    }
    if (nextStep >= program.size()) {
      return !playedThrough || programLoops ? std::optional(now) : std::nullopt;
    }
    return std::max(nextStepAt, output.lineIdleAt());
  }

  void runProgram(Clock::time_point now) {
    for (int budget = kStepsPerTurn; budget > 0 && output.empty(); --budget) {
      if (nextStep >= program.size()) {
        if (!playedThrough) {
          playedThrough = true;
          std::lock_guard lock(mutex);
          stats.scriptFinished = true;
          playedThroughSignal.notify_all();
        }
        if (!programLoops) {
          return;
        }
        nextStep = 0;
        playedThrough = false;
        continue;
      }
      Clock::time_point start = std::max(nextStepAt, output.lineIdleAt());
      if (start > now) {
        return;
      }
      const ScriptStep& step = program[nextStep++];
      if (const auto* pause = std::get_if<Pause>(&step)) {
        nextStepAt += pause->duration;
        continue;
      }
      if (start + kLongestLag < now) {
        start = now;
      }
      nextStepAt = start;
      if (const auto* packet = std::get_if<Packet>(&step)) {
        queuePacket(*packet, now);
      } else {
        queue(std::get<RawBytes>(step).bytes, ChunkKind::kOther, now);
      }
      if (!options.paced) {
        writeOutput(now);
      }
    }
  }

  void queuePacket(Packet packet, Clock::time_point now) {
    if (auto* motion = std::get_if<MotionPacket>(&packet)) {
      motion->period = ++motionCount;
    }
    std::vector<std::uint8_t> wire = encodePacket(packet);
    faults.dropFrom(wire);
    if (wire.empty()) {
      return;
    }
    queue(std::move(wire), ChunkKind::kPacket, now, packet);
  }

  // The line.

  void queue(std::vector<std::uint8_t> bytes, ChunkKind kind, Clock::time_point now,
             std::optional<Packet> packet = std::nullopt) {
    if (options.lineRate && link.terminal()) {
      const int hostRate = link.terminal()->bitRate();
      if (hostRate > 0 && hostRate != *options.lineRate) {
        bytes = receivedAtRate(bytes, *options.lineRate, hostRate, faults.receiverEdgeLag());
      }
    }
    output.queue(std::move(bytes), kind, now, std::move(packet));
  }

  void writeOutput(Clock::time_point now) {
    PseudoTerminal* terminal = link.terminal();
    if (!terminal) {
      return;
    }
    const PacedOutput::Written written = output.write(terminal->masterFd(), now);
    if (written.lineFailed) {
      link.markBroken();
    }
    std::lock_guard lock(mutex);
    stats.bytesSent += written.bytes;
    stats.packetsSent += written.packets;
    stats.resetsAnswered += written.banners;
  }

  // Sleeps until the next thing the device has to do, the host's next bytes, the host's closing
  // the terminal, or the end.
  void waitForWork(Clock::time_point now) {
    std::optional<Clock::time_point> deadline;
    const auto consider = [&deadline](std::optional<Clock::time_point> at) {
      if (at && (!deadline || *at < *deadline)) {
        deadline = at;
      }
    };
    consider(link.nextChangeAt(now));
    if (link.serving()) {
      consider(conversation.nextChangeAt());
      if (conversation.sending()) {
        consider(faults.nextInjectionAt());
        consider(nextStepTime(now));
      }
      consider(output.nextWriteAt(now));
    }

    std::array<pollfd, 3> watched{};
    nfds_t count = 0;
    watched[count++] = {wake, POLLIN, 0};
    const nfds_t masterIndex = count;
    if (link.serving()) {
      const PseudoTerminal& terminal = *link.terminal();
      watched[count++] = {terminal.masterFd(),
                          static_cast<short>(POLLIN | (output.waitingForRoom() ? POLLOUT : 0)), 0};
      if (terminal.closeWatchFd() >= 0) {
        watched[count++] = {terminal.closeWatchFd(), POLLIN, 0};
      }
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (deadline) {
      const auto remaining = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
      timeout.tv_sec = static_cast<time_t>(seconds.count());
      timeout.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - seconds).count());
      wait = &timeout;
    }
    if (::ppoll(watched.data(), count, wait, nullptr) > 0 && count > masterIndex &&
        (watched[masterIndex].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      link.markBroken();
    }
  }
};

Simulator::Simulator(std::unique_ptr<Device> device) : device_(std::move(device)) {}

Simulator::~Simulator() = default;

std::unique_ptr<Simulator> Simulator::start(const SimulatorOptions& options, std::string& error) {
  auto device = std::make_unique<Device>(options);
  if (options.scriptPath) {
    std::optional<Script> script = loadScript(*options.scriptPath, error);
    if (!script) {
      return nullptr;
    }
    device->program = std::move(*script);
  } else {
    device->program = demonstrationScript();
  }
  device->programLoops = options.loop && worthLooping(device->program);

  device->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (device->wake < 0) {
    error = "cannot create an event descriptor: " + std::string(std::strerror(errno));
    return nullptr;
  }
  const Clock::time_point now = Clock::now();
  if (!device->link.open(now, error)) {
    return nullptr;
  }
  device->output.setLineIdleAt(now);
  device->thread =
      host::startThread("the simulated Spaceball", [raw = device.get()] { raw->run(); });
  return std::unique_ptr<Simulator>(new Simulator(std::move(device)));
}

const std::string& Simulator::devicePath() const {
  return device_->link.path();
}

SimulatorStats Simulator::stats() const {
  std::lock_guard lock(device_->mutex);
  return device_->stats;
}

bool Simulator::waitForScriptEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(device_->mutex);
  return device_->playedThroughSignal.wait_for(lock, timeout,
                                               [this] { return device_->stats.scriptFinished; });
}

}  // namespace spcball::sim
