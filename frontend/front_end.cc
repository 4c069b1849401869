#include "frontend/front_end.h"

#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/engine_ref.h"
#include "frontend/scanner.h"
#include "log/log_channel.h"

namespace {

// How long connections taken at the close (from the listeners' queues, or
// in the loop's last rounds) have for their first command to be read before
// the drain closes the silent ones: a client sends it right after
// connecting, so it is on its way.
constexpr int kQueuedGraceMs = 200;

}  // namespace

FrontEnd::FrontEnd(FrontEndSettings settings, ClamdCallbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)) {}

FrontEnd::~FrontEnd() { Stop(); }

bool FrontEnd::Start(std::string* error) {
  leaving_ = false;
  auto loop = std::make_unique<EventLoop>();
  if (!loop->Init(error)) return false;
  const size_t threads = settings_.threads == 0 ? 1 : settings_.threads;
  auto pool = std::make_unique<WorkerPool>(threads, 4 * threads);
  // Reloads asked for by either protocol are counted on their way to the owner.
  ClamdCallbacks callbacks = callbacks_;
  callbacks.reload = [this] {
    metrics_.RecordReload();
    if (callbacks_.reload) callbacks_.reload();
  };
  callbacks.scanned = [this](const ScanVerdict& verdict, uint64_t size, std::chrono::nanoseconds took) {
    if (verdict.kind == ScanVerdict::Kind::kError) {
      metrics_.RecordRequest(MetricsProtocol::kClamd, MetricsResult::kError);
      return;
    }
    metrics_.RecordScan(size, took);
    metrics_.RecordRequest(MetricsProtocol::kClamd, verdict.kind == ScanVerdict::Kind::kFound
                                                        ? MetricsResult::kInfected
                                                        : MetricsResult::kClean);
  };
  auto clamd = std::make_unique<ClamdServer>(loop.get(), pool.get(), settings_.clamd, callbacks);
  if (!clamd->Open(error)) return false;
  ClamdServer* server = clamd.get();
  HttpCallbacks httpCallbacks;
  httpCallbacks.reload = callbacks.reload;
  httpCallbacks.clamdConnections = [server] { return server->connectionCount(); };
  httpCallbacks.leaving = [this] { return leaving_.load(); };
  auto http = std::make_unique<HttpServer>(loop.get(), pool.get(), &metrics_, settings_.http, httpCallbacks);
  if (!http->Open(error)) return false;
  WorkerPool* figuresOf = pool.get();
  auto agent = std::make_unique<AgentServer>(loop.get(), [this, figuresOf] {
    const WorkerPool::Figures figures = figuresOf->figures();
    AgentState state;
    state.engineReady = static_cast<bool>(CurrentEngine());
    state.leaving = leaving_.load();
    state.threads = figures.threads;
    state.busy = figures.busy;
    state.queued = figures.queued;
    state.capacity = figures.capacity;
    return state;
  });
  if (!agent->Open(settings_.agentAddress, settings_.agentPort, error)) return false;
  if (!pool->Start(error)) return false;
  HttpServer* httpServer = http.get();
  WorkerPool* workers = pool.get();
  if (!loop->Watch(pool->completionFd(), EPOLLIN, [server, httpServer, workers](uint32_t) {
        workers->RunCompletions();
        server->OnPoolProgress();
        httpServer->OnPoolProgress();
      })) {
    *error = "cannot watch the worker pool";
    return false;
  }
  loop_ = std::move(loop);
  pool_ = std::move(pool);
  clamd_ = std::move(clamd);
  http_ = std::move(http);
  agent_ = std::move(agent);
  thread_ = std::thread([this] {
    // A loop that fails serves nobody any more: the service is asked to stop.
    if (!loop_->Run() && callbacks_.shutdown) callbacks_.shutdown();
  });
  return true;
}

void FrontEnd::Stop() {
  if (!thread_.joinable()) return;
  std::mutex mutex;
  std::condition_variable drained;
  bool done = false;
  int serversLeft = 2;  // both servers drain at once
  auto notify = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    done = --serversLeft == 0;
    drained.notify_all();
  };
  leaving_ = true;
  if (settings_.lameDuckMs > 0) {
    LogWrite(LOG_INFO, "Stopping: announced as leaving, still serving for %d ms", settings_.lameDuckMs);
    std::unique_lock<std::mutex> lock(lameDuckMutex_);
    lameDuckEnded_.wait_for(lock, std::chrono::milliseconds(settings_.lameDuckMs), [this] { return lameDuckCut_; });
  }
  loop_->Post([this, notify] {
    // Closing a listener resets the connections still in its queue: they
    // are taken first. They, and those accepted just before, get a moment
    // for their first command to be read before the drain closes the
    // connections that sit between commands.
    clamd_->AcceptWaiting();
    http_->AcceptWaiting();
    clamd_->StopAccepting();
    http_->StopAccepting();
    loop_->AddTimer(EventLoop::Clock::now() + std::chrono::milliseconds(kQueuedGraceMs), [this, notify] {
      clamd_->BeginDrain(notify);
      http_->BeginDrain(notify);
    });
  });
  bool finished;
  {
    std::unique_lock<std::mutex> lock(mutex);
    finished = drained.wait_for(lock, std::chrono::milliseconds(settings_.drainTimeoutMs), [&] { return done; });
  }
  if (!finished) {
    // The scans still running would hold the stop up: the engine ends them.
    LogWrite(LOG_WARNING, "Requests still in progress after %d ms: their scans are aborted and connections closed",
             settings_.drainTimeoutMs);
    AbortCurrentScans();
  }
  // Scans still going on now have nobody waiting for them (path scans of
  // clients gone, reads of silent pipes): they end before their next file.
  clamd_->CancelScans();
  loop_->Post([this] {
    clamd_->CloseAll();
    http_->CloseAll();
    agent_->Close();
    loop_->Quit();
  });
  thread_.join();
  // The workers first: a job still running may post to the loop, and its
  // completion, never run, holds pointers to the servers.
  pool_.reset();  // waits for scans still running
  clamd_.reset();
  http_.reset();
  agent_.reset();
  loop_.reset();
}

uint16_t FrontEnd::clamdPort() const { return clamd_ ? clamd_->tcpPort() : 0; }

uint16_t FrontEnd::httpPort() const { return http_ ? http_->port() : 0; }

void FrontEnd::EndLameDuck() {
  std::lock_guard<std::mutex> lock(lameDuckMutex_);
  lameDuckCut_ = true;
  lameDuckEnded_.notify_all();
}

uint16_t FrontEnd::agentPort() const { return agent_ ? agent_->port() : 0; }
