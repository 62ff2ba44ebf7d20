// The simulated device's end of a pseudo-terminal pair: the host opens the slave as it would a
// serial port, the device reads and writes the master.
#ifndef SIM_TERMINAL_H_
#define SIM_TERMINAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace spcball::sim {

// The device keeps a slave descriptor of its own open for the terminal's whole life. Without it the
// master would report a hang-up for as long as no host has the terminal open, so a device waiting
// for a host could only poll; with it the master stays quiet, and the host's closing is seen
// through an inotify watch on the slave's node instead.
class PseudoTerminal {
 public:
  // A new pair in raw mode at 9600 bits per second, the state of a serial port nobody has set up.
  // `asSerialPort`: the slave belongs to the group dialout with mode 0660, as a serial port does.
  static std::unique_ptr<PseudoTerminal> open(std::string& error, bool asSerialPort = false);

  // Closes the master, which hangs the terminal up for every host that still has it open: their
  // reads see end of file, their writes EIO, their polls POLLHUP. The slave's node disappears.
  ~PseudoTerminal();

  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int masterFd() const { return master_; }
  // Readable when a host has closed the terminal; -1 when the watch could not be set up.
  int closeWatchFd() const { return closeWatch_; }

  // Reads the watch's pending events; true if any host closed the terminal since the last call.
  // A close also ends exclusive mode, as a port's last close does.
  bool takeHostClosed();

  // Discards what the device wrote and no host has read yet: a real line loses what arrives
  // while nobody listens, and a reset wipes the device's output.
  void discardUnread();

  // The rate the host set on the line, in bits per second; 0 if it cannot be told.
  int bitRate() const;

 private:
  PseudoTerminal() = default;

  int master_ = -1;
  int ownSlave_ = -1;
  int closeWatch_ = -1;
  std::string slavePath_;
};

}  // namespace spcball::sim

#endif  // SIM_TERMINAL_H_
