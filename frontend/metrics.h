// Counters of the request front end, and their Prometheus text exposition.
//
// Both protocols count into one Metrics object that the front end owns:
// requests by protocol and result, bytes scanned, scan durations in a
// histogram, and reloads asked for. Figures that are read rather than
// counted (open connections, the pool's queue, the current engine and
// database) are handed to Render by the caller when the page is built.
//
// Render writes the text format that Prometheus scrapes (version 0.0.4):
// each family has its # HELP and # TYPE lines, then one `name{labels} value`
// line per series; label values are escaped (backslash, double quote,
// newline), so text from the engine cannot break a line.
//
// Thread safety: the Record functions may be called from any thread (the
// loop and the workers) at once; Render reads a consistent enough view (each
// counter on its own) while they run.
#ifndef SENTAUR_FRONTEND_METRICS_H_
#define SENTAUR_FRONTEND_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

enum class MetricsProtocol : uint8_t { kClamd, kHttp };
enum class MetricsResult : uint8_t {
  kClean,     // scanned, nothing found
  kInfected,  // scanned, a signature found
  kError,     // the scan could not be done (the engine failed, content lost)
  kRejected,  // refused before a scan: malformed, too large, no engine, draining
  kServed,    // a request that is not a scan (version, health, metrics, reload)
};

// What the page shows beside the counters, read when it is built.
struct MetricsLive {
  size_t httpConnections = 0;
  size_t clamdConnections = 0;
  size_t queued = 0;          // scans waiting for a worker
  size_t busyWorkers = 0;
  bool engineReady = false;
  std::string engineVersion;  // "5.02"; label of the engine series
  std::string databaseBuild;  // "42"
  std::string databaseDate;   // "2025-01-15T08:30:00Z"
};

class Metrics {
 public:
  // Upper bounds of the scan-duration buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 10> kDurationBounds = {0.0005, 0.001, 0.005, 0.01, 0.05,
                                                             0.1,    0.5,   1,     5,    30};

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void RecordRequest(MetricsProtocol protocol, MetricsResult result);
  // A scan that ran on the engine: its bytes and how long it took.
  void RecordScan(uint64_t bytes, std::chrono::nanoseconds duration);
  void RecordReload();

  uint64_t requests(MetricsProtocol protocol, MetricsResult result) const;
  uint64_t reloads() const { return reloads_.load(); }

  std::string Render(const MetricsLive& live) const;

 private:
  static constexpr size_t kProtocols = 2;
  static constexpr size_t kResults = 5;

  std::array<std::atomic<uint64_t>, kProtocols * kResults> requests_{};
  std::atomic<uint64_t> bytesScanned_{0};
  std::array<std::atomic<uint64_t>, kDurationBounds.size() + 1> durationBuckets_{};  // not cumulative
  std::atomic<uint64_t> durationNanos_{0};
  std::atomic<uint64_t> scans_{0};
  std::atomic<uint64_t> reloads_{0};
};

// A text as a Prometheus label value, quotes included.
std::string PrometheusLabelValue(const std::string& text);

#endif  // SENTAUR_FRONTEND_METRICS_H_
