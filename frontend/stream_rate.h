// The average rate of a stream over windows of a fixed length, held against
// the floor below which a connection refuses the stream as too slow.
#ifndef SENTAUR_FRONTEND_STREAM_RATE_H_
#define SENTAUR_FRONTEND_STREAM_RATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "frontend/event_loop.h"

class StreamRate {
 public:
  // Starts a new window at now: a stream begins, or reading resumes after
  // the service itself held it back (time the client could not send in does
  // not count against it).
  void Restart(EventLoop::Clock::time_point now) {
    start_ = now;
    bytes_ = 0;
  }

  // Counts count bytes read at now. True when a window of windowMs has
  // ended with fewer than minRate bytes a second; a floor of 0 is off.
  bool Below(size_t count, EventLoop::Clock::time_point now, uint64_t minRate, int windowMs) {
    if (minRate == 0) return false;
    bytes_ += count;
    if (now - start_ < std::chrono::milliseconds(windowMs)) return false;
    const uint64_t elapsedMs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
    if (bytes_ * 1000 < minRate * elapsedMs) return true;
    Restart(now);
    return false;
  }

 private:
  EventLoop::Clock::time_point start_;
  uint64_t bytes_ = 0;  // stream bytes read since start_
};

#endif  // SENTAUR_FRONTEND_STREAM_RATE_H_
