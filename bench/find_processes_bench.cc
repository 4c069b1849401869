// One pass of the title search over the process table, against a minimal
// scan written here (list /proc, read each numeric entry's command line,
// compare), on this machine's process table in the same run; pgrep -x for
// scale (it includes starting a program). The pattern names no process, so
// every pass reads every command line, as a search for a service that is
// not running does.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "service/process_table.h"

extern char** environ;

namespace {

const char kPattern[] = "serv: find-processes-bench";

int CountProcesses() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = readdir(proc)) count += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
  closedir(proc);
  return count;
}

// The least a search can do: no owner check, no limits beyond the buffer.
int MinimalScan(const char* pattern) {
  size_t wanted = strlen(pattern) + 1;
  int found = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/%s/cmdline", entry->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n >= static_cast<ssize_t>(wanted) && memcmp(buffer, pattern, wanted) == 0) ++found;
  }
  closedir(proc);
  return found;
}

void BM_ScanProcessTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScanProcessTable(kPattern));
  state.counters["processes"] = CountProcesses();
}
BENCHMARK(BM_ScanProcessTable);

void BM_MinimalScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MinimalScan(kPattern));
  state.counters["processes"] = CountProcesses();
}
BENCHMARK(BM_MinimalScan);

void BM_PgrepExact(benchmark::State& state) {
  char program[] = "pgrep";
  char exact[] = "-x";
  char name[] = "find-processes";
  char* argv[] = {program, exact, name, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pgrep", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("pgrep cannot be run");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.counters["processes"] = CountProcesses();
}
BENCHMARK(BM_PgrepExact);

}  // namespace
