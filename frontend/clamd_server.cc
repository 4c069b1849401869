#include "frontend/clamd_server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/content_buffer.h"
#include "frontend/listener.h"

ClamdServer::ClamdServer(EventLoop* loop, WorkerPool* pool, ClamdSettings settings, ClamdCallbacks callbacks)
    : loop_(loop),
      pool_(pool),
      settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      connections_(loop, pool) {}

ClamdServer::~ClamdServer() {
  StopAccepting();
  connections_.Clear();
}

bool ClamdServer::Open(std::string* error) {
  if (!settings_.tcpAddress.empty()) {
    tcpFd_ = OpenTcpListener(settings_.tcpAddress, settings_.tcpPort, error);
    if (tcpFd_ < 0) return false;
    tcpPort_ = BoundPort(tcpFd_);
    if (!loop_->Watch(tcpFd_, EPOLLIN, [this](uint32_t) { Accept(tcpFd_, false); })) {
      *error = std::string("cannot watch the clamd TCP listener: ") + strerror(errno);
      StopAccepting();
      return false;
    }
  }
  if (!settings_.unixPath.empty()) {
    unixFd_ = OpenUnixListener(settings_.unixPath, error, settings_.unixAccess);
    if (unixFd_ < 0) {
      StopAccepting();
      return false;
    }
    if (!loop_->Watch(unixFd_, EPOLLIN, [this](uint32_t) { Accept(unixFd_, true); })) {
      *error = std::string("cannot watch the clamd Unix socket: ") + strerror(errno);
      StopAccepting();
      return false;
    }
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
  StopAccepting();
  connections_.BeginDrain(std::move(onDrained));
}

void ClamdServer::CloseAll() { connections_.CloseAll(); }

void ClamdServer::Accept(int listenFd, bool unixSocket) {
  refused_ += connections_.AcceptFrom(listenFd, settings_.maxConnections, [this, unixSocket](uint64_t id, int fd) {
    return std::make_unique<ClamdConnection>(this, id, fd, unixSocket || PeerIsLocal(fd), unixSocket);
  });
}

std::vector<std::string> ClamdServer::StatsLines() const {
  const WorkerPool::Figures pool = pool_->figures();
  return {
      "POOL: threads " + std::to_string(pool.threads) + " busy " + std::to_string(pool.busy) + " idle " +
          std::to_string(pool.threads - pool.busy) + " scans " + std::to_string(pool.finished),
      "QUEUE: " + std::to_string(pool.queued) + " of " + std::to_string(pool.capacity),
      "CONNECTIONS: " + std::to_string(connections_.count()) + " of " +
          std::to_string(settings_.maxConnections) + " refused " + std::to_string(refused_),
      "MEMORY: content " + std::to_string(ContentBuffer::MemoryBytes()) + " bytes in memory, " +
          std::to_string(ContentBuffer::FileBytes()) + " bytes in temporary files",
  };
}
