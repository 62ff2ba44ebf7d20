/*
 * Gives one program at a time a serial device as a raw byte line, through a table of C callbacks
 * that work on an iqPort. Opening goes from the lock file to the descriptor, the locks, a search
 * for readers and the line settings, and stores the descriptor in port->fd last; -1 there means
 * closed, and control, read and write then fail. The descriptor is non-blocking, so a read returns
 * at once, while writes and drains wait within limits of their own. The termios helpers and
 * readAvailable need only a descriptor or its attributes.
 */
#include "host/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "host/port_access.h"
#include "host/port_lock.h"
#include "iq/iq.h"

namespace spcball::host {
namespace {

using Clock = std::chrono::steady_clock;

// How long a port waits for written bytes to leave before it stops waiting: longer than the
// longest command takes at 1200 bits per second, short enough that a dead line cannot hold up a
// close or a handshake.
constexpr std::chrono::milliseconds kDrainBound{500};
// How long PortWrite waits for a line that takes no byte at all.
constexpr std::chrono::milliseconds kWriteStallBound{2000};

// The B constants are codes that need not equal the rate, hence the pairs. A rate missing here is
// refused by parseLineSettings.
constexpr std::array<std::pair<int, speed_t>, 18> kSpeeds{{{50, B50},
                                                           {75, B75},
                                                           {110, B110},
                                                           {134, B134},
                                                           {150, B150},
                                                           {200, B200},
                                                           {300, B300},
                                                           {600, B600},
                                                           {1200, B1200},
                                                           {1800, B1800},
                                                           {2400, B2400},
                                                           {4800, B4800},
                                                           {9600, B9600},
                                                           {19200, B19200},
                                                           {38400, B38400},
                                                           {57600, B57600},
                                                           {115200, B115200},
                                                           {230400, B230400}}};

std::optional<speed_t> speedFor(int rate) {
  for (const auto& [known, speed] : kSpeeds) {
    if (known == rate) {
      return speed;
    }
  }
  return std::nullopt;
}

std::string systemReason(int error) {
  return std::system_category().message(error);
}

const char* portLabel(const iqPort* port) {
  return port->name != nullptr ? port->name : "(unnamed port)";
}

// Starts from the terminal's present attributes, so what makeRawLine does not touch survives.
// TCSANOW does not wait for queued output, which may then leave at the new rate.
bool applyLineSettings(int fd, const LineSettings& settings, std::string& reason) {
  termios attributes{};
  if (tcgetattr(fd, &attributes) != 0) {
    reason = systemReason(errno);
    return false;
  }
  makeRawLine(attributes, settings);
  if (tcsetattr(fd, TCSANOW, &attributes) != 0) {
    reason = systemReason(errno);
    return false;
  }
  return true;
}

// Waits until the bytes written so far have left the line, or until `bound` has passed; false
// when bytes are still waiting. tcdrain is not used: it has no time limit.
bool drainOutput(int fd, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int pending = 0;
    // A descriptor that cannot tell its queue length counts as drained, since there is nothing to
    // wait on.
    if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending <= 0) {
      return true;
    }
    // Checked after the queue, so that even a bound of zero looks at it once.
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

extern "C" {

static int32_t serialPortOpen(iqPort* port) {
  if (port == nullptr) {
    return 1;
  }
  if (port->fd != -1) {
    return 0;
  }
  if (port->name == nullptr) {
    ErrorF("host: the port has no device path\n");
    return 1;
  }
  try {
    // The lock file is looked at before the open: opening a port raises its modem lines, which
    // could disturb the device of the program that holds it.
    const std::string lockFile = lockFilePath(port->name);
    if (auto owner = lockFileOwner(lockFile, port->name)) {
      const PortHold hold{HoldKind::kLockFile, std::move(owner), lockFile};
      ErrorF("host: cannot open %s: %s\n", port->name, describeHold(hold).c_str());
      return 1;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier and stays on for later reads and
    // writes. O_NOCTTY keeps the device from becoming the controlling terminal, and O_CLOEXEC
    // keeps started programs from inheriting the descriptor and its flock.
    const int fd = open(port->name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const std::string message = describeOpenFailure(port->name, errno);
      ErrorF("%s", message.c_str());
      return 1;
    }
    if (isatty(fd) == 0) {
      ErrorF("host: %s is not a serial port\n", port->name);
      close(fd);
      return 1;
    }
    PortHold hold;
    // Looks at the lock file again, as another program may have taken it since the check above. A
    // refusal leaves nothing taken, so closing is enough.
    if (!lockPort(fd, port->name, hold)) {
      ErrorF("host: cannot open %s: %s\n", port->name, describeHold(hold).c_str());
      close(fd);
      return 1;
    }
    // A program that reads the port without a lock (a `cat`, a terminal program) would take the
    // device's replies, and the device would seem silent.
    if (PortOpeners openers = findPortOpeners(port->name); !openers.readers.empty()) {
      hold = PortHold{HoldKind::kReading, std::move(openers.readers.front()), {}};
      ErrorF("host: cannot open %s: %s\n", port->name, describeHold(hold).c_str());
      unlockPort(fd);
      close(fd);
      return 1;
    }
    ioctl(fd, TIOCEXCL);
    LineSettings settings;
    if (port->settings != nullptr) {
      // Text that does not parse falls back to the defaults here, whereas IQ_PORT_APPLY_SETTINGS
      // refuses it.
      settings = parseLineSettings(port->settings).value_or(LineSettings{});
    }
    std::string reason;
    if (!applyLineSettings(fd, settings, reason)) {
      ErrorF("host: cannot set up %s as a raw serial line: %s\n", port->name, reason.c_str());
      // Exclusive mode and the locks are both given up through the descriptor, so they go before
      // the close.
      ioctl(fd, TIOCNXCL);
      unlockPort(fd);
      close(fd);
      return 1;
    }
    // Some devices draw their power from the modem control lines; a pseudo-terminal has none,
    // so a failure here means nothing.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &lines);
    // Drops what was queued in either direction before the line was set up, so that the first read
    // does not return old bytes.
    tcflush(fd, TCIOFLUSH);
    port->fd = fd;
    return 0;
  } catch (...) {
    return 1;
  }
}

// Closing a closed port succeeds. Nothing is drained here; IQ_PORT_BEFORE_CLOSE does that as a
// separate request.
static int32_t serialPortClose(iqPort* port) {
  if (port == nullptr) {
    return 1;
  }
  if (port->fd == -1) {
    return 0;
  }
  // Exclusive mode outlives this descriptor when another one stays open on the terminal (a
  // simulator holding its own end, say); clearing it lets the next open succeed.
  ioctl(port->fd, TIOCNXCL);
  try {
    // Must come before close: unlockPort finds the lock file by descriptor number, which another
    // open could reuse once it is free.
    unlockPort(port->fd);
  } catch (...) {
    // The lock file stays behind; the next opener finds it stale once this process has gone.
  }
  close(port->fd);
  port->fd = -1;
  return 0;
}

static int32_t serialPortControl(iqPort* port, int32_t code, void* argument) {
  if (port == nullptr || port->fd == -1) {
    return 1;
  }
  try {
    switch (code) {
      case IQ_PORT_APPLY_SETTINGS: {
        const char* text = static_cast<const char*>(argument);
        // The whole text is parsed before the line is touched, so unsupported settings leave the
        // port as it was.
        const auto settings = text != nullptr ? parseLineSettings(text) : std::nullopt;
        if (!settings) {
          ErrorF("host: %s: unsupported line settings \"%s\"\n", portLabel(port),
                 text != nullptr ? text : "(none)");
          return 1;
        }
        std::string reason;
        if (!applyLineSettings(port->fd, *settings, reason)) {
          ErrorF("host: %s: cannot apply line settings \"%s\": %s\n", portLabel(port), text,
                 reason.c_str());
          return 1;
        }
        return 0;
      }
      case IQ_PORT_BEFORE_CLOSE:
        // Output is discarded only when it would not leave: on a pseudo-terminal "output" is
        // the other end's unread input, and flushing it would take bytes already delivered.
        if (!drainOutput(port->fd, kDrainBound)) {
          tcflush(port->fd, TCOFLUSH);
        }
        tcflush(port->fd, TCIFLUSH);
        return 0;
      // The input is flushed after the drain, so replies that arrive while commands are still
      // leaving are dropped too. Output still queued after the bound is kept, unlike before a
      // close.
      case IQ_PORT_HANDSHAKE:
        drainOutput(port->fd, kDrainBound);
        tcflush(port->fd, TCIFLUSH);
        return 0;
      default:
        ErrorF("host: %s: unknown port request %d\n", portLabel(port), static_cast<int>(code));
        return 1;
    }
  } catch (...) {
    return 1;
  }
}

// Fills the two table slots between control and read; calling either one fails.
static int32_t serialPortReserved(iqPort*) {
  return 1;
}

static int32_t serialPortRead(iqPort* port, int32_t* length, void* buffer) {
  if (length == nullptr) {
    return 1;
  }
  // `length` carries the buffer size in and the byte count out; it is zeroed at once so that the
  // failures below report no bytes.
  const int32_t capacity = *length;
  *length = 0;
  if (port == nullptr || port->fd == -1) {
    return 1;
  }
  if (capacity <= 0) {
    return 0;
  }
  if (buffer == nullptr) {
    return 1;
  }
  const ReadOutcome outcome = readAvailable(
      port->fd, std::span(static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(capacity)));
  *length = static_cast<int32_t>(outcome.count);
  // An idle line is a success with a length of 0; only a port that is gone gives 1.
  return outcome.status == ReadOutcome::Status::kGone ? 1 : 0;
}

// Keeps writing until all bytes are accepted, the line stalls or an error comes. `length` returns
// the bytes accepted even on failure: if 60 of 100 go out before a stall, it is 60 and the result
// is 1.
static int32_t serialPortWrite(iqPort* port, int32_t* length, const void* bytes) {
  if (length == nullptr) {
    return 1;
  }
  const int32_t requested = *length;
  *length = 0;
  if (port == nullptr || port->fd == -1 || requested < 0 || (requested > 0 && bytes == nullptr)) {
    return 1;
  }
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  int32_t sent = 0;
  // The stall limit runs from the last accepted byte, not from the start, so a slow line that
  // keeps moving may take longer than two seconds in all.
  auto lastProgress = Clock::now();
  while (sent < requested) {
    const ssize_t n = write(port->fd, data + sent, static_cast<std::size_t>(requested - sent));
    if (n > 0) {
      sent += static_cast<int32_t>(n);
      lastProgress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      // If the last byte went 300 ms ago, poll may wait 1700 ms more. Less than a millisecond left
      // is cut to 0 and ends the write.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          lastProgress + kWriteStallBound - Clock::now());
      if (left.count() <= 0) {
        ErrorF("host: %s takes no more bytes; %d of %d written\n", portLabel(port),
               static_cast<int>(sent), static_cast<int>(requested));
        break;
      }
      pollfd writable{port->fd, POLLOUT, 0};
      // The result is not needed: the next write shows whether there is room, or fails with the
      // reason.
      poll(&writable, 1, static_cast<int>(left.count()));
      continue;
    }
    // Saved first, because building the message may change errno.
    const int error = errno;
    try {
      ErrorF("host: writing to %s failed: %s\n", portLabel(port), systemReason(error).c_str());
    } catch (...) {
    }
    break;
  }
  *length = sent;
  return sent == requested ? 0 : 1;
}

}  // extern "C"

// Filled by position, so the order must follow the fields of iqPortOps.
const iqPortOps kSerialPortOps{serialPortOpen,     serialPortClose,    serialPortControl,
                               serialPortReserved, serialPortReserved, serialPortRead,
                               serialPortWrite};

}  // namespace

// Reads data bits, parity, stop bits, a comma and the rate: "7E2,1200" gives 7, 'E', 2 and 1200.
// Lower-case parity letters and rates outside kSpeeds, such as "8N1,9601", are refused.
std::optional<LineSettings> parseLineSettings(std::string_view text) {
  // Five characters make the fixed positions valid and leave at least one digit for the rate.
  if (text.size() < 5 || text[3] != ',') {
    return std::nullopt;
  }
  LineSettings settings;
  if (text[0] < '5' || text[0] > '8') {
    return std::nullopt;
  }
  settings.dataBits = text[0] - '0';
  if (text[1] != 'N' && text[1] != 'E' && text[1] != 'O') {
    return std::nullopt;
  }
  settings.parity = text[1];
  if (text[2] != '1' && text[2] != '2') {
    return std::nullopt;
  }
  settings.stopBits = text[2] - '0';
  const std::string_view digits = text.substr(4);
  // from_chars would take a minus sign and stop quietly at the first other character, reading
  // "9600x" as 9600.
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), settings.rate);
  if (error != std::errc{} || !speedFor(settings.rate)) {
    return std::nullopt;
  }
  return settings;
}

// dataBits must be 5 to 8, as it picks from kSizes unchecked; parseLineSettings yields nothing
// else.
void makeRawLine(termios& attributes, const LineSettings& settings) {
  cfmakeraw(&attributes);
  attributes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  // The format bits are only added below, so old ones must go first: a line changed from 7E2 to
  // 8N1 would otherwise keep its parity and second stop bit.
  attributes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem status lines, so a device that raises no carrier still works; HUPCL
  // lowers the control lines at the last close.
  attributes.c_cflag |= CREAD | CLOCAL | HUPCL;
  static constexpr std::array<tcflag_t, 4> kSizes{CS5, CS6, CS7, CS8};
  attributes.c_cflag |= kSizes[static_cast<std::size_t>(settings.dataBits - 5)];
  if (settings.parity != 'N') {
    attributes.c_cflag |= PARENB;
    // PARENB alone means even parity. As cfmakeraw clears PARMRK, a byte with bad parity reads as
    // 0, or is dropped if IGNPAR is set.
    attributes.c_iflag |= INPCK;
    if (settings.parity == 'O') {
      attributes.c_cflag |= PARODD;
    }
  }
  if (settings.stopBits == 2) {
    attributes.c_cflag |= CSTOPB;
  }
  // With a minimum of one byte, an idle non-blocking read fails with EAGAIN instead of returning
  // 0, which readAvailable takes for a lost device.
  attributes.c_cc[VMIN] = 1;
  attributes.c_cc[VTIME] = 0;
  const speed_t speed = speedFor(settings.rate).value_or(B9600);
  cfsetispeed(&attributes, speed);
  cfsetospeed(&attributes, speed);
}

// Uses the terminal's line mode to gather packets: bytes are held back until a carriage return
// arrives, and a read returns at most one packet. Rate and character format stay as they are.
void makePacketLine(termios& attributes) {
  attributes.c_lflag |= ICANON;
  attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
  // These would alter the packet: ICRNL and IGNCR change or drop the closing carriage return,
  // INLCR makes a false one, and ISTRIP cuts the eighth bit.
  attributes.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF);
#ifdef IUCLC
  attributes.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
  // In line mode these characters edit or end the input, so a data byte equal to one, such as 0x7F
  // for erase, would be swallowed. Disabled, they pass as data.
  for (const int special : {VEOF, VEOL2, VERASE, VKILL, VWERASE, VREPRINT, VLNEXT, VINTR, VQUIT,
                            VSUSP, VSTART, VSTOP}) {
    attributes.c_cc[special] = _POSIX_VDISABLE;
  }
#ifdef VDISCARD
  attributes.c_cc[VDISCARD] = _POSIX_VDISABLE;
#endif
  // The carriage return is delivered as the packet's last byte. A newline still ends a line too,
  // as line mode has it built in.
  attributes.c_cc[VEOL] = '\r';
}

// Applying line settings afterwards returns the terminal to raw mode, so this has to be called
// again after them.
bool enablePacketReads(int fd) {
  termios attributes{};
  if (tcgetattr(fd, &attributes) != 0) {
    return false;
  }
  makePacketLine(attributes);
  return tcsetattr(fd, TCSANOW, &attributes) == 0;
}

const iqPortOps& serialPortOps() {
  return kSerialPortOps;
}

ReadOutcome readAvailable(int fd, std::span<std::uint8_t> buffer) noexcept {
  // A read of no bytes returns 0, which would look like a lost device below.
  if (buffer.empty()) {
    return {};
  }
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      return {ReadOutcome::Status::kData, static_cast<std::size_t>(n), 0};
    }
    if (n == 0) {
      // An error value of 0 marks a hangup or end of file; a failed read carries its errno
      // instead.
      return {ReadOutcome::Status::kGone, 0, 0};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {ReadOutcome::Status::kNothing, 0, 0};
    }
    return {ReadOutcome::Status::kGone, 0, errno};
  }
}

}  // namespace spcball::host
