// The request front end as one piece the run loop starts and stops: an event
// loop on its own thread, the worker pool, the clamd-protocol server, the
// HTTP server (when an HTTP address is set) and the load balancer's agent
// check (when an agent address is set), which share the pool and one
// Metrics object.
//
// Start opens the listeners (a failure is reported, nothing is left open or
// running), starts the pool and the loop thread.
//
// Stop leaves in phases, so a load balancer in front loses no request:
//   lame duck  for lameDuckMs the service announces it is leaving (GET
//              /health answers 503 {"status":"draining"}, the agent
//              "drain", HTTP responses close their connections) while the
//              listeners go on accepting and serving; 0 skips the phase;
//   close      the connections already queued on the listeners are
//              accepted, then the listeners closed; the connections taken
//              last get a moment (a fifth of a second) for their first
//              command to be read;
//   drain      the connections finish the commands they are in for up to
//              drainTimeoutMs; past that it logs so, asks the engine to
//              abort the scans still running (E8AbortScan) and closes
//              what is left.
// Either way, reads of passed pipes and sockets and path scans still going
// then end before their next file. It joins the loop thread, waits for the
// workers to end, and only then destroys the servers (a job never touches
// them; its completions, which do, are dropped unrun); the Unix socket file
// is removed. If the loop fails, the owner's shutdown callback is called.
// The destructor stops.
//
// Callbacks (RELOAD, SHUTDOWN; POST /reload calls reload too) run on the
// loop thread: they should note the request and return; calling Stop from
// them would wait for itself.
//
// Thread safety: Start and Stop are called from one owning thread;
// EndLameDuck from any.
#ifndef SENTAUR_FRONTEND_FRONT_END_H_
#define SENTAUR_FRONTEND_FRONT_END_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frontend/agent_server.h"
#include "frontend/clamd_server.h"
#include "frontend/event_loop.h"
#include "frontend/http_server.h"
#include "frontend/metrics.h"
#include "frontend/worker_pool.h"

struct FrontEndSettings {
  size_t threads = 4;  // worker threads; the queue holds 4 jobs per thread
  int drainTimeoutMs = 30000;
  int lameDuckMs = 0;  // how long a stop announces itself before the listeners close
  std::string agentAddress;  // numeric address; empty: no agent listener
  uint16_t agentPort = 0;    // 0: any free port
  ClamdSettings clamd;
  HttpSettings http;  // address empty: no HTTP listener
};

class FrontEnd {
 public:
  FrontEnd(FrontEndSettings settings, ClamdCallbacks callbacks);
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;
  ~FrontEnd();

  bool Start(std::string* error);
  void Stop();
  // Ends the lame-duck phase of a Stop in progress (or of the next one) at
  // once. Any thread.
  void EndLameDuck();

  // The clamd TCP port actually bound (useful with port 0); 0 when none.
  uint16_t clamdPort() const;
  // The HTTP port actually bound; 0 when none.
  uint16_t httpPort() const;
  // The agent port actually bound; 0 when none.
  uint16_t agentPort() const;
  // The counters both protocols feed; lives as long as the front end.
  Metrics* metrics() { return &metrics_; }

 private:
  FrontEndSettings settings_;
  ClamdCallbacks callbacks_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<ClamdServer> clamd_;
  Metrics metrics_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<AgentServer> agent_;
  std::atomic<bool> leaving_{false};
  std::mutex lameDuckMutex_;
  std::condition_variable lameDuckEnded_;
  bool lameDuckCut_ = false;
  std::thread thread_;
};

#endif  // SENTAUR_FRONTEND_FRONT_END_H_
