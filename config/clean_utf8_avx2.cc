// The AVX2 variant of the UTF-8 cleaning rule. This file alone is compiled
// with -mavx2; nothing in it runs before CpuHasAvx2() said yes. It includes
// no header with inline C++ functions, so no AVX2 copy of a shared inline
// function can end up in code that runs on other processors.
//
// The work: the byte rule up to the first 32-byte boundary, then blocks of 32
// bytes, validated with the lookup-table method of Keiser and Lemire
// ("Validating UTF-8 in less than one instruction per byte", 2021). Each
// block is checked together with the end of the block before it, so a
// sequence may run from one block into the next, and the blocks follow each
// other 32 bytes apart whatever the text holds, which keeps the loads
// independent of the checks. After an ASCII block, runs of ASCII are taken
// four blocks at a time without the check.
//
// The read position is the start of the first byte not yet taken: it stays
// at a sequence boundary, at most three bytes before the next block (the
// open sequence at the end of the last block). A valid block is taken up to
// the end of its last complete sequence. A block with an error, and the
// bytes before the terminator that fill no block, go through the byte rule
// from the read position, which decides exactly what is dropped; the blocks
// then start afresh where it stopped, as if after ASCII. A taken part holds
// only complete valid sequences, which the byte rule would copy unchanged, so
// both variants keep the same bytes.
//
// Reading stays inside the buffer. Its length is known only through its
// terminator, so a block is loaded only after the terminator has been looked
// for past the block's end: memchr searches a window ahead of the blocks, and
// memchr behaves as if it read the bytes in order and stopped at the first
// match (C11 7.24.5.1), so a window that reaches past the terminator reads
// nothing past it. Vector loads and stores touch only the part found free of
// the terminator; the byte rule reads no further than the terminator.
//
// Writing: until the first dropped byte the write position equals the read
// position and a taken part needs no store at all. Afterwards the taken part
// is copied down to the write position, all of it loaded before any of it is
// stored; a copy shorter than 32 bytes keeps the bytes already in the places
// after it. Bytes at and after the write position are therefore never
// changed before the rule puts a kept byte there, as in the byte rule, and
// the two variants leave the whole buffer, not only the cleaned text, byte
// for byte the same.
#include "config/clean_utf8.h"

#include <immintrin.h>
#include <string.h>

#include <cstdint>

namespace {

constexpr size_t kBlockSize = 32;
// How far ahead of the blocks the terminator is searched at a time.
constexpr size_t kLookahead = 4096;

// Error classes of the lookup-table method. Each byte pair (previous byte,
// current byte) is classified by three 16-entry tables: the high nibble and
// the low nibble of the previous byte and the high nibble of the current
// byte. A bit set in all three lookups is an error.
constexpr int kTooShort = 1 << 0;    // lead byte not followed by a continuation
constexpr int kTooLong = 1 << 1;     // ASCII followed by a continuation
constexpr int kOverlong3 = 1 << 2;   // E0 80-9F
constexpr int kTooLarge = 1 << 3;    // F4 90-BF, F5-FF 90-BF
constexpr int kSurrogate = 1 << 4;   // ED A0-BF
constexpr int kOverlong2 = 1 << 5;   // C0-C1 followed by a continuation
constexpr int kTooLarge1000 = 1 << 6;  // F5-FF 80-8F
constexpr int kOverlong4 = 1 << 6;   // F0 80-8F
// Continuation after continuation: an error unless the byte is the third or
// fourth of a sequence, which the length check below decides.
constexpr int kTwoContinuations = 1 << 7;
constexpr int kCarry = kTooShort | kTooLong | kTwoContinuations;

// Constant vectors live in memory, so that the instructions take them as
// operands instead of building them anew in every pass of the loop.
struct alignas(32) ByteVector {
  unsigned char bytes[32];
};

__m256i Get(const ByteVector& vector) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(vector.bytes));
}

constexpr ByteVector Splat(int value) {
  ByteVector vector{};
  for (unsigned char& byte : vector.bytes) byte = static_cast<unsigned char>(value);
  return vector;
}

// A 16-entry table, repeated in both 128-bit lanes for the in-lane shuffle.
constexpr ByteVector Table(const int (&entries)[16]) {
  ByteVector vector{};
  for (int i = 0; i < 32; ++i) vector.bytes[i] = static_cast<unsigned char>(entries[i % 16]);
  return vector;
}

constexpr int kByte1High[16] = {
    // 0_______: ASCII
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    // 10______: continuation
    kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
    // 1100____, 1101____: two-byte lead
    kTooShort | kOverlong2, kTooShort,
    // 1110____: three-byte lead
    kTooShort | kOverlong3 | kSurrogate,
    // 1111____: four-byte lead or worse
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};

constexpr int kByte1Low[16] = {
    // ____0000
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    // ____0001
    kCarry | kOverlong2,
    // ____001_
    kCarry, kCarry,
    // ____0100
    kCarry | kTooLarge,
    // ____0101, ____011_
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    // ____1___, with ____1101 also the surrogate lead ED
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000};

constexpr int kByte2High[16] = {
    // 0_______: ASCII
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    // 1000____
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,
    // 1001____
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
    // 101_____
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    // 11______: lead byte
    kTooShort, kTooShort, kTooShort, kTooShort};

constexpr ByteVector kByte1HighTable = Table(kByte1High);
constexpr ByteVector kByte1LowTable = Table(kByte1Low);
constexpr ByteVector kByte2HighTable = Table(kByte2High);
constexpr ByteVector kNibbleMask = Splat(0x0F);
constexpr ByteVector kHighBit = Splat(0x80);
constexpr ByteVector kThirdByteBias = Splat(0xE0 - 0x80);
constexpr ByteVector kFourthByteBias = Splat(0xF0 - 0x80);

// Per position, the largest byte that does not open a sequence there: in
// the last byte any lead, in the one before a three- or four-byte lead, in
// the one before that a four-byte lead.
constexpr ByteVector LastLeadLimits() {
  ByteVector vector = Splat(0xFF);
  vector.bytes[29] = 0xF0 - 1;
  vector.bytes[30] = 0xE0 - 1;
  vector.bytes[31] = 0xC0 - 1;
  return vector;
}
constexpr ByteVector kLastLeadLimits = LastLeadLimits();

constexpr ByteVector Positions() {
  ByteVector vector{};
  for (int i = 0; i < 32; ++i) vector.bytes[i] = static_cast<unsigned char>(i);
  return vector;
}
constexpr ByteVector kPositions = Positions();

// The block moved N bytes towards its end, with the last N bytes of the
// block before it shifted in: byte i of the result is the byte N places
// before byte i of the block.
template <int N>
__m256i PreviousBytes(__m256i block, __m256i before) {
  __m256i seam = _mm256_permute2x128_si256(before, block, 0x21);  // [before high, block low]
  return _mm256_alignr_epi8(block, seam, 16 - N);
}

__m256i HighNibbles(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), Get(kNibbleMask));
}

__m256i LowNibbles(__m256i bytes) { return _mm256_and_si256(bytes, Get(kNibbleMask)); }

// Nonzero bytes where the block, following the bytes of before, breaks the
// UTF-8 rules. A sequence cut off by the block's end is not an error here;
// one cut off by the end of before must be completed at the block's start.
__m256i BlockErrors(__m256i block, __m256i before) {
  __m256i previous1 = PreviousBytes<1>(block, before);
  __m256i byte1High = _mm256_shuffle_epi8(Get(kByte1HighTable), HighNibbles(previous1));
  __m256i byte1Low = _mm256_shuffle_epi8(Get(kByte1LowTable), LowNibbles(previous1));
  __m256i byte2High = _mm256_shuffle_epi8(Get(kByte2HighTable), HighNibbles(block));
  __m256i pairErrors = _mm256_and_si256(_mm256_and_si256(byte1High, byte1Low), byte2High);

  // A byte two after a lead E0-FF or three after a lead F0-FF must be a
  // continuation following a continuation, and such a pair is allowed only
  // there: the high bit marks these places, the pair tables mark the pairs.
  __m256i thirdByte = _mm256_subs_epu8(PreviousBytes<2>(block, before), Get(kThirdByteBias));
  __m256i fourthByte = _mm256_subs_epu8(PreviousBytes<3>(block, before), Get(kFourthByteBias));
  __m256i mustContinue =
      _mm256_and_si256(_mm256_or_si256(thirdByte, fourthByte), Get(kHighBit));
  return _mm256_xor_si256(mustContinue, pairErrors);
}

// Number of bytes (0 to 3) of a sequence that a valid block leaves open at
// its end: a lead in the last byte, a three- or four-byte lead in the one
// before, or a four-byte lead in the one before that. In a valid block at
// most one of these three places holds such a lead, so the mask of them is
// 0, 1 (29: three open), 2 (30: two open) or 4 (31: one open), which a table
// of four-bit entries turns into the count without a branch.
size_t OpenSequenceLength(__m256i block) {
  __m256i above = _mm256_subs_epu8(block, Get(kLastLeadLimits));
  uint32_t open = ~static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(above, _mm256_setzero_si256())));
  constexpr uint32_t kOpenCounts = (3u << 4) | (2u << 8) | (1u << 16);
  return (kOpenCounts >> ((open >> 29) * 4)) & 0xF;
}

bool IsAscii(__m256i block) { return _mm256_movemask_epi8(block) == 0; }

// Copies the length bytes at read down to write and returns the end of the
// copy. REQUIRES: write < read, 29 <= length <= 35, and the 32 bytes at
// write and at read + length - 32 lie in the buffer.
char* CopyDown(const char* read, char* write, size_t length) {
  __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(read));
  __m256i* target = reinterpret_cast<__m256i*>(write);
  if (length >= kBlockSize) {
    // Two overlapping copies of 32; both loads come first, because the first
    // store may overwrite bytes of the second source.
    __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(read + length - kBlockSize));
    _mm256_storeu_si256(target, head);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(write + length - kBlockSize), tail);
    return write + length;
  }
  __m256i copied = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(length)), Get(kPositions));
  __m256i kept = _mm256_loadu_si256(target);
  _mm256_storeu_si256(target, _mm256_blendv_epi8(kept, head, copied));
  return write + length;
}

__m256i Load(const char* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }

void Store(char* at, __m256i bytes) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes); }

// Where the block loop stands.
struct Blocks {
  const char* read;  // first byte not taken, at a sequence boundary
  char* write;       // where the next taken byte goes
  const char* next;  // the next block; read is at most three bytes before it
  __m256i before;    // the block before next, or zeros after a fresh start
};

// Takes blocks while a whole block lies before clear. Returns false when it
// stopped at a block with an error (at blocks->next), true when less than a
// block is left. Calls nothing, so the constants stay in registers.
bool TakeBlocks(Blocks* blocks, const char* clear) {
  constexpr ptrdiff_t kAsciiRun = 4 * kBlockSize;
  const char* read = blocks->read;
  char* write = blocks->write;
  const char* next = blocks->next;
  __m256i before = blocks->before;
  bool valid = true;
  while (clear - next >= static_cast<ptrdiff_t>(kBlockSize)) {
    // After ASCII, try a run of it; after other text that would rarely pay.
    if (IsAscii(before) && clear - next >= kAsciiRun) {
      __m256i b0 = Load(next), b1 = Load(next + 32), b2 = Load(next + 64), b3 = Load(next + 96);
      if (IsAscii(_mm256_or_si256(_mm256_or_si256(b0, b1), _mm256_or_si256(b2, b3)))) {
        if (write != read) {
          Store(write, b0);
          Store(write + 32, b1);
          Store(write + 64, b2);
          Store(write + 96, b3);
        }
        next += kAsciiRun;
        read = next;
        write += kAsciiRun;
        before = b3;
        continue;
      }
    }
    __m256i block = Load(next);
    __m256i errors = BlockErrors(block, before);
    if (!_mm256_testz_si256(errors, errors)) {
      valid = false;
      break;
    }
    const char* end = next + kBlockSize - OpenSequenceLength(block);
    size_t length = static_cast<size_t>(end - read);
    write = write == read ? write + length : CopyDown(read, write, length);
    read = end;
    next += kBlockSize;
    before = block;
  }
  *blocks = {read, write, next, before};
  return valid;
}

}  // namespace

void ProbeAvx2() {
  static volatile int32_t sample = 1;
  __m256i value = _mm256_set1_epi32(sample);
  value = _mm256_add_epi32(value, value);
  sample = _mm256_extract_epi32(value, 7);
}

size_t CleanUtf8Avx2(char* buffer) {
  uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  const char* boundary = buffer + ((kBlockSize - start % kBlockSize) % kBlockSize);
  CleanUtf8Position position = CleanUtf8Span({buffer, buffer}, boundary);
  Blocks blocks = {position.read, position.write, position.read, _mm256_setzero_si256()};

  // Bytes up to clear are known not to be the terminator.
  const char* clear = blocks.next;
  bool terminatorFound = false;
  for (;;) {
    if (!TakeBlocks(&blocks, clear)) {
      position = CleanUtf8Span({blocks.read, blocks.write}, blocks.next + kBlockSize);
      blocks = {position.read, position.write, position.read, _mm256_setzero_si256()};
      continue;
    }
    if (terminatorFound) break;
    const void* terminator = memchr(clear, 0, kLookahead);
    if (terminator != nullptr) {
      clear = static_cast<const char*>(terminator);
      terminatorFound = true;
    } else {
      clear += kLookahead;
    }
  }
  position = CleanUtf8Span({blocks.read, blocks.write}, clear);
  *position.write = 0;
  return static_cast<size_t>(position.write - buffer);
}
