// The server's own switches over the device's motion, turned by buttons mapped to them:
// translations and rotations on and off, and the dominant axis, which keeps in each group of
// three axes (x, y, z and a, b, c) only the one pushed furthest. They act on the device's values
// before any client's shaping, for every client, on top of the driver's own options (with the
// driver's TransEnable off, turning translations on here brings none back).
#ifndef BRIDGES_SPNAV_MOTION_MODES_H_
#define BRIDGES_SPNAV_MOTION_MODES_H_

#include <string>

#include "bridges/spnav/button_map.h"
#include "bridges/spnav/protocol.h"
#include "bridges/spnav/shaping.h"

namespace spcball::spnav {

struct MotionModes {
  bool translations = true;
  bool rotations = true;
  bool dominantAxis = false;

  // Turns the switch of a toggle action over, and answers how it stands now, for the log
  // ("translations off"). Other actions change nothing and answer empty.
  std::string toggle(ButtonAction action);
  // Whether every axis passes as the device gave it.
  bool passesAll() const { return translations && rotations && !dominantAxis; }
  Axes filtered(const Axes& device) const;

  friend bool operator==(const MotionModes&, const MotionModes&) = default;
};

// The switches as a tuning client reads them (wire::SwitchBit).
std::int32_t switchBits(const MotionModes& modes);

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_MOTION_MODES_H_
