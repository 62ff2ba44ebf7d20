// The desktop part's connection to a running `spcball serve`: it attaches as the server's one
// button client, tells it the focus, and gets the chords of the buttons mapped to keys
// (bridges/spnav/protocol.h).
#ifndef TOOLS_DESKTOP_DESKTOP_CLIENT_H_
#define TOOLS_DESKTOP_DESKTOP_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridges/spnav/protocol.h"
#include "bridges/spnav/server_connection.h"
#include "tools/desktop/chord_keys.h"

namespace spcball::desktop {

namespace wire = spnav::wire;

struct Chord {
  bool press = false;
  int button = 0;
  std::vector<KeySym> keys;
};

class DesktopClient {
 public:
  enum class Attach { kAttached, kNotPermitted, kNotUnderstood, kConnectionLost };

  // Connected to the server at `socketPath`, speaking version 1. Throws std::runtime_error,
  // whose message says what failed ("No such file or directory").
  explicit DesktopClient(const std::string& socketPath);
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  // Waits for the server's answer.
  Attach attach();
  // Sends the focus (tools/desktop/focus_names.h) without waiting: the answer comes with the
  // chords. False once the connection has ended.
  bool sendFocus(const std::string& focus);
  // Takes what has arrived without waiting: the chords, in order. False once the server has
  // closed the connection (the chords that came before are still given).
  bool receive(std::vector<Chord>& chords);
  // Readable when something arrived or the connection ended.
  int descriptor() const { return connection_.descriptor(); }

 private:
  // The whole records in the buffer: chords into `chords`, answers noted; the reply to
  // `awaited` when it came.
  std::optional<wire::Request> take(std::vector<Chord>& chords, std::uint32_t awaited);

  spnav::ServerConnection connection_;
  std::vector<Chord> early_;
};

}  // namespace spcball::desktop

#endif  // TOOLS_DESKTOP_DESKTOP_CLIENT_H_
