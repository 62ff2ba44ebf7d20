// Runs the fuzz targets' bodies on seeded inputs: streams a Spaceball and a bad line might
// deliver, cut into runs at random, and reset replies close to a Spaceball's.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz/harnesses.h"
#include "tests/driver/packets.h"

namespace spcball::testing {
namespace {

// Every choice draws from one seeded generator, so the order of calls decides the bytes: a failing
// seed is replayed by making the same calls on a new builder.
class StreamBuilder {
 public:
  explicit StreamBuilder(std::uint32_t seed) : random_(seed) {}

  Bytes stream(std::size_t packets) {
    Bytes out;
    for (std::size_t i = 0; i < packets; ++i) {
      const Bytes piece = nextPiece();
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }

  // The harness's input: a control byte, then runs cut at random points.
  Bytes harnessInput(std::uint8_t control, const Bytes& stream) {
    Bytes input{control};
    std::size_t at = 0;
    while (at < stream.size()) {
      std::size_t length = pick(0, 9) == 0 ? pick(256, 9000) : pick(0, 254);
      length = std::min(length, stream.size() - at);
      // 0xFE is used below as a marker and 0xFF opens the long form, so a single length byte ends
      // at 0xFD. A run of 300 is written as 0xFF, 0x01, 0x2C.
      if (length > 0xFD) {
        input.insert(input.end(), {0xFF, static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length & 0xFF)});
      } else {
        input.push_back(static_cast<std::uint8_t>(length));
      }
      input.insert(input.end(), stream.begin() + at, stream.begin() + at + length);
      at += length;
      if ((control & 16) != 0 && pick(0, 20) == 0) {
        input.push_back(0xFE);
      }
    }
    return input;
  }

  std::size_t pick(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }

 private:
  // One value in five spans the whole 16-bit range, 65535 becoming -1; the rest lie within -10000
  // to 10000. The conversion to int comes before the subtraction, which would wrap in an unsigned
  // type.
  std::int16_t value() {
    if (pick(0, 4) == 0) {
      return static_cast<std::int16_t>(pick(0, 65535));
    }
    return static_cast<std::int16_t>(static_cast<int>(pick(0, 20000)) - 10000);
  }

  // Six of the twelve draws fall to the default, so about half the pieces are well-formed motion
  // packets and valid input keeps turning up among the damage.
  Bytes nextPiece() {
    switch (pick(0, 11)) {
      case 0:
        return buttonPacket(static_cast<std::uint8_t>(pick(0, 255)),
                            static_cast<std::uint8_t>(pick(0, 255)));
      case 1:
        return {'K', static_cast<std::uint8_t>(pick(0, 255)),
                static_cast<std::uint8_t>(pick(0, 255)), '\r'};
      case 2: {
        Bytes noise(pick(1, 40));
        for (std::uint8_t& byte : noise) {
          byte = static_cast<std::uint8_t>(pick(0, 255));
        }
        return noise;
      }
      case 3:
        return Bytes(pick(900, 3000), static_cast<std::uint8_t>('a' + pick(0, 25)));
      // Depending on the byte removed, the packet loses its type, half an escape or its CR;
      // without the CR it runs on into the next piece.
      case 4: {
        Bytes packet = motionPacket(value(), value(), value(), value(), value(), value());
        packet.erase(packet.begin() + static_cast<std::ptrdiff_t>(pick(0, packet.size() - 1)));
        return packet;
      }
      // Escapes that appendEscaped never produces: a caret before CR and before A.
      case 5:
        return {'X', '^', '\r', '^', 'A', '^', '\r'};
      default:
        return motionPacket(value(), value(), value(), value(), value(), value());
    }
  }

  std::mt19937 random_;
};

TEST(PacketPathInvariantsTest, HoldOnSeededStreams) {
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    StreamBuilder builder(seed);
    // The low five bits take every value from 0 to 31 within the 200 seeds.
    const auto control = static_cast<std::uint8_t>(seed & 0x1F);
    const Bytes input = builder.harnessInput(control, builder.stream(builder.pick(1, 400)));
    const std::string broken = fuzzing::runPacketPath(input.data(), input.size());
    ASSERT_EQ(broken, "") << "seed " << seed;
  }
}

TEST(HandshakeInvariantsTest, HoldOnSeededReplies) {
  // The explicit length 12 keeps the banner with a zero byte whole; without it the string would
  // end after the @.
  const std::string banners[] = {"\r@1 Spaceball alive and well\r", "@Spaceball", "@S Spaceball!",
                                 "Spaceball@", std::string("@\0Spaceball!", 12)};
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    StreamBuilder builder(seed);
    // Five banners and the eight control values below have no common factor, so 40 seeds meet each
    // pairing once and 400 meet it ten times.
    std::string reply = banners[seed % std::size(banners)];
    for (std::size_t edits = builder.pick(0, 3); edits > 0; --edits) {
      const std::size_t at = builder.pick(0, reply.size());
      switch (builder.pick(0, 2)) {
        case 0:
          reply.insert(at, 1, static_cast<char>(builder.pick(0, 255)));
          break;
        case 1:
          // The position may equal the size, which insert accepts but where there is nothing to
          // erase.
          if (at < reply.size()) {
            reply.erase(at, 1);
          }
          break;
        default:
          reply.insert(at, builder.pick(0, 1100), 'x');
          break;
      }
    }
    const Bytes input = join({{static_cast<std::uint8_t>(seed & 7)}, bytesOf(reply)});
    ASSERT_EQ(fuzzing::runHandshake(input.data(), input.size()), "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace spcball::testing
