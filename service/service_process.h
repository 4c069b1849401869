// The service process and the watchdog process of an installed service.
//
// The service process ("-service") shows the title "serv: <name>", maps
// SIGINT, SIGQUIT and SIGTERM to Control(1) and the signals 35 to 50 to
// Control(signal + 96), ignores SIGPIPE, takes the pid file
// /var/run/qv<name>.pid (mode 0600, locked while it runs) when the service
// has SVC_PIDFILE, becomes a daemon and calls Run(). When Run() returns it
// ends its watchdog (so a service that stops on its own is not restarted) and
// removes the pid file. An int code that Run() raises passes through to the
// caller, skipping both.
//
// The watchdog process ("-watchdog") shows the title "watch: <name>",
// becomes a daemon and checks every 500 ms that its service still shows its
// title. When the service is gone and no other process shows it, it waits
// 500 ms, writes "<name>:service terminated unexpectedly" to the system log
// (warning) and replaces itself with "<executable> -start -sname <name>",
// which starts a new service and a new watchdog.
//
// The titles are written over the argument area (SetProcessTitle); callers
// pass the argument vector as it was before "-sname <name>" was taken out,
// so that the area covers the name and the title fits.
//
// Thread safety: each runs on the main thread of its own process; the
// service process's signal handler reaches the service object through
// g_service and only calls Control.
#ifndef SENTAUR_SERVICE_SERVICE_PROCESS_H_
#define SENTAUR_SERVICE_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <string>

#include "service/service_main.h"

// Pause between two polls of the start, stop and kill loops, and the number
// of SIGKILLs that a watchdog or a service outliving SIGTERM receives at most.
constexpr int kPollIntervalMs = 100;
constexpr int kKillAttempts = 10;
// The watchdog's check interval, and its pause before a restart.
constexpr int kWatchIntervalMs = 500;
// A control code travels to the service process as the signal
// code - kControlCodeOffset. The service process handles the signals
// kFirstControlSignal to kLastControlSignal, so only the codes 131 to 146
// reach it; any other signal would end it without its shutdown.
constexpr int kControlCodeOffset = 96;
constexpr int kFirstControlSignal = 35;
constexpr int kLastControlSignal = 50;
constexpr int kFirstControlCode = kFirstControlSignal + kControlCodeOffset;
constexpr int kLastControlCode = kLastControlSignal + kControlCodeOffset;

// Ends the watchdog of the service name: while one is found (at most
// kKillAttempts times) it gets SIGKILL and the table is searched again after
// kPollIntervalMs.
void EndWatchdog(const std::string& name);

// Runs the service process; returns once Run() has returned. Ends the
// process with status -1 and "service is running (pid <pid>)" when another
// process holds the pid file, or "Cannot open or create pidfile" when it
// cannot be created.
// REQUIRES: g_service points to service; titleVector holds titleCount of the
// process's own argument strings, argument 0 first.
void RunServiceProcess(CQvServiceMain& service, int titleCount, char** titleVector);

// Runs the watchdog for the service process servicePid (0: none was found,
// restart at once). Never returns: it ends by replacing its image, or exits
// with -1 when that fails.
// REQUIRES: as for RunServiceProcess.
[[noreturn]] void RunWatchdogProcess(const CQvServiceMain& service, pid_t servicePid, int titleCount,
                                     char** titleVector);

#endif  // SENTAUR_SERVICE_SERVICE_PROCESS_H_
