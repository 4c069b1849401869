// Registering the program as a system service, and removing the registration.
//
// Two kinds of registration start the same command line,
// "<executable> -service -sname <name>", and stop the service with
// "-stop -sname <name>": a systemd unit /etc/systemd/system/<name>.service
// (0644, not enabled), or an init script /etc/init.d/<name> (0755) with the
// run-level links /etc/rc<N>.d/K01<name> (levels 0, 1, 6) and S85<name>
// (levels 2 to 5) pointing to ../init.d/<name>. IsSystemdManaged chooses.
// System tools (systemctl daemon-reload, update-rc.d) run through
// SpawnProcess (found in PATH, never in the working directory) and are
// waited for; their results are not looked at.
//
// Values in the written files are quoted for their reader, so that an
// executable path with blanks, quotes, '$' or '%' stays one word and runs
// nothing: in the init script single-quoted (DAEMON=, SNAME=, and "$DAEMON",
// "$SNAME" where they are used); in the unit the ExecStart= and ExecStop=
// words in double quotes with systemd's escapes, and '%' doubled in
// Description=. The name also stands bare in the script's Provides: line
// and in file and link names, which the name rule keeps safe.
//
// Failure handling: nothing is reported. A file that cannot be written (its
// partial output is deleted), a link that cannot be created and a tool that
// fails are passed over; the caller's start or stop message is the outcome.
//
// REQUIRES: service.name passed IsValidServiceName. Writing under /etc needs
// administrator rights; without them the steps fail silently.
//
// Thread safety: main thread of a command process only (runs child
// processes and waits for them).
#ifndef SENTAUR_SERVICE_INSTALLER_H_
#define SENTAUR_SERVICE_INSTALLER_H_

#include <string>

#include "service/service_main.h"

// True when systemd runs this host and no init script for name exists:
// /run/systemd/system is a directory, /etc/init.d/<name> does not exist, and
// argument 0 of process 1 (at most 259 bytes of /proc/1/cmdline), or the
// target of that path taken as a symbolic link, contains "systemd".
bool IsSystemdManaged(const std::string& name);

// True when the init script or the unit of name exists.
bool IsServiceInstalled(const std::string& name);

// Writes the registration that IsSystemdManaged chooses. systemd: the unit
// (Restart= "on-failure" with SVC_RESTART_ON_FAILURE, else "no"), then
// systemctl daemon-reload. Otherwise: the init script (with a reloadvdb
// entry for SVC_RELOADVDB, and likewise for the other reload and cache
// capability bits), the seven links, and update-rc.d <name> defaults when
// /etc/debian_version exists. executable is the full path of this program.
void InstallService(const CQvServiceMain& service, const char* executable);

// Deletes the init script, the seven links and the unit, whichever exist.
// Runs systemctl daemon-reload when the unit was deleted, and update-rc.d
// <name> remove when the script or a link was deleted and
// /etc/debian_version exists.
void RemoveService(const std::string& name);

#endif  // SENTAUR_SERVICE_INSTALLER_H_
