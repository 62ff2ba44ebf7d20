/*
 * Backs the server tests' fixture: each test gets its own temporary directory and socket path, and
 * a server whose log lines go into a vector under a mutex. Tests start the server before posting
 * events or waiting on its counters, since those calls go straight through the server pointer.
 * Received records are turned into short strings for comparison, and readiness is polled from the
 * kernel's socket table.
 */
#include "tests/serve/harness.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/temporary_path.h"
#include "tests/support/event_record.h"
#include "tests/support/stop_cleanup.h"

namespace spcball::spnav::testing {

namespace {

bool listensAt(const std::string& path) {
  // "Num RefCount Protocol Flags Type St Inode Path"; a listening socket's flags hold 0x10000.
  constexpr unsigned long kAcceptsConnections = 0x10000;
  std::ifstream table("/proc/net/unix");
  std::string line;
  // The first line is the column header; parsed as a socket, its "Flags" would make stoul throw.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode;
    fields >> number >> references >> protocol >> flags >> type >> state >> inode;
    std::string name;
    // Reads the rest of the line, so a path with spaces stays whole; a socket without a path
    // leaves the name empty.
    std::getline(fields >> std::ws, name);
    if (name == path && (std::stoul(flags, nullptr, 16) & kAcceptsConnections) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool waitForListeningSocket(const std::string& path, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return listensAt(path); }, timeout);
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = host::temporaryPattern("spcball-serve");
  // mkdtemp writes the chosen name into the string's own buffer, so afterwards the pattern is the
  // directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = pattern;
  atStop_ = spcball::testing::removeOnStop(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do. The
  // stop registration is dropped only after the removal.
  std::filesystem::remove_all(path_, ignored);
  spcball::testing::forgetOnStop(atStop_);
}

SpcballEvent driverEvent(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t a,
                         std::int32_t b, std::int32_t c, std::uint32_t buttons) {
  return spcball::testing::eventOf(x, y, z, a, b, c, buttons);
}

std::string describe(const wire::Record& record, bool withPeriod) {
  std::string text;
  switch (record[0]) {
    case wire::kMotionEvent:
      text = "motion";
      // Words 1 to 6 are the axes and word 7 the period, so x = 500 after 16 ms reads "motion 500
      // 0 0 0 0 0 16".
      for (int i = 1; i <= 6; ++i) {
        text += " " + std::to_string(record[i]);
      }
      if (withPeriod) {
        text += " " + std::to_string(record[7]);
      }
      return text;
    case wire::kPressEvent:
      return "press " + std::to_string(record[1]);
    case wire::kReleaseEvent:
      return "release " + std::to_string(record[1]);
    default:
      text = "kind";
      for (const std::int32_t word : record) {
        text += " " + std::to_string(word);
      }
      return text;
  }
}

ServerOptions ServerTest::defaultOptions() const {
  ServerOptions options;
  options.socketPath = socketPath_;
  options.device.name = "Spaceball 4000FLX";
  options.device.path = "/dev/ttyS0";
  return options;
}

void ServerTest::startServer(ServerOptions options) {
  // Replaces any log callback the caller set. The lines are never cleared, so after a second start
  // they cover both servers.
  options.log = [this](const std::string& line) {
    std::lock_guard lock(logMutex_);
    log_.push_back(line);
  };
  server_ = std::make_unique<Server>(std::move(options));
}

std::vector<std::string> ServerTest::logLines() const {
  std::lock_guard lock(logMutex_);
  return log_;
}

bool ServerTest::logHas(const std::string& piece) const {
  std::lock_guard lock(logMutex_);
  for (const std::string& line : log_) {
    if (line.find(piece) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void ServerTest::postAt(const SpcballEvent& event, std::chrono::milliseconds offset) {
  // Times count from one fixed origin, not from the call: posts at 16 and 32 ms are 16 ms apart
  // however slowly the test runs.
  server_->post(event, origin_ + offset);
}

bool ServerTest::waitForAccepted(std::uint64_t count) {
  return waitUntil([&] { return server_->stats().accepted >= count; });
}

}  // namespace spcball::spnav::testing
