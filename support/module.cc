/*
 * Loads shared libraries by path and reports the running executable's absolute path. LoadLibrary
 * converts the wide path to UTF-8 and tries dlopen on it as given. If that fails and the name
 * holds a wild card, it hands the name to LoadFirstMatch when it has a folder, or to
 * SearchLibraryFolders otherwise. SearchLibraryFolders formats each system folder with the name
 * and tries LoadFirstMatch on each in turn.
 */
#include "support/module.h"

#include <dlfcn.h>
#include <limits.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "support/find_file.h"
#include "support/paths.h"
#include "support/platform.h"
#include "support/text.h"

namespace {

// System library folders searched for a pattern without a folder of its own.
constexpr const char* kLibraryFolders[] = {
    "/lib64/%s",   "/lib/%s", "/usr/lib64/%s", "/usr/lib/%s", "/lib/x86_64-linux-gnu/%s",
    "/usr/lib/x86_64-linux-gnu/%s",
};

// Tries every file that matches pattern (which contains a '/') and returns
// the first handle obtained.
void* LoadFirstMatch(const char* pattern) {
  // Callers guarantee a '/', and the length includes it: for "/usr/lib/libz*.so" it is 9, so
  // "/usr/lib/" is joined to each name found.
  size_t folderLength = static_cast<size_t>(strrchr(pattern, '/') - pattern) + 1;
  FindData data;
  FindSearch* search = FindFirst(pattern, &data);
  if (search == nullptr) return nullptr;

  void* library = nullptr;
  do {
    // In a do-while, continue jumps to the condition, so FindNext still advances past directories
    // and skipped names.
    if (data.attributes & kAttrDirectory) continue;
    char path[PATH_MAX];
    int length = snprintf(path, sizeof path, "%.*s%s", static_cast<int>(folderLength), pattern,
                          data.name);
    // A joined path that would not fit is skipped rather than cut, since a cut path would name
    // another file.
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) continue;
    library = dlopen(path, LibraryOpenFlags());
  } while (library == nullptr && FindNext(search, &data));
  FindClose(search);
  return library;
}

void* SearchLibraryFolders(const char* name) {
  for (const char* folder : kLibraryFolders) {
    char pattern[PATH_MAX];
    // Each folder entry is a format with a single %s, which takes the name.
    int length = snprintf(pattern, sizeof pattern, folder, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof pattern) continue;
    void* library = LoadFirstMatch(pattern);
    if (library != nullptr) return library;
  }
  return nullptr;
}

}  // namespace

void* LoadLibrary(const wchar_t* path) {
  if (path == nullptr) return nullptr;
  char name[PATH_MAX];
  // A path cut to fit would name another file.
  if (Utf8ByteLength(path, wcslen(path)) >= sizeof name) return nullptr;
  WideToUtf8(name, sizeof name, path);

  void* library = dlopen(name, LibraryOpenFlags());
  if (library != nullptr) return library;
  // Without '*' or '?', a failed dlopen is final and nothing is searched.
  if (strpbrk(name, "*?") == nullptr) return nullptr;
  if (strchr(name, '/') != nullptr) return LoadFirstMatch(name);
  return SearchLibraryFolders(name);
}

size_t ModulePath(char* buffer, size_t size) {
  char path[PATH_MAX];
  if (ExecutablePath(path, sizeof path) == 0) return 0;
  // FullPath normalises the path into the caller's buffer and gives 0 when it does not fit in size
  // bytes.
  return FullPath(path, size, buffer);
}
