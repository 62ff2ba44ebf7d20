#include "tools/config/config_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "host/escaped_bytes.h"
#include "host/services.h"
#include "tools/config/value_forms.h"

namespace spcball::tools {
namespace {

// A configuration holds a few dozen lines; anything this large is the wrong file.
constexpr std::size_t kLargestConfigFile = 1024 * 1024;

// A regular file answers at once, unless the file system under it does not (a server gone away,
// a stalled FUSE daemon): the reading is given up after this long.
constexpr std::chrono::seconds kConfigReadLimit{5};

// Why `status` is no file to read a configuration from, or nothing when it is one: a regular
// file, or /dev/null, the empty configuration. Anything else (a terminal, a pipe, a device) could
// keep the reader waiting for ever, or for as long as it pleases.
std::optional<std::string> unreadableKind(const struct stat& status) {
  if (S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  struct stat null {};
  if (S_ISCHR(status.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
      status.st_rdev == null.st_rdev) {
    return std::nullopt;
  }
  if (S_ISDIR(status.st_mode)) {
    return std::strerror(EISDIR);
  }
  if (S_ISFIFO(status.st_mode)) {
    return "it is a named pipe; give a regular file";
  }
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
    return "it is a device or a terminal; give a regular file";
  }
  return "it is not a regular file";
}

// Reads the file at `path`: what readWholeFile does, without the time limit.
bool readFileNow(const std::string& path, std::string& contents, std::string& error) {
  const auto cannotRead = [&](const std::string& reason) {
    error = "cannot read configuration file " + path + ": " + reason;
    return false;
  };
  // Looked at before it is opened, as opening a device can already act on it (a serial port
  // raises its lines); then once more after, in case the name now leads elsewhere.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return cannotRead(std::strerror(errno));
  }
  if (const auto kind = unreadableKind(status)) {
    return cannotRead(*kind);
  }
  // Without O_NONBLOCK, opening a named pipe would wait for a writer; without O_NOCTTY, a
  // terminal could become the server's own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return cannotRead(std::strerror(errno));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "rb"), std::fclose);
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    return cannotRead(std::strerror(error));
  }
  if (::fstat(fd, &status) != 0) {
    return cannotRead(std::strerror(errno));
  }
  if (const auto kind = unreadableKind(status)) {
    return cannotRead(*kind);
  }
  const auto tooLarge = [&] {
    return cannotRead("larger than " + std::to_string(kLargestConfigFile / 1024) + " KiB");
  };
  if (static_cast<std::uintmax_t>(status.st_size) > kLargestConfigFile) {
    return tooLarge();
  }
  std::string read;
  char chunk[4096];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    read.append(chunk, n);
    if (read.size() > kLargestConfigFile) {
      return tooLarge();  // it grew while being read
    }
    if (n < sizeof chunk) {
      if (std::ferror(file.get()) != 0) {
        return cannotRead(std::strerror(errno));
      }
      break;
    }
  }
  contents = std::move(read);
  return true;
}

bool readWholeFile(const std::string& path, std::string& contents, std::string& error) {
  return readWithin(
      kConfigReadLimit,
      [path](std::string& readContents, std::string& readError) {
        return readFileNow(path, readContents, readError);
      },
      contents, error, "cannot read configuration file " + path);
}

}  // namespace

bool readWithin(std::chrono::milliseconds limit,
                std::function<bool(std::string& contents, std::string& error)> read,
                std::string& contents, std::string& error, const std::string& what) {
  // Shared with the reading thread, which may outlive the wait.
  struct Reading {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool succeeded = false;
    std::string contents;
    std::string error;
    std::exception_ptr failure;
  };
  const auto reading = std::make_shared<Reading>();
  try {
    std::thread([reading, read = std::move(read)] {
      bool succeeded = false;
      std::string readContents;
      std::string readError;
      std::exception_ptr failure;
      try {
        succeeded = read(readContents, readError);
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard lock(reading->mutex);
      reading->succeeded = succeeded;
      reading->contents.swap(readContents);
      reading->error.swap(readError);
      reading->failure = failure;
      reading->done = true;
      reading->finished.notify_one();
    }).detach();
  } catch (const std::system_error& failure) {
    error = what + ": cannot start reading it: " + failure.what();
    return false;
  }
  std::unique_lock lock(reading->mutex);
  if (!reading->finished.wait_for(lock, limit, [&] { return reading->done; })) {
    const bool wholeSeconds = limit.count() % 1000 == 0;
    error = what + ": no answer within " +
            std::to_string(wholeSeconds ? limit.count() / 1000 : limit.count()) +
            (wholeSeconds ? " s" : " ms") + " (a file system that does not answer?)";
    return false;
  }
  if (reading->failure) {
    std::rethrow_exception(reading->failure);
  }
  if (!reading->succeeded) {
    error = std::move(reading->error);
    return false;
  }
  contents = std::move(reading->contents);
  return true;
}

std::optional<toml::table> parseConfigText(std::string_view text, std::string_view sourceName,
                                           std::string& error) {
  try {
    return toml::parse(text, sourceName);
  } catch (const toml::parse_error& failure) {
    const std::string_view description = failure.description();
    // A value the parser cannot read, in its own words, is said with its key and the form it
    // needs; a table or a key defined twice keeps the parser's words.
    const bool aValue = description.starts_with("Error while parsing") &&
                        description.find("redefine") == std::string_view::npos &&
                        description.find("table header") == std::string_view::npos;
    const auto explained =
        aValue ? unreadableValueMessage(text, failure.source().begin.line) : std::nullopt;
    error = sourceLine(sourceName, failure.source()) + explained.value_or(std::string(description));
  } catch (const std::exception& failure) {
    error = std::string(sourceName) + ": " + failure.what();
  }
  return std::nullopt;
}

std::optional<toml::table> readConfigFile(const std::string& path, std::string& error) {
  std::string contents;
  if (!readWholeFile(path, contents, error)) {
    return std::nullopt;
  }
  return parseConfigText(contents, path, error);
}

std::string quoted(std::string_view text) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return "\"" +
         host::escapedBytes(bytes,
                            {.lineEndsAsHex = true, .quotes = true, .keepBytesAboveAscii = true}) +
         "\"";
}

std::string sourceLine(std::string_view sourceName, const toml::source_region& where) {
  return std::string(sourceName) + ":" + std::to_string(where.begin.line) + ": ";
}

std::optional<bool> tomlBoolean(const toml::node& node) {
  if (const auto* flag = node.as_boolean()) {
    return flag->get();
  }
  if (const auto* number = node.as_integer()) {
    if (number->get() == 0 || number->get() == 1) {
      return number->get() == 1;
    }
    return std::nullopt;
  }
  if (const auto* text = node.as_string()) {
    return host::parseBoolean(text->get());
  }
  return std::nullopt;
}

std::string describeNode(const toml::node& node) {
  if (const auto* text = node.as_string()) {
    return quoted(text->get());
  }
  if (const auto* number = node.as_integer()) {
    return std::to_string(number->get());
  }
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "true" : "false";
    default:
      return "a date or time";
  }
}

}  // namespace spcball::tools
