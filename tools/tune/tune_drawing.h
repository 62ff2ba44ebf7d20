// The whole of `spcball tune`'s screen, drawn afresh each frame: the title and the file, the
// settings panel, the buttons or the keys' help, then the message or the question asked, and the
// keys.
#ifndef TOOLS_TUNE_TUNE_DRAWING_H_
#define TOOLS_TUNE_TUNE_DRAWING_H_

#include <string>

#include "tools/tune/buttons_panel.h"
#include "tools/tune/shaping_panel.h"
#include "tools/tune/tune_settings.h"
#include "tools/tune/tune_state.h"

namespace spcball::tools {

class TuneDrawing {
 public:
  static constexpr int kLeastWidth = 60;
  static constexpr int kLeastHeight = 15;

  TuneDrawing(const TuneState& state, const TuneSettings& settings, const ShapingPanel& panel,
              const ButtonsPanel& buttons, const TuneViewOptions& options);

  void draw() const;

 private:
  void drawTitle(int width) const;
  void drawFileRow(int width) const;
  void drawHelp(int width) const;
  // The message row, and the keys row under it unless the message needs that row too.
  void drawMessageRows(int width, const std::string& line, bool error) const;
  // What the message row says now: the question asked, the value being typed, or the message.
  std::string messageLine(bool& error) const;

  const TuneState& state_;
  const TuneSettings& settings_;
  const ShapingPanel& panel_;
  const ButtonsPanel& buttons_;
  const TuneViewOptions& options_;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_DRAWING_H_
