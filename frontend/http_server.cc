/*
 * Runs the HTTP listener on the event loop. Open binds the socket and watches it, and each
 * readiness event calls Accept, which hands the socket to the connection table with a factory that
 * builds an HttpConnection marked by whether the peer is local. StopAccepting unwatches the
 * listener before closing it, and BeginDrain stops accepting before passing onDrained to the
 * table. MetricsPage collects live figures from the table, the pool, the clamd callback and the
 * current engine, and renders them through the shared Metrics.
 */
#include "frontend/http_server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <ctime>

#include "engine/engine_info.h"
#include "frontend/listener.h"
#include "frontend/scanner.h"

namespace {

// Formats seconds since 1970 as UTC ISO 8601, for example 0 gives 1970-01-01T00:00:00Z; returns an
// empty text when gmtime_r cannot convert the value.
std::string IsoDate(int64_t when) {
  const time_t seconds = static_cast<time_t>(when);
  struct tm parts;
  if (gmtime_r(&seconds, &parts) == nullptr) return "";
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

HttpServer::HttpServer(EventLoop* loop, WorkerPool* pool, Metrics* metrics, HttpSettings settings,
                       HttpCallbacks callbacks)
    : loop_(loop),
      pool_(pool),
      metrics_(metrics),
      settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      connections_(loop, pool) {}

HttpServer::~HttpServer() {
  StopAccepting();
  connections_.Clear();
}

bool HttpServer::Open(std::string* error) {
  // No address means no HTTP listener. This counts as success and leaves listenFd_ at -1, so
  // StopAccepting and AcceptWaiting then do nothing.
  if (settings_.address.empty()) return true;
  listenFd_ = OpenTcpListener(settings_.address, settings_.port, error);
  if (listenFd_ < 0) return false;
  // Read back from the socket, so a configured port of 0 reports the port the kernel picked.
  port_ = BoundPort(listenFd_);
  if (!loop_->Watch(listenFd_, EPOLLIN, [this](uint32_t) { Accept(); })) {
    *error = "cannot watch the HTTP listener";
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  return true;
}

bool HttpServer::AcceptWaiting() {
  // A listener's queue holds at most its backlog; clients that keep coming
  // while it is emptied do not hold the stop up past this many rounds.
  constexpr int kMaxAcceptRounds = 256;
  bool any = false;
  for (int round = 0; round < kMaxAcceptRounds && listenFd_ >= 0 && ConnectionWaiting(listenFd_); ++round) {
    Accept();
    any = true;
  }
  return any;
}

void HttpServer::StopAccepting() {
  if (listenFd_ < 0) return;
  loop_->Unwatch(listenFd_);
  close(listenFd_);
  listenFd_ = -1;
}

void HttpServer::BeginDrain(std::function<void()> onDrained) {
  StopAccepting();
  connections_.BeginDrain(std::move(onDrained));
}

void HttpServer::CloseAll() { connections_.CloseAll(); }

void HttpServer::Accept() {
  connections_.AcceptFrom(listenFd_, settings_.maxConnections, [this](uint64_t id, int fd) {
    return std::make_unique<HttpConnection>(this, id, fd, PeerIsLocal(fd));
  });
}

std::string HttpServer::MetricsPage() const {
  MetricsLive live;
  live.httpConnections = connections_.count();
  if (callbacks_.clamdConnections) live.clamdConnections = callbacks_.clamdConnections();
  const WorkerPool::Figures pool = pool_->figures();
  live.queued = pool.queued;
  live.busyWorkers = pool.busy;
  EngineSummary engine;
  live.engineReady = DescribeCurrentEngine(&engine);
  if (live.engineReady) {
    live.engineVersion = engine.version;
    live.databaseBuild = std::to_string(engine.databaseBuild);
    // A database time of 0 leaves the date unset rather than reporting 1970-01-01.
    if (engine.databaseTime != 0) live.databaseDate = IsoDate(engine.databaseTime);
  }
  return metrics_->Render(live);
}
