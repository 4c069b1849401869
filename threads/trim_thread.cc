#include "threads/trim_thread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "config/server_config.h"
#include "support/find_file.h"
#include "support/format.h"
#include "threads/compress_bz2.h"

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

constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr int64_t kFileTimeOf1970 = 116444736000000000;
// Entry types that are never a log file to compress.
constexpr uint32_t kNotPlainFile =
    kAttrDirectory | kAttrFifo | kAttrCharDevice | kAttrBlockDevice | kAttrSocket;

struct FindCloser {
  void operator()(FindSearch* search) const { FindClose(search); }
};
// Closed also when a forced end unwinds through a scan.
using Search = std::unique_ptr<FindSearch, FindCloser>;

bool StopRequested(Handle stopEvent) {
  return stopEvent != nullptr && Wait(stopEvent, 0) == kWaitSignalled;
}

uint64_t SizeOf(const FindData& data) {
  return (static_cast<uint64_t>(data.sizeHigh) << 32) | data.sizeLow;
}

bool IsDotEntry(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// The folder part of a pattern, up to and including its last '/'.
std::string FolderOf(const std::string& pattern) {
  size_t slash = pattern.rfind('/');
  return slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
}

// A file's modification time as the file finder reports it.
int64_t ModificationTime(const struct stat& status) {
  int64_t seconds = status.st_mtime != 0 ? status.st_mtime : status.st_ctime;
  return static_cast<int64_t>(static_cast<uint64_t>(seconds) * kFileTimeUnitsPerSecond +
                              kFileTimeOf1970);
}

bool IsCompressionCandidate(const FindData& data) {
  if (data.attributes & kNotPlainFile) return false;
  return !WildcardMatch("*.bz2", data.name) && !WildcardMatch("*.gz", data.name);
}

// Turns a pattern without wildcard into one that lists a folder, or reports
// through *file that it names a file, which is then collected alone.
std::string ExpandPlainPattern(const std::string& pattern, bool* file, struct stat* status) {
  *file = false;
  if (!pattern.empty() && pattern.back() == '/') return pattern + "*";
  if (stat(pattern.c_str(), status) == 0 && !S_ISDIR(status->st_mode)) {
    *file = true;
    return pattern;
  }
  return pattern + "/*";
}

uint64_t Collect(const std::string& given, OldestFileList* list, TrimPacer* pacer, bool* stopped) {
  std::string pattern = given;
  if (!HasWildcard(pattern)) {
    bool file;
    struct stat status;
    pattern = ExpandPlainPattern(given, &file, &status);
    if (file) {
      uint64_t size = static_cast<uint64_t>(status.st_size);
      list->Offer(pattern.c_str(), ModificationTime(status), size);
      return size;
    }
  }

  FindData data;
  Search search(FindFirst(pattern.c_str(), &data));
  if (!search) return 0;
  std::string folder = FolderOf(pattern);
  std::vector<std::string> folders;
  uint64_t total = 0;
  do {
    if (IsDotEntry(data.name)) continue;
    std::string path = folder + data.name;
    if (data.attributes & kAttrDirectory) {
      if (!(data.attributes & kAttrSymlink)) folders.push_back(path);
      continue;
    }
    total += SizeOf(data);
    list->Offer(path.c_str(), data.lastWriteTime, SizeOf(data));
    if (pacer != nullptr && !pacer->Step()) {
      *stopped = true;
      return total;
    }
  } while (FindNext(search.get(), &data));
  search.reset();

  for (const std::string& path : folders) {
    total += Collect(path, list, pacer, stopped);
    if (*stopped) break;
  }
  return total;
}

}  // namespace

OldestFileList::OldestFileList(size_t capacity) : capacity_(capacity) {
  records_.reserve(std::min<size_t>(capacity, 1024));
}

bool OldestFileList::Older(const Entry& a, const Entry& b) {
  if (a.record.time != b.record.time) return a.record.time < b.record.time;
  return a.sequence > b.sequence;
}

bool OldestFileList::Offer(const char* path, int64_t time, uint64_t size) {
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

TrimPacer::TrimPacer(Handle stopEvent, uint32_t interval, uint32_t minimumMs, uint32_t maximumMs)
    : stopEvent_(stopEvent),
      interval_(interval),
      minimumMs_(minimumMs),
      maximumMs_(maximumMs),
      since_(std::chrono::steady_clock::now()) {}

bool TrimPacer::Step() {
  if (stopped_) return false;
  if (++count_ % interval_ != 0) return true;
  auto worked = std::chrono::steady_clock::now() - since_;
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(worked).count();
  uint32_t pause = static_cast<uint32_t>(
      std::clamp<int64_t>(milliseconds, minimumMs_, maximumMs_));
  if (stopEvent_ != nullptr) {
    stopped_ = Wait(stopEvent_, pause) == kWaitSignalled;
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  since_ = std::chrono::steady_clock::now();
  return !stopped_;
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

size_t CompressionPass(const char* pattern, Handle stopEvent) {
  FindData data;
  Search search(FindFirst(pattern, &data));
  if (!search) return 0;
  std::string folder = FolderOf(pattern);
  OldestFileList list(kCompressListCapacity);
  TrimPacer pacer(stopEvent, kScanInterval, kScanPauseMinMs, kPauseMaxMs);
  do {
    if (!IsCompressionCandidate(data)) continue;
    list.Offer((folder + data.name).c_str(), data.lastWriteTime, SizeOf(data));
    if (!pacer.Step()) return 0;
  } while (FindNext(search.get(), &data));
  search.reset();

  std::vector<FileRecord> records = list.OldestFirst();
  if (records.size() <= kNewestKept) return 0;
  size_t compressed = 0;
  for (size_t i = 0; i < records.size() - kNewestKept; ++i) {
    if (StopRequested(stopEvent)) break;
    const char* file = records[i].path;
    // "<file>.bz2" must fit the path buffer; FormatPath would cut it.
    if (strlen(file) + 4 >= kMaxPath) continue;
    char target[kMaxPath];
    FormatPath(target, "%s.%s", file, "bz2");
    struct stat existing;
    if (lstat(target, &existing) == 0) continue;
    if (CompressToBz2(file, target)) ++compressed;
  }
  return compressed;
}

size_t CompressOldFiles(const char* pattern, Handle stopEvent) {
  size_t total = 0;
  for (int pass = 0; pass < kMaxCompressionPasses; ++pass) {
    size_t compressed = CompressionPass(pattern, stopEvent);
    total += compressed;
    if (compressed == 0) break;
  }
  return total;
}

uint64_t CollectFiles(const char* pattern, OldestFileList* list, TrimPacer* pacer) {
  bool stopped = false;
  return Collect(pattern, list, pacer, &stopped);
}

void EnforceSizeLimit(uint64_t limit, const char* pattern, Handle stopEvent) {
  TrimPacer scanPacer(stopEvent, kScanInterval, kScanPauseMinMs, kPauseMaxMs);
  TrimPacer deletePacer(stopEvent, kDeleteInterval, kDeletePauseMinMs, kPauseMaxMs);
  for (int scan = 0; scan < kMaxSizeScans; ++scan) {
    OldestFileList list(kSizeListCapacity);
    uint64_t total = CollectFiles(pattern, &list, &scanPacer);
    if (StopRequested(stopEvent) || total < limit || list.size() == 0) return;
    for (const FileRecord& record : list.OldestFirst()) {
      if (total < limit) return;
      unlink(record.path);
      total -= std::min(total, record.size);
      if (!deletePacer.Step()) return;
    }
    if (total < limit) return;
  }
}

void TrimCycle(Handle stopEvent) {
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
    if (StopRequested(stopEvent)) return;
    if (location.limit == 0) continue;
    char pattern[kMaxTrimPattern + 1];
    if (!BuildTrimPattern(location.path.c_str(), pattern)) continue;
    CompressOldFiles(pattern, stopEvent);
    EnforceSizeLimit(location.limit, pattern, stopEvent);
  }
}

void CTrimThread::Execute() {
  for (;;) {
    TrimCycle(stopEvent);
    // Anything but a time-out ends the thread: the stop event was set, or
    // it is gone and the wait could no longer pause.
    if (Wait(stopEvent, kCyclePauseMs) != kWaitTimeout) return;
  }
}
