// The full-screen view of `spcball tune`: the device's axes beside what the profile's clients
// get, the profile's settings in a grid to move through and change, saving, reverting, and the
// questions a person must answer before something is lost or overwritten.
#ifndef TOOLS_TUNE_TUNE_VIEW_H_
#define TOOLS_TUNE_TUNE_VIEW_H_

#include <string>

#include "bridges/spnav/shaping.h"
#include "host/signal_pipe.h"
#include "tools/tune/tune_client.h"
#include "tools/tune/tune_settings.h"

namespace spcball::tools {

struct TuneViewOptions {
  std::string configPath;
  std::string socketPath;
  std::string asRoot;  // the command run again with sudo, for advice
  bool profileExists = true;
  bool mayChangeSettings = true;
  // In force when the view started: what "discard" goes back to.
  spnav::Shaping startShaping;
  // Set when the file the view saves into is not the one the server reads.
  std::string note;
  // Who runs the server, when it is another user and names the file: saving asks first.
  std::string serverUser;
};

class TuneView {
 public:
  static constexpr int kLeastWidth = 60;
  static constexpr int kLeastHeight = 15;

  enum class Ending { kQuit, kPrintLines };

  TuneView(TuneClient& client, TuneSettings& settings, TuneViewOptions options,
           host::SignalPipe& signals);

  // Until the person quits; the terminal must be one that can show the view.
  Ending run();

 private:
  enum class Mode { kGrid, kHelp, kTyping, kAskQuit, kAskOverwrite, kAskReadOnly, kAskServersFile };

  void draw();
  void drawGrid(int width);
  void drawHelp(int width);
  void drawCell(int row, int column, int width, const SettingCell& cell);
  void handle(int key);
  void handleGrid(int key);
  // Sends the settings to the server when they read and differ from what it has.
  void putInForce();
  void save(bool overwrite);
  void quit();
  void discardAndQuit();
  SettingCell selected() const;
  void say(std::string text, bool error = false);

  TuneClient& client_;
  TuneSettings& settings_;
  const TuneViewOptions options_;
  host::SignalPipe& signals_;
  spnav::Shaping inForce_;
  Mode mode_ = Mode::kGrid;
  int row_ = 1;  // 0: the table's own settings; 1-6: the axes
  int column_ = 0;
  std::string typed_;
  std::string message_;
  bool messageIsError_ = false;
  std::string readOnlyReason_;
  bool serverLost_ = false;
  bool done_ = false;
  bool printLines_ = false;
  bool serversFileConfirmed_ = false;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_VIEW_H_
