#include "config/clean_utf8.h"

#include <cpuid.h>

#include <cstdint>

#include "support/fault_guard.h"

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid sequence that starts at text, or 0 when its first byte
// is to be dropped. Continuation bytes are read one at a time and only while
// the ones before them were continuation bytes, so a NUL ends the check
// without anything past it being read.
int ValidSequenceLength(const unsigned char* text) {
  unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  int length;
  uint32_t codePoint;
  uint32_t minimum;
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4;
    codePoint = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (!IsContinuation(text[i])) return 0;
    codePoint = (codePoint << 6) | (text[i] & 0x3F);
  }
  if (codePoint < minimum) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  if (codePoint > 0x10FFFF) return 0;
  return length;
}

// One step of the rule at *read: copies a kept byte or sequence to *write, or
// drops one byte.
inline void CleanStep(const unsigned char** read, unsigned char** write) {
  int length = ValidSequenceLength(*read);
  if (length == 0) {
    ++*read;
    return;
  }
  for (int i = 0; i < length; ++i) (*write)[i] = (*read)[i];
  *read += length;
  *write += length;
}

// The operating system saves the XMM (bit 1) and YMM (bit 2) register state.
bool OsSavesYmmState() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kOsXsave = 1u << 27;
  if ((ecx & kOsXsave) == 0) return false;
  unsigned low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  constexpr unsigned kXmmYmm = (1u << 1) | (1u << 2);
  return (low & kXmmYmm) == kXmmYmm;
}

bool CpuReportsAvx2() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0;
}

bool DetectAvx2() { return CpuReportsAvx2() && OsSavesYmmState() && GuardedCall(ProbeAvx2); }

}  // namespace

CleanUtf8Position CleanUtf8Span(CleanUtf8Position position, const char* stop) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(position.read);
  unsigned char* out = reinterpret_cast<unsigned char*>(position.write);
  const unsigned char* end = reinterpret_cast<const unsigned char*>(stop);
  while (in < end && *in != 0) CleanStep(&in, &out);
  return {reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out)};
}

size_t CleanUtf8Bytes(char* buffer) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(buffer);
  unsigned char* out = reinterpret_cast<unsigned char*>(buffer);
  while (*in != 0) CleanStep(&in, &out);
  *out = 0;
  return static_cast<size_t>(out - reinterpret_cast<unsigned char*>(buffer));
}

bool CpuHasAvx2() {
  static const bool hasAvx2 = DetectAvx2();
  return hasAvx2;
}

size_t CleanUtf8(char* buffer) {
  static size_t (*const clean)(char*) = CpuHasAvx2() ? CleanUtf8Avx2 : CleanUtf8Bytes;
  return clean(buffer);
}
