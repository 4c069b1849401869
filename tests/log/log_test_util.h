// Shared pieces of the log tests: a settable clock, UTC as local time, and
// a printf-style front for CLogChannel::Write.
#ifndef SENTAUR_TESTS_LOG_LOG_TEST_UTIL_H_
#define SENTAUR_TESTS_LOG_LOG_TEST_UTIL_H_

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <string>

#include "log/log_channel.h"

// The fake clock's time in seconds since 1970; lines and files are dated by it.
inline std::atomic<int64_t> g_fakeSeconds{0};

inline void FakeClock(timeval* now) {
  now->tv_sec = static_cast<time_t>(g_fakeSeconds.load());
  now->tv_usec = 0;
}

// Seconds since 1970 of a UTC date and time.
inline int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  tm date = {};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  date.tm_hour = hour;
  date.tm_min = minute;
  date.tm_sec = second;
  return static_cast<int64_t>(timegm(&date));
}

// Local time becomes UTC and the channels' clock the fake one, set to t.
inline void UseFakeClock(int64_t t) {
  setenv("TZ", "UTC0", 1);
  tzset();
  g_fakeSeconds = t;
  SetLogClock(FakeClock);
}

inline void Log(CLogChannel& channel, unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
inline void Log(CLogChannel& channel, unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  channel.Write(level, format, args);
  va_end(args);
}

#endif  // SENTAUR_TESTS_LOG_LOG_TEST_UTIL_H_
