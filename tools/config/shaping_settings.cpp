/*
 * Reads the shaping keys of [serve] and its profiles, checks them and merges them into complete
 * shapings. readShapingTables hands the table to a ShapingReader, which first collects the keys of
 * a table as optionals and then resolves them in layers: the start values, [serve] over them, and
 * a profile over both. [serve] must be read whole before a profile is resolved, because each
 * profile builds on its keys. The first fault sets the shared error text and ends the read, and
 * the caller's values change only after a full success. The remaining functions supply wording for
 * messages and look for inverted axes in finished shapings.
 */
#include "tools/config/shaping_settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "host/letter_case.h"
#include "tools/config/config_values.h"
#include "tools/config/driver_settings.h"

namespace spcball::tools {

// The limits are written out by hand here, while the error messages build theirs from
// spnav::kLargestFullScale and spnav::kLargestDeadZone: whoever changes a limit has to change this
// text as well.
const char* const kShapingHelp =
    "Shaping, in a [serve] table of the --config file after the driver options (by default\n"
    "full deflection comes out as +-350, the range libspnav applications are tuned for;\n"
    "applications may scale further with their own sensitivity). The axes go out in the\n"
    "applications' frame, where z points into the screen: the device's z and c change sign.\n"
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
    "  invert = false      flips the sign, on top of the applications' frame\n"
    "  map = \"x\"           the output axis: x, y, z, rx, ry, rz, or \"none\"; by default a goes\n"
    "                      to rx, b to ry, c to rz. No two axes may go to the same one.\n"
    "  [serve.profile.NAME]  the same keys (and [serve.profile.NAME.x] ...) for clients that\n"
    "                      call themselves NAME, or give no name and run a program called\n"
    "                      NAME, regardless of case; * and ? in NAME match any\n"
    "                      run of characters and any one. They override [serve] key by key. An\n"
    "                      exact name wins over patterns, then the longest pattern, then the\n"
    "                      one with fewer *, then the first in alphabetical order.\n"
    "--check-config prints what each client gets, axis by axis, and exits.";

namespace {

using spnav::kAxisCount;
using spnav::Shaping;

// The position of a name is the axis index used in AxisKeys and in the arrays of Shaping, so the
// order of both lists is part of their meaning. By default an axis goes to the output at its own
// position, a to rx for instance.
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
  // A float is printed with %g, so 0.50 in the file is shown as 0.5; the other kinds of node are
  // left to describeNode.
  if (const auto* number = node.as_floating_point()) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", number->get());
    return text;
  }
  return describeNode(node);
}

// Answers -1 for a name that is no device axis. The comparison is exact, so "X" is not an axis.
int deviceAxisNamed(std::string_view name) {
  for (int axis = 0; axis < kAxisCount; ++axis) {
    if (kDeviceAxes[axis] == name) {
      return axis;
    }
  }
  return -1;
}

// An empty optional means an unknown name. It has to differ from kNoAxis, which is a valid answer:
// the user wrote "none" to switch the axis off.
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

std::string outputName(int output) {
  return output == spnav::kNoAxis ? std::string(kNoOutput) : std::string(kOutputAxes[output]);
}

constexpr std::string_view kProfileKey = "profile";

// What each key's value must look like, for messages.
constexpr const char* kSensitivityForm = "a number from 1/1024 (0.0009765625) to 1024";
constexpr const char* kInvertForm = "true or false";

// A function rather than a constant, because the limit is put into the text at run time and so
// follows the constant that fullScale checks against.
std::string fullScaleForm() {
  return "a whole number from 1 to " + std::to_string(spnav::kLargestFullScale) +
         " (350 suits most applications), or \"raw\"";
}

std::string deadZoneForm() {
  return "a whole number from 0 to " + std::to_string(spnav::kLargestDeadZone);
}

// The keys of one table ([serve] or a profile's) as given: what a table leaves out comes from the
// one below it, key by key.
struct AxisKeys {
  std::optional<float> sensitivity;
  std::optional<std::int32_t> deadZone;
  std::optional<bool> invert;
  // An index into kOutputAxes, or kNoAxis for "none"; empty when the table does not say.
  std::optional<int> map;
  // Set whenever map is set: mapsAreDistinct dereferences it to give the line of a map it blames.
  std::optional<toml::source_region> mapSource;
};

struct ShapingKeys {
  std::string table;  // "serve", "serve.profile.FreeCAD": how messages name its keys
  std::optional<std::int32_t> fullScale;
  std::optional<float> sensitivity;
  // Applies to the axes for which no layer gives a dead zone of their own.
  std::optional<std::int32_t> deadZone;
  std::array<AxisKeys, kAxisCount> axes;
};

}  // namespace

// An empty axisTable stands for a key directly in [serve] or a profile. full_scale is known only
// there, invert and map only in an axis table, and the two keys that both levels share are
// answered at the end. So "invert" without an axis, or "full_scale" under x, falls through every
// test and gets nothing.
std::optional<std::string> shapingValueForm(std::string_view axisTable, std::string_view key) {
  if (axisTable.empty()) {
    if (key == kFullScaleKey) {
      return fullScaleForm();
    }
  } else if (deviceAxisNamed(axisTable) < 0) {
    return std::nullopt;
  } else if (key == kInvertKey) {
    return std::string(kInvertForm);
  } else if (key == kMapKey) {
    return std::string(
        "an output axis in double quotes: \"x\", \"y\", \"z\", \"rx\", \"ry\", \"rz\" or "
        "\"none\"");
  }
  if (key == kSensitivityKey) {
    return std::string(kSensitivityForm);
  }
  if (key == kDeadZoneKey) {
    return deadZoneForm();
  }
  return std::nullopt;
}

std::string keyText(std::string_view name) {
  // These are the characters TOML allows in a key without quotes: FreeCAD stays as it is, while
  // blender* is quoted. The test for an empty name is needed because all_of is true for an empty
  // range.
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(name) : tools::quoted(name);
}

namespace {

// Reads the [serve] table and its profiles, stopping at the first fault.
class ShapingReader {
 public:
  // What the file leaves out stays as in `start`.
  // Keys of `otherTables` are passed over, for their own readers.
  ShapingReader(const Shaping& start, std::string_view sourceName,
                std::span<const std::string_view> otherTables, std::string& error)
      : start_(start), sourceName_(sourceName), otherTables_(otherTables), error_(error) {}

  bool read(const toml::table& serve, Shaping& global, std::vector<spnav::Profile>& profiles) {
    ShapingKeys serveKeys;
    serveKeys.table = std::string(kServeTable);
    // The profiles are only remembered while [serve] is read. toml++ iterates a table in the
    // sorted order of its keys, so "profile" arrives before "sensitivity", and a profile resolved
    // on the spot would miss that key.
    const toml::node* profileTables = nullptr;
    if (!readTable(serve, serveKeys, &profileTables)) {
      return false;
    }
    const std::vector<const ShapingKeys*> globalLayers{&serveKeys};
    if (!resolve(globalLayers, global)) {
      return false;
    }
    profiles.clear();
    if (profileTables == nullptr) {
      return true;
    }
    const auto* table = profileTables->as_table();
    const std::string profileTable = std::string(kServeTable) + "." + std::string(kProfileKey);
    if (table == nullptr) {
      return fail(profileTables->source(),
                  profileTable + " must hold one table per application ([" + profileTable +
                      ".NAME]), not " + shown(*profileTables));
    }
    // Lowered names with the key that first had each. The pointers lead into the document, which
    // outlives this loop.
    std::map<std::string, const toml::key*> folded;
    for (const auto& [key, node] : *table) {
      const std::string name(key.str());
      ShapingKeys profileKeys;
      profileKeys.table = profileTable + "." + keyText(name);
      if (name.empty()) {
        return fail(key.source(), profileKeys.table +
                                      ": a profile needs a name, the one its application "
                                      "gives itself (or a pattern such as \"blender*\")");
      }
      if (!checkUnique(folded, key, profileKeys.table)) {
        return false;
      }
      const auto* entries = node.as_table();
      if (entries == nullptr) {
        return fail(node.source(), profileKeys.table + " must be a table ([" + profileKeys.table +
                                       "]), not " + shown(node));
      }
      spnav::Profile profile{name, start_};
      // The null argument makes a "profile" key inside a profile an unknown key, so profiles do
      // not nest. With both layers given, a profile that holds only dead_zone = 5 under a [serve]
      // with sensitivity = 2 ends up with both values.
      if (!readTable(*entries, profileKeys, nullptr) ||
          !resolve({&serveKeys, &profileKeys}, profile.shaping)) {
        return false;
      }
      profiles.push_back(std::move(profile));
    }
    // Clients take the first profile that matches, so the order of this list decides between an
    // exact name and a pattern that both fit.
    std::sort(profiles.begin(), profiles.end(), spnav::isMoreSpecific);
    return true;
  }

 private:
  // Answers false in every case, so that a caller can report a fault and leave in one statement.
  bool fail(const toml::source_region& where, const std::string& message) {
    error_ = sourceLine(sourceName_, where) + message;
    return false;
  }

  bool badValue(const toml::node& node, const std::string& key, const std::string& expected) {
    return fail(node.source(), key + " = " + shown(node) + ": expected " + expected);
  }

  bool unknownKey(const toml::key& key, const std::string& name, const std::string& known) {
    std::string message = "unknown key " + tools::quoted(name) + " (known: " + known + ")";
    // TOML counts every key after a header to that table, so a driver option written too far down
    // in the file turns up here as a key of [serve].
    if (findDriverOption(key.str()) != nullptr) {
      message += "; driver options go before the [serve] table, whose keys follow its header";
    }
    return fail(key.source(), message);
  }

  // Names that differ only in case would match the same clients: the later one is refused.
  bool checkUnique(std::map<std::string, const toml::key*>& folded, const toml::key& key,
                   const std::string& table) {
    // emplace leaves an existing entry alone, so on a clash "seen" is the key met earlier in the
    // iteration.
    const auto [seen, added] = folded.emplace(host::lowered(key.str()), &key);
    if (added) {
      return true;
    }
    const toml::key* first = seen->second;
    const toml::key* later = &key;
    if (first->source().begin.line > later->source().begin.line) {
      std::swap(first, later);
    }
    const std::string profileTable = std::string(kServeTable) + "." + std::string(kProfileKey);
    // The name passed in belongs to the key at hand; after a swap the other key is the later one
    // and its name has to be built.
    const std::string laterTable =
        later == &key ? table : profileTable + "." + keyText(later->str());
    return fail(later->source(),
                laterTable + ": the same name as " + profileTable + "." + keyText(first->str()) +
                    " (line " + std::to_string(first->source().begin.line) +
                    "), since names are matched regardless of case; keep one of them");
  }

  // `profileTables` is set to the [serve.profile] node when one is allowed (only in [serve]).
  bool readTable(const toml::table& table, ShapingKeys& keys, const toml::node** profileTables) {
    for (const auto& [key, node] : table) {
      const std::string name = keys.table + "." + keyText(key.str());
      if (key.str() == kSensitivityKey) {
        // An empty result means that the helper has already set the error, so returning false is
        // enough. The same holds for the dead zone and the full scale below.
        keys.sensitivity = sensitivity(node, name);
        if (!keys.sensitivity) {
          return false;
        }
      } else if (key.str() == kDeadZoneKey) {
        keys.deadZone = deadZone(node, name);
        if (!keys.deadZone) {
          return false;
        }
      } else if (key.str() == kFullScaleKey) {
        keys.fullScale = fullScale(node, name);
        if (!keys.fullScale) {
          return false;
        }
      } else if (const int axis = deviceAxisNamed(key.str()); axis >= 0) {
        if (!readAxis(keys, axis, node)) {
          return false;
        }
      } else if (key.str() == kProfileKey && profileTables != nullptr) {
        *profileTables = &node;
      } else if (std::find(otherTables_.begin(), otherTables_.end(), key.str()) ==
                 otherTables_.end()) {
        // Reached only by a key that no branch above takes and no other reader claims. A claimed
        // key matches nothing in this chain and is skipped without a message.
        std::string known =
            "full_scale, sensitivity, dead_zone, and the axis tables x, y, z, a, b, c";
        for (const std::string_view other : otherTables_) {
          known += ", " + std::string(other);
        }
        return unknownKey(
            key, name,
            known + (profileTables != nullptr ? "; profiles in [serve.profile.NAME]" : ""));
      }
    }
    return true;
  }

  std::optional<float> sensitivity(const toml::node& node, const std::string& key) {
    // Whole numbers count as well, so sensitivity = 2 is as good as 2.0. The range is tested
    // before the cast for the upper end too: 1024.00001 is above 1024 as a double but would round
    // to exactly 1024 as a float and pass.
    std::optional<double> number;
    if (const auto* real = node.as_floating_point()) {
      number = real->get();
    } else if (const auto* whole = node.as_integer()) {
      number = static_cast<double>(whole->get());
    }
    // Compared as a double first: a float cannot hold every number a file may give.
    if (number && std::isfinite(*number) && *number >= spnav::kLowestSensitivity &&
        *number <= spnav::kHighestSensitivity &&
        spnav::isValidSensitivity(static_cast<float>(*number))) {
      return static_cast<float>(*number);
    }
    badValue(node, key, kSensitivityForm);
    return std::nullopt;
  }

  std::optional<std::int32_t> fullScale(const toml::node& node, const std::string& key) {
    // Only a TOML integer will do: 350.0 is a float and is refused. The range is tested on the
    // 64-bit value, so that the cast to 32 bits cannot change it.
    if (const auto* whole = node.as_integer();
        whole != nullptr && whole->get() >= 1 && whole->get() <= spnav::kLargestFullScale) {
      return static_cast<std::int32_t>(whole->get());
    }
    if (const auto* text = node.as_string(); text != nullptr && text->get() == kRawScale) {
      return spnav::kDeviceScale;
    }
    badValue(node, key, fullScaleForm());
    return std::nullopt;
  }

  std::optional<std::int32_t> deadZone(const toml::node& node, const std::string& key) {
    // Unlike the full scale, 0 is valid here: it overrides a larger dead zone from a lower layer,
    // which leaving the key out would not do.
    if (const auto* whole = node.as_integer();
        whole != nullptr && whole->get() >= 0 && whole->get() <= spnav::kLargestDeadZone) {
      return static_cast<std::int32_t>(whole->get());
    }
    badValue(node, key, deadZoneForm());
    return std::nullopt;
  }

  bool readAxis(ShapingKeys& keys, int axis, const toml::node& node) {
    const std::string axisTable = keys.table + "." + std::string(kDeviceAxes[axis]);
    const auto* table = node.as_table();
    if (table == nullptr) {
      return fail(node.source(),
                  axisTable + " must be a table ([" + axisTable + "]), not " + shown(node));
    }
    AxisKeys& given = keys.axes[axis];
    for (const auto& [key, value] : *table) {
      const std::string name = axisTable + "." + keyText(key.str());
      if (key.str() == kSensitivityKey) {
        given.sensitivity = sensitivity(value, name);
        if (!given.sensitivity) {
          return false;
        }
      } else if (key.str() == kDeadZoneKey) {
        given.deadZone = deadZone(value, name);
        if (!given.deadZone) {
          return false;
        }
      } else if (key.str() == kInvertKey) {
        given.invert = tomlBoolean(value);
        // Tests whether there is a value, not what it is: invert = false is a valid entry and can
        // undo an invert = true of [serve] in a profile.
        if (!given.invert) {
          return badValue(value, name, kInvertForm);
        }
      } else if (key.str() == kMapKey) {
        const auto* text = value.as_string();
        // A value that is no string ends like an unknown name, with an empty map and the same
        // message.
        given.map = text != nullptr ? outputAxisNamed(text->get()) : std::nullopt;
        if (!given.map) {
          return badValue(value, name, "an output axis: x, y, z, rx, ry, rz or \"none\"");
        }
        given.mapSource = value.source();
      } else {
        return unknownKey(key, name, "sensitivity, dead_zone, invert, map");
      }
    }
    return true;
  }

  // The shaping that `layers` give over the start, each key from the last layer that has it; an
  // axis's own dead zone, from any layer, wins over the global one.
  bool resolve(const std::vector<const ShapingKeys*>& layers, Shaping& shaping) {
    // Whatever the caller's object held is dropped; keys that no layer gives come from the start.
    shaping = start_;
    // The layer each axis's map comes from, -1 for the default.
    std::array<int, kAxisCount> mapLayer;
    mapLayer.fill(-1);
    // The global dead zone is held back until the layers have been searched for the axis's own
    // one, because an own value from a lower layer beats a global one from a higher layer. With
    // dead_zone = 20 in [serve.x] and dead_zone = 50 in a profile, that profile has 20 on x and 50
    // on the axes without their own.
    std::optional<std::int32_t> globalDeadZone;
    for (std::size_t layer = 0; layer < layers.size(); ++layer) {
      const ShapingKeys& keys = *layers[layer];
      shaping.fullScale = keys.fullScale.value_or(shaping.fullScale);
      shaping.sensitivity = keys.sensitivity.value_or(shaping.sensitivity);
      globalDeadZone = keys.deadZone ? keys.deadZone : globalDeadZone;
    }
    for (int axis = 0; axis < kAxisCount; ++axis) {
      std::optional<std::int32_t> ownDeadZone;
      for (std::size_t layer = 0; layer < layers.size(); ++layer) {
        const AxisKeys& given = layers[layer]->axes[axis];
        // The axis's factor stays apart from the global sensitivity, so a profile can replace one
        // and inherit the other.
        shaping.axisSensitivity[axis] = given.sensitivity.value_or(shaping.axisSensitivity[axis]);
        ownDeadZone = given.deadZone ? given.deadZone : ownDeadZone;
        shaping.invert[axis] = given.invert.value_or(shaping.invert[axis]);
        if (given.map) {
          shaping.axisMap[axis] = *given.map;
          mapLayer[axis] = static_cast<int>(layer);
        }
      }
      // When neither is given, the axis keeps the dead zone of the start.
      if (ownDeadZone || globalDeadZone) {
        shaping.deadZone[axis] = ownDeadZone ? *ownDeadZone : *globalDeadZone;
      }
    }
    // Maps are compared only once all axes are resolved, so x to y together with y to x passes.
    // This check runs before the general one because it can name the line and the key at fault,
    // where the other gives only the table.
    if (!mapsAreDistinct(layers, shaping, mapLayer)) {
      return false;
    }
    if (const auto fault = spnav::shapingError(shaping)) {
      // Names the topmost layer, the table that was being resolved; layers must therefore not be
      // empty.
      error_ = std::string(sourceName_) + ": [" + layers.back()->table + "]: " + *fault;
      return false;
    }
    return true;
  }

  // Blames the map given last (in the top layer, then on the later line) of two that meet, and
  // says which key to change when the other one was given elsewhere or not at all.
  bool mapsAreDistinct(const std::vector<const ShapingKeys*>& layers, const Shaping& shaping,
                       const std::array<int, kAxisCount>& mapLayer) {
    const auto givenAt = [&](int axis) {
      const int layer = mapLayer[axis];
      const auto line = layer < 0 ? 0 : layers[layer]->axes[axis].mapSource->begin.line;
      return std::make_pair(layer, line);
    };
    for (int first = 0; first < kAxisCount; ++first) {
      for (int second = first + 1; second < kAxisCount; ++second) {
        const int output = shaping.axisMap[first];
        // Several axes may share "none": they are switched off, and no output is claimed twice.
        if (output == spnav::kNoAxis || output != shaping.axisMap[second]) {
          continue;
        }
        int blamed = second;
        int other = first;
        if (givenAt(first) > givenAt(second)) {
          std::swap(blamed, other);
        }
        // Needs a blamed axis with a layer of its own, which holds as long as the start sends no
        // two axes to the same output: then one of two that meet was mapped by the file.
        const ShapingKeys& table = *layers[mapLayer[blamed]];
        const auto axisKey = [&](int axis) {
          return table.table + "." + std::string(kDeviceAxes[axis]) + ".map";
        };
        std::string message = axisKey(blamed) + " = " + tools::quoted(outputName(output)) +
                              ": axis " + std::string(kDeviceAxes[other]) +
                              " goes to output axis " + outputName(output) + " already";
        // The advice names the other axis's key in the blamed table, not where its map came from:
        // a profile that clashes with [serve] is mended in the profile. Within one table both keys
        // are in the user's view, and no advice is added.
        if (mapLayer[other] != mapLayer[blamed]) {
          message += "; give " + axisKey(other) + " another output axis or \"none\"";
        }
        return fail(*table.axes[blamed].mapSource, message);
      }
    }
    return true;
  }

  // Held by reference, as is the error text, so both must outlive the reader, and the start must
  // keep its value until the last profile is resolved.
  const Shaping& start_;
  std::string_view sourceName_;
  std::span<const std::string_view> otherTables_;
  std::string& error_;
};

}  // namespace

bool readShapingTables(const toml::table& document, std::string_view sourceName,
                       std::span<const std::string_view> otherTables, Shaping& shaping,
                       std::vector<spnav::Profile>& profiles, std::string& error) {
  const toml::node* serve = document.get(kServeTable);
  // A document without [serve] is no fault: the caller's shaping and profiles stay as they were.
  if (serve == nullptr) {
    return true;
  }
  const auto* table = serve->as_table();
  if (table == nullptr) {
    error = sourceLine(sourceName, serve->source()) + std::string(kServeTable) +
            " must be a table ([serve]), not " + shown(*serve);
    return false;
  }
  // The results go into locals because shaping also serves as the reader's start and has to
  // survive a failure unchanged.
  Shaping global;
  std::vector<spnav::Profile> read;
  ShapingReader reader(shaping, sourceName, otherTables, error);
  if (!reader.read(*table, global, read)) {
    return false;
  }
  shaping = global;
  // The list is replaced as a whole: a [serve] without profiles leaves it empty.
  profiles = std::move(read);
  return true;
}

std::string tablesInvertingFlippedAxes(const Shaping& global,
                                       const std::vector<spnav::Profile>& profiles) {
  // Stays empty when no table qualifies, which flippedInversionWarning takes as nothing to warn
  // about. Otherwise it reads like "[serve.z], [serve.profile.FreeCAD.c]".
  std::string tables;
  const auto add = [&tables](const std::string& table) {
    tables += (tables.empty() ? "" : ", ") + table;
  };
  const auto flippedAndInverted = [](const Shaping& shaping, int axis) {
    return shaping.invert[axis] && spnav::flipsIn(shaping.frame, axis);
  };
  for (int axis = 0; axis < kAxisCount; ++axis) {
    if (flippedAndInverted(global, axis)) {
      add("[serve." + std::string(kDeviceAxes[axis]) + "]");
    }
  }
  for (const spnav::Profile& profile : profiles) {
    for (int axis = 0; axis < kAxisCount; ++axis) {
      // A profile's shaping already contains what it inherits, so invert = true in [serve.z] shows
      // up in each profile that does not override it. Leaving out axes inverted globally keeps the
      // list to [serve.z] and does not send the user to a profile that lacks the key.
      if (flippedAndInverted(profile.shaping, axis) && !global.invert[axis]) {
        add("[serve.profile." + keyText(profile.name) + "." + std::string(kDeviceAxes[axis]) + "]");
      }
    }
  }
  return tables;
}

}  // namespace spcball::tools
