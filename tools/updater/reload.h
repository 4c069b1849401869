// Asks the running service to reload its signature database, as the
// command "sentaur -reloadvdb" does: by running exactly that command.
//
// The service program is "sentaur" in the updater's own folder (both live in
// bin/ of the base folder), so it finds the same base folder, configuration
// and service name. It is started with fork and execv, no shell, with
// "-reloadvdb" and, when the updater was given one, "-jsoncfg <file>". Its
// output (its one message line) and its exit status are logged; a failure is
// logged and changes nothing else, since the new files are in place either
// way and a service that is not running loads them when it starts.
//
// Thread safety: runs on the updater's single thread; waits for the child.
#ifndef SENTAUR_TOOLS_UPDATER_RELOAD_H_
#define SENTAUR_TOOLS_UPDATER_RELOAD_H_

#include <string>

// configFile: the -jsoncfg file, or empty.
void RequestServiceReload(const std::string& configFile);

#endif  // SENTAUR_TOOLS_UPDATER_RELOAD_H_
