// What `spcball serve --check-config` prints: the shaping every client gets, without a profile
// and with each profile, axis by axis, so that a user can see what an application will receive
// without starting it.
#ifndef TOOLS_CONFIG_SHAPING_REPORT_H_
#define TOOLS_CONFIG_SHAPING_REPORT_H_

#include <string>
#include <vector>

#include "bridges/spnav/profiles.h"
#include "bridges/spnav/shaping.h"

namespace spcball::tools {

// `profiles` in the order readServeSettings gives them (most specific first). Lines end in
// newlines.
std::string shapingReport(const spnav::Shaping& global,
                          const std::vector<spnav::Profile>& profiles);

}  // namespace spcball::tools

#endif  // TOOLS_CONFIG_SHAPING_REPORT_H_
