// The signal thread: the one place where the service reacts to signals.
//
// While the run loop is active, SIGINT, SIGTERM and SIGUSR1 reach the
// process through the forwarding handler, which only passes the signal on to
// the signal thread with pthread_kill. The signal thread, which keeps the
// three signals blocked, takes them with sigwait and acts on a normal thread:
//   SIGTERM  a pending reload command logs "CMD: reloading...", a pending
//            unload command "CMD: unloading..." (both at LOG_DEBUG); a
//            SIGTERM that carries no command is a termination request.
//   SIGINT   a termination request that prints "\nCtrl-C pressed, exiting...".
//   SIGUSR1  logs "SIGUSR1: reloading..." at LOG_DEBUG.
// The first termination request sets terminateRequested (threads/run_flags.h);
// the second ends the process at once, without any shutdown: for SIGINT it
// first prints "\n Ctrl-C pressed again, hard exit...", then the process is
// ended by the signal itself (default action), so a shell sees the signal.
// Each is also noted for the serving run loop (core/serve_requests.h): the
// first termination request and the unload command as a stop, the reload
// command and SIGUSR1 as a reload. A run that does not serve requests only
// acknowledges them in the log.
//
// Commands reach the thread as flags followed by a SIGTERM: MainService::
// Control sets reloadRequested or unloadRequested and calls
// ForwardToSignalThread(SIGTERM). Requests of the same kind that arrive
// before the thread runs are handled once.
//
// Lifecycle: the run loop starts the thread (StartSignalThread) and installs
// the handler (InstallForwardingHandler); the thread outlives the run loop
// and the process entry ends it with StopSignalThread. Wait failures other
// than EINTR are retried every 100 ms; after 101 in a row the thread prints
// "signal processing error" and ends.
//
// Thread safety: the flags are single bytes changed with atomic exchanges.
// ForwardToSignalThread is async-signal-safe and may run in any handler.
// StartSignalThread and StopSignalThread are called by the main thread only.
#ifndef SENTAUR_CORE_SIGNAL_THREAD_H_
#define SENTAUR_CORE_SIGNAL_THREAD_H_

#include <atomic>
#include <cstdint>

// A reload command is pending (control code 131).
extern std::atomic<uint8_t> reloadRequested;
// An unload or stop command is pending (control codes 1, 5, 132, 135).
extern std::atomic<uint8_t> unloadRequested;
// Tells the signal thread to end after its next wake-up.
extern std::atomic<uint8_t> signalThreadExit;

// Creates the signal thread with the three signals already blocked, so that
// none of them can reach it outside sigwait. False when it cannot be
// created, or when one is still running.
bool StartSignalThread();

// Installs the forwarding handler for SIGINT, SIGTERM and SIGUSR1.
void InstallForwardingHandler();

// Sends signal to the signal thread; does nothing when none is running.
void ForwardToSignalThread(int signal);

// If a signal thread was started: sets signalThreadExit, wakes the thread
// with SIGTERM, joins it, and puts SIGINT, SIGTERM and SIGUSR1 back to their
// default action. Does nothing otherwise. Clears signalThreadExit again, so
// a later StartSignalThread begins afresh.
void StopSignalThread();

#endif  // SENTAUR_CORE_SIGNAL_THREAD_H_
