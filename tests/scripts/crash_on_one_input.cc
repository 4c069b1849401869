// A fuzz target for the test of scripts/fuzz.sh. Built with CRASH_ON_INPUT
// it aborts on the one input kFaultyInput and on nothing else; built
// without, it never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
const char kFaultyInput[] = "sentaur-fault";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef CRASH_ON_INPUT
  if (size == sizeof kFaultyInput - 1 && memcmp(data, kFaultyInput, size) == 0) abort();
#else
  (void)data;
  (void)size;
#endif
  return 0;
}
