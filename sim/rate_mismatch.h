// What a serial receiver makes of bytes sent at another line rate. Both ends frame each byte as
// a start bit (0), eight data bits (least significant first) and a stop bit (1), and the line
// rests at 1 between bytes; the receiver times a byte from the falling edge that starts it and
// reads each bit in the middle of where it expects that bit to be. At a rate that differs from
// the sender's it reads the wrong bits, takes data bits for start bits and finds 0 where the
// stop bit should be (a framing error, which a terminal set up raw delivers as a 0 byte): bytes
// become framing noise, as on a real line.
#ifndef SIM_RATE_MISMATCH_H_
#define SIM_RATE_MISMATCH_H_

#include <cstdint>
#include <span>
#include <vector>

namespace spcball::sim {

// The bytes a receiver at `receiverRate` reads from `sent`, sent back to back at `senderRate`
// after an idle line (bits per second, both above 0). `edgeLag`, from 0 up to but not including
// 1, is how late the receiver notices each start edge, in sixteenths of its bit time, as a
// receiver that samples the line 16 times a bit does. Equal rates give `sent` back.
std::vector<std::uint8_t> receivedAtRate(std::span<const std::uint8_t> sent, int senderRate,
                                         int receiverRate, double edgeLag);

}  // namespace spcball::sim

#endif  // SIM_RATE_MISMATCH_H_
