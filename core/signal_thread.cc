#include "core/signal_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "core/serve_requests.h"
#include "log/log_channel.h"
#include "threads/run_flags.h"

std::atomic<uint8_t> reloadRequested{0};
std::atomic<uint8_t> unloadRequested{0};
std::atomic<uint8_t> signalThreadExit{0};

namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGUSR1};
// Consecutive wait failures after which the thread gives up.
constexpr int kMaxWaitFailures = 101;
constexpr useconds_t kWaitRetryPause = 100000;

// The thread's identity is published only after it was stored, so a handler
// that sees threadRunning may use signalThread.
pthread_t signalThread;
std::atomic<bool> threadRunning{false};
// Handlers inside ForwardToSignalThread; StopSignalThread waits for them to
// leave before the thread's identity goes stale.
std::atomic<int> forwardersActive{0};

// The dispositions the forwarding handler replaced, put back at the stop.
struct sigaction previousActions[3];
bool handlerInstalled = false;

// A first termination request has been handled. Only the signal thread
// touches it, and it is never cleared: the second request ends the process.
bool ctrlCSeen = false;

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kHandledSignals) sigaddset(&set, signal);
  return set;
}

void ForwardingHandler(int signal) {
  int savedErrno = errno;
  ForwardToSignalThread(signal);
  errno = savedErrno;
}

void PrintNow(const char* text) {
  puts(text);
  fflush(stdout);
}

// Ends the process at once by the signal's default action; no shutdown, no
// waiting for any thread.
[[noreturn]] void HardExit(int signal) {
  fflush(stdout);
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigaction(signal, &defaultAction, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

// SIGINT, or a SIGTERM that carried no command.
void HandleTermination(int signal) {
  if (ctrlCSeen) {
    if (signal == SIGINT) PrintNow("\n Ctrl-C pressed again, hard exit...");
    HardExit(signal);
  }
  ctrlCSeen = true;
  if (signal == SIGINT) PrintNow("\nCtrl-C pressed, exiting...");
  terminateRequested.exchange(1);
  NoteStopRequest();
}

// A SIGTERM first answers the pending commands; only one without any is a
// termination request.
void HandleTerm() {
  bool reload = reloadRequested.exchange(0) != 0;
  if (reload) {
    LogWrite(LOG_DEBUG, "CMD: reloading...");
    NoteReloadRequest();
  }
  if (unloadRequested.exchange(0) != 0) {
    LogWrite(LOG_DEBUG, "CMD: unloading...");
    NoteStopRequest();
    return;
  }
  if (reload) return;
  HandleTermination(SIGTERM);
}

void* SignalThreadMain(void*) {
  sigset_t set = HandledSet();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return nullptr;
  int failures = 0;
  for (;;) {
    int signal = 0;
    int error = sigwait(&set, &signal);
    if (signalThreadExit.load() != 0) return nullptr;
    if (error == EINTR) continue;
    if (error != 0) {
      if (++failures >= kMaxWaitFailures) {
        PrintNow("signal processing error");
        return nullptr;
      }
      usleep(kWaitRetryPause);
      continue;
    }
    failures = 0;
    if (signal == SIGTERM) {
      HandleTerm();
    } else if (signal == SIGINT) {
      HandleTermination(SIGINT);
    } else if (signal == SIGUSR1) {
      LogWrite(LOG_DEBUG, "SIGUSR1: reloading...");
      NoteReloadRequest();
    }
  }
}

}  // namespace

bool StartSignalThread() {
  if (threadRunning.load()) return false;
  // The thread inherits the blocked signals, so no handler ever runs on it.
  sigset_t set = HandledSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  pthread_t thread;
  int error = pthread_create(&thread, nullptr, SignalThreadMain, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return false;
  signalThread = thread;
  threadRunning.store(true);
  return true;
}

void InstallForwardingHandler() {
  struct sigaction action = {};
  action.sa_handler = ForwardingHandler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < 3; ++i) {
    sigaction(kHandledSignals[i], &action, handlerInstalled ? nullptr : &previousActions[i]);
  }
  handlerInstalled = true;
}

void ForwardToSignalThread(int signal) {
  forwardersActive.fetch_add(1);
  if (threadRunning.load()) pthread_kill(signalThread, signal);
  forwardersActive.fetch_sub(1);
}

void StopSignalThread() {
  if (!threadRunning.load()) return;
  signalThreadExit.exchange(1);
  pthread_kill(signalThread, SIGTERM);
  threadRunning.store(false);
  while (forwardersActive.load() != 0) sched_yield();
  pthread_join(signalThread, nullptr);
  if (handlerInstalled) {
    for (size_t i = 0; i < 3; ++i) sigaction(kHandledSignals[i], &previousActions[i], nullptr);
    handlerInstalled = false;
  }
  signalThreadExit.exchange(0);
}
