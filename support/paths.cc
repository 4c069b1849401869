#include "support/paths.h"

#include <dirent.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Appends "/component" to result for each component of path, dropping "."
// and letting ".." remove the last component. Returns false when a ".."
// finds no component left to remove. Sets *climbed once a ".." was applied.
bool AppendComponents(const char* path, std::string* result, bool* climbed) {
  const char* p = path;
  for (;;) {
    while (*p == '/') ++p;
    if (*p == 0) return true;
    const char* start = p;
    while (*p != 0 && *p != '/') ++p;
    size_t length = static_cast<size_t>(p - start);
    if (length == 1 && start[0] == '.') continue;
    if (length == 2 && start[0] == '.' && start[1] == '.') {
      size_t cut = result->rfind('/');
      if (cut == std::string::npos) return false;
      result->resize(cut);
      *climbed = true;
      continue;
    }
    result->push_back('/');
    result->append(start, length);
  }
}

bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of the parent of the first length characters of path: everything
// before the last separator that is not the first character. 0 when there is
// no such separator or the parent is the root.
size_t ParentLength(const std::string& path, size_t length) {
  for (size_t i = length; i-- > 1;) {
    if (!IsSeparator(path[i])) continue;
    if (i == 1 && IsSeparator(path[0])) return 0;
    return i;
  }
  return 0;
}

}  // namespace

size_t FullPath(const char* path, size_t capacity, char* out, char** lastPart) {
  if (capacity > 0) out[0] = 0;
  if (lastPart != nullptr) *lastPart = out;
  if (path == nullptr || capacity == 0) return 0;

  std::string result;
  bool climbed = false;
  if (path[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return 0;
    bool ok = AppendComponents(cwd, &result, &climbed);
    free(cwd);
    if (!ok) return 0;
  }
  if (!AppendComponents(path, &result, &climbed)) return 0;

  // An empty result is the root when the path never left it, and a failure
  // when ".." climbed back to it.
  if (result.empty()) {
    if (climbed) return 0;
    result.push_back('/');
  }
  if (result.size() > capacity - 1) return 0;

  memcpy(out, result.c_str(), result.size() + 1);
  if (lastPart != nullptr) *lastPart = out + result.rfind('/') + 1;
  return result.size();
}

bool CreateDirectories(const char* path) {
  if (path == nullptr) return false;
  std::string text(path);
  if (MakeDirectory(text)) return true;

  // Walk up the chain until a parent can be made or none is left, then make
  // each level below it again on the way down. The result is that of the
  // last attempt on the whole path. Done in a loop so that a path with very
  // many components cannot exhaust the stack.
  std::vector<size_t> waiting;
  size_t length = text.size();
  for (;;) {
    size_t parent = ParentLength(text, length);
    if (parent == 0) break;
    waiting.push_back(length);
    length = parent;
    if (MakeDirectory(text.substr(0, length))) break;
  }

  bool made = false;
  for (size_t i = waiting.size(); i-- > 0;) made = MakeDirectory(text.substr(0, waiting[i]));
  return made;
}

bool CreateDirectoryPath(const char* path) {
  if (path == nullptr) return false;
  std::string text(path);
  size_t length = text.size();
  if (length > 0 && text[length - 1] == '\\') {
    text.pop_back();
  } else if (length > 0 && text[length - 1] == '/') {
    if (length == 1 || (text[length - 2] != '\t' && text[length - 2] != ' ')) text.pop_back();
  }
  return CreateDirectories(text.c_str());
}

bool IsDirectory(const char* path) {
  DIR* directory = opendir(path);
  if (directory == nullptr) return false;
  closedir(directory);
  return true;
}
