#include "log/log_channel.h"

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

// The low 16 bits of the calling thread's id, looked up once per thread.
unsigned ThreadIdBits() {
  static thread_local unsigned bits = static_cast<unsigned>(CurrentThreadId() & 0xFFFF);
  return bits;
}

// The local time of a second. The breakdown is kept per thread for the
// last second asked, since most lines of a thread fall into the same second
// as the one before; the C library's conversion takes a process-wide lock.
// A change of the time zone inside the process shows from the next second.
void LocalTime(time_t seconds, tm* local) {
  static thread_local time_t cachedSecond = -1;
  static thread_local tm cachedTime;
  if (seconds != cachedSecond) {
    localtime_r(&seconds, &cachedTime);
    cachedSecond = seconds;
  }
  *local = cachedTime;
}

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

// Writes "[dd.mm.yyyy hh:mm:ss]", optionally "[XXXX]", and a space at out.
// The year has four digits; the clock never reaches year 10000.
void PutPrefix(char* out, const tm& local, bool withThreadId) {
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
  if (withThreadId) {
    *out++ = '[';
    out = PutHex4(out, ThreadIdBits());
    *out++ = ']';
  }
  *out = ' ';
}

void SendToSyslog(const SyslogCopy& copy, unsigned level, const tm& local, const char* message) {
  if (copy.mode == SyslogMode::kLocal) {
    WriteLocalSyslog(level, message);
    return;
  }
  if (copy.mode != SyslogMode::kRemote) return;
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
      ident_(SharedEmptyText()) {}

CLogChannel::~CLogChannel() {
  CloseFile();
  FreeText(&ident_);
}

void CLogChannel::Setup(uint32_t levelMask, uint32_t flags, const char* path, uint64_t maxSize,
                        const char* syslogHost, int32_t syslogFacility) {
  char newPath[kMaxPath] = "";
  if ((flags & LOGF_NO_FILE) == 0 && path != nullptr) {
    strncpy(newPath, path, kMaxPath - 1);
    for (char* p = newPath; *p != 0; ++p) {
      if (*p == '\\') *p = '/';
    }
  }

  sockaddr_in target;
  SyslogMode mode = InterpretSyslogHost(syslogHost, &target);
  if (mode == SyslogMode::kLocal) OpenLocalSyslog(ident_, (flags & LOGF_SYSLOG_PID) != 0);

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
}

void CLogChannel::Write(unsigned level, const char* format, va_list args) {
  if ((level & levelMask_.load(std::memory_order_relaxed)) == 0) return;

  timeval now;
  ReadLogClock(&now);
  tm local;
  LocalTime(now.tv_sec, &local);

  // The prefix goes right in front of the message, so the whole line is one
  // block for one write per output.
  char line[kPrefixRoom + kLogMessageLimit + 1];
  char* message = line + kPrefixRoom;
  size_t messageLength = FormatToBufferV(message, kLogMessageLimit + 1, true, format, args);
  uint32_t flags = flags_.load(std::memory_order_relaxed);
  bool withThreadId = (flags & LOGF_THREAD_ID) != 0;
  char* start = message - (kStampLength + 1 + (withThreadId ? kThreadIdLength : 0));
  PutPrefix(start, local, withThreadId);
  message[messageLength] = '\n';
  size_t lineLength = static_cast<size_t>(message + messageLength + 1 - start);

  SyslogCopy syslogCopy;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (IsOpen(fileFd_) && fileSize_ >= maxSize_ && (flags & LOGF_ROTATE) != 0) Rotate();
    if (IsOpen(fileFd_)) {
      ssize_t written = write(fileFd_, start, lineLength);
      if (written > 0) fileSize_ += static_cast<uint64_t>(written);
    }
    if (IsOpen(consoleFd_)) {
      // Text printed through stdio before this line must come out first.
      fflush(stdout);
      ssize_t ignored = write(consoleFd_, start, lineLength);
      (void)ignored;
    }
    if (localSyslog_) {
      syslogCopy.mode = SyslogMode::kLocal;
    } else if (syslogTarget_.sin_addr.s_addr != 0) {
      syslogCopy.mode = SyslogMode::kRemote;
      syslogCopy.target = syslogTarget_;
      syslogCopy.facility = syslogFacility_;
      strncpy(syslogCopy.ident, ident_, kSyslogTagLimit);
      syslogCopy.ident[kSyslogTagLimit] = 0;
    }
  }

  message[messageLength] = 0;
  SendToSyslog(syslogCopy, level, local, message);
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
