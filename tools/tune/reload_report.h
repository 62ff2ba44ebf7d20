// What `spcball tune` says once it has saved the file, by what the server answered when asked
// to read it again.
#ifndef TOOLS_TUNE_RELOAD_REPORT_H_
#define TOOLS_TUNE_RELOAD_REPORT_H_

#include <string>

#include "tools/tune/tune_client.h"

namespace spcball::tools {

struct ReloadReport {
  std::string text;
  bool error = false;
};

// `answer`: the server's answer, or kConnectionLost when it had gone before the save; `path`:
// the file saved; `asRoot`: the command to run with sudo, for advice.
ReloadReport reportReload(TuneClient::Result answer, const std::string& path,
                          const std::string& asRoot);

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_RELOAD_REPORT_H_
