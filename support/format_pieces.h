// Text pieces of the formatter: JSON escaping and the conversion of texts
// between the narrow and the wide width. A piece producer hands its output
// in runs to a consumer, a callable taking (const Char* text, size_t n), so
// the same conversion can first be measured (for a width) and then written.
// Used by the formatter only.
//
// Thread safety: no shared state; the conversions outside UTF-8 mode use the
// current locale.
#ifndef SENTAUR_SUPPORT_FORMAT_PIECES_H_
#define SENTAUR_SUPPORT_FORMAT_PIECES_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "support/format.h"
#include "support/text.h"

namespace format_pieces {

// Text pieces flow from a source through optional JSON escaping to a
// consumer: a counter (to know the width of the result) or the sink.
template <typename Char>
struct Counter {
  size_t* total;
  void operator()(const Char*, size_t n) { *total += n; }
};

template <typename Char>
struct SinkWriter {
  BasicFormatSink<Char>* sink;
  void operator()(const Char* text, size_t n) { sink->Write(text, n); }
};

inline char JsonEscapeLetter(uint32_t c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    case '"':
      return '"';
    case '/':
      return '/';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

template <typename Char, typename Out>
struct JsonEscaper {
  Out& out;
  void operator()(const Char* text, size_t n) {
    size_t runStart = 0;
    for (size_t i = 0; i < n; ++i) {
      char letter = JsonEscapeLetter(static_cast<uint32_t>(text[i]));
      if (letter == 0) continue;
      if (i > runStart) out(text + runStart, i - runStart);
      const Char pair[2] = {'\\', static_cast<Char>(letter)};
      out(pair, 2);
      runStart = i + 1;
    }
    if (n > runStart) out(text + runStart, n - runStart);
  }
};

// Wide text to bytes: UTF-8 encoding, or the locale's wcrtomb leaving out
// what it cannot convert.
template <typename Out>
void ConvertText(const wchar_t* text, size_t count, bool utf8, Out& out) {
  if (utf8) {
    constexpr size_t kChunk = 64;
    char buffer[kChunk * 4 + 1];
    while (count != 0) {
      size_t n = count < kChunk ? count : kChunk;
      out(buffer, WideToUtf8(buffer, sizeof buffer, text, n));
      text += n;
      count -= n;
    }
    return;
  }
  mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (size_t i = 0; i < count; ++i) {
    size_t n = wcrtomb(bytes, text[i], &state);
    if (n == static_cast<size_t>(-1)) {
      state = mbstate_t{};
      continue;
    }
    out(bytes, n);
  }
}

// Bytes to wide text: UTF-8 decoding, or the locale's mbrtowc leaving out
// bytes it cannot convert.
template <typename Out>
void ConvertText(const char* text, size_t count, bool utf8, Out& out) {
  if (utf8) {
    wchar_t local[256];
    wchar_t* decoded = local;
    if (count >= sizeof local / sizeof local[0]) {
      decoded = static_cast<wchar_t*>(malloc((count + 1) * sizeof(wchar_t)));
      if (decoded == nullptr) return;
    }
    out(decoded, Utf8ToWide(decoded, count + 1, text, count));
    if (decoded != local) free(decoded);
    return;
  }
  mbstate_t state{};
  size_t i = 0;
  while (i < count) {
    wchar_t c;
    size_t n = mbrtowc(&c, text + i, count - i, &state);
    if (n == 0) return;
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      state = mbstate_t{};
      ++i;
      continue;
    }
    out(&c, 1);
    i += n;
  }
}

// Converts one character of the other width; keeps the result only when it
// is exactly one character.
template <typename Char>
struct OneCharCollector {
  Char result[2];
  size_t length = 0;
  void operator()(const Char* text, size_t n) {
    for (size_t i = 0; i < n && length < 2; ++i) result[length++] = text[i];
  }
};

}  // namespace format_pieces

#endif  // SENTAUR_SUPPORT_FORMAT_PIECES_H_
