/*
 * Installs one SA_SIGINFO handler for SIGSEGV, SIGBUS and SIGILL, and keeps a per-thread stack of
 * GuardFrames whose jump buffers GuardedCall fills. The handler jumps to the innermost frame of
 * the faulting thread when there is one. Otherwise it chains to the action saved at install time
 * and re-raises with the default action. GuardedCall installs the handler itself before pushing
 * its frame.
 */
#include "support/fault_guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL};
constexpr int kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

// One guard per active GuardedCall on a thread, linked to the enclosing one.
struct GuardFrame {
  sigjmp_buf context;
  GuardFrame* previous;
};

// Top of this thread's guard stack. Each frame lives on the stack of its GuardedCall and must be
// unlinked before that call returns.
thread_local GuardFrame* innermostGuard = nullptr;
// Above 0 while this thread runs the fault handler.
thread_local int handlerDepth = 0;

std::mutex installMutex;
std::atomic<bool> installed{false};
// Written once by InstallFaultHandler under installMutex; entry i belongs to kFaultSignals[i] and
// is read by the handler and at exit.
struct sigaction previousActions[kFaultSignalCount];

int SignalIndex(int signal) {
  for (int i = 0; i < kFaultSignalCount; ++i) {
    if (kFaultSignals[i] == signal) return i;
  }
  return -1;
}

void RestoreDefaultAndRaise(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // The handler runs with its signal blocked, so the raised signal stays pending. It is delivered
  // with the default action once the handler returns.
  raise(signal);
}

void UnblockSignal(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void CallPreviousAction(int signal, siginfo_t* info, void* context) {
  int index = SignalIndex(signal);
  if (index < 0) return;
  const struct sigaction& previous = previousActions[index];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
}

void FaultHandler(int signal, siginfo_t* info, void* context) {
  // A second fault while this thread is already in the handler, for example inside a chained
  // earlier action, is not chained again.
  if (handlerDepth > 0) {
    RestoreDefaultAndRaise(signal);
    return;
  }
  ++handlerDepth;
  GuardFrame* frame = innermostGuard;
  if (frame != nullptr) {
    // The depth is dropped before the jump because siglongjmp leaves the handler without reaching
    // the decrement at its end.
    --handlerDepth;
    UnblockSignal(signal);
    siglongjmp(frame->context, 1);
  }
  CallPreviousAction(signal, info, context);
  // Returning re-executes the faulting instruction; end the process the way
  // it would have ended without this handler instead.
  RestoreDefaultAndRaise(signal);
  --handlerDepth;
}

bool IsFaultHandler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == FaultHandler;
}

void RestorePreviousActions() {
  std::lock_guard<std::mutex> lock(installMutex);
  for (int i = 0; i < kFaultSignalCount; ++i) {
    struct sigaction current;
    if (sigaction(kFaultSignals[i], nullptr, &current) != 0) continue;
    // Only signals whose action is still FaultHandler are reset, so an action installed later by
    // other code is kept.
    if (IsFaultHandler(current)) sigaction(kFaultSignals[i], &previousActions[i], nullptr);
  }
}

void UnblockFaultSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kFaultSignals) sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Pops frame if it is still the innermost guard of this thread.
void PopGuard(GuardFrame* frame) {
  if (innermostGuard == frame) innermostGuard = frame->previous;
}

}  // namespace

void InstallFaultHandler() {
  if (installed.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(installMutex);
  // Checked again under the lock so that two threads passing the first check install only once.
  // The release store below makes previousActions visible to the acquire load.
  if (installed.load(std::memory_order_relaxed)) return;

  struct sigaction action = {};
  action.sa_sigaction = FaultHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kFaultSignalCount; ++i) {
    sigaction(kFaultSignals[i], &action, &previousActions[i]);
  }
  // Registered together with the one install, so the restore runs once at exit.
  atexit(RestorePreviousActions);
  installed.store(true, std::memory_order_release);
}

bool GuardedCall(void (*function)()) {
  InstallFaultHandler();
  GuardFrame frame;
  frame.previous = innermostGuard;
  innermostGuard = &frame;

  // The second argument saves the signal mask here, so the jump from the handler returns with this
  // mask in force.
  if (sigsetjmp(frame.context, 1) != 0) {
    UnblockFaultSignals();
    // The frame lives in this call's stack frame and must leave the guard stack before the call
    // returns.
    PopGuard(&frame);
    return false;
  }
  function();
  PopGuard(&frame);
  return true;
}
