// The desktop client's requests (protocol.h, desktop_buttons.h), on the session's side, and the
// records only it and tuning clients get.
#include <algorithm>

#include "bridges/spnav/session.h"

namespace spcball::spnav {
namespace {

// The longest focus string kept: two names, the program's cut by the kernel to 15 bytes and the
// window's class, which has no such limit but needs none this long to be matched.
constexpr std::size_t kLongestFocus = 2 * kLongestClientName;

}  // namespace

bool Session::offerChord(const wire::Record& record) {
  return queue_.push(OutgoingMessage::record(OutgoingMessage::Kind::kButton, record));
}

bool Session::offerDeviceButton(const DeviceRecord& record) {
  if (!tune_.watching || record.kind == DeviceRecord::Kind::kMotion) {
    return true;
  }
  wire::Record words{};
  words[0] = wire::kDeviceButtonEvent;
  words[1] = record.button;
  words[2] = record.kind == DeviceRecord::Kind::kPress ? 1 : 0;
  return queue_.push(OutgoingMessage::record(OutgoingMessage::Kind::kButton, words));
}

bool Session::takeFocusChunk(const wire::Request& request, const SessionContext& context) {
  wire::Request reply;
  reply.type = request.type;
  const std::int32_t status = request.data[wire::kStatusWord];
  const int stillToCome = status & wire::kStringLengthMask;
  if ((status & wire::kStringContinued) == 0) {
    focusInProgress_.clear();
    focusStillToCome_ = stillToCome;
  } else if (stillToCome != focusStillToCome_) {
    focusStillToCome_ = -1;
    return replyStatus(reply, false);
  }
  const std::size_t count = std::min<std::size_t>(stillToCome, wire::kStringChunk);
  const std::size_t room = kLongestFocus - focusInProgress_.size();
  focusInProgress_.append(reinterpret_cast<const char*>(request.data.data()),
                          std::min(count, room));
  focusStillToCome_ -= static_cast<int>(count);
  if (focusStillToCome_ > 0) {
    return true;  // answered after the last chunk
  }
  focusStillToCome_ = -1;
  if (!desktop_) {
    return replyStatus(reply, false);
  }
  reply.data[0] = context.buttons->focus(id_, focusInProgress_) ? 1 : 0;
  return replyStatus(reply, true);
}

bool Session::handleDesktop(const wire::Request& request, const SessionContext& context) {
  wire::Request reply;
  reply.type = request.type;
  if (context.buttons == nullptr) {
    return replyStatus(reply, false);
  }
  if ((request.type & ~wire::kTagMask) == wire::kDesktopFocus) {
    return takeFocusChunk(request, context);
  }
  if (!context.buttons->attach(id_, peer_, label())) {
    reply.data[wire::kStatusWord] = wire::kNotPermitted;
    return queue_.push(OutgoingMessage::reply(reply));
  }
  desktop_ = true;
  reply.data[0] = 1;
  return replyStatus(reply, true);
}

}  // namespace spcball::spnav
