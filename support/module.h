// Shared libraries and the running executable's own path.
//
// LoadLibrary opens a shared library with the platform's loader flags
// (support/platform.h): immediate binding, and the library's own symbols take
// precedence. A path with the wild cards '*' or '?' that does not load as it
// stands is taken as a pattern: with a '/', the matching files of its folder
// are tried in directory order; without one, the same is done in each of the
// system library folders /lib64, /lib, /usr/lib64, /usr/lib,
// /lib/x86_64-linux-gnu and /usr/lib/x86_64-linux-gnu, in this order. The
// first file that loads wins.
//
// Ownership: the handle belongs to the caller, who releases it with dlclose.
//
// Thread safety: both functions may be called from any thread (the dynamic
// loader serialises itself).
#ifndef SENTAUR_SUPPORT_MODULE_H_
#define SENTAUR_SUPPORT_MODULE_H_

#include <cstddef>

// Loads the library at path (a wide text). Returns the loader's handle, or
// null when neither the path nor any match of it as a pattern loads. A path
// without wild cards is never searched for.
void* LoadLibrary(const wchar_t* path);

// Writes the absolute, normalised path of the running executable into buffer
// of size bytes including the terminator. Paths up to PATH_MAX bytes are
// read whole. Returns its length; 0 when the path cannot be had or does not
// fit.
size_t ModulePath(char* buffer, size_t size);

#endif  // SENTAUR_SUPPORT_MODULE_H_
