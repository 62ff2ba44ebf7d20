// The device's side of its conversation with a host: the commands it hears, its answer to a reset
// and the setup it waits for before it starts sending.
#ifndef SIM_CONVERSATION_H_
#define SIM_CONVERSATION_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/simulator.h"

namespace spcball::sim {

class Conversation {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conversation(const FaultOptions& faults);

  // Takes the host's next byte; returns the command it ended, if it was a CR after one.
  std::optional<std::vector<std::uint8_t>> take(std::uint8_t byte);

  static bool isReset(const std::vector<std::uint8_t>& command);

  void reset(Clock::time_point now);
  // Any command but the reset; before a reset the device ignores them all.
  void obey(const std::vector<std::uint8_t>& command, Clock::time_point now);
  // The host went away: the next one has to reset the device again.
  void forgetHost();

  // The banner, once the device has come out of a reset; it then waits for the setup.
  std::optional<std::vector<std::uint8_t>> answerIfDue(Clock::time_point now);
  // True once the device, set up, has let the host finish its bring-up; it is sending from then.
  bool beginSendingIfDue(Clock::time_point now);
  bool sending() const { return phase_ == Phase::kSending; }

  // When the conversation next moves on by itself; none while it waits for the host.
  std::optional<Clock::time_point> nextChangeAt() const;

 private:
  enum class Phase { kAwaitingReset, kResetting, kAwaitingSetup, kSending };

  bool settling() const;

  const bool resetReplyMissing_;
  const std::chrono::milliseconds resetReplyDelay_;
  Phase phase_ = Phase::kAwaitingReset;
  std::vector<std::uint8_t> command_;  // the host's bytes since its last CR
  Clock::time_point replyAt_;
  unsigned setupSeen_ = 0;
  Clock::time_point lastSetupAt_;
};

}  // namespace spcball::sim

#endif  // SIM_CONVERSATION_H_
