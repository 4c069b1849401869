// The HTTP listener and its connections, on the front end's event loop.
//
// The server opens a TCP listener on the configured address and port,
// accepts connections up to maxConnections (its own limit, counted apart
// from the clamd side's; a connection beyond it is closed at once) and runs
// one HttpConnection per accepted socket (frontend/http_connection.h). Scans
// go to the worker pool; when its queue is full the connection stops reading
// until room frees up.
//
// Endpoints: POST and PUT /scan, GET /version, GET /health (200
// {"status":"ok"}; 503 when no engine is ready, 503 {"status":"draining"}
// once the service is leaving or draining), POST /reload
// (202; 403 from a remote client when remote reloads are blocked; calls the
// owner's reload callback), GET /metrics (Prometheus text, counted in the
// Metrics object the owner shares with the clamd side).
//
// Stopping: AcceptWaiting takes the connections already in the listener's
// queue (closing the listener would reset them). StopAccepting closes the
// listener. BeginDrain also closes the
// connections that wait for their next request, lets the others finish the
// request they are in, and answers 503 to scans that start meanwhile;
// onDrained runs once no connection is left. CloseAll closes what is left.
//
// Thread safety: everything runs on the loop thread; connectionCount() may
// be read from any thread. The callbacks run on the loop thread and should
// only note the request and return.
#ifndef SENTAUR_FRONTEND_HTTP_SERVER_H_
#define SENTAUR_FRONTEND_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "engine/engine_info.h"
#include "frontend/connection_table.h"
#include "frontend/event_loop.h"
#include "frontend/http_connection.h"
#include "frontend/metrics.h"
#include "frontend/worker_pool.h"

struct HttpSettings {
  std::string address;      // numeric address; empty: no HTTP listener
  uint16_t port = 8080;     // 0: any free port
  size_t maxConnections = 1000;
  uint64_t maxStreamSize = 104857600;
  int commandTimeoutMs = 30000;  // a request head must arrive whole within it
  int idleTimeoutMs = 30000;     // a kept-alive connection waiting for its next request
  int readTimeoutMs = 120000;    // a body, or a response the client does not take, that stalls
  std::string tempFolder = "/tmp";  // where content past 1 MiB goes
  // Content slower than this (bytes/s) on average over a window is dropped; 0: no floor.
  uint64_t minStreamRate = 0;
  int rateWindowMs = 30000;
  std::string programVersion;       // "6.05.05", for /version
  bool ignoreContinue = false;      // never answer "Expect: 100-continue"
  bool blockRemoteReload = false;   // POST /reload only from local clients
};

struct HttpCallbacks {
  std::function<void()> reload;                 // POST /reload was accepted
  std::function<size_t()> clamdConnections;     // for /metrics; none: 0
  // The service announced its stop: /health answers 503 draining and
  // responses close their connections, while requests are still served.
  // None: never.
  std::function<bool()> leaving;
};

class HttpServer {
 public:
  // metrics is shared with the owner and must outlive the server.
  HttpServer(EventLoop* loop, WorkerPool* pool, Metrics* metrics, HttpSettings settings,
             HttpCallbacks callbacks);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Opens the listener (when an address is set) and watches it. False with
  // *error set (nothing is left open).
  bool Open(std::string* error);
  uint16_t port() const { return port_; }

  // Takes every connection waiting in the listener's queue now; true when
  // there was one.
  bool AcceptWaiting();
  void StopAccepting();
  void BeginDrain(std::function<void()> onDrained);
  void CloseAll();
  bool draining() const { return connections_.draining(); }
  // A stop was announced (the leaving callback) or the drain began.
  bool leaving() const { return draining() || (callbacks_.leaving && callbacks_.leaving()); }

  size_t connectionCount() const { return connections_.count(); }

  // For connections.
  EventLoop* loop() const { return loop_; }
  Metrics* metrics() const { return metrics_; }
  const HttpSettings& settings() const { return settings_; }
  const HttpCallbacks& callbacks() const { return callbacks_; }
  // Sends a connection's scan job to the pool; false when the pool is full,
  // and the connection is called again (Resume) once a job finished.
  bool SubmitFor(uint64_t id, std::function<void()> work, std::function<void()> done) {
    return connections_.SubmitFor(id, std::move(work), std::move(done));
  }
  void WithConnection(uint64_t id, const std::function<void(HttpConnection*)>& action) {
    connections_.With(id, action);
  }
  // The connection has closed its socket: it is destroyed soon.
  void Closed(uint64_t id) { connections_.Closed(id); }
  // The /metrics page.
  std::string MetricsPage() const;

  // Jobs finished on the pool: connections that waited for room are resumed.
  void OnPoolProgress() { connections_.OnPoolProgress(); }

 private:
  void Accept();

  EventLoop* loop_;
  WorkerPool* pool_;
  Metrics* metrics_;
  HttpSettings settings_;
  HttpCallbacks callbacks_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  ConnectionTable<HttpConnection> connections_;
};

#endif  // SENTAUR_FRONTEND_HTTP_SERVER_H_
