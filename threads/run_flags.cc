/*
 * Defines the four shared request flags, each starting cleared at zero.
 */
#include "threads/run_flags.h"

std::atomic<uint8_t> updateForced{0};
std::atomic<uint8_t> updaterRunning{0};
std::atomic<uint8_t> serviceStopRequested{0};
std::atomic<uint8_t> terminateRequested{0};
