// Our load client for the clamd protocol, and the concurrent request loop
// the serving benchmarks share.
//
// A client sends zINSTREAM on a new loopback connection for every request
// (as clamdscan --stream does for each file): the command, the content in
// chunks, the end chunk; then it reads the reply up to its NUL and closes.
// The whole request is built once and shared by every client, so the client
// costs one connect, the sends and one receive per request.
//
// Thread safety: the functions share no state; RunConcurrently calls its
// function from several threads at once.
#ifndef SENTAUR_BENCH_CLAMD_LOAD_H_
#define SENTAUR_BENCH_CLAMD_LOAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The zINSTREAM request for content, in chunks of at most chunkSize bytes.
std::string InstreamRequest(std::string_view content, size_t chunkSize = 65536);

// Sends request to 127.0.0.1:port on a new connection and returns the reply
// without its NUL; empty when the connection fails or the reply does not
// come within timeoutSec.
std::string AskClamd(uint16_t port, std::string_view request, int timeoutSec = 120);

// "zPING" answered with "PONG".
bool PingClamd(uint16_t port);

// What a run of requests measured.
struct LoadResult {
  size_t requests = 0;
  size_t failures = 0;         // calls that returned false
  double seconds = 0;          // wall time of the whole run
  std::vector<double> latencyMs;  // of every call, sorted
  double requestsPerSecond() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double PercentileMs(double fraction) const;
};

// clients threads, each calling one() perClient times one after another;
// all start together. one returns false for a failed request.
LoadResult RunConcurrently(int clients, int perClient, const std::function<bool()>& one);

#endif  // SENTAUR_BENCH_CLAMD_LOAD_H_
