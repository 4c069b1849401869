#include "threads/compress_bz2.h"

#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "threads/scoped_fd.h"

namespace {

constexpr size_t kInputChunk = 65536;
constexpr size_t kOutputPiece = 16384;
constexpr int kBlockSize = 9;
constexpr int kWorkFactor = 30;
// Calls to the compressor for one chunk or for the end of the stream; far
// more than any chunk needs, so reaching it means the compressor is stuck.
constexpr int kMaxCalls = 20001;

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// The count read, 0 at the end of the file, -1 on a read error.
ssize_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t got = read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// The compressor state, released by the destructor also when a forced end
// unwinds through the compression.
class Compressor {
 public:
  Compressor() { memset(&stream_, 0, sizeof stream_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (ready_) BZ2_bzCompressEnd(&stream_);
  }

  bool Init() {
    ready_ = BZ2_bzCompressInit(&stream_, kBlockSize, 0, kWorkFactor) == BZ_OK;
    return ready_;
  }

  // Feeds input with BZ_RUN until it is consumed, or finishes the stream
  // with BZ_FINISH (input null), writing what the compressor produces to fd
  // after every call. False on a compressor or write error.
  bool Pump(const char* input, size_t length, int fd) {
    int action = input != nullptr ? BZ_RUN : BZ_FINISH;
    stream_.next_in = const_cast<char*>(input);
    stream_.avail_in = static_cast<unsigned>(length);
    char piece[kOutputPiece];
    for (int call = 0; call < kMaxCalls; ++call) {
      stream_.next_out = piece;
      stream_.avail_out = sizeof piece;
      int result = BZ2_bzCompress(&stream_, action);
      size_t produced = sizeof piece - stream_.avail_out;
      if (produced > 0 && !WriteAll(fd, piece, produced)) return false;
      if (action == BZ_RUN) {
        if (result != BZ_RUN_OK) return false;
        if (stream_.avail_in == 0) return true;
      } else {
        if (result == BZ_STREAM_END) return true;
        if (result != BZ_FINISH_OK) return false;
      }
    }
    return false;
  }

 private:
  bz_stream stream_;
  bool ready_ = false;
};

// Compresses everything source holds into target.
bool CompressFile(int source, int target) {
  Compressor compressor;
  if (!compressor.Init()) return false;
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kInputChunk]);
  if (!chunk) return false;
  for (;;) {
    ssize_t got = ReadSome(source, chunk.get(), kInputChunk);
    if (got < 0) return false;
    if (got == 0) break;
    if (!compressor.Pump(chunk.get(), static_cast<size_t>(got), target)) return false;
  }
  return compressor.Pump(nullptr, 0, target);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Deletes name in folder when it still names the file described by status.
void UnlinkIfSame(int folder, const char* name, const struct stat& status) {
  struct stat current;
  if (fstatat(folder, name, &current, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(current, status)) {
    unlinkat(folder, name, 0);
  }
}

}  // namespace

bool CompressToBz2At(int folder, const char* file, const char* target) {
  ScopedFd source(openat(folder, file, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat sourceStatus;
  if (!source.valid() || fstat(source.get(), &sourceStatus) != 0 || !S_ISREG(sourceStatus.st_mode)) return false;

  // Private until it has the source's group and mode.
  ScopedFd output(openat(folder, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat targetStatus;
  if (!output.valid()) return false;
  if (fstat(output.get(), &targetStatus) != 0) {
    output.Reset();
    unlinkat(folder, target, 0);
    return false;
  }

  // The group of the source may be refused (a service not running as root);
  // the mode then stays as narrow as the group allows.
  const bool grouped = targetStatus.st_gid == sourceStatus.st_gid ||
                       fchown(output.get(), static_cast<uid_t>(-1), sourceStatus.st_gid) == 0;
  const mode_t mode = sourceStatus.st_mode & (grouped ? 0644 : 0604);
  bool complete = fchmod(output.get(), mode) == 0 && CompressFile(source.get(), output.get());
  if (complete) {
    timespec times[2] = {sourceStatus.st_atim, sourceStatus.st_mtim};
    if (times[0].tv_sec == 0 && times[0].tv_nsec == 0) times[0] = times[1];
    futimens(output.get(), times);
  }
  // A failed close may lose written data, so it fails the compression.
  if (!output.Reset()) complete = false;
  source.Reset();
  if (!complete) {
    UnlinkIfSame(folder, target, targetStatus);
    return false;
  }
  UnlinkIfSame(folder, file, sourceStatus);
  return true;
}

bool CompressToBz2(const char* file, const char* target) { return CompressToBz2At(AT_FDCWD, file, target); }
