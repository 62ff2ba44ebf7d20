// What must hold of the driver's packet path whatever bytes it is given. Each check returns an
// empty text when it holds and says what broke otherwise; fuzz targets and unit tests share them.
#ifndef FUZZ_INVARIANTS_H_
#define FUZZ_INVARIANTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "spcball/spcball.h"

namespace spcball::invariants {

// One posted event of a device whose options are `filters`.
std::string checkEvent(const SpcballEvent& event, std::uint32_t filters);

// The byte queue after a RawEvents call; `hadBytes` when the call was handed any. Such a call
// frames every complete packet, so none is left.
std::string checkQueueAfterCall(const iqQueue& queue, bool hadBytes);

// The driver's last reported values are exactly those of the last event it posted.
std::string checkStateMatchesEvent(const SpcballPrivate& state, const SpcballEvent& event);

// Whether a reset reply as delivered by one read is a Spaceball's: its last byte does not count,
// nor anything from a zero byte on; after the first "@", the first "S" must begin "Spaceball".
bool replyIsFromSpaceball(std::string_view reply);

}  // namespace spcball::invariants

#endif  // FUZZ_INVARIANTS_H_
