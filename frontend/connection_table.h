// The open connections of one server, by id, and what a server does with
// them as a whole.
//
// A server (frontend/clamd_server.h, frontend/http_server.h) keeps one table
// and leaves to it: accepting from a listener up to a limit, the ids, the
// count, the connections that wait for room in the worker pool, draining
// and closing them all. The table owns its connections; a connection that
// has closed its socket reports Closed and is destroyed once the handler
// that closed it has returned, so it may call Closed from its own methods.
//
// Connection must provide Start() (watch its socket; it may close itself
// there), Resume() (the pool has room again), BeginDrain() and Close().
//
// Draining: BeginDrain refuses further connections, tells each open one to
// drain and runs onDrained once none is left (at once when none is open).
//
// Thread safety: everything runs on the loop thread; count() may be read
// from any thread.
#ifndef SENTAUR_FRONTEND_CONNECTION_TABLE_H_
#define SENTAUR_FRONTEND_CONNECTION_TABLE_H_

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frontend/event_loop.h"
#include "frontend/listener.h"
#include "frontend/worker_pool.h"

template <typename Connection>
class ConnectionTable {
 public:
  // Makes the connection for an accepted socket; it owns fd from then on.
  using Maker = std::function<std::unique_ptr<Connection>(uint64_t id, int fd)>;

  ConnectionTable(EventLoop* loop, WorkerPool* pool) : loop_(loop), pool_(pool) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Takes the connections waiting on listenFd, a bounded number per call so
  // one busy listener does not hold up the rest of the loop. A connection
  // past maxConnections, any while draining, and any that comes while the
  // process is out of descriptors is closed at once without a reply.
  // Returns how many were closed that way.
  uint64_t AcceptFrom(int listenFd, size_t maxConnections, const Maker& make) {
    uint64_t refused = 0;
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
      int fd = AcceptConnection(listenFd);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          ++refused;  // closed at once for want of descriptors
          continue;
        }
        return refused;  // none waiting
      }
      if (draining_ || count_.load() >= maxConnections) {
        close(fd);
        ++refused;
        continue;
      }
      const uint64_t id = nextId_++;
      std::unique_ptr<Connection> connection = make(id, fd);
      Connection* started = connection.get();
      connections_.emplace(id, std::move(connection));
      ++count_;
      started->Start();
    }
    return refused;
  }

  // Sends a connection's job to the pool; false when the pool is full, and
  // the connection is then called again (Resume) once a job finished.
  bool SubmitFor(uint64_t id, std::function<void()> work, std::function<void()> done, std::string label = {}) {
    if (pool_->Submit(std::move(work), std::move(done), std::move(label))) return true;
    waitingForPool_.push_back(id);
    return false;
  }

  // Jobs finished on the pool: connections that waited for room are
  // resumed in the order they came, while the pool takes their jobs.
  void OnPoolProgress() {
    std::vector<uint64_t> waiting;
    waiting.swap(waitingForPool_);
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (!waitingForPool_.empty()) {
        // The pool is full again: the rest keep their turn, in order.
        waitingForPool_.insert(waitingForPool_.end(), waiting.begin() + i, waiting.end());
        return;
      }
      With(waiting[i], [](Connection* connection) { connection->Resume(); });
    }
  }

  // Runs action with the connection id when it is still open.
  void With(uint64_t id, const std::function<void(Connection*)>& action) {
    auto found = connections_.find(id);
    if (found != connections_.end()) action(found->second.get());
  }

  // The connection has closed its socket: it is destroyed soon.
  void Closed(uint64_t id) {
    --count_;
    // Destroyed once the handler that closed it has returned.
    loop_->Post([this, id] { connections_.erase(id); });
    CheckDrained();
  }

  void BeginDrain(std::function<void()> onDrained) {
    draining_ = true;
    onDrained_ = std::move(onDrained);
    ForEach([](Connection* connection) { connection->BeginDrain(); });
    CheckDrained();
  }

  void CloseAll() {
    ForEach([](Connection* connection) { connection->Close(); });
  }

  // Destroys every connection at once (the owner is going away).
  void Clear() { connections_.clear(); }

  bool draining() const { return draining_; }
  size_t count() const { return count_.load(); }

 private:
  static constexpr int kAcceptsPerEvent = 64;

  // Connections may close, and so leave the table, while action runs.
  void ForEach(void (*action)(Connection*)) {
    std::vector<uint64_t> ids;
    for (const auto& entry : connections_) ids.push_back(entry.first);
    for (uint64_t id : ids) With(id, action);
  }

  void CheckDrained() {
    if (!draining_ || count_.load() != 0 || !onDrained_) return;
    std::function<void()> done = std::move(onDrained_);
    onDrained_ = nullptr;
    done();
  }

  EventLoop* loop_;
  WorkerPool* pool_;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<uint64_t> waitingForPool_;
  std::atomic<size_t> count_{0};
  bool draining_ = false;
  std::function<void()> onDrained_;
};

#endif  // SENTAUR_FRONTEND_CONNECTION_TABLE_H_
