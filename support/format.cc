// The directive interpreter shared by the narrow and the wide form.
#include "support/format.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "support/format_pieces.h"
#include "support/text.h"

namespace {

using format_pieces::ConvertText;
using format_pieces::Counter;
using format_pieces::JsonEscaper;
using format_pieces::OneCharCollector;
using format_pieces::SinkWriter;

// char and short widths still read an int, the promoted argument type, and then narrow it; kSize64
// reads a 64-bit value.
enum ArgSize : uint8_t { kSizeInt, kSizeChar, kSizeShort, kSize64 };
// Records an 'h', 'l' or 'w' modifier for c, C, s and S. With kTextDefault the conversion letter
// decides the argument's width.
enum TextKind : uint8_t { kTextDefault, kTextNarrow, kTextWide };

// Widths and precisions beyond this are clamped; no output is that long.
constexpr int kMaxNumber = 1 << 30;
// EmitFloat lowers any precision above this value to it, after its caps for g and e.
constexpr int kMaxFixedDecimals = 1100;

// One directive as read so far.
struct Directive {
  int width = 0;
  int precision = -1;  // -1: none
  bool hasWidth = false;
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  bool longDouble = false;
  bool utf8 = false;
  bool json = false;
  ArgSize size = kSizeInt;
  TextKind text = kTextDefault;
};

// Two characters for each value 0 to 99: the pair for v starts at offset 2*v, so 37 reads "37" at
// offset 74.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

enum class IntegerStyle : uint8_t { kDecimal, kOctal, kLowerHex, kUpperHex };

// Number of digits of a non-zero value.
size_t DigitCount(uint64_t value, IntegerStyle style) {
  if (style != IntegerStyle::kDecimal) {
    // The bit length is split, rounding up, into 3-bit or 4-bit digits. 255 has 8 bits, giving
    // (8+2)/3 = 3 octal digits (377) and (8+3)/4 = 2 hex digits (ff). clzll of zero is undefined,
    // which is why the value must be non-zero.
    unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(value));
    return style == IntegerStyle::kOctal ? (bits + 2) / 3 : (bits + 3) / 4;
  }
  size_t n = 1;
  for (;;) {
    if (value < 10) return n;
    if (value < 100) return n + 1;
    if (value < 1000) return n + 2;
    if (value < 10000) return n + 3;
    // Each pass strips four digits. For 123456, value becomes 12 and n becomes 5; the next pass
    // returns 5 + 1 = 6.
    value /= 10000;
    n += 4;
  }
}

// Writes exactly count digits of value so that they end at end; positions
// beyond the value's own digits become zeros.
template <typename Char>
void WriteDigits(uint64_t value, Char* end, size_t count, IntegerStyle style) {
  Char* p = end;
  if (style == IntegerStyle::kDecimal) {
    // Writes two digits per step from the pair table, and an odd count writes its leftmost digit
    // alone. Once the value is used up, further steps write 00, which supplies precision zeros.
    for (; count >= 2; count -= 2) {
      const char* pair = kDigitPairs + (value % 100) * 2;
      value /= 100;
      p -= 2;
      p[0] = static_cast<Char>(pair[0]);
      p[1] = static_cast<Char>(pair[1]);
    }
    if (count != 0) *--p = static_cast<Char>('0' + value % 10);
    return;
  }
  const char* digits = style == IntegerStyle::kUpperHex ? "0123456789ABCDEF" : "0123456789abcdef";
  unsigned shift = style == IntegerStyle::kOctal ? 3 : 4;
  uint64_t mask = (uint64_t{1} << shift) - 1;
  for (; count != 0; --count) {
    *--p = static_cast<Char>(digits[value & mask]);
    value >>= shift;
  }
}

template <typename Char>
bool WriteAscii(BasicFormatSink<Char>* sink, const char* text, size_t n) {
  // The narrow sink takes the bytes as given. The wide sink receives each byte widened through
  // unsigned char, so bytes above 0x7F never turn negative.
  if constexpr (std::is_same_v<Char, char>) {
    return sink->Write(text, n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (!sink->Put(static_cast<Char>(static_cast<unsigned char>(text[i])))) return false;
    }
    return true;
  }
}

// Lays out one conversion: spaces, lead, zeros, precision zeros, body, spaces.
template <typename Char, typename Body>
void Layout(BasicFormatSink<Char>* sink, const Directive& d, const char* lead, size_t leadLength,
            size_t zeros, size_t bodyLength, bool zeroPad, Body writeBody) {
  // The padding is whatever the width leaves after the lead, zeros and body: width 8 with "-" and
  // 3 digits gives 4. Right-aligned padding goes before the lead as spaces, or after it as zeros
  // when zeroPad is set. Each step stops the layout once the sink refuses.
  size_t total = leadLength + zeros + bodyLength;
  size_t width = static_cast<size_t>(d.width);
  size_t pad = width > total ? width - total : 0;
  if (d.left) zeroPad = false;
  if (pad != 0 && !d.left && !zeroPad && !sink->Fill(' ', pad)) return;
  if (leadLength != 0 && !WriteAscii(sink, lead, leadLength)) return;
  if (zeroPad) zeros += pad;
  if (zeros != 0 && !sink->Fill('0', zeros)) return;
  writeBody();
  if (pad != 0 && d.left) sink->Fill(' ', pad);
}

template <typename Char>
void EmitAscii(BasicFormatSink<Char>* sink, const Directive& d, const char* lead, size_t leadLength,
               size_t zeros, const char* body, size_t bodyLength, bool zeroPad) {
  Layout(sink, d, lead, leadLength, zeros, bodyLength, zeroPad,
         [&] { WriteAscii(sink, body, bodyLength); });
}

template <typename Char>
void EmitInteger(BasicFormatSink<Char>* sink, const Directive& d, uint64_t magnitude, IntegerStyle style,
                 const char* lead, size_t leadLength) {
  // A zero value with precision 0 has no digits, as in printf: %.0d of 0 yields only padding.
  size_t n = magnitude != 0 ? DigitCount(magnitude, style) : d.precision != 0 ? 1 : 0;
  size_t precision = d.precision > 0 ? static_cast<size_t>(d.precision) : 0;
  size_t count = precision > n ? precision : n;
  // '#' with octal: the output starts with a 0 whenever it has digits at all.
  if (style == IntegerStyle::kOctal && d.alt && count == n && (n == 0 || magnitude != 0)) ++count;

  // Precision zeros come out of the digit writer; beyond this many they are filled.
  constexpr size_t kMaxWritten = 32;
  // WriteDigits produces at most 31 digits. A longer precision writes only the value's own n
  // digits and leaves count - n zeros to Fill: %.40d of 5 writes 1 digit and fills 39 zeros.
  size_t written = count < kMaxWritten ? count : n;
  size_t total = leadLength + count;
  // The direct path needs no padding and all digits from WriteDigits. When Reserve gives no window
  // it falls through to the general path, which writes the same text.
  if (static_cast<size_t>(d.width) <= total && count == written) {
    Char* out = sink->Reserve(total);
    if (out != nullptr) {
      // No padding and room in the window: the common case.
      for (size_t i = 0; i < leadLength; ++i) out[i] = static_cast<Char>(lead[i]);
      WriteDigits(magnitude, out + total, count, style);
      sink->Commit(out + total);
      return;
    }
  }
  char digits[kMaxWritten];
  WriteDigits(magnitude, digits + written, written, style);
  // The '0' flag pads with zeros only when no precision is given, as in printf.
  EmitAscii(sink, d, lead, leadLength, count - written, digits, written, d.zero && d.precision < 0);
}

int64_t ReadSigned(va_list& ap, ArgSize size) {
  switch (size) {
    case kSize64:
      return va_arg(ap, int64_t);
    case kSizeChar:
      // The narrowing wraps: %hhd of 300 prints 44.
      return static_cast<signed char>(va_arg(ap, int));
    case kSizeShort:
      return static_cast<short>(va_arg(ap, int));
    case kSizeInt:
      break;
  }
  return va_arg(ap, int);
}

uint64_t ReadUnsigned(va_list& ap, ArgSize size) {
  switch (size) {
    case kSize64:
      return va_arg(ap, uint64_t);
    case kSizeChar:
      return static_cast<unsigned char>(va_arg(ap, unsigned));
    case kSizeShort:
      return static_cast<unsigned short>(va_arg(ap, unsigned));
    case kSizeInt:
      break;
  }
  return va_arg(ap, unsigned);
}

template <typename Char>
void EmitSigned(BasicFormatSink<Char>* sink, const Directive& d, int64_t value) {
  char lead = 0;
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    lead = '-';
    // Negating in unsigned arithmetic also gives the right magnitude for INT64_MIN, which has no
    // positive int64 form.
    magnitude = 0 - magnitude;
  } else if (d.plus) {
    lead = '+';
  } else if (d.space) {
    lead = ' ';
  }
  EmitInteger(sink, d, magnitude, IntegerStyle::kDecimal, &lead, lead != 0 ? 1 : 0);
}

template <typename Char>
void EmitFloat(BasicFormatSink<Char>* sink, const Directive& d, char conversion, long double value) {
  char sign = 0;
  // signbit keeps the '-' of negative zero. NaN takes no '-' here, and any '+' or ' ' it gets is
  // dropped below by zeroing signLength.
  if (std::signbit(value) && !std::isnan(value)) {
    sign = '-';
  } else if (d.plus) {
    sign = '+';
  } else if (d.space) {
    sign = ' ';
  }
  size_t signLength = sign != 0 ? 1 : 0;
  if (std::isinf(value) || std::isnan(value)) {
    const char* body = std::isnan(value) ? "NaN" : "Inf";
    if (std::isnan(value)) signLength = 0;
    EmitAscii(sink, d, &sign, signLength, 0, body, 3, d.zero);
    return;
  }
  // Precision defaults to 6. For g and G a precision of 0 becomes 1 and anything above 17 becomes
  // 17; for e and E it is capped at 16.
  int precision = d.precision < 0 ? 6 : d.precision;
  bool general = conversion == 'g' || conversion == 'G';
  if (general && precision == 0) precision = 1;
  if (general && precision > 17) precision = 17;
  if ((conversion == 'e' || conversion == 'E') && precision > 16) precision = 16;
  if (precision > kMaxFixedDecimals) precision = kMaxFixedDecimals;

  // Builds "%.*L" plus the conversion letter, with '#' for g or G when asked. That is at most six
  // characters and a terminator.
  char pattern[8];
  size_t p = 0;
  pattern[p++] = '%';
  if (general && d.alt) pattern[p++] = '#';
  pattern[p++] = '.';
  pattern[p++] = '*';
  pattern[p++] = 'L';
  pattern[p++] = conversion;
  pattern[p] = 0;

  // %f of the largest long double needs about 4933 digits before the point.
  char local[512];
  char* body = local;
  long double magnitude = std::fabs(value);
  // Only the magnitude is printed, so the sign chosen above goes out as the lead, ahead of any
  // zero padding. A result that does not fit local is formatted again into a heap buffer of the
  // measured length. When malloc fails, nothing is written for this directive.
  int length = snprintf(local, sizeof local, pattern, precision, magnitude);
  if (length < 0) return;
  if (static_cast<size_t>(length) >= sizeof local) {
    body = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (body == nullptr) return;
    snprintf(body, static_cast<size_t>(length) + 1, pattern, precision, magnitude);
  }
  EmitAscii(sink, d, &sign, signLength, 0, body, static_cast<size_t>(length), d.zero);
  if (body != local) free(body);
}

// Runs source(consumer) once to measure when a width asks for it, then once
// into the sink, with JSON escaping when requested.
template <typename Char, typename Source>
void EmitText(BasicFormatSink<Char>* sink, const Directive& d, Source source) {
  size_t length = 0;
  // The text is measured only when a width may need padding; otherwise length stays 0 and Layout
  // pads nothing. Measuring runs through the same JSON escaper, so the width counts escaped
  // output.
  if (d.width > 0) {
    Counter<Char> counter{&length};
    if (d.json) {
      JsonEscaper<Char, Counter<Char>> escaper{counter};
      source(escaper);
    } else {
      source(counter);
    }
  }
  // The '0' flag pads text with zeros as well.
  Layout(sink, d, nullptr, 0, 0, length, d.zero, [&] {
    SinkWriter<Char> writer{sink};
    if (d.json) {
      JsonEscaper<Char, SinkWriter<Char>> escaper{writer};
      source(escaper);
    } else {
      source(writer);
    }
  });
}

size_t TextLength(const char* text, int precision) {
  return precision < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(precision));
}

size_t TextLength(const wchar_t* text, int precision) {
  return precision < 0 ? wcslen(text) : wcsnlen(text, static_cast<size_t>(precision));
}

template <typename Char>
void EmitNull(BasicFormatSink<Char>* sink, const Directive& d) {
  static constexpr Char kNull[] = {'(', 'n', 'u', 'l', 'l', ')'};
  constexpr size_t kLength = sizeof kNull / sizeof kNull[0];
  // A precision cuts "(null)" too: %.3s of a null text gives "(nu".
  size_t n = d.precision >= 0 ? std::min(static_cast<size_t>(d.precision), kLength) : kLength;
  EmitText(sink, d, [&](auto& out) { out(kNull, n); });
}

// c, C, s, S: chooses the argument's width and converts it when it differs
// from the output's.
template <typename Char>
void EmitTextConversion(BasicFormatSink<Char>* sink, const Directive& d, Char conversion, va_list& ap) {
  using Other = std::conditional_t<std::is_same_v<Char, char>, wchar_t, char>;
  constexpr bool kWideForm = std::is_same_v<Char, wchar_t>;
  bool lower = conversion == 'c' || conversion == 's';
  // The argument is wide with 'l' or 'w' and narrow with 'h'. Otherwise a lowercase letter takes
  // the form's own width and an uppercase one the other width: in the narrow form, %S reads
  // wchar_t text.
  bool wideArgument = d.text == kTextWide || (d.text == kTextDefault && lower == kWideForm);
  bool sameWidth = wideArgument == kWideForm;
  // JSON escaping always converts through UTF-8.
  bool utf8 = d.utf8 || d.json;

  if (conversion == 'c' || conversion == 'C') {
    int value = va_arg(ap, int);
    if (sameWidth) {
      Char c = static_cast<Char>(value);
      EmitText(sink, d, [&](auto& out) { out(&c, 1); });
      return;
    }
    Other c = static_cast<Other>(value);
    OneCharCollector<Char> collector;
    ConvertText(&c, 1, utf8, collector);
    // A character that does not become exactly one output character is dropped, leaving only the
    // padding.
    size_t n = collector.length == 1 ? 1 : 0;
    EmitText(sink, d, [&](auto& out) { out(collector.result, n); });
    return;
  }

  if (sameWidth) {
    const Char* text = va_arg(ap, const Char*);
    if (text == nullptr) return EmitNull(sink, d);
    // With a precision, at most that many characters are read, so the text need not be terminated
    // within them.
    size_t n = TextLength(text, d.precision);
    EmitText(sink, d, [&](auto& out) { out(text, n); });
    return;
  }
  const Other* text = va_arg(ap, const Other*);
  if (text == nullptr) return EmitNull(sink, d);
  size_t n = TextLength(text, d.precision);
  EmitText(sink, d, [&](auto& out) { ConvertText(text, n, utf8, out); });
}

// Reads decimal digits starting at *p, clamped to kMaxNumber.
template <typename Char>
int ReadNumber(const Char*& p) {
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    // Digits past the limit are consumed but ignored, so an overlong width clamps to kMaxNumber
    // and p still ends after the last digit.
    if (value < kMaxNumber) value = value * 10 + (*p - '0');
    ++p;
  }
  return value < kMaxNumber ? static_cast<int>(value) : kMaxNumber;
}

int ClampArgument(int value) {
  // INT_MIN is tested before negation because negating it overflows. Negative results stay
  // negative so that callers can read them as left alignment or as no precision.
  if (value == INT_MIN || -value > kMaxNumber) return -kMaxNumber;
  return value > kMaxNumber ? kMaxNumber : value;
}

template <typename Char>
void Convert(BasicFormatSink<Char>* sink, Directive& d, Char conversion, va_list& ap) {
  switch (conversion) {
    case 'd':
    case 'i':
      return EmitSigned(sink, d, ReadSigned(ap, d.size));
    case 'D':
      return EmitSigned(sink, d, ReadSigned(ap, kSize64));
    case 'u':
      return EmitInteger(sink, d, ReadUnsigned(ap, d.size), IntegerStyle::kDecimal, nullptr, 0);
    case 'U':
      return EmitInteger(sink, d, ReadUnsigned(ap, kSize64), IntegerStyle::kDecimal, nullptr, 0);
    case 'o':
      return EmitInteger(sink, d, ReadUnsigned(ap, d.size), IntegerStyle::kOctal, nullptr, 0);
    case 'O':
      return EmitInteger(sink, d, ReadUnsigned(ap, kSize64), IntegerStyle::kOctal, nullptr, 0);
    case 'x':
    case 'X': {
      uint64_t value = ReadUnsigned(ap, d.size);
      const char* prefix = conversion == 'x' ? "0x" : "0X";
      IntegerStyle style = conversion == 'x' ? IntegerStyle::kLowerHex : IntegerStyle::kUpperHex;
      // The prefix is written only with '#' and a non-zero value.
      return EmitInteger(sink, d, value, style, prefix, d.alt && value != 0 ? 2 : 0);
    }
    case 'p': {
      uint64_t value = va_arg(ap, uint64_t);
      // Without a width, %p is zero-filled to at least 16 hex digits; its argument is read as 64
      // bits.
      if (!d.hasWidth && d.precision < 16) d.precision = 16;
      return EmitInteger(sink, d, value, IntegerStyle::kLowerHex, nullptr, 0);
    }
    case 'P':
      // %P always writes 0x and adds no minimum digit count.
      return EmitInteger(sink, d, va_arg(ap, uint64_t), IntegerStyle::kLowerHex, "0x", 2);
    case 'c':
    case 'C':
    case 's':
    case 'S':
      return EmitTextConversion(sink, d, conversion, ap);
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G': {
      // Without 'L' the argument is a double, since a float arrives promoted, and it is widened to
      // long double.
      long double value = d.longDouble ? va_arg(ap, long double) : va_arg(ap, double);
      return EmitFloat(sink, d, static_cast<char>(conversion), value);
    }
    default:
      // Any other letter, '%' included, is written as itself with width and padding applied: %5%
      // gives four spaces and %.
      EmitText(sink, d, [&](auto& out) { out(&conversion, 1); });
      return;
  }
}

// A directive without flags, width, precision or modifiers.
constexpr Directive kPlainDirective;

// %d, %i and %u without anything between the '%' and the letter: the same
// output as EmitInteger with kPlainDirective, written straight into the
// window when it fits.
template <typename Char>
void EmitPlainDecimal(BasicFormatSink<Char>* sink, uint64_t magnitude, bool negative) {
  size_t digits = DigitCount(magnitude, IntegerStyle::kDecimal);
  size_t total = digits + (negative ? 1 : 0);
  Char* out = sink->Reserve(total);
  // With no window available, the general path produces the same output.
  if (out == nullptr) [[unlikely]] {
    EmitInteger(sink, kPlainDirective, magnitude, IntegerStyle::kDecimal, "-", negative ? 1 : 0);
    return;
  }
  if (negative) out[0] = '-';
  WriteDigits(magnitude, out + total, digits, IntegerStyle::kDecimal);
  sink->Commit(out + total);
}

// %s without anything between the '%' and the letter: a text of the
// output's own width, copied as it is.
template <typename Char>
void EmitPlainText(BasicFormatSink<Char>* sink, const Char* text) {
  if (text == nullptr) [[unlikely]] {
    return EmitNull(sink, kPlainDirective);
  }
  sink->Write(text, TextLength(text, -1));
}

// The bare %s, %d, %i and %u that make up most messages skip the directive
// reader. Returns false for every other directive, consuming nothing.
template <typename Char>
bool FormatPlainDirective(BasicFormatSink<Char>* sink, const Char*& p, va_list& ap) {
  switch (*p) {
    case 's':
      EmitPlainText(sink, va_arg(ap, const Char*));
      break;
    case 'd':
    case 'i': {
      int value = va_arg(ap, int);
      // Widened to 64 bits before negation, so INT_MIN yields 2147483648.
      uint64_t magnitude = static_cast<uint64_t>(static_cast<int64_t>(value));
      EmitPlainDecimal(sink, value < 0 ? 0 - magnitude : magnitude, value < 0);
      break;
    }
    case 'u':
      EmitPlainDecimal(sink, va_arg(ap, unsigned), false);
      break;
    default:
      return false;
  }
  // Steps past the conversion letter only when it was handled here.
  ++p;
  return true;
}

// Reads one directive after its '%' and formats it. Returns false when the
// format ends inside the directive, which ends the output. Kept out of line
// so that the loop over the format and the plain directives stay compact.
template <typename Char>
__attribute__((noinline)) bool FormatDirective(BasicFormatSink<Char>* sink, const Char*& p, va_list& ap) {
  Directive d;
  // UTF-8 conversion starts from the sink's kFormatUtf8 option; a bare 'I' modifier below also
  // turns it on.
  d.utf8 = (sink->options() & kFormatUtf8) != 0;
  for (;;) {
    Char c = *p++;
    switch (c) {
      case 0:
        return false;
      case '-':
        d.left = true;
        break;
      case '+':
        d.plus = true;
        break;
      case ' ':
        d.space = true;
        break;
      case '#':
        d.alt = true;
        break;
      case '0':
        d.zero = true;
        break;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        // The switch already consumed the first digit, so p steps back before the whole number is
        // read. '0' never gets here, because it is taken as a flag.
        --p;
        d.width = ReadNumber(p);
        d.hasWidth = true;
        break;
      case '*': {
        int width = ClampArgument(va_arg(ap, int));
        d.hasWidth = true;
        // A negative '*' width means left alignment with its magnitude, as in printf. A negative
        // '*' precision below counts as none.
        if (width < 0) {
          d.left = true;
          width = -width;
        }
        d.width = width;
        break;
      }
      case '.':
        if (*p == '*') {
          ++p;
          int precision = ClampArgument(va_arg(ap, int));
          d.precision = precision < 0 ? -1 : precision;
        } else {
          // A '.' followed by no digits gives precision 0.
          d.precision = ReadNumber(p);
        }
        break;
      case 'h':
        d.text = kTextNarrow;
        d.size = kSizeShort;
        if (*p == 'h') {
          ++p;
          d.size = kSizeChar;
        }
        break;
      case 'l':
        d.size = kSize64;
        // "ll" reads 64 bits and leaves the text kind as it was; a single 'l' also makes c and s
        // wide.
        if (*p == 'l') {
          ++p;
        } else {
          d.text = kTextWide;
        }
        break;
      case 'q':
      case 't':
      case 'z':
        d.size = kSize64;
        break;
      case 'I':
        if (p[0] == '6' && p[1] == '4') {
          p += 2;
          d.size = kSize64;
        } else if (p[0] == '3' && p[1] == '2') {
          p += 2;
          d.size = kSizeInt;
        } else {
          d.size = kSize64;
          d.utf8 = true;
        }
        break;
      case 'j':
        d.size = kSize64;
        // 'j' reads 64-bit integers and JSON-escapes text.
        d.json = true;
        break;
      case 'w':
        d.text = kTextWide;
        break;
      case 'L':
        d.longDouble = true;
        break;
      default:
        // The first character that is not a flag, number or modifier is the conversion and ends
        // the directive.
        Convert(sink, d, c, ap);
        return true;
    }
  }
}

// The next '%' at or after p, else the terminator.
const char* FindPercentOrEnd(const char* p) { return strchrnul(p, '%'); }
const wchar_t* FindPercentOrEnd(const wchar_t* p) { return wcschrnul(p, L'%'); }

template <typename Char>
size_t FormatCore(BasicFormatSink<Char>* sink, const Char* format, va_list args) {
  // Returns the difference in the sink's count, so output the sink held before this call is not
  // included.
  size_t before = sink->count();
  if (format != nullptr) {
    va_list ap;
    // The emitters take ap by reference and advance it; args itself is left as given.
    va_copy(ap, args);
    const Char* p = format;
    // Stops as soon as the sink reports it has stopped. The literal text between directives goes
    // out in one Write per run.
    while (!sink->stopped()) {
      const Char* run = p;
      p = FindPercentOrEnd(p);
      if (p != run && !sink->Write(run, static_cast<size_t>(p - run))) break;
      if (*p == 0) break;
      // Skips the '%'. A bare %s, %d, %i or %u is handled without building a Directive.
      ++p;
      if (FormatPlainDirective(sink, p, ap)) continue;
      if (!FormatDirective(sink, p, ap)) break;
    }
    va_end(ap);
  }
  // Finish runs even for a null format, so the sink is always ended.
  sink->Finish();
  return sink->count() - before;
}

}  // namespace

size_t FormatString(FormatSink* sink, const char* format, va_list args) { return FormatCore(sink, format, args); }

size_t FormatString(WideFormatSink* sink, const wchar_t* format, va_list args) {
  return FormatCore(sink, format, args);
}
