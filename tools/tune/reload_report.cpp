/*
 * Maps the server's answer after a save to one line of text, which begins with the saved path in
 * every case because the save stands whatever the server said.
 */
#include "tools/tune/reload_report.h"

#include "tools/tune/tune.h"

namespace spcball::tools {

ReloadReport reportReload(TuneClient::Result answer, const std::string& path,
                          const std::string& asRoot) {
  const std::string saved = "saved to " + path;
  switch (answer) {
    case TuneClient::Result::kDone:
      return {saved + "; the server reads it again", false};
    case TuneClient::Result::kNotPermitted:
      return {saved + ", but " + notPermittedMessage(asRoot), true};
    case TuneClient::Result::kRefused:
      return {saved +
                  "; the server cannot read it again by itself: reload it (`systemctl reload "
                  "spcball`)",
              true};
    // A lost server is no error: the file is saved all the same.
    case TuneClient::Result::kConnectionLost:
      break;
  }
  return {saved + "; the server is gone", false};
}

}  // namespace spcball::tools
