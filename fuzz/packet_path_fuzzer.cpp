/*
 * Passes each input to runPacketPath and hands any text it returns to fail.
 */
#include "fuzz/fuzz_host.h"
#include "fuzz/harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = spcball::fuzzing::runPacketPath(data, size);
  if (!broken.empty()) {
    spcball::fuzzing::fail(broken);
  }
  return 0;
}
