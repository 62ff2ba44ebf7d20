/*
 * Turns on/off options from the command line or a TOML file into members of DriverSettings, and
 * writes the result into the host's option table. Keys are looked up in kDriverOptions, whose
 * entries pair a key with a pointer to a DriverSettings member, so parsing, messages and
 * publishing share one table. applyConfigFile reads the bytes and leaves their meaning to
 * applyConfigText. On failure the apply functions return false with a message in error and leave
 * settings as they were.
 */
#include "tools/driver_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <toml++/toml.h>

namespace spcball::tools {
namespace {

// A configuration holds three lines; anything this large is the wrong file (or a device).
constexpr std::size_t kLargestConfigFile = 1024 * 1024;

// Folds A to Z alone, by adding 32 ('A' 65 becomes 'a' 97), so the locale has no influence; other
// bytes must match exactly.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

const DriverOptionInfo* findOption(std::string_view key) {
  for (const auto& option : kDriverOptions) {
    if (sameKey(option.key, key)) {
      return &option;
    }
  }
  return nullptr;
}

// Messages quote what the user wrote; control characters and the like are shown escaped, so a
// stray byte in a file cannot garble the terminal.
std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for control characters
    // and pass unchanged. Byte 0x1B comes out as \x1b.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      result += "\\x";
      result += kHex[byte >> 4];
      result += kHex[byte & 0xF];
    } else {
      result += c;
    }
  }
  return result + "\"";
}

std::string unknownKey(std::string_view key) {
  return "unknown option " + quoted(key) + " (known: " + knownOptionKeys() + ")";
}

std::string badValue(std::string_view key, const std::string& shown) {
  return "option " + std::string(key) + " takes on/off, true/false, yes/no or 1/0, not " + shown;
}

std::string at(std::string_view sourceName, const toml::source_region& where) {
  return std::string(sourceName) + ":" + std::to_string(where.begin.line) + ": ";
}

// Gives nullopt for what does not read as on or off: the integer 2, but also 1.0, which TOML types
// as floating-point.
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
    // Booleans do not get here, because tomlBoolean accepts them before a description is asked
    // for.
    default:
      return "a date or time";
  }
}

}  // namespace

std::string knownOptionKeys() {
  std::string keys;
  for (const auto& option : kDriverOptions) {
    keys += (keys.empty() ? "" : ", ") + std::string(option.key);
  }
  return keys;
}

bool applyOptionAssignment(DriverSettings& settings, std::string_view assignment,
                           std::string& error) {
  // The first '=' splits, so a=b=c gives key a and value b=c. Nothing is trimmed here: a space
  // before '=' stays part of the key.
  const std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) {
    error = "--option " + quoted(assignment) + ": expected KEY=VALUE";
    return false;
  }
  const std::string_view key = assignment.substr(0, equals);
  const std::string_view value = assignment.substr(equals + 1);
  const DriverOptionInfo* option = findOption(key);
  if (option == nullptr) {
    error = "--option " + quoted(assignment) + ": " + unknownKey(key);
    return false;
  }
  const auto on = host::parseBoolean(value);
  if (!on) {
    error = "--option " + quoted(assignment) + ": " + badValue(option->key, quoted(value));
    return false;
  }
  settings.*(option->value) = *on;
  return true;
}

bool applyConfigText(DriverSettings& settings, std::string_view text, std::string_view sourceName,
                     std::string& error) {
  try {
    const toml::table document = toml::parse(text, sourceName);
    // Values collect in a copy that replaces settings after the loop, so a bad key does not leave
    // half the document applied. Foo and foo are two keys to TOML but one to findOption; the one
    // visited later wins.
    DriverSettings updated = settings;
    for (const auto& [key, node] : document) {
      const DriverOptionInfo* option = findOption(key.str());
      if (option == nullptr) {
        error = at(sourceName, key.source()) + unknownKey(key.str());
        return false;
      }
      const auto on = tomlBoolean(node);
      if (!on) {
        error = at(sourceName, node.source()) + badValue(option->key, describeNode(node));
        return false;
      }
      updated.*(option->value) = *on;
    }
    settings = updated;
    return true;
  } catch (const toml::parse_error& failure) {
    // parse_error is itself a std::exception, so its handler has to stand first to keep the line
    // number.
    error = at(sourceName, failure.source()) + std::string(failure.description());
  } catch (const std::exception& failure) {
    error = std::string(sourceName) + ": " + failure.what();
  }
  return false;
}

bool applyConfigFile(DriverSettings& settings, const std::string& path, std::string& error) {
  const auto cannotRead = [&](const std::string& reason) {
    error = "cannot read configuration file " + path + ": " + reason;
    return false;
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (file == nullptr) {
    return cannotRead(std::strerror(errno));
  }
  std::string contents;
  char chunk[4096];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    contents.append(chunk, n);
    // Checked after each chunk, so an endless device is given up soon after the limit. A file of
    // exactly 1048576 bytes passes: 256 full chunks reach the limit without exceeding it, and the
    // next read returns 0.
    if (contents.size() > kLargestConfigFile) {
      return cannotRead("larger than " + std::to_string(kLargestConfigFile / 1024) + " KiB");
    }
    if (n < sizeof chunk) {
      // A short read means the end or an error, and ferror tells them apart. On Linux a directory
      // can be opened and fails here.
      if (std::ferror(file.get()) != 0) {
        return cannotRead(std::strerror(errno));
      }
      break;
    }
  }
  return applyConfigText(settings, contents, path, error);
}

void publish(const DriverSettings& settings, host::OptionTable& table,
             std::string_view deviceName) {
  for (const auto& option : kDriverOptions) {
    // Options left at their defaults are written too, so the table gets an explicit on or off for
    // each key.
    table.set(deviceName, option.key, settings.*(option.value) ? "on" : "off");
  }
}

}  // namespace spcball::tools
