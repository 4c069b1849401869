#include "support/find_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxPatternLength = 512;
constexpr size_t kMaxBacktrackPoints = 256;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr int64_t kFileTimeOf1970 = 116444736000000000;

static_assert(sizeof(dirent::d_name) <= sizeof(FindData::name), "every entry name fits the record");

// Seconds since 1970 as 100-nanosecond units since 1601. Computed without
// signed overflow, so an absurd time stamp gives a meaningless value rather
// than undefined behaviour.
int64_t FileTime(int64_t seconds) {
  uint64_t units = static_cast<uint64_t>(seconds) * kFileTimeUnitsPerSecond + kFileTimeOf1970;
  return static_cast<int64_t>(units);
}

uint32_t TypeAttributes(mode_t mode) {
  if (S_ISDIR(mode)) return kAttrDirectory;
  if (S_ISFIFO(mode)) return kAttrFifo;
  if (S_ISCHR(mode)) return kAttrCharDevice;
  if (S_ISBLK(mode)) return kAttrBlockDevice;
  if (S_ISSOCK(mode)) return kAttrSocket;
  return 0;
}

bool IsHiddenName(const char* name) { return name[0] == '.' && name[1] != 0 && name[1] != '.'; }

// Fills *data for the entry name found at path. A symbolic link is described
// by its target. Returns false when a status cannot be read.
bool Describe(const std::string& path, const char* name, FindData* data) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return false;
  uint32_t attributes = 0;
  if (S_ISLNK(status.st_mode)) {
    attributes |= kAttrSymlink;
    if (stat(path.c_str(), &status) != 0) return false;
  }
  attributes |= TypeAttributes(status.st_mode);
  if (IsHiddenName(name)) attributes |= kAttrHidden;

  int64_t modified = status.st_mtime != 0 ? status.st_mtime : status.st_ctime;
  int64_t accessed = status.st_atime != 0 ? status.st_atime : modified;
  uint64_t size = static_cast<uint64_t>(status.st_size);

  data->attributes = attributes;
  data->creationTime = FileTime(modified);
  data->lastAccessTime = FileTime(accessed);
  data->lastWriteTime = FileTime(modified);
  data->sizeHigh = static_cast<uint32_t>(size >> 32);
  data->sizeLow = static_cast<uint32_t>(size);
  memcpy(data->name, name, strlen(name) + 1);
  data->shortName[0] = 0;
  return true;
}

unsigned char FoldCase(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + ('a' - 'A'));
  if (c == 0xC4 || c == 0xD6 || c == 0xDC) return static_cast<unsigned char>(c + 0x20);
  return c;
}

size_t CountStarRuns(const char* pattern) {
  size_t runs = 0;
  for (size_t i = 0; pattern[i] != 0; ++i) {
    if (pattern[i] == '*' && (i == 0 || pattern[i - 1] != '*')) ++runs;
  }
  return runs;
}

}  // namespace

struct FindSearch {
  DIR* directory;
  std::string prefix;       // directory part with its '/'; empty for the current directory
  std::string namePattern;  // matched against each entry's name
  bool ended;
};

FindSearch* FindFirst(const char* pattern, FindData* data) {
  if (pattern == nullptr || strlen(pattern) >= kMaxPatternLength) return nullptr;

  const char* slash = strrchr(pattern, '/');
  std::string directoryName = ".";
  std::string prefix;
  const char* namePattern = pattern;
  if (slash != nullptr) {
    directoryName = slash == pattern ? std::string("/") : std::string(pattern, slash);
    prefix.assign(pattern, slash + 1);
    namePattern = slash + 1;
  }

  DIR* directory = opendir(directoryName.c_str());
  if (directory == nullptr) return nullptr;
  FindSearch* search = new FindSearch{directory, prefix, namePattern, false};
  if (FindNext(search, data)) return search;
  FindClose(search);
  return nullptr;
}

bool FindNext(FindSearch* search, FindData* data) {
  if (search == nullptr || search->ended) return false;
  for (;;) {
    const dirent* entry = readdir(search->directory);
    if (entry == nullptr) break;
    if (!WildcardMatch(search->namePattern.c_str(), entry->d_name)) continue;
    if (Describe(search->prefix + entry->d_name, entry->d_name, data)) return true;
    break;
  }
  search->ended = true;
  return false;
}

void FindClose(FindSearch* search) {
  if (search == nullptr) return;
  closedir(search->directory);
  delete search;
}

bool WildcardMatch(const char* pattern, const char* name) {
  if (pattern == nullptr || name == nullptr) return false;
  // A full match passes every run of '*', and each run is a point the
  // matcher would have to remember; the cap therefore rejects such a
  // pattern before any comparison.
  if (CountStarRuns(pattern) > kMaxBacktrackPoints) return false;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
  // The most recent '*': where the pattern goes on after it, and the first
  // name character it has not yet absorbed. Going back to an earlier '*'
  // can never succeed where the most recent one failed.
  const unsigned char* afterStar = nullptr;
  const unsigned char* starName = nullptr;
  for (;;) {
    if (*p == '*') {
      while (*p == '*') ++p;
      afterStar = p;
      starName = n;
      continue;
    }
    if (*n == 0) return *p == 0;
    if (*p != 0 && (*p == '?' || FoldCase(*p) == FoldCase(*n))) {
      ++p;
      ++n;
      continue;
    }
    if (afterStar == nullptr) return false;
    p = afterStar;
    n = ++starName;
  }
}
