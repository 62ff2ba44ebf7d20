// The full-screen view of `spcball tune`: the device's axes beside what the profile's clients
// get, the profile's settings in a grid to move through and change, saving, reverting, and the
// questions a person must answer before something is lost or overwritten. This is its loop; its
// parts draw it (tune_drawing.h, shaping_panel.h, buttons_panel.h), take its keys (tune_keys.h),
// put its changes in force (live_changes.h) and save them (tune_saving.h).
#ifndef TOOLS_TUNE_TUNE_VIEW_H_
#define TOOLS_TUNE_TUNE_VIEW_H_

#include "host/signal_pipe.h"
#include "tools/tune/buttons_panel.h"
#include "tools/tune/live_changes.h"
#include "tools/tune/shaping_panel.h"
#include "tools/tune/tune_client.h"
#include "tools/tune/tune_drawing.h"
#include "tools/tune/tune_keys.h"
#include "tools/tune/tune_saving.h"
#include "tools/tune/tune_settings.h"
#include "tools/tune/tune_state.h"

namespace spcball::tools {

class TuneView {
 public:
  enum class Ending { kQuit, kPrintLines };

  // `signals` carries SIGINT and SIGTERM.
  TuneView(TuneClient& client, TuneSettings& settings, TuneViewOptions options,
           host::SignalPipe& signals);

  // Until the person quits; the terminal must be one that can show the view.
  Ending run();

 private:
  // Ctrl-C asks as q does, a second one while it asks quits as d does; SIGTERM ends at once,
  // without saving.
  void takeSignals();

  const TuneViewOptions options_;
  host::SignalPipe& signals_;
  TuneState state_;
  ShapingPanel panel_;
  ButtonsPanel buttons_;
  LiveChanges live_;
  TuneSaving saving_;
  TuneKeys keys_;
  TuneDrawing drawing_;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_VIEW_H_
