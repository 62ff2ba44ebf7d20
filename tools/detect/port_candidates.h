// The serial ports `spcball detect` looks at: the ones named, or those the system has.
#ifndef TOOLS_DETECT_PORT_CANDIDATES_H_
#define TOOLS_DETECT_PORT_CANDIDATES_H_

#include <functional>
#include <string>
#include <vector>

namespace spcball::tools {

struct PortCandidate {
  std::string path;      // as shown to the user and handed to the driver
  bool builtIn = false;  // a port of the machine itself (ttyS*), not a USB-serial adapter
  bool probe = true;     // false: listed, not probed
};

// Where ports are found, so that tests can lay out a device folder of their own.
struct PortSources {
  std::string devices = "/dev";
  // Whether the built-in port at this path is there: the kernel makes a ttyS node for every
  // port it might have, most of them of the type "unknown", which means no port.
  std::function<bool(const std::string& path)> builtInPortPresent;
};

// The system's own answer for builtInPortPresent: the port type in /sys/class/tty/NAME/type
// (the type TIOCGSERIAL reports, readable without opening the port, which would raise its
// modem lines), else TIOCGSERIAL itself.
bool kernelReportsPort(const std::string& path);

// The named ports, in order, each once; with none, the USB-serial adapters (the stable names
// under serial/by-id first, then ttyUSB* and ttyACM* that no stable name leads to), then the
// built-in ports that are there, probed only with `all`: a reset sent to a modem or a GPS on
// one could upset it. A port reached by two names is listed once, under the first.
std::vector<PortCandidate> findPortCandidates(const std::vector<std::string>& named, bool all,
                                              const PortSources& sources);

}  // namespace spcball::tools

#endif  // TOOLS_DETECT_PORT_CANDIDATES_H_
