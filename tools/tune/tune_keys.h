// What each key does in `spcball tune`'s view, by what the view is doing: moving through the
// settings and changing them, typing a value, and answering the view's questions.
#ifndef TOOLS_TUNE_TUNE_KEYS_H_
#define TOOLS_TUNE_TUNE_KEYS_H_

#include "tools/tune/buttons_panel.h"
#include "tools/tune/live_changes.h"
#include "tools/tune/shaping_panel.h"
#include "tools/tune/tune_saving.h"
#include "tools/tune/tune_settings.h"
#include "tools/tune/tune_state.h"

namespace spcball::tools {

class TuneKeys {
 public:
  TuneKeys(TuneState& state, TuneSettings& settings, ShapingPanel& panel, ButtonsPanel& buttons,
           LiveChanges& live, TuneSaving& saving, const TuneViewOptions& options);

  void handle(int key);
  // As q: quits, or asks first when changes are not saved.
  void quit();

 private:
  void handleGrid(int key);
  void handleTyping(int key);
  void answerQuit(int key);
  void answerOverwrite(int key);
  void answerServersFile(int key);
  void answerReadOnly(int key);
  // Saves, and ends the view once saved when the person asked to save and quit.
  void save(bool overwrite);
  // Whether this user may change the settings; says why not when not.
  bool mayChange();
  void change(int direction, bool coarse);
  // The selected button's action one of the server's actions on, or back.
  void changeAction(int direction);
  // The selected button's action as typed.
  void setAction();

  TuneState& state_;
  TuneSettings& settings_;
  ShapingPanel& panel_;
  ButtonsPanel& buttons_;
  LiveChanges& live_;
  TuneSaving& saving_;
  const TuneViewOptions& options_;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_KEYS_H_
