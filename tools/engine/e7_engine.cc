// The reference engine library: the E8 entries over one process-wide engine.
#include "tools/engine/e7_engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/engine/archive_walker.h"

#include "tools/engine/e7_settings.h"
#include "tools/engine/sig_matcher.h"
#include "tools/engine/vdb_format.h"

extern "C" {
// Declared before its definition at the end of the file so that DatabasePath can pass its address
// to dladdr and find the file this library was loaded from.
__attribute__((visibility("default"))) extern const E7Functions E8_Functions;
}

namespace {

// sizeof this array counts its terminating zero, so the copy in DatabasePath also copies the
// terminator, and the length check there leaves room for it.
constexpr char kDefaultDatabaseName[] = "e7sigs.vdb";
// A database file larger than this is refused as corrupt.
constexpr size_t kMaxDatabaseSize = size_t{1} << 30;
// A stored matcher larger than this is not read; the engine compiles.
constexpr size_t kMaxStoredMatcherSize = 1u << 30;

// One loaded database. Every pointer is heap-owned and released together by FreeDatabase. A
// value-initialised Database is the empty state that failed loads return to.
struct Database {
  uint8_t* bytes;
  VdbDatabase vdb;
  SignatureMatcher* matcher;  // made for vdb, owned
  uint8_t* storedMatcher;     // the stored form matcher lies in, if loaded
};

// The engine of the process. lock guards every other member: shared by the
// entries that read the database, exclusive while it is replaced or freed.
struct Engine {
  // Statically initialised, so the lock works before any entry has run.
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  bool initialised = false;
  // Kept after initialisation so that CheckVdbUpdate and ReloadVdb read the same file again.
  char vdbPath[kE7MaxPath] = {};
  // 0 means no limit; ScanContent tests it before comparing.
  uint64_t maxFileSize = 0;
  ArchiveLimits archive;
  bool limitDetects = false;
  bool encryptedDetects = false;
  bool unscannableDetects = false;
  Database database = {};
};

// The single engine of the process. Every entry reaches it only under engine.lock.
Engine engine;
// Advanced by E8AbortScan; a scan that sees it move ends.
std::atomic<uint32_t> abortGeneration{0};

// Scope guard that takes engine.lock shared for its lifetime. WriteLock below takes it
// exclusively.
class ReadLock {
 public:
  ReadLock() { pthread_rwlock_rdlock(&engine.lock); }
  ~ReadLock() { pthread_rwlock_unlock(&engine.lock); }
};

class WriteLock {
 public:
  WriteLock() { pthread_rwlock_wrlock(&engine.lock); }
  ~WriteLock() { pthread_rwlock_unlock(&engine.lock); }
};

// The matcher is deleted before the stored block it may lie in and the vdb it was made for are
// freed. The reset leaves the Database empty for reuse.
void FreeDatabase(Database* database) {
  delete database->matcher;
  free(database->storedMatcher);
  FreeVdb(&database->vdb);
  free(database->bytes);
  *database = Database{};
}

// Reads the whole file at path into a heap block of *size bytes, aligned so
// that a stored matcher is used where it lies; a file larger than limit is
// refused with kE7VdbCorrupt.
E7Code ReadWholeFile(const char* path, size_t limit, uint8_t** bytes, size_t* size) {
  // O_CLOEXEC keeps the descriptor out of child processes started by other threads meanwhile.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kE7VdbMissing;
  struct stat status;
  // Anything that is not a regular file, such as a folder or a device, counts as a missing
  // database.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return kE7VdbMissing;
  }
  // The size is checked before allocating, so an oversized file never causes an allocation of its
  // size.
  if (static_cast<uint64_t>(status.st_size) > limit) {
    close(fd);
    return kE7VdbCorrupt;
  }
  size_t capacity = static_cast<size_t>(status.st_size);
  // Rounds up to a multiple of the alignment, as aligned_alloc needs, and always gives at least
  // one spare byte. With an alignment of 64, a 100-byte file gets 128 bytes and a 128-byte file
  // gets 192. An empty file still gets a non-zero block.
  size_t blockSize = (capacity / kStoredMatcherAlignment + 1) * kStoredMatcherAlignment;
  auto* block = static_cast<uint8_t*>(aligned_alloc(kStoredMatcherAlignment, blockSize));
  if (block == nullptr) {
    close(fd);
    return kE7NoMemory;
  }
  size_t got = 0;
  // read may return fewer bytes than asked, so the loop continues until capacity is reached or end
  // of file.
  while (got < capacity) {
    ssize_t n = read(fd, block + got, capacity - got);
    if (n < 0) {
      free(block);
      close(fd);
      return kE7VdbMissing;
    }
    if (n == 0) break;  // the file shrank: the parser sees it truncated
    got += static_cast<size_t>(n);
  }
  close(fd);
  *bytes = block;
  *size = got;
  return kE7Ok;
}

// The matcher for the database at path: its stored form beside it when that
// belongs to it (kept in *stored, where the matcher uses it), else compiled
// now.
E7Code MakeMatcher(const char* path, const VdbDatabase& vdb, SignatureMatcher** matcher, uint8_t** stored) {
  // Stays null unless the stored form loads, and in that case compiling is skipped.
  std::unique_ptr<SignatureMatcher> made;
  std::string storedPath = std::string(path) + kStoredMatcherSuffix;
  size_t storedSize = 0;
  // If the stored file cannot be read, *stored is left as the caller set it. If it is read but not
  // accepted for this vdb, it is freed and set to null, so the matcher is compiled instead.
  if (ReadWholeFile(storedPath.c_str(), kMaxStoredMatcherSize, stored, &storedSize) == kE7Ok &&
      !SignatureMatcher::LoadInPlace(vdb, *stored, storedSize, &made)) {
    free(*stored);
    *stored = nullptr;
  }
  if (made == nullptr) {
    E7Code code = SignatureMatcher::Compile(vdb, &made);
    if (code != kE7Ok) return code;
  }
  *matcher = made.release();
  return kE7Ok;
}

// Fills *database on success. On any failure it leaves *database empty and returns the E7Code that
// matches the first step that failed.
E7Code LoadDatabase(const char* path, Database* database) {
  size_t size = 0;
  E7Code code = ReadWholeFile(path, kMaxDatabaseSize, &database->bytes, &size);
  if (code != kE7Ok) return code;
  VdbStatus status = ParseVdb(database->bytes, size, &database->vdb);
  // Only a parsed database is given a matcher. A matcher failure frees everything through
  // FreeDatabase.
  if (status == kVdbOk) {
    code = MakeMatcher(path, database->vdb, &database->matcher, &database->storedMatcher);
    if (code == kE7Ok) return kE7Ok;
    FreeDatabase(database);
    return code;
  }
  // After a failed parse only the file image is released here.
  free(database->bytes);
  *database = Database{};
  if (status == kVdbBadVersion) return kE7VdbUnsupported;
  if (status == kVdbNoMemory) return kE7NoMemory;
  return kE7VdbCorrupt;
}

// The database path: the configured one, or e7sigs.vdb beside this library.
bool DatabasePath(const E7Settings& settings, char (&path)[kE7MaxPath]) {
  // A configured path is taken as given, with no check that the file exists; LoadDatabase reports
  // that.
  if (settings.vdbPath[0] != 0) {
    memcpy(path, settings.vdbPath, sizeof path);
    return true;
  }
  Dl_info info;
  // Finds the shared object that holds the exported table, which is this library.
  if (dladdr(&E8_Functions, &info) == 0 || info.dli_fname == nullptr) return false;
  const char* slash = strrchr(info.dli_fname, '/');
  // The length keeps the trailing slash. Without a slash the folder is empty and the name is
  // resolved against the working directory.
  size_t folderLength = slash != nullptr ? static_cast<size_t>(slash - info.dli_fname) + 1 : 0;
  // Refuses a folder too long for the path buffer together with the name and its terminator.
  if (folderLength + sizeof kDefaultDatabaseName > sizeof path) return false;
  memcpy(path, info.dli_fname, folderLength);
  memcpy(path + folderLength, kDefaultDatabaseName, sizeof kDefaultDatabaseName);
  return true;
}

// The write lock is held for the whole load, so a concurrent second initialisation waits and then
// gets kE7AlreadyInitialised. The engine is changed only after the load succeeds, so any failure
// leaves it uninitialised. The two integer arguments are ignored.
int32_t InitWithSettings(const char* text, int64_t, int64_t) {
  WriteLock lock;
  if (engine.initialised) return kE7AlreadyInitialised;
  E7Settings settings;
  E7Code code = ReadE7Settings(text, &settings);
  if (code != kE7Ok) return code;
  char path[kE7MaxPath];
  if (!DatabasePath(settings, path)) return kE7VdbMissing;
  Database database = {};
  code = LoadDatabase(path, &database);
  if (code != kE7Ok) return code;

  engine.database = database;
  memcpy(engine.vdbPath, path, sizeof path);
  engine.maxFileSize = settings.maxFileSize;
  engine.archive = settings.archive;
  engine.limitDetects = settings.limitDetects;
  engine.encryptedDetects = settings.encryptedDetects;
  engine.unscannableDetects = settings.unscannableDetects;
  engine.initialised = true;
  return kE7Ok;
}

int32_t Init(const char* text) { return InitWithSettings(text, 0, 0); }

// Only instance 0 exists, and the mode argument is ignored. Calling Exit when nothing is
// initialised does nothing.
void Exit(int64_t instance, int32_t) {
  if (instance != 0) return;
  WriteLock lock;
  if (!engine.initialised) return;
  FreeDatabase(&engine.database);
  engine.initialised = false;
}

// Runs the matcher over the content and every member the archive walk
// hands it. With all unset the walk ends at the first content that matches;
// its first signature in database order counts.
class MatchingVisitor : public ContentVisitor {
 public:
  // One matching signature: its index into the vdb's signatures and the path of the content where
  // it matched.
  struct Found {
    uint32_t index;
    std::string path;
  };

  MatchingVisitor(const SignatureMatcher& matcher, uint32_t generation, bool all)
      : matcher_(matcher), generation_(generation), all_(all) {}

  // Returning false ends the walk. In first-match mode the callback keeps the lowest index and
  // stops the matcher once it sees 0, since no index can be lower. For example, with matches 5
  // then 2, first becomes 2.
  bool Visit(const std::string& path, const uint8_t* data, size_t size) override {
    std::vector<uint32_t> indexes;
    uint32_t first = UINT32_MAX;
    bool scanned = matcher_.Scan(data, size, [&](uint32_t index) {
      if (Cancelled()) return false;
      if (all_) {
        indexes.push_back(index);
        return true;
      }
      if (index < first) first = index;
      return first != 0;
    });
    // Checked before the scan result, so a scan stopped by cancellation is reported as aborted
    // rather than failed.
    if (Cancelled()) return false;
    if (!scanned) {
      failed_ = true;
      return false;
    }
    // In first-match mode, content with no match lets the walk continue, and the first content
    // that matches ends it.
    if (!all_) {
      if (first == UINT32_MAX) return true;
      found_.push_back({first, path});
      return false;
    }
    // Sorting puts the matches in one content into database order, whatever order the matcher
    // reported them in.
    std::sort(indexes.begin(), indexes.end());
    for (uint32_t index : indexes) found_.push_back({index, path});
    return true;
  }

  // The generation is captured before ScanContent takes the lock, so any AbortScan after that
  // point changes the value and cancels this scan.
  bool Cancelled() override { return abortGeneration.load(std::memory_order_acquire) != generation_; }

  const std::vector<Found>& found() const { return found_; }
  void ForgetFound() { found_.clear(); }
  bool failed() const { return failed_; }

 private:
  // A reference into engine.database. It stays valid because ScanContent holds the read lock for
  // the visitor's whole life.
  const SignatureMatcher& matcher_;
  const uint32_t generation_;
  const bool all_;
  std::vector<Found> found_;
  bool failed_ = false;
};

// Copies text into a zero-terminated field of capacity bytes, cut at a
// character boundary when it does not fit.
template <size_t capacity>
void CopyText(const std::string& text, char (&field)[capacity]) {
  // Cuts back over UTF-8 continuation bytes so no character is split. For example, with capacity 4
  // and "abé!" (61 62 C3 A9 21), length starts at 3, text[3] is A9, a continuation byte, so 2
  // bytes are copied: "ab".
  size_t length = text.size();
  if (length >= capacity) {
    length = capacity - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(field, text.data(), length);
  field[length] = 0;
}

// The name is copied whole with no check against the field's 64 bytes, then terminated.
void CopyName(const VdbSignature& signature, char (&field)[64]) {
  memcpy(field, signature.name, signature.nameLength);
  field[signature.nameLength] = 0;
}

// The detection the settings make of what the walk met besides signatures,
// or null.
const char* FlagDetection(uint32_t flags) {
  // Only one flag name is returned, with precedence limit, then encrypted, then unreadable.
  if (engine.limitDetects && (flags & kE8FlagLimits) != 0) return kE7LimitDetectionName;
  if (engine.encryptedDetects && (flags & kE8FlagEncrypted) != 0) return kE7EncryptedDetectionName;
  if (engine.unscannableDetects && (flags & kE8FlagUnreadable) != 0) return kE7UnscannableDetectionName;
  return nullptr;
}

// E8Scan and E8ScanAll; with matches null only the summary is filled.
int32_t ScanContent(const void* data, uint64_t size, E8ScanResult* result, bool all, E8Match* matches,
                    uint32_t capacity, uint32_t* count) {
  // result->size is set by the caller and tells which parts of the record exist. Fields beyond it
  // are never written.
  if (result == nullptr || result->size < kE8ScanResultBaseSize || (data == nullptr && size != 0)) {
    return kE7BadArgument;
  }
  const bool extended = result->size >= kE8ScanResultPathSize;
  const bool listed = result->size >= sizeof(E8ScanResult);
  // The result is cleared before locking, so every error return also leaves an empty summary.
  result->detected = 0;
  result->name[0] = 0;
  if (extended) {
    result->flags = 0;
    result->path[0] = 0;
  }
  if (listed) result->unscannedCount = 0;
  if (count != nullptr) *count = 0;
  // Read before waiting for the lock, so an abort issued while a reload holds the lock still ends
  // this scan.
  uint32_t generation = abortGeneration.load(std::memory_order_acquire);
  ReadLock lock;
  if (!engine.initialised) return kE7NotInitialised;
  if (engine.maxFileSize != 0 && size > engine.maxFileSize) return kE7TooLarge;
  // Only reachable where size_t is narrower than 64 bits.
  if (size > SIZE_MAX) return kE7TooLarge;
  MatchingVisitor visitor(*engine.database.matcher, generation, all);
  WalkOutcome outcome = WalkContent(static_cast<const uint8_t*>(data), static_cast<size_t>(size),
                                    engine.archive, &visitor);
  // Abort takes precedence over memory failure, and both take precedence over any matches.
  if (visitor.Cancelled()) return kE7Aborted;
  if (visitor.failed() || outcome.noMemory) return kE7NoMemory;
  // An allowed content is clean, whatever its members hold.
  if (!visitor.found().empty() && engine.database.matcher->Allowed(static_cast<const uint8_t*>(data), size)) {
    // Only the outer content is checked against allow entries. Matches in its members are then
    // dropped as well.
    visitor.ForgetFound();
  }

  const auto& found = visitor.found();
  // A flag detection can still be reported when signatures matched; it is added as the last match.
  const char* flagDetection = FlagDetection(outcome.flags);
  if (extended) {
    result->flags = outcome.flags;
    // The path of the first match, or otherwise the path where the walk raised its flags.
    CopyText(found.empty() ? outcome.flagPath : found.front().path, result->path);
  }
  if (listed) {
    result->unscannedCount = outcome.unscannedCount;
    // At most kE8MaxUnscanned entries are copied, while unscannedCount reports the walk's full
    // total.
    for (size_t i = 0; i < outcome.unscanned.size() && i < kE8MaxUnscanned; ++i) {
      result->unscanned[i].flag = outcome.unscanned[i].flag;
      CopyText(outcome.unscanned[i].path, result->unscanned[i].path);
    }
  }
  // A signature match takes precedence over a flag detection for the summary name.
  if (!found.empty()) {
    result->detected = 1;
    CopyName(engine.database.vdb.signatures[found.front().index], result->name);
  } else if (flagDetection != nullptr) {
    result->detected = 1;
    CopyText(flagDetection, result->name);
  }
  // E8Scan stops here, because it passes a null count.
  if (count == nullptr) return kE7Ok;
  uint32_t total = 0;
  // Entries are written only while there is room, but total counts every match (saturating at
  // UINT32_MAX), so the caller learns how much capacity it needed.
  auto add = [&](const char* name, size_t nameLength, const std::string& path) {
    if (total < capacity) {
      memcpy(matches[total].name, name, nameLength);
      matches[total].name[nameLength] = 0;
      CopyText(path, matches[total].path);
    }
    if (total < UINT32_MAX) ++total;
  };
  for (const auto& match : found) {
    const VdbSignature& signature = engine.database.vdb.signatures[match.index];
    add(signature.name, signature.nameLength, match.path);
  }
  if (flagDetection != nullptr) add(flagDetection, strlen(flagDetection), outcome.flagPath);
  *count = total;
  return kE7Ok;
}

// The instance argument is ignored, since the process has one engine.
int32_t Scan(int64_t, const void* data, uint64_t size, E8ScanResult* result) {
  return ScanContent(data, size, result, false, nullptr, 0, nullptr);
}

int32_t ScanAll(int64_t, const void* data, uint64_t size, E8ScanResult* result, E8Match* matches,
                uint32_t capacity, uint32_t* count) {
  // ScanAll checks count itself so that a null count cannot be mistaken for an E8Scan call.
  if (count == nullptr || (matches == nullptr && capacity != 0)) return kE7BadArgument;
  return ScanContent(data, size, result, true, matches, capacity, count);
}

int32_t AbortScan(int64_t) {
  // Each running scan holds an older generation and so sees a mismatch. Scans started later
  // capture the new value and are not affected.
  abortGeneration.fetch_add(1, std::memory_order_acq_rel);
  return kE7Ok;
}

// Null data, or a buffer shorter than a magic value, is reported as unknown.
int32_t DetectFileType(const void* data, uint64_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  auto startsWith = [&](const char* magic, size_t length) {
    return bytes != nullptr && size >= length && memcmp(bytes, magic, length) == 0;
  };
  if (startsWith("MZ", 2)) return kE7TypeMz;
  if (startsWith("PK\x03\x04", 4)) return kE7TypeZip;
  if (startsWith("\x1F\x8B", 2)) return kE7TypeGzip;
  if (startsWith("\x7F" "ELF", 4)) return kE7TypeElf;
  return kE7TypeUnknown;
}

int32_t ScanBufferForKnownHeaders(int64_t, const void* data, uint64_t size) {
  return DetectFileType(data, size);
}

int32_t IsMzPEOrArchive(const void* data, uint64_t size) {
  int32_t type = DetectFileType(data, size);
  return type == kE7TypeMz || type == kE7TypeZip || type == kE7TypeGzip ? 1 : 0;
}

uint32_t GetVersion() { return kE7Version; }

int32_t GetVdbInfo(int64_t, E8VdbInfo* info) {
  // 16 bytes hold date, time and build, and a record of 20 bytes or more also receives the
  // signature count.
  if (info == nullptr || info->size < 16) return kE7BadArgument;
  ReadLock lock;
  if (!engine.initialised) return kE7NotInitialised;
  const VdbHeader& header = engine.database.vdb.header;
  info->date = header.date;
  info->time = header.time;
  info->build = header.build;
  if (info->size >= 20) info->signatureCount = header.count;
  return kE7Ok;
}

// Only the header is read, outside the lock, and only the build is compared. A short or damaged
// header gives -1.
int32_t CheckVdbUpdate(int64_t) {
  char path[kE7MaxPath];
  uint32_t loadedBuild = 0;
  {
    ReadLock lock;
    if (!engine.initialised) return -1;
    memcpy(path, engine.vdbPath, sizeof path);
    loadedBuild = engine.database.vdb.header.build;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t bytes[kVdbHeaderSize];
  ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  VdbHeader header;
  if (got < 0 || ParseVdbHeader(bytes, static_cast<size_t>(got), &header) != kVdbOk) return -1;
  return header.build != loadedBuild ? 1 : 0;
}

// The new database is loaded without the write lock, so scans continue on the old one meanwhile.
// The lock is taken only for the swap.
int32_t ReloadVdb(int64_t) {
  char path[kE7MaxPath];
  {
    ReadLock lock;
    if (!engine.initialised) return kE7NotInitialised;
    memcpy(path, engine.vdbPath, sizeof path);
  }
  Database database = {};
  E7Code code = LoadDatabase(path, &database);
  if (code != kE7Ok) return code;
  WriteLock lock;
  // Exit may have run while loading, so the new database is freed instead of being installed.
  if (!engine.initialised) {
    FreeDatabase(&database);
    return kE7NotInitialised;
  }
  FreeDatabase(&engine.database);
  engine.database = database;
  return kE7Ok;
}

// The SigQA entries accept every call and report success.
int32_t SigQAInit(int64_t) { return kE7Ok; }
int32_t SigQAExit(int64_t, uint32_t) { return kE7Ok; }
int32_t SigQAUpdate(int64_t) { return kE7Ok; }
void SigQAFlush(int64_t, uint32_t, uint32_t) {}

}  // namespace

// Designated initialisers leave the unused and reserved slots null. The static_asserts in the
// header pin each entry to its offset.
const E7Functions E8_Functions = {
    .size = sizeof(E7Functions),
    .init = Init,
    .exit = Exit,
    .sigQAInit = SigQAInit,
    .sigQAExit = SigQAExit,
    .sigQAUpdate = SigQAUpdate,
    .getSigQAConfiguration = nullptr,
    .scan = Scan,
    .scanBufferForKnownHeaders = ScanBufferForKnownHeaders,
    .isMzPEOrArchive = IsMzPEOrArchive,
    .getVersion = GetVersion,
    .getVdbInfo = GetVdbInfo,
    .checkVdbUpdate = CheckVdbUpdate,
    .reloadVdb = ReloadVdb,
    .reserved112 = {},
    .abortScan = AbortScan,
    .detectFileType = DetectFileType,
    .sigQAFlush = SigQAFlush,
    .reserved160 = {},
    .initWithSettings = InitWithSettings,
    .scanAll = ScanAll,
    .reserved200 = {},
};
