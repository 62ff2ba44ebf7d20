// Scripts for the simulated Spaceball: what it sends, step by step, once a host has reset it and
// set it up. The device plays its script from the top after every reset.
//
// A script is plain text, one step per line:
//
//   motion X Y Z A B C   a "D" packet with the six axis values, each -32768 to 32767 (hosts limit
//                        them to +-10000 for x, y, z and +-5000 for a, b, c)
//   buttons MASK         a "." packet: bit n of MASK (0 to 4095) is button n pressed
//   key N                a "K" packet: N is 0 to 3, bit 0 button 0, bit 1 button 1; it replaces
//                        the host's whole button set
//   pause MS             the next step starts MS milliseconds (0 to 3600000) after the one before
//                        it started, or when the line has carried the earlier bytes if that is
//                        later; pauses in a row add up
//   raw HH HH ...        bytes sent exactly as given, in hexadecimal (one or two digits each, an
//                        optional 0x), with no escaping and no CR added
//
// Steps without a pause between them go out back to back. Numbers are decimal, or hexadecimal
// with 0x. Keywords are lower case. A "#" starts a comment that runs to the end of the line;
// blank lines are ignored. Packet data that must travel escaped is escaped by the device.
//
//   # press button 0 while pushing the ball right
//   buttons 0x001
//   motion 500 0 0 0 0 0
//   pause 20
//   motion 1000 0 0 0 0 0
//   buttons 0
//
// The first bad line stops parsing with a message that names its number.
#ifndef SIM_SCRIPT_H_
#define SIM_SCRIPT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/packets.h"

namespace spcball::sim {

struct Pause {
  std::chrono::milliseconds duration{0};

  bool operator==(const Pause&) const = default;
};

struct RawBytes {
  std::vector<std::uint8_t> bytes;

  bool operator==(const RawBytes&) const = default;
};

// A script's motion packets carry period 0: the player numbers them as it sends them.
using ScriptStep = std::variant<Packet, Pause, RawBytes>;
using Script = std::vector<ScriptStep>;

// On a bad line returns nothing and sets `error` to "line N: what is wrong". With `notes`, adds a
// line for each motion step that a host holds back, since the axis would grow in magnitude by
// more than 5000 over what the host reported last: the host then moves it only 1000 (x, y, z)
// or 500 (a, b, c) a packet toward the new value, as it does with a glitch on the line.
std::optional<Script> parseScript(std::string_view text, std::string& error,
                                  std::vector<std::string>* notes = nullptr);

// Reads and parses a script file; errors and notes name the file.
std::optional<Script> loadScript(const std::string& path, std::string& error,
                                 std::vector<std::string>* notes = nullptr);

}  // namespace spcball::sim

#endif  // SIM_SCRIPT_H_
