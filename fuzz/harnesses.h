// The fuzz targets' bodies, callable from unit tests too. Each runs one input through the driver
// and returns the first broken invariant, or an empty text.
#ifndef FUZZ_HARNESSES_H_
#define FUZZ_HARNESSES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace spcball::fuzzing {

// Input: one control byte (bits 0-2: the options, bit 3: debug messages, bit 4: allow negative
// sizes), then runs, each a length byte followed by that many bytes for RawEvents. A length byte
// 0xFF takes the next two bytes as a big-endian length; with bit 4 set, 0xFE hands a size of -1.
std::string runPacketPath(const std::uint8_t* data, std::size_t size);

// Input: one control byte (bits 0-1: how the port reports the reply's length: as copied,
// negative, far beyond the buffer, or the second byte's value; bit 2: debug messages), then the
// reply. Configuration must succeed exactly when the reply is a Spaceball's.
std::string runHandshake(const std::uint8_t* data, std::size_t size);

}  // namespace spcball::fuzzing

#endif  // FUZZ_HARNESSES_H_
