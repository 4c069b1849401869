// A port for tests that start a server of their own on 127.0.0.1, or need
// an address where nothing listens.
#ifndef SENTAUR_TESTS_COMMON_LOOPBACK_PORT_H_
#define SENTAUR_TESTS_COMMON_LOOPBACK_PORT_H_

#include <cstdint>

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released,
// so nothing listens on it); 0 when none could be had.
uint16_t FreeLoopbackPort();

#endif  // SENTAUR_TESTS_COMMON_LOOPBACK_PORT_H_
