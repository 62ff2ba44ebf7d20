/*
 * A thread sleeps in poll() until the process is to end, stop() is called or a reload is
 * signalled, and on a reload compares the newly read command with the one it kept from before.
 * Shaping and button maps go straight to the server from that thread. Device settings are left in
 * DeviceRestart, whose mutex guards the loop pointer and the pending command that both threads
 * use: a request stops the current loop, and the device's side then collects the command with
 * takePending(). The server, the DeviceRestart and the reload signal are held by reference, so
 * they must live until stop() has joined the thread.
 */
#include "tools/serve/serve_reload.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include "host/services.h"
#include "host/thread_failure.h"
#include "tools/serve/systemd_service.h"

namespace spcball::tools {
namespace {

// Whether the device must be brought up again for `fresh` to take effect.
bool deviceSettingsDiffer(const ServeCommand& running, const ServeCommand& fresh) {
  // The script counts only when `fresh` names no device, and then by its path, not its contents.
  return running.device != fresh.device || running.rate != fresh.rate ||
         running.driver != fresh.driver ||
         (!fresh.device && running.simulator.scriptPath != fresh.simulator.scriptPath);
}

// Reads the command's arguments and its configuration file again and puts what changed in
// force: the debug switch and the shaping at once, the device through `restart`. A file that no
// longer reads is logged and changes nothing.
void reload(ServeCommand& running, spnav::Server& server, DeviceRestart& restart) {
  notifyReloading();
  ServeCommand fresh;
  fresh.program = running.program;
  std::string why;
  if (!readServeCommand(running.arguments, running.defaultConfigFiles, fresh, why)) {
    logServeLine("reloading failed, the settings in force stay: " + why,
                 host::LogPriority::kWarning);
    notifyReady();
    return;
  }
  // No setting is touched before this point, so a command that cannot be read leaves them all as
  // they were.
  ddxDebug = fresh.debug ? 1 : 0;
  applyServerSettings(server, running, fresh);
  if (fresh.socketPath != running.socketPath || fresh.socketMode != running.socketMode ||
      fresh.logPath != running.logPath) {
    logServeLine("the socket and the log stay as they are until a restart");
  }
  if (deviceSettingsDiffer(running, fresh)) {
    logServeLine("the device's settings changed: bringing it up again");
    restart.request(fresh);
  }
  logServeLine("configuration read again");
  // Comes last, because the comparisons above need the old settings; the next reload is compared
  // with these.
  running = std::move(fresh);
  notifyReady();
}

void reloadOrKeep(ServeCommand& running, spnav::Server& server, DeviceRestart& restart) {
  try {
    reload(running, server, restart);
  } catch (const std::exception& failure) {
    logServeLine(std::string("reloading failed, the settings in force stay: ") + failure.what(),
                 host::LogPriority::kWarning);
    // The exception skipped the notifyReady() at the end of reload(), and systemd would go on
    // taking the service for reloading.
    notifyReady();
  }
}

// Until `done` or a termination signal: reloads on SIGHUP and keeps the watchdog fed.
void superviseService(ServeCommand running, spnav::Server& server, DeviceRestart& restart,
                      int terminationDescriptor, host::ReloadSignal& reloads, int done) {
  const std::optional<std::chrono::milliseconds> watchdog = watchdogInterval();
  if (watchdog) {
    notifyWatchdog();
  }
  for (;;) {
    pollfd set[3] = {
        {terminationDescriptor, POLLIN, 0}, {done, POLLIN, 0}, {reloads.descriptor(), POLLIN, 0}};
    // The interval is half of WatchdogSec: with 30 s, poll() wakes after 15000 ms at the latest.
    // Without a watchdog, -1 waits for an event with no time limit.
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
    // Tested before the reload signal, so that no reload begins once the end has been asked for.
    // The termination descriptor is polled but not read here, so it stays readable for others.
    if (set[0].revents != 0 || set[1].revents != 0) {
      return;
    }
    if (set[2].revents != 0 && reloads.take()) {
      reloadOrKeep(running, server, restart);
    }
  }
}

}  // namespace

void logServeLine(const std::string& text, host::LogPriority priority) {
  host::writeLog(std::string(kServeCommand) + ": " + text + "\n", priority);
}

void DeviceRestart::running(host::DeviceLoop* loop) {
  std::lock_guard lock(mutex_);
  loop_ = loop;
  // Settings that came while no loop ran are not for this one.
  if (loop_ != nullptr && pending_) {
    // A request made after takePending() but before this call found no loop to stop; without this
    // it would wait until the loop ended for some other reason.
    loop_->requestStop();
  }
}

std::optional<ServeCommand> DeviceRestart::takePending() {
  std::lock_guard lock(mutex_);
  std::optional<ServeCommand> pending = std::move(pending_);
  // A moved-from optional still holds a value, so without the reset the same settings would be
  // taken twice.
  pending_.reset();
  return pending;
}

void DeviceRestart::request(const ServeCommand& settings) {
  std::lock_guard lock(mutex_);
  // A later request replaces one not yet taken: the newest settings win.
  pending_ = settings;
  if (loop_ != nullptr) {
    // Called under the lock, so that running(nullptr) on the device's thread cannot return, and
    // the loop go away, in the middle of it.
    loop_->requestStop();
  }
}

void applyServerSettings(spnav::Server& server, const ServeCommand& running,
                         const ServeCommand& fresh) {
  const ServeSettings& was = running.serveSettings;
  const ServeSettings& now = fresh.serveSettings;
  // When tunedLive() says so, the file's shaping is set even if the file did not change.
  if (now.shaping != was.shaping || now.profiles != was.profiles || server.tunedLive()) {
    server.setShaping(now.shaping, now.profiles);
    logServeLine("new shaping in force for every client");
  }
  if (now.buttons != was.buttons) {
    server.setButtons(now.buttons);
    logServeLine("new button maps in force");
  }
}

ReloadSupervisor::ReloadSupervisor(ServeCommand running, spnav::Server& server,
                                   DeviceRestart& restart, int terminationDescriptor,
                                   host::ReloadSignal& reloads) {
  done_ = ::eventfd(0, EFD_CLOEXEC);
  if (done_ < 0) {
    throw std::system_error(errno, std::system_category(), "eventfd");
  }
  try {
    thread_ = host::startThread("the reloading thread", [running = std::move(running), &server,
                                                         &restart, terminationDescriptor, &reloads,
                                                         done = done_]() mutable {
      superviseService(std::move(running), server, restart, terminationDescriptor, reloads, done);
    });
  } catch (...) {
    ::close(done_);
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    throw;
  }
}

ReloadSupervisor::~ReloadSupervisor() {
  stop();
}

void ReloadSupervisor::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!thread_.joinable()) {
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(done_, &one, sizeof one);
  // Waits out a reload already under way. The descriptor is closed only afterwards, since the
  // thread polls it until it returns.
  thread_.join();
  ::close(done_);
  done_ = -1;
}

}  // namespace spcball::tools
