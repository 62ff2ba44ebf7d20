#include "sim/conversation.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace spcball::sim {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBanner =
    "\r@1 Spaceball alive and well after a reset.\r"
    "@2 Firmware version 2.63 created on 14-Mar-1994.\r";

// How long the device takes to come out of a reset before it answers.
constexpr auto kResetTime = 20ms;
// The host reads the line once after its last setup command to clear it; packets sent before
// that would be thrown away, or worse, cut in two.
constexpr auto kSettleTime = 400ms;

// The commands that set the device up, known by their first bytes; their arguments are not
// checked.
constexpr std::array<std::string_view, 6> kSetupCommands{"CB", "MSS", "P", "FT", "FB", "FR"};
constexpr unsigned kAllSetupCommands = (1u << kSetupCommands.size()) - 1;
constexpr std::string_view kResetCommand = "@RESET";
constexpr std::uint8_t kCr = 0x0D;

constexpr std::size_t kLongestCommand = 256;

bool startsWith(const std::vector<std::uint8_t>& bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

Conversation::Conversation(const FaultOptions& faults)
    : resetReplyMissing_(faults.resetReplyMissing), resetReplyDelay_(faults.resetReplyDelay) {}

std::optional<std::vector<std::uint8_t>> Conversation::take(std::uint8_t byte) {
  if (byte != kCr) {
    if (command_.size() < kLongestCommand) {
      command_.push_back(byte);
    }
    return std::nullopt;
  }
  if (command_.empty()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> command = command_;
  command_.clear();
  return command;
}

bool Conversation::isReset(const std::vector<std::uint8_t>& command) {
  return command.size() == kResetCommand.size() && startsWith(command, kResetCommand);
}

void Conversation::reset(Clock::time_point now) {
  setupSeen_ = 0;
  if (resetReplyMissing_) {
    phase_ = Phase::kAwaitingReset;
    return;
  }
  phase_ = Phase::kResetting;
  replyAt_ = now + kResetTime + resetReplyDelay_;
}

void Conversation::obey(const std::vector<std::uint8_t>& command, Clock::time_point now) {
  if (phase_ == Phase::kAwaitingReset) {
    return;
  }
  for (std::size_t index = 0; index < kSetupCommands.size(); ++index) {
    if (startsWith(command, kSetupCommands[index])) {
      setupSeen_ |= 1u << index;
      lastSetupAt_ = now;
      return;
    }
  }
}

void Conversation::forgetHost() {
  phase_ = Phase::kAwaitingReset;
  setupSeen_ = 0;
  command_.clear();
}

std::optional<std::vector<std::uint8_t>> Conversation::answerIfDue(Clock::time_point now) {
  if (phase_ != Phase::kResetting || now < replyAt_) {
    return std::nullopt;
  }
  phase_ = Phase::kAwaitingSetup;
  return std::vector<std::uint8_t>(kBanner.begin(), kBanner.end());
}

bool Conversation::beginSendingIfDue(Clock::time_point now) {
  if (!settling() || now < lastSetupAt_ + kSettleTime) {
    return false;
  }
  phase_ = Phase::kSending;
  return true;
}

std::optional<Conversation::Clock::time_point> Conversation::nextChangeAt() const {
  if (phase_ == Phase::kResetting) {
    return replyAt_;
  }
  if (settling()) {
    return lastSetupAt_ + kSettleTime;
  }
  return std::nullopt;
}

bool Conversation::settling() const {
  return phase_ == Phase::kAwaitingSetup && setupSeen_ == kAllSetupCommands;
}

}  // namespace spcball::sim
