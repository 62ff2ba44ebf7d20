/*
 * Reads what each Spaceball button does from TOML tables, and prints the result as a report. A
 * table is read entry by entry: the key gives the button's number, and the value is parsed as the
 * name of an action or else as a chord of X11 keys. A profile's map starts as a copy of the global
 * one, so the global table has to be read before the tables of the profiles. Errors come back as
 * text that names the place in the source.
 */
#include "tools/config/button_settings.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "bridges/spnav/profiles.h"
#include "host/letter_case.h"
#include "tools/config/config_values.h"

namespace spcball::tools {

// The limits "1 to 12" and "up to 5" are written out here, while the code takes them from
// spnav::kButtonCount and spnav::wire::kMaxChordKeys. The text has to follow if those change.
const char* const kButtonHelp =
    "Buttons, in a [serve.buttons] table (and [serve.profile.NAME.buttons] for a profile's own),\n"
    "keyed by the button's number as the device and the live view show it, 1 to 12:\n"
    "  [serve.buttons]\n"
    "  1 = \"shift\"          a key chord, held down as long as the button: X11 key names\n"
    "  2 = \"ctrl+z\"         (KP_1, Escape, F5, z) joined by \"+\", up to 5, modifiers first;\n"
    "                       shift, ctrl (control), alt, super and meta stand for the left ones\n"
    "  3 = \"sensitivity-up\" an action of the server on press: sensitivity-up,\n"
    "                       sensitivity-down (a step of the sensitivity in force, until the\n"
    "                       configuration is read again), translation-toggle, rotation-toggle,\n"
    "                       dominant-axis-toggle\n"
    "  4 = \"application\"    to libspnav applications, as every button not named\n"
    "A button mapped to a chord or an action does not reach the applications. Chords need\n"
    "`spcball desktop` running in the graphical session. The map that applies is the one of the\n"
    "profile of the application in focus, where it leaves out a button [serve.buttons]'.";

namespace {

// Modifier names that read as people say them, standing for the left-hand keys.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kModifierAliases{{
    {"shift", "Shift_L"},
    {"ctrl", "Control_L"},
    {"control", "Control_L"},
    {"alt", "Alt_L"},
    {"super", "Super_L"},
    {"meta", "Meta_L"},
}};

// The short names match in any letter case, so "Ctrl" gives Control_L. Other names go to Xlib as
// written, and Xlib does tell case apart: "Escape" is a key and "escape" is not.
std::optional<std::uint32_t> keysymNamed(const std::string& name) {
  std::string keysymName = name;
  for (const auto& [alias, keysym] : kModifierAliases) {
    if (host::lowered(name) == alias) {
      keysymName = keysym;
    }
  }
  const KeySym keysym = ::XStringToKeysym(keysymName.c_str());
  if (keysym == NoSymbol) {
    return std::nullopt;
  }
  // KeySym is an unsigned long, but X keysyms fit in 32 bits, so nothing is lost.
  return static_cast<std::uint32_t>(keysym);
}

std::optional<int> buttonNumber(std::string_view key) {
  // At most two digits keeps std::stoi from overflowing. Refusing a leading zero leaves one
  // spelling for each button, so "1" and "01" cannot both set button 1 in a table.
  if (key.empty() || key.size() > 2 || key.front() == '0' ||
      !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int number = std::stoi(std::string(key));
  if (number < 1 || number > spnav::kButtonCount) {
    return std::nullopt;
  }
  return number;
}

// Reads one buttons table over `map`.
bool readButtons(const toml::node& node, const std::string& table, spnav::ButtonMap& map,
                 std::string_view sourceName, std::string& error) {
  const auto* buttons = node.as_table();
  if (buttons == nullptr) {
    error = sourceLine(sourceName, node.source()) + table + " must be a table ([" + table +
            "]), not " + describeNode(node);
    return false;
  }
  // Entries go straight into `map`, so after a failure those read earlier are already in it. A
  // caller that gets false must not use the map.
  for (const auto& [key, value] : *buttons) {
    const std::string name = table + "." + std::string(key.str());
    const std::optional<int> number = buttonNumber(key.str());
    if (!number) {
      error = sourceLine(sourceName, key.source()) + "unknown key " + quoted(key.str()) + " in [" +
              table + "]: the keys are the buttons' numbers, 1 to " +
              std::to_string(spnav::kButtonCount);
      return false;
    }
    const auto* text = value.as_string();
    // Stands for values that are not strings, such as `1 = 5`. For a string, parseButtonBinding
    // replaces it with its own reason on failure.
    std::string why = "expected a key chord such as \"ctrl+z\", or an action";
    std::optional<spnav::ButtonBinding> binding;
    if (text != nullptr) {
      binding = parseButtonBinding(text->get(), why);
    }
    if (!binding) {
      error =
          sourceLine(sourceName, value.source()) + name + " = " + describeNode(value) + ": " + why;
      return false;
    }
    // Buttons count from 1 and the map from 0. Replacing the whole entry is how a profile
    // overrides what it copied from the global map.
    map[static_cast<std::size_t>(*number - 1)] = std::move(*binding);
  }
  return true;
}

}  // namespace

std::optional<spnav::ButtonBinding> parseButtonBinding(std::string_view text, std::string& why) {
  // Action names are tried first, on the whole text, so they are never split or looked up as keys.
  if (const auto action = spnav::buttonActionNamed(text)) {
    return spnav::ButtonBinding{*action, {}, {}};
  }
  // Keeps the text as it was written beside the keysyms found below.
  spnav::ButtonBinding binding{spnav::ButtonAction::kChord, {}, std::string(text)};
  std::size_t start = 0;
  for (;;) {
    // Without a further "+", find gives npos and min turns that into the end of the text. For
    // "ctrl+z" the first round ends at 4 and takes "ctrl"; the second starts at 5, ends at 6 and
    // takes "z".
    const std::size_t end = std::min(text.find('+', start), text.size());
    const std::string name(text.substr(start, end - start));
    // Catches an empty text, a "+" at either end and two in a row. For "ctrl+" the second round
    // starts and ends at 5, so its name is empty.
    if (name.empty()) {
      why = "a key name is missing (key names are joined by \"+\"; the key itself is \"plus\")";
      return std::nullopt;
    }
    const std::optional<std::uint32_t> keysym = keysymNamed(name);
    if (!keysym) {
      why = "no X11 key is called " + quoted(name) +
            " (key names are such as KP_1, Escape, F5, z, or shift, ctrl, alt, super, meta); "
            "the actions are application, sensitivity-up, sensitivity-down, "
            "translation-toggle, rotation-toggle, dominant-axis-toggle";
      return std::nullopt;
    }
    // Compares keysyms and not names, so "ctrl+Control_L" is refused as well.
    if (std::find(binding.keys.begin(), binding.keys.end(), *keysym) != binding.keys.end()) {
      why = "the key " + quoted(name) + " comes twice";
      return std::nullopt;
    }
    binding.keys.push_back(*keysym);
    if (end == text.size()) {
      break;
    }
    start = end + 1;
  }
  if (binding.keys.size() > spnav::wire::kMaxChordKeys) {
    why = "a chord has at most " + std::to_string(spnav::wire::kMaxChordKeys) + " keys";
    return std::nullopt;
  }
  return binding;
}

bool readButtonTable(const toml::node& node, std::string_view sourceName, const std::string& table,
                     const std::string* profile, spnav::ButtonMaps& maps, std::string& error) {
  if (profile == nullptr) {
    return readButtons(node, table, maps.global, sourceName, error);
  }
  // Read into a separate object that begins with the global bindings, so a button the profile
  // leaves out keeps its global meaning. On failure `maps` is unchanged.
  spnav::ButtonProfile read{*profile, maps.global};
  if (!readButtons(node, table, read.buttons, sourceName, error)) {
    return false;
  }
  // A profile read later replaces an earlier one of the same name as a whole; their buttons are
  // not merged.
  std::erase_if(maps.profiles, [&](const spnav::ButtonProfile& each) {
    return spnav::sameProfileName(each.name, read.name);
  });
  maps.profiles.push_back(std::move(read));
  return true;
}

namespace {

std::string mapLines(const spnav::ButtonMap& map) {
  std::string text;
  for (std::size_t button = 0; button < map.size(); ++button) {
    // Buttons that go to the applications are the default and are left out of the report.
    if (map[button].action == spnav::ButtonAction::kApplication) {
      continue;
    }
    // Pads the number to three columns, "1" with two spaces and "12" with one, so the descriptions
    // line up. The subtraction is unsigned and relies on numbers of at most three digits.
    const std::string number = std::to_string(button + 1);
    text += "  button " + number + std::string(3 - number.size(), ' ') +
            (map[button].action == spnav::ButtonAction::kChord ? "keys " : "") +
            spnav::describe(map[button]) + "\n";
  }
  return text.empty() ? "  every button goes to the applications\n" : text;
}

}  // namespace

std::string buttonReport(const spnav::ButtonMaps& maps) {
  std::string text =
      "Buttons where the focus is unknown, or the application in focus has no profile with "
      "buttons of its own: [serve.buttons]\n" +
      mapLines(maps.global);
  // Each profile is listed with its complete map, including the bindings it took over from the
  // global one.
  for (const spnav::ButtonProfile& profile : maps.profiles) {
    text += "Buttons of profile " + quoted(profile.name) + "\n" + mapLines(profile.buttons);
  }
  return text;
}

}  // namespace spcball::tools
