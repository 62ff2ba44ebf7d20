/*
 * Runs each input through runServerSessions, prints any broken invariant and aborts, which
 * libFuzzer records as a crash.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/session_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = spcball::fuzzing::runServerSessions(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
