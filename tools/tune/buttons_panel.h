// The buttons page of `spcball tune`, in place of the settings: each of the device's twelve
// buttons with what it does for the profile's clients, the ones held down marked as they are
// pressed, and the server's switches that buttons turn; a cursor on one of the buttons.
#ifndef TOOLS_TUNE_BUTTONS_PANEL_H_
#define TOOLS_TUNE_BUTTONS_PANEL_H_

#include <string>

#include "bridges/spnav/button_map.h"
#include "tools/config/serve_settings.h"
#include "tools/tune/tune_client.h"
#include "tools/tune/tune_settings.h"

namespace spcball::tools {

// What the buttons do for the clients of `profile` (empty: those without a profile): the
// profile's own map, else that of [serve.buttons], where every button not named goes to the
// applications.
const spnav::ButtonMap& profileButtons(const ServeSettings& settings, const std::string& profile);

// "translations on  rotations off  dominant axis on", for the bits of wire::SwitchBit.
std::string describeSwitches(std::int32_t switches);

class ButtonsPanel {
 public:
  ButtonsPanel(const TuneSettings& settings, const TuneClient& client);

  // The selected button, 0 to 11.
  int selected() const { return selected_; }
  // Moves the cursor for an arrow key, h, j, k, l or tab; false for any other key.
  bool move(int key);
  void draw(int width) const;

 private:
  // The map the settings' text gives, read again only when the text changed; while the text
  // does not read, the last map that did.
  const spnav::ButtonMap& buttons() const;

  const TuneSettings& settings_;
  const TuneClient& client_;
  int selected_ = 0;
  mutable std::string readText_;
  mutable spnav::ButtonMap buttons_;
  mutable bool read_ = false;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_BUTTONS_PANEL_H_
