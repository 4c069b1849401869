// The formatter's sinks and its entry points.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <atomic>

#include "support/format.h"
#include "support/stream.h"
#include "support/text.h"

namespace {

// Read by ConsolePrint on each call; relaxed ordering orders only the flag itself, no other data.
std::atomic<bool> consoleSwitch{false};

// The unbounded sink hands out its caller's buffer in windows of this size.
constexpr size_t kUnboundedWindow = 4096;

// Formats into a growing buffer and replaces the owned text *text by the
// result, reallocating the old block (unless it is null or shared) to the
// exact size.
template <typename Char>
size_t AllocFormatted(Char** text, const Char* shared, const Char* format, va_list args) {
  // Option word 0, so this pass starts without UTF-8 mode; a heap block that fails to allocate
  // stops the sink, and the text ends there.
  GrowingFormatSink<Char> sink(0);
  size_t length = FormatString(&sink, format, args);
  // The shared empty text is never handed to realloc; a null old pointer makes realloc allocate a
  // fresh block.
  Char* old = *text == shared ? nullptr : *text;
  Char* block = static_cast<Char*>(realloc(old, (length + 1) * sizeof(Char)));
  // A failed realloc leaves the old block allocated and *text unchanged.
  if (block == nullptr) return 0;
  // One pass has run, so count() equals length and CopyTo fills exactly block[0, length).
  sink.CopyTo(block);
  block[length] = 0;
  *text = block;
  return length;
}

}  // namespace

// Any window grows past buffer + 4096; no end of the caller's buffer is checked.
UnboundedFormatSink::UnboundedFormatSink(char* buffer, uint32_t options) : FormatSink(options) {
  SetWindow(buffer, buffer + kUnboundedWindow);
}

bool UnboundedFormatSink::Overflow() {
  flushed_ += static_cast<size_t>(pos_ - start_);
  // Slides the window forward in place: after 4096 characters it becomes [buffer + 4096, buffer +
  // 8192), so the caller's buffer stays one contiguous text.
  SetWindow(pos_, pos_ + kUnboundedWindow);
  return true;
}

template <typename Char>
GrowingFormatSink<Char>::GrowingFormatSink(uint32_t options) : BasicFormatSink<Char>(options) {
  this->SetWindow(inline_, inline_ + kInlineChars);
}

template <typename Char>
GrowingFormatSink<Char>::~GrowingFormatSink() {
  while (first_ != nullptr) {
    Block* next = first_->next;
    free(first_);
    first_ = next;
  }
}

template <typename Char>
bool GrowingFormatSink<Char>::Overflow() {
  Block* block = static_cast<Block*>(malloc(sizeof(Block)));
  // Returning false stops the sink; text held in earlier windows is kept.
  if (block == nullptr) return false;
  block->next = nullptr;
  if (last_ == nullptr) {
    first_ = block;
  } else {
    last_->next = block;
  }
  last_ = block;
  // Counts the full window before switching, so count() stays the total across inline storage and
  // blocks.
  this->flushed_ += static_cast<size_t>(this->pos_ - this->start_);
  this->SetWindow(block->data, block->data + kBlockChars);
  return true;
}

template <typename Char>
void GrowingFormatSink<Char>::CopyTo(Char* out) const {
  if (first_ == nullptr) {
    memcpy(out, inline_, static_cast<size_t>(this->pos_ - inline_) * sizeof(Char));
    return;
  }
  // Overflow runs only when a window is full, so once a block exists the inline part and every
  // block but the last are full. Example with char: 1500 characters are 1024 inline plus 476 in
  // the first block.
  memcpy(out, inline_, sizeof inline_);
  out += kInlineChars;
  for (const Block* block = first_; block != last_; block = block->next) {
    memcpy(out, block->data, sizeof block->data);
    out += kBlockChars;
  }
  memcpy(out, last_->data, static_cast<size_t>(this->pos_ - last_->data) * sizeof(Char));
}

template class GrowingFormatSink<char>;
template class GrowingFormatSink<wchar_t>;

StreamFormatSink::StreamFormatSink(CMyStream* stream, uint32_t options) : FormatSink(options), stream_(stream) {
  SetWindow(buffer_, buffer_ + kBufferSize);
}

bool StreamFormatSink::Flush() {
  if (failed_) return false;
  size_t pending = static_cast<size_t>(pos_ - start_);
  if (pending == 0) return true;
  size_t written = stream_->Write(buffer_, pending);
  if (written < pending) {
    // The stream refused the rest: keep the window full so nothing more is taken.
    failed_ = true;
    // Only the bytes the stream took are counted, so count() reports what actually reached it.
    flushed_ += written;
    SetWindow(buffer_ + kBufferSize, buffer_ + kBufferSize);
    return false;
  }
  flushed_ += pending;
  SetWindow(buffer_, buffer_ + kBufferSize);
  return true;
}

bool StreamFormatSink::Overflow() { return Flush(); }

// After a short write Flush returns at once, so a failed sink writes nothing more.
void StreamFormatSink::Finish() { Flush(); }

void FormatToBuffer(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatToBufferV(buffer, size, false, format, args);
  va_end(args);
}

size_t FormatToBufferV(char* buffer, size_t size, bool utf8Mode, const char* format, va_list args) {
  // Size 0 leaves no room even for the terminator, so the buffer is untouched.
  if (size == 0) return 0;
  // Capacity is size - 1, leaving the last slot for the terminator Finish writes.
  FixedFormatSink<char> sink(buffer, size - 1, utf8Mode ? kFormatUtf8 : 0);
  return FormatString(&sink, format, args);
}

void FormatPath(char* buffer, const char* format, ...) {
  // 259 characters plus the terminator fill the required 260 bytes.
  constexpr size_t kPathCapacity = 259;
  if (format == nullptr) {
    buffer[0] = 0;
    errno = EINVAL;
    return;
  }
  FixedFormatSink<char> sink(buffer, kPathCapacity, 0);
  va_list args;
  va_start(args, format);
  FormatString(&sink, format, args);
  va_end(args);
}

size_t FormatUnbounded(char* buffer, const char* format, ...) {
  UnboundedFormatSink sink(buffer, 0);
  va_list args;
  va_start(args, format);
  size_t length = FormatString(&sink, format, args);
  va_end(args);
  return length;
}

size_t FormatAlloc(char** text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = AllocFormatted(text, kEmptyText, format, args);
  va_end(args);
  return length;
}

size_t FormatAllocW(wchar_t** text, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = AllocFormatted(text, kEmptyWide, format, args);
  va_end(args);
  return length;
}

void FormatToStream(CMyStream* stream, const char* format, ...) {
  StreamFormatSink sink(stream, 0);
  va_list args;
  va_start(args, format);
  FormatString(&sink, format, args);
  va_end(args);
}

void ConsolePrint(const char* format, ...) {
  if (!ConsoleEnabled()) return;
  char* text = nullptr;
  va_list args;
  va_start(args, format);
  // Starting from null, realloc allocates a new block; on failure text stays null and nothing
  // prints.
  AllocFormatted(&text, kEmptyText, format, args);
  va_end(args);
  if (text == nullptr) return;
  for (char* p = text; *p != 0; ++p) {
    if (*p == '\t' || *p == '\v' || *p == '\f') *p = ' ';
  }
  // Printed through "%s" so '%' in the formatted text is not read as a directive.
  printf("%s", text);
  free(text);
}

void SetConsoleEnabled(bool on) { consoleSwitch.store(on, std::memory_order_relaxed); }

bool ConsoleEnabled() { return consoleSwitch.load(std::memory_order_relaxed); }
