/*
 * Implements the buffering of CMyStream on top of its virtual Raw operations, which
 * streams::handle supplies over a file descriptor. Each direction works through a Buffer block,
 * and the two directions may share one block. Read and Seek write pending output first, and Write
 * first seeks the target back over unread read-ahead, so the target's position matches what the
 * caller has consumed. ReadLine, ReadAll, ReadRange and CopyTo are built on Read and Seek. The seq
 * adapters route each call to the buffered or the raw operation.
 */
#include "support/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/halvex.h"
#include "support/text.h"

namespace {

// Size of the block CopyTo moves data through when there is no read buffer.
constexpr size_t kCopyBlockSize = 32768;

}  // namespace

// The header of a buffer block; the data area follows it directly. Read-ahead
// is data[readPosition, fillLevel); pending output is data[0, pendingCount).
// A shared block never holds both: Read writes pending output first and Write
// gives read-ahead back first.
struct CMyStream::Buffer {
  uint32_t readPosition;
  uint32_t fillLevel;
  uint32_t pendingCount;
  // Size of the data area alone, without this header; fixed when the block is created.
  uint32_t capacity;

  // The data area starts right after the header, which is why Create allocates sizeof(Buffer) plus
  // capacity as one block.
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  uint32_t unread() const { return fillLevel - readPosition; }

  static Buffer* Create(uint32_t capacity) {
    auto* buffer = static_cast<Buffer*>(malloc(sizeof(Buffer) + capacity));
    if (buffer == nullptr) return nullptr;
    *buffer = Buffer{0, 0, 0, capacity};
    return buffer;
  }
};

// With kSharedBuffer the separate read and write bits are not consulted. A failed Create leaves
// that pointer null, and the stream then works unbuffered in that direction.
CMyStream::CMyStream(uint16_t options) : options_(options) {
  if (options & kSharedBuffer) {
    readBuffer_ = writeBuffer_ = Buffer::Create(kDefaultBufferSize);
    return;
  }
  if (options & kReadBuffer) readBuffer_ = Buffer::Create(kDefaultBufferSize);
  if (options & kWriteBuffer) writeBuffer_ = Buffer::Create(kDefaultBufferSize);
}

CMyStream::~CMyStream() {
  // A shared block is freed only once, through readBuffer_.
  if (writeBuffer_ != readBuffer_) free(writeBuffer_);
  free(readBuffer_);
}

int CMyStream::Flush() {
  if (writeBuffer_ == nullptr || writeBuffer_->pendingCount == 0) return 0;
  uint32_t pending = writeBuffer_->pendingCount;
  // The count is cleared before the write, so a short write does not leave those bytes to be sent
  // again by a later Flush.
  writeBuffer_->pendingCount = 0;
  return RawWrite(writeBuffer_->data(), pending) == pending ? 1 : -1;
}

int64_t CMyStream::ReadAt(int64_t position, void** data, size_t maximum, void** block, uint32_t flags) {
  Flush();
  return ReadRange(position, data, maximum, block, flags);
}

void CMyStream::ResetBuffers() {
  if (readBuffer_ != nullptr) readBuffer_->readPosition = readBuffer_->fillLevel = 0;
  if (writeBuffer_ != nullptr) writeBuffer_->pendingCount = 0;
}

void CMyStream::DropReadAhead() {
  if (readBuffer_ == nullptr) return;
  // The RawRead that filled the buffer already took the unread bytes from the target. Seeking back
  // by their count puts the target at the caller's position: for example, 100 bytes filled and 30
  // taken means a move back of 70.
  uint32_t unread = readBuffer_->unread();
  readBuffer_->readPosition = readBuffer_->fillLevel = 0;
  if (unread == 0) return;
  int64_t position;
  RawSeek(-static_cast<int64_t>(unread), &position, SEEK_CUR);
}

size_t CMyStream::FillReadBuffer() {
  // Called only once the read-ahead is used up, so restarting at 0 loses nothing; a RawRead error
  // gives an empty buffer.
  readBuffer_->readPosition = 0;
  readBuffer_->fillLevel = static_cast<uint32_t>(RawRead(readBuffer_->data(), readBuffer_->capacity));
  return readBuffer_->fillLevel;
}

size_t CMyStream::TakeReadAhead(uint8_t* out, size_t count) {
  size_t taken = std::min<size_t>(count, readBuffer_->unread());
  memcpy(out, readBuffer_->data() + readBuffer_->readPosition, taken);
  readBuffer_->readPosition += static_cast<uint32_t>(taken);
  return taken;
}

size_t CMyStream::Read(void* buffer, size_t count) {
  Flush();
  if (readBuffer_ == nullptr) return RawRead(buffer, count);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t served = TakeReadAhead(out, count);
  size_t remaining = count - served;
  if (remaining == 0) return served;
  // A remainder at least as large as the buffer goes straight into the caller's memory and skips a
  // copy. For example, with capacity 65536 and 10 bytes of read-ahead, a request for 100000 bytes
  // reads the other 99990 directly.
  if (remaining >= readBuffer_->capacity) return served + RawRead(out + served, remaining);
  if (FillReadBuffer() == 0) return served;
  return served + TakeReadAhead(out + served, remaining);
}

size_t CMyStream::Write(const void* data, size_t count) {
  // Without this, the write would land after bytes the caller has not read yet.
  DropReadAhead();
  if (writeBuffer_ == nullptr) return RawWrite(data, count);
  // In a shared block, DropReadAhead has just emptied the read side, so the data area is free for
  // pending output.
  Buffer* buffer = writeBuffer_;
  if (buffer->pendingCount == buffer->capacity && Flush() < 0) return 0;
  // For example, with capacity 65536, 65000 bytes pending and 1000 to write: 536 bytes are copied,
  // the full buffer is flushed, and the last 464 go straight to RawWrite.
  size_t copied = std::min<size_t>(count, buffer->capacity - buffer->pendingCount);
  memcpy(buffer->data() + buffer->pendingCount, data, copied);
  buffer->pendingCount += static_cast<uint32_t>(copied);
  if (copied == count) return count;
  if (Flush() < 0) return 0;
  return copied + RawWrite(static_cast<const uint8_t*>(data) + copied, count - copied);
}

int64_t CMyStream::Seek(int64_t offset, int whence) {
  Flush();
  int64_t unread = readBuffer_ != nullptr ? readBuffer_->unread() : 0;
  int64_t position;
  // A short forward move only advances readPosition, and the position reported is the target's
  // position minus what is still unread. For example, with the target at 1000 and 200 bytes
  // unread, Seek(50, SEEK_CUR) leaves 150 unread and returns 850.
  if (whence == SEEK_CUR && unread > 0 && offset >= 0 && offset <= unread) {
    if (!RawSeek(0, &position, SEEK_CUR)) return -1;
    readBuffer_->readPosition += static_cast<uint32_t>(offset);
    return position - readBuffer_->unread();
  }
  // The target stands at the end of the read-ahead, so a relative move
  // starts that many bytes further back.
  if (whence == SEEK_CUR) offset -= unread;
  if (!RawSeek(offset, &position, whence)) return -1;
  // Any other move discards the read-ahead, since the target already stands at the new position.
  if (readBuffer_ != nullptr) readBuffer_->readPosition = readBuffer_->fillLevel = 0;
  return position;
}

size_t CMyStream::ReadAll(char** text) {
  FreeText(text);
  *text = SharedEmptyText();
  // The size is taken by seeking to the end; a target that cannot seek gives -1 here, and so the
  // empty text.
  int64_t size = Seek(0, SEEK_END);
  if (size <= 0 || Seek(0, SEEK_SET) != 0) return 0;
  // One more byte than the size, for the terminator.
  auto* block = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (block == nullptr) return 0;
  size_t length = 0;
  while (length < static_cast<size_t>(size)) {
    size_t got = Read(block + length, static_cast<size_t>(size) - length);
    // If the data ends before the size taken above, the loop stops, and the text holds only what
    // was read.
    if (got == 0) break;
    length += got;
  }
  if (length == 0) {
    free(block);
    return 0;
  }
  block[length] = '\0';
  *text = block;
  return length;
}

int64_t CMyStream::ReadRange(int64_t position, void** data, size_t maximum, void** block, uint32_t flags) {
  // The caller's position is saved here and restored at the end, however much was read.
  int64_t saved = Seek(0, SEEK_CUR);
  if (saved == -1) return -1;
  bool reuse = (flags & kReuseBlock) && *block != nullptr;
  // At least one byte is allocated, so a maximum of 0 still yields a block for the caller to free.
  void* target = reuse ? *block : malloc(std::max<size_t>(maximum, 1));
  if (target == nullptr) return -1;
  if (position != -1 && Seek(position, SEEK_SET) == -1) {
    if (!reuse) free(target);
    return -1;
  }
  auto* out = static_cast<uint8_t*>(target);
  size_t length = 0;
  while (length < maximum) {
    size_t got = Read(out + length, maximum - length);
    if (got == 0) break;
    length += got;
  }
  *block = target;
  *data = target;
  // Restoring with an absolute Seek also discards the read-ahead left over from the range.
  Seek(saved, SEEK_SET);
  return static_cast<int64_t>(length);
}

int CMyStream::ReadByte() {
  uint8_t byte;
  // With a read buffer, the byte is taken through Read and so stays in the buffer, where
  // UnreadByte can step readPosition back over it.
  size_t got = readBuffer_ != nullptr ? Read(&byte, 1) : RawRead(&byte, 1);
  return got == 1 ? byte : -1;
}

void CMyStream::UnreadByte() {
  // A one-byte Read always leaves the byte in the read buffer.
  if (readBuffer_ != nullptr) {
    readBuffer_->readPosition--;
    return;
  }
  int64_t position;
  // Without a read buffer, the byte came from RawRead, so the target itself moves back one byte.
  RawSeek(-1, &position, SEEK_CUR);
}

int CMyStream::ReadLine(char* buffer, size_t size) {
  size_t limit = size - 1;
  size_t stored = 0;
  bool lineEnded = false;
  while (stored < limit) {
    int byte = ReadByte();
    if (byte == -1) {
      buffer[stored] = '\0';
      // When the data ends partway through a line, the partial line is returned; -1 comes only
      // when nothing was stored.
      return stored == 0 ? -1 : static_cast<int>(stored);
    }
    if (byte == '\n') {
      lineEnded = true;
      break;
    }
    buffer[stored++] = static_cast<char>(byte);
  }
  // A full piece: a line feed right behind it still ends this line, so the
  // next call does not return an empty one; anything else starts the next
  // piece.
  if (!lineEnded && stored > 0) {
    int byte = ReadByte();
    if (byte == '\n') {
      lineEnded = true;
    } else if (byte != -1) {
      UnreadByte();
    }
  }
  // For example, "ab\r\n" stores a, b and \r, stops at the line feed and returns "ab" with 2. A \r
  // is dropped only when its line feed was read.
  if (lineEnded && stored > 0 && buffer[stored - 1] == '\r') stored--;
  buffer[stored] = '\0';
  return static_cast<int>(stored);
}

// Each pass hands the read-ahead to writer and refills only once it is used up. Bytes the writer
// refuses stay unread in the buffer, so the position stands right after the bytes taken.
int64_t CMyStream::CopyThroughReadBuffer(seq::wseq& writer, int64_t count) {
  Flush();
  Buffer* buffer = readBuffer_;
  int64_t copied = 0;
  while (count == -1 || copied < count) {
    if (buffer->unread() == 0 && FillReadBuffer() == 0) break;
    size_t offer = buffer->unread();
    // With a count, the offer stops at the bytes still wanted, and read-ahead beyond the range
    // stays buffered.
    if (count != -1) offer = std::min<size_t>(offer, static_cast<size_t>(count - copied));
    size_t taken = writer.write(buffer->data() + buffer->readPosition, offer);
    buffer->readPosition += static_cast<uint32_t>(taken);
    copied += static_cast<int64_t>(taken);
    if (taken < offer) break;
  }
  return copied;
}

int64_t CMyStream::CopyThroughBlock(seq::wseq& writer, int64_t count) {
  auto* block = static_cast<uint8_t*>(malloc(kCopyBlockSize));
  // A failed allocation copies nothing and returns 0.
  if (block == nullptr) return 0;
  Flush();
  int64_t copied = 0;
  while (count == -1 || copied < count) {
    size_t want = kCopyBlockSize;
    // For example, a count of 40000 asks for 32768 bytes on the first pass and 7232 on the second.
    if (count != -1) want = std::min<size_t>(want, static_cast<size_t>(count - copied));
    size_t got = RawRead(block, want);
    if (got == 0) break;
    size_t taken = writer.write(block, got);
    copied += static_cast<int64_t>(taken);
    if (taken < got) {
      // Give back what the writer refused, so the position follows the copy.
      int64_t position;
      RawSeek(static_cast<int64_t>(taken) - static_cast<int64_t>(got), &position, SEEK_CUR);
      break;
    }
  }
  free(block);
  return copied;
}

int64_t CMyStream::CopyTo(seq::wseq& writer, int64_t position, int64_t count) {
  int64_t saved = -1;
  if (position != -1) {
    saved = Seek(0, SEEK_CUR);
    if (saved == -1 || Seek(position, SEEK_SET) == -1) return 0;
  }
  // Both paths flush pending output before reading, so the copy sees what was written.
  int64_t copied = readBuffer_ != nullptr ? CopyThroughReadBuffer(writer, count) : CopyThroughBlock(writer, count);
  // An absolute Seek also drops the read-ahead of the copied range.
  if (position != -1) Seek(saved, SEEK_SET);
  return copied;
}

void CMyStream::UseSharedBuffer() {
  uint32_t unread = readBuffer_ != nullptr ? readBuffer_->unread() : 0;
  uint32_t pending = writeBuffer_ != nullptr ? writeBuffer_->pendingCount : 0;
  if (unread > kSharedBufferSize || pending > kSharedBufferSize) return;
  // Two separate buffers that both hold data cannot be merged into one block, because a block
  // keeps only one direction's data at a time.
  if (readBuffer_ != writeBuffer_ && unread > 0 && pending > 0) return;
  Buffer* shared = Buffer::Create(kSharedBufferSize);
  if (shared == nullptr) return;
  if (unread > 0) {
    // The unread bytes move to the start of the new block. For example, 100 bytes at readPosition
    // 500 become data[0, 100), with fillLevel 100, and the position is unchanged.
    memcpy(shared->data(), readBuffer_->data() + readBuffer_->readPosition, unread);
    shared->fillLevel = unread;
  }
  if (pending > 0) {
    memcpy(shared->data(), writeBuffer_->data(), pending);
    shared->pendingCount = pending;
  }
  if (writeBuffer_ != readBuffer_) free(writeBuffer_);
  free(readBuffer_);
  readBuffer_ = writeBuffer_ = shared;
  options_ |= kReadBuffer | kWriteBuffer | kSharedBuffer;
}

namespace streams {

// Close runs in this derived destructor, so pending output reaches the descriptor before
// ~CMyStream frees the buffers.
handle::~handle() { Close(); }

bool handle::Open(int mode, const char* path) {
  // The old descriptor is flushed and closed first, so a failed open leaves the handle closed.
  Close();
  int fd;
  switch (mode) {
    case kReadOnly:
      fd = open(path, O_RDONLY | O_CLOEXEC);
      break;
    case kReadWriteOrRead:
      fd = open(path, O_RDWR | O_CLOEXEC);
      if (fd == -1) fd = open(path, O_RDONLY | O_CLOEXEC);
      break;
    case kCreate:
      fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // The umask may have taken bits away; the file is meant to be 0644.
      if (fd != -1) fchmod(fd, 0644);
      break;
    default:
      fd = open(path, O_RDWR | O_CLOEXEC);
      break;
  }
  if (fd == -1) return false;
  if (mode == kReadOnly || mode == kReadWriteOrRead) {
    struct stat status;
    // With mode 3, an O_RDWR open of a directory fails and the read-only retry succeeds, so this
    // check is what refuses a directory. A failed fstat reports its own errno.
    int error = fstat(fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? ENOENT : 0;
    if (error != 0) {
      // errno is saved before closing, because closing may overwrite it.
      CloseHandle(DescriptorHandle(fd));
      errno = error;
      return false;
    }
  }
  fd_ = fd;
  return true;
}

void handle::Close() {
  // Flush comes before ResetBuffers: pending output reaches the descriptor, then the read-ahead is
  // forgotten without seeking back.
  Flush();
  ResetBuffers();
  if (fd_ != -1 && !(flags_ & kBorrowed)) CloseHandle(DescriptorHandle(fd_));
  fd_ = -1;
}

size_t handle::RawRead(void* buffer, size_t count) {
  ssize_t got;
  // Interrupted calls are retried; any other error is reported as 0, the same as the end of the
  // data.
  do {
    got = read(fd_, buffer, count);
  } while (got == -1 && errno == EINTR);
  return got < 0 ? 0 : static_cast<size_t>(got);
}

size_t handle::RawWrite(const void* data, size_t count) {
  ssize_t written;
  do {
    written = write(fd_, data, count);
  } while (written == -1 && errno == EINTR);
  return written < 0 ? 0 : static_cast<size_t>(written);
}

bool handle::SetEnd() {
  // Works on the descriptor's own position, so buffered read-ahead or pending output makes the cut
  // differ from the stream's position.
  off_t position = lseek(fd_, 0, SEEK_CUR);
  return position != -1 && ftruncate(fd_, position) == 0;
}

bool handle::RawSeek(int64_t offset, int64_t* newPosition, int whence) {
  // A relative move becomes an absolute one, so the end-of-file check below covers it too; for
  // example, at 100 an offset of -30 becomes 70 from the start.
  if (whence == SEEK_CUR) {
    off_t current = lseek(fd_, 0, SEEK_CUR);
    if (current == -1) return false;
    offset += current;
    whence = SEEK_SET;
  }
  if (whence == SEEK_END && offset > 0) return false;
  if (whence == SEEK_SET) {
    struct stat status;
    if (fstat(fd_, &status) != 0) return false;
    // Never move past the end, which would let a later write extend the file.
    if (S_ISREG(status.st_mode) && offset > status.st_size) {
      if (lseek(fd_, 0, SEEK_END) == -1) return false;
      *newPosition = 0;
      return true;
    }
  }
  off_t position = lseek(fd_, offset, whence);
  if (position == -1) return false;
  *newPosition = position;
  return true;
}

}  // namespace streams

namespace seq {

// The test is made on each call, so a buffer added later by UseSharedBuffer is used at once.
size_t rstream::read(void* buffer, size_t count) {
  return stream_->HasReadBuffer() ? stream_->Read(buffer, count) : stream_->RawRead(buffer, count);
}

size_t wstream::write(const void* data, size_t count) {
  return stream_->HasWriteBuffer() ? stream_->Write(data, count) : stream_->RawWrite(data, count);
}

}  // namespace seq
