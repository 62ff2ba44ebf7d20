// Strings as the protocol sends them (protocol.h): in pieces of kStringChunk bytes, each a
// Request whose data[0-5] carry the piece and whose status word the length: the whole length in
// the first piece, kStringContinued | the length still to come, this piece's bytes included, in
// each further one.
#ifndef BRIDGES_SPNAV_STRING_PIECES_H_
#define BRIDGES_SPNAV_STRING_PIECES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/spnav/protocol.h"

namespace spcball::spnav::wire {

// The pieces of `text` as requests (or replies) of `type`: one for the empty string. `text` must
// be no longer than kStringLengthMask.
std::vector<Request> piecesOf(std::uint32_t type, std::string_view text);

enum class PieceTaken {
  kMore,           // more pieces are to come
  kWhole,          // the string is complete
  kOutOfSequence,  // a further piece that does not follow: the string is lost
};

// Adds `piece` to the string being received in `received`, of which `stillToCome` bytes are
// still to come (-1 while none is being received). A first piece starts the string anew; a
// further one must say what is still to come. Keeps up to `longest` bytes of the string and
// counts the rest. `stillToCome` is -1 again once the string is whole or lost.
PieceTaken takePiece(const Request& piece, std::string& received, int& stillToCome,
                     std::size_t longest = kStringLengthMask);

}  // namespace spcball::spnav::wire

#endif  // BRIDGES_SPNAV_STRING_PIECES_H_
