// The reset handshake: reset the device, recognise it by its reply, send the setup commands.
#include <cstring>

#include "spcball/internal.h"

namespace spcball {
namespace {

constexpr std::uint32_t kBeforeDrainPause = 1'000;
constexpr std::uint32_t kBeforeResetPause = 2'000;
// The device's start-up banner has arrived by then; the reply is what one read delivers.
constexpr std::uint32_t kResetReplyPause = 500'000;
constexpr std::uint32_t kSetupCommandPause = 100'000;

constexpr std::int32_t kTransferBufferSize = 1024;
// Every read offers one byte less than the buffer holds.
constexpr std::int32_t kReadCapacity = kTransferBufferSize - 1;

struct Handshake {
  iqPort* port;
  std::uint8_t buffer[kTransferBufferSize];
  std::int32_t length;

  void control() { port->ops->PortControl(port, IQ_PORT_HANDSHAKE, nullptr); }

  // The byte count comes from the port layer: an error (a negative count) is an empty read, and
  // no count may reach past the capacity offered.
  std::int32_t read() {
    length = kReadCapacity;
    port->ops->PortRead(port, &length, buffer);
    if (length < 0) {
      return 0;
    }
    return length > kReadCapacity ? kReadCapacity : length;
  }

  template <std::size_t N>
  void write(const std::array<std::uint8_t, N>& command) {
    // Commands are sent with their zero bytes, so they are copied as bytes, not as text.
    std::memcpy(buffer, command.data(), N);
    length = static_cast<std::int32_t>(N);
    port->ops->PortWrite(port, &length, buffer);
  }
};

void dumpReply(const std::uint8_t* reply, std::int32_t size) {
  if (ddxDebug == 0) {
    return;
  }
  ErrorF("Size=%d: ", static_cast<int>(size));
  for (std::int32_t i = 0; i < size; ++i) {
    ErrorF("%02x, ", static_cast<unsigned>(reply[i]));
  }
  ErrorF("\n");
}

// The device's banner carries "Spaceball" at the first capital S after its first "@". The last
// byte delivered never counts (it is overwritten), nor does anything after a zero byte.
bool replyIsFromSpaceball(std::uint8_t* reply, std::int32_t size) {
  if (size == 0) {
    return false;
  }
  reply[size - 1] = 0;
  const auto* textEnd = static_cast<const std::uint8_t*>(std::memchr(reply, 0, size));
  const auto* at = static_cast<const std::uint8_t*>(std::memchr(reply, '@', textEnd - reply));
  if (at == nullptr) {
    return false;
  }
  const auto* s = static_cast<const std::uint8_t*>(std::memchr(at, 'S', textEnd - at));
  if (s == nullptr) {
    return false;
  }
  constexpr std::size_t kWordLength = sizeof protocol::kReplyWord - 1;
  return static_cast<std::size_t>(textEnd - s) >= kWordLength &&
         std::memcmp(s, protocol::kReplyWord, kWordLength) == 0;
}

}  // namespace

int spcballReset(iqDevice* device) {
  SPCBALL_DEBUG("SPCBALL: RESET\n");
  Handshake handshake{device->port, {}, 0};

  handshake.control();
  iqDelay(kBeforeDrainPause);
  handshake.read();
  iqDelay(kBeforeResetPause);
  handshake.write(protocol::kResetCommand);
  iqDelay(kResetReplyPause);

  const std::int32_t replySize = handshake.read();
  dumpReply(handshake.buffer, replySize);
  if (!replyIsFromSpaceball(handshake.buffer, replySize)) {
    ErrorF("SPCBALL: Spaceball is not responding.\n");
    return 1;
  }

  handshake.write(protocol::kSetupCommand1);
  handshake.write(protocol::kSetupCommand2);
  iqDelay(kSetupCommandPause);
  handshake.write(protocol::kSetupCommand3);
  iqDelay(kSetupCommandPause);
  handshake.write(protocol::kSetupCommand4);
  iqDelay(kSetupCommandPause);
  handshake.write(protocol::kSetupCommand5);
  iqDelay(kSetupCommandPause);
  handshake.write(protocol::kSetupCommand6);
  iqDelay(kSetupCommandPause);

  handshake.read();
  handshake.control();
  return 0;
}

}  // namespace spcball
