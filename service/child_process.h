// Starting other programs from one formatted command line.
//
// SpawnProcess formats a whole command line, splits it into arguments with
// SplitCommandLine and runs the first piece as the program in a new session
// (setsid; the child leads its own process group and runs with the
// file-creation mask 022). The caller either waits for the program's exit
// status or gets its process id at once and watches it itself. The child
// keeps the caller's working directory and environment, but of the open
// descriptors only standard input, output and error: every other one is
// closed when the program starts, so that a program that outlives the
// caller holds none of its files or locks (the service's pid file above
// all). Its signal mask is emptied so that a caller thread that blocks
// signals cannot hand on a child that ignores the SIGTERM meant to end it.
//
// Finding the program (the first piece, every '\' turned into '/'):
//   - with a '/' it is run as that path, without a search;
//   - a bare name is looked up in the absolute folders of PATH only
//     (FindProgramInPath), never in the current working directory: the
//     service runs as root from any folder, and a program planted in a
//     folder that others may write must not run in place of a system tool.
// When nothing could be run the child exits with status 255, so a missing
// program is never taken for a program that succeeded.
//
// All preparation (formatting, splitting, the search) happens in the caller
// before the fork; the child only changes its session, signals, mask and
// descriptors and replaces its image, so the calls are safe in a process
// with many threads.
//
// Security: the command line is split at blanks and tabs, and double quotes
// group a piece that holds them. A caller passes paths and any text that came
// from outside only as arguments of the format ("%s"), never inside the
// format itself, and puts a path that may hold blanks between double quotes.
// A double quote or a control character inside such a path cannot be
// represented: the caller refuses it before calling.
//
// Thread safety: no lock is taken; callable from any thread. Each call sets
// the process-wide disposition of SIGCHLD to the default action (so that
// children can be waited for) and leaves it there.
#ifndef SENTAUR_SERVICE_CHILD_PROCESS_H_
#define SENTAUR_SERVICE_CHILD_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

// SpawnProcess flag: return the child's process id instead of waiting. The
// child then also ignores SIGHUP. Other flag bits are ignored.
constexpr uint32_t SPAWN_CHILD_PID = 0x2;

// Entries of an argument vector: at most kCommandLineSlots - 1 pieces, so the
// vector always ends with a null entry.
constexpr size_t kCommandLineSlots = 256;

// Runs the command line formatted from format (the program's own formatter)
// and the arguments.
//   Without SPAWN_CHILD_PID: waits for the child, however long it takes
//   (waitMs only names the call form; callers pass a non-zero value), and
//   returns its exit status 0..255, or -1 when it was ended by a signal or
//   the wait failed. When the fork fails, returns the system error number.
//   With SPAWN_CHILD_PID (callers pass waitMs 0): returns the child's process
//   id at once, or 0 when the fork failed. The id is that of the process
//   that runs the program, so the caller can signal it and must reap it
//   (waitpid).
int64_t SpawnProcess(uint32_t waitMs, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The program that a bare name stands for: the first regular, executable
// file <folder>/<name> for the folders of PATH in order (the system's
// default search path when PATH is not set). Empty and relative entries of
// PATH, which would name the working directory or a folder below it, are
// skipped. Returns "" when nothing is found or name holds a '/'.
std::string FindProgramInPath(const std::string& name);

// Splits text in place into at most kCommandLineSlots - 1 pieces and returns
// how many it kept; vector[count] and every later entry are null.
//   - Pieces are separated by blanks and tabs, which become terminators.
//   - A double quote at the start of the text or right after a separator is
//     not part of the piece; it opens a quoted stretch in which blanks and
//     tabs are kept. A double quote inside a piece opens one too, and stays.
//   - Inside a quoted stretch a double quote becomes a terminator: the
//     piece's text ends there, and what follows up to the next separator is
//     lost.
//   - Empty pieces (runs of separators, a separator at the end, "") are
//     dropped; they count towards the limit until then. At a separator that
//     would start piece kCommandLineSlots, the rest of the text is dropped.
// Every kept piece is a non-empty zero-terminated text inside text.
// REQUIRES: text is zero-terminated and writable.
size_t SplitCommandLine(char* (&vector)[kCommandLineSlots], char* text);

#endif  // SENTAUR_SERVICE_CHILD_PROCESS_H_
