// The buttons page of `spcball tune`, in place of the settings: each of the device's twelve
// buttons with what it does for the profile's clients, the ones held down marked as they are
// pressed, and the server's switches that buttons turn; a cursor on one of the buttons.
#ifndef TOOLS_TUNE_BUTTONS_PANEL_H_
#define TOOLS_TUNE_BUTTONS_PANEL_H_

#include <string>

#include "bridges/spnav/button_map.h"
#include "tools/tune/tune_client.h"
#include "tools/tune/tune_settings.h"

namespace spcball::tools {

// "translations on  rotations off  dominant axis on", for the bits of wire::SwitchBit.
std::string describeSwitches(std::int32_t switches);

// The server's actions in the order + goes round them, from `now`, `direction` 1 or -1: from a
// chord to the first or the last.
spnav::ButtonAction nextAction(spnav::ButtonAction now, int direction);

class ButtonsPanel {
 public:
  ButtonsPanel(const TuneSettings& settings, const TuneClient& client);

  // The selected button, 0 to 11.
  int selected() const { return selected_; }
  // Moves the cursor for an arrow key, h, j, k, l or tab; false for any other key.
  bool move(int key);
  void draw(int width) const;

 private:
  const TuneSettings& settings_;
  const TuneClient& client_;
  int selected_ = 0;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_BUTTONS_PANEL_H_
