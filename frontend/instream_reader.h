// Reading the data of one INSTREAM command, incrementally.
//
// After INSTREAM the client sends chunks, each a 4-byte length in network
// byte order (big-endian) followed by that many bytes of content; a chunk of
// length 0 ends the stream. An InstreamReader is fed the bytes as they arrive,
// in pieces of any size (one byte at a time included), and hands each piece
// of content to the caller's sink as soon as it has it. It holds no content
// itself, only the state of the chunk it is in (at most 3 bytes of a length),
// so the caller decides where the content goes (for example memory up to
// 1 MiB, then a file). Feeding the same bytes split differently gives the
// same content in the same order, the same end state and the same count of
// bytes consumed.
//
// The size limit is checked on each declared length, before any of its data
// is taken: a chunk that would bring the total past maxSize ends the read
// with kSizeLimitExceeded at once (a stream of exactly maxSize bytes is
// fine). The caller then replies "INSTREAM size limit exceeded. ERROR" and
// closes the connection.
//
// Feed stops consuming right after the terminating zero length, so the bytes
// behind it (the next command of a session) stay with the caller. Once the
// read has ended (done, limit, or a sink that refused a piece) Feed consumes
// nothing more.
//
// Thread safety: one reader belongs to one connection and is used by one
// thread at a time.
#ifndef SENTAUR_FRONTEND_INSTREAM_READER_H_
#define SENTAUR_FRONTEND_INSTREAM_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// Takes one piece of content (never empty). Returns false to stop the read,
// for example when the content cannot be stored.
using InstreamSink = std::function<bool(std::string_view piece)>;

class InstreamReader {
 public:
  enum class State : uint8_t {
    kReading,             // more chunks expected
    kDone,                // the zero length arrived
    kSizeLimitExceeded,   // a declared length would pass maxSize
    kSinkStopped,         // the sink returned false
  };

  // A reader for one stream of at most maxSize bytes of content.
  explicit InstreamReader(uint64_t maxSize) : maxSize_(maxSize) {}

  // Takes bytes from the front of input while the state is kReading and
  // hands their content to sink. Returns the number of bytes consumed; the
  // rest of input is not part of this stream (or was not looked at because
  // the read ended). A piece the sink refused counts as consumed. At most
  // room bytes of content are taken (the lengths always are), so a caller
  // short of space can feed the rest later.
  size_t Feed(std::string_view input, const InstreamSink& sink, uint64_t room = UINT64_MAX);

  State state() const { return state_; }
  // Bytes of content handed to the sink so far.
  uint64_t total() const { return total_; }

 private:
  uint64_t maxSize_;
  uint64_t total_ = 0;
  State state_ = State::kReading;
  uint32_t remaining_ = 0;   // content bytes still due in the current chunk
  uint32_t length_ = 0;      // the length being read, most significant byte first
  uint8_t lengthBytes_ = 0;  // bytes of the length read so far; 0 inside data
};

#endif  // SENTAUR_FRONTEND_INSTREAM_READER_H_
