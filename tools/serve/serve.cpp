#include "tools/serve/serve.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "bridges/spnav/server.h"
#include "host/device_loop.h"
#include "host/log_priority.h"
#include "host/reload_signal.h"
#include "host/services.h"
#include "host/termination_signals.h"
#include "host/thread_failure.h"
#include "tools/config/serve_settings.h"
#include "tools/device/device_setup.h"
#include "tools/serve/systemd_service.h"

namespace spcball::tools {
namespace {

constexpr std::string_view kCommand = "spcball serve";

void logLine(const std::string& text, host::LogPriority priority = host::LogPriority::kInfo) {
  host::writeLog(std::string(kCommand) + ": " + text + "\n", priority);
}

std::string seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// Hands the driver's events to the server as they come, and tells the loop's state changes on
// standard error and to systemd.
class EventForwarder : public host::DeviceObserver {
 public:
  EventForwarder(spnav::Server& server, const DeviceOptions& options, std::string path)
      : server_(server),
        path_(path),
        rate_(options.rate),
        report_(std::string(kCommand), options, std::move(path)) {}

  void onEvent(const SpcballEvent& event,
               std::chrono::steady_clock::time_point receivedAt) override {
    server_.post(event, receivedAt);
  }

  void onStateChange(const host::StateChange& change) override {
    if (change.state == host::DeviceState::kLost) {
      server_.releaseButtons();
    }
    report_.onStateChange(change);
    using host::DeviceState;
    switch (change.state) {
      case DeviceState::kBringingUp:
        if (change.step == host::BringUpStep::kConfigure && change.attempt == 0) {
          notifyStatus("bringing up " + path_);
        }
        break;
      case DeviceState::kUp:
        everUp_ = true;
        notifyStatus("up: " + path_ + ", " + std::to_string(rate_) + " bit/s");
        break;
      case DeviceState::kReconnecting:
        notifyStatus(everUp_ ? "lost, retrying in " + seconds(change.retryIn)
                             : "waiting for " + path_);
        break;
      case DeviceState::kLost:
      case DeviceState::kFailed:
      case DeviceState::kStopped:
        break;
    }
  }

 private:
  spnav::Server& server_;
  const std::string path_;
  const int rate_;
  StateReport report_;
  bool everUp_ = false;
};

// Clients resolve SPNAV_SOCKET in their own working directory, which is seldom this one.
std::string absolutePath(const std::string& path) {
  std::error_code failure;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failure);
  return failure ? path : absolute.lexically_normal().string();
}

// Whether the device must be brought up again for `fresh` to take effect.
bool deviceSettingsDiffer(const ServeCommand& running, const ServeCommand& fresh) {
  return running.device != fresh.device || running.rate != fresh.rate ||
         running.driver != fresh.driver ||
         (!fresh.device && running.simulator.scriptPath != fresh.simulator.scriptPath);
}

// The device's side of a reload: settings that take a new bring-up wait here until the loop
// that runs the device has stopped.
class DeviceRestart {
 public:
  // Called by the device's thread around each loop.
  void running(host::DeviceLoop* loop) {
    std::lock_guard lock(mutex_);
    loop_ = loop;
    // Settings that came while no loop ran are not for this one.
    if (loop_ != nullptr && pending_) {
      loop_->requestStop();
    }
  }
  std::optional<ServeCommand> takePending() {
    std::lock_guard lock(mutex_);
    std::optional<ServeCommand> pending = std::move(pending_);
    pending_.reset();
    return pending;
  }

  void request(const ServeCommand& settings) {
    std::lock_guard lock(mutex_);
    pending_ = settings;
    if (loop_ != nullptr) {
      loop_->requestStop();
    }
  }

 private:
  std::mutex mutex_;
  host::DeviceLoop* loop_ = nullptr;
  std::optional<ServeCommand> pending_;
};

}  // namespace

void applyServerSettings(spnav::Server& server, const ServeCommand& running,
                         const ServeCommand& fresh) {
  if (fresh.serveSettings != running.serveSettings || server.tunedLive()) {
    server.setShaping(fresh.serveSettings.shaping, fresh.serveSettings.profiles);
    logLine("new shaping in force for every client");
  }
}

namespace {

// Reads the command line and its configuration file again and puts what changed in force: the
// debug switch and the shaping at once, the device through `restart`. A command line that no
// longer reads is logged and changes nothing.
void reload(ServeCommand& running, spnav::Server& server, DeviceRestart& restart) {
  notifyReloading();
  ServeCommand fresh;
  fresh.program = running.program;
  std::string why;
  if (!readServeCommand(running.arguments, running.defaultConfigFiles, fresh, why)) {
    logLine("reloading failed, the settings in force stay: " + why, host::LogPriority::kWarning);
    notifyReady();
    return;
  }
  ddxDebug = fresh.debug ? 1 : 0;
  applyServerSettings(server, running, fresh);
  if (fresh.socketPath != running.socketPath || fresh.socketMode != running.socketMode ||
      fresh.logPath != running.logPath) {
    logLine("the socket and the log stay as they are until a restart");
  }
  if (deviceSettingsDiffer(running, fresh)) {
    logLine("the device's settings changed: bringing it up again");
    restart.request(fresh);
  }
  logLine("configuration read again");
  running = std::move(fresh);
  notifyReady();
}

// Until `done` or a termination signal: reloads on SIGHUP and keeps the watchdog fed.
void superviseService(ServeCommand running, spnav::Server& server, DeviceRestart& restart,
                      int terminationDescriptor, int reloadDescriptor, host::ReloadSignal& reloads,
                      int done) {
  const std::optional<std::chrono::milliseconds> watchdog = watchdogInterval();
  if (watchdog) {
    notifyWatchdog();
  }
  for (;;) {
    pollfd set[3] = {
        {terminationDescriptor, POLLIN, 0}, {done, POLLIN, 0}, {reloadDescriptor, POLLIN, 0}};
    const int ready = ::poll(set, 3, watchdog ? static_cast<int>(watchdog->count()) : -1);
    if (ready < 0 && errno != EINTR) {
      return;
    }
    if (watchdog) {
      notifyWatchdog();
    }
    if (ready <= 0) {
      continue;
    }
    if (set[0].revents != 0 || set[1].revents != 0) {
      return;
    }
    if (set[2].revents != 0 && reloads.take()) {
      try {
        reload(running, server, restart);
      } catch (const std::exception& failure) {
        logLine(std::string("reloading failed, the settings in force stay: ") + failure.what(),
                host::LogPriority::kWarning);
        notifyReady();
      }
    }
  }
}

}  // namespace

std::string shellWord(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:,@%").find(c) != std::string_view::npos;
  };
  bool needsQuotes = text.empty();
  for (const char c : text) {
    needsQuotes = needsQuotes || !plain(c);
  }
  if (!needsQuotes) {
    return std::string(text);
  }
  std::string word = "'";
  for (const char c : text) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

int runServe(const ServeCommand& command) {
  if (command.checkConfig) {
    std::string looked;
    for (const std::string& path : command.configLookedFor) {
      looked += (looked.empty() ? "" : ", ") + path;
    }
    const std::string source =
        command.configPath ? "Configuration file " + *command.configPath
                           : "No configuration file (looked for " + looked + "): the defaults";
    std::printf("%s\n%s", source.c_str(), serveSettingsReport(command.serveSettings).c_str());
    return kExitSuccess;
  }
  if (!setUpHost(kCommand, command)) {
    return kExitUsage;
  }
  std::string error;
  host::TerminationSignals signals;
  host::ReloadSignal reloads;

  spnav::ServerOptions options;
  PassedDescriptors passed;
  try {
    passed = takePassedDescriptors();
    options.passedSocket = passed.listeningSocket;
    if (options.passedSocket < 0) {
      options.socketPath = absolutePath(
          spnav::chooseSocketPath(spnav::SocketPathSources::fromEnvironment(command.socketPath)));
    }
  } catch (const spnav::ServeError& failure) {
    tell(kCommand, failure.what(), host::LogPriority::kError);
    return kExitUsage;
  }
  const bool passedSocket = options.passedSocket >= 0;
  options.socketMode = command.socketMode;
  options.maxClientsPerUser = command.clientsPerUser;
  options.shaping = command.serveSettings.shaping;
  options.profiles = command.serveSettings.profiles;
  options.log = [](const std::string& line) { logLine(line); };
  // `spcball tune` saves where the next reload reads, and has it read through the signal's own
  // path.
  options.reload = [] { ::kill(::getpid(), SIGHUP); };
  options.configFile = [file = command.configPath.value_or(command.configLookedFor.empty()
                                                               ? std::string()
                                                               : command.configLookedFor.front())] {
    return file;
  };
  // The clients stay connected through a restart of the service; it outlives the server, which
  // tells it of its clients to the end.
  std::unique_ptr<FileDescriptorStore> store;
  if (underServiceManager()) {
    store = std::make_unique<FileDescriptorStore>(passed.stateFiles, options.log);
    options.keeper = store.get();
    options.kept.state = store->keptState();
  } else {
    for (const int fd : passed.stateFiles) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  options.kept.connections = std::move(passed.clients);
  std::unique_ptr<spnav::Server> server;
  try {
    server = std::make_unique<spnav::Server>(std::move(options));
  } catch (const spnav::ServeError& failure) {
    tell(kCommand, failure.what(), host::LogPriority::kError);
    return kExitDeviceFailed;
  }
  notifyReady();

  const std::string& socketPath = server->socketPath();
  const bool needsEnvironment = !spnav::clientsFindByDefault(socketPath);
  // For a shell or a script that starts the server. In the journal they would be bare lines
  // without a priority, and the log line below says the same.
  if (!host::isJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"))) {
    std::printf("%s\n", socketPath.c_str());
    if (needsEnvironment) {
      std::printf("SPNAV_SOCKET=%s\n", shellWord(socketPath).c_str());
    }
    std::fflush(stdout);
  }
  // First, so that nobody takes the demonstration for a real device.
  if (!command.device) {
    tell(kCommand, "no --device given: serving the built-in simulated Spaceball, not a device");
    for (const std::string& note : command.scriptNotes) {
      tell(kCommand, note);
    }
  }
  tell(kCommand, "serving libspnav clients on " + socketPath +
                     (needsEnvironment ? "; they find it only with SPNAV_SOCKET set to it" : ""));
  // The place every application looks at is shared by all users; a mode that keeps them out
  // there is rarely what was meant, and their applications would only say they cannot connect.
  if (!passedSocket && !needsEnvironment && (command.socketMode & 0066) == 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(command.socketMode));
    tell(kCommand,
         socketPath + " has mode " + mode + ": only " +
             (::geteuid() == 0 ? std::string("root's")
                               : "uid " + std::to_string(::geteuid()) + "'s") +
             " applications may connect; --socket-mode 0666 lets every user's in, 0660 those of "
             "its group",
         host::LogPriority::kWarning);
  }
  if (needsEnvironment) {
    tell(kCommand, std::string("Blender, and any application that checks for ") +
                       spnav::kDefaultSocketPath +
                       " itself, ignores SPNAV_SOCKET: it needs the system socket, which the "
                       "system service provides (sudo systemctl enable --now spcball.socket)");
  }
  if (const auto warning = flippedInversionWarning(command.serveSettings)) {
    tell(kCommand, *warning);
  }

  DeviceRestart restart;
  const int done = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0) {
    throw std::system_error(errno, std::system_category(), "eventfd");
  }
  std::thread supervisor = host::startThread("the reloading thread", [&] {
    superviseService(command, *server, restart, signals.descriptor(), reloads.descriptor(), reloads,
                     done);
  });

  int status = kExitSuccess;
  ServeCommand settings = command;
  for (;;) {
    DeviceTarget target;
    if (!openDevice(settings, settings.simulator, target, error)) {
      tell(kCommand, error, host::LogPriority::kError);
      status = kExitDeviceFailed;
      break;
    }
    spnav::DeviceInfo device;
    device.path = target.path;
    server->setDevice(std::move(device));
    // After the server knows the path, so that a client told it can ask for it.
    if (target.simulator != nullptr) {
      tell(kCommand, "using the built-in simulated Spaceball at " + target.path);
    }
    publish(settings.driver, host::hostOptions(), kDeviceName);

    EventForwarder forwarder(*server, settings, target.path);
    host::DeviceLoop loop(
        loopOptionsFor(settings, target.path, signals.descriptor(), /*waitForDevice=*/true),
        forwarder);
    restart.running(&loop);
    const host::LoopResult result = loop.run();
    restart.running(nullptr);
    std::optional<ServeCommand> pending = restart.takePending();
    if (signals.received() != 0 || !pending) {
      status = exitStatusFor(result, kCommand, target.path, settings);
      break;
    }
    settings = std::move(*pending);
  }

  if (const int signal = signals.received(); signal != 0) {
    logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT"
                                           : signal == SIGTERM
                                               ? "SIGTERM"
                                               : "signal " + std::to_string(signal)));
  }
  notifyStopping();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(done, &one, sizeof one);
  supervisor.join();
  ::close(done);
  // The clients may be served on by the next process, after a restart of seconds: none must see
  // a button held all that time, or for good when none comes.
  server->releaseButtons();
  server->stop();
  return status;
}

}  // namespace spcball::tools
