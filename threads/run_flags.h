// Requests that travel between the run loop, the signal thread and the
// background threads: single-byte flags changed with atomic exchanges.
//
//   updateForced          the run loop wants an update now (engine failed to
//                         load or initialise); the update thread takes it
//   updaterRunning        the update thread is in an update cycle
//   serviceStopRequested  the service is stopping (first SIGINT, SIGTERM)
//   terminateRequested    stop at once (second SIGINT); an update in
//                         progress is abandoned
//
// Thread safety: any thread may read or change them.
#ifndef SENTAUR_THREADS_RUN_FLAGS_H_
#define SENTAUR_THREADS_RUN_FLAGS_H_

#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> updateForced;
extern std::atomic<uint8_t> updaterRunning;
extern std::atomic<uint8_t> serviceStopRequested;
extern std::atomic<uint8_t> terminateRequested;

#endif  // SENTAUR_THREADS_RUN_FLAGS_H_
