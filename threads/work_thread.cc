#include "threads/work_thread.h"

CWorkThread::CWorkThread() : stopEvent(CreateEvent(true, false)) {}

CWorkThread::~CWorkThread() {
  // Virtual calls from here reach the base versions: the derived part is
  // already gone.
  Stop();
  CloseHandle(stopEvent);
}

void* CWorkThread::ThreadEntry(void* object) {
  auto* self = static_cast<CWorkThread*>(object);
  self->Execute();
  // A cancelled body never gets here; Join then finds the thread ended
  // without the done event, which is what Stop expects after a forced end.
  SetEvent(self->doneEvent.load(std::memory_order_acquire));
  return nullptr;
}

bool CWorkThread::Start() {
  if (stopEvent == nullptr) return false;

  Handle previous = doneEvent.load(std::memory_order_acquire);
  if (previous != nullptr) {
    if (Wait(previous, 0) != kWaitSignalled) return false;
    Join();
  }

  ResetEvent(stopEvent);
  Handle done = CreateEvent(true, false);
  if (done == nullptr) return false;
  doneEvent.store(done, std::memory_order_release);

  pthread_t created;
  if (pthread_create(&created, nullptr, ThreadEntry, this) != 0) {
    CloseHandle(done);
    doneEvent.store(nullptr, std::memory_order_release);
    thread.store(0, std::memory_order_release);
    return false;
  }
  thread.store(created, std::memory_order_release);
  joinable = true;
  return true;
}

void CWorkThread::RequestStop() {
  if (doneEvent.load(std::memory_order_acquire) == nullptr) return;
  SetEvent(stopEvent);
}

void CWorkThread::Stop() {
  Handle done = doneEvent.load(std::memory_order_acquire);
  if (done == nullptr) return;
  RequestStop();
  if (Wait(done, stopTimeout) != kWaitSignalled) {
    // Deferred cancellation: the body unwinds at its next cancellation
    // point, releasing the locks its guards hold (see the header).
    pthread_t running = thread.load(std::memory_order_acquire);
    if (running != 0) pthread_cancel(running);
  }
  Join();
}

void CWorkThread::Join() {
  Handle done = doneEvent.exchange(nullptr, std::memory_order_acq_rel);
  if (done == nullptr) return;
  if (joinable) {
    joinable = false;
    pthread_join(thread.load(std::memory_order_acquire), nullptr);
  }
  thread.store(0, std::memory_order_release);
  CloseHandle(done);
}
