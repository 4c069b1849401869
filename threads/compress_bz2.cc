#include "threads/compress_bz2.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "support/stream.h"

namespace {

constexpr size_t kInputChunk = 65536;
constexpr size_t kOutputPiece = 16384;
constexpr int kBlockSize = 9;
constexpr int kWorkFactor = 30;
// Calls to the compressor for one chunk or for the end of the stream; far
// more than any chunk needs, so reaching it means the compressor is stuck.
constexpr int kMaxCalls = 20001;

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
  // with BZ_FINISH (input null), writing what the compressor produces after
  // every call. False on a compressor or write error.
  bool Pump(const char* input, size_t length, seq::wseq& output) {
    int action = input != nullptr ? BZ_RUN : BZ_FINISH;
    stream_.next_in = const_cast<char*>(input);
    stream_.avail_in = static_cast<unsigned>(length);
    char piece[kOutputPiece];
    for (int call = 0; call < kMaxCalls; ++call) {
      stream_.next_out = piece;
      stream_.avail_out = sizeof piece;
      int result = BZ2_bzCompress(&stream_, action);
      size_t produced = sizeof piece - stream_.avail_out;
      if (produced > 0 && output.write(piece, produced) != produced) return false;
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

// Compresses everything source delivers into target. expectedSize is the
// source's size when it was opened: the stream reports a read error like the
// end of the data, so fewer bytes than that count as a failed read.
bool CompressStream(streams::handle& source, streams::handle& target, int64_t expectedSize) {
  Compressor compressor;
  if (!compressor.Init()) return false;
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kInputChunk]);
  if (!chunk) return false;

  seq::rstream input(&source);
  seq::wstream output(&target);
  int64_t total = 0;
  for (;;) {
    size_t got = input.read(chunk.get(), kInputChunk);
    if (got == 0) break;
    total += static_cast<int64_t>(got);
    if (!compressor.Pump(chunk.get(), got, output)) return false;
  }
  if (total < expectedSize) return false;
  if (!compressor.Pump(nullptr, 0, output)) return false;
  return target.Flush() >= 0;
}

}  // namespace

bool CompressToBz2(const char* file, const char* target) {
  streams::handle source;
  if (!source.Open(streams::handle::kReadWrite, file)) return false;
  struct stat status;
  if (fstat(source.descriptor(), &status) != 0) {
    source.Close();
    return false;
  }
  streams::handle output;
  if (!output.Open(streams::handle::kCreate, target)) {
    source.Close();
    return false;
  }

  bool complete = CompressStream(source, output, status.st_size);
  // Closed here rather than by the destructors: a close is a cancellation
  // point, and a destructor cannot pass a forced unwind on.
  source.Close();
  output.Close();
  if (!complete) {
    unlink(target);
    return false;
  }

  timespec times[2] = {status.st_atim, status.st_mtim};
  if (times[0].tv_sec == 0 && times[0].tv_nsec == 0) times[0] = times[1];
  utimensat(AT_FDCWD, target, times, 0);
  unlink(file);
  return true;
}
