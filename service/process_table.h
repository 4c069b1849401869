// Finding this program's processes by their titles in the process table.
//
// The service process and the watchdog show the titles "serv: <name>" and
// "watch: <name>" as argument 0 of their command lines; the commands find
// them by reading /proc/<pid>/cmdline of every process. A process counts only
// when argument 0 equals the pattern exactly and the process belongs to root
// or to the caller's effective user, so a title that another local user
// gives a process of theirs is never taken for the service.
//
// Thread safety: stateless; callable from any thread. A search sees the
// process table as it is while it reads it: processes come and go meanwhile.
#ifndef SENTAUR_SERVICE_PROCESS_TABLE_H_
#define SENTAUR_SERVICE_PROCESS_TABLE_H_

#include <sys/types.h>

#include <vector>

// Passes over the process table before FindProcesses reports nothing, and
// the pause between two of them.
constexpr int kProcessScans = 6;
constexpr int kProcessScanPauseMs = 100;

// One pass over /proc: the ids of the processes whose argument 0 is exactly
// pattern (the first strlen(pattern) + 1 bytes of the command line are the
// pattern and its terminator) and whose owner is root or the caller's
// effective user, in directory order.
std::vector<pid_t> ScanProcessTable(const char* pattern);

// ScanProcessTable, repeated up to kProcessScans times kProcessScanPauseMs
// apart while it finds nothing; so a search for a process that is not there
// takes about half a second. Callers use the first entry.
std::vector<pid_t> FindProcesses(const char* pattern);

// The first process titled "<prefix>: <name>" (FindProcesses), or 0.
pid_t FindProcess(const char* prefix, const char* name);

// True when process pid still shows a title that begins with title (the
// first 4095 bytes of its command line hold at least title) and belongs to
// root or the caller's effective user.
bool ProcessShowsTitle(pid_t pid, const char* title);

// True when path names an existing entry (a symbolic link counts when its
// target exists).
bool PathExists(const char* path);

#endif  // SENTAUR_SERVICE_PROCESS_TABLE_H_
