// The driver's test binary is linked with --wrap=malloc, so that a test can count the driver's
// allocations and make its one allocation fail, without touching the driver.
#include <cstddef>

#include "tests/driver/fake_host.h"

namespace {
bool failAllocation = false;
std::size_t allocations = 0;
}  // namespace

namespace spcball::testing {
void failNextAllocation() {
  failAllocation = true;
}
std::size_t allocationCount() {
  return allocations;
}
}  // namespace spcball::testing

extern "C" {

void* __real_malloc(size_t size);
void* __wrap_malloc(size_t size) {
  ++allocations;
  if (failAllocation) {
    failAllocation = false;
    return nullptr;
  }
  return __real_malloc(size);
}

}  // extern "C"
