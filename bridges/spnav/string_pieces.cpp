/*
 * Cuts a string into fixed-size requests and joins them again one at a time, with the progress
 * between calls held in the caller's `received` and `stillToCome`.
 */
#include "bridges/spnav/string_pieces.h"

#include <algorithm>
#include <cstring>

namespace spcball::spnav::wire {

std::vector<Request> piecesOf(std::uint32_t type, std::string_view text) {
  std::vector<Request> pieces;
  std::size_t offset = 0;
  do {
    Request& piece = pieces.emplace_back();
    piece.type = type;
    const std::size_t count = std::min(kStringChunk, text.size() - offset);
    std::memcpy(piece.data.data(), text.data() + offset, count);
    const auto stillToCome = static_cast<std::int32_t>(text.size() - offset);
    // A text of kStringChunk + 6 bytes goes out with status kStringChunk + 6, then
    // kStringContinued | 6.
    piece.data[kStatusWord] = offset == 0 ? stillToCome : (stillToCome | kStringContinued);
    offset += count;
  } while (offset < text.size());
  return pieces;
}

PieceTaken takePiece(const Request& piece, std::string& received, int& stillToCome,
                     std::size_t longest) {
  const std::int32_t status = piece.data[kStatusWord];
  const int length = status & kStringLengthMask;
  if ((status & kStringContinued) == 0) {
    received.clear();
    stillToCome = length;
  } else if (length != stillToCome) {
    // A further piece with no string in progress also ends here, since no masked length equals -1.
    stillToCome = -1;
    return PieceTaken::kOutOfSequence;
  }
  const std::size_t count = std::min<std::size_t>(length, kStringChunk);
  // The inner min keeps the unsigned subtraction from wrapping when `received` is already longer
  // than `longest`.
  const std::size_t room = longest - std::min(longest, received.size());
  received.append(reinterpret_cast<const char*>(piece.data.data()), std::min(count, room));
  stillToCome -= static_cast<int>(count);
  if (stillToCome > 0) {
    return PieceTaken::kMore;
  }
  stillToCome = -1;
  return PieceTaken::kWhole;
}

}  // namespace spcball::spnav::wire
