// CompressToBz2 against the bzip2 command (bzip2 -9 -k -c file > out) on the
// same 64 MiB log file in the same run.
//
// BM_Bz2Compare runs both on every iteration, one after the other, so that
// the load of a shared machine falls on both alike, and reports per
// iteration: wall time and CPU time of each (the command's CPU time is that
// of its child processes), the ratios ours/command, both output sizes and
// whether the outputs are identical.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "threads/compress_bz2.h"

namespace {

// 64 MiB, that is 67108864 bytes.
constexpr size_t kLogSize = 64u << 20;

const char* const kWords[] = {
    "scan",      "request",  "engine",   "signature", "database", "update",  "file",
    "archive",   "clean",    "infected", "timeout",   "client",   "session", "loaded",
    "unpacking", "skipped",  "limit",    "queue",     "worker",   "reply",   "socket",
    "heuristic", "packer",   "stream",   "memory",    "object",   "result",  "checksum",
};
const char* const kVerdicts[] = {"OK", "clean", "FOUND Eicar-Test-Signature", "FOUND Trojan.Gen.Sample",
                                 "ERROR read failed", "skipped (size limit)"};
const char* const kFolders[] = {"/srv/share/incoming", "/home/user/Downloads", "/var/mail/spool",
                                "/tmp/upload", "/srv/www/uploads/2024"};
const char* const kExtensions[] = {"pdf", "docx", "zip", "exe", "eml", "js", "tar.gz", "png"};

// A xorshift step (shifts 13, 7 and 17); a zero state would stay zero, so the seed must be
// non-zero.
uint64_t Next(uint64_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

template <size_t N>
const char* Pick(const char* const (&list)[N], uint64_t* state) {
  // Modulo the list's length: for kVerdicts (6 entries), 14 picks index 2.
  return list[Next(state) % N];
}

// Time-stamped lines of the service's format with varied content.
void WriteLogFile(const std::string& path) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) abort();
  // A fixed seed and starting stamp make every run write the same bytes, so sizes and times
  // compare across runs.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  time_t stamp = 1709280000;
  size_t written = 0;
  char line[512];
  while (written < kLogSize) {
    // Advancing 0 to 2 seconds per line lets stamps repeat and rise, as in a real log.
    stamp += static_cast<time_t>(Next(&state) % 3);
    tm parts;
    gmtime_r(&stamp, &parts);
    int length;
    // Four line shapes, chosen evenly.
    switch (Next(&state) % 4) {
      case 0:
        length = snprintf(line, sizeof line,
                          "[%.2u.%.2u.%.4u %.2u:%.2u:%.2u][%.4X] %s/%s_%llu.%s: %s (%llu bytes, %llu ms)\n",
                          parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900, parts.tm_hour,
                          parts.tm_min, parts.tm_sec, static_cast<unsigned>(Next(&state) & 0xFFFF),
                          Pick(kFolders, &state), Pick(kWords, &state),
                          static_cast<unsigned long long>(Next(&state) % 1000000), Pick(kExtensions, &state),
                          Pick(kVerdicts, &state), static_cast<unsigned long long>(Next(&state) % 50000000),
                          static_cast<unsigned long long>(Next(&state) % 5000));
        break;
      case 1:
        length = snprintf(line, sizeof line, "[%.2u.%.2u.%.4u %.2u:%.2u:%.2u] %s %s %s from %u.%u.%u.%u:%u\n",
                          parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900, parts.tm_hour,
                          parts.tm_min, parts.tm_sec, Pick(kWords, &state), Pick(kWords, &state),
                          Pick(kWords, &state), static_cast<unsigned>(Next(&state) % 256),
                          static_cast<unsigned>(Next(&state) % 256), static_cast<unsigned>(Next(&state) % 256),
                          static_cast<unsigned>(Next(&state) % 256),
                          static_cast<unsigned>(1024 + Next(&state) % 60000));
        break;
      case 2:
        length = snprintf(line, sizeof line, "[%.2u.%.2u.%.4u %.2u:%.2u:%.2u] %s: sha256 %016llx%016llx\n",
                          parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900, parts.tm_hour,
                          parts.tm_min, parts.tm_sec, Pick(kWords, &state),
                          static_cast<unsigned long long>(Next(&state)),
                          static_cast<unsigned long long>(Next(&state)));
        break;
      default:
        length = snprintf(line, sizeof line,
                          "[%.2u.%.2u.%.4u %.2u:%.2u:%.2u] %s %s: %u objects, %u %s, queue %u\n",
                          parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900, parts.tm_hour,
                          parts.tm_min, parts.tm_sec, Pick(kWords, &state), Pick(kWords, &state),
                          static_cast<unsigned>(Next(&state) % 100000), static_cast<unsigned>(Next(&state) % 100),
                          Pick(kWords, &state), static_cast<unsigned>(Next(&state) % 64));
        break;
    }
    // The last line is cut so the file ends at exactly kLogSize: 40 bytes left and a 90-byte line
    // write 40.
    size_t count = std::min(static_cast<size_t>(length), kLogSize - written);
    fwrite(line, 1, count, out);
    written += count;
  }
  // Checking fclose catches a write that failed on flush, for example on a full disk.
  if (fclose(out) != 0) abort();
}

// The temporary folder with the log file, made once and removed at exit.
struct Fixture {
  Fixture() {
    char name[] = "/tmp/bz2_bench_XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    folder = name;
    source = folder + "/global.log.20240301";
    WriteLogFile(source);
  }
  ~Fixture() { std::filesystem::remove_all(folder); }

  std::string folder;
  std::string source;
};

Fixture& TheFixture() {
  // Built on first use, so the 64 MiB file is written only when a benchmark runs; destroyed at
  // exit, which removes the folder.
  static Fixture fixture;
  return fixture;
}

double Seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return Seconds(now);
}

double ChildrenCpuSeconds() {
  rusage usage;
  // Counts only children that have ended and been waited for; system waits for the shell and the
  // shell for bzip2, so bzip2's time is in the figure once system returns.
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Seconds(now);
}

uint64_t FileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

struct Measure {
  double wall;
  double cpu;
  uint64_t size;
};

std::string LibraryOutput(const Fixture& fixture) { return fixture.folder + "/work.log.bz2"; }
std::string CommandOutput(const Fixture& fixture) { return fixture.folder + "/command.bz2"; }

bool SameContent(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  // Compares byte by byte; files of different lengths are never equal.
  return std::equal(std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(second), std::istreambuf_iterator<char>());
}

// CompressToBz2 deletes its source, so it works on a second link to the
// file. The output stays until the next run.
Measure RunLibrary(const Fixture& fixture) {
  std::string work = fixture.folder + "/work.log";
  std::string target = LibraryOutput(fixture);
  // Removes the previous iteration's output so each run writes its file afresh.
  unlink(target.c_str());
  // CompressToBz2 deletes only this second name, so the source survives; link fails, and the run
  // aborts, if work.log still exists.
  if (link(fixture.source.c_str(), work.c_str()) != 0) abort();
  double wall = WallSeconds();
  // CPU time of the calling thread only.
  double cpu = ThreadCpuSeconds();
  if (!CompressToBz2(work.c_str(), target.c_str())) abort();
  return {WallSeconds() - wall, ThreadCpuSeconds() - cpu, FileSize(target)};
}

// The output stays until the next run.
Measure RunCommand(const Fixture& fixture) {
  std::string target = CommandOutput(fixture);
  // -k keeps the source and -c writes to stdout, which the shell sends to target; paths are
  // single-quoted for the shell.
  std::string command = "bzip2 -9 -k -c '" + fixture.source + "' > '" + target + "'";
  double wall = WallSeconds();
  double cpu = ChildrenCpuSeconds();
  // A non-zero status from the shell aborts the benchmark.
  if (system(command.c_str()) != 0) abort();
  return {WallSeconds() - wall, ChildrenCpuSeconds() - cpu, FileSize(target)};
}

void BM_Bz2Compare(benchmark::State& state) {
  const Fixture& fixture = TheFixture();
  Measure library = {0, 0, 0};
  Measure command = {0, 0, 0};
  for (auto _ : state) {
    Measure a = RunLibrary(fixture);
    Measure b = RunCommand(fixture);
    // Times add up over iterations; the size is the last run's, since the same input is compressed
    // each time.
    library = {library.wall + a.wall, library.cpu + a.cpu, a.size};
    command = {command.wall + b.wall, command.cpu + b.cpu, b.size};
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["lib_wall_s"] = library.wall / runs;
  state.counters["cmd_wall_s"] = command.wall / runs;
  // Below 1 means CompressToBz2 was faster: 2.0 s against 2.5 s gives 0.8.
  state.counters["wall_ratio"] = library.wall / command.wall;
  state.counters["lib_cpu_s"] = library.cpu / runs;
  state.counters["cmd_cpu_s"] = command.cpu / runs;
  state.counters["cpu_ratio"] = library.cpu / command.cpu;
  state.counters["lib_bytes"] = static_cast<double>(library.size);
  state.counters["cmd_bytes"] = static_cast<double>(command.size);
  // Compares the files the last iteration left.
  bool same = SameContent(LibraryOutput(fixture), CommandOutput(fixture));
  state.counters["same_bytes"] = same ? 1 : 0;
  fprintf(stderr, "output: CompressToBz2 %llu bytes, bzip2 -9 %llu bytes, %s\n",
          static_cast<unsigned long long>(library.size), static_cast<unsigned long long>(command.size),
          same ? "identical" : "different");
  // Counts both compressions: 4 iterations times 2 times 64 MiB is 512 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kLogSize));
}
// A fixed count of 4 keeps the long runs bounded; times are reported in milliseconds.
BENCHMARK(BM_Bz2Compare)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
