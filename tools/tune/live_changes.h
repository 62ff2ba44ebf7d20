// `spcball tune`'s changes put in force at the server as they are made, so that the profile's
// clients get them at once, and taken back when the person discards them.
#ifndef TOOLS_TUNE_LIVE_CHANGES_H_
#define TOOLS_TUNE_LIVE_CHANGES_H_

#include "tools/tune/tune_client.h"
#include "tools/tune/tune_settings.h"
#include "tools/tune/tune_state.h"

namespace spcball::tools {

// What the view says once the server has gone.
inline constexpr const char* kServerGoneMessage =
    "the server went away: changes are no longer live; s saves them, q quits";

class LiveChanges {
 public:
  LiveChanges(TuneClient& client, TuneSettings& settings, TuneState& state,
              const TuneViewOptions& options);

  // Takes what the server sent since the last frame, and notes it when the server has gone.
  void receive();
  // Sends the settings to the server when they read and differ from what it has.
  void putInForce();
  // Drops the changes not saved, gives the clients back what they had before them, and ends
  // the view.
  void discardAndQuit();

 private:
  TuneClient& client_;
  TuneSettings& settings_;
  TuneState& state_;
  const TuneViewOptions& options_;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_LIVE_CHANGES_H_
