// The simulated device's link to its hosts: the pseudo-terminal it is plugged into, if any, and
// the stable device path that leads a host to it, with the plugging in and out between them.
#ifndef SIM_DEVICE_LINK_H_
#define SIM_DEVICE_LINK_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sim/simulator.h"
#include "sim/terminal.h"

namespace spcball::sim {

class DeviceLink {
 public:
  using Clock = std::chrono::steady_clock;

  // `linkPath`: the device path to make, else one in a temporary folder of its own.
  DeviceLink(const FaultOptions& faults, std::optional<std::string> linkPath);

  // Hangs up the terminal, then removes the device path (and the folder made for it).
  ~DeviceLink();

  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // Makes the device path and plugs the device into its first terminal. Fails when the path is
  // there already as anything but a link (a stale link from an earlier run is replaced).
  bool open(Clock::time_point now, std::string& error);

  const std::string& path() const { return path_; }

  PseudoTerminal* terminal() const { return terminal_.get(); }  // null while unplugged
  bool broken() const { return broken_; }
  // The terminal failed under the device: a host hung it up, or it cannot be read or written.
  void markBroken() { broken_ = true; }
  // Plugged into a terminal that still works.
  bool serving() const { return terminal_ && !broken_; }

  bool plugInDue(Clock::time_point now) const { return !terminal_ && now >= plugInAt_; }
  bool unplugDue(Clock::time_point now) const;
  // When the link next wants attention by itself; none while it has nothing planned.
  std::optional<Clock::time_point> nextChangeAt(Clock::time_point now) const;

  // Plugs the device into a fresh terminal; on failure tries again a while later.
  bool plugIn(Clock::time_point now);
  // Removes the device path and hangs up the terminal.
  void pullOut();
  // Pulls the device out for as long as the faults say it stays unplugged.
  void unplug(Clock::time_point now);

 private:
  bool connect(Clock::time_point now, std::string& error);
  bool pointAt(const std::string& target, std::string& error);
  void removePath();

  const std::chrono::milliseconds unplugEvery_;
  const std::chrono::milliseconds unplugFor_;
  const std::optional<std::string> linkPath_;
  std::string directory_;  // made for the path; empty with a link path of the caller's
  std::string path_;
  std::unique_ptr<PseudoTerminal> terminal_;
  bool broken_ = false;
  Clock::time_point unplugAt_;
  Clock::time_point plugInAt_;
};

}  // namespace spcball::sim

#endif  // SIM_DEVICE_LINK_H_
