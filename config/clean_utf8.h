// UTF-8 cleaning: removes invalid UTF-8 from a zero-terminated buffer in
// place.
//
// The rule, applied from the start of the buffer until its terminating NUL:
// a byte below 0x80 is kept; a lead byte 0xC0-0xDF, 0xE0-0xEF or 0xF0-0xF7
// followed by one, two or three continuation bytes (0x80-0xBF) is kept with
// them when the code point they encode is not overlong, not a surrogate
// (U+D800-U+DFFF) and not above U+10FFFF; every other byte is dropped on its
// own, and the bytes after it are judged afresh. So the continuation bytes of
// a broken sequence go one by one, and whatever valid text follows stays.
// The kept bytes move down over the dropped ones and a NUL is written after
// them; the result is never longer than the input, and the bytes after the
// new terminator keep their old values.
//
// Two variants implement the rule: CleanUtf8Bytes, byte by byte (the
// reference), and CleanUtf8Avx2, which checks 32 bytes at a time with the
// processor's AVX2 instructions. They produce identical bytes for every
// input, in the whole buffer. CleanUtf8 picks one once per process.
//
// No function allocates. REQUIRES for all of them: buffer is non-null,
// writable and zero-terminated; only the bytes up to the terminator are read.
//
// Thread safety: the functions may run concurrently on distinct buffers. The
// processor check runs once, with thread-safe one-time initialisation.
#ifndef SENTAUR_CONFIG_CLEAN_UTF8_H_
#define SENTAUR_CONFIG_CLEAN_UTF8_H_

#include <cstddef>

// Cleans buffer with the fastest variant this processor runs; returns the
// length of the cleaned text (the position of its new terminator).
size_t CleanUtf8(char* buffer);

// The byte-by-byte variant.
size_t CleanUtf8Bytes(char* buffer);

// The AVX2 variant. REQUIRES: CpuHasAvx2().
size_t CleanUtf8Avx2(char* buffer);

// True when the processor reports AVX2 (CPUID leaf 7, EBX bit 5), the
// operating system saves the XMM and YMM registers (OSXSAVE, then XGETBV
// bits 1 and 2), and a sample AVX2 instruction runs without a fault inside
// GuardedCall (support/fault_guard.h, whose process-wide fault handler is
// installed then). The answer is found on the first call and remembered for
// the process.
bool CpuHasAvx2();

// Building blocks of the variants.

// Where the rule stands in a buffer being cleaned: the next byte to judge and
// the place for the next kept byte. REQUIRES: write <= read.
struct CleanUtf8Position {
  const char* read;
  char* write;
};

// Applies the rule from position while the read position is below stop and
// not at the terminator, and returns where it stopped. A sequence that starts
// below stop is judged whole, so the read position may end up to three bytes
// past stop. Writes no terminator.
CleanUtf8Position CleanUtf8Span(CleanUtf8Position position, const char* stop);

// Runs one AVX2 instruction; faults with SIGILL where AVX2 is missing.
void ProbeAvx2();

#endif  // SENTAUR_CONFIG_CLEAN_UTF8_H_
