// The program's own printf-style text formatter.
//
// Every text the program builds from a format goes through FormatString
// rather than the C library. It reads the printf directive language with
// these differences that callers rely on:
//   %S          a wide (32-bit) text in a narrow format, converted to bytes:
//               UTF-8 encoding in UTF-8 mode, else the current locale's
//               wcrtomb, leaving out what cannot be converted;
//   %C          one wide character converted the same way; kept only when it
//               converts to exactly one byte;
//   %p          a 64-bit value in lower-case hex, zero-padded to 16 digits
//               unless a width is given; %P is "0x" and lower-case hex;
//   %D %U %O    %d %u %o with a 64-bit argument;
//   modifiers   hh h (char, short; h also makes c/s narrow), l (64-bit; makes
//               c/s wide), ll q t z I64 (64-bit), I32 (32-bit), I (64-bit and
//               UTF-8 mode for this directive), j (64-bit, and the text is
//               escaped for JSON: \b \t \n \f \r \" \/ \\; a wide text is
//               UTF-8 encoded first), w (c/s wide), L (long double);
//   %n          prints "n" and consumes no argument; any unknown conversion
//               character prints itself, padded to the width; a '%' at the
//               very end of the format ends the output;
//   floats      "Inf", "-Inf", "NaN"; e/E keep at most 17 significant digits
//               (precision at most 16), g/G at most 17; f keeps at most 1100
//               decimals, enough for the exact value of any double;
//   null text   "(null)", shortened by the precision (nothing with %.0s).
// Flags, width, precision and modifiers may come in any order and apply as
// they are read. A precision counts source units taken from a text argument
// (bytes of a narrow text, code points of a wide one); widths count output
// characters. Output layout: spaces to the width (neither '-' nor '0'), the
// lead (sign or 0x/0X), zeros to the width ('0', not with '-', and for
// integers not with a precision), zeros from the precision, the body, spaces
// to the width ('-').
//
// The wide form (wchar_t format and output) mirrors the letter cases: c/s
// take wide arguments, C/S narrow ones (h makes c/s narrow, l and w make C/S
// wide). Narrow texts are converted by UTF-8 decoding in UTF-8 mode, else by
// the current locale's mbrtowc, leaving out bytes that cannot be converted.
//
// Compile-time checking: the narrow variadic entry points carry the printf
// format attribute. The checker does not know %P %D %U %O and the modifiers
// w and j with texts; it reads I as a flag (so %I64u looks like a width of 64
// with a 32-bit argument), expects a pointer for %p and an argument for %n
// (none is read here). Calls using those go through a va_list form
// (FormatToBufferV) or a wrapper without the attribute. %S and %C match the
// checker's reading (wchar_t* and wint_t).
//
// Thread safety: formatting shares no state; a sink is used by one thread at
// a time. The conversions outside UTF-8 mode read the current locale. The
// console switch is an atomic flag.
#ifndef SENTAUR_SUPPORT_FORMAT_H_
#define SENTAUR_SUPPORT_FORMAT_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

class CMyStream;

// Bits of the initial option word that a sink gives every directive.
constexpr uint32_t kFormatUtf8 = 1;

// Where formatted characters go. The formatter appends into the window
// [pos_, end_); a full window calls Overflow, which opens a new one or stops
// the sink for good. Once stopped, further output is dropped.
template <typename Char>
class BasicFormatSink {
 public:
  BasicFormatSink(const BasicFormatSink&) = delete;
  BasicFormatSink& operator=(const BasicFormatSink&) = delete;
  virtual ~BasicFormatSink() = default;

  uint32_t options() const { return options_; }
  bool stopped() const { return stopped_; }
  // Characters that have reached the sink so far.
  size_t count() const { return flushed_ + static_cast<size_t>(pos_ - start_); }

  // Appends; false when the sink is (or just became) stopped.
  bool Put(Char c) {
    if (pos_ == end_ && !Grow()) return false;
    *pos_++ = c;
    return true;
  }
  bool Write(const Char* text, size_t n) {
    Char* out = pos_;
    if (n > kShortCopy || n > static_cast<size_t>(end_ - out)) return WriteLong(text, n);
    CopyShort(out, text, n * sizeof(Char));
    pos_ = out + n;
    return true;
  }
  bool Fill(Char c, size_t n) {
    for (;;) {
      size_t room = static_cast<size_t>(end_ - pos_);
      size_t part = n < room ? n : room;
      for (size_t i = 0; i < part; ++i) pos_[i] = c;
      pos_ += part;
      n -= part;
      if (n == 0) return true;
      if (!Grow()) return false;
    }
  }

  // Direct access for short pieces: the window position when n characters
  // fit into the current window (else null), and the position after them.
  Char* Reserve(size_t n) { return n <= static_cast<size_t>(end_ - pos_) ? pos_ : nullptr; }
  void Commit(Char* end) { pos_ = end; }

  // Ends one FormatString pass: the fixed buffer writes its terminator, the
  // stream sink writes what is pending. The sink may take further passes.
  virtual void Finish() {}

 protected:
  explicit BasicFormatSink(uint32_t options) : options_(options) {}
  void SetWindow(Char* start, Char* end) {
    start_ = pos_ = start;
    end_ = end;
  }
  // The window is full: account for it and open a new one (true), or leave
  // the window full and return false to stop the sink.
  virtual bool Overflow() = 0;

  Char* start_ = nullptr;
  Char* pos_ = nullptr;
  Char* end_ = nullptr;
  size_t flushed_ = 0;  // characters of earlier windows

 private:
  // Pieces of up to 16 bytes, the literal runs of most formats, are copied
  // inline; a call to memcpy costs more than the copy.
  static constexpr size_t kShortCopy = 16 / sizeof(Char);

  // Copies bytes <= 16 bytes as two fixed-size moves that overlap in the
  // middle, so the length costs no loop. The source never overlaps out.
  static void CopyShort(void* out, const void* in, size_t bytes) {
    char* to = static_cast<char*>(out);
    const char* from = static_cast<const char*>(in);
    if (bytes >= 8) {
      uint64_t head, tail;
      memcpy(&head, from, 8);
      memcpy(&tail, from + bytes - 8, 8);
      memcpy(to, &head, 8);
      memcpy(to + bytes - 8, &tail, 8);
    } else if (bytes >= 4) {
      uint32_t head, tail;
      memcpy(&head, from, 4);
      memcpy(&tail, from + bytes - 4, 4);
      memcpy(to, &head, 4);
      memcpy(to + bytes - 4, &tail, 4);
    } else {
      for (size_t i = 0; i < bytes; ++i) to[i] = from[i];
    }
  }

  // Kept out of line: long pieces and pieces that cross windows.
  __attribute__((noinline)) bool WriteLong(const Char* text, size_t n) {
    for (;;) {
      size_t room = static_cast<size_t>(end_ - pos_);
      if (n <= room) {
        memcpy(pos_, text, n * sizeof(Char));
        pos_ += n;
        return true;
      }
      memcpy(pos_, text, room * sizeof(Char));
      pos_ += room;
      text += room;
      n -= room;
      if (!Grow()) return false;
    }
  }
  bool Grow() {
    if (stopped_) return false;
    if (Overflow()) return true;
    stopped_ = true;
    return false;
  }

  uint32_t options_;
  bool stopped_ = false;
};

using FormatSink = BasicFormatSink<char>;
using WideFormatSink = BasicFormatSink<wchar_t>;

// A caller's buffer that keeps at most capacity characters, zero-terminated
// after the last one kept. REQUIRES: buffer holds capacity + 1 characters.
template <typename Char>
class FixedFormatSink : public BasicFormatSink<Char> {
 public:
  FixedFormatSink(Char* buffer, size_t capacity, uint32_t options) : BasicFormatSink<Char>(options) {
    this->SetWindow(buffer, buffer + capacity);
  }
  void Finish() override { *this->pos_ = 0; }

 private:
  bool Overflow() override { return false; }
};

// A caller's buffer without a limit, zero-terminated at the end of each pass.
// REQUIRES: the buffer is large enough for the output and its terminator.
class UnboundedFormatSink : public FormatSink {
 public:
  UnboundedFormatSink(char* buffer, uint32_t options);
  void Finish() override { *pos_ = 0; }

 private:
  bool Overflow() override;
};

// An unbounded heap buffer: 1024 bytes inside the sink, then chained heap
// blocks of 4088 bytes. When a block cannot be allocated the sink stops and
// keeps what it has. The blocks are freed with the sink.
template <typename Char>
class GrowingFormatSink : public BasicFormatSink<Char> {
 public:
  explicit GrowingFormatSink(uint32_t options);
  ~GrowingFormatSink() override;
  // Copies the count() characters held (no terminator) to out.
  void CopyTo(Char* out) const;

 private:
  static constexpr size_t kInlineChars = 1024 / sizeof(Char);
  static constexpr size_t kBlockChars = 4088 / sizeof(Char);
  struct Block {
    Block* next;
    Char data[kBlockChars];
  };
  bool Overflow() override;

  Block* first_ = nullptr;
  Block* last_ = nullptr;
  Char inline_[kInlineChars];
};

// Writes through a 1024-byte buffer to a stream (CMyStream::Write), one write
// each time the buffer fills and one for the remainder in Finish. A write
// that takes fewer bytes than offered stops the sink; the rest is lost.
// REQUIRES: the stream outlives the sink.
class StreamFormatSink : public FormatSink {
 public:
  StreamFormatSink(CMyStream* stream, uint32_t options);
  void Finish() override;

 private:
  static constexpr size_t kBufferSize = 1024;
  bool Overflow() override;
  // Writes the pending bytes; false (and the window left full) on a short write.
  bool Flush();

  CMyStream* stream_;
  bool failed_ = false;
  char buffer_[kBufferSize];
};

// Formats into the sink and ends the pass with sink->Finish(). Returns the
// number of characters that reached the sink in this pass (for a fixed
// buffer the characters kept, not the length the full output would have).
// A null format produces nothing.
size_t FormatString(FormatSink* sink, const char* format, va_list args);
size_t FormatString(WideFormatSink* sink, const wchar_t* format, va_list args);

// Narrow entry points.

// Fixed buffer of size - 1 characters plus terminator; nothing for size 0.
void FormatToBuffer(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same with a va_list, optionally in UTF-8 mode (the log writer's 8191
// characters, ExitWithMessage's 999). Returns the characters kept.
size_t FormatToBufferV(char* buffer, size_t size, bool utf8Mode, const char* format, va_list args);
// Fixed buffer of 259 characters plus terminator. A null format gives the
// empty text and sets errno to EINVAL. REQUIRES: buffer holds 260 bytes.
void FormatPath(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// No limit; returns the number of characters written before the terminator.
size_t FormatUnbounded(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a growing buffer and replaces the owned text *text (freed
// unless null or the shared empty text) by a heap block of exactly the
// length plus terminator. Returns the length; when memory runs out at the
// end, returns 0 and leaves *text unchanged (a block that could not be
// added on the way shortens the text instead).
size_t FormatAlloc(char** text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into the stream through a StreamFormatSink.
void FormatToStream(CMyStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats with FormatAlloc, turns every tab, vertical tab and form feed into
// a space and prints the text to standard output while the console switch is
// on; prints nothing while it is off.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Wide entry point: FormatAlloc with a wide format and a wide result; starts
// without UTF-8 mode.
size_t FormatAllocW(wchar_t** text, const wchar_t* format, ...);

// The process-wide console switch; off at start.
void SetConsoleEnabled(bool on);
bool ConsoleEnabled();

#endif  // SENTAUR_SUPPORT_FORMAT_H_
