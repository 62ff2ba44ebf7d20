/*
 * Runs the event server for a device, or for the built-in simulator when no device is given.
 * runServe sets up the host, the signal handling and the listening server first, then opens the
 * device, announces the socket path and stays in the device loop until it ends. The loop calls an
 * EventForwarder, which posts events to the server and passes state changes to the report. Once
 * the server is stopped, the loop's result becomes the exit status.
 */
#include "tools/serve.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "bridges/spnav/server.h"
#include "host/device_loop.h"
#include "host/services.h"
#include "host/termination_signals.h"
#include "tools/device_setup.h"

namespace spcball::tools {
namespace {

constexpr std::string_view kCommand = "spcball serve";

// Hands the driver's events to the server as they come and tells the loop's state changes.
class EventForwarder : public host::DeviceObserver {
 public:
  EventForwarder(spnav::Server& server, std::string path)
      : server_(server), report_(std::string(kCommand), std::move(path)) {}

  void onEvent(const SpcballEvent& event, std::chrono::system_clock::time_point) override {
    server_.post(event);
  }
  void onStateChange(const host::StateChange& change) override { report_.onStateChange(change); }

 private:
  spnav::Server& server_;
  StateReport report_;
};

// Clients resolve SPNAV_SOCKET in their own working directory, which is seldom this one.
std::string absolutePath(const std::string& path) {
  std::error_code failure;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failure);
  // On failure the path goes on as given; otherwise . and .. are folded by text alone, without
  // following symbolic links.
  return failure ? path : absolute.lexically_normal().string();
}

}  // namespace

// Quotes text so that a shell reads it back as one word: /run/a.sock stays bare, /tmp/my sock
// becomes '/tmp/my sock'.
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
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
    // reopens them: it's becomes 'it'\''s'.
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

int runServe(const ServeCommand& command) {
  std::string error;
  if (!setUpHost(command, error)) {
    tell(kCommand, error);
    return kExitUsage;
  }
  // Writing to a connection or pipe whose reader has gone then fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  host::TerminationSignals signals;

  std::string socketPath;
  try {
    socketPath = absolutePath(
        spnav::chooseSocketPath(spnav::SocketPathSources::fromEnvironment(command.socketPath)));
  } catch (const spnav::ServeError& failure) {
    tell(kCommand, failure.what());
    return kExitUsage;
  }

  spnav::ServerOptions options;
  options.socketPath = socketPath;
  options.socketMode = command.socketMode;
  options.shaping = command.shaping;
  options.log = [](const std::string& line) {
    host::writeLog(std::string(kCommand) + ": " + line + "\n");
  };
  std::unique_ptr<spnav::Server> server;
  try {
    server = std::make_unique<spnav::Server>(std::move(options));
  } catch (const spnav::ServeError& failure) {
    tell(kCommand, failure.what());
    return kExitDeviceFailed;
  }

  DeviceTarget target;
  if (!openDevice(command, command.simulator, target, error)) {
    tell(kCommand, error);
    return kExitDeviceFailed;
  }
  spnav::DeviceInfo device;
  device.path = target.path;
  server->setDevice(std::move(device));

  const bool needsEnvironment = !spnav::clientsFindByDefault(socketPath);
  std::printf("%s\n", socketPath.c_str());
  if (needsEnvironment) {
    std::printf("SPNAV_SOCKET=%s\n", shellWord(socketPath).c_str());
  }
  // Piped output is held in a buffer, and the loop below may run for long; a script waiting for
  // the path would otherwise not see it yet.
  std::fflush(stdout);
  tell(kCommand, "serving libspnav clients on " + socketPath +
                     (needsEnvironment ? "; they find it only with SPNAV_SOCKET set to it" : ""));
  if (target.simulator != nullptr) {
    tell(kCommand, "no --device given: using the built-in simulated Spaceball at " + target.path);
  }

  EventForwarder forwarder(*server, target.path);
  host::DeviceLoop loop(loopOptionsFor(command, target.path, signals.descriptor()), forwarder);
  const host::LoopResult result = loop.run();
  server->stop();
  return exitStatusFor(result, kCommand, target.path, command.rate);
}

}  // namespace spcball::tools
