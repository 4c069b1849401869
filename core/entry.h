// The process entry: decides from the command line what this process is.
//
// It answers the usage requests, recognises the version queries and the
// foreground run, loads the configuration (converting the legacy files when
// there is no JSON configuration), resolves the service name, fills in the
// service object and then hands a first-position service command to host
// service management or runs the service loop in the foreground. It edits
// the argument vector in place; every failure ends as an exit status.
//
// Thread safety: runs on the main thread only, before and around the run
// loop.
#ifndef SENTAUR_CORE_ENTRY_H_
#define SENTAUR_CORE_ENTRY_H_

extern const char kUsageText[];

// Returns the exit status. Called once, by main.
int ProcessEntry(int count, char** vector);

#endif  // SENTAUR_CORE_ENTRY_H_
