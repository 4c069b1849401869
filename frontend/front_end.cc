#include "frontend/front_end.h"

#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

FrontEnd::FrontEnd(FrontEndSettings settings, ClamdCallbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)) {}

FrontEnd::~FrontEnd() { Stop(); }

bool FrontEnd::Start(std::string* error) {
  auto loop = std::make_unique<EventLoop>();
  if (!loop->Init(error)) return false;
  const size_t threads = settings_.threads == 0 ? 1 : settings_.threads;
  auto pool = std::make_unique<WorkerPool>(threads, 4 * threads);
  auto clamd = std::make_unique<ClamdServer>(loop.get(), pool.get(), settings_.clamd, callbacks_);
  if (!clamd->Open(error)) return false;
  if (!pool->Start(error)) return false;
  ClamdServer* server = clamd.get();
  WorkerPool* workers = pool.get();
  if (!loop->Watch(pool->completionFd(), EPOLLIN, [server, workers](uint32_t) {
        workers->RunCompletions();
        server->OnPoolProgress();
      })) {
    *error = "cannot watch the worker pool";
    return false;
  }
  loop_ = std::move(loop);
  pool_ = std::move(pool);
  clamd_ = std::move(clamd);
  thread_ = std::thread([this] { loop_->Run(); });
  return true;
}

void FrontEnd::Stop() {
  if (!thread_.joinable()) return;
  std::mutex mutex;
  std::condition_variable drained;
  bool done = false;
  auto notify = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    drained.notify_all();
  };
  loop_->Post([this, notify] { clamd_->BeginDrain(notify); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    drained.wait_for(lock, std::chrono::milliseconds(settings_.drainTimeoutMs), [&] { return done; });
  }
  loop_->Post([this] {
    clamd_->CloseAll();
    loop_->Quit();
  });
  thread_.join();
  clamd_.reset();
  pool_.reset();  // waits for scans still running
  loop_.reset();
}

uint16_t FrontEnd::clamdPort() const { return clamd_ ? clamd_->tcpPort() : 0; }
