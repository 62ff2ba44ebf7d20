// Saving from `spcball tune`'s view: it asks first where the file changed since the view read
// it, where a server run by another user named it, or where it cannot be written; writes the
// new text only once it reads back as the view shows it; then has the server read it again.
#ifndef TOOLS_TUNE_TUNE_SAVING_H_
#define TOOLS_TUNE_TUNE_SAVING_H_

#include <string>

#include "tools/tune/tune_client.h"
#include "tools/tune/tune_settings.h"
#include "tools/tune/tune_state.h"

namespace spcball::tools {

class TuneSaving {
 public:
  TuneSaving(TuneClient& client, TuneSettings& settings, TuneState& state,
             const TuneViewOptions& options);

  // Saves, or asks the question that must be answered first (the state's mode says which).
  // `overwrite`: the person said to put the changes into the file as it is now.
  void save(bool overwrite);

 private:
  // The changes put onto the file as it is now when someone else changed it: false, having
  // said why or asked whether to, when saving cannot go on yet.
  bool ontoTheFileAsItIs(bool overwrite);
  void haveTheServerReadIt(const spnav::Shaping& saved);

  TuneClient& client_;
  TuneSettings& settings_;
  TuneState& state_;
  const TuneViewOptions& options_;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_SAVING_H_
