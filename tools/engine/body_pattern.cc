/*
 * Parses a text hex body pattern into parts made of byte-set, gap and alternative elements, turns
 * a parsed pattern into a regular expression, and matches it against content. Parser reads the
 * text once and appends each element to the last part of the BodyPattern. It closes a segment at
 * each '*' or cutting range and requires two literal bytes in a row in every segment.
 * MatchBodyPattern finds the earliest end of the first part inside the window that a PatternOffset
 * gives, then the earliest end of each later part from where the previous one ended, so the parts
 * must appear in order. ParsePatternOffset, FormatPatternOffset and ContentIsTarget handle the
 * offset text and the file type a signature applies to.
 */
#include "tools/engine/body_pattern.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace {

// The widest gap [n-m] may stand for.
constexpr uint32_t kMaxClassGap = 32;
// {n} below this stays inside a part for the literal rule.
constexpr uint32_t kPartCuttingGap = 128;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a decimal number of at most 10 digits that fits 32 bits.
bool ReadNumber(const std::string& text, size_t* at, uint32_t* value) {
  // Reading stops after eleven digits, so the 64-bit result cannot overflow. A value above 32
  // bits, or no digit at all, fails and leaves *value untouched, though *at has already moved past
  // the digits read.
  uint64_t result = 0;
  size_t start = *at;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - start < 11) {
    result = result * 10 + static_cast<uint64_t>(text[*at] - '0');
    ++*at;
  }
  if (*at == start || result > std::numeric_limits<uint32_t>::max()) return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

// Reads one byte position: a hex pair, "??" or a nibble. *literal is set for
// a hex pair.
bool ReadByteSet(const std::string& text, size_t* at, ByteSet* set, bool* literal) {
  if (text.size() - *at < 2) return false;
  char a = text[*at], b = text[*at + 1];
  int high = HexValue(a), low = HexValue(b);
  if ((high < 0 && a != '?') || (low < 0 && b != '?')) return false;
  *set = ByteSet{};
  for (int byte = 0; byte < 256; ++byte) {
    if ((high < 0 || byte >> 4 == high) && (low < 0 || (byte & 15) == low)) set->Add(static_cast<uint8_t>(byte));
  }
  *literal = high >= 0 && low >= 0;
  *at += 2;
  return true;
}

// Length sums stop at the largest value instead of wrapping, so many wide gaps still leave
// maxLength an upper bound.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

class Parser {
 public:
  Parser(const std::string& text, BodyPattern* pattern, std::string* reason)
      : text_(text), pattern_(pattern), reason_(reason) {}

  // Starts from an empty pattern with one part. hasRange_ is worked out before any element because
  // it changes how {n} reads. The loop leaves at the first failure with the reason already set,
  // and the last segment is checked at the end like any other.
  bool Parse() {
    *pattern_ = BodyPattern{};
    pattern_->parts.emplace_back();
    if (text_.empty()) return Fail("empty pattern");
    hasRange_ = HasRange();
    while (at_ < text_.size()) {
      if (!ParseElement()) return false;
    }
    return EndSegment();
  }

 private:
  // Always returns false, so callers can return its result directly.
  bool Fail(const char* why) {
    *reason_ = why;
    return false;
  }

  PatternPart& Part() { return pattern_->parts.back(); }

  // Every element, gaps included, adds its shortest and longest byte count to the part's bounds.
  // EarliestEnd uses these bounds to stop early and to size its rows.
  void Add(const PatternElement& element, uint64_t minLength, uint64_t maxLength) {
    Part().elements.push_back(element);
    Part().minLength = SaturatingAdd(Part().minLength, minLength);
    Part().maxLength = SaturatingAdd(Part().maxLength, maxLength);
    segmentEmpty_ = false;
  }

  void AddByte(const ByteSet& set, bool literal) {
    PatternElement element;
    element.set = set;
    Add(element, 1, 1);
    run_ = literal ? run_ + 1 : 0;
    if (run_ >= 2) segmentHasPair_ = true;
  }

  // A gap also breaks a literal run, so "41{3}42" on its own fails the pair rule.
  void AddGap(uint32_t min, uint32_t max) {
    PatternElement element;
    element.kind = PatternElement::kGap;
    element.min = min;
    element.max = max;
    Add(element, min, max);
    run_ = 0;
  }

  // A segment is what lies between the places a pattern is cut; each needs
  // a pair of literal bytes.
  bool EndSegment() {
    // Example: "4142*43" fails at the end because "43" is a single literal byte, and "*4142" fails
    // at once because nothing came before the star.
    if (segmentEmpty_) return Fail("an empty part (a leading, trailing or doubled '*' or range)");
    if (!segmentHasPair_) return Fail("a part without two literal bytes in a row");
    segmentEmpty_ = true;
    segmentHasPair_ = false;
    run_ = 0;
    return true;
  }

  // The new part starts empty; parts are matched in order with any bytes between them.
  void NewPart() { pattern_->parts.emplace_back(); }

  // A '*' closes the segment and opens a new part, so the space it stands for has no bound.
  bool ParseElement() {
    char c = text_[at_];
    if (c == '*') {
      ++at_;
      if (!EndSegment()) return false;
      NewPart();
      return true;
    }
    if (c == '{') return ParseRange();
    if (c == '[') return ParseClassGap();
    if (c == '(' || c == '!') return ParseGroup();
    ByteSet set;
    bool literal = false;
    if (!ReadByteSet(text_, &at_, &set, &literal)) return Fail("not a hex pair, two question marks or a nibble");
    AddByte(set, literal);
    return true;
  }

  // {n} {-n} {n-} {n-m}
  bool ParseRange() {
    // Examples: "{5}", in a pattern with no {..-..} and with 5 below 128, is a plain gap inside
    // the segment. "{5-}" gets min 5, max 5 and open, so an exact gap of 5 closes the part and a
    // new part follows, which gives at least 5. "{10-20}" is a bounded gap that closes the segment
    // but stays in the same part.
    ++at_;
    uint32_t min = 0, max = 0;
    bool open = false;
    if (at_ < text_.size() && text_[at_] == '-') {
      ++at_;
      if (!ReadNumber(text_, &at_, &max)) return Fail("a bad range");
    } else {
      if (!ReadNumber(text_, &at_, &min)) return Fail("a bad range");
      max = min;
      if (at_ < text_.size() && text_[at_] == '-') {
        ++at_;
        if (at_ < text_.size() && text_[at_] == '}') {
          open = true;
        } else if (!ReadNumber(text_, &at_, &max)) {
          return Fail("a bad range");
        }
      } else if (min != 0 && min < kPartCuttingGap && !hasRange_) {
        if (at_ >= text_.size() || text_[at_] != '}') return Fail("a range without '}'");
        ++at_;
        AddGap(min, min);
        return true;
      }
    }
    if (at_ >= text_.size() || text_[at_] != '}') return Fail("a range without '}'");
    ++at_;
    // A range whose upper end is 0 ({0}, {-0}, {n-0}) has none, as the
    // files' own loader reads it.
    if (max == 0) {
      open = true;
      max = min;
    }
    if (min > max) return Fail("a range whose lower end is above its upper end");
    // The range cuts the pattern: what comes before it is a segment of its
    // own, and an open range starts a new part.
    if (!EndSegment()) return false;
    AddGap(min, max);
    // The gap does not count as content, so the segment after the range needs its own elements and
    // its own pair. A trailing range therefore fails as an empty part.
    segmentEmpty_ = true;
    if (open) NewPart();
    return true;
  }

  // [n] [n-m]: a short gap beside a single byte.
  bool ParseClassGap() {
    // Only gaps of up to 32 are taken here, and unlike a range this gap never cuts the segment.
    ++at_;
    uint32_t min = 0, max = 0;
    if (!ReadNumber(text_, &at_, &min)) return Fail("a bad [n-m]");
    max = min;
    if (at_ < text_.size() && text_[at_] == '-') {
      ++at_;
      if (!ReadNumber(text_, &at_, &max)) return Fail("a bad [n-m]");
    }
    if (at_ >= text_.size() || text_[at_] != ']') return Fail("a [n-m] without ']'");
    ++at_;
    if (min > max || max > kMaxClassGap) return Fail("a [n-m] out of range (0 <= n <= m <= 32)");
    // Marks patterns that begin with exactly one literal byte followed by this gap, such as
    // "41[2-4]4243"; MatchBodyPattern then lets that byte and gap lie before an offset's window.
    // Once set, the flag stays set for later gaps.
    pattern_->leadingByteGap = pattern_->leadingByteGap ||
                               (pattern_->parts.size() == 1 && Part().elements.size() == 1 && run_ == 1);
    AddGap(min, max);
    return true;
  }

  bool ParseGroup() {
    bool negated = text_[at_] == '!';
    if (negated) {
      ++at_;
      if (at_ >= text_.size() || text_[at_] != '(') return Fail("'!' not before '('");
    }
    ++at_;
    // A group starting with B, L or W is refused instead of being read as a hex pair.
    if (at_ < text_.size() && (text_[at_] == 'B' || text_[at_] == 'L' || text_[at_] == 'W')) {
      return Fail("character classes are not supported");
    }
    PatternElement element;
    element.kind = negated ? PatternElement::kNotChoice : PatternElement::kChoice;
    bool allLiteral = true;
    // members.back() is always the member being read, and each '|' starts another, so "(41|)" ends
    // with an empty member and fails below.
    element.members.emplace_back();
    while (true) {
      if (at_ >= text_.size()) return Fail("a group without ')'");
      char c = text_[at_];
      if (c == ')') {
        ++at_;
        break;
      }
      if (c == '|') {
        ++at_;
        element.members.emplace_back();
        continue;
      }
      if (c == '(' || c == '!') return Fail("nested groups are not supported");
      ByteSet set;
      bool literal = false;
      if (!ReadByteSet(text_, &at_, &set, &literal)) return Fail("a group member that is not hex pairs, wildcards or nibbles");
      allLiteral = allLiteral && literal;
      element.members.back().push_back(set);
    }
    size_t shortest = SIZE_MAX, longest = 0;
    for (const auto& member : element.members) {
      shortest = std::min(shortest, member.size());
      longest = std::max(longest, member.size());
    }
    if (shortest == 0) return Fail("an empty group member");
    if (element.members.size() < 2 && !negated) return Fail("a group of one member");
    if (negated && (shortest != longest || !allLiteral)) return Fail("'!' on members of different lengths or with wildcards");
    // When every member is one byte, the group becomes a single non-literal byte position:
    // "(41|42)" is the set {0x41, 0x42}, and "!(41|42)" is its 254-byte complement.
    if (longest == 1) {
      // A set of single bytes is one byte position.
      ByteSet set;
      for (const auto& member : element.members) {
        for (int word = 0; word < 4; ++word) set.bits[word] |= member[0].bits[word];
      }
      if (negated) {
        for (uint64_t& word : set.bits) word = ~word;
        if (set.Count() == 0) return Fail("a negated group of every byte");
      }
      AddByte(set, false);
      return true;
    }
    // Wider groups keep their members. The element spans from the shortest to the longest member
    // length and resets the literal run.
    Add(element, shortest, longest);
    run_ = 0;
    return true;
  }

  // True when a {..-..} range occurs: then every {n} cuts too, as the
  // files' own loader reads them.
  bool HasRange() const {
    // Scans from each '{' to the first '}' after it and returns true if a '-' lies between them.
    // An unclosed '{' ends the scan with false, and the parse itself then reports it.
    for (size_t open = text_.find('{'); open != std::string::npos; open = text_.find('{', open + 1)) {
      size_t close = text_.find('}', open);
      if (close == std::string::npos) return false;
      if (text_.find('-', open) < close) return true;
    }
    return false;
  }

  const std::string& text_;
  BodyPattern* pattern_;
  std::string* reason_;
  // Index of the next character of text_ to read.
  size_t at_ = 0;
  bool hasRange_ = false;
  int run_ = 0;  // literal bytes in a row
  // True until an element is added to the current segment; a cutting range sets it back to true.
  bool segmentEmpty_ = true;
  bool segmentHasPair_ = false;
};

void AppendByte(std::string* out, int byte) {
  static const char kDigits[] = "0123456789abcdef";
  *out += "\\x";
  out->push_back(kDigits[byte >> 4]);
  out->push_back(kDigits[byte & 15]);
}

// A set of one byte prints as a bare escape. Larger sets print as a bracket of runs: bytes 0x30 to
// 0x39 plus 0x41 become "[\x30-\x39\x41]".
void AppendSet(std::string* out, const ByteSet& set) {
  int count = set.Count();
  if (count == 1) {
    for (int byte = 0; byte < 256; ++byte) {
      if (set.Has(static_cast<uint8_t>(byte))) AppendByte(out, byte);
    }
    return;
  }
  *out += '[';
  for (int byte = 0; byte < 256;) {
    if (!set.Has(static_cast<uint8_t>(byte))) {
      ++byte;
      continue;
    }
    int last = byte;
    while (last + 1 < 256 && set.Has(static_cast<uint8_t>(last + 1))) ++last;
    AppendByte(out, byte);
    if (last > byte) {
      *out += '-';
      AppendByte(out, last);
    }
    byte = last + 1;
  }
  *out += ']';
}

// Any single byte, used for gaps and for the space between parts.
const char kAnyByte[] = "[\\x00-\\xff]";

// Strings of length members' length that are none of them, as a trie walk:
// at each depth, a byte no member continues with and then anything, or a
// byte some member continues with and the same below it. Empty when every
// string of the remaining length is a member.
std::string NegatedMembers(const std::vector<std::vector<uint8_t>>& members, size_t depth, size_t length) {
  // Example: members 41 42 and 41 43 give
  // "(?:[\x00-\x40\x42-\xff][\x00-\xff]{1}|\x41(?:[\x00-\x41\x44-\xff]))". The branches for 0x42
  // and 0x43 under 0x41 are empty at full depth and are dropped.
  if (depth == length) return std::string();
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> children;
  for (const auto& member : members) children[member[depth]].push_back(member);
  std::vector<std::string> alternatives;
  // A branch of other bytes exists only when some byte at this depth starts no member. When all
  // 256 bytes are present, only the recursive branches remain.
  if (children.size() < 256) {
    ByteSet others;
    for (int byte = 0; byte < 256; ++byte) {
      if (children.count(static_cast<uint8_t>(byte)) == 0) others.Add(static_cast<uint8_t>(byte));
    }
    std::string alternative;
    AppendSet(&alternative, others);
    size_t rest = length - depth - 1;
    if (rest != 0) alternative += std::string(kAnyByte) + "{" + std::to_string(rest) + "}";
    alternatives.push_back(alternative);
  }
  for (const auto& [byte, below] : children) {
    std::string tail = NegatedMembers(below, depth + 1, length);
    if (tail.empty()) continue;
    std::string alternative;
    AppendByte(&alternative, byte);
    alternatives.push_back(alternative + tail);
  }
  if (alternatives.empty()) return std::string();
  std::string out = "(?:";
  for (size_t i = 0; i < alternatives.size(); ++i) {
    if (i != 0) out += '|';
    out += alternatives[i];
  }
  return out + ")";
}

void AppendElement(std::string* out, const PatternElement& element) {
  switch (element.kind) {
    case PatternElement::kByte:
      AppendSet(out, element.set);
      return;
    case PatternElement::kGap:
      // A gap of zero bytes adds nothing; a fixed gap prints as a single count, and any other gap
      // prints as {min,max}.
      if (element.max == 0) return;
      *out += kAnyByte;
      *out += "{" + std::to_string(element.min);
      if (element.max != element.min) *out += "," + std::to_string(element.max);
      *out += "}";
      return;
    case PatternElement::kChoice:
      *out += "(?:";
      for (size_t i = 0; i < element.members.size(); ++i) {
        if (i != 0) *out += '|';
        for (const ByteSet& set : element.members[i]) AppendSet(out, set);
      }
      *out += ")";
      return;
    // The parser only lets through negated members that are all literal and of one length, so each
    // set here yields exactly one byte.
    case PatternElement::kNotChoice: {
      std::vector<std::vector<uint8_t>> members;
      for (const auto& member : element.members) {
        std::vector<uint8_t> bytes;
        for (const ByteSet& set : member) {
          for (int byte = 0; byte < 256; ++byte) {
            if (set.Has(static_cast<uint8_t>(byte))) bytes.push_back(static_cast<uint8_t>(byte));
          }
        }
        members.push_back(bytes);
      }
      std::string negated = NegatedMembers(members, 0, members[0].size());
      // Every string of that length a member: nothing can match here.
      *out += negated.empty() ? "(?!)" : negated;
      return;
    }
  }
}

// The caller makes sure at least member.size() bytes are readable at data.
bool MemberMatches(const std::vector<ByteSet>& member, const uint8_t* data) {
  for (size_t i = 0; i < member.size(); ++i) {
    if (!member[i].Has(data[i])) return false;
  }
  return true;
}

// Finds the earliest end of a match of part starting in [first, last];
// SIZE_MAX when there is none. reach and next are scratch rows.
size_t EarliestEnd(const PatternPart& part, const uint8_t* data, size_t size, size_t first, size_t last,
                   std::vector<int32_t>& reach, std::vector<int32_t>& next) {
  // For each start, reach[r] marks the offsets r from start at which the elements so far can end.
  // Each element maps reach to next, and after the last element the smallest marked r is this
  // start's earliest end. limit bounds r by the part's maxLength and by the bytes left.
  size_t best = SIZE_MAX;
  const PatternElement& head = part.elements.front();
  for (size_t start = first; start <= last && start < size; ++start) {
    if (start + part.minLength > size) break;
    // A later start cannot end before start plus minLength, so once that passes the best end
    // found, no better end remains.
    if (best != SIZE_MAX && start + part.minLength >= best) break;
    if (head.kind == PatternElement::kByte && !head.set.Has(data[start])) continue;
    size_t limit = static_cast<size_t>(std::min<uint64_t>(part.maxLength, size - start));
    // The two extra slots let a gap's -1 land at limit + 1.
    reach.assign(limit + 2, 0);
    reach[0] = 1;
    bool any = true;
    for (const PatternElement& element : part.elements) {
      next.assign(limit + 2, 0);
      any = false;
      for (size_t r = 0; r <= limit; ++r) {
        if (!reach[r]) continue;
        const uint8_t* at = data + start + r;
        size_t left = size - start - r;
        switch (element.kind) {
          case PatternElement::kByte:
            if (left >= 1 && element.set.Has(*at)) next[r + 1] = any = true;
            break;
          case PatternElement::kGap:
            // A difference row: +1 at the start of the range, -1 past it.
            if (element.min <= left) {
              size_t to = std::min<uint64_t>(uint64_t{r} + element.max, limit);
              next[r + element.min] += 1;
              next[to + 1] -= 1;
              any = true;
            }
            break;
          case PatternElement::kChoice:
            for (const auto& member : element.members) {
              if (member.size() <= left && MemberMatches(member, at)) next[r + member.size()] = any = true;
            }
            break;
          case PatternElement::kNotChoice: {
            size_t length = element.members[0].size();
            if (length > left) break;
            bool member = false;
            for (const auto& candidate : element.members) member = member || MemberMatches(candidate, at);
            if (!member) next[r + length] = any = true;
            break;
          }
        }
      }
      // Prefix sums turn the difference row into marks. From r 0, a gap {2,4} puts +1 at 2 and -1
      // at 5, which marks 2, 3 and 4.
      if (element.kind == PatternElement::kGap) {
        int32_t running = 0;
        for (size_t r = 0; r <= limit; ++r) {
          running += next[r];
          next[r] = running != 0;
        }
      }
      reach.swap(next);
      // If no offset was reached, this start cannot match, and the remaining elements are skipped.
      if (!any) break;
    }
    if (!any) continue;
    // The first marked offset is the shortest match from this start.
    for (size_t r = 0; r <= limit; ++r) {
      if (reach[r]) {
        best = std::min(best, start + r);
        break;
      }
    }
  }
  return best;
}

bool IsDigits(const std::string& text) {
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// IsDigits caps the text at ten digits, so stoull cannot throw and the value fits 64 bits before
// the 32-bit check.
bool ParseNumberText(const std::string& text, uint32_t* value) {
  if (!IsDigits(text)) return false;
  uint64_t number = std::stoull(text);
  if (number > std::numeric_limits<uint32_t>::max()) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t length) {
  return size >= length && memcmp(data, magic, length) == 0;
}

}  // namespace

// Adds up the set bits of the four 64-bit words.
int ByteSet::Count() const {
  int count = 0;
  for (uint64_t word : bits) count += __builtin_popcountll(word);
  return count;
}

// On failure the pattern is reset to empty so no half-built parts remain, and reason holds why it
// failed.
bool ParseBodyPattern(const std::string& text, BodyPattern* pattern, std::string* reason) {
  Parser parser(text, pattern, reason);
  if (parser.Parse()) return true;
  *pattern = BodyPattern{};
  return false;
}

// Example: "EOF-20,8" reads as from the end, offset 20, window 8, and "100" reads as from the
// start with window 0. A bad window or base returns false with *offset already partly filled.
bool ParsePatternOffset(const std::string& text, PatternOffset* offset) {
  *offset = PatternOffset{};
  if (text == "*") return true;
  std::string base = text, window;
  size_t comma = text.find(',');
  if (comma != std::string::npos) {
    base = text.substr(0, comma);
    window = text.substr(comma + 1);
    if (!ParseNumberText(window, &offset->window)) return false;
  }
  offset->kind = kOffsetFromStart;
  if (base.compare(0, 4, "EOF-") == 0) {
    offset->kind = kOffsetFromEnd;
    base = base.substr(4);
  }
  return ParseNumberText(base, &offset->offset);
}

// Reverses ParsePatternOffset. A zero window is left out, so "100,0" comes back as "100".
std::string FormatPatternOffset(const PatternOffset& offset) {
  if (offset.kind == kOffsetAnywhere) return "*";
  std::string text = offset.kind == kOffsetFromEnd ? "EOF-" : "";
  text += std::to_string(offset.offset);
  if (offset.window != 0) text += "," + std::to_string(offset.window);
  return text;
}

bool SupportedTarget(uint32_t target) {
  return target == kTargetAny || target == kTargetPe || target == kTargetGraphics || target == kTargetElf ||
         target == kTargetMachO || target == kTargetPdf;
}

// Only leading bytes are tested, and a target not listed matches nothing.
bool ContentIsTarget(uint8_t target, const uint8_t* data, size_t size) {
  switch (target) {
    case kTargetAny:
      return true;
    case kTargetPe:
      // Typed by the DOS header alone, as the signature files mean it.
      return StartsWith(data, size, "MZ", 2);
    case kTargetGraphics:
      return StartsWith(data, size, "GIF8", 4) || StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8) ||
             StartsWith(data, size, "\xff\xd8\xff", 3) || StartsWith(data, size, "II*\0", 4) ||
             StartsWith(data, size, "MM\0*", 4) || StartsWith(data, size, "BM", 2);
    case kTargetElf:
      return StartsWith(data, size, "\x7f" "ELF", 4);
    case kTargetMachO: {
      for (const char* magic : {"\xfe\xed\xfa\xce", "\xce\xfa\xed\xfe", "\xfe\xed\xfa\xcf", "\xcf\xfa\xed\xfe"}) {
        if (StartsWith(data, size, magic, 4)) return true;
      }
      // Universal binaries share their magic with compiled classes, whose
      // next word is a version of 45 or more; theirs is a count below 32.
      if (!StartsWith(data, size, "\xca\xfe\xba\xbe", 4) || size < 8) return false;
      // The word after the magic is read big-endian. Example: "cafebabe 00000002" is a universal
      // binary of two, while "cafebabe 00000034" (version 52) is not.
      uint32_t count = static_cast<uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
      return count < 32;
    }
    case kTargetPdf: {
      // "%PDF-" starting within the first 1017 bytes.
      size_t window = std::min<size_t>(size, 1016 + 5);
      // 1016 + 5 lets a "%PDF-" that starts at byte 1016 still fit wholly in the searched range.
      return memmem(data, window, "%PDF-", 5) != nullptr;
    }
    default:
      return false;
  }
}

std::string PatternExpression(const BodyPattern& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.parts.size(); ++i) {
    // Parts are joined by any run of bytes, which is the unbounded gap between them.
    if (i != 0) out += std::string(kAnyByte) + "*";
    for (const PatternElement& element : pattern.parts[i].elements) AppendElement(&out, element);
  }
  return out;
}

namespace {

// The earliest end of a match of the first part when its leading byte and
// gap lie before the offset's window and the rest starts inside it.
size_t EarliestEndAfterByteGap(const PatternPart& part, const uint8_t* data, size_t size, size_t first, size_t last,
                               std::vector<int32_t>& reach, std::vector<int32_t>& next) {
  // Example: "41[2-3]4243" with a window starting at 10 checks data[7] and data[6] for 0x41 and
  // then needs 4243 at exactly 10. The bounds of rest leave out the byte and the gap.
  const PatternElement& byte = part.elements[0];
  const PatternElement& gap = part.elements[1];
  PatternPart rest;
  rest.elements.assign(part.elements.begin() + 2, part.elements.end());
  rest.minLength = part.minLength - 1 - gap.min;
  rest.maxLength = part.maxLength - 1 - gap.max;
  size_t best = SIZE_MAX;
  for (size_t start = first; start <= last && start < size; ++start) {
    bool anchored = false;
    for (uint64_t distance = gap.min; distance <= gap.max && !anchored; ++distance) {
      anchored = start >= distance + 1 && byte.set.Has(data[start - distance - 1]);
    }
    // The rest is tried only at this start, so its earliest end is found separately for each
    // anchored start.
    if (anchored) best = std::min(best, EarliestEnd(rest, data, size, start, start, reach, next));
  }
  return best;
}

}  // namespace

bool MatchBodyPattern(const BodyPattern& pattern, const PatternOffset& offset, const uint8_t* data, size_t size) {
  if (pattern.parts.empty() || size == 0) return false;
  // Without an offset, first is 0 and last is cut below to the final byte.
  uint64_t first = 0, last = size;
  if (offset.kind == kOffsetFromStart) {
    first = offset.offset;
    last = first + offset.window;
  } else if (offset.kind == kOffsetFromEnd) {
    // Example: size 100 with "EOF-10,5" gives first 90 and last 95. An offset past the size fails,
    // and a window past the end is cut to the last byte.
    if (offset.offset > size) return false;
    first = size - offset.offset;
    last = first + offset.window;
  }
  // A window that starts at or past the end cannot match.
  if (first >= size) return false;
  last = std::min<uint64_t>(last, size - 1);
  std::vector<int32_t> reach, next;
  // The leading byte and gap may sit before the window only when an offset sets a window.
  size_t end = pattern.leadingByteGap && offset.kind != kOffsetAnywhere
                   ? EarliestEndAfterByteGap(pattern.parts[0], data, size, static_cast<size_t>(first),
                                             static_cast<size_t>(last), reach, next)
                   : EarliestEnd(pattern.parts[0], data, size, static_cast<size_t>(first), static_cast<size_t>(last),
                                 reach, next);
  for (size_t i = 1; i < pattern.parts.size() && end != SIZE_MAX; ++i) {
    // Each later part may start at the previous part's end or anywhere after it, up to the last
    // byte.
    end = EarliestEnd(pattern.parts[i], data, size, end, size - 1, reach, next);
  }
  return end != SIZE_MAX;
}
