// The log-line prefix formatted by the program's formatter, by snprintf and
// by fmt's compiled format, into the log writer's 8192-byte buffer.
#include <benchmark/benchmark.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstdio>

#include "support/format.h"

namespace {

const char* const kMessages[] = {
    "engine loaded, signature database ready.",
    "update finished, engine reloaded in time.",
};

struct Stamp {
  unsigned day, month, year, hour, minute, second;
  const char* message;
};

// Cheap per-iteration variation so nothing is folded into a constant.
Stamp StampFor(unsigned i) {
  // Values stay small: day 1 to 16, month 1 to 8, year 2024 to 2027, hour 0 to 15, minute and
  // second 0 to 31; the two messages alternate.
  return {1 + (i & 15), 1 + (i & 7), 2024 + (i & 3), i & 15, i & 31, (i >> 1) & 31, kMessages[i & 1]};
}

void BM_FormatToBuffer(benchmark::State& state) {
  char buffer[8192];
  unsigned i = 0;
  for (auto _ : state) {
    Stamp s = StampFor(i++);
    // The same format string as the snprintf case, where %.2u zero-pads to two digits.
    FormatToBuffer(buffer, sizeof buffer, "[%.2u.%.2u.%.4u %.2u:%.2u:%.2u] %s", s.day, s.month, s.year, s.hour,
                   s.minute, s.second, s.message);
    // Together with ClobberMemory, this keeps the writes to buffer from being optimized away.
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatToBuffer);

void BM_Snprintf(benchmark::State& state) {
  char buffer[8192];
  unsigned i = 0;
  for (auto _ : state) {
    Stamp s = StampFor(i++);
    snprintf(buffer, sizeof buffer, "[%.2u.%.2u.%.4u %.2u:%.2u:%.2u] %s", s.day, s.month, s.year, s.hour,
             s.minute, s.second, s.message);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Snprintf);

void BM_FmtFormatTo(benchmark::State& state) {
  char buffer[8192];
  unsigned i = 0;
  for (auto _ : state) {
    Stamp s = StampFor(i++);
    // One byte is held back because format_to_n does not terminate its output; the next line
    // writes the zero there.
    auto result = fmt::format_to_n(buffer, sizeof buffer - 1, FMT_COMPILE("[{:02}.{:02}.{:04} {:02}:{:02}:{:02}] {}"),
                                   s.day, s.month, s.year, s.hour, s.minute, s.second, s.message);
    *result.out = 0;
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FmtFormatTo);

}  // namespace
