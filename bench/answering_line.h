// A pseudo-terminal whose far end answers a reset as a Spaceball does and otherwise carries only
// what the benchmark writes into it, so that the writer can time each packet's CR itself.
#ifndef BENCH_ANSWERING_LINE_H_
#define BENCH_ANSWERING_LINE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "sim/terminal.h"

namespace spcball::bench {

// A pseudo-terminal whose far end answers "\r@RESET\r" with a Spaceball's banner and otherwise
// sends only what the benchmark writes into it.
class AnsweringLine {
 public:
  static std::unique_ptr<AnsweringLine> open(std::string& error);
  ~AnsweringLine();
  AnsweringLine(const AnsweringLine&) = delete;
  AnsweringLine& operator=(const AnsweringLine&) = delete;

  const std::string& path() const { return terminal_->slavePath(); }

  // Writes all of `bytes`, waiting for room when the terminal is full; false if it stays full.
  bool write(const std::uint8_t* bytes, std::size_t size);

 private:
  AnsweringLine() = default;

  void answerResets();

  std::unique_ptr<sim::PseudoTerminal> terminal_;
  int wake_ = -1;
  std::thread answerer_;
};

}  // namespace spcball::bench

#endif  // BENCH_ANSWERING_LINE_H_
