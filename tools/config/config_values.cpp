#include "tools/config/config_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <span>

#include "host/escaped_bytes.h"
#include "host/services.h"

namespace spcball::tools {
namespace {

// A configuration holds a few dozen lines; anything this large is the wrong file (or a device).
constexpr std::size_t kLargestConfigFile = 1024 * 1024;

bool readWholeFile(const std::string& path, std::string& contents, std::string& error) {
  const auto cannotRead = [&](const std::string& reason) {
    error = "cannot read configuration file " + path + ": " + reason;
    return false;
  };
  // Without O_NONBLOCK, opening a named pipe would wait for a writer, for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return cannotRead(std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return cannotRead(std::strerror(error));
  }
  if (!S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode)) {
    ::close(fd);
    if (S_ISDIR(status.st_mode)) {
      return cannotRead(std::strerror(EISDIR));
    }
    return cannotRead(S_ISFIFO(status.st_mode) ? "it is a named pipe; give a regular file"
                                               : "it is not a regular file");
  }
  // A terminal or /dev/null is what the user asked for, read as it comes.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "rb"), std::fclose);
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    return cannotRead(std::strerror(error));
  }
  std::string read;
  char chunk[4096];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    read.append(chunk, n);
    if (read.size() > kLargestConfigFile) {
      return cannotRead("larger than " + std::to_string(kLargestConfigFile / 1024) + " KiB");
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

}  // namespace

std::optional<toml::table> parseConfigText(std::string_view text, std::string_view sourceName,
                                           std::string& error) {
  try {
    return toml::parse(text, sourceName);
  } catch (const toml::parse_error& failure) {
    error = sourceLine(sourceName, failure.source()) + std::string(failure.description());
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
