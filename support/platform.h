// What differs between the systems this program runs on.
//
// This header is the contract; one platform file implements it
// (platform_linux.cc here). A port to another system replaces only that file:
// nothing else in the program asks the system for the executable's path,
// chooses the dynamic loader's flags, handles pid files, rewrites the process
// title, numbers threads or probes the C library for its socket flags.
//
// Thread safety: ExecutablePath, LibraryOpenFlags, CurrentThreadId,
// CloseOnExecFrom, SystemHasAccept4 and ReopenForNonBlockingRead may be called from any thread. A PidFile is used by one thread at a time.
// SetProcessTitle rewrites the argument area and is meant for a process's
// start-up, before other threads read the arguments.
#ifndef SENTAUR_SUPPORT_PLATFORM_H_
#define SENTAUR_SUPPORT_PLATFORM_H_

#include <sys/types.h>

#include <cstddef>

// Writes the path of the running executable, as the system reports it, into
// buffer of size bytes and zero-terminates it. Returns its length; 0 when the
// system cannot tell, the path is empty or it does not fit with its
// terminator.
size_t ExecutablePath(char* buffer, size_t size);

// Flags for opening a shared library: immediate binding, and the library's
// own symbols take precedence over those already in the process (so an
// engine library that carries its own copy of a routine uses that copy).
// Under a sanitizer runtime that refuses the second flag, immediate binding
// only.
int LibraryOpenFlags();

// A pid file held by this process: locked while it is open, so a second
// process of the same service can tell that the first one runs. Its
// descriptor is close-on-exec: a program that the service starts never
// holds the lock, so it cannot outlive the service with it.
struct PidFile;

// Opens or creates the pid file at path with the given mode and locks it.
// Returns null on failure; when another process holds the file, *runningPid
// (if not null) receives that process's id, otherwise 0.
PidFile* PidFileOpen(const char* path, mode_t mode, pid_t* runningPid);
// Writes the calling process's id into the pid file. False on failure.
bool PidFileWrite(PidFile* file);
// Removes the pid file from the disk, releases its lock and frees it.
void PidFileRemove(PidFile* file);

// Marks every open descriptor from lowest on close-on-exec, so that the
// next program this process becomes inherits none of them. Uses system
// calls only: safe in the child of a fork in a process with many threads.
void CloseOnExecFrom(int lowest);

// Shows title as the process's name in the process table
// (/proc/<pid>/cmdline): title is written over argv[0] and, when it is
// longer, over the arguments that follow argv[0] directly in memory (among
// argv[1..argc-1]); the rest of that stretch is zero-filled, and a title
// longer than the stretch is cut to fit with its terminator. The strings of
// the arguments inside the stretch are lost.
// REQUIRES: argv[0..argc-1] are the process's own writable argument strings.
void SetProcessTitle(int argc, char** argv, const char* title);

// The calling thread's identifier as the system numbers threads.
unsigned long CurrentThreadId();

// True when the C library has accept4 (and with it socket flags given in the
// type argument of socket).
bool SystemHasAccept4();

// Opens what fd refers to (a pipe, a FIFO, a device) once more for reading,
// non-blocking and close-on-exec, so that reading it never waits whatever the
// other holders of fd do with their own flags. -1 when that cannot be had: fd
// is not open for reading, or is a socket or something else the system does
// not open again this way.
int ReopenForNonBlockingRead(int fd);

#endif  // SENTAUR_SUPPORT_PLATFORM_H_
