// CWorkThread: the base of every background activity of the service.
//
// An object owns at most one POSIX thread at a time and two handle-store
// events (support/halvex.h):
//   stopEvent  manual-reset; set to ask the body to end. Created by the
//              constructor, closed by the destructor. Start clears it.
//   doneEvent  manual-reset; created by Start for one run and set by the
//              thread when Execute has returned. Null when no run is known.
//
// Protocol (states: idle, running, finished):
//   Start        idle -> running. In the finished state it first joins the
//                ended thread. Fails (false, nothing changed) while a run is
//                in progress, without a stop event, without a free handle
//                for the done event, or when the thread cannot be created.
//   RequestStop  sets the stop event when a run is known; never waits.
//   Stop         RequestStop, then waits up to stopTimeout ms for the done
//                event, ends the thread by force when it did not come, and
//                joins. Returns at once in the idle state.
//   Join         waits for the thread to end and releases the done event.
//                Only the first call after a run does anything.
// The stop event stays set after a stop until the next Start clears it.
//
// Contract for a body (Execute): do the work, then pause with
// Wait(stopEvent, pause) instead of sleeping, and return as soon as the wait
// reports kWaitSignalled. A body that returns by itself leaves the object
// finished; a later Start joins it and runs the body again.
//
// The forced end. A body that missed its stopTimeout is cancelled with
// pthread_cancel in deferred mode (the default): it ends at its next
// cancellation point (Wait's polling sleep, read, write, open, nanosleep,
// ...). On glibc with g++ the cancellation is carried out as a forced stack
// unwind (abi::__forced_unwind): every C++ destructor between the
// cancellation point and the thread entry runs, exactly as for an exception
// (the tests cancel a body inside a std::lock_guard and find its mutex free).
// The locks the shutdown takes are never left held by it:
//   - the log channel mutexes are taken only through std::lock_guard, so
//     the unwind of a cancelled thread releases them;
//   - the engine mutex must be taken the same way (std::lock_guard or
//     std::unique_lock) by every body that takes it, as the update thread
//     does;
//   - the engine reference spin lock is held across a few instructions that
//     contain no cancellation point, so a cancellation never finds it held.
// A body therefore must
//   - take such locks only through guards, never by bare lock()/unlock();
//   - not reach a cancellation point inside a noexcept function (a
//     destructor included): the forced unwind cannot pass a noexcept frame
//     and the process would terminate;
//   - rethrow abi::__forced_unwind if it catches (...).
// A body that loops without any cancellation point cannot be ended and
// Stop then waits for it in Join; the bodies of this service all pause on
// stopEvent or block in system calls, so this does not arise.
//
// Thread safety: Start, Stop, RequestStop and Join are called by one
// controlling thread (the run loop); RequestStop may also come from any
// other thread. doneEvent and thread are exchanged atomically in Join, so a
// Join followed by a Stop (or two Joins) never joins or closes twice.
// The objects live with static storage duration; the destructor stops a
// run still in progress with the base's Stop.
#ifndef SENTAUR_THREADS_WORK_THREAD_H_
#define SENTAUR_THREADS_WORK_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "support/halvex.h"

class CWorkThread {
 public:
  CWorkThread();
  CWorkThread(const CWorkThread&) = delete;
  CWorkThread& operator=(const CWorkThread&) = delete;

  // Waits for the thread of the last run to end and closes its done event.
  virtual void Join();

 protected:
  // The body; runs on the created thread.
  virtual void Execute() = 0;

 public:
  // Stop (the base's), then closes the stop event.
  virtual ~CWorkThread();

  // True when a thread was created and runs Execute.
  virtual bool Start();
  // Returns when the thread has ended and has been joined.
  virtual void Stop();
  // Asks the body to end; does not wait.
  virtual void RequestStop();

  // How long Stop waits for the body before ending it by force. The run
  // loop sets it right before calling Stop.
  uint32_t stopTimeout = 30000;

  // The done event of the current run, or null when no run is known; the
  // run loop waits on it for a body to return.
  Handle DoneEvent() const { return doneEvent.load(); }

 protected:
  // Set when the body is to end; the body waits on it between passes.
  Handle stopEvent = nullptr;

 private:
  static void* ThreadEntry(void* object);

  bool joinable = false;
  std::atomic<Handle> doneEvent{nullptr};
  std::atomic<pthread_t> thread{0};
};

#endif  // SENTAUR_THREADS_WORK_THREAD_H_
