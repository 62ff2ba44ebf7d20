// What a device said when it was reset, as the port delivered it. A reset handshake writes the
// reset command and reads the device's reply once; the host records that read, so that a
// program can show or log the device's own lines ("Firmware version ...") whatever the driver
// made of them.
#ifndef HOST_HANDSHAKE_REPLY_H_
#define HOST_HANDSHAKE_REPLY_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "iq/iq.h"

namespace spcball::host {

// The lines of a reply that a person can read: each run of bytes ended by a CR or an LF, with
// blanks at either end trimmed. A run that holds any other control byte or a byte outside ASCII
// is line noise and is left out, as are empty runs and a last run that no CR or LF ends (the
// read may have cut it short).
std::vector<std::string> printableReplyLines(std::span<const std::uint8_t> bytes);

// While it lives, records the reply of every reset handshake run on `port`: what the first read
// after the handshake's first write delivered. A handshake is known by the IQ_PORT_HANDSHAKE
// request that comes before it (and after it, when it succeeds). Works by putting its own
// operations in front of the port's: it takes over the port record's `ops` and `hostData`, and
// gives them back when it goes. Used on the port's thread only, like the port itself.
class HandshakeReplyRecorder {
 public:
  explicit HandshakeReplyRecorder(iqPort& port);
  ~HandshakeReplyRecorder();
  HandshakeReplyRecorder(const HandshakeReplyRecorder&) = delete;
  HandshakeReplyRecorder& operator=(const HandshakeReplyRecorder&) = delete;

  // One entry per handshake that got as far as its reply read, oldest first; an entry may be
  // empty (the device said nothing).
  const std::vector<std::vector<std::uint8_t>>& replies() const { return replies_; }

 private:
  friend struct HandshakeReplyOps;

  iqPort& port_;
  const iqPortOps* inner_;
  void* innerHostData_;
  int writesSinceHandshakeMark_ = 0;
  bool replyReadDue_ = false;
  std::vector<std::vector<std::uint8_t>> replies_;
};

}  // namespace spcball::host

#endif  // HOST_HANDSHAKE_REPLY_H_
