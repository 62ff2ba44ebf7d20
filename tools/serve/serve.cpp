#include "tools/serve/serve.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "bridges/spnav/server.h"
#include "host/device_loop.h"
#include "host/log_priority.h"
#include "host/reload_signal.h"
#include "host/services.h"
#include "host/termination_signals.h"
#include "tools/config/config_values.h"
#include "tools/config/port_settings.h"
#include "tools/config/serve_settings.h"
#include "tools/device/device_setup.h"
#include "tools/serve/serve_reload.h"
#include "tools/serve/systemd_service.h"

namespace spcball::tools {
namespace {

constexpr std::string_view kCommand = kServeCommand;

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

// Settings that may not do what was meant: told at the start and by --check-config.
void tellSettingsWarnings(const ServeCommand& command) {
  if (const auto warning = flippedInversionWarning(command.serveSettings)) {
    tell(kCommand, *warning);
  }
  if (const auto note = buttonsOnlyNote(command.driver)) {
    tell(kCommand, *note);
  }
}

// --check-config: where the settings come from and what each client gets, with the warnings
// that the start would give about them.
int printConfigurationCheck(const ServeCommand& command) {
  std::string looked;
  for (const std::string& path : command.configLookedFor) {
    looked += (looked.empty() ? "" : ", ") + path;
  }
  const std::string source =
      command.configPath ? "Configuration file " + *command.configPath
                         : "No configuration file (looked for " + looked + "): the defaults";
  std::printf("%s\n%s", source.c_str(), serveSettingsReport(command.serveSettings).c_str());
  std::fflush(stdout);
  tellSettingsWarnings(command);
  return kExitSuccess;
}

// Takes what systemd passed: the socket unit's listening socket, else the socket path to listen
// on, and the clients a previous process kept. A socket that cannot be served on is told, and
// answers false.
bool takeSystemdDescriptors(const ServeCommand& command, PassedDescriptors& passed,
                            spnav::ServerOptions& options) {
  try {
    passed = takePassedDescriptors();
    options.passedSocket = passed.listeningSocket;
    if (options.passedSocket < 0) {
      options.socketPath = absolutePath(
          spnav::chooseSocketPath(spnav::SocketPathSources::fromEnvironment(command.socketPath)));
    }
  } catch (const spnav::ServeError& failure) {
    tell(kCommand, failure.what(), host::LogPriority::kError);
    return false;
  }
  for (const std::string& name : passed.unknownNames) {
    tell(kCommand, "systemd's file descriptor store held a descriptor named " +
                       tools::quoted(name) +
                       ", which this version does not know: closed and removed from the store");
  }
  options.kept.connections = std::move(passed.clients);
  return true;
}

// Under systemd, the file descriptor store that keeps the clients connected through a restart of
// the service; it must outlive the server, which tells it of its clients to the end. Elsewhere
// nothing, and the state files that came are let go of.
std::unique_ptr<FileDescriptorStore> keepClientsThroughRestarts(const PassedDescriptors& passed,
                                                                spnav::ServerOptions& options) {
  if (!underServiceManager()) {
    for (const int fd : passed.stateFiles) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    return nullptr;
  }
  auto store = std::make_unique<FileDescriptorStore>(passed.stateFiles, options.log);
  options.keeper = store.get();
  options.kept.state = store->keptState();
  return store;
}

void setServerOptions(const ServeCommand& command, spnav::ServerOptions& options) {
  options.socketMode = command.socketMode;
  options.maxClientsPerUser = command.clientsPerUser;
  options.shaping = command.serveSettings.shaping;
  options.profiles = command.serveSettings.profiles;
  options.buttons = command.serveSettings.buttons;
  options.log = [](const std::string& line) { logServeLine(line); };
  // `spcball tune` saves where the next reload reads, and has it read through the signal's own
  // path.
  options.reload = [] { ::kill(::getpid(), SIGHUP); };
  options.configFile = [file = command.configPath.value_or(command.configLookedFor.empty()
                                                               ? std::string()
                                                               : command.configLookedFor.front())] {
    return file;
  };
}

// For a shell or a script that starts the server: the socket's path, and the line to export
// when clients would not find it by themselves. In the journal they would be bare lines without
// a priority, and the log says the same.
void printSocketPath(const std::string& socketPath) {
  if (host::isJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"))) {
    return;
  }
  std::printf("%s\n", socketPath.c_str());
  if (!spnav::clientsFindByDefault(socketPath)) {
    std::printf("SPNAV_SOCKET=%s\n", shellWord(socketPath).c_str());
  }
  std::fflush(stdout);
}

// What the start tells of where and what it serves, and of settings that may not do what was
// meant.
void tellHowItServes(const ServeCommand& command, const std::string& socketPath,
                     bool passedSocket) {
  const bool needsEnvironment = !spnav::clientsFindByDefault(socketPath);
  // First, so that nobody takes the demonstration for a real device.
  if (!command.device) {
    tell(kCommand, "no --device given: serving the built-in simulated Spaceball, not a device");
    for (const std::string& note : command.scriptNotes) {
      tell(kCommand, note);
    }
  } else if (command.deviceNamedAt) {
    tell(kCommand, deviceNamedNote(*command.device, *command.deviceNamedAt));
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
  // systemd's user instance sets MANAGERPID for its services, the system's does not.
  const bool systemService = passedSocket && std::getenv("MANAGERPID") == nullptr;
  if (needsEnvironment && systemService) {
    // The system socket itself, moved elsewhere (ListenStream= in a drop-in).
    tell(kCommand, std::string("Blender, and any application that looks only at ") +
                       spnav::kDefaultSocketPath + ", will not find " + socketPath +
                       ": the socket unit listens there instead of at " +
                       spnav::kDefaultSocketPath);
  } else if (needsEnvironment) {
    tell(kCommand, std::string("Blender, and any application that checks for ") +
                       spnav::kDefaultSocketPath +
                       " itself, ignores SPNAV_SOCKET: it needs the system socket, which the "
                       "system service provides (sudo systemctl enable --now spcball.socket)");
  }
  tellSettingsWarnings(command);
}

// Brings the device up and serves its events, again after each reload that changes its
// settings, until a stop or a failure. Returns the exit status.
int serveDevice(const ServeCommand& command, spnav::Server& server, DeviceRestart& restart,
                const host::TerminationSignals& signals) {
  ServeCommand settings = command;
  for (;;) {
    DeviceTarget target;
    std::string error;
    if (!openDevice(settings, settings.simulator, target, error)) {
      tell(kCommand, error, host::LogPriority::kError);
      return kExitDeviceFailed;
    }
    spnav::DeviceInfo device;
    device.path = target.path;
    server.setDevice(std::move(device));
    // After the server knows the path, so that a client told it can ask for it.
    if (target.simulator != nullptr) {
      tell(kCommand, "using the built-in simulated Spaceball at " + target.path);
    }
    publish(settings.driver, host::hostOptions(), kDeviceName);

    EventForwarder forwarder(server, settings, target.path);
    host::DeviceLoop loop(
        loopOptionsFor(settings, target.path, signals.descriptor(), /*waitForDevice=*/true),
        forwarder);
    restart.running(&loop);
    const host::LoopResult result = loop.run();
    restart.running(nullptr);
    std::optional<ServeCommand> pending = restart.takePending();
    if (signals.received() != 0 || !pending) {
      return exitStatusFor(result, kCommand, target.path, settings);
    }
    settings = std::move(*pending);
  }
}

void logStop(const host::TerminationSignals& signals) {
  if (const int signal = signals.received(); signal != 0) {
    logServeLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT"
                                                : signal == SIGTERM
                                                    ? "SIGTERM"
                                                    : "signal " + std::to_string(signal)));
  }
}

}  // namespace

int runServe(const ServeCommand& command) {
  if (command.checkConfig) {
    return printConfigurationCheck(command);
  }
  if (!setUpHost(kCommand, command)) {
    return kExitUsage;
  }
  host::TerminationSignals signals;
  host::ReloadSignal reloads;
  spnav::ServerOptions options;
  PassedDescriptors passed;
  if (!takeSystemdDescriptors(command, passed, options)) {
    return kExitUsage;
  }
  const bool passedSocket = options.passedSocket >= 0;
  setServerOptions(command, options);
  const std::unique_ptr<FileDescriptorStore> store = keepClientsThroughRestarts(passed, options);
  std::unique_ptr<spnav::Server> server;
  try {
    server = std::make_unique<spnav::Server>(std::move(options));
  } catch (const spnav::ServeError& failure) {
    tell(kCommand, failure.what(), host::LogPriority::kError);
    return kExitDeviceFailed;
  }
  notifyReady();
  printSocketPath(server->socketPath());
  tellHowItServes(command, server->socketPath(), passedSocket);

  DeviceRestart restart;
  ReloadSupervisor supervisor(command, *server, restart, signals.descriptor(), reloads);
  const int status = serveDevice(command, *server, restart, signals);

  logStop(signals);
  notifyStopping();
  supervisor.stop();
  // The clients may be served on by the next process, after a restart of seconds: none must see
  // a button held all that time, or for good when none comes.
  server->releaseButtons();
  server->stop();
  return status;
}

}  // namespace spcball::tools
