#include "threads/trim_thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "config/server_config.h"
#include "support/find_file.h"
#include "threads/compress_bz2.h"
#include "threads/scoped_fd.h"

CTrimThread g_trimThread;

namespace {

constexpr uint32_t kCyclePauseMs = 3600000;
constexpr int kMaxCompressionPasses = 4;
constexpr int kMaxSizeScans = 25;
constexpr uint32_t kScanInterval = 4096;
constexpr uint32_t kScanPauseMinMs = 15;
constexpr uint32_t kDeletePauseMinMs = 5;
constexpr uint32_t kDeleteInterval = 128;
constexpr uint32_t kPauseMaxMs = 300;

// Longest pattern of a folder the size pass descends into, "<folder>/*".
constexpr size_t kMaxScanPattern = 511;

constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr int64_t kFileTimeOf1970 = 116444736000000000;

// A directory stream over a duplicate of a folder descriptor, closed also
// when a forced end unwinds through a listing (closedir with cancellation
// disabled, as ScopedFd closes).
class FolderStream {
 public:
  explicit FolderStream(int folder) {
    int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy == -1) return;
    stream_ = fdopendir(copy);
    if (stream_ == nullptr) {
      ScopedFd unused(copy);
      return;
    }
    // The duplicate shares the folder's read position.
    rewinddir(stream_);
  }
  FolderStream(const FolderStream&) = delete;
  FolderStream& operator=(const FolderStream&) = delete;
  ~FolderStream() {
    if (stream_ == nullptr) return;
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    closedir(stream_);
    pthread_setcancelstate(state, nullptr);
  }
  DIR* get() const { return stream_; }

 private:
  DIR* stream_ = nullptr;
};

bool IsDotEntry(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// The folder part of a pattern, up to and including its last '/'.
std::string FolderOf(const std::string& pattern) {
  size_t slash = pattern.rfind('/');
  return slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
}

// A file's modification time in the units of the file finder.
int64_t ModificationTime(const struct stat& status) {
  int64_t seconds = status.st_mtime != 0 ? status.st_mtime : status.st_ctime;
  return static_cast<int64_t>(static_cast<uint64_t>(seconds) * kFileTimeUnitsPerSecond +
                              kFileTimeOf1970);
}

FileId IdOf(const struct stat& status) {
  return FileId{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

bool SameId(const FileId& a, const FileId& b) { return a.device == b.device && a.inode == b.inode; }

// Opens a folder of the given path ("" is the working directory). The
// configured part of a location may pass through links; what lies below it
// is opened with OpenSubfolder.
int OpenFolder(const std::string& path) {
  return open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenSubfolder(int folder, const char* name) {
  return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Calls visit(name, status) for every entry of the open folder, except "."
// and "..", whose name matches namePattern. status describes the entry
// itself: a symbolic link is not followed. Entries that vanish meanwhile are
// left out.
template <typename Visit>
void ListFolder(int folder, const char* namePattern, Visit visit) {
  FolderStream stream(folder);
  if (stream.get() == nullptr) return;
  while (const dirent* entry = readdir(stream.get())) {
    if (IsDotEntry(entry->d_name) || !WildcardMatch(namePattern, entry->d_name)) continue;
    struct stat status;
    if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(entry->d_name, status);
  }
}

bool IsCompressionCandidate(const char* name, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return false;
  return !WildcardMatch("*.bz2", name) && !WildcardMatch("*.gz", name);
}

// Scans the open folder: its regular files whose names match namePattern
// are counted and offered; its matching subfolders are scanned in full
// afterwards. path is the folder's path with its final '/' ("" for the
// working directory).
uint64_t CollectFolder(int folder, const std::string& path, const char* namePattern, OldestFileList* list,
                       TrimPacer* pacer) {
  struct stat folderStatus;
  if (fstat(folder, &folderStatus) != 0) return 0;
  FileId folderId = IdOf(folderStatus);
  std::vector<std::string> subfolders;
  uint64_t total = 0;
  ListFolder(folder, namePattern, [&](const char* name, const struct stat& status) {
    if (S_ISDIR(status.st_mode)) {
      subfolders.push_back(name);
      return;
    }
    if (!S_ISREG(status.st_mode)) return;
    uint64_t size = static_cast<uint64_t>(status.st_size);
    total += size;
    list->Offer((path + name).c_str(), ModificationTime(status), size, IdOf(status), folderId);
    if (pacer != nullptr) pacer->Step();
  });

  for (const std::string& name : subfolders) {
    // Depth is bounded by the path, as the file finder bounds its patterns;
    // no file that deep could be listed anyway.
    if (path.size() + name.size() + 2 > kMaxScanPattern) continue;
    ScopedFd subfolder(OpenSubfolder(folder, name.c_str()));
    if (subfolder.valid()) total += CollectFolder(subfolder.get(), path + name + "/", "*", list, pacer);
  }
  return total;
}

// What a pattern without wildcard names. A final '/', a folder, a link to a
// folder (the configured location may be one) and a missing entry count as
// a folder, whose entries are then listed; a regular file is collected
// alone; anything else (a link to a file included) is not collected.
// REQUIRES: pattern is not empty.
enum class Named { kFolder, kFile, kOther };

Named PlainPatternNames(const std::string& pattern) {
  struct stat status;
  if (pattern.back() == '/' || lstat(pattern.c_str(), &status) != 0) return Named::kFolder;
  if (S_ISDIR(status.st_mode)) return Named::kFolder;
  if (S_ISREG(status.st_mode)) return Named::kFile;
  bool linkToFolder = S_ISLNK(status.st_mode) && stat(pattern.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  return linkToFolder ? Named::kFolder : Named::kOther;
}

uint64_t CollectOneFile(const std::string& path, OldestFileList* list) {
  std::string folderPath = FolderOf(path);
  ScopedFd folder(OpenFolder(folderPath));
  struct stat folderStatus;
  struct stat status;
  if (!folder.valid() || fstat(folder.get(), &folderStatus) != 0) return 0;
  const char* name = path.c_str() + folderPath.size();
  if (fstatat(folder.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return 0;
  uint64_t size = static_cast<uint64_t>(status.st_size);
  list->Offer(path.c_str(), ModificationTime(status), size, IdOf(status), IdOf(folderStatus));
  return size;
}

}  // namespace

OldestFileList::OldestFileList(size_t capacity) : capacity_(capacity) {
  records_.reserve(std::min<size_t>(capacity, 1024));
}

bool OldestFileList::Older(const Entry& a, const Entry& b) {
  if (a.record.time != b.record.time) return a.record.time < b.record.time;
  return a.sequence > b.sequence;
}

bool OldestFileList::Offer(const char* path, int64_t time, uint64_t size, FileId file, FileId folder) {
  size_t length = strlen(path);
  if (length >= kMaxPath || capacity_ == 0) return false;
  if (records_.size() == capacity_) {
    if (time > records_.front().record.time) return false;
    std::pop_heap(records_.begin(), records_.end(), Older);
    records_.pop_back();
  }
  Entry entry;
  memcpy(entry.record.path, path, length + 1);
  entry.record.time = time;
  entry.record.size = size;
  entry.record.file = file;
  entry.record.folder = folder;
  entry.sequence = offered_++;
  records_.push_back(entry);
  std::push_heap(records_.begin(), records_.end(), Older);
  return true;
}

std::vector<FileRecord> OldestFileList::OldestFirst() const {
  std::vector<Entry> sorted = records_;
  std::sort(sorted.begin(), sorted.end(), Older);
  std::vector<FileRecord> result;
  result.reserve(sorted.size());
  for (const Entry& entry : sorted) result.push_back(entry.record);
  return result;
}

TrimPacer::TrimPacer(uint32_t interval, uint32_t minimumMs, uint32_t maximumMs)
    : interval_(interval),
      minimumMs_(minimumMs),
      maximumMs_(maximumMs),
      since_(std::chrono::steady_clock::now()) {}

void TrimPacer::Step() {
  if (++count_ % interval_ != 0) return;
  auto worked = std::chrono::steady_clock::now() - since_;
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(worked).count();
  uint32_t pause = static_cast<uint32_t>(std::clamp<int64_t>(milliseconds, minimumMs_, maximumMs_));
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  since_ = std::chrono::steady_clock::now();
}

bool BuildTrimPattern(const char* path, char* pattern) {
  pattern[0] = 0;
  if (path == nullptr || path[0] == 0) return false;
  size_t length = strlen(path);
  if (length + 1 > kMaxTrimPattern) return false;
  for (size_t i = 0; i < length; ++i) pattern[i] = path[i] == '\\' ? '/' : path[i];
  pattern[length] = '*';
  pattern[length + 1] = 0;
  return true;
}

size_t CompressionPass(const char* pattern) {
  std::string folderPath = FolderOf(pattern);
  const char* namePattern = pattern + folderPath.size();
  ScopedFd folder(OpenFolder(folderPath));
  if (!folder.valid()) return 0;
  OldestFileList list(kCompressListCapacity);
  TrimPacer pacer(kScanInterval, kScanPauseMinMs, kPauseMaxMs);
  ListFolder(folder.get(), namePattern, [&](const char* name, const struct stat& status) {
    if (!IsCompressionCandidate(name, status)) return;
    list.Offer((folderPath + name).c_str(), ModificationTime(status), static_cast<uint64_t>(status.st_size));
    pacer.Step();
  });

  std::vector<FileRecord> records = list.OldestFirst();
  if (records.size() <= kNewestKept) return 0;
  size_t compressed = 0;
  for (size_t i = 0; i < records.size() - kNewestKept; ++i) {
    // "<file>.bz2" must fit a path.
    if (strlen(records[i].path) + 4 >= kMaxPath) continue;
    const char* name = records[i].path + folderPath.size();
    std::string target = std::string(name) + ".bz2";
    struct stat existing;
    if (fstatat(folder.get(), target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (CompressToBz2At(folder.get(), name, target.c_str())) ++compressed;
  }
  return compressed;
}

size_t CompressOldFiles(const char* pattern) {
  size_t total = 0;
  for (int pass = 0; pass < kMaxCompressionPasses; ++pass) {
    size_t compressed = CompressionPass(pattern);
    total += compressed;
    if (compressed == 0) break;
  }
  return total;
}

uint64_t CollectFiles(const char* given, OldestFileList* list, TrimPacer* pacer) {
  std::string pattern = given;
  if (pattern.empty()) return 0;
  if (!HasWildcard(pattern)) {
    switch (PlainPatternNames(pattern)) {
      case Named::kFolder:
        pattern += pattern.back() == '/' ? "*" : "/*";
        break;
      case Named::kFile:
        return CollectOneFile(pattern, list);
      case Named::kOther:
        return 0;
    }
  }
  std::string folderPath = FolderOf(pattern);
  ScopedFd folder(OpenFolder(folderPath));
  if (!folder.valid()) return 0;
  return CollectFolder(folder.get(), folderPath, pattern.c_str() + folderPath.size(), list, pacer);
}

bool DeleteListedFile(const FileRecord& record) {
  const char* slash = strrchr(record.path, '/');
  std::string folderPath = slash != nullptr ? std::string(record.path, slash + 1) : std::string();
  const char* name = slash != nullptr ? slash + 1 : record.path;
  ScopedFd folder(OpenFolder(folderPath));
  struct stat status;
  if (!folder.valid() || fstat(folder.get(), &status) != 0 || !SameId(IdOf(status), record.folder)) return false;
  if (fstatat(folder.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return false;
  if (!SameId(IdOf(status), record.file)) return false;
  return unlinkat(folder.get(), name, 0) == 0;
}

void EnforceSizeLimit(uint64_t limit, const char* pattern) {
  TrimPacer scanPacer(kScanInterval, kScanPauseMinMs, kPauseMaxMs);
  TrimPacer deletePacer(kDeleteInterval, kDeletePauseMinMs, kPauseMaxMs);
  for (int scan = 0; scan < kMaxSizeScans; ++scan) {
    OldestFileList list(kSizeListCapacity);
    uint64_t total = CollectFiles(pattern, &list, &scanPacer);
    if (total < limit || list.size() == 0) return;
    for (const FileRecord& record : list.OldestFirst()) {
      if (total < limit) return;
      DeleteListedFile(record);
      total -= std::min(total, record.size);
      deletePacer.Step();
    }
    if (total < limit) return;
  }
}

void TrimCycle() {
  struct Location {
    const std::string& path;
    uint64_t limit;
  };
  const Location locations[] = {
      {g_serverConfig.global_log_dir, g_serverConfig.global_log_maxdirsize},
      {g_serverConfig.scan_log_dir, g_serverConfig.scan_log_maxdirsize},
      {g_serverConfig.update_log_dir, g_serverConfig.update_log_maxdirsize},
  };
  for (const Location& location : locations) {
    if (location.limit == 0) continue;
    char pattern[kMaxTrimPattern + 1];
    if (!BuildTrimPattern(location.path.c_str(), pattern)) continue;
    CompressOldFiles(pattern);
    EnforceSizeLimit(location.limit, pattern);
  }
}

void CTrimThread::Execute() {
  for (;;) {
    TrimCycle();
    // Anything but a time-out ends the thread: the stop event was set, or
    // it is gone and the wait could no longer pause.
    if (Wait(stopEvent, kCyclePauseMs) != kWaitTimeout) return;
  }
}
