// The clamd-protocol listeners and their connections, on one event loop.
//
// The server opens a TCP listener and/or a Unix socket (frontend/
// listener.h), accepts connections up to maxConnections (a connection beyond
// that is closed at once, without a reply) and runs one ClamdConnection per
// accepted socket (frontend/clamd_connection.h). Scans go to the worker pool;
// when its queue is full the connection stops reading until room frees up.
//
// Stopping: AcceptWaiting takes the connections already in the listeners'
// queues (closing a listener would reset them). StopAccepting closes the
// listeners (removing the socket file).
// BeginDrain also closes connections that wait for their next command and
// lets the others finish the command they are in (replies owed included);
// onDrained runs once no connection is left. CloseAll closes what is left.
//
// The owner's callbacks (RELOAD, SHUTDOWN) run on the loop thread and should
// only note the request and return.
//
// Thread safety: everything runs on the loop thread; connectionCount() may
// be read and CancelScans() called from any thread.
#ifndef SENTAUR_FRONTEND_CLAMD_SERVER_H_
#define SENTAUR_FRONTEND_CLAMD_SERVER_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frontend/clamd_connection.h"
#include "frontend/connection_table.h"
#include "frontend/event_loop.h"
#include "frontend/listener.h"
#include "frontend/scanner.h"
#include "frontend/worker_pool.h"

struct ClamdSettings {
  std::string tcpAddress;  // numeric address; empty: no TCP listener
  uint16_t tcpPort = 3310; // 0: any free port
  std::string unixPath;    // empty: no Unix socket
  UnixSocketAccess unixAccess;  // the Unix socket's mode and group
  size_t maxConnections = 1000;
  uint64_t maxStreamSize = 104857600;
  int commandTimeoutMs = 30000;  // a whole command must arrive within it
  int idleTimeoutMs = 30000;     // a session waiting for its next command
  int readTimeoutMs = 120000;    // a stream, or a reply the client does not take, that stalls
  std::string tempFolder = "/tmp";  // where content past 1 MiB goes
  // Content slower than this (bytes/s) on average over a window is dropped; 0: no floor.
  uint64_t minStreamRate = 0;
  int rateWindowMs = 30000;
  std::string programVersion;       // "6.05.05", for VERSION
  bool blockRemoteReload = false;   // RELOAD only from local clients
  ClamdVersionStyle versionStyle = ClamdVersionStyle::kSentaur;  // how VERSION names the server
};

struct ClamdCallbacks {
  std::function<void()> reload;    // RELOAD was accepted
  std::function<void()> shutdown;  // SHUTDOWN from a local client
  // A stream or a passed descriptor was scanned: what was found, its size and how long the scan
  // took. Runs on the worker thread, so it must be thread-safe (a counter).
  std::function<void(const ScanVerdict&, uint64_t size, std::chrono::nanoseconds took)> scanned;
};

class ClamdServer {
 public:
  ClamdServer(EventLoop* loop, WorkerPool* pool, ClamdSettings settings, ClamdCallbacks callbacks);
  ClamdServer(const ClamdServer&) = delete;
  ClamdServer& operator=(const ClamdServer&) = delete;
  ~ClamdServer();

  // Opens the configured listeners and watches them. False with *error set
  // (nothing is left open).
  bool Open(std::string* error);
  // The bound TCP port; 0 without a TCP listener.
  uint16_t tcpPort() const { return tcpPort_; }

  // Takes every connection waiting in the listeners' queues now; true when
  // there was one.
  bool AcceptWaiting();
  void StopAccepting();
  void BeginDrain(std::function<void()> onDrained);
  void CloseAll();
  bool draining() const { return connections_.draining(); }

  size_t connectionCount() const { return connections_.count(); }

  // For connections.
  EventLoop* loop() const { return loop_; }
  WorkerPool* pool() const { return pool_; }
  const ClamdSettings& settings() const { return settings_; }
  const ClamdCallbacks& callbacks() const { return callbacks_; }
  // Sends the connection's scan job to the pool; false when the pool is full,
  // and the connection is called again (Resume) once a job finished.
  bool SubmitFor(uint64_t id, std::function<void()> work, std::function<void()> done, std::string label) {
    return connections_.SubmitFor(id, std::move(work), std::move(done), std::move(label));
  }
  // Runs action with the connection id when it is still open.
  void WithConnection(uint64_t id, const std::function<void(ClamdConnection*)>& action) {
    connections_.With(id, action);
  }
  // The connection has closed its socket: it is destroyed soon.
  void Closed(uint64_t id) { connections_.Closed(id); }
  // The STATS reply's lines, without END: the peer's layout (POOLS, STATE,
  // THREADS, QUEUE with a tab-led line per waiting job, MEMSTATS) so its
  // monitoring tools read it, then ours (POOL, CONNECTIONS, MEMORY).
  std::vector<std::string> StatsLines() const;

  // Asks the scans of this server's clients to end now: a read waiting on a
  // passed pipe or socket gives up, and a path scan stops before its next
  // file. Any thread.
  void CancelScans() { cancel_->store(true); }
  // The flag CancelScans sets, for jobs to hold.
  std::shared_ptr<const std::atomic<bool>> cancelFlag() const { return cancel_; }

  // Jobs finished on the pool (the owner ran its completions): connections
  // that waited for room are resumed.
  void OnPoolProgress() { connections_.OnPoolProgress(); }

 private:
  void Accept(int listenFd, bool unixSocket);

  EventLoop* loop_;
  WorkerPool* pool_;
  ClamdSettings settings_;
  ClamdCallbacks callbacks_;
  int tcpFd_ = -1;
  int unixFd_ = -1;
  uint16_t tcpPort_ = 0;
  uint64_t refused_ = 0;  // connections closed at once for being past the limit
  ConnectionTable<ClamdConnection> connections_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

#endif  // SENTAUR_FRONTEND_CLAMD_SERVER_H_
