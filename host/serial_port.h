// The port operations over a POSIX terminal device: a serial port, a USB-serial adapter or the
// slave side of a pseudo-terminal.
//
// The line runs raw, with no flow control of either kind, so the driver sees every byte that
// arrives, XON and XOFF among them. While it is open the port is held in exclusive mode and under
// the advisory locks serial programs respect (host/port_lock.h), so that no second program, root
// included, steals bytes from it; a port another program holds so is not opened.
#ifndef HOST_SERIAL_PORT_H_
#define HOST_SERIAL_PORT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <termios.h>

#include "iq/iq.h"

namespace spcball::host {

// A line-settings text "8N1,9600" read into its parts: data bits (5 to 8), parity (N, E or O),
// stop bits (1 or 2) in the first three characters, a comma, then the rate in decimal digits.
struct LineSettings {
  int dataBits = 8;
  char parity = 'N';
  int stopBits = 1;
  int rate = 9600;
  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// The settings a text names, or nothing when the text is malformed or names a rate the
// terminal layer has no speed for.
std::optional<LineSettings> parseLineSettings(std::string_view text);

// Makes `attributes` those of a raw line with `settings`, as PortOpen and PortControl apply them:
// no echo, line editing, translation of CR and NL or signals; no flow control in software (IXON,
// IXOFF, IXANY) or hardware (CRTSCTS); CLOCAL, as the device drives no carrier line; VMIN 1 and
// VTIME 0, so that on a non-blocking descriptor a read that finds nothing fails with EAGAIN and
// a read of 0 bytes means the line has hung up. `settings` must have come from parseLineSettings.
void makeRawLine(termios& attributes, const LineSettings& settings);

// Makes the raw line of `attributes` deliver its input a packet at a time: the terminal layer's
// line mode, with CR ending a line (LF ends one as well, as it always does there) and every other
// special character, echo and translation off, so that no byte is changed, dropped or added and a
// reader is woken once the bytes up to a CR have arrived, not for every byte. A read then delivers
// the bytes up to and including the first CR or LF, or what fills its buffer; the bytes after it
// wait for the next CR. Lines of more than 4095 bytes without a CR or LF lose bytes in the
// terminal layer; a Spaceball's packet is at most 1024.
void makePacketLine(termios& attributes);

// Switches the open port `fd` to packet reads (makePacketLine); false, with errno set, when the
// terminal refuses. Bytes that have arrived but not been read are delivered with the next CR.
// Applying line settings (IQ_PORT_APPLY_SETTINGS, as the driver's Enable does) and opening the
// port make it raw again, so that the driver's own reads (PortRead) always see every byte that
// has arrived.
bool enablePacketReads(int fd);

// The port operations. PortOpen opens `name` and applies the port's `settings` text (8N1 at
// 9600 when it has none that reads); on a port that is open already it does nothing and answers
// 0. The other operations do nothing on a closed port: PortClose answers 0, the rest 1.
//
// Results: 0 for success, 1 for failure, with a log line for each failure a driver would not
// otherwise explain (open, with advice from host/port_access.h; a port held by another program;
// unsupported settings; a line that stopped taking bytes).
//
// PortControl codes:
//   IQ_PORT_APPLY_SETTINGS: applies the line-settings text in the argument; refuses (1, log line)
//     a text that does not read.
//   IQ_PORT_BEFORE_CLOSE: waits a bounded time for written bytes to leave (so that the last
//     command reaches the device), discards what did not leave in that time, so that the close
//     cannot hang on output the line will not take, and discards unread input.
//   IQ_PORT_HANDSHAKE: lets written bytes leave the line (bounded wait), then discards every byte
//     received and not yet read. Before a reset this removes stale packets and noise, so the reply
//     read sees only the reply; after the setup commands it leaves the packet path a clean start.
//     Output is never discarded here: it is the device's commands.
// PortRead: delivers what has arrived, up to `*length`, without waiting; `*length` is never
// negative. Answers 1 when the line has gone (hang-up, end of file, I/O error).
// PortWrite: writes all `*length` bytes, retrying short writes, interruptions and a full output
// buffer; gives up (1, log line) when the line takes no byte for 2 s or fails. `*length` tells
// how many bytes were written.
const iqPortOps& serialPortOps();

// One non-blocking read of a port descriptor, as the event loop and PortRead do it.
struct ReadOutcome {
  enum class Status {
    kData,     // `count` bytes were delivered
    kNothing,  // nothing has arrived
    kGone      // the line has gone; `error` holds the errno value, 0 for end of file
  };
  Status status = Status::kNothing;
  std::size_t count = 0;
  int error = 0;
};
ReadOutcome readAvailable(int fd, std::span<std::uint8_t> buffer) noexcept;

}  // namespace spcball::host

#endif  // HOST_SERIAL_PORT_H_
