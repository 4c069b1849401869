// Host service management: the first-position commands of the command line.
//
// RunServiceCommand takes over when the first argument is one of -install,
// -remove, -start, -stop, -restart, -status, -control, -service, -watchdog
// or -reloadvdb. It first takes "-sname <name>" out of the arguments (the
// name then replaces the service's; a name that fails IsValidServiceName
// ends the process with status -3) and looks for the running service by its
// title "serv: <name>" (service/process_table.h).
//
//   -status      "service is running (pid N)" 0; "service stopped" -2 when an
//                init script or unit exists; else "service not installed" -3
//   -control C   sends code C (v/V: 131, s/S: 132, or a number 131..146) as
//   -reloadvdb   signal C - 96 (131 for -reloadvdb): "command was send" 0;
//                "service not running" 3; the other numbers from 128 to 255
//                would arrive as signals the service does not handle: a
//                message and -1, nothing sent; a signal that cannot be
//                sent: a message and -1
//   -start       forks "<exe> -service -sname <name>" (or "systemctl
//   -install     restart <name>" under systemd; -install registers the
//                service first, service/installer.h), polls 150 x 100 ms for
//                it, then starts "<exe> -watchdog -sname <name>" when the
//                service has SVC_RESTART_ON_FAILURE and systemd is not in
//                charge: "Starting <display>: <name>" 0, "can't start service
//                <name>" -1, "service <name> already run (pid = N)" 0
//   -stop        ends the watchdog (SIGKILL), sends SIGTERM, polls 600 x
//   -remove      100 ms, then up to 10 SIGKILLs ("kill service <name>
//   -restart     (pid=N)" each): "Stopping <display>: <name>" 0, "service
//                <name> not running" 0, "can't stop service <name> (pid = N)"
//                -1. -remove deletes the registration first; -restart starts
//                the service again ("Restarting", or "Starting" when it was
//                not running)
//                (SENTAUR_TEST_STOP_POLLS, a number from 1 to 600 in the
//                environment, shortens the 600 polls for the test suite)
//   -service     the service process (service/service_process.h)
//   -watchdog    the watchdog process (service/service_process.h)
//
// Each command ends the process with one message line and a status, except
// -service, which returns once the service has ended, and -control, which
// returns when its code is missing or invalid.
//
// Thread safety: runs on the main thread of a command, service or watchdog
// process.
#ifndef SENTAUR_SERVICE_SERVICE_COMMANDS_H_
#define SENTAUR_SERVICE_SERVICE_COMMANDS_H_

#include "service/service_main.h"

// REQUIRES: vector holds the process's own count arguments (argument 0 the
// program path, the command first after it); the service object is filled
// in and g_service points to it.
void RunServiceCommand(CQvServiceMain& service, int count, char** vector);

#endif  // SENTAUR_SERVICE_SERVICE_COMMANDS_H_
