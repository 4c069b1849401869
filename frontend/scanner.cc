#include "frontend/scanner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "engine/e8_interface.h"
#include "engine/engine_info.h"
#include "engine/engine_ref.h"
#include "engine/scan_e8.h"
#include "frontend/content_buffer.h"
#include "support/platform.h"

namespace {

// Matches listed for one content at most; an engine that reports more is cut
// there (a reply line each).
constexpr uint32_t kMaxMatches = 1000;
// Matches the first scan of ScanMode::kAllMatches has room for.
constexpr uint32_t kFirstMatches = 8;

// A zero-terminated text of a fixed-size field, read no further than the field.
template <size_t N>
std::string TextOf(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

ScanVerdict ScanContent(std::string_view content, ScanMode mode) {
  ScanVerdict outcome;
  EngineRef engine = CurrentEngine();
  if (!engine) {
    outcome.error = "no engine is loaded";
    return outcome;
  }
  auto scan = engine->Entry<E8ScanFn>(kE8Scan);
  auto scanAll = mode == ScanMode::kAllMatches ? engine->Entry<E8ScanAllFn>(kE8ScanAll) : nullptr;
  if (scan == nullptr && scanAll == nullptr) {
    outcome.error = "the engine has no scan entry";
    return outcome;
  }
  E8ScanResult result{};
  result.size = sizeof result;
  std::vector<E8Match> matches;
  int32_t code;
  if (scanAll != nullptr) {
    // Room for a few matches; content with more is scanned again with room
    // for all of them.
    matches.resize(kFirstMatches);
    uint32_t count = 0;
    code = scanAll(engine->instance, content.data(), content.size(), &result, matches.data(), kFirstMatches, &count);
    if (code == 0 && count > kFirstMatches) {
      matches.resize(std::min(count, kMaxMatches));
      code = scanAll(engine->instance, content.data(), content.size(), &result, matches.data(),
                     static_cast<uint32_t>(matches.size()), &count);
    }
    matches.resize(std::min<size_t>(count, matches.size()));
  } else {
    code = scan(engine->instance, content.data(), content.size(), &result);
  }
  if (code != 0) {
    outcome.error = "the engine failed the scan (code " + std::to_string(code) + ")";
    return outcome;
  }
  outcome.flags = result.flags;
  const uint32_t listed = std::min(result.unscannedCount, kE8MaxUnscanned);
  for (uint32_t i = 0; i < listed; ++i) {
    outcome.unscanned.push_back({TextOf(result.unscanned[i].path), ScanFlagsText(result.unscanned[i].flag)});
  }
  if (listed == 0 && result.detected == 0) {
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
      std::string reason = ScanFlagsText(result.flags & bit);
      if (!reason.empty()) outcome.unscanned.push_back({TextOf(result.path), std::move(reason)});
    }
  }
  if (result.detected == 0) {
    outcome.kind = ScanVerdict::Kind::kClean;
    return outcome;
  }
  outcome.kind = ScanVerdict::Kind::kFound;
  outcome.signature = TextOf(result.name);
  outcome.member = TextOf(result.path);
  for (const E8Match& match : matches) outcome.matches.push_back({TextOf(match.name), TextOf(match.path)});
  return outcome;
}

std::string ScanFlagsText(uint32_t flags) {
  static constexpr struct {
    uint32_t flag;
    const char* name;
  } kNames[] = {
      {kE8FlagScanSizeLimit, "scan-size-limit"},
      {kE8FlagMemberSizeLimit, "member-size-limit"},
      {kE8FlagRecursionLimit, "recursion-limit"},
      {kE8FlagFilesLimit, "files-limit"},
      {kE8FlagRatioLimit, "ratio-limit"},
      {kE8FlagTimeLimit, "time-limit"},
      {kE8FlagDecoderMemoryLimit, "decoder-memory-limit"},
      {kE8FlagEncrypted, "encrypted"},
      {kE8FlagDamaged, "damaged"},
      {kE8FlagUnsupported, "unsupported-method"},
  };
  std::string text;
  for (const auto& entry : kNames) {
    if ((flags & entry.flag) == 0) continue;
    if (!text.empty()) text += ',';
    text += entry.name;
  }
  return text;
}

bool AbortCurrentScans() {
  EngineRef engine = CurrentEngine();
  if (!engine) return false;
  auto abort = engine->Entry<E8AbortScanFn>(kE8AbortScan);
  return abort != nullptr && abort(engine->instance) == 0;
}

namespace {

// Reads a descriptor to its end without blocking: a socket with
// MSG_DONTWAIT, a pipe or a device through a non-blocking open of its own
// (or, when that cannot be had, with the shared description made
// non-blocking for the time of the read), a file as it is.
class DescriptorReader {
 public:
  DescriptorReader(int fd, const struct stat& info) : fd_(fd), socket_(S_ISSOCK(info.st_mode)) {
    if (!S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode)) return;
    waits_ = true;
    own_ = ReopenForNonBlockingRead(fd);
    if (own_ >= 0) return;
    savedFlags_ = fcntl(fd, F_GETFL);
    if (savedFlags_ >= 0 && (savedFlags_ & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, savedFlags_ | O_NONBLOCK);
  }
  DescriptorReader(const DescriptorReader&) = delete;
  DescriptorReader& operator=(const DescriptorReader&) = delete;
  ~DescriptorReader() {
    if (own_ >= 0) close(own_);
    if (savedFlags_ >= 0 && (savedFlags_ & O_NONBLOCK) == 0) fcntl(fd_, F_SETFL, savedFlags_);
  }

  // Like read(2); -1 with EAGAIN when nothing is there yet.
  ssize_t Read(char* buffer, size_t size) {
    if (socket_) return recv(fd_, buffer, size, MSG_DONTWAIT);
    return read(own_ >= 0 ? own_ : fd_, buffer, size);
  }
  // Waits up to ms for something to read (or the end).
  void Wait(int ms) {
    pollfd watched{own_ >= 0 ? own_ : fd_, POLLIN, 0};
    poll(&watched, 1, ms);
  }
  bool mayWait() const { return waits_ || socket_; }

 private:
  int fd_;
  bool socket_;
  bool waits_ = false;
  int own_ = -1;
  int savedFlags_ = -1;
};

// The longest a read waits before it looks at the cancel flag again.
constexpr int kCancelCheckMs = 100;

}  // namespace

ScanVerdict ScanDescriptor(int fd, const ReadLimits& limits, const std::string& tempFolder, ScanMode mode,
                           uint64_t* size) {
  ScanVerdict failed;
  uint64_t scanned = 0;
  if (size == nullptr) size = &scanned;
  *size = 0;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    failed.error = std::string("cannot read the descriptor: ") + strerror(errno);
    return failed;
  }
  if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > limits.maxSize) {
    failed.error = "the file is larger than the size limit";
    return failed;
  }
  // A file is read, never mapped: its owner may truncate it during the scan,
  // and touching a mapped page past its new end would end the process. What
  // was read is scanned, however the file changed meanwhile.
  ContentBuffer content(tempFolder);
  DescriptorReader reader(fd, info);
  auto lastProgress = std::chrono::steady_clock::now();
  char buffer[65536];
  for (;;) {
    if (limits.cancel != nullptr && limits.cancel->load()) {
      failed.error = "the scan was cancelled";
      return failed;
    }
    ssize_t count = reader.Read(buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && reader.mayWait()) {
      const auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - lastProgress).count();
      if (stalled >= limits.stallTimeoutMs) {
        failed.error = "no data within the read time-out";
        return failed;
      }
      reader.Wait(static_cast<int>(std::min<int64_t>(kCancelCheckMs, limits.stallTimeoutMs - stalled)));
      continue;
    }
    if (count < 0) {
      failed.error = std::string("cannot read the descriptor: ") + strerror(errno);
      return failed;
    }
    if (count == 0) break;
    lastProgress = std::chrono::steady_clock::now();
    if (content.size() + static_cast<uint64_t>(count) > limits.maxSize) {
      failed.error = S_ISREG(info.st_mode) ? "the file is larger than the size limit"
                                           : "the content is larger than the size limit";
      return failed;
    }
    if (!content.Append(std::string_view(buffer, static_cast<size_t>(count)))) {
      failed.error = content.error();
      return failed;
    }
  }
  std::string_view view;
  if (!content.View(&view)) {
    failed.error = content.error();
    return failed;
  }
  *size = view.size();
  return ScanContent(view, mode);
}

bool CurrentDatabase(uint64_t* build, time_t* when) {
  EngineRef engine = CurrentEngine();
  if (!engine) return false;
  E8VdbInfo info;
  if (!ReadVdbInfo(engine->Entry<E8GetVdbInfoFn>(kE8GetVdbInfo), &info)) return false;
  int64_t seconds;
  if (!VdbUtcSeconds(info, &seconds)) return false;
  *build = info.build;
  *when = static_cast<time_t>(seconds);
  return true;
}
