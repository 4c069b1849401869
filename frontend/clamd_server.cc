#include "frontend/clamd_server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "frontend/clamd_connection.h"
#include "frontend/content_buffer.h"
#include "frontend/listener.h"

namespace {

// Connections taken from a listener per event, so one busy listener does not
// hold up the rest of the loop.
constexpr int kAcceptsPerEvent = 64;

}  // namespace

ClamdServer::ClamdServer(EventLoop* loop, WorkerPool* pool, ClamdSettings settings, ClamdCallbacks callbacks)
    : loop_(loop), pool_(pool), settings_(std::move(settings)), callbacks_(std::move(callbacks)) {}

ClamdServer::~ClamdServer() {
  StopAccepting();
  connections_.clear();
}

bool ClamdServer::Open(std::string* error) {
  if (!settings_.tcpAddress.empty()) {
    tcpFd_ = OpenTcpListener(settings_.tcpAddress, settings_.tcpPort, error);
    if (tcpFd_ < 0) return false;
    tcpPort_ = BoundPort(tcpFd_);
    loop_->Watch(tcpFd_, EPOLLIN, [this](uint32_t) { Accept(tcpFd_, false); });
  }
  if (!settings_.unixPath.empty()) {
    unixFd_ = OpenUnixListener(settings_.unixPath, error);
    if (unixFd_ < 0) {
      StopAccepting();
      return false;
    }
    loop_->Watch(unixFd_, EPOLLIN, [this](uint32_t) { Accept(unixFd_, true); });
  }
  return true;
}

void ClamdServer::StopAccepting() {
  if (tcpFd_ >= 0) {
    loop_->Unwatch(tcpFd_);
    close(tcpFd_);
    tcpFd_ = -1;
  }
  if (unixFd_ >= 0) {
    loop_->Unwatch(unixFd_);
    CloseUnixListener(unixFd_, settings_.unixPath);
    unixFd_ = -1;
  }
}

void ClamdServer::BeginDrain(std::function<void()> onDrained) {
  draining_ = true;
  onDrained_ = std::move(onDrained);
  StopAccepting();
  std::vector<uint64_t> ids;
  for (const auto& entry : connections_) ids.push_back(entry.first);
  for (uint64_t id : ids) WithConnection(id, [](ClamdConnection* connection) { connection->BeginDrain(); });
  CheckDrained();
}

void ClamdServer::CloseAll() {
  std::vector<uint64_t> ids;
  for (const auto& entry : connections_) ids.push_back(entry.first);
  for (uint64_t id : ids) WithConnection(id, [](ClamdConnection* connection) { connection->Close(); });
}

void ClamdServer::Accept(int listenFd, bool unixSocket) {
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    int fd = AcceptConnection(listenFd);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none waiting, or out of descriptors: tried again on the next event
    }
    if (draining_ || connectionCount_.load() >= settings_.maxConnections) {
      close(fd);
      ++refused_;
      continue;
    }
    const uint64_t id = nextId_++;
    auto connection = std::make_unique<ClamdConnection>(this, id, fd, unixSocket || PeerIsLocal(fd), unixSocket);
    ClamdConnection* started = connection.get();
    connections_.emplace(id, std::move(connection));
    ++connectionCount_;
    started->Start();
  }
}

bool ClamdServer::SubmitFor(uint64_t id, std::function<void()> work, std::function<void()> done) {
  if (pool_->Submit(std::move(work), std::move(done))) return true;
  waitingForPool_.push_back(id);
  return false;
}

void ClamdServer::OnPoolProgress() {
  std::vector<uint64_t> waiting;
  waiting.swap(waitingForPool_);
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (!waitingForPool_.empty()) {
      // The pool is full again: the rest keep their turn, in order.
      waitingForPool_.insert(waitingForPool_.end(), waiting.begin() + i, waiting.end());
      return;
    }
    WithConnection(waiting[i], [](ClamdConnection* connection) { connection->Resume(); });
  }
}

void ClamdServer::WithConnection(uint64_t id, const std::function<void(ClamdConnection*)>& action) {
  auto found = connections_.find(id);
  if (found != connections_.end()) action(found->second.get());
}

void ClamdServer::Closed(uint64_t id) {
  --connectionCount_;
  // Destroyed once the handler that closed it has returned.
  loop_->Post([this, id] { connections_.erase(id); });
  CheckDrained();
}

void ClamdServer::CheckDrained() {
  if (!draining_ || connectionCount_.load() != 0 || !onDrained_) return;
  std::function<void()> done = std::move(onDrained_);
  onDrained_ = nullptr;
  done();
}

std::vector<std::string> ClamdServer::StatsLines() const {
  const WorkerPool::Figures pool = pool_->figures();
  return {
      "POOL: threads " + std::to_string(pool.threads) + " busy " + std::to_string(pool.busy) + " idle " +
          std::to_string(pool.threads - pool.busy) + " scans " + std::to_string(pool.finished),
      "QUEUE: " + std::to_string(pool.queued) + " of " + std::to_string(pool.capacity),
      "CONNECTIONS: " + std::to_string(connectionCount_.load()) + " of " +
          std::to_string(settings_.maxConnections) + " refused " + std::to_string(refused_),
      "MEMORY: content " + std::to_string(ContentBuffer::MemoryBytes()) + " bytes in memory, " +
          std::to_string(ContentBuffer::FileBytes()) + " bytes in temporary files",
  };
}
