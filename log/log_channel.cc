#include "log/log_channel.h"

#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/syslog_output.h"
#include "support/format.h"
#include "support/platform.h"
#include "support/text.h"

// The syslog side maps levels by their masks; hold the two together.
static_assert(SyslogSeverity(LOG_ERROR) == 1 && SyslogSeverity(LOG_WARNING) == 4 &&
              SyslogSeverity(LOG_INFO) == 6 && SyslogSeverity(LOG_DEBUG) == 7);

namespace {

std::atomic<LogClock> g_clock{nullptr};

// "[dd.mm.yyyy hh:mm:ss]", "[XXXX]" and the space before the message.
constexpr size_t kStampLength = 21;
constexpr size_t kThreadIdLength = 6;
constexpr size_t kPrefixRoom = kStampLength + kThreadIdLength + 1;

// The syslog members a line needs after the mutex is released.
struct SyslogCopy {
  SyslogMode mode = SyslogMode::kNone;
  sockaddr_in target{};
  int32_t facility = 0;
  char ident[kSyslogTagLimit + 1];
};

// Writes value as count decimal digits, zero-padded; returns the end.
char* PutDecimal(char* out, unsigned value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + count;
}

char* PutHex4(char* out, unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 3; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out + 4;
}

// The start of the calling thread's lines in one second: the local time and
// "[dd.mm.yyyy hh:mm:ss][XXXX] ", of which a line without the thread id
// takes the stamp and the space.
struct LinePrefix {
  time_t second = -1;
  tm local{};
  char text[kPrefixRoom]{};
};

// Writes the prefix text of local into out (kPrefixRoom bytes). The year
// has four digits; the clock never reaches year 10000.
void PutPrefix(char* out, const tm& local) {
  *out++ = '[';
  out = PutDecimal(out, static_cast<unsigned>(local.tm_mday), 2);
  *out++ = '.';
  out = PutDecimal(out, static_cast<unsigned>(local.tm_mon + 1), 2);
  *out++ = '.';
  out = PutDecimal(out, static_cast<unsigned>(local.tm_year + 1900), 4);
  *out++ = ' ';
  out = PutDecimal(out, static_cast<unsigned>(local.tm_hour), 2);
  *out++ = ':';
  out = PutDecimal(out, static_cast<unsigned>(local.tm_min), 2);
  *out++ = ':';
  out = PutDecimal(out, static_cast<unsigned>(local.tm_sec), 2);
  *out++ = ']';
  *out++ = '[';
  out = PutHex4(out, static_cast<unsigned>(CurrentThreadId() & 0xFFFF));
  *out++ = ']';
  *out = ' ';
}

// The prefix of the last second the thread asked for. Most lines of a
// thread fall into the same second as the one before, and the C library's
// conversion takes a process-wide lock. A change of the time zone inside
// the process shows from the next second.
thread_local LinePrefix t_prefix;

// The thread that forks lives on in the child under another id.
void ForgetPrefix() { t_prefix.second = -1; }

const LinePrefix& PrefixOf(time_t seconds) {
  if (seconds != t_prefix.second) {
    static const bool forgottenInChildren = pthread_atfork(nullptr, nullptr, ForgetPrefix) == 0;
    (void)forgottenInChildren;
    localtime_r(&seconds, &t_prefix.local);
    PutPrefix(t_prefix.text, t_prefix.local);
    t_prefix.second = seconds;
  }
  return t_prefix;
}

// REQUIRES: copy.mode is kLocal or kRemote.
void SendToSyslog(const SyslogCopy& copy, unsigned level, const tm& local, const char* message) {
  if (copy.mode == SyslogMode::kLocal) {
    WriteLocalSyslog(level, message);
    return;
  }
  char datagram[kSyslogDatagramLimit];
  size_t length = BuildSyslogDatagram(datagram, copy.facility, level, local, copy.ident, message);
  SendSyslogDatagram(copy.target, datagram, length);
}

}  // namespace

void SetLogClock(LogClock clock) { g_clock.store(clock, std::memory_order_relaxed); }

void ReadLogClock(timeval* now) {
  LogClock clock = g_clock.load(std::memory_order_relaxed);
  if (clock != nullptr) {
    clock(now);
    return;
  }
  gettimeofday(now, nullptr);
}

CLogChannel::CLogChannel()
    : path_{},
      syslogFacility_(0),
      syslogTarget_{},
      localSyslog_(false),
      fileSize_(0),
      maxSize_(kDefaultLogMaxSize),
      fileDate_{},
      levelMask_(0xFFFFFFFF),
      flags_(0),
      fileFd_(-1),
      consoleFd_(-1),
      fileMode_(0644),
      fileGroup_(static_cast<gid_t>(-1)),
      ident_(SharedEmptyText()),
      noticePending_(false) {}

CLogChannel::~CLogChannel() {
  CloseFile();
  FreeText(&ident_);
}

void CLogChannel::Setup(uint32_t levelMask, uint32_t flags, const char* path, uint64_t maxSize,
                        const char* syslogHost, int32_t syslogFacility) {
  char newPath[kMaxPath] = "";
  std::string notice;
  if ((flags & LOGF_NO_FILE) == 0 && path != nullptr) {
    size_t length = strlen(path);
    size_t longest = (flags & LOGF_ROTATE) != 0 ? kMaxRotatingLogPath : kMaxLogPath;
    if (length <= longest) {
      memcpy(newPath, path, length + 1);
      for (char* p = newPath; *p != 0; ++p) {
        if (*p == '\\') *p = '/';
      }
    } else {
      // A cut path would name another file, and a rotated name cut to the
      // same text would rename the file onto itself or overwrite an earlier
      // rotation.
      notice = "Log file path too long (" + std::to_string(length) + " characters, at most " +
               std::to_string(longest) + "), no log file: " + path;
    }
  }

  sockaddr_in target;
  SyslogMode mode = InterpretSyslogHost(syslogHost, &target);
  if (mode == SyslogMode::kLocal) OpenLocalSyslog(ident_, (flags & LOGF_SYSLOG_PID) != 0);

  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    syslogTarget_ = target;
    localSyslog_ = mode == SyslogMode::kLocal;
    levelMask_.store(levelMask, std::memory_order_relaxed);
    flags_.store(flags, std::memory_order_relaxed);
    maxSize_ = maxSize;
    syslogFacility_ = syslogFacility;

    // A file that was deleted meanwhile has no link left and is opened anew.
    struct stat status;
    bool sameFile = IsOpen(fileFd_) && strcasecmp(newPath, path_) == 0 &&
                    fstat(fileFd_, &status) == 0 && status.st_nlink > 0;
    if (!sameFile) OpenFile(newPath);
    notice_ = notice;
    noticePending_.store(!notice.empty());
  }
  // The global log reports for every channel; its own console is turned on
  // only after its Setup, so its notice waits for its next line.
  if (!notice.empty() && this != &GlobalLog()) LogWrite(LOG_ERROR, "%s", notice.c_str());
}

void CLogChannel::WriteNotice() {
  std::string notice;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!noticePending_.exchange(false)) return;
    notice.swap(notice_);
  }
  WriteLine(LOG_ERROR, "%s", notice.c_str());
}

void CLogChannel::WriteLine(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(level, format, args);
  va_end(args);
}

void CLogChannel::Write(unsigned level, const char* format, va_list args) {
  if (noticePending_.load()) [[unlikely]] WriteNotice();
  if ((level & levelMask_.load(std::memory_order_relaxed)) == 0) return;

  timeval now;
  ReadLogClock(&now);
  const LinePrefix& prefix = PrefixOf(now.tv_sec);

  // The prefix goes right in front of the message, so the whole line is one
  // block for one write per output.
  char line[kPrefixRoom + kLogMessageLimit + 1];
  char* message = line + kPrefixRoom;
  size_t messageLength = FormatToBufferV(message, kLogMessageLimit + 1, true, format, args);
  uint32_t flags = flags_.load(std::memory_order_relaxed);
  bool withThreadId = (flags & LOGF_THREAD_ID) != 0;
  char* start = message - (withThreadId ? kPrefixRoom : kStampLength + 1);
  memcpy(start, prefix.text, kStampLength);
  if (withThreadId) {
    memcpy(start + kStampLength, prefix.text + kStampLength, kThreadIdLength + 1);
  } else {
    start[kStampLength] = ' ';
  }
  message[messageLength] = '\n';
  size_t lineLength = static_cast<size_t>(message + messageLength + 1 - start);

  SyslogCopy syslogCopy;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (IsOpen(fileFd_) && fileSize_ >= maxSize_ && (flags & LOGF_ROTATE) != 0) [[unlikely]] {
      Rotate();
    }
    if (IsOpen(fileFd_)) {
      ssize_t written = write(fileFd_, start, lineLength);
      if (written > 0) fileSize_ += static_cast<uint64_t>(written);
    }
    if (IsOpen(consoleFd_)) [[unlikely]] {
      // Text printed through stdio before this line must come out first.
      fflush(stdout);
      ssize_t ignored = write(consoleFd_, start, lineLength);
      (void)ignored;
    }
    if (localSyslog_) [[unlikely]] {
      syslogCopy.mode = SyslogMode::kLocal;
    } else if (syslogTarget_.sin_addr.s_addr != 0) [[unlikely]] {
      syslogCopy.mode = SyslogMode::kRemote;
      syslogCopy.target = syslogTarget_;
      syslogCopy.facility = syslogFacility_;
      strncpy(syslogCopy.ident, ident_, kSyslogTagLimit);
      syslogCopy.ident[kSyslogTagLimit] = 0;
    }
  }

  if (syslogCopy.mode != SyslogMode::kNone) [[unlikely]] {
    message[messageLength] = 0;
    SendToSyslog(syslogCopy, level, prefix.local, message);
  }
}

void CLogChannel::SetIdent(const char* ident) {
  if (ident == nullptr) ident = "";
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (strcmp(ident_, ident) == 0) return;
  FreeText(&ident_);
  ident_ = ident[0] != 0 ? strdup(ident) : nullptr;
  if (ident_ == nullptr) ident_ = SharedEmptyText();
}

void CLogChannel::SetConsoleFd(int fd) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  consoleFd_ = fd;
}

int CLogChannel::fileDescriptor() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return fileFd_;
}

uint64_t CLogChannel::fileSize() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return fileSize_;
}

CLogChannel& GlobalLog() {
  static CLogChannel channel;
  return channel;
}

CLogChannel& ScanLog() {
  static CLogChannel channel;
  return channel;
}

void LogWrite(unsigned level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  GlobalLog().Write(level, format, args);
  va_end(args);
}

void ScanLogWrite(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ScanLog().Write(LOG_INFO, format, args);
  va_end(args);
}
