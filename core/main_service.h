// MainService: the service object of this program.
//
// Run is the service run loop; the foreground run, the version queries and
// the service process all reach it. It prints the banner, starts the signal
// thread (core/signal_thread.h), loads, binds and initialises the engine
// under the engine mutex, publishes it as the current engine, logs the
// engine and database lines, serves requests until it is told to stop when
// serve_requests is on (core/request_serving.h; a reload request runs
// ReloadEngine), and then shuts down in a fixed order: the
// engine's flush, the trimming thread, the update thread, "Quitting!", the
// current engine released. result tells the outcome:
//   0  normal end, the version query, or control code 135
//   1  control code 132 arrived during the run
//   3  the signal thread could not be started; the engine could not be
//      loaded or initialised; a listener cannot be opened; without
//      serve_requests, a listener (port or clam_port) is configured, which
//      is then not served ("Epoll not supported :(")
// An int raised inside the run ends it with that result, the current engine
// released. When the engine cannot be loaded or initialised, the run asks
// for an update and, with automatic update on, waits up to 119 s for the
// updater before it goes on. The signal thread outlives Run: the process
// entry stops it (StopSignalThread).
//
// Control takes the control codes that signals carry to the service process:
// 1 and 5 unload, 131 reload, 132 unload with result 1, 135 stop with result
// 0 (serviceStopRequested); each is passed to the signal thread. Other codes
// do nothing.
//
// Thread safety: Run executes on the main thread. Control may run in a
// signal handler on any thread: it only exchanges flag bytes, writes result
// and calls pthread_kill.
#ifndef SENTAUR_CORE_MAIN_SERVICE_H_
#define SENTAUR_CORE_MAIN_SERVICE_H_

#include "service/service_main.h"

class MainService : public CQvServiceMain {
 public:
  void Control(int32_t code) override;
  void Run() override;

 private:
  // The run without its handling of raised ints.
  void RunLoop();
  // Loads and initialises the engine and publishes it; logs the failures.
  bool StartEngine();
};

// Builds a new engine beside the current one (its own private copy of the
// library, bound and initialised with the scan settings) and makes it the
// current engine, logging its database line; scans in progress finish on the
// old engine, which goes with their last reference. With the library loaded
// in place (binaryupdate false) the current engine reads its database again
// instead. A failure is logged and the current engine goes on. Takes the
// engine mutex; runs on a normal thread, never in a signal handler.
void ReloadEngine();

// The maker's notice, the banner's last line.
extern const char kCopyrightLine[];

extern MainService g_mainService;

#endif  // SENTAUR_CORE_MAIN_SERVICE_H_
