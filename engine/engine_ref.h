// Sharing one engine between threads.
//
// An EngineRef is a counted reference to a holder record that owns one engine
// object; the engine is destroyed (through its deleting destructor: E8Exit
// when initialised, then the library closed) on the thread that drops the
// last reference. The process keeps one reference, the current engine, that
// the run loop publishes after a successful load and clears at shutdown; any
// thread may take a copy of it and go on using that engine after it was
// replaced or cleared.
//
// Locks:
//   - The reference lock, a process-wide spin lock byte, guards every read
//     and write of an EngineRef variable that another thread may touch and
//     every copy taken from one. It is held for a few instructions only, never
//     across a call into the engine, a destructor or a wait.
//   - The engine mutex serialises the slow work on the engine: loading and
//     initialising it, and running the external updater. It may be held while
//     the reference lock is taken, never the reverse.
//
// Thread safety: copying from, assigning to and resetting an EngineRef are
// safe against each other on the same variable. Moving from a variable and
// destroying one are not: only a variable no other thread can reach (a local
// or a member of its owner) may be moved from or destroyed while in use.
#ifndef SENTAUR_ENGINE_ENGINE_REF_H_
#define SENTAUR_ENGINE_ENGINE_REF_H_

#include <atomic>
#include <cstdint>
#include <mutex>

class CScanE8;

// Shared by every EngineRef to one engine.
struct EngineHolder {
  std::atomic<int64_t> count;  // references held; changed by atomic steps only
  CScanE8* engine;             // owned; may be null
};

class EngineRef {
 public:
  // Empty.
  constexpr EngineRef() = default;
  // A new holder with count 1 that takes ownership of engine.
  static EngineRef Wrap(CScanE8* engine);

  // Copy: under the reference lock, reads other's holder and counts one more
  // reference to it.
  EngineRef(const EngineRef& other);
  // Takes other's reference and leaves other empty. REQUIRES: no other thread
  // uses other.
  EngineRef(EngineRef&& other) noexcept;
  // Assign: counts one more reference to other's holder and exchanges it in
  // under the reference lock, then drops the old holder outside the lock.
  EngineRef& operator=(const EngineRef& other);
  // Drop: gives up the reference; the last one destroys the engine.
  ~EngineRef();

  // Clear: makes the variable empty under the reference lock, then drops what
  // it held. Harmless on an empty reference.
  void Reset();

  // The engine, or null for an empty reference. Valid while this reference is held.
  CScanE8* get() const;
  CScanE8* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

  // References held on this holder; 0 for an empty reference. For tests.
  int64_t count() const;

 private:
  std::atomic<EngineHolder*> holder_{nullptr};
};

// Makes engine the current engine (counting one more reference to it); the
// previous current engine loses its reference.
void PublishEngine(const EngineRef& engine);
// A copy of the current engine reference; empty when there is none.
EngineRef CurrentEngine();
// Makes the current engine empty and drops what it held. Harmless when empty.
void ClearCurrentEngine();

// Serialises loading and initialising the engine with running the updater.
// Locked and unlocked directly by its users; not recursive.
extern std::mutex engineMutex;

#endif  // SENTAUR_ENGINE_ENGINE_REF_H_
