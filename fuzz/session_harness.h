// The server's side of its clients' conversations, for a fuzz target and the unit tests that run
// it on seeded inputs: clients that connect, speak, stay silent, read slowly, change their
// names and outlive a restart, against sessions driven as the server drives them, on a clock of
// the harness's own.
#ifndef FUZZ_SESSION_HARNESS_H_
#define FUZZ_SESSION_HARNESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace spcball::fuzzing {

// Input: a list of steps, each an opcode byte (bits 4-5: which of three clients, bits 0-3: what
// happens) and its arguments, taken from the bytes that follow:
//   0-3   the client sends the next N bytes as they come (N: the next byte)
//   4     the client sends a request record: a code chosen by the next byte, then seven words
//   5     the client sends a name in string chunks: its length, then its bytes, as libspnav does
//   6     time passes (the next byte, in units of 10 ms); silent new clients settle on version 0
//   7     the device sends motion (twelve bytes: six big-endian axis values)
//   8     a button is pressed or let go (the next byte: bit 7 press, bits 0-3 the button)
//   9     the client reads up to 4 N bytes of what waits for it (N: the next byte)
//   10    the profiles change (the next byte chooses a set), as on a reload
//   11    the server learns the client's program names
//   12    the server restarts: the client goes on from its snapshot
//   13    the client leaves and another connects in its place
//   14-15 the client sends the protocol change (version: the next byte)
// Returns the first broken invariant, or an empty text.
std::string runServerSessions(const std::uint8_t* data, std::size_t size);

}  // namespace spcball::fuzzing

#endif  // FUZZ_SESSION_HARNESS_H_
