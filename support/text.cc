#include "support/text.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

const char kEmptyText[1] = {0};
const wchar_t kEmptyWide[1] = {0};

void FreeText(char** text) {
  if (*text != nullptr && *text != kEmptyText) free(*text);
  *text = nullptr;
}

void FreeWide(wchar_t** text) {
  if (*text != nullptr && *text != kEmptyWide) free(*text);
  *text = nullptr;
}

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr size_t kNoLimit = static_cast<size_t>(-1);

// What reading one sequence at the current position gave.
struct Decoded {
  size_t length;       // bytes consumed; 0 when the text ends here
  uint32_t codePoint;  // 0 when the bytes produce nothing
  bool invalid;        // a lead byte that was skipped on its own
};

// Sequence length announced by a lead byte; 0 for a byte that cannot lead.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Reads one sequence from text, of which at most available bytes may be
// looked at. A lead byte whose continuation bytes are missing or wrong is
// skipped alone, so the next byte is read as a lead byte again. When the
// bytes seen so far are a correct start but the limit cuts the sequence,
// the text ends: decoding stops exactly where reading to a zero byte would
// have produced nothing more either.
Decoded DecodeOne(const unsigned char* text, size_t available) {
  if (available == 0 || text[0] == 0) return {0, 0, false};
  unsigned char lead = text[0];
  size_t length = SequenceLength(lead);
  if (length == 1) return {1, lead, false};
  if (length == 0) return {1, 0, true};
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (i == available) return {0, 0, false};
    if (!IsContinuation(text[i])) return {1, 0, true};
    value = (value << 6) | (text[i] & 0x3F);
  }
  if (value > kMaxCodePoint) value = 0;
  return {length, value, false};
}

const unsigned char* Bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

size_t EncodedLength(uint32_t codePoint) {
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  if (codePoint < 0x10000) return 3;
  if (codePoint <= kMaxCodePoint) return 4;
  return 0;
}

void Encode(uint32_t codePoint, size_t length, char* out) {
  if (length == 1) {
    out[0] = static_cast<char>(codePoint);
    return;
  }
  static const unsigned char kLeadMarks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (size_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
    codePoint >>= 6;
  }
  out[0] = static_cast<char>(kLeadMarks[length] | codePoint);
}

bool IsAscii(const char* text) {
  for (const unsigned char* p = Bytes(text); *p != 0; ++p) {
    if (*p >= 0x80) return false;
  }
  return true;
}

bool IsValidUtf8(const char* text) {
  const unsigned char* p = Bytes(text);
  for (;;) {
    Decoded step = DecodeOne(p, kNoLimit);
    if (step.length == 0) return true;
    if (step.invalid) return false;
    p += step.length;
  }
}

// Converts text of length bytes with the current locale into out, which has
// room for length code points and the terminator. Bytes the locale cannot
// convert are skipped one at a time.
size_t ConvertWithLocale(wchar_t* out, const char* text, size_t length) {
  mbstate_t state{};
  size_t count = 0;
  size_t offset = 0;
  while (offset < length) {
    wchar_t character;
    size_t used = mbrtowc(&character, text + offset, length - offset, &state);
    if (used == 0 || used > length - offset) {
      state = mbstate_t{};
      ++offset;
      continue;
    }
    out[count++] = character;
    offset += used;
  }
  out[count] = 0;
  return count;
}

}  // namespace

size_t Utf8CodePointCount(const char* text) { return Utf8CodePointCount(text, kNoLimit); }

size_t Utf8CodePointCount(const char* text, size_t byteLimit) {
  if (text == nullptr) return 0;
  const unsigned char* p = Bytes(text);
  size_t used = 0;
  size_t count = 0;
  for (;;) {
    Decoded step = DecodeOne(p + used, byteLimit - used);
    if (step.length == 0) return count;
    if (step.codePoint != 0) ++count;
    used += step.length;
  }
}

size_t Utf8ToWide(wchar_t* out, size_t capacity, const char* text) {
  return Utf8ToWide(out, capacity, text, kNoLimit);
}

size_t Utf8ToWide(wchar_t* out, size_t capacity, const char* text, size_t byteLimit) {
  if (capacity == 0) return 0;
  size_t count = 0;
  if (text != nullptr) {
    const unsigned char* p = Bytes(text);
    size_t used = 0;
    while (count + 1 < capacity) {
      Decoded step = DecodeOne(p + used, byteLimit - used);
      if (step.length == 0) break;
      if (step.codePoint != 0) out[count++] = static_cast<wchar_t>(step.codePoint);
      used += step.length;
    }
  }
  out[count] = 0;
  return count;
}

size_t Utf8ByteLength(const wchar_t* wide, size_t count) {
  if (wide == nullptr) return 0;
  size_t bytes = 0;
  for (size_t i = 0; i < count && wide[i] != 0; ++i) {
    bytes += EncodedLength(static_cast<uint32_t>(wide[i]));
  }
  return bytes;
}

size_t WideToUtf8(char* out, size_t capacity, const wchar_t* wide) {
  return WideToUtf8(out, capacity, wide, kNoLimit);
}

size_t WideToUtf8(char* out, size_t capacity, const wchar_t* wide, size_t count) {
  if (capacity == 0) return 0;
  size_t stored = 0;
  for (size_t i = 0; wide != nullptr && i < count && wide[i] != 0; ++i) {
    uint32_t codePoint = static_cast<uint32_t>(wide[i]);
    size_t length = EncodedLength(codePoint);
    if (length == 0) continue;
    if (stored + length > capacity - 1) break;
    Encode(codePoint, length, out + stored);
    stored += length;
  }
  out[stored] = 0;
  return stored;
}

void AssignWide(wchar_t** wide, const char* text) {
  FreeWide(wide);
  *wide = SharedEmptyWide();
  if (text == nullptr || text[0] == 0) return;

  size_t length = strlen(text);
  wchar_t* converted = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (converted == nullptr) return;

  size_t count = 0;
  if (IsAscii(text)) {
    for (const unsigned char* p = Bytes(text); *p != 0; ++p) converted[count++] = *p;
    converted[count] = 0;
  } else if (IsValidUtf8(text)) {
    count = Utf8ToWide(converted, length + 1, text);
  } else {
    count = ConvertWithLocale(converted, text, length);
  }

  if (count == 0) {
    free(converted);
    return;
  }
  *wide = converted;
}
