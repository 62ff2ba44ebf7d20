// A simulated Spaceball on a pseudo-terminal. A host opens devicePath() as it would the serial
// port of a real device and speaks to it as to one:
//
// - "\r@RESET\r" resets the device. It drops whatever it was sending, together with what the host
//   has not read yet, and about 20 ms later answers with its start-up banner. Every reset starts
//   the demonstration or script again from its beginning.
// - It then waits for the six setup commands (CB, MSS, P, FT, FB, FR). Every command other than
//   the reset is recorded in stats().setupCommands.
// - 400 ms after the last of the six it starts sending: far enough behind the host's setup that
//   its bring-up has finished reading the line. Motion packets are numbered from 1 after each
//   reset in the field hosts do not read.
// - When a host closes the terminal the device stops and forgets the host: nothing it sends
//   reaches the next one, which has to reset it again (as the host's bring-up does after every
//   open). Any program's closing of the terminal counts, even if another still has it open.
//
// Output is paced to the rate the host set on the terminal (10 bits per byte, 9600 bits per
// second until a host sets another), unless options say otherwise; a device given a rate of its
// own garbles what it sends while the host's rate differs. Scripts and the demonstration
// keep their own timing either way; see sim/script.h for the script format.
#ifndef SIM_SIMULATOR_H_
#define SIM_SIMULATOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/packets.h"

namespace spcball::sim {

// Noise and overlong runs travel only while the device is sending packets, between packets, and
// never start a packet of a known type: they end in a CR and hold no "D", "." or "K", so a host's
// framing drops them and the packets around them arrive whole. Dropped bytes, by contrast, damage
// the packets they belong to.
struct FaultOptions {
  double noiseBytesPerSecond = 0;    // random bytes injected between packets, in bursts of 1 to 8
  double dropProbability = 0;        // each byte of a packet lost with this probability
  double overlongRunsPerMinute = 0;  // runs of 2000 bytes without a CR
  bool resetReplyMissing = false;    // never answer a reset
  // Added to the device's 20 ms before it answers a reset. The host reads the answer 500 ms after
  // its reset, so a delay that keeps the banner's first 14 bytes from arriving by then (past
  // about 460 ms at 9600 bits per second) makes it miss the reply.
  std::chrono::milliseconds resetReplyDelay{0};
  // 0: never unplug. Otherwise the device is unplugged this long after each plugging in: its
  // terminal hangs up and devicePath() disappears until it is plugged in again, on a new
  // terminal behind the same path.
  std::chrono::milliseconds unplugEvery{0};
  std::chrono::milliseconds unplugFor{2000};  // how long the device stays unplugged
  std::uint32_t seed = 1;                     // for the noise, the run bytes and the drops
};

// Called on the simulator's thread right after the write() that carried a packet's last byte (its
// CR), with the packet as it was queued (motion packets numbered) and the time that write()
// returned. It must be quick and must not block: the line waits for it.
using PacketSentHook =
    std::function<void(const Packet& packet, std::chrono::steady_clock::time_point written)>;

struct SimulatorOptions {
  std::optional<std::string> scriptPath;  // else the built-in demonstration
  // The device's own line rate, in bits per second. While the host's terminal is set to another
  // rate, what the device sends reaches the host as the framing noise a receiver at that rate
  // would make of it (sim/rate_mismatch.h), with the receiver's timing drawn from the seed; the
  // device still understands the host at any rate. None: the device follows the host's rate.
  std::optional<int> lineRate;
  bool paced = true;  // pace output to the line rate the host set; else write as fast as the
                      // terminal takes it (pauses in the script still hold)
  // With pacing: one write() per byte at the moment its last bit would leave, as a UART without
  // a receive FIFO hands bytes on, instead of one write() per slice of about 5 ms of line time.
  bool bytePacing = false;
  PacketSentHook onPacketSent;  // may be empty
  bool loop = true;             // play the demonstration or script again at its end
  // The device path as a link of this name (such as /dev/spaceball) instead of one in a
  // temporary folder of its own, and each terminal behind it open to the group dialout (mode
  // 0660) as a serial port is: so that a service, which sees neither the user's temporary folder
  // nor a terminal of the tty group, can use the device.
  std::optional<std::string> linkPath;
  FaultOptions faults;
};

struct SimulatorStats {
  std::uint64_t packetsSent = 0;     // "D", "." and "K" packets written out (what drops left)
  std::uint64_t bytesSent = 0;       // every byte written, banners and faults included
  std::uint64_t resetsAnswered = 0;  // banners written whole
  std::uint64_t unplugs = 0;
  // Every command but the reset, as received, printable ASCII as is and other bytes as \xHH
  // (a backslash as \\); the first 1000 only.
  std::vector<std::string> setupCommands;
  bool scriptFinished = false;  // the script or demonstration has been played to its end once
};

// devicePath(), stats() and waitForScriptEnd() may be called from any thread.
class Simulator {
 public:
  // Opens a pseudo-terminal and starts serving it on a thread of its own. On failure (a script
  // that does not parse, no pseudo-terminal, no temporary directory) returns null and says why in
  // `error`.
  static std::unique_ptr<Simulator> start(const SimulatorOptions& options, std::string& error);

  // Stops the thread, hangs up the terminal and removes the device path.
  ~Simulator();

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // A symbolic link in a private temporary directory to the terminal's slave; it stays the same
  // across unplugging and plugging in again.
  const std::string& devicePath() const;

  SimulatorStats stats() const;  // thread-safe snapshot

  // Waits until the script or demonstration has been played to its end once; false on timeout.
  bool waitForScriptEnd(std::chrono::milliseconds timeout);

 private:
  struct Device;

  explicit Simulator(std::unique_ptr<Device> device);

  std::unique_ptr<Device> device_;
};

}  // namespace spcball::sim

#endif  // SIM_SIMULATOR_H_
