/*
 * Turns a device's reply into readable lines, and captures such replies by standing between a port
 * and its own operations. The recorder's constructor swaps the port's ops and hostData for its
 * own, so each port call enters through a function in kRecordingOps, goes on to HandshakeReplyOps
 * and from there to the original operation. A handshake request re-arms the recorder, the next
 * write makes a reply read due, and the read after it is stored. The destructor puts the original
 * pointers back.
 */
#include "host/handshake_reply.h"

#include <exception>

namespace spcball::host {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;

bool printable(std::uint8_t byte) {
  return byte >= 0x20 && byte < 0x7F;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// For example, " Ready \r\nx\x07y\rtail" yields only "Ready": the LF ends an empty run, the
// control byte spoils the second, and no line end closes the last.
std::vector<std::string> printableReplyLines(std::span<const std::uint8_t> bytes) {
  std::vector<std::string> lines;
  std::string line;
  bool noisy = false;
  for (const std::uint8_t byte : bytes) {
    if (byte == kCr || byte == kLf) {
      if (!noisy) {
        if (std::string text = trimmed(line); !text.empty()) {
          lines.push_back(std::move(text));
        }
      }
      line.clear();
      noisy = false;
    } else if (printable(byte)) {
      line += static_cast<char>(byte);
    } else {
      noisy = true;
    }
  }
  return lines;
}

// The recorder's port operations: each passes the call on to the port's own and notes what
// marks a handshake, its first write and the read that follows it.
struct HandshakeReplyOps {
  static HandshakeReplyRecorder& recorder(iqPort* port) {
    return *static_cast<HandshakeReplyRecorder*>(port->hostData);
  }

  // The port's own operations see the record as they left it.
  template <typename Call>
  static int32_t passOn(iqPort* port, Call call) {
    // Fetched before the swap below, because recorder() reads the hostData that the swap replaces.
    HandshakeReplyRecorder& self = recorder(port);
    const iqPortOps* ops = port->ops;
    port->ops = self.inner_;
    port->hostData = self.innerHostData_;
    const int32_t result = call(*self.inner_);
    port->ops = ops;
    port->hostData = &self;
    return result;
  }

  static int32_t open(iqPort* port) {
    return passOn(port, [&](const iqPortOps& ops) { return ops.PortOpen(port); });
  }
  static int32_t close(iqPort* port) {
    return passOn(port, [&](const iqPortOps& ops) { return ops.PortClose(port); });
  }
  static int32_t control(iqPort* port, int32_t code, void* argument) {
    // Cleared before the request is passed on; a request that closes a handshake thus also drops a
    // reply read that never came.
    if (code == IQ_PORT_HANDSHAKE) {
      HandshakeReplyRecorder& self = recorder(port);
      self.writesSinceHandshakeMark_ = 0;
      self.replyReadDue_ = false;
    }
    return passOn(port,
                  [&](const iqPortOps& ops) { return ops.PortControl(port, code, argument); });
  }
  static int32_t reserved1(iqPort* port) {
    return passOn(port, [&](const iqPortOps& ops) { return ops.reserved1(port); });
  }
  static int32_t reserved2(iqPort* port) {
    return passOn(port, [&](const iqPortOps& ops) { return ops.reserved2(port); });
  }
  static int32_t read(iqPort* port, int32_t* length, void* buffer) {
    const int32_t result =
        passOn(port, [&](const iqPortOps& ops) { return ops.PortRead(port, length, buffer); });
    HandshakeReplyRecorder& self = recorder(port);
    if (self.replyReadDue_) {
      // Cleared whatever the read returned, so a single write gives at most one entry; a null,
      // zero or negative length gives an empty one.
      self.replyReadDue_ = false;
      try {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        const int32_t count = length != nullptr && *length > 0 ? *length : 0;
        self.replies_.emplace_back(bytes, bytes + count);
      } catch (const std::exception&) {
        // No memory for the record: the reply still reaches the driver, only unrecorded.
      }
    }
    return result;
  }
  static int32_t write(iqPort* port, int32_t* length, const void* bytes) {
    HandshakeReplyRecorder& self = recorder(port);
    // After a request the count is 0, so the first write sets the flag; a second write finds 1 and
    // clears it, and a read that comes only after both is not recorded.
    self.replyReadDue_ = self.writesSinceHandshakeMark_ == 0;
    ++self.writesSinceHandshakeMark_;
    return passOn(port, [&](const iqPortOps& ops) { return ops.PortWrite(port, length, bytes); });
  }
};

namespace {

extern "C" {
// Member functions cannot have C linkage, so each operation gets a plain function that forwards to
// HandshakeReplyOps.
static int32_t recordedOpen(iqPort* port) {
  return HandshakeReplyOps::open(port);
}
static int32_t recordedClose(iqPort* port) {
  return HandshakeReplyOps::close(port);
}
static int32_t recordedControl(iqPort* port, int32_t code, void* argument) {
  return HandshakeReplyOps::control(port, code, argument);
}
static int32_t recordedReserved1(iqPort* port) {
  return HandshakeReplyOps::reserved1(port);
}
static int32_t recordedReserved2(iqPort* port) {
  return HandshakeReplyOps::reserved2(port);
}
static int32_t recordedRead(iqPort* port, int32_t* length, void* buffer) {
  return HandshakeReplyOps::read(port, length, buffer);
}
static int32_t recordedWrite(iqPort* port, int32_t* length, const void* bytes) {
  return HandshakeReplyOps::write(port, length, bytes);
}
}  // extern "C"

const iqPortOps kRecordingOps{recordedOpen,      recordedClose, recordedControl, recordedReserved1,
                              recordedReserved2, recordedRead,  recordedWrite};

}  // namespace

HandshakeReplyRecorder::HandshakeReplyRecorder(iqPort& port)
    : port_(port), inner_(port.ops), innerHostData_(port.hostData) {
  port_.ops = &kRecordingOps;
  port_.hostData = this;
}

// Recorders stacked on one port must go in reverse order of their making, or this would reinstate
// pointers to one already gone.
HandshakeReplyRecorder::~HandshakeReplyRecorder() {
  port_.ops = inner_;
  port_.hostData = innerHostData_;
}

}  // namespace spcball::host
