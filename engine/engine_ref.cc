/*
 * Counts references to a shared engine holder so that the engine is destroyed by whichever thread
 * drops the last one. A spin lock byte guards each copy, assignment and reset of a reference
 * variable. The old holder is dropped only after the lock is released, because dropping may run
 * the engine's destructor. The process-wide current engine is one such variable, which
 * PublishEngine assigns, CurrentEngine copies and ClearCurrentEngine resets.
 */
#include "engine/engine_ref.h"

#include <unistd.h>

#include "engine/scan_e8.h"

std::mutex engineMutex;

namespace {

// The reference lock: 0 free, 1 taken.
std::atomic<uint8_t> referenceLock{0};

// Dropped as a static object at process exit, which destroys an engine that
// is still current then.
EngineRef currentEngine;

void LockReferences() {
  uint8_t expected = 0;
  // A failed exchange, spurious or not, writes the byte it saw into expected, so expected is set
  // back to 0 before the next try; usleep(0) gives up the processor between tries.
  while (!referenceLock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
    expected = 0;
    usleep(0);
  }
}

void UnlockReferences() {
  uint8_t expected = 1;
  referenceLock.compare_exchange_strong(expected, 0, std::memory_order_release,
                                        std::memory_order_relaxed);
}

void DropHolder(EngineHolder* holder) {
  if (holder == nullptr) return;
  // fetch_sub returns the count from before the decrement, so only the call that took it from 1 to
  // 0 goes on to destroy the engine and the holder.
  if (holder->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (holder->count.load(std::memory_order_acquire) != 0) return;
  delete holder->engine;
  delete holder;
}

// Counts one more reference to the holder of source, read under the lock.
// The caller holds the lock.
EngineHolder* TakeReference(const std::atomic<EngineHolder*>& source) {
  EngineHolder* holder = source.load(std::memory_order_relaxed);
  if (holder != nullptr) holder->count.fetch_add(1, std::memory_order_relaxed);
  return holder;
}

}  // namespace

EngineRef EngineRef::Wrap(CScanE8* engine) {
  EngineRef ref;
  ref.holder_.store(new EngineHolder{{1}, engine}, std::memory_order_release);
  return ref;
}

EngineRef::EngineRef(const EngineRef& other) {
  LockReferences();
  holder_.store(TakeReference(other.holder_), std::memory_order_relaxed);
  UnlockReferences();
}

EngineRef::EngineRef(EngineRef&& other) noexcept
    : holder_(other.holder_.exchange(nullptr, std::memory_order_acq_rel)) {}

EngineRef& EngineRef::operator=(const EngineRef& other) {
  LockReferences();
  // The new reference is counted before the old one is dropped, so assigning a variable to itself
  // leaves the count as it was.
  EngineHolder* old = holder_.exchange(TakeReference(other.holder_), std::memory_order_relaxed);
  UnlockReferences();
  DropHolder(old);
  return *this;
}

EngineRef::~EngineRef() { DropHolder(holder_.load(std::memory_order_acquire)); }

void EngineRef::Reset() {
  LockReferences();
  EngineHolder* old = holder_.exchange(nullptr, std::memory_order_relaxed);
  UnlockReferences();
  DropHolder(old);
}

CScanE8* EngineRef::get() const {
  EngineHolder* holder = holder_.load(std::memory_order_acquire);
  return holder != nullptr ? holder->engine : nullptr;
}

int64_t EngineRef::count() const {
  EngineHolder* holder = holder_.load(std::memory_order_acquire);
  return holder != nullptr ? holder->count.load(std::memory_order_acquire) : 0;
}

void PublishEngine(const EngineRef& engine) { currentEngine = engine; }

EngineRef CurrentEngine() { return currentEngine; }

void ClearCurrentEngine() { currentEngine.Reset(); }
