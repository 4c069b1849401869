// Body patterns in the hex syntax operators' signature files use, for the
// reference engine: parsing, the Hyperscan expression that finds candidate
// contents, and the simple rule that decides a match.
//
// Syntax (hex digits in either case):
//   hh          the byte 0xhh
//   ??          any byte
//   h?  ?h      a byte whose high (low) nibble is h
//   {n}         exactly n arbitrary bytes
//   {-n}        0 to n arbitrary bytes
//   {n-}        n or more arbitrary bytes
//   {n-m}       n to m arbitrary bytes ({0}, {-0} and {n-0} have no upper
//               end)
//   [n-m] [n]   as {n-m} and {n}, up to 32 bytes
//   *           any number of bytes
//   (aa|bb|..)  one of several members: each a run of bytes, ?? or nibbles,
//               of any length
//   !(aa|bb|..) any run of the members' common length that is none of them
//               (members of bytes only)
// The pattern is cut into parts at '*' and '{n-}'; for the rule that keeps
// patterns from matching nearly everything it is cut into pieces at every
// '*' and range, at {n} from 128 up, and at every {n} in a pattern that has
// a range: each piece holds two literal bytes in a row, and none is empty. Character classes
// ("(B)", "(L)", "(W)") and nested groups are refused.
//
// A pattern matches at start p when its first element begins at p and its
// elements follow each other; a later part starts anywhere at or after the
// end of the part before it. The offset of a signature fixes where p may
// lie: anywhere, in [n, n+m], or in [size-n, size-n+m]. A pattern that opens
// with "hh[n-m]" is the exception: the offset fixes the start of what
// follows the gap, and the single byte lies the gap before it.
//
// Thread safety: the functions share no state; a parsed pattern may be read
// by several threads at once.
#ifndef SENTAUR_TOOLS_ENGINE_BODY_PATTERN_H_
#define SENTAUR_TOOLS_ENGINE_BODY_PATTERN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a pattern's start may lie.
enum PatternOffsetKind : uint8_t {
  kOffsetAnywhere = 0,
  kOffsetFromStart = 1,  // [offset, offset + window]
  kOffsetFromEnd = 2,    // [size - offset, size - offset + window]
};

struct PatternOffset {
  PatternOffsetKind kind = kOffsetAnywhere;
  uint32_t offset = 0;
  uint32_t window = 0;
};

// Content types a signature may be limited to, by the numbers operators'
// files give them; the others cannot be told from the bytes alone.
enum ContentTarget : uint8_t {
  kTargetAny = 0,
  kTargetPe = 1,
  kTargetGraphics = 5,
  kTargetElf = 6,
  kTargetMachO = 9,
  kTargetPdf = 10,
};

// One byte from a set of 256.
struct ByteSet {
  uint64_t bits[4] = {};
  void Add(uint8_t byte) { bits[byte >> 6] |= uint64_t{1} << (byte & 63); }
  bool Has(uint8_t byte) const { return (bits[byte >> 6] >> (byte & 63)) & 1; }
  int Count() const;
};

struct PatternElement {
  enum Kind : uint8_t { kByte, kGap, kChoice, kNotChoice };
  Kind kind = kByte;
  ByteSet set;                                // kByte
  uint32_t min = 0, max = 0;                  // kGap: bytes skipped
  std::vector<std::vector<ByteSet>> members;  // kChoice, kNotChoice
};

// The elements between two '*'.
struct PatternPart {
  std::vector<PatternElement> elements;
  uint64_t minLength = 0;
  uint64_t maxLength = 0;
};

struct BodyPattern {
  std::vector<PatternPart> parts;
  // The pattern opens with a single byte and a [n-m] gap: its offset then
  // fixes where the rest after the gap starts.
  bool leadingByteGap = false;
};

// Parses text. False with *reason for text that is not a pattern or breaks
// the rules above.
bool ParseBodyPattern(const std::string& text, BodyPattern* pattern, std::string* reason);

// Reads "*", "n", "n,m", "EOF-n" or "EOF-n,m"; false for anything else.
bool ParsePatternOffset(const std::string& text, PatternOffset* offset);
std::string FormatPatternOffset(const PatternOffset& offset);

// True for the targets listed in ContentTarget.
bool SupportedTarget(uint32_t target);

// True when data is of the target type, judged by its first bytes.
bool ContentIsTarget(uint8_t target, const uint8_t* data, size_t size);

// A Hyperscan expression (to be compiled with HS_FLAG_DOTALL, and with
// HS_FLAG_PREFILTER where it may be too large to compile exactly) that
// matches wherever the pattern matches, offsets aside.
std::string PatternExpression(const BodyPattern& pattern);

// The simple rule: true when the pattern matches data at a start the offset
// allows.
bool MatchBodyPattern(const BodyPattern& pattern, const PatternOffset& offset, const uint8_t* data, size_t size);

#endif  // SENTAUR_TOOLS_ENGINE_BODY_PATTERN_H_
