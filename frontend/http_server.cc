#include "frontend/http_server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/e8_table.h"
#include "engine/engine_info.h"
#include "engine/engine_ref.h"
#include "engine/scan_e8.h"
#include "frontend/http_connection.h"
#include "frontend/listener.h"
#include "frontend/scanner.h"

namespace {

// Connections taken from the listener per event, so a busy listener does not
// hold up the rest of the loop.
constexpr int kAcceptsPerEvent = 64;

// Where the engine's own part of the database record carries the number of
// signatures (the reference engine's record; 0 from an engine that leaves it).
constexpr size_t kSignatureCountOffset = 0;

std::string IsoDate(int64_t when) {
  const time_t seconds = static_cast<time_t>(when);
  struct tm parts;
  if (gmtime_r(&seconds, &parts) == nullptr) return "";
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

bool DescribeCurrentEngine(EngineSummary* summary) {
  EngineRef engine = CurrentEngine();
  if (!engine) return false;
  char version[kEngineVersionTextSize];
  FormatEngineVersion(engine->Entry<E8GetVersionFn>(kE8GetVersion), version);
  summary->version = version;
  E8VdbInfo info;
  if (ReadVdbInfo(engine->Entry<E8GetVdbInfoFn>(kE8GetVdbInfo), &info)) {
    uint32_t count;
    memcpy(&count, info.engineSpecific + kSignatureCountOffset, sizeof count);
    summary->signatures = count;
  }
  uint64_t build;
  time_t when;
  if (CurrentDatabase(&build, &when)) {
    summary->databaseBuild = build;
    summary->databaseTime = static_cast<int64_t>(when);
  }
  return true;
}

HttpServer::HttpServer(EventLoop* loop, WorkerPool* pool, Metrics* metrics, HttpSettings settings,
                       HttpCallbacks callbacks)
    : loop_(loop), pool_(pool), metrics_(metrics), settings_(std::move(settings)), callbacks_(std::move(callbacks)) {}

HttpServer::~HttpServer() {
  StopAccepting();
  connections_.clear();
}

bool HttpServer::Open(std::string* error) {
  if (settings_.address.empty()) return true;
  listenFd_ = OpenTcpListener(settings_.address, settings_.port, error);
  if (listenFd_ < 0) return false;
  port_ = BoundPort(listenFd_);
  if (!loop_->Watch(listenFd_, EPOLLIN, [this](uint32_t) { Accept(); })) {
    *error = "cannot watch the HTTP listener";
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  return true;
}

void HttpServer::StopAccepting() {
  if (listenFd_ < 0) return;
  loop_->Unwatch(listenFd_);
  close(listenFd_);
  listenFd_ = -1;
}

void HttpServer::BeginDrain(std::function<void()> onDrained) {
  draining_ = true;
  onDrained_ = std::move(onDrained);
  StopAccepting();
  std::vector<uint64_t> ids;
  for (const auto& entry : connections_) ids.push_back(entry.first);
  for (uint64_t id : ids) WithConnection(id, [](HttpConnection* connection) { connection->BeginDrain(); });
  CheckDrained();
}

void HttpServer::CloseAll() {
  std::vector<uint64_t> ids;
  for (const auto& entry : connections_) ids.push_back(entry.first);
  for (uint64_t id : ids) WithConnection(id, [](HttpConnection* connection) { connection->Close(); });
}

void HttpServer::Accept() {
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    int fd = AcceptConnection(listenFd_);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none waiting, or out of descriptors: tried again on the next event
    }
    if (draining_ || connectionCount_.load() >= settings_.maxConnections) {
      close(fd);
      continue;
    }
    const uint64_t id = nextId_++;
    auto connection = std::make_unique<HttpConnection>(this, id, fd, PeerIsLocal(fd));
    HttpConnection* started = connection.get();
    connections_.emplace(id, std::move(connection));
    ++connectionCount_;
    started->Start();
  }
}

bool HttpServer::SubmitFor(uint64_t id, std::function<void()> work, std::function<void()> done) {
  if (pool_->Submit(std::move(work), std::move(done))) return true;
  waitingForPool_.push_back(id);
  return false;
}

void HttpServer::OnPoolProgress() {
  std::vector<uint64_t> waiting;
  waiting.swap(waitingForPool_);
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (!waitingForPool_.empty()) {
      // The pool is full again: the rest keep their turn, in order.
      waitingForPool_.insert(waitingForPool_.end(), waiting.begin() + i, waiting.end());
      return;
    }
    WithConnection(waiting[i], [](HttpConnection* connection) { connection->Resume(); });
  }
}

void HttpServer::WithConnection(uint64_t id, const std::function<void(HttpConnection*)>& action) {
  auto found = connections_.find(id);
  if (found != connections_.end()) action(found->second.get());
}

void HttpServer::Closed(uint64_t id) {
  --connectionCount_;
  // Destroyed once the handler that closed it has returned.
  loop_->Post([this, id] { connections_.erase(id); });
  CheckDrained();
}

void HttpServer::CheckDrained() {
  if (!draining_ || connectionCount_.load() != 0 || !onDrained_) return;
  std::function<void()> done = std::move(onDrained_);
  onDrained_ = nullptr;
  done();
}

std::string HttpServer::MetricsPage() const {
  MetricsLive live;
  live.httpConnections = connectionCount_.load();
  if (callbacks_.clamdConnections) live.clamdConnections = callbacks_.clamdConnections();
  const WorkerPool::Figures pool = pool_->figures();
  live.queued = pool.queued;
  live.busyWorkers = pool.busy;
  EngineSummary engine;
  live.engineReady = DescribeCurrentEngine(&engine);
  if (live.engineReady) {
    live.engineVersion = engine.version;
    live.databaseBuild = std::to_string(engine.databaseBuild);
    if (engine.databaseTime != 0) live.databaseDate = IsoDate(engine.databaseTime);
  }
  return metrics_->Render(live);
}
