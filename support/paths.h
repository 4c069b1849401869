// Absolute paths and directory chains.
//
// FullPath makes a path absolute and normalised without touching the file
// system beyond asking for the current working directory: runs of '/'
// separate components, "." is dropped, ".." removes the previous component,
// and symbolic links are not resolved. CreateDirectories creates a directory
// with every missing parent.
//
// Thread safety: all functions may be called from any thread. FullPath reads
// the process's current working directory for relative paths, so a thread
// that changes it concurrently changes the result.
#ifndef SENTAUR_SUPPORT_PATHS_H_
#define SENTAUR_SUPPORT_PATHS_H_

#include <cstddef>

// Size of a fixed path buffer: at most 259 characters and the terminator.
constexpr size_t kMaxPath = 260;

// Writes the absolute normalised form of path into out, which holds capacity
// bytes including the terminator, and returns its length. A relative path is
// taken from the current working directory. The result has no trailing '/'
// except for the root itself ("/" gives "/").
//
// Returns 0 and leaves the empty text in out (when capacity >= 1) when:
//   - path is null or capacity is 0, or the working directory is unknown;
//   - a ".." finds no component left to remove ("/.." or "/a/../..");
//   - the path climbs back to the root with ".." ("/a/.." gives 0);
//   - the result would need more than capacity - 1 characters.
// out is never written past capacity bytes.
//
// When lastPart is given, *lastPart points into out at the start of the last
// component (after the last '/'; for "/" that is the empty text after it),
// or at out itself on failure.
size_t FullPath(const char* path, size_t capacity, char* out, char** lastPart = nullptr);

// Creates the directory path with mode 0755 (less the process's umask),
// creating missing parents first. '/' and '\' both separate components.
// Returns true when the directory was created or the name already exists
// (whatever kind of entry it is). The root is never created: a chain that
// reaches it without success fails.
bool CreateDirectories(const char* path);

// True when path can be opened as a directory.
bool IsDirectory(const char* path);

// CreateDirectories on a copy of path without one trailing separator: a
// trailing '\' is always dropped; a trailing '/' is dropped when it is the
// whole path or follows a character other than a tab or a space. So "/"
// becomes the empty path and fails.
bool CreateDirectoryPath(const char* path);

#endif  // SENTAUR_SUPPORT_PATHS_H_
