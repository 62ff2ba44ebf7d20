// A pseudo-terminal pair for tests: the test plays the device on the master side, the code under
// test opens the slave by its path.
#ifndef TESTS_HOST_PSEUDO_TERMINAL_H_
#define TESTS_HOST_PSEUDO_TERMINAL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace spcball::host::testing {

class PseudoTerminal {
 public:
  PseudoTerminal();  // fails the test through ADD_FAILURE when no pair can be had
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }

  // Writes all of `bytes` to the master side.
  void send(const std::vector<std::uint8_t>& bytes);
  void send(const std::string& text) { send(std::vector<std::uint8_t>(text.begin(), text.end())); }
  // Reads from the master side until `count` bytes have come or `timeout` has passed.
  std::vector<std::uint8_t> receive(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the master side: the slave side sees a hang-up.
  void unplug();

 private:
  int master_ = -1;
  std::string slavePath_;
};

// Waits until `fd` is readable, at most `timeout`.
bool waitReadable(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace spcball::host::testing

#endif  // TESTS_HOST_PSEUDO_TERMINAL_H_
