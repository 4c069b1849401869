// Buffered streams.
//
// CMyStream is an abstract byte stream with optional read-ahead and write
// buffers; streams::handle is the stream over a file descriptor. seq::rstream
// and seq::wstream hand a stream to code that only reads or only writes a
// sequence of bytes (the formatter's stream sink, bzip2 compression, the
// copy fallback of log rotation).
//
// A buffer is one heap block: a header of four u32 fields (read position,
// fill level, pending output count, capacity) followed by the data area.
// Option 1 keeps a read buffer, 2 a write buffer, 4 one buffer for both
// (implies 1 and 2). The constructor creates buffers of 65536 bytes; the
// streams of this program use options 7.
//
// Failures are results (false, 0, -1 or a short count), never exceptions.
// The buffered operations keep the target's position consistent with what
// the caller has read and written: unread read-ahead is given back to the
// target before a write, pending output is written before a read or seek.
// The Raw operations bypass the buffers; mixing them with buffered calls
// needs a Flush (and a Seek to drop read-ahead) in between.
//
// Thread safety: a stream is used by one thread at a time; no locking inside.
#ifndef SENTAUR_SUPPORT_STREAM_H_
#define SENTAUR_SUPPORT_STREAM_H_

#include <cstddef>
#include <cstdint>

namespace seq {
class wseq;
}

class CMyStream {
 public:
  enum : uint16_t { kReadBuffer = 1, kWriteBuffer = 2, kSharedBuffer = 4 };
  static constexpr uint32_t kDefaultBufferSize = 65536;
  static constexpr uint32_t kSharedBufferSize = 262144;
  static constexpr size_t kLongLineLimit = 8191;
  // ReadRange flag: reuse the block passed in.
  static constexpr uint32_t kReuseBlock = 8;

  explicit CMyStream(uint16_t options);
  CMyStream(const CMyStream&) = delete;
  CMyStream& operator=(const CMyStream&) = delete;

  virtual bool IsOpen() const = 0;
  virtual void Close() {}
  // Releases the buffers; a derived stream flushes before.
  virtual ~CMyStream();
  // Writes pending output with one RawWrite. 0 when nothing was pending, 1
  // when all was written, -1 when fewer bytes were taken. The pending count
  // is reset in every case.
  virtual int Flush();
  // Flush, then ReadRange; position -1 means the current position.
  virtual int64_t ReadAt(int64_t position, void** data, size_t maximum, void** block, uint32_t flags);
  // One unbuffered read / write; the count moved, 0 on error.
  virtual size_t RawRead(void* buffer, size_t count) = 0;
  virtual size_t RawWrite(const void* data, size_t count) = 0;
  // Cuts the target at its current position (unbuffered).
  virtual bool SetEnd() = 0;
  // Unbuffered seek; true on success.
  virtual bool RawSeek(int64_t offset, int64_t* newPosition, int whence) = 0;
  // Reads up to maximum bytes from position (-1: the current position) into
  // a heap block stored in *block and freed by the caller with free. With
  // kReuseBlock and *block set, that block is used instead (REQUIRES: it
  // holds maximum bytes); otherwise *block is overwritten. *data points at
  // the bytes. Returns the count read, or -1 when the position cannot be
  // reached or no block can be allocated; the stream's position is
  // unchanged.
  virtual int64_t ReadRange(int64_t position, void** data, size_t maximum, void** block, uint32_t flags);
  // Reads one line into buffer of size bytes, zero-terminated. A line feed
  // ends the line and is not stored, nor a carriage return before it. A line
  // longer than size - 1 is returned in pieces; a line feed right after a
  // full piece ends that piece. Size 1 stores an empty text and returns 0.
  // Returns the characters stored, or -1 at the end of the data when nothing
  // was stored. Without a read buffer, a full piece gives back the byte it
  // looked ahead at with RawSeek. REQUIRES: size >= 1.
  virtual int ReadLine(char* buffer, size_t size);
  // Copies up to count bytes (-1: to the end) to writer, starting at
  // position (-1: the current position; otherwise the position is restored
  // afterwards). Moves through the read buffer, or a 32768-byte block when
  // there is none. Stops when the writer takes fewer bytes than offered;
  // from the current position, the stream then stands after the bytes taken.
  // Returns the number of bytes copied.
  virtual int64_t CopyTo(seq::wseq& writer, int64_t position, int64_t count);

  // Buffered operations.
  // Writes pending output, serves the read-ahead, then makes at most one
  // RawRead: straight into buffer when the rest of the request is at least
  // the buffer's capacity, else a refill of the whole buffer. Returns the
  // bytes delivered: fewer than count at the end of the data, or when the
  // target delivers less at once.
  size_t Read(void* buffer, size_t count);
  // Gives unread read-ahead back, then buffers data, writing the buffer out
  // when it is full and passing what does not fit straight to RawWrite.
  // Returns the bytes accepted; 0 when writing out the buffer comes up short
  // (the buffered bytes are lost, as with Flush).
  size_t Write(const void* data, size_t count);
  // Writes pending output, then moves like lseek; a short forward move from
  // the current position stays inside the read-ahead. Returns the new
  // position, or -1 (the position is then unchanged).
  int64_t Seek(int64_t offset, int whence);
  // Replaces the owned text *text (freeing it unless it is null or the
  // shared empty text) by the whole content from position 0, zero-terminated
  // in a malloc'ed block of at least the size plus one byte; an empty stream,
  // one of unknown size or a failed allocation gives the shared empty text.
  // Leaves the position after the bytes read. Returns the length.
  size_t ReadAll(char** text);
  // ReadLine with a limit of 8191 characters. REQUIRES: buffer holds 8192 bytes.
  int ReadLongLine(char* buffer) { return ReadLine(buffer, kLongLineLimit + 1); }
  // Replaces the buffers by one shared block of 262144 bytes, carrying over
  // what waits in them; does nothing when that would not fit or when both
  // directions hold data in separate buffers.
  void UseSharedBuffer();

  bool HasReadBuffer() const { return readBuffer_ != nullptr; }
  bool HasWriteBuffer() const { return writeBuffer_ != nullptr; }

 protected:
  // Forgets read-ahead and pending output without touching the target; for
  // a stream whose target goes away.
  void ResetBuffers();

 private:
  struct Buffer;

  // Drops unread read-ahead, moving the target position back by its length.
  void DropReadAhead();
  // Refills the empty read buffer with one RawRead of its capacity; the
  // bytes read. REQUIRES: no pending output in it.
  size_t FillReadBuffer();
  // Moves up to count bytes of read-ahead to out; the bytes moved.
  size_t TakeReadAhead(uint8_t* out, size_t count);
  // One byte for ReadLine, or -1 at the end; UnreadByte gives it back.
  int ReadByte();
  void UnreadByte();
  int64_t CopyThroughReadBuffer(seq::wseq& writer, int64_t count);
  int64_t CopyThroughBlock(seq::wseq& writer, int64_t count);

  uint16_t options_;
  uint16_t reserved_ = 0;
  Buffer* readBuffer_ = nullptr;
  Buffer* writeBuffer_ = nullptr;
};

namespace streams {

// A stream over a file descriptor, closed with the handle-closing rule of
// the portability layer.
class handle : public CMyStream {
 public:
  // Open modes.
  enum : int { kReadWrite = 1, kReadOnly = 2, kReadWriteOrRead = 3, kCreate = 4 };
  // Flag word bit: the descriptor is borrowed and never closed here.
  static constexpr uint32_t kBorrowed = 4;

  handle() : CMyStream(kReadBuffer | kWriteBuffer | kSharedBuffer) {}
  ~handle() override;

  // Closes the current descriptor, then opens path close-on-exec:
  // 1 (and any unlisted value) existing file read-write; 2 existing file
  // read-only; 3 read-write if possible, else read-only; 4 write-only,
  // created or truncated, mode 0644 whatever the umask. Modes 2 and 3 refuse
  // a directory with ENOENT. Returns false with errno set on failure.
  bool Open(int mode, const char* path);

  bool IsOpen() const override { return fd_ != -1; }
  // Flushes, closes the descriptor unless borrowed and forgets the buffered
  // data; the handle is closed afterwards in every case.
  void Close() override;
  size_t RawRead(void* buffer, size_t count) override;
  size_t RawWrite(const void* data, size_t count) override;
  bool SetEnd() override;
  // lseek, except: a positive offset from the end is refused; a position
  // beyond the end leaves the file position at the end, sets *newPosition
  // to 0 and succeeds. A seek never extends a file.
  bool RawSeek(int64_t offset, int64_t* newPosition, int whence) override;

  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  uint32_t flags_ = 0;
};

}  // namespace streams

namespace seq {

class rseq {
 public:
  virtual ~rseq() = default;
  virtual size_t read(void* buffer, size_t count) = 0;
};

class wseq {
 public:
  virtual ~wseq() = default;
  virtual size_t write(const void* data, size_t count) = 0;
};

// Reads through the stream's buffered Read when it has a read buffer, else RawRead.
class rstream : public rseq {
 public:
  explicit rstream(CMyStream* stream) : stream_(stream) {}
  size_t read(void* buffer, size_t count) override;

 private:
  CMyStream* stream_;
};

// Writes through the stream's buffered Write when it has a write buffer, else RawWrite.
class wstream : public wseq {
 public:
  explicit wstream(CMyStream* stream) : stream_(stream) {}
  size_t write(const void* data, size_t count) override;

 private:
  CMyStream* stream_;
};

}  // namespace seq

#endif  // SENTAUR_SUPPORT_STREAM_H_
