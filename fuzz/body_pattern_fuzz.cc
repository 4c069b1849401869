// Body patterns: the parser on arbitrary text, and for every pattern it
// takes, the Hyperscan expression against the simple rule. The expression
// may find more than the rule (the matcher checks each find with the rule),
// never less.
//
// Input: the pattern text up to the first zero byte, then one byte that
// picks the offset form, then the content.
#include <hs/hs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/engine/body_pattern.h"

namespace {

constexpr size_t kMaxPattern = 1024;
constexpr size_t kMaxContent = 4096;

int OnMatch(unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
  *static_cast<bool*>(context) = true;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t textLength = zero != nullptr ? static_cast<size_t>(zero - data) : size;
  if (textLength > kMaxPattern) return 0;
  std::string text(reinterpret_cast<const char*>(data), textLength);
  BodyPattern pattern;
  std::string reason;
  if (!ParseBodyPattern(text, &pattern, &reason)) return 0;
  size_t rest = zero != nullptr ? size - textLength - 1 : 0;
  const uint8_t* after = zero != nullptr ? zero + 1 : data + size;
  uint8_t form = rest != 0 ? after[0] : 0;
  const uint8_t* content = rest != 0 ? after + 1 : after;
  size_t contentSize = rest != 0 ? std::min(rest - 1, kMaxContent) : 0;

  PatternOffset offset;
  offset.kind = static_cast<PatternOffsetKind>(form % 3);
  if (offset.kind != kOffsetAnywhere) {
    offset.offset = (form >> 2) % 16;
    offset.window = (form >> 6) * 3;
  }
  PatternOffset reread;
  if (!ParsePatternOffset(FormatPatternOffset(offset), &reread) || reread.kind != offset.kind ||
      reread.offset != offset.offset || reread.window != offset.window) {
    abort();
  }
  bool byRule = MatchBodyPattern(pattern, offset, content, contentSize);

  std::string expression = PatternExpression(pattern);
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile(expression.c_str(), HS_FLAG_DOTALL | HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH, HS_MODE_BLOCK, nullptr,
                 &database, &error) != HS_SUCCESS) {
    // The import leaves out a pattern the matcher cannot compile.
    hs_free_compile_error(error);
    return 0;
  }
  hs_scratch_t* scratch = nullptr;
  bool found = false;
  if (hs_alloc_scratch(database, &scratch) == HS_SUCCESS) {
    static const char kEmpty[1] = {};
    const char* bytes = contentSize != 0 ? reinterpret_cast<const char*>(content) : kEmpty;
    hs_scan(database, bytes, static_cast<unsigned>(contentSize), 0, scratch, OnMatch, &found);
    hs_free_scratch(scratch);
  }
  hs_free_database(database);
  if (byRule && !found) abort();
  return 0;
}
