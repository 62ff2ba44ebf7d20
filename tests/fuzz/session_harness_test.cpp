// Runs the server sessions' fuzz target body on seeded inputs: clients that speak both versions,
// name themselves, ask every request and read slowly, their bytes cut at random points.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "bridges/spnav/protocol.h"
#include "fuzz/session_harness.h"

namespace spcball::fuzzing {
namespace {

using Steps = std::vector<std::uint8_t>;

// Steps that send `bytes` to `client` in pieces cut at random.
void appendSentInPieces(Steps& steps, int client, const std::vector<std::uint8_t>& bytes,
                        std::mt19937& random) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t piece = std::min<std::size_t>(
        std::uniform_int_distribution<std::size_t>(1, 40)(random), bytes.size() - at);
    steps.push_back(static_cast<std::uint8_t>(client << 4));
    steps.push_back(static_cast<std::uint8_t>(piece));
    steps.insert(steps.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + piece));
    at += piece;
  }
}

std::vector<std::uint8_t> wordBytes(std::uint32_t word) {
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &word, 4);
  return bytes;
}

std::vector<std::uint8_t> requestBytes(std::uint32_t code, std::int32_t argument) {
  spnav::wire::Request request;
  request.type = spnav::wire::kRequestTag | code;
  request.data[0] = argument;
  std::vector<std::uint8_t> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  return bytes;
}

// A conversation a server meets every day, cut at random: a version 1 client that names itself
// and asks, a version 0 client that sets its sensitivity, a silent one, events, slow reading, a
// reload and a restart.
Steps everydayConversation(std::uint32_t seed) {
  std::mt19937 random(seed);
  Steps steps;
  appendSentInPieces(
      steps, 0, wordBytes(spnav::wire::kRequestTag | spnav::wire::kChangeProtocol | 1), random);
  steps.insert(steps.end(), {0x05, 7, 'F', 'r', 'e', 'e', 'C', 'A', 'D', 0x05, 0x00});
  for (const std::uint32_t code : std::initializer_list<std::uint32_t>{
           spnav::wire::kGetSensitivity, spnav::wire::kDeviceName, spnav::wire::kDevicePath,
           spnav::wire::kSetEventMask, spnav::wire::kTuneWatch, spnav::wire::kTuneApply}) {
    appendSentInPieces(steps, 0, requestBytes(code, 3), random);
  }
  const float sensitivity = 2.5f;
  std::vector<std::uint8_t> version0(4);
  std::memcpy(version0.data(), &sensitivity, 4);
  appendSentInPieces(steps, 1, version0, random);
  for (int event = 0; event < 30; ++event) {
    steps.insert(steps.end(),
                 {0x07, 0x01, 0x00, 0xFE, 0x00, 0x00, 0x10, 0x00, 0x00, 0x13, 0x88, 0xEC, 0x78});
    steps.insert(steps.end(), {0x08, static_cast<std::uint8_t>((event % 2) * 0x80 + event % 12)});
    steps.insert(steps.end(), {0x06, 3, 0x09, 10, 0x19, 1, 0x29, 200});
  }
  steps.insert(steps.end(), {0x06, 60, 0x0A, 3, 0x0B, 0x1B, 0x0C, 0x1C, 0x09, 255, 0x2D});
  return steps;
}

TEST(SessionHarness, EverydayConversationsKeepEveryInvariant) {
  for (std::uint32_t seed = 1; seed <= 50; ++seed) {
    const Steps steps = everydayConversation(seed);
    EXPECT_EQ(runServerSessions(steps.data(), steps.size()), "") << "seed " << seed;
  }
}

TEST(SessionHarness, RandomStepsKeepEveryInvariant) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int input = 0; input < 300; ++input) {
    Steps steps(static_cast<std::size_t>(byte(random)) * 8);
    for (std::uint8_t& each : steps) {
      each = static_cast<std::uint8_t>(byte(random));
    }
    EXPECT_EQ(runServerSessions(steps.data(), steps.size()), "") << "input " << input;
  }
}

TEST(SessionHarness, NamesWithControlBytesAndOfAnyLengthReachNoLogLineRaw) {
  Steps steps{0x05, 0, 0x05, 255};  // the empty name first
  for (int i = 0; i < 510; ++i) {
    steps.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? 0x1B : 0x9B));
  }
  steps.insert(steps.end(), {0x0B, 0x0C, 0x0D, 0x05, 3, 0xC2, 0x9B, '[', '2', 'J', 0x00});
  EXPECT_EQ(runServerSessions(steps.data(), steps.size()), "");
}

}  // namespace
}  // namespace spcball::fuzzing
