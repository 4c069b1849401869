// Scan throughput with many byte signatures: the reference engine against
// Debian's clamd loaded with the same signatures in its own format.
//
// 64 MiB of the mixed content with 1,000, 10,000 and 100,000 random byte
// signatures (bench/mixed_content.h, the signature matcher benchmark's
// sets), one of them planted in the content's last 4 KiB: every scanner
// stops at its first detection, so each reads nearly all of the content,
// and a scan that misses the signature fails the case.
// clamd gets them as body signatures of a .ndb database (`Name:0:*:hex`, or
// the offset of an anchored one), its file parsers off, and is started once
// per signature set; its start-up time with the set is shown as load_s,
// the number of signatures its log says it loaded as signatures_loaded. The
// content goes to clamd and to our staged service the same way, one
// zINSTREAM request on a new connection; our engine is also called
// in-process (E8Scan on the same buffer) to show what the service adds.
// Counter: MB_per_s (10^6 bytes of content per second).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_peers.h"
#include "bench/clamd_load.h"
#include "bench/mixed_content.h"

namespace {

constexpr size_t kContentSize = 64u << 20;
// clamd compiles its signatures at every start; 100,000 take a while.
constexpr int kClamdStartTimeoutMs = 600000;
constexpr int kServiceStartTimeoutMs = 120000;

std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (unsigned char c : bytes) {
    snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

// The source as clamd's extended body signatures, target type 0 (any file).
std::string ClamdDatabase(const VdbSource& source) {
  std::string text;
  for (const VdbEntry& entry : source.entries) {
    text += entry.name + ":0:" + (entry.anchor == kVdbAnywhere ? "*" : std::to_string(entry.anchor)) + ":" +
            Hex(entry.pattern) + "\n";
  }
  return text;
}

// One signature set: its databases, the content with its planted
// signatures, the request carrying it, and the servers loaded with it.
struct SignatureSet {
  VdbSource source;
  DatabaseFiles files;
  std::string content;
  std::string request;
  TempFolder folder;  // the database for the in-process engine
  std::string vdbPath;
  std::unique_ptr<Peer> service, clamd;
  std::string serviceError, clamdError;
  bool serviceTried = false, clamdTried = false;
  double clamdLoadSeconds = 0;
};

SignatureSet& SetFor(size_t count) {
  static std::map<size_t, std::unique_ptr<SignatureSet>> sets;
  std::unique_ptr<SignatureSet>& set = sets[count];
  if (set != nullptr) return *set;
  set = std::make_unique<SignatureSet>();
  set->source = MakeSignatureSource(count);
  set->files = EncodeDatabase(set->source);
  set->content = MakeMixedContent(kContentSize);
  PlantSignatureAtEnd(set->source, &set->content);
  set->request = InstreamRequest(set->content);
  set->vdbPath = set->folder.Write("bench.vdb", set->files.database);
  if (!set->files.storedMatcher.empty()) set->folder.Write("bench.vdb.matcher", set->files.storedMatcher);
  return *set;
}

Peer* ServiceFor(SignatureSet* set, benchmark::State& state) {
  if (!set->serviceTried) {
    set->serviceTried = true;
    ServiceOptions options;
    options.database = set->files.database;
    options.storedMatcher = set->files.storedMatcher;
    set->service = StartService(options, kServiceStartTimeoutMs, &set->serviceError);
  }
  if (set->service == nullptr) state.SkipWithError(set->serviceError.c_str());
  return set->service.get();
}

Peer* ClamdFor(SignatureSet* set, benchmark::State& state) {
  if (!set->clamdTried) {
    set->clamdTried = true;
    auto start = std::chrono::steady_clock::now();
    set->clamd = StartClamd("bench.ndb", ClamdDatabase(set->source), 256u << 20, kClamdStartTimeoutMs,
                            &set->clamdError);
    set->clamdLoadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (set->clamd == nullptr) state.SkipWithError(set->clamdError.c_str());
  return set->clamd.get();
}

void ReportSpeed(benchmark::State& state, double seconds) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
  state.counters["MB_per_s"] = seconds > 0 ? static_cast<double>(state.iterations() * kContentSize) / 1e6 / seconds : 0;
}

// Times one request a iteration; fails the case on a reply without a
// detection.
void MeasureInstream(benchmark::State& state, const SignatureSet& set, uint16_t port) {
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string reply = AskClamd(port, set.request, 600);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    if (reply.size() < 6 || reply.compare(reply.size() - 6, 6, " FOUND") != 0) {
      state.SkipWithError(("no detection: " + (reply.empty() ? std::string("(no reply)") : reply)).c_str());
      return;
    }
  }
  ReportSpeed(state, seconds);
}

void BM_SignatureScanService(benchmark::State& state) {
  SignatureSet& set = SetFor(static_cast<size_t>(state.range(0)));
  if (Peer* service = ServiceFor(&set, state)) MeasureInstream(state, set, service->clamdPort);
}

void BM_SignatureScanClamd(benchmark::State& state) {
  SignatureSet& set = SetFor(static_cast<size_t>(state.range(0)));
  Peer* clamd = ClamdFor(&set, state);
  if (clamd == nullptr) return;
  MeasureInstream(state, set, clamd->clamdPort);
  state.counters["load_s"] = set.clamdLoadSeconds;
  // What clamd says it loaded, to show it took the whole set.
  std::smatch loaded;
  std::string log = ReadFile(clamd->logPath);
  if (std::regex_search(log, loaded, std::regex(R"(Loaded (\d+) signatures)"))) {
    state.counters["signatures_loaded"] = std::strtod(loaded[1].str().c_str(), nullptr);
  }
}

void BM_SignatureScanE8(benchmark::State& state) {
  SignatureSet& set = SetFor(static_cast<size_t>(state.range(0)));
  std::string error;
  const E7Functions* engine = EngineWithDatabase(set.vdbPath, &error);
  if (engine == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    E8ScanResult result = {};
    result.size = sizeof result;
    auto start = std::chrono::steady_clock::now();
    int32_t code = engine->scan(0, set.content.data(), set.content.size(), &result);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    if (code != kE7Ok || result.detected == 0) {
      state.SkipWithError(("no detection, code " + std::to_string(code)).c_str());
      return;
    }
  }
  ReportSpeed(state, seconds);
}

void SignatureCounts(benchmark::internal::Benchmark* bench) {
  bench->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_SignatureScanService)->Apply(SignatureCounts);
BENCHMARK(BM_SignatureScanClamd)->Apply(SignatureCounts);
BENCHMARK(BM_SignatureScanE8)->Apply(SignatureCounts);

}  // namespace
