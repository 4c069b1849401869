// Formats a fixed argument list under a format taken from the input, in the
// narrow and the wide form and through every kind of sink, and checks that
// the sinks agree: the fixed buffer holds a prefix of the growing buffer's
// text, and the stream receives exactly that text.
//
// The formatter reads arguments by the directives, so the format is first
// rewritten to read no more than the call provides. Every integer, character
// and text argument is passed as one of eight pointers, each null or an
// aligned text valid both as a narrow and as a wide text (on x86-64 an int,
// a 64-bit integer and a pointer each take one 8-byte argument slot), and
// every floating argument as one of eight doubles. Directives beyond those
// counts are turned into plain characters, and the L modifier (a long double
// would be read from memory the call never wrote) into w.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/format.h"
#include "support/stream.h"

namespace {

constexpr int kPointerArguments = 8;
constexpr int kFloatArguments = 8;
constexpr size_t kMaxFormat = 4096;
constexpr size_t kFixedCapacity = 4095;

// Bytes 0-7 are the narrow text; the zero bytes from 8 end it and also end
// the wide reading after two code points.
alignas(8) const char kNarrow[16] = "ab\"\\\t\xc3\xa9/";
alignas(8) const wchar_t kWide[] = {L'W', 0xE9, 0x1F600, 0x110000, L'\n', L'"', 0};

bool IsDirectivePart(uint32_t c) { return c != 0 && strchr("-+ #0123456789.hlqtzIjwL", static_cast<int>(c)); }

// Rewrites the format in place as described above. Returns true when every
// width and precision is written with at most four digits (no '*'), so the
// whole output is small enough for the growing sinks.
template <typename Char>
bool Sanitize(Char* format) {
  int pointers = 0;
  int floats = 0;
  bool small = true;
  Char* p = format;
  while (*p != 0) {
    if (*p++ != '%') continue;
    int digits = 0;
    for (;; ++p) {
      uint32_t c = static_cast<uint32_t>(*p);
      if (c == 0) return small;
      if (c == '*') {
        // Either reads a pointer's low half as a number or becomes a digit
        // of a possibly long run: no size bound either way.
        small = false;
        if (pointers < kPointerArguments) {
          ++pointers;
        } else {
          *p = '1';
        }
        continue;
      }
      if (c > 0x7F || !IsDirectivePart(c)) break;
      digits = c >= '0' && c <= '9' ? digits + 1 : 0;
      if (digits > 4) small = false;
      if (c == 'L') *p = 'w';
    }
    uint32_t conversion = static_cast<uint32_t>(*p);
    if (conversion <= 0x7F && strchr("diDuUoOxXpPcCsS", static_cast<int>(conversion))) {
      if (pointers < kPointerArguments) {
        ++pointers;
      } else {
        *p = 'y';
      }
    } else if (conversion <= 0x7F && strchr("eEfgG", static_cast<int>(conversion))) {
      if (floats < kFloatArguments) {
        ++floats;
      } else {
        *p = 'y';
      }
    }
    ++p;
  }
  return small;
}

template <typename Char>
size_t Run(BasicFormatSink<Char>* sink, const Char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t count = FormatString(sink, format, args);
  va_end(args);
  return count;
}

template <typename Char>
size_t RunWithArguments(BasicFormatSink<Char>* sink, const Char* format) {
  const void* narrow = kNarrow;
  const void* wide = kWide;
  const void* none = nullptr;
  return Run(sink, format, narrow, wide, none, wide, narrow, none, wide, narrow, 0.0, -1.5, 1e308, 5e-324,
             HUGE_VAL, -HUGE_VAL, std::nan(""), 123456.789);
}

// Accepts everything and keeps it.
class CollectingStream : public CMyStream {
 public:
  CollectingStream() : CMyStream(0) {}
  bool IsOpen() const override { return true; }
  size_t RawRead(void*, size_t) override { return 0; }
  size_t RawWrite(const void* data, size_t count) override {
    text.append(static_cast<const char*>(data), count);
    return count;
  }
  bool SetEnd() override { return false; }
  bool RawSeek(int64_t, int64_t*, int) override { return false; }

  std::string text;
};

void Check(bool condition) {
  if (!condition) abort();
}

template <typename Char>
void CheckFixedAgainstGrowing(const Char* format, bool small, uint32_t options) {
  std::vector<Char> fixed(kFixedCapacity + 1);
  FixedFormatSink<Char> fixedSink(fixed.data(), kFixedCapacity, options);
  size_t fixedCount = RunWithArguments(&fixedSink, format);
  Check(fixedCount <= kFixedCapacity && fixed[fixedCount] == 0);
  if (!small) return;

  GrowingFormatSink<Char> growing(options);
  size_t count = RunWithArguments(&growing, format);
  std::vector<Char> whole(count + 1);
  growing.CopyTo(whole.data());
  size_t expected = count < kFixedCapacity ? count : kFixedCapacity;
  Check(fixedCount == expected);
  Check(memcmp(fixed.data(), whole.data(), expected * sizeof(Char)) == 0);

  if constexpr (sizeof(Char) == 1) {
    CollectingStream stream;
    StreamFormatSink streamSink(&stream, options);
    Check(RunWithArguments(&streamSink, format) == count);
    Check(stream.text.size() == count && memcmp(stream.text.data(), whole.data(), count) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFormat) return 0;
  std::string narrow(reinterpret_cast<const char*>(data), size);
  narrow.resize(strlen(narrow.c_str()));
  std::wstring wide;
  for (char c : narrow) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));

  bool small = Sanitize(narrow.data());
  CheckFixedAgainstGrowing(narrow.c_str(), small, 0);
  CheckFixedAgainstGrowing(narrow.c_str(), small, kFormatUtf8);
  bool wideSmall = Sanitize(wide.data());
  CheckFixedAgainstGrowing(wide.c_str(), wideSmall, 0);
  CheckFixedAgainstGrowing(wide.c_str(), wideSmall, kFormatUtf8);
  return 0;
}
