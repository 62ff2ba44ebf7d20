// `spcball tune`'s connection to a running server: the tuning requests of
// bridges/spnav/protocol.h, and the device's values and a profile's shaped ones as they come.
#ifndef TOOLS_TUNE_TUNE_CLIENT_H_
#define TOOLS_TUNE_TUNE_CLIENT_H_

#include <sys/types.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bridges/spnav/protocol.h"
#include "bridges/spnav/server_connection.h"
#include "bridges/spnav/shaping.h"
#include "bridges/spnav/translator.h"

namespace spcball::tools {

namespace wire = spnav::wire;

class TuneClient {
 public:
  enum class Result { kDone, kRefused, kNotPermitted, kConnectionLost };

  // Connected to the server at `socketPath`, speaking version 1. Throws std::runtime_error,
  // whose message says what failed ("connect: No such file or directory").
  explicit TuneClient(const std::string& socketPath);
  TuneClient(const TuneClient&) = delete;
  TuneClient& operator=(const TuneClient&) = delete;

  struct Watched {
    bool profileExists = false;
    bool mayChangeSettings = false;
    spnav::Shaping shaping;  // in force for the profile's clients now
  };
  // Watches the profile named `profile` (empty: the [serve] shaping); nothing when the server
  // does not answer as one that can be tuned.
  std::optional<Watched> watch(const std::string& profile);
  // The file a reload reads, empty when the server knows none; nothing when it does not answer.
  std::optional<std::string> configFile();
  // Puts `shaping` in force for the watched profile's clients.
  Result apply(const spnav::Shaping& shaping);
  // Has the server read its configuration again.
  Result reload();

  // Takes what has arrived without waiting. False once the server has closed the connection.
  bool receive();
  // The last values seen since the watch began, if any.
  const std::optional<spnav::Axes>& deviceAxes() const { return device_; }
  const std::optional<spnav::Axes>& shapedAxes() const { return shaped_; }
  // The buttons held down now (bit n: button n, 0 to 11), as far as the presses seen tell.
  const std::bitset<spnav::kButtonCount>& pressedButtons() const { return pressed_; }
  // The server's switches (wire::SwitchBit), asked again after every press, which may turn one.
  std::int32_t switches() const { return switches_; }
  bool connected() const { return connection_.open(); }
  // The user the server runs as, as the system tells it; nothing when it does not.
  std::optional<uid_t> serverUser() const;

 private:
  // Sends `request` and waits for its reply, taking the events that come before it.
  std::optional<wire::Request> exchange(const wire::Request& request);
  Result status(const std::optional<wire::Request>& reply) const;
  // Takes the whole records in the buffer up to the reply to `awaited`, and answers it if it
  // came; the values of events are kept, other replies dropped.
  std::optional<wire::Request> takeRecords(std::uint32_t awaited);

  spnav::ServerConnection connection_;
  std::optional<spnav::Axes> device_;
  std::optional<spnav::Axes> shaped_;
  std::bitset<spnav::kButtonCount> pressed_;
  std::int32_t switches_ = 0;
  bool pressSeen_ = false;
};

}  // namespace spcball::tools

#endif  // TOOLS_TUNE_TUNE_CLIENT_H_
