// Serving requests: our staged service (`sentaur -run`, started by the
// benchmark in a temporary base folder) against Debian's clamd and nginx
// started beside it, and against the engine called in-process.
//
// INSTREAM: clean content of 64 KiB and 1 MiB (the mixed content of the
// scanning benchmarks) sent by 1 and 16 concurrent clients of ours, each
// request zINSTREAM on a new connection (bench/clamd_load.h), to the
// service and to clamd, both loaded with the same one signature (the
// antivirus test file's) and nothing else; clamd's file parsers are off, as
// our engine has none besides archives. Counters: requests per second, and
// the median and 99th percentile latency of a request from connect to
// reply. The same counters come from a loop of 1 or 16 threads that call
// E8Scan on the same buffer with the same database in this process: the
// limit the service's design can reach.
//
// GET /health: wrk (2 threads, 64 connections, keep-alive) against the
// service and against nginx answering `return 200;`.
//
// Idle connections: 10,000 connections opened to a fresh service and left
// idle; the growth of the service's resident memory per connection.
//
// A peer that cannot be installed or started skips its cases with the
// reason. Servers are started once per process and stopped at its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_peers.h"
#include "bench/clamd_load.h"
#include "bench/mixed_content.h"

namespace {

constexpr int kStartTimeoutMs = 120000;

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The antivirus test file's bytes, as hex so that this source is not one.
const std::string kTestFileHex =
    "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d41"
    "4e544956495255532d544553542d46494c452124482b482a";

VdbSource OneSignatureSource() {
  VdbSource source;
  source.date = 2025u << 16 | 1u << 8 | 15u;
  source.build = 1;
  VdbEntry entry;
  entry.name = "Bench-Test-File";
  entry.pattern = FromHex(kTestFileHex);
  source.entries.push_back(entry);
  return source;
}

const DatabaseFiles& OneSignatureDatabase() {
  static const DatabaseFiles files = EncodeDatabase(OneSignatureSource());
  return files;
}

// A server started at its first use and kept for the rest of the process;
// a start that failed is not tried again.
struct LazyPeer {
  std::unique_ptr<Peer> peer;
  std::string error;
  bool tried = false;
  template <typename Start>
  Peer* Get(Start start) {
    if (!tried) {
      tried = true;
      peer = start(&error);
    }
    return peer.get();
  }
};

Peer* Service(benchmark::State& state) {
  static LazyPeer lazy;
  Peer* peer = lazy.Get([](std::string* error) {
    ServiceOptions options;
    options.database = OneSignatureDatabase().database;
    options.storedMatcher = OneSignatureDatabase().storedMatcher;
    return StartService(options, kStartTimeoutMs, error);
  });
  if (peer == nullptr) state.SkipWithError(lazy.error.c_str());
  return peer;
}

Peer* Clamd(benchmark::State& state) {
  static LazyPeer lazy;
  Peer* peer = lazy.Get([](std::string* error) {
    return StartClamd("bench.ndb", "Bench-Test-File:0:*:" + kTestFileHex + "\n", 256u << 20, kStartTimeoutMs, error);
  });
  if (peer == nullptr) state.SkipWithError(lazy.error.c_str());
  return peer;
}

Peer* Nginx(benchmark::State& state) {
  static LazyPeer lazy;
  Peer* peer = lazy.Get([](std::string* error) { return StartNginx(kStartTimeoutMs, error); });
  if (peer == nullptr) state.SkipWithError(lazy.error.c_str());
  return peer;
}

const std::string& Body(size_t size) {
  static std::map<size_t, std::string> bodies;
  std::string& body = bodies[size];
  if (body.empty()) body = MakeMixedContent(size);
  return body;
}

const std::string& Request(size_t size) {
  static std::map<size_t, std::string> requests;
  std::string& request = requests[size];
  if (request.empty()) request = InstreamRequest(Body(size));
  return request;
}

// Requests per client in one round: about 320 small or 64 large requests
// a round, whatever the number of clients.
int PerClient(size_t size, int clients) { return std::max(1, (size <= 65536 ? 320 : 64) / clients); }

// Runs rounds of one() until the benchmark has its time, then reports the
// counters of all rounds together. Fails the case when more than 1% of the
// requests failed.
void MeasureRounds(benchmark::State& state, const std::function<bool()>& one, const std::function<std::string()>& why) {
  size_t size = static_cast<size_t>(state.range(0));
  int clients = static_cast<int>(state.range(1));
  LoadResult total;
  for (auto _ : state) {
    LoadResult round = RunConcurrently(clients, PerClient(size, clients), one);
    state.SetIterationTime(round.seconds);
    total.requests += round.requests;
    total.failures += round.failures;
    total.seconds += round.seconds;
    total.latencyMs.insert(total.latencyMs.end(), round.latencyMs.begin(), round.latencyMs.end());
  }
  std::sort(total.latencyMs.begin(), total.latencyMs.end());
  state.SetBytesProcessed(static_cast<int64_t>(total.requests * size));
  state.counters["req_per_s"] = total.requestsPerSecond();
  state.counters["p50_ms"] = total.PercentileMs(0.50);
  state.counters["p99_ms"] = total.PercentileMs(0.99);
  state.counters["failures"] = static_cast<double>(total.failures);
  if (total.failures * 100 > total.requests) state.SkipWithError(("requests failed: " + why()).c_str());
}

// The reply of the last request that did not come back clean, for the
// message of a failed case.
struct LastFailure {
  std::mutex mutex;
  std::string reply;
  void Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    reply = text.empty() ? "(no reply)" : text;
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return reply;
  }
};

void MeasureInstream(benchmark::State& state, Peer* peer) {
  if (peer == nullptr) return;
  const std::string& request = Request(static_cast<size_t>(state.range(0)));
  uint16_t port = peer->clamdPort;
  LastFailure failure;
  MeasureRounds(
      state,
      [&] {
        std::string reply = AskClamd(port, request);
        if (reply == "stream: OK") return true;
        failure.Note(reply);
        return false;
      },
      [&] { return failure.Get(); });
}

void BM_InstreamService(benchmark::State& state) { MeasureInstream(state, Service(state)); }
void BM_InstreamClamd(benchmark::State& state) { MeasureInstream(state, Clamd(state)); }

// E8Scan on the same buffer, from as many threads as there are clients.
void BM_E8ScanLoop(benchmark::State& state) {
  static TempFolder folder;
  static const std::string vdb = folder.Write("bench.vdb", OneSignatureDatabase().database);
  std::string error;
  const E7Functions* engine = EngineWithDatabase(vdb, &error);
  if (engine == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string& body = Body(static_cast<size_t>(state.range(0)));
  LastFailure failure;
  MeasureRounds(
      state,
      [&] {
        E8ScanResult result = {};
        result.size = sizeof result;
        int32_t code = engine->scan(0, body.data(), body.size(), &result);
        if (code == kE7Ok && result.detected == 0) return true;
        failure.Note("code " + std::to_string(code) + ", " + result.name);
        return false;
      },
      [&] { return failure.Get(); });
}

void InstreamCases(benchmark::internal::Benchmark* bench) {
  for (int64_t size : {65536, 1048576}) {
    for (int64_t clients : {1, 16}) bench->Args({size, clients});
  }
  bench->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_InstreamService)->Apply(InstreamCases);
BENCHMARK(BM_InstreamClamd)->Apply(InstreamCases);
BENCHMARK(BM_E8ScanLoop)->Apply(InstreamCases);

// wrk on GET /health for three seconds; requests per second from its
// summary, non-2xx answers and socket errors as failures (more than 1% of
// the requests fail the case).
void MeasureWrk(benchmark::State& state, Peer* peer) {
  if (peer == nullptr) return;
  if (access("/usr/bin/wrk", X_OK) != 0) {
    state.SkipWithError("wrk is not installed (Debian package wrk)");
    return;
  }
  const int seconds = 3;
  std::string url = "http://127.0.0.1:" + std::to_string(peer->httpPort) + "/health";
  for (auto _ : state) {
    int status;
    std::string output =
        RunForOutput({"/usr/bin/wrk", "-t2", "-c64", "-d" + std::to_string(seconds) + "s", url}, &status);
    std::smatch found;
    if (status != 0 || !std::regex_search(output, found, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
      state.SkipWithError(("wrk failed: " + output).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["req_per_s"] = std::strtod(found[1].str().c_str(), nullptr);
    double failures = 0;
    if (std::regex_search(output, found, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
      failures += std::strtod(found[1].str().c_str(), nullptr);
    }
    const std::regex socketErrors(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))");
    if (std::regex_search(output, found, socketErrors)) {
      for (int i = 1; i <= 4; ++i) failures += std::strtod(found[i].str().c_str(), nullptr);
    }
    state.counters["failures"] = failures;
    double requests = 0;
    if (std::regex_search(output, found, std::regex(R"((\d+) requests in)"))) {
      requests = std::strtod(found[1].str().c_str(), nullptr);
    }
    if (failures * 100 > requests) {
      state.SkipWithError(("more than 1% of the requests failed: " + output).c_str());
      return;
    }
  }
}

void BM_HealthWrkService(benchmark::State& state) { MeasureWrk(state, Service(state)); }
void BM_HealthWrkNginx(benchmark::State& state) { MeasureWrk(state, Nginx(state)); }
BENCHMARK(BM_HealthWrkService)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthWrkNginx)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens kIdle connections to a fresh service (range(0): 0 the clamd
// protocol, 1 HTTP), waits until the service holds them all, and reports
// its resident memory growth per connection. The service has served a few
// requests first, so memory that its first requests take is not counted.
void BM_IdleConnections(benchmark::State& state) {
  constexpr int kIdle = 10000;
  if (RaiseDescriptorLimit() < kIdle + 100) {
    state.SkipWithError("the descriptor limit is below 10,100 and cannot be raised");
    return;
  }
  ServiceOptions options;
  options.database = OneSignatureDatabase().database;
  options.storedMatcher = OneSignatureDatabase().storedMatcher;
  options.maxConnections = kIdle + 1000;
  std::string error;
  std::unique_ptr<Peer> service = StartService(options, kStartTimeoutMs, &error);
  if (service == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  pid_t pid = service->process.pid();
  uint16_t port = state.range(0) == 0 ? service->clamdPort : service->httpPort;
  for (int i = 0; i < 8; ++i) AskClamd(service->clamdPort, Request(65536));
  // Connections of those requests may linger briefly while they close.
  for (int last = -1, now = OpenDescriptors(pid); now != last; last = now, now = OpenDescriptors(pid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A few descriptors of the service's own may come and go meanwhile.
  constexpr int kSlack = 10;
  for (auto _ : state) {
    int descriptorsBefore = OpenDescriptors(pid);
    uint64_t before = ResidentBytes(pid);
    auto start = std::chrono::steady_clock::now();
    std::vector<int> connections;
    connections.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) {
      int fd = ConnectLoopback(port);
      if (fd < 0) break;
      connections.push_back(fd);
    }
    // The service holds them all once it has a descriptor for each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (OpenDescriptors(pid) < descriptorsBefore + kIdle - kSlack && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int held = OpenDescriptors(pid) - descriptorsBefore;
    uint64_t after = ResidentBytes(pid);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (int fd : connections) close(fd);
    if (static_cast<int>(connections.size()) < kIdle || held < kIdle - kSlack) {
      state.SkipWithError(("opened " + std::to_string(connections.size()) + " connections, the service holds " +
                           std::to_string(held))
                              .c_str());
      return;
    }
    double growth = after > before ? static_cast<double>(after - before) : 0;
    state.counters["KiB_per_connection"] = growth / kIdle / 1024;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / (1 << 20);
    state.counters["rss_after_MiB"] = static_cast<double>(after) / (1 << 20);
  }
}
BENCHMARK(BM_IdleConnections)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
