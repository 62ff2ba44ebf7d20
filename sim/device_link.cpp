/*
 * Gives the simulated device a pseudo-terminal and a symbolic link that leads to it, and swaps in
 * a fresh terminal whenever the device is plugged in again. The open method settles the path once
 * and later connects reuse it, so a host keeps one path while the terminal behind it changes. The
 * caller drives it all: it passes in the time, asks nextChangeAt when to come back, and then plugs
 * or unplugs.
 */
#include "sim/device_link.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "host/temporary_path.h"

namespace spcball::sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kPlugInRetry = 1s;

}  // namespace

DeviceLink::DeviceLink(const FaultOptions& faults, std::optional<std::string> linkPath)
    : unplugEvery_(faults.unplugEvery),
      unplugFor_(faults.unplugFor),
      linkPath_(std::move(linkPath)) {}

DeviceLink::~DeviceLink() {
  terminal_.reset();
  // The link has to go before the folder, since rmdir removes only an empty one.
  removePath();
  if (!directory_.empty()) {
    ::rmdir(directory_.c_str());
  }
}

bool DeviceLink::open(Clock::time_point now, std::string& error) {
  if (linkPath_) {
    struct stat status {};
    // lstat looks at the link itself, so a leftover link passes even when its target exists.
    if (::lstat(linkPath_->c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) {
      error = *linkPath_ + " is there already and is no link: choose another path";
      return false;
    }
    path_ = *linkPath_;
    return connect(now, error);
  }
  std::string pattern = host::temporaryPattern("spcball-sim");
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot create a directory for the device path: " + std::string(std::strerror(errno));
    return false;
  }
  // Set only once the folder exists, so the destructor removes nothing that was not made here.
  directory_ = pattern;
  path_ = directory_ + "/spaceball";
  return connect(now, error);
}

bool DeviceLink::unplugDue(Clock::time_point now) const {
  return terminal_ && unplugEvery_ > 0ms && now >= unplugAt_;
}

std::optional<DeviceLink::Clock::time_point> DeviceLink::nextChangeAt(Clock::time_point now) const {
  if (broken_) {
    return now;
  }
  if (!terminal_) {
    return plugInAt_;
  }
  if (unplugEvery_ > 0ms) {
    return unplugAt_;
  }
  return std::nullopt;
}

bool DeviceLink::plugIn(Clock::time_point now) {
  std::string error;
  if (!connect(now, error)) {
    plugInAt_ = now + kPlugInRetry;
    return false;
  }
  return true;
}

void DeviceLink::pullOut() {
  removePath();
  terminal_.reset();
}

void DeviceLink::unplug(Clock::time_point now) {
  pullOut();
  plugInAt_ = now + unplugFor_;
}

bool DeviceLink::connect(Clock::time_point now, std::string& error) {
  std::unique_ptr<PseudoTerminal> fresh = PseudoTerminal::open(error, linkPath_.has_value());
  // The new terminal stays local until the link points at it; on failure it is closed and the
  // members keep their values.
  if (!fresh || !pointAt(fresh->slavePath(), error)) {
    return false;
  }
  terminal_ = std::move(fresh);
  broken_ = false;
  unplugAt_ = now + unplugEvery_;
  return true;
}

// Replaces the link in one step, so that a host never finds the path half made.
bool DeviceLink::pointAt(const std::string& target, std::string& error) {
  const std::filesystem::path link(path_);
  // symlink fails on a name in use, but rename replaces it. "/a/ball" is therefore made as
  // "/a/.ball.new", in the same folder so that the rename stays within one file system.
  const std::string fresh =
      (link.parent_path() / ("." + link.filename().string() + ".new")).string();
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0 ||
      ::rename(fresh.c_str(), path_.c_str()) != 0) {
    error = "cannot link " + path_ + " to " + target + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

void DeviceLink::removePath() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
}

}  // namespace spcball::sim
