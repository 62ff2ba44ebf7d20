/*
 * Reads the [serve] table of a TOML configuration text into a spnav::Shaping, and holds the help
 * text that describes its keys. applyShapingConfigText() parses the text and hands the table to a
 * ShapingReader, which changes a copy of the caller's shaping, so keys that are not given keep the
 * values they had. The copy is checked key by key, then for two axes with one output, then as a
 * whole by spnav::shapingError(), and only then replaces the caller's. On failure the caller's
 * shaping is unchanged and `error` holds one message.
 */
#include "tools/shaping_settings.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>

#include <toml++/toml.h>

#include "tools/config_values.h"
#include "tools/driver_settings.h"

namespace spcball::tools {

// The ranges are written out here, while the reader checks against spnav's constants: a change to
// one needs the same change in the other.
const char* const kShapingHelp =
    "Shaping, in a [serve] table of the --config file after the driver options (by default\n"
    "full deflection comes out as +-350, the range libspnav applications are tuned for;\n"
    "applications may scale further with their own sensitivity):\n"
    "  [serve]\n"
    "  full_scale = 350    the output at full deflection (1 to 1000000), or \"raw\" for the\n"
    "                      device's own values (+-10000 for x, y, z, +-5000 for a, b, c)\n"
    "  sensitivity = 1.0   scales every axis, 1/1024 to 1024\n"
    "  dead_zone = 0       a value of at most this magnitude becomes 0, on every axis (0 to "
    "32767)\n"
    "  [serve.x]           one table per device axis: x, y, z (translations), a, b, c "
    "(rotations)\n"
    "  sensitivity = 1.0   scales this axis on top of the global sensitivity\n"
    "  dead_zone = 0       this axis's own dead zone, in place of the global one\n"
    "  invert = false      flips the sign\n"
    "  map = \"x\"           the output axis: x, y, z, rx, ry, rz, or \"none\"; by default a goes\n"
    "                      to rx, b to ry, c to rz. No two axes may go to the same one.";

namespace {

using spnav::kAxisCount;
using spnav::Shaping;

// A name's position in these two lists is its axis number, which indexes the arrays of Shaping and
// is what axisMap stores: "a" and "rx" are both 3. Reordering a list would change what a file
// means.
constexpr std::array<std::string_view, kAxisCount> kDeviceAxes{"x", "y", "z", "a", "b", "c"};
constexpr std::array<std::string_view, kAxisCount> kOutputAxes{"x", "y", "z", "rx", "ry", "rz"};
constexpr std::string_view kNoOutput = "none";

constexpr std::string_view kSensitivityKey = "sensitivity";
constexpr std::string_view kDeadZoneKey = "dead_zone";
constexpr std::string_view kInvertKey = "invert";
constexpr std::string_view kMapKey = "map";
constexpr std::string_view kFullScaleKey = "full_scale";
constexpr std::string_view kRawScale = "raw";

// A value as the user wrote it, for messages.
std::string shown(const toml::node& node) {
  // %g gives at most six significant digits, with an exponent where needed, so 32 characters are
  // enough for every double.
  if (const auto* number = node.as_floating_point()) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", number->get());
    return text;
  }
  return describeNode(node);
}

// Gives -1 for a name that is no device axis, which read() then reports as an unknown key. The
// match is case-sensitive.
int deviceAxisNamed(std::string_view name) {
  for (int axis = 0; axis < kAxisCount; ++axis) {
    if (kDeviceAxes[axis] == name) {
      return axis;
    }
  }
  return -1;
}

// Nothing means an unknown name, whereas spnav::kNoAxis is a valid answer, for "none"; the
// optional keeps the two apart.
std::optional<int> outputAxisNamed(std::string_view name) {
  if (name == kNoOutput) {
    return spnav::kNoAxis;
  }
  for (int axis = 0; axis < kAxisCount; ++axis) {
    if (kOutputAxes[axis] == name) {
      return axis;
    }
  }
  return std::nullopt;
}

// The reverse of outputAxisNamed(). `output` must be kNoAxis or an axis number from 0 to 5, as it
// indexes the list unchecked.
std::string outputName(int output) {
  return output == spnav::kNoAxis ? std::string(kNoOutput) : std::string(kOutputAxes[output]);
}

// Ignores case, as it serves only to add a hint to the message about an unknown key.
bool isDriverOption(std::string_view key) {
  const auto lower = [](std::string_view text) {
    std::string result(text);
    for (char& c : result) {
      // Only A to Z are changed, whatever the locale: in ASCII a small letter is 32 above its
      // capital, 'A' being 65 and 'a' 97.
      c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return result;
  };
  for (const auto& option : kDriverOptions) {
    if (lower(option.key) == lower(key)) {
      return true;
    }
  }
  return false;
}

std::string tableKey(int axis) {
  return std::string(kServeTable) + "." + std::string(kDeviceAxes[axis]);
}

// Reads one [serve] table into a copy of the shaping it started from, stopping at the first
// fault.
class ShapingReader {
 public:
  ShapingReader(const Shaping& start, std::string_view sourceName, std::string& error)
      : shaping_(start), sourceName_(sourceName), error_(error) {}

  bool read(const toml::table& serve) {
    // The global dead zone first, so that an axis's own wins wherever the tables stand.
    if (const toml::node* zone = serve.get(kDeadZoneKey)) {
      const auto value =
          deadZone(*zone, std::string(kServeTable) + "." + std::string(kDeadZoneKey));
      if (!value) {
        return false;
      }
      // With dead_zone = 50 in [serve] and 10 in [serve.z], every axis gets 50 here and readAxis()
      // then sets z to 10. toml++ iterates a table in key order, where a, b and c precede
      // dead_zone, so filling inside the loop would overwrite their own zones. The fill also
      // replaces zones that the starting shaping had.
      shaping_.deadZone.fill(*value);
    }
    for (const auto& [key, node] : serve) {
      const std::string name = std::string(kServeTable) + "." + std::string(key.str());
      if (key.str() == kSensitivityKey) {
        const auto value = sensitivity(node, name);
        if (!value) {
          return false;
        }
        // Kept apart from the factors in axisSensitivity, so unlike the dead zone it does not
        // matter which of them is read first.
        shaping_.sensitivity = *value;
      } else if (key.str() == kDeadZoneKey) {
        // Already applied above; the branch keeps the key from being reported as unknown.
        continue;
      } else if (key.str() == kFullScaleKey) {
        const auto value = fullScale(node, name);
        if (!value) {
          return false;
        }
        shaping_.fullScale = *value;
      } else if (const int axis = deviceAxisNamed(key.str()); axis >= 0) {
        if (!readAxis(axis, node)) {
          return false;
        }
      } else {
        return unknownKey(key, name,
                          "full_scale, sensitivity, dead_zone, and the axis tables x, y, z, a, "
                          "b, c");
      }
    }
    // Checked only once all tables are read, because a valid swap clashes on the way: x mapped to
    // "y" and y to "x" share output y until [serve.y] has been read.
    return mapsAreDistinct();
  }

  const Shaping& shaping() const { return shaping_; }

 private:
  // Returns false every time, so that a caller returning bool can report and leave in one
  // statement.
  bool fail(const toml::source_region& where, const std::string& message) {
    error_ = sourceLine(sourceName_, where) + message;
    return false;
  }

  bool badValue(const toml::node& node, const std::string& key, const std::string& expected) {
    return fail(node.source(), key + " = " + shown(node) + ": expected " + expected);
  }

  bool unknownKey(const toml::key& key, const std::string& name, const std::string& known) {
    std::string message = "unknown key " + tools::quoted(name) + " (known: " + known + ")";
    // In TOML, a key written below the [serve] header belongs to that table, so a driver option
    // placed there arrives here as an unknown key.
    if (isDriverOption(key.str())) {
      message += "; driver options go before the [serve] table, whose keys follow its header";
    }
    return fail(key.source(), message);
  }

  std::optional<float> sensitivity(const toml::node& node, const std::string& key) {
    std::optional<double> number;
    if (const auto* real = node.as_floating_point()) {
      number = real->get();
    } else if (const auto* whole = node.as_integer()) {
      // A whole number is accepted too: sensitivity = 2 means 2.0.
      number = static_cast<double>(whole->get());
    }
    // Compared as a double first: a float cannot hold every number a file may give.
    if (number && std::isfinite(*number) && *number >= spnav::kLowestSensitivity &&
        *number <= spnav::kHighestSensitivity &&
        spnav::isValidSensitivity(static_cast<float>(*number))) {
      return static_cast<float>(*number);
    }
    badValue(node, key, "a number from 1/1024 (0.0009765625) to 1024");
    return std::nullopt;
  }

  std::optional<std::int32_t> fullScale(const toml::node& node, const std::string& key) {
    // The range is tested on TOML's 64-bit integer before it is narrowed, so a huge number cannot
    // wrap into a valid one. 350.0 is a floating-point value in TOML and is refused.
    if (const auto* whole = node.as_integer();
        whole != nullptr && whole->get() >= 1 && whole->get() <= spnav::kLargestFullScale) {
      return static_cast<std::int32_t>(whole->get());
    }
    if (const auto* text = node.as_string(); text != nullptr && text->get() == kRawScale) {
      return spnav::kDeviceScale;
    }
    badValue(node, key,
             "a whole number from 1 to " + std::to_string(spnav::kLargestFullScale) +
                 " (350 suits most applications), or \"raw\"");
    return std::nullopt;
  }

  std::optional<std::int32_t> deadZone(const toml::node& node, const std::string& key) {
    // As for the full scale, the 64-bit value is tested before narrowing; here 0 is allowed.
    if (const auto* whole = node.as_integer();
        whole != nullptr && whole->get() >= 0 && whole->get() <= spnav::kLargestDeadZone) {
      return static_cast<std::int32_t>(whole->get());
    }
    badValue(node, key, "a whole number from 0 to " + std::to_string(spnav::kLargestDeadZone));
    return std::nullopt;
  }

  bool readAxis(int axis, const toml::node& node) {
    const auto* table = node.as_table();
    // Catches a plain value such as x = 2 in [serve], and also an array of tables, [[serve.x]].
    if (table == nullptr) {
      return fail(node.source(), tableKey(axis) + " must be a table ([" + tableKey(axis) +
                                     "]), not " + shown(node));
    }
    for (const auto& [key, value] : *table) {
      const std::string name = tableKey(axis) + "." + std::string(key.str());
      if (key.str() == kSensitivityKey) {
        const auto factor = sensitivity(value, name);
        if (!factor) {
          return false;
        }
        shaping_.axisSensitivity[axis] = *factor;
      } else if (key.str() == kDeadZoneKey) {
        const auto zone = deadZone(value, name);
        if (!zone) {
          return false;
        }
        // Replaces the global zone that read() filled in for this axis.
        shaping_.deadZone[axis] = *zone;
      } else if (key.str() == kInvertKey) {
        const auto on = tomlBoolean(value);
        if (!on) {
          return badValue(value, name, "true or false");
        }
        shaping_.invert[axis] = *on;
      } else if (key.str() == kMapKey) {
        const auto* text = value.as_string();
        const auto output = text != nullptr ? outputAxisNamed(text->get()) : std::nullopt;
        // Tests whether a name was recognised, not which: "x" gives 0 and is still a value. A map
        // that is not a string ends up here as well.
        if (!output) {
          return badValue(value, name, "an output axis: x, y, z, rx, ry, rz or \"none\"");
        }
        shaping_.axisMap[axis] = *output;
        // Remembered for mapsAreDistinct(); an axis without a source kept the map of the starting
        // shaping.
        mapSources_[axis] = value.source();
      } else {
        return unknownKey(key, name, "sensitivity, dead_zone, invert, map");
      }
    }
    return true;
  }

  // Blames the later of two maps that meet, or the one given here when the other was not.
  bool mapsAreDistinct() {
    for (int first = 0; first < kAxisCount; ++first) {
      for (int second = first + 1; second < kAxisCount; ++second) {
        const int output = shaping_.axisMap[first];
        // Any number of axes may go to "none"; only real outputs have to differ.
        if (output == spnav::kNoAxis || output != shaping_.axisMap[second]) {
          continue;
        }
        int blamed = second;
        int other = first;
        // With only [serve.x] map = "y" given, x and y, whose map is by default "y", meet at
        // output 1. The pair starts with y blamed, but y has no source, so the two are swapped:
        // serve.x.map is blamed, and the message suggests giving serve.y.map another output. If
        // both maps stand on one line, the higher axis number is blamed. The starting shaping must
        // have no clash of its own, so that the blamed axis has a source to point to.
        if (!mapSources_[second] || (mapSources_[first] && mapSources_[first]->begin.line >
                                                               mapSources_[second]->begin.line)) {
          std::swap(blamed, other);
        }
        std::string message = tableKey(blamed) + ".map = " + tools::quoted(outputName(output)) +
                              ": axis " + std::string(kDeviceAxes[other]) +
                              " goes to output axis " + outputName(output) + " already";
        if (!mapSources_[other]) {
          message += "; give " + tableKey(other) + ".map another output axis or \"none\"";
        }
        return fail(*mapSources_[blamed], message);
      }
    }
    return true;
  }

  Shaping shaping_;
  std::array<std::optional<toml::source_region>, kAxisCount> mapSources_;
  std::string_view sourceName_;
  // The caller's string, written only by fail(); like the text behind sourceName_, it must outlive
  // the reader.
  std::string& error_;
};

}  // namespace

bool applyShapingConfigText(Shaping& shaping, std::string_view text, std::string_view sourceName,
                            std::string& error) {
  try {
    const toml::table document = toml::parse(text, sourceName);
    const toml::node* serve = document.get(kServeTable);
    if (serve == nullptr) {
      // A file without the table is valid and leaves the shaping as it was; the document's other
      // keys are not checked here.
      return true;
    }
    const auto* table = serve->as_table();
    if (table == nullptr) {
      error = sourceLine(sourceName, serve->source()) + std::string(kServeTable) +
              " must be a table ([serve]), not " + shown(*serve);
      return false;
    }
    ShapingReader reader(shaping, sourceName, error);
    if (!reader.read(*table)) {
      return false;
    }
    if (const auto fault = spnav::shapingError(reader.shaping())) {
      // This fault concerns the shaping as a whole, so the message names the source and the table
      // but no line.
      error = std::string(sourceName) + ": [serve]: " + *fault;
      return false;
    }
    shaping = reader.shaping();
    return true;
  } catch (const toml::parse_error& failure) {
    // toml::parse_error is itself a std::exception, so its handler has to come first, or the
    // message would lose the line of the fault.
    error = sourceLine(sourceName, failure.source()) + std::string(failure.description());
  } catch (const std::exception& failure) {
    error = std::string(sourceName) + ": " + failure.what();
  }
  return false;
}

}  // namespace spcball::tools
