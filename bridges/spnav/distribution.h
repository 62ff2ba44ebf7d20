// The device's records on their way to the clients: the settings in force (the device, the
// shaping and the profiles that the sessions' shaping points into, the button maps), each
// session's shaping chosen anew when they change, and each record offered to every client still
// served, or, for a button the map keeps from the applications, to the desktop client or to no
// client at all (desktop_buttons.h).
#ifndef BRIDGES_SPNAV_DISTRIBUTION_H_
#define BRIDGES_SPNAV_DISTRIBUTION_H_

#include <functional>
#include <span>
#include <string>

#include "bridges/spnav/client.h"
#include "bridges/spnav/desktop_buttons.h"
#include "bridges/spnav/inbox.h"
#include "bridges/spnav/program_names.h"
#include "bridges/spnav/session.h"
#include "bridges/spnav/translator.h"
#include "bridges/spnav/tuning.h"

namespace spcball::spnav {

class Distribution {
 public:
  // `tuning` and `buttons` must outlive the distribution.
  Distribution(Inbox::Settings settings, std::function<void(const std::string&)> log,
               ProgramNames programNames, const TuningHooks& tuning, DesktopButtons& buttons);

  // What the sessions' requests read and their shaping is chosen from.
  SessionContext context() const;
  // For a client that has not been given a name or a program yet.
  const Shaping& shaping() const { return settings_.shaping; }

  // Puts `settings` in force: every session chooses its shaping anew, before any record, since
  // they still point into the profiles replaced.
  void replace(Inbox::Settings settings, Clients& clients);
  // Offers the records to every client still served, shaped for each; a client whose queue
  // overflows with them is to go.
  void distribute(std::span<const DeviceRecord> records, Clients& clients);

 private:
  Inbox::Settings settings_;
  std::function<void(const std::string&)> log_;
  ProgramNames programNames_;
  const TuningHooks& tuning_;
  DesktopButtons& buttons_;
};

}  // namespace spcball::spnav

#endif  // BRIDGES_SPNAV_DISTRIBUTION_H_
