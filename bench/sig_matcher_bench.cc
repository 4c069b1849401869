// The reference engine's compiled signature matcher against the memmem loop
// it replaced, and the engine's initialisation from a stored matcher
// against reading its files.
//
// Scans: 64 MiB of mixed content (log text, random bytes, zero runs, small
// binary records) with 10, 1,000, 10,000 and 100,000 random byte signatures
// of 8 to 32 bytes, about 1% anchored; the first ten of each set are planted
// in the content, so every scan reports matches. Each signature set is
// compiled once, outside the timing. The memmem loop runs only for 10 and
// 1,000 signatures (at 10,000 one scan takes minutes). Both report every
// matching signature, so they do the same work.
//
// Initialisation: a database of 100,000 signatures with its stored matcher
// in a temporary folder; the engine library (dlopen'ed from the stage) is
// initialised from it and shut down, against reading both files with
// read(2), both with the files in the page cache (a reload after an
// update) and dropped from it first (a start at boot); compiling at
// initialisation (no stored matcher) is shown for scale.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/mixed_content.h"
#include "tools/engine/e7_engine.h"
#include "tools/engine/sig_matcher.h"
#include "tools/engine/vdb_format.h"
#include "tools/engine/vdb_writer.h"

namespace {

constexpr size_t kContentSize = 64u << 20;

const std::string& Content() {
  static const std::string content = MakeMixedContent(kContentSize);
  return content;
}

// A database, its signature set planted in a copy of the content, and its
// compiled matcher.
struct Fixture {
  std::string bytes;
  VdbDatabase database = {};
  std::unique_ptr<SignatureMatcher> matcher;
  std::string content;
};

const Fixture& FixtureFor(size_t count) {
  static std::map<size_t, std::unique_ptr<Fixture>> fixtures;
  std::unique_ptr<Fixture>& fixture = fixtures[count];
  if (fixture != nullptr) return *fixture;
  fixture = std::make_unique<Fixture>();
  VdbSource source = MakeSignatureSource(count);
  fixture->bytes = EncodeVdb(source);
  if (ParseVdb(reinterpret_cast<const uint8_t*>(fixture->bytes.data()), fixture->bytes.size(), &fixture->database) !=
      kVdbOk) {
    abort();
  }
  if (SignatureMatcher::Compile(fixture->database, &fixture->matcher) != kE7Ok) abort();
  fixture->content = Content();
  uint64_t state = 0x2545F4914F6CDD1DULL;
  for (size_t i = 0; i < 10 && i < source.entries.size(); ++i) {
    const std::string& pattern = source.entries[i].pattern;
    fixture->content.replace(NextRandom(&state) % (kContentSize - pattern.size()), pattern.size(), pattern);
  }
  return *fixture;
}

void ReportMegabytes(benchmark::State& state, size_t matches) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(kContentSize) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["matches"] = static_cast<double>(matches);
}

void BM_MatcherScan(benchmark::State& state) {
  const Fixture& fixture = FixtureFor(static_cast<size_t>(state.range(0)));
  const auto* data = reinterpret_cast<const uint8_t*>(fixture.content.data());
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    fixture.matcher->Scan(data, fixture.content.size(), [&](uint32_t) {
      ++matches;
      return true;
    });
  }
  ReportMegabytes(state, matches);
}
BENCHMARK(BM_MatcherScan)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemmemScan(benchmark::State& state) {
  const Fixture& fixture = FixtureFor(static_cast<size_t>(state.range(0)));
  const auto* data = reinterpret_cast<const uint8_t*>(fixture.content.data());
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    MatchEverySignature(fixture.database, data, fixture.content.size(), [&](uint32_t) {
      ++matches;
      return true;
    });
  }
  ReportMegabytes(state, matches);
}
BENCHMARK(BM_MemmemScan)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemmemScan)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 100,000-signature database in a temporary folder, with and without
// its stored matcher. The uncached cases drop a copy of their own from the
// page cache: files read back after a drop read more slowly here (written
// ones sit in the page cache in larger pieces), and the cached cases must
// not depend on which ran before them.
struct InitFolder {
  std::string folder;
  std::string withStored;     // database path with its .matcher beside it
  std::string uncached;       // a copy of both, for the uncached cases
  std::string withoutStored;  // the same database alone
  InitFolder() {
    char pattern[] = "/tmp/sentaur-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    folder = pattern;
    const Fixture& fixture = FixtureFor(100000);
    std::string stored;
    if (!fixture.matcher->Store(&stored)) abort();
    withStored = folder + "/stored.vdb";
    uncached = folder + "/uncached.vdb";
    withoutStored = folder + "/compiled.vdb";
    for (const std::string& path : {withStored, uncached}) {
      std::ofstream(path, std::ios::binary) << fixture.bytes;
      std::ofstream(path + kStoredMatcherSuffix, std::ios::binary) << stored;
    }
    std::ofstream(withoutStored, std::ios::binary) << fixture.bytes;
  }
  ~InitFolder() { std::filesystem::remove_all(folder); }
};

const InitFolder& Folder() {
  static const InitFolder folder;
  return folder;
}

const E7Functions* Engine() {
  static const E7Functions* engine = [] {
    void* library = dlopen(E7ENGINE_PATH, RTLD_NOW);
    return library != nullptr ? static_cast<const E7Functions*>(dlsym(library, "E8_Functions")) : nullptr;
  }();
  return engine;
}

// Drops the database and its stored matcher from the page cache, so that
// the next read comes from the disk, as when a service starts at boot.
void DropCachedFiles(const std::string& path) {
  for (const std::string& file : {path, path + kStoredMatcherSuffix}) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) abort();
    fdatasync(fd);  // only clean pages can be dropped
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

enum class Cache { kWarm, kDropped };

void InitEngine(benchmark::State& state, const std::string& database, Cache cache = Cache::kWarm) {
  const E7Functions* engine = Engine();
  if (engine == nullptr) {
    state.SkipWithError("cannot load the engine library");
    return;
  }
  std::string settings = "{\"vdb\":\"" + database + "\"}";
  for (auto _ : state) {
    if (cache == Cache::kDropped) {
      state.PauseTiming();
      DropCachedFiles(database);
      state.ResumeTiming();
    }
    if (engine->initWithSettings(settings.c_str(), 0, 0) != kE7Ok) {
      state.SkipWithError("initialisation failed");
      break;
    }
    engine->exit(0, 1);
  }
}

// Reads the whole file into a buffer kept from call to call: its pages are
// mapped already, so only reading is timed, the strictest baseline (into
// fresh memory the same read also pays a fault per page).
size_t ReadWhole(const std::string& path) {
  static std::vector<char> buffer;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  size_t size = static_cast<size_t>(lseek(fd, 0, SEEK_END));
  if (buffer.size() < size) buffer.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, buffer.data() + got, size - got, static_cast<off_t>(got));
    if (n <= 0) abort();
    got += static_cast<size_t>(n);
  }
  close(fd);
  benchmark::DoNotOptimize(buffer.data());
  return got;
}

void BM_EngineInitFromStoredMatcher(benchmark::State& state) { InitEngine(state, Folder().withStored); }
BENCHMARK(BM_EngineInitFromStoredMatcher)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the database and its stored matcher, as the engine must before
// it can use them.
void BM_ReadDatabaseFiles(benchmark::State& state) {
  const std::string& path = Folder().withStored;
  size_t total = 0;
  for (auto _ : state) total = ReadWhole(path) + ReadWhole(path + kStoredMatcherSuffix);
  state.counters["file_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_ReadDatabaseFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineInitFromStoredMatcherUncached(benchmark::State& state) {
  InitEngine(state, Folder().uncached, Cache::kDropped);
}
BENCHMARK(BM_EngineInitFromStoredMatcherUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadDatabaseFilesUncached(benchmark::State& state) {
  const std::string& path = Folder().uncached;
  for (auto _ : state) {
    state.PauseTiming();
    DropCachedFiles(path);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ReadWhole(path) + ReadWhole(path + kStoredMatcherSuffix));
  }
}
BENCHMARK(BM_ReadDatabaseFilesUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

// Compiling runs last: it leaves the heap changed.
void BM_EngineInitCompiling(benchmark::State& state) { InitEngine(state, Folder().withoutStored); }
BENCHMARK(BM_EngineInitCompiling)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
