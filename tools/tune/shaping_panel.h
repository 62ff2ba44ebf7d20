// The settings panel of `spcball tune`: the table's own settings on one row, then a row for each
// axis with the device's value, what the profile's clients get from that axis, and the axis's
// settings; a cursor on one of the settings.
#ifndef TOOLS_TUNE_SHAPING_PANEL_H_
#define TOOLS_TUNE_SHAPING_PANEL_H_

#include "bridges/spnav/shaping.h"
#include "tools/tune/tune_client.h"
#include "tools/tune/tune_settings.h"

namespace spcball::tools {

class ShapingPanel {
 public:
  // The rows it takes, from the top of the screen.
  static constexpr int kFirstRow = 3;
  static constexpr int kLastRow = kFirstRow + 3 + spnav::kAxisCount - 1;

  ShapingPanel(const TuneSettings& settings, const TuneClient& client);

  SettingCell selected() const;
  // Moves the cursor for an arrow key, h, j, k, l or tab; false for any other key.
  bool move(int key);
  // `inForce`: what the server has.
  void draw(int width, const spnav::Shaping& inForce) const;

 private:
  // Where the parts of an axis row begin; the gauges take what the rest leaves, if enough.
  struct Columns {
    bool gauges;
    int gauge;
    int deviceValue;
    int deviceGauge;
    int output;
    int outputValue;
    int outputGauge;
    int settings;
  };
  static Columns columnsFor(int width);

  void drawTableRow() const;
  void drawAxisHeader(const Columns& columns) const;
  void drawAxisRow(int axis, const Columns& columns, const spnav::Shaping& inForce) const;
  void drawCell(int row, int column, int width, const SettingCell& cell) const;

  const TuneSettings& settings_;
  const TuneClient& client_;
  int row_ = 1;  // 0: the table's own settings; 1-6: the axes
  int column_ = 0;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_SHAPING_PANEL_H_
