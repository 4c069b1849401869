// The log trimming thread: keeps each log location small.
//
// Once at start and then once an hour, CTrimThread runs a TrimCycle over the
// three log locations of the settings (global_log_dir, scan_log_dir,
// update_log_dir with their *_maxdirsize limits, read from g_serverConfig at
// every cycle; a location with an empty path or a limit of 0 is skipped).
// For each location it
//   1. compresses all but the ten newest plain files matched by the
//      location's pattern into "<file>.bz2" siblings (CompressToBz2At), in
//      up to 4 passes: a further pass runs only when the previous one
//      compressed a file (a pass holds at most 4096 records);
//   2. deletes the oldest files the pattern covers, recursively and
//      compressed ones included, until their total size is below the limit
//      (EnforceSizeLimit).
//
// The pattern of a location is its path with "*" appended directly:
// "/var/log/sentaur/" covers the entries of that folder; "/var/log/sentaur"
// covers the entries of /var/log whose names begin with "sentaur" (the
// compression passes then skip the folder itself, while the size pass
// descends into it).
//
// Only regular files are trimmed. A log folder may be writable by other
// users, so entries are examined without following symbolic links: links,
// folders, pipes, devices and sockets are never compressed, counted or
// deleted, and the size pass never descends through a link to a folder.
// Folders are read through descriptors (subfolders opened with O_NOFOLLOW),
// files are compressed through the folder's descriptor, and a file is
// deleted only when its folder and its entry are still the folder and the
// file the scan listed (device and inode compared through descriptors).
//
// Never compressed besides: names matching "*.bz2" or "*.gz", a file whose
// "<file>.bz2" entry already exists (every later cycle leaves it alone
// again), and the ten newest plain files of the location, among which is
// the live file of a log channel. Nothing is logged; unreadable folders
// yield no files; failed deletions are ignored.
//
// A cycle once begun runs to its end: the stop event is looked at only in
// the hour's wait between cycles. A run that is stopped right after it
// started therefore still trims every location once. A cycle that takes
// longer than the stopTimeout of Stop is ended by force (work_thread.h) at
// its next cancellation point: a read, a write, an open or a pause.
//
// Pacing: a scan pauses after every 4096th file and a deletion run after
// every 128th deleted file, as long as the work since the previous pause
// took (15..300 ms for scans, 5..300 ms for deletions). A pause sleeps its
// full time whether or not a stop was asked for.
//
// Thread safety: the functions below keep no state between calls; they may
// run on any thread. They take no lock of the log channels. g_serverConfig
// is read-only while the thread runs.
#ifndef SENTAUR_THREADS_TRIM_THREAD_H_
#define SENTAUR_THREADS_TRIM_THREAD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/paths.h"
#include "threads/work_thread.h"

// Longest pattern of a location, without the terminator.
constexpr size_t kMaxTrimPattern = 1039;
// Capacities of the record lists of a compression pass and of a size scan.
constexpr size_t kCompressListCapacity = 4096;
constexpr size_t kSizeListCapacity = 8192;
// Plain files of a location that are never compressed.
constexpr size_t kNewestKept = 10;

// Which file or folder an entry was when a scan saw it.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// One file found by a scan.
struct FileRecord {
  char path[kMaxPath];  // full path, at most 259 characters
  int64_t time;         // modification time in FindData units
  uint64_t size;        // bytes
  FileId file;          // the file itself
  FileId folder;        // the folder that held it
};

// A bounded list that keeps the oldest of the records offered to it.
//
// Conceptually ordered from the newest record to the oldest; a new record
// goes after all records with a later or equal time, so among equal times
// the one offered later counts as older. When the list is full, a record
// newer than every record is refused; otherwise the newest record is dropped
// to make room. Offer costs O(log capacity).
class OldestFileList {
 public:
  explicit OldestFileList(size_t capacity);

  // Offers a record. False when it was not kept: the path is longer than
  // 259 characters, or the list is full and time is later than every
  // record's.
  bool Offer(const char* path, int64_t time, uint64_t size, FileId file = {}, FileId folder = {});

  size_t size() const { return records_.size(); }
  // The kept records, oldest first.
  std::vector<FileRecord> OldestFirst() const;

 private:
  struct Entry {
    FileRecord record;
    uint64_t sequence;  // order of offering; breaks ties of time
  };
  // Heap order: the newest entry on top.
  static bool Older(const Entry& a, const Entry& b);

  size_t capacity_;
  uint64_t offered_ = 0;
  std::vector<Entry> records_;
};

// Pauses a scan or a deletion run after every interval-th item for as long
// as the work since the previous pause (or since construction) took, bounded
// by [minimumMs, maximumMs].
class TrimPacer {
 public:
  TrimPacer(uint32_t interval, uint32_t minimumMs, uint32_t maximumMs);
  // Counts one item, sleeping when it completes an interval.
  void Step();

 private:
  uint32_t interval_;
  uint32_t minimumMs_;
  uint32_t maximumMs_;
  uint32_t count_ = 0;
  std::chrono::steady_clock::time_point since_;
};

// Writes path followed by "*" into pattern, with every '\' turned into '/'.
// False (pattern empty) when path is null or empty or the result would be
// longer than kMaxTrimPattern. REQUIRES: pattern holds kMaxTrimPattern + 1
// bytes.
bool BuildTrimPattern(const char* path, char* pattern);

// One compression pass over the entries pattern matches (no descent into
// folders). Returns the number of files compressed.
size_t CompressionPass(const char* pattern);

// Up to 4 compression passes; a pass follows only one that compressed a
// file. Returns the number of files compressed.
size_t CompressOldFiles(const char* pattern);

// Scans what pattern covers: with a wildcard, the matching entries of its
// folder (without "." and ".."); without one, a regular file alone, or all
// entries of the folder it names (a trailing '/' names a folder too).
// Subfolders found are then scanned in full, recursively, as deep as
// "<folder>/*" fits 511 characters (the bound of the file finder's
// patterns). Every regular file is counted in the returned total and
// offered to list with its full path and the identities of itself and its
// folder. Unreadable folders add nothing. pacer may be null.
uint64_t CollectFiles(const char* pattern, OldestFileList* list, TrimPacer* pacer);

// Deletes the file of a record that CollectFiles listed, when the folder
// at its path is still the folder the scan saw and its entry is still the
// regular file the scan saw (device and inode, through the folder's
// descriptor). True when it was deleted.
bool DeleteListedFile(const FileRecord& record);

// Deletes the oldest files pattern covers until their total size is below
// limit: scans with CollectFiles (8192 records), deletes from the oldest,
// and scans again while the total is not below limit, at most 25 scans.
// A file that is no longer the one listed is not deleted; like a failed
// deletion it still reduces the total. Ends early when a scan finds no file.
void EnforceSizeLimit(uint64_t limit, const char* pattern);

// One cycle over the three locations of g_serverConfig, in the order global,
// scan, update log.
void TrimCycle();

class CTrimThread : public CWorkThread {
 protected:
  // TrimCycle, then an hour's wait on the stop event, until it is set. The
  // first cycle runs whatever the stop event says.
  void Execute() override;
};

// The process's trimming thread, started and stopped by the run loop.
extern CTrimThread g_trimThread;

#endif  // SENTAUR_THREADS_TRIM_THREAD_H_
