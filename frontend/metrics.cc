/*
 * Counts requests, scans and reloads in atomic counters and renders them as Prometheus text,
 * together with live figures the caller supplies. Request counters sit in one flat array indexed
 * by protocol times kResults plus result. Scan durations fall into histogram buckets that Render
 * turns into cumulative counts.
 */
#include "frontend/metrics.h"

#include <cstdio>

namespace {

// Looked up by the numeric values of MetricsProtocol and MetricsResult, so the order of these
// names follows the order of the enums.
const char* const kProtocolNames[] = {"clamd", "http"};
const char* const kResultNames[] = {"clean", "infected", "error", "rejected", "served"};

void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void Sample(std::string* out, const std::string& series, const std::string& value) {
  *out += series;
  *out += ' ';
  *out += value;
  *out += '\n';
}

// %.9g keeps up to nine significant digits and drops trailing zeros, so 0.005 prints as 0.005 and
// not 0.005000000.
std::string Seconds(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

void Metrics::RecordRequest(MetricsProtocol protocol, MetricsResult result) {
  ++requests_[static_cast<size_t>(protocol) * kResults + static_cast<size_t>(result)];
}

void Metrics::RecordScan(uint64_t bytes, std::chrono::nanoseconds duration) {
  bytesScanned_ += bytes;
  const double seconds = std::chrono::duration<double>(duration).count();
  size_t bucket = 0;
  while (bucket < kDurationBounds.size() && seconds > kDurationBounds[bucket]) ++bucket;
  ++durationBuckets_[bucket];
  // A negative duration adds nothing to the sum but still counts as a scan.
  durationNanos_ += static_cast<uint64_t>(duration.count() < 0 ? 0 : duration.count());
  ++scans_;
}

void Metrics::RecordReload() { ++reloads_; }

uint64_t Metrics::requests(MetricsProtocol protocol, MetricsResult result) const {
  return requests_[static_cast<size_t>(protocol) * kResults + static_cast<size_t>(result)].load();
}

std::string Metrics::Render(const MetricsLive& live) const {
  std::string out;
  Family(&out, "sentaur_requests_total", "counter", "Requests by protocol and result.");
  for (size_t protocol = 0; protocol < kProtocols; ++protocol) {
    for (size_t result = 0; result < kResults; ++result) {
      Sample(&out,
             std::string("sentaur_requests_total{protocol=\"") + kProtocolNames[protocol] + "\",result=\"" +
                 kResultNames[result] + "\"}",
             std::to_string(requests_[protocol * kResults + result].load()));
    }
  }
  Family(&out, "sentaur_scanned_bytes_total", "counter", "Bytes of content scanned.");
  Sample(&out, "sentaur_scanned_bytes_total", std::to_string(bytesScanned_.load()));

  Family(&out, "sentaur_scan_duration_seconds", "histogram", "Time the engine took per scan.");
  uint64_t cumulative = 0;
  // Runs one step past the last bound so that the overflow bucket becomes the +Inf line; each line
  // carries the running total.
  for (size_t bucket = 0; bucket <= kDurationBounds.size(); ++bucket) {
    cumulative += durationBuckets_[bucket].load();
    const std::string bound = bucket < kDurationBounds.size() ? Seconds(kDurationBounds[bucket]) : "+Inf";
    Sample(&out, "sentaur_scan_duration_seconds_bucket{le=\"" + bound + "\"}", std::to_string(cumulative));
  }
  // Converts the stored nanoseconds to seconds, for example 1500000000 becomes 1.5.
  Sample(&out, "sentaur_scan_duration_seconds_sum", Seconds(static_cast<double>(durationNanos_.load()) / 1e9));
  // The count is the buckets' total, so the series agree even while scans finish.
  Sample(&out, "sentaur_scan_duration_seconds_count", std::to_string(cumulative));

  Family(&out, "sentaur_open_connections", "gauge", "Client connections open now.");
  Sample(&out, "sentaur_open_connections{protocol=\"clamd\"}", std::to_string(live.clamdConnections));
  Sample(&out, "sentaur_open_connections{protocol=\"http\"}", std::to_string(live.httpConnections));
  Family(&out, "sentaur_queue_length", "gauge", "Scans waiting for a worker thread.");
  Sample(&out, "sentaur_queue_length", std::to_string(live.queued));
  Family(&out, "sentaur_busy_workers", "gauge", "Worker threads running a scan.");
  Sample(&out, "sentaur_busy_workers", std::to_string(live.busyWorkers));
  Family(&out, "sentaur_reloads_total", "counter", "Engine reloads asked for.");
  Sample(&out, "sentaur_reloads_total", std::to_string(reloads_.load()));

  // All three labels go through PrometheusLabelValue; the sample is 1 only when live.engineReady
  // is set.
  Family(&out, "sentaur_engine_info", "gauge", "The current engine and its database; 0 when none is ready.");
  Sample(&out,
         "sentaur_engine_info{engine=" + PrometheusLabelValue(live.engineVersion) +
             ",database_build=" + PrometheusLabelValue(live.databaseBuild) +
             ",database_date=" + PrometheusLabelValue(live.databaseDate) + "}",
         live.engineReady ? "1" : "0");
  return out;
}

// Wraps the text in quotes and escapes only backslash, double quote and newline, the characters
// the text format requires escaping in a label value; every other byte passes through as it is.
std::string PrometheusLabelValue(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}
