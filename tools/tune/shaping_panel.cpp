/*
 * Draws the settings as a grid of cells and moves a cursor over it. The key handling changes only
 * row_ and column_; selected() turns them into a cell through the same key arrays that the drawing
 * walks, so the order of those arrays decides both what stands where and what the cursor reaches.
 * Each drawn cell is compared with the selected one to mark it. Live numbers come from the client,
 * while the axis mapping and scale come from the shaping in force, not from edits still unsent.
 */
#include "tools/tune/shaping_panel.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "tools/screen/gauge.h"
#include "tools/tune/tune_state.h"

#define NCURSES_NOMACROS
#include <ncurses.h>

namespace spcball::tools {
namespace {

using spnav::kAxisCount;

constexpr int kTableRow = ShapingPanel::kFirstRow;
// One row stays free above the header; the axis rows then begin three below kFirstRow, which
// kLastRow in the header counts on.
constexpr int kHeaderRow = kTableRow + 2;
constexpr int kFirstAxisRow = kHeaderRow + 1;
constexpr int kTableCellWidth = 10;
// Of the width, what an axis row takes besides its two gauges.
constexpr int kAxisRowWithoutGauges = 67;
constexpr int kLeastGauge = 8;

// The settings of the table's own row and of an axis row, in the order the columns show them.
constexpr std::array<SettingKey, 3> kTableKeys{SettingKey::kFullScale, SettingKey::kSensitivity,
                                               SettingKey::kDeadZone};
constexpr std::array<SettingKey, 4> kAxisKeys{SettingKey::kSensitivity, SettingKey::kDeadZone,
                                              SettingKey::kInvert, SettingKey::kMap};
// Widths in the order of kAxisKeys, 35 columns together; they are part of kAxisRowWithoutGauges,
// so a change here needs one there.
constexpr std::array<int, 4> kAxisColumnWidths{12, 10, 7, 6};

int columnsIn(int row) {
  return static_cast<int>(row == 0 ? kTableKeys.size() : kAxisKeys.size());
}

// The kNoAxis test must come before the index, because an axis mapped to no output arrives here
// with that value.
std::optional<int> valueOf(const std::optional<spnav::Axes>& axes, int axis) {
  return axes && axis != spnav::kNoAxis ? std::optional<int>((*axes)[axis]) : std::nullopt;
}

// The sign counts in the width, so 12 in six columns is three blanks and +12; a missing value
// fills the same width.
void drawValue(int row, int column, int width, std::optional<int> value) {
  if (value) {
    mvprintw(row, column, "%+*d", width, *value);
  } else {
    attron(A_DIM);
    mvprintw(row, column, "%*s", width, "--");
    attroff(A_DIM);
  }
}

}  // namespace

ShapingPanel::ShapingPanel(const TuneSettings& settings, const TuneClient& client)
    : settings_(settings), client_(client) {}

// Relies on move() keeping column_ inside the row's array, since at() throws otherwise. Axis -1
// stands for the table's own settings.
SettingCell ShapingPanel::selected() const {
  if (row_ == 0) {
    return SettingCell{kTableKeys.at(static_cast<std::size_t>(column_)), -1};
  }
  return SettingCell{kAxisKeys.at(static_cast<std::size_t>(column_)), row_ - 1};
}

// A key at an edge moves nothing but still counts as handled. Going up from column 3 of the first
// axis row lands on column 2, the table row's last.
bool ShapingPanel::move(int key) {
  switch (key) {
    case KEY_UP:
    case 'k':
      row_ = std::max(0, row_ - 1);
      break;
    case KEY_DOWN:
    case 'j':
      // kAxisCount itself is the last row, as row 0 is the table's.
      row_ = std::min(kAxisCount, row_ + 1);
      break;
    case KEY_LEFT:
    case 'h':
      column_ = std::max(0, column_ - 1);
      break;
    case KEY_RIGHT:
    case 'l':
    case '\t':
      column_ = std::min(columnsIn(row_) - 1, column_ + 1);
      break;
    default:
      return false;
  }
  // Rows have different numbers of columns.
  column_ = std::min(column_, columnsIn(row_) - 1);
  return true;
}

ShapingPanel::Columns ShapingPanel::columnsFor(int width) {
  Columns columns{};
  // Width 83 is the least with gauges, (83 - 67) / 2 = 8; at 82 the division gives 7 and they are
  // left out. At 100 each gauge has 16 columns, the settings begin at 62 and end two columns
  // before the edge. The gauge size may be negative on a narrow screen, so read it only when
  // gauges is set.
  columns.gauge = (width - kAxisRowWithoutGauges) / 2;
  columns.gauges = columns.gauge >= kLeastGauge;
  columns.deviceValue = 3;
  columns.deviceGauge = 10;
  columns.output = columns.gauges ? columns.deviceGauge + columns.gauge + 4 : 11;
  columns.outputValue = columns.output + 3;
  columns.outputGauge = columns.outputValue + 9;
  columns.settings =
      columns.gauges ? columns.outputGauge + columns.gauge + 4 : columns.outputValue + 10;
  return columns;
}

void ShapingPanel::draw(int width, const spnav::Shaping& inForce) const {
  drawTableRow();
  const Columns columns = columnsFor(width);
  drawAxisHeader(columns);
  for (int axis = 0; axis < kAxisCount; ++axis) {
    drawAxisRow(axis, columns, inForce);
  }
}

void ShapingPanel::drawTableRow() const {
  int column = 1;
  for (const SettingKey key : kTableKeys) {
    const std::string label = keyName(key);
    mvaddstr(kTableRow, column, label.c_str());
    column += static_cast<int>(label.size()) + 1;
    drawCell(kTableRow, column, kTableCellWidth, SettingCell{key, -1});
    column += kTableCellWidth;
  }
}

void ShapingPanel::drawAxisHeader(const Columns& columns) const {
  mvaddstr(kHeaderRow, 1, "device");
  mvaddstr(kHeaderRow, columns.output, "clients get");
  int column = columns.settings;
  for (std::size_t i = 0; i < kAxisKeys.size(); ++i) {
    // Shifted by one to stand over the text inside a cell's bracket, and cut one shorter so as not
    // to run into the next heading.
    mvaddnstr(kHeaderRow, column + 1, keyName(kAxisKeys[i]), kAxisColumnWidths[i] - 1);
    column += kAxisColumnWidths[i];
  }
}

void ShapingPanel::drawAxisRow(int axis, const Columns& columns,
                               const spnav::Shaping& inForce) const {
  const int row = kFirstAxisRow + axis;
  const std::optional<int> device = valueOf(client_.deviceAxes(), axis);
  // What this device axis becomes for the clients: the output axis it is mapped to.
  const int becomes = inForce.axisMap[axis];
  const std::optional<int> shaped = valueOf(client_.shapedAxes(), becomes);
  mvaddstr(row, 1, deviceAxisName(axis));
  drawValue(row, columns.deviceValue, 6, device);
  if (columns.gauges) {
    drawGaugeBar(row, columns.deviceGauge, columns.gauge, device,
                 spnav::kDeviceFullDeflection[axis], kGaugeColour);
  }
  mvaddstr(row, columns.output, outputAxisName(becomes));
  drawValue(row, columns.outputValue, 8, shaped);
  if (columns.gauges) {
    // Without a common full scale the bar is measured against the full deflection of the row's
    // device axis.
    const int bound = inForce.fullScale != spnav::kDeviceScale ? inForce.fullScale
                                                               : spnav::kDeviceFullDeflection[axis];
    drawGaugeBar(row, columns.outputGauge, columns.gauge, shaped, bound, kGaugeColour);
  }
  int column = columns.settings;
  for (std::size_t i = 0; i < kAxisKeys.size(); ++i) {
    drawCell(row, column, kAxisColumnWidths[i], SettingCell{kAxisKeys[i], axis});
    column += kAxisColumnWidths[i];
  }
}

void ShapingPanel::drawCell(int row, int column, int width, const SettingCell& cell) const {
  const bool chosen = cell == selected();
  const bool changed = settings_.changed(cell);
  // The brackets show the cursor in captured text too; a star marks a change not saved.
  const std::string text =
      (chosen ? "[" : " ") + settings_.shown(cell) + (chosen ? "]" : " ") + (changed ? "*" : "");
  // The same attributes must be turned off below, or they would colour what is drawn next. Text
  // longer than the cell is cut from the right, so the star goes first.
  const auto look =
      (chosen ? A_REVERSE : A_NORMAL) | (changed ? COLOR_PAIR(kChangedColour) | A_BOLD : A_NORMAL);
  attron(look);
  mvaddnstr(row, column, text.c_str(), width);
  attroff(look);
}

}  // namespace spcball::tools
