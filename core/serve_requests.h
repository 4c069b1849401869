// What the serving run loop is asked to do while the front end runs: stop,
// or reload the engine.
//
// The signal thread notes a stop for the first termination request and for
// the unload and stop commands, and a reload for the reload command and
// SIGUSR1; the front end's owner notes the clamd SHUTDOWN and RELOAD
// commands. The run loop waits for a note and acts on it on its own thread,
// so none of that work happens in a signal handler or on the front end's
// loop thread. A stop stays noted (a request that arrives before serving
// starts ends it at once); reloads noted together are carried out once.
//
// Thread safety: any normal thread; not async-signal-safe (a mutex and a
// condition variable), so signal handlers go through the signal thread.
#ifndef SENTAUR_CORE_SERVE_REQUESTS_H_
#define SENTAUR_CORE_SERVE_REQUESTS_H_

enum class ServeRequest { kStop, kReload };

void NoteStopRequest();
void NoteReloadRequest();

// Waits until a stop or a reload is noted and returns it; a stop comes
// first. A reload is taken (cleared) by returning it; a stop stays noted.
ServeRequest WaitForServeRequest();

// Clears both notes. For tests, which run several runs in one process.
void ClearServeRequests();

#endif  // SENTAUR_CORE_SERVE_REQUESTS_H_
