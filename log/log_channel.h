// Log channels: time-stamped lines to a file, the console and syslog.
//
// Every part of the program reports through LogWrite(level, format, ...),
// which writes to the global log. A CLogChannel filters a call by its level
// mask, formats the message with the program's formatter (UTF-8 mode, at
// most 8191 characters; the rest is cut), puts the time stamp in front of it
// and writes the line
//
//   [dd.mm.yyyy hh:mm:ss] message\n           (without LOGF_THREAD_ID)
//   [dd.mm.yyyy hh:mm:ss][XXXX] message\n     (low 16 bits of the thread id)
//
// with one write(2) each to the log file and to the console descriptor, and
// then hands the message to the channel's syslog output (syslog_output.h).
// The line is built in one buffer on the caller's stack; writing a line
// allocates nothing. Failures are never reported: a missing or failing file
// only means no file output, and the console and syslog outputs go on.
//
// The file side (log_file.cc) opens or creates the file (missing folders
// 0755, the file 0644 or the mode SetFileAccess gave, whatever the umask,
// close-on-exec; never through a
// final symbolic link, and only a regular file owned by the user the
// service runs as, since a log folder may be writable by others), counts
// its size, and with LOGF_ROTATE moves a full file aside before the next
// line, to "<path>.YYYYMMDD" or the first free "<path>.YYYYMMDD_01".."_99"
// after the day the file was opened ("_99" is replaced once all are taken),
// falling back to a copy when the rename fails. A path whose rotated names
// would not fit a path is refused at Setup (below).
//
// Two channels live for the whole process: GlobalLog(), which LogWrite
// writes to, and ScanLog(), which the configuration sets up like the global
// log and which ScanLogWrite writes to: a serving run's line per scan.
// Before Setup a channel writes nothing anywhere.
//
// The level constants below share their names with macros of <syslog.h>.
// That header must never be included together with this one: the one
// translation unit that calls openlog/syslog (syslog_output.cc) does not see
// these constants, and including both fails to compile here on purpose.
//
// Thread safety: Write, LogWrite, Setup and CloseFile may be called from any
// thread. Each channel has a recursive mutex that serialises rotation, the
// file write and the console write of a line, so lines never interleave.
// Formatting and syslog output run outside it. SetIdent and SetConsoleFd are
// configuration calls: REQUIRES that they run before other threads write.
#ifndef SENTAUR_LOG_LOG_CHANNEL_H_
#define SENTAUR_LOG_LOG_CHANNEL_H_

#if defined(LOG_INFO) || defined(LOG_DEBUG) || defined(LOG_WARNING)
#error "<syslog.h> is included before log/log_channel.h; keep it out of this translation unit"
#endif

#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "support/paths.h"

// Levels: one nibble each; a caller passes exactly one.
constexpr unsigned LOG_ERROR = 0x000F;
constexpr unsigned LOG_WARNING = 0x00F0;
constexpr unsigned LOG_INFO = 0x0F00;
constexpr unsigned LOG_DEBUG = 0xF000;

// Option flags of Setup.
constexpr uint32_t LOGF_ROTATE = 0x0004;      // rotate a file that reached maxSize before writing
constexpr uint32_t LOGF_THREAD_ID = 0x0008;   // each line carries "[XXXX]" with the thread id
constexpr uint32_t LOGF_NO_FILE = 0x0400;     // Setup ignores its path: no file
constexpr uint32_t LOGF_SYSLOG_PID = 0x4000;  // the local system logger adds the process id

// Longest message of a line; the rest of a longer one is dropped.
constexpr size_t kLogMessageLimit = 8191;
// Longest log file path, and the longest one that rotates: its rotated
// names add ".YYYYMMDD_NN" and must not be cut.
constexpr size_t kMaxLogPath = kMaxPath - 1;
constexpr size_t kRotatedSuffixLength = 12;
constexpr size_t kMaxRotatingLogPath = kMaxLogPath - kRotatedSuffixLength;
// Size at which a file is rotated until Setup says otherwise (1 MiB).
constexpr uint64_t kDefaultLogMaxSize = 1048576;

// A local date and time, as a channel records when its file was opened.
struct LogDate {
  uint16_t year;
  uint16_t month;      // 1-12
  uint16_t dayOfWeek;  // 0 = Sunday
  uint16_t day;        // 1-31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
};

// The clock that time-stamps lines and dates files: fills *now with the
// wall-clock time. Tests install a fake one to date files at will.
using LogClock = void (*)(timeval* now);

// Installs the process-wide clock of all channels; null restores the
// system's wall clock. REQUIRES: no channel writes concurrently.
void SetLogClock(LogClock clock);
// Reads the installed clock.
void ReadLogClock(timeval* now);

class CLogChannel {
 public:
  // An inert channel: all levels, no flags, maxSize 1 MiB, no file, no
  // console, no syslog, empty ident.
  CLogChannel();
  CLogChannel(const CLogChannel&) = delete;
  CLogChannel& operator=(const CLogChannel&) = delete;
  // Closes the file and frees ident.
  ~CLogChannel();

  // Applies a configuration. path (null: no file; ignored with LOGF_NO_FILE)
  // has its '\' turned into '/'. syslogHost (null or empty: none; "local":
  // the local system logger; else a remote receiver as syslog_output.h
  // reads it) is resolved here, once. An open file stays open, with its size
  // count, when the new path names it without regard to ASCII case and it
  // still has a link; otherwise the old file is closed and the new one
  // opened.
  // A path longer than kMaxLogPath characters, or with LOGF_ROTATE longer
  // than kMaxRotatingLogPath (its rotated names must fit too), is refused:
  // the channel then has no file, and the reason is written at LOG_ERROR
  // ahead of the channel's next line (its console and syslog; the
  // configuration turns the console on after Setup) and, for a channel
  // other than the global log, to the global log at once.
  // REQUIRES: SetIdent ran before, when the local logger is wanted.
  void Setup(uint32_t levelMask, uint32_t flags, const char* path, uint64_t maxSize,
             const char* syslogHost, int32_t syslogFacility);

  // Writes one line when level & the level mask is not zero.
  void Write(unsigned level, const char* format, va_list args);
  // Whether lines of level pass the level mask: callers skip building a
  // costly message that would be dropped.
  bool Wants(unsigned level) const { return (level & levelMask_.load(std::memory_order_relaxed)) != 0; }

  // Closes the file; later lines reach only the console and syslog. Setup
  // opens it again.
  void CloseFile();

  // The program's tag in the system log (copied; "e7sentaur" in this
  // program). Keeps the current text when it is equal, since the local
  // logger holds on to it.
  void SetIdent(const char* ident);
  // 1 copies every line to standard output; -1 stops that. The C library's
  // buffered standard output is flushed before each console write, so text
  // printed earlier through it comes first.
  void SetConsoleFd(int fd);

  // The mode and group of the channel's files (0644 and the service's group
  // by default). A file is created with them; an open or reopened file, and
  // the rotated files beside it, lose any mode bit beyond mode and take the
  // group (group -1: left as it is). Applies to the open file at once.
  void SetFileAccess(mode_t mode, gid_t group);

  // Observers, mainly for tests: the open file's descriptor (-1 without
  // one) and the size the channel counts for it.
  int fileDescriptor();
  uint64_t fileSize();

 private:
  // A descriptor member counts as open when it is neither -1 nor 0.
  static bool IsOpen(int fd) { return fd != -1 && fd != 0; }

  // Writes the reason a Setup refused its path, once, as a line of its own.
  void WriteNotice();
  void WriteLine(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // log_file.cc. All run with mutex_ held; Rotate takes the recursive mutex
  // once more itself, so it stays whole when called on its own.
  // Closes the current file, takes path (at most 259 characters) as the
  // channel's path and opens or creates the file there; dates it.
  void OpenFile(const char* path);
  // Moves the current file aside under its dated name and opens a new one.
  void Rotate();
  // Fills rotated (kMaxPath bytes) with the first free dated name.
  void RotatedName(char* rotated) const;
  // Copies the live file into rotated and empties it. When either file
  // cannot be opened or the copy is incomplete, the live file keeps its
  // content and no partial copy is left.
  void CopyAside(const char* rotated) const;
  // Gives fd the channel's mode and group as SetFileAccess says.
  void ApplyAccess(int fd) const;
  // ApplyAccess on the rotated files of the channel's path.
  void ApplyAccessToRotated() const;

  std::recursive_mutex mutex_;
  char path_[kMaxPath];
  int32_t syslogFacility_;
  sockaddr_in syslogTarget_;
  bool localSyslog_;
  uint64_t fileSize_;
  uint64_t maxSize_;
  LogDate fileDate_;
  // Read before the mutex is taken, hence atomic.
  std::atomic<uint32_t> levelMask_;
  std::atomic<uint32_t> flags_;
  int fileFd_;
  int consoleFd_;
  mode_t fileMode_;
  gid_t fileGroup_;
  char* ident_;
  // Set by Setup with notice_ when it refused its path; Write reads it
  // before taking the mutex.
  std::atomic<bool> noticePending_;
  std::string notice_;
};

// The process's two channels.
CLogChannel& GlobalLog();
CLogChannel& ScanLog();

// Writes a line to the global log. format follows the program's formatter
// (%S takes a wide text). Never fails towards the caller.
void LogWrite(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes a line to the scan log at LOG_INFO, the same way.
void ScanLogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // SENTAUR_LOG_LOG_CHANNEL_H_
