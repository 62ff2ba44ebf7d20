// The driver's test binary is linked with --wrap=malloc, so that a test can make the driver's one
// allocation fail without touching the driver.
#include <cstddef>

#include "tests/driver/fake_host.h"

namespace {
bool failAllocation = false;
}

namespace spcball::testing {
void failNextAllocation() {
  failAllocation = true;
}
}  // namespace spcball::testing

extern "C" {

void* __real_malloc(size_t size);
void* __wrap_malloc(size_t size) {
  if (failAllocation) {
    failAllocation = false;
    return nullptr;
  }
  return __real_malloc(size);
}

}  // extern "C"
