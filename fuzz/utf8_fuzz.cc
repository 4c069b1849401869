// Decoding arbitrary bytes and encoding the result again: the count agrees
// with the decoder, and the encoder's output is valid UTF-8 whose length the
// byte-length function predicts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/text.h"

namespace {

// True when text holds only complete shortest-form sequences of code
// points 1 to 0x10FFFF. Surrogate values pass: the decoder accepts them, so
// the encoder carries them through. Written independently of the decoder's
// lead-byte table so that the two check each other.
bool IsWellFormed(const unsigned char* text, size_t length) {
  static const uint32_t kSmallest[4] = {0x01, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < length) {
    unsigned char lead = text[i];
    size_t extra;
    if (lead < 0x80) {
      extra = 0;
    } else if (lead >= 0xC0 && lead < 0xE0) {
      extra = 1;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      extra = 2;
    } else if (lead >= 0xF0 && lead < 0xF8) {
      extra = 3;
    } else {
      return false;
    }
    if (length - i <= extra) return false;
    uint32_t value = lead & (0x7F >> (extra == 0 ? 0 : extra + 1));
    for (size_t k = 1; k <= extra; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (text[i + k] & 0x3F);
    }
    if (value < kSmallest[extra] || value > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);

  size_t counted = Utf8CodePointCount(text.data());
  std::vector<wchar_t> wide(size + 1);
  size_t decoded = Utf8ToWide(wide.data(), wide.size(), text.data());
  if (counted != decoded) abort();
  if (Utf8CodePointCount(text.data(), size) != counted) abort();

  size_t expectedBytes = Utf8ByteLength(wide.data(), decoded);
  std::vector<char> encoded(expectedBytes + 1);
  size_t written = WideToUtf8(encoded.data(), encoded.size(), wide.data());
  if (written != expectedBytes || encoded[written] != 0 || strlen(encoded.data()) != written) abort();
  if (!IsWellFormed(reinterpret_cast<const unsigned char*>(encoded.data()), written)) abort();

  // Decoding the encoder's output gives the same code points back.
  std::vector<wchar_t> again(decoded + 1);
  if (Utf8ToWide(again.data(), again.size(), encoded.data()) != decoded) abort();
  if (memcmp(again.data(), wide.data(), decoded * sizeof(wchar_t)) != 0) abort();
  return 0;
}
