// What `spcball serve` does on SIGHUP: reads its arguments and its configuration file again and
// puts what changed in force, the debug switch and the shaping at once, the device through a new
// bring-up; and, while it serves, keeps systemd's watchdog fed.
#ifndef TOOLS_SERVE_SERVE_RELOAD_H_
#define TOOLS_SERVE_SERVE_RELOAD_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridges/spnav/server.h"
#include "host/device_loop.h"
#include "host/log_priority.h"
#include "host/reload_signal.h"
#include "tools/serve/serve_options.h"

namespace spcball::tools {

inline constexpr std::string_view kServeCommand = "spcball serve";

// "spcball serve: TEXT" in the log.
void logServeLine(const std::string& text, host::LogPriority priority = host::LogPriority::kInfo);

// The device's side of a reload: settings that take a new bring-up wait here until the loop
// that runs the device has stopped.
class DeviceRestart {
 public:
  // Called by the device's thread around each loop: `loop` while it runs, null after.
  void running(host::DeviceLoop* loop);
  // The settings a reload left for the next bring-up, if any; taken once.
  std::optional<ServeCommand> takePending();
  // Stops the running loop, if any, for a bring-up with `settings`.
  void request(const ServeCommand& settings);

 private:
  std::mutex mutex_;
  host::DeviceLoop* loop_ = nullptr;
  std::optional<ServeCommand> pending_;
};

// The server's side of a reload from `running` to `fresh`: what connected clients get from now
// on.
void applyServerSettings(spnav::Server& server, const ServeCommand& running,
                         const ServeCommand& fresh);

// On a thread of its own, from construction until stop() or a termination signal: reloads on
// SIGHUP and keeps the watchdog fed.
class ReloadSupervisor {
 public:
  ReloadSupervisor(ServeCommand running, spnav::Server& server, DeviceRestart& restart,
                   int terminationDescriptor, host::ReloadSignal& reloads);
  ~ReloadSupervisor();
  ReloadSupervisor(const ReloadSupervisor&) = delete;
  ReloadSupervisor& operator=(const ReloadSupervisor&) = delete;

  // Ends the thread and waits for it; no reload is begun after.
  void stop();

 private:
  int done_ = -1;
  std::thread thread_;
};

}  // namespace spcball::tools

#endif  // TOOLS_SERVE_SERVE_RELOAD_H_
