// Log lines per second: LogWrite against the plain loop of one write(2) of
// the same line per call (the limit of a writer that writes each line at
// once) and against spdlog's basic_file_sink_mt flushing every line, with 1
// and 4 threads writing to one file. The files lie in a fresh folder under
// /tmp, removed at the end. Compare items_per_second in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "log/log_channel.h"

namespace {

const char kObject[] = "/srv/data/incoming/archive-2024-03.zip";
constexpr int kCount = 1532;
constexpr unsigned kInfected = 0;
// The line LogWrite makes of the message below at this time.
const char kLine[] =
    "[05.03.2024 07:09:02] scan of /srv/data/incoming/archive-2024-03.zip finished: 1532 objects, 0 infected\n";

// The folder, the files and the loggers; made once by whichever benchmark
// thread comes first.
struct Targets {
  std::string folder;
  int plainFd = -1;
  std::shared_ptr<spdlog::logger> spdlogLogger;

  Targets() {
    char pattern[] = "/tmp/sentaur_log_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    folder = pattern;
    plainFd = open((folder + "/plain.log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Rotation stays on but never triggers, so its size test is paid.
    GlobalLog().Setup(0x0FFF, LOGF_ROTATE, (folder + "/logwrite.log").c_str(), UINT64_MAX, nullptr, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder + "/spdlog.log", true);
    spdlogLogger = std::make_shared<spdlog::logger>("bench", sink);
    spdlogLogger->set_pattern("[%d.%m.%Y %H:%M:%S] %v");
    spdlogLogger->flush_on(spdlog::level::trace);
  }
  ~Targets() {
    GlobalLog().CloseFile();
    close(plainFd);
    spdlogLogger.reset();
    for (const char* name : {"/plain.log", "/logwrite.log", "/spdlog.log"}) unlink((folder + name).c_str());
    rmdir(folder.c_str());
  }
};

Targets& SharedTargets() {
  static Targets targets;
  return targets;
}

void FixedClock(timeval* now) {
  now->tv_sec = 1709622542;  // 05.03.2024 07:09:02 UTC
  now->tv_usec = 0;
}

void UseFixedTime() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("TZ", "UTC0", 1);
    tzset();
    SetLogClock(FixedClock);
  });
}

void BM_PlainWrite(benchmark::State& state) {
  int fd = SharedTargets().plainFd;
  for (auto _ : state) {
    ssize_t written = write(fd, kLine, sizeof(kLine) - 1);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}

// True when the file ends with kLine: the loops compare equal lines.
bool EndsWithTheLine(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char tail[sizeof(kLine) - 1];
  off_t size = lseek(fd, 0, SEEK_END);
  bool same = size >= static_cast<off_t>(sizeof(tail)) &&
              pread(fd, tail, sizeof(tail), size - static_cast<off_t>(sizeof(tail))) ==
                  static_cast<ssize_t>(sizeof(tail)) &&
              std::string(tail, sizeof(tail)) == kLine;
  close(fd);
  return same;
}

void BM_LogWrite(benchmark::State& state) {
  UseFixedTime();
  Targets& targets = SharedTargets();
  for (auto _ : state) {
    LogWrite(LOG_INFO, "scan of %s finished: %d objects, %u infected", kObject, kCount, kInfected);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && !EndsWithTheLine(targets.folder + "/logwrite.log")) {
    state.SkipWithError("LogWrite wrote another line than the plain loop");
  }
}

void BM_SpdlogFlushEveryLine(benchmark::State& state) {
  spdlog::logger& logger = *SharedTargets().spdlogLogger;
  for (auto _ : state) {
    logger.info("scan of {} finished: {} objects, {} infected", kObject, kCount, kInfected);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainWrite)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_LogWrite)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SpdlogFlushEveryLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
