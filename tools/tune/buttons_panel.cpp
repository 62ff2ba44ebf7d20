/*
 * Shows the device's buttons in two columns under a line with the server's switches, and keeps a
 * cursor on one of them. Each draw reads the settings and the client afresh through references, so
 * the panel's only state of its own is the selected index, which move keeps within the buttons.
 * The two free functions, for the switches' text and the cycle of actions, need no panel.
 */
#include "tools/tune/buttons_panel.h"

#include <algorithm>
#include <array>

#include "bridges/spnav/profiles.h"
#include "tools/tune/shaping_panel.h"

#define NCURSES_NOMACROS
#include <ncurses.h>

namespace spcball::tools {
namespace {

using spnav::kButtonCount;

constexpr int kSwitchesRow = ShapingPanel::kFirstRow;
constexpr int kFirstButtonRow = kSwitchesRow + 2;
constexpr int kButtonsPerColumn = kButtonCount / 2;
constexpr int kColumnWidth = 29;
constexpr std::array kActions{
    spnav::ButtonAction::kApplication,     spnav::ButtonAction::kSensitivityUp,
    spnav::ButtonAction::kSensitivityDown, spnav::ButtonAction::kTranslationToggle,
    spnav::ButtonAction::kRotationToggle,  spnav::ButtonAction::kDominantAxisToggle};

}  // namespace

// Two of the bits mean off when set and the third means on: with only the rotations bit set the
// text is translations on, rotations off, dominant axis off.
std::string describeSwitches(std::int32_t switches) {
  const auto state = [&](std::int32_t bit, bool onWhenSet) {
    return ((switches & bit) != 0) == onWhenSet ? "on" : "off";
  };
  return std::string("translations ") + state(spnav::wire::kSwitchTranslationsOff, false) +
         "  rotations " + state(spnav::wire::kSwitchRotationsOff, false) + "  dominant axis " +
         state(spnav::wire::kSwitchDominantAxis, true);
}

spnav::ButtonAction nextAction(spnav::ButtonAction now, int direction) {
  const auto* at = std::find(kActions.begin(), kActions.end(), now);
  if (at == kActions.end()) {
    return direction > 0 ? kActions.front() : kActions.back();
  }
  const auto count = static_cast<int>(kActions.size());
  // Adding count keeps the remainder from going negative: from the first of six, direction -1
  // gives (0 - 1 + 6) % 6 = 5, the last.
  const int index = (static_cast<int>(at - kActions.begin()) + direction + count) % count;
  return kActions.at(static_cast<std::size_t>(index));
}

ButtonsPanel::ButtonsPanel(const TuneSettings& settings, const TuneClient& client)
    : settings_(settings), client_(client) {}

bool ButtonsPanel::move(int key) {
  switch (key) {
    case KEY_UP:
    case 'k':
      selected_ = std::max(0, selected_ - 1);
      break;
    case KEY_DOWN:
    case 'j':
    case '\t':
      selected_ = std::min(kButtonCount - 1, selected_ + 1);
      break;
    case KEY_LEFT:
    case 'h':
      // Keeps the row and changes the column: with six a column, 8 goes left to 2, and 2 goes
      // right to 8.
      selected_ = selected_ % kButtonsPerColumn;
      break;
    case KEY_RIGHT:
    case 'l':
      selected_ = kButtonsPerColumn + selected_ % kButtonsPerColumn;
      break;
    default:
      return false;
  }
  return true;
}

void ButtonsPanel::draw(int width) const {
  mvaddnstr(kSwitchesRow, 1, describeSwitches(client_.switches()).c_str(), width - 2);
  const spnav::ButtonMap& map = settings_.buttons();
  const int columnWidth = std::min(kColumnWidth, (width - 2) / 2);
  for (int button = 0; button < kButtonCount; ++button) {
    const int row = kFirstButtonRow + button % kButtonsPerColumn;
    const int column = 1 + (button / kButtonsPerColumn) * columnWidth;
    const bool pressed = client_.pressedButtons().test(static_cast<std::size_t>(button));
    // The parts before the action have fixed widths, so the actions line up.
    const auto index = static_cast<std::size_t>(button);
    // A * after the number marks an action not saved.
    const std::string entry = (button < 9 ? " " : "") + std::to_string(button + 1) +
                              (map[index] == settings_.savedButtons()[index] ? " " : "*") +
                              (pressed ? "down " : "     ") + spnav::describe(map[index]);
    // The cursor's look hides the bold of a pressed button, whose entry still says down.
    const auto look = button == selected_ ? A_REVERSE : pressed ? A_BOLD : A_NORMAL;
    attron(look);
    mvaddnstr(row, column, entry.c_str(), columnWidth - 1);
    attroff(look);
  }
}

}  // namespace spcball::tools
