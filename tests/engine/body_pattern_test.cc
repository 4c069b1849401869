// Body patterns: the rule held to the behaviour operators' signature files
// are written for, the parser's refusals, the offsets' text forms and the
// target types told by magic.
#include "tools/engine/body_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "HELLO" starts at 2, "WORLD" at 7; 22 bytes.
const std::string kSample("xxHELLOWORLDyy\0\x01" "binary", 22);

bool Matches(const std::string& text, const std::string& offsetText, const std::string& content) {
  BodyPattern pattern;
  std::string reason;
  PatternOffset offset;
  EXPECT_TRUE(ParseBodyPattern(text, &pattern, &reason)) << text << ": " << reason;
  EXPECT_TRUE(ParsePatternOffset(offsetText, &offset)) << offsetText;
  return MatchBodyPattern(pattern, offset, reinterpret_cast<const uint8_t*>(content.data()), content.size());
}

TEST(BodyPattern, MatchesLikeTheSignatureFilesMean) {
  const struct {
    const char* pattern;
    const char* offset;
    bool expected;
  } cases[] = {
      {"48454c4c4f", "*", true},
      {"48454C4C4F", "*", true},           // either case
      {"4845{3}574f", "*", true},          // distances count the bytes between
      {"4845{2}574f", "*", false},
      {"4845{-3}574f", "*", true},
      {"4845{3-}574f", "*", true},
      {"4845{4-}574f", "*", false},
      {"4845{0-2}4c4c", "*", true},
      {"4845{1-2}4c4c", "*", false},
      {"4845{0}4c4c", "*", true},
      {"4845{0}4f57", "*", true},          // {0} has no upper end either
      {"??48454c", "1", true},             // the offset fixes the first element, a wildcard too
      {"??48454c", "2", false},
      {"4845*574f", "2", true},
      {"48454c", "0,2", true},             // n,m includes both ends
      {"48454c", "0,1", false},
      {"48454c", "EOF-20", true},
      {"48454c", "EOF-19", false},
      {"48454c", "EOF-22,2", true},
      {"62696e617279", "EOF-6", true},     // up to the last byte
      {"62696e61727900", "EOF-6", false},  // and not past it
      {"4?454c", "*", true},               // nibbles
      {"?8454c", "*", true},
      {"4?464c", "*", false},
      {"(48|49)454c", "*", true},
      {"!(48|49)454c", "*", false},
      {"!(47|49)454c", "*", true},
      {"(4845|5858)4c4c", "*", true},
      {"(4846|5858)4c4c", "*", false},
      {"!(4845|5858)4c4c4f", "*", false},
      {"!(4846|5858)4c4c4f", "*", true},
      {"(48|4845)4c4c", "*", true},        // members of different lengths
      {"(48|4846)4c4c", "*", false},
      {"(4?|5?5?)454c4c", "*", true},
      {"48[1-3]4c4c", "*", true},
      {"48[2-3]4c4c4f", "*", false},
      {"48[1-3]4c4c", "4", true},          // the offset fixes what follows the gap
      {"48[1-3]4c4c", "2", false},
      {"78[2-4]454c4c", "EOF-19", true},
      {"78[2-4]454c4c", "EOF-17", false},
      {"4c4c*4c4f", "*", false},           // parts around '*' never overlap
      {"4c4c*4f57", "*", true},
      {"4c4c*4f57*7979", "*", true},
      {"5858*4c4c*4845", "*", false},      // parts in order
      {"0001{1-3}6e61", "*", true},
      {"0001{4-}7279", "*", true},
      {"0001{4-}6e61", "*", false},
      {"4845{-0}4f57", "*", true},         // an upper end of 0 is none
      {"4845{2-0}4f57", "*", true},
      {"4845{3-0}4f57", "*", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Matches(test.pattern, test.offset, kSample), test.expected) << test.pattern << " at " << test.offset;
  }
  // Occurrences overlap; a gap's range is taken whole, however many starts.
  EXPECT_TRUE(Matches("4141{0-400}4242", "*", std::string(300, 'A') + "xBB"));
  EXPECT_TRUE(Matches("4141{200}4242", "*", "AA" + std::string(200, 'A') + "BB"));
  EXPECT_FALSE(Matches("4141{200}4242", "*", "AA" + std::string(199, 'A') + "BB"));
}

TEST(BodyPattern, RefusesWhatTheFilesMayNotHold) {
  const char* refused[] = {
      "",
      "484",                  // odd digits
      "4g45",
      "48 45",                // blanks are not trimmed
      "48??45??4c",           // no two literal bytes in a row
      "4845*4f",              // the second part has none
      "*48454c",              // empty parts
      "48454c*",
      "4845**4c4c",
      "{3-}48454c",
      "48454c{3-5}",
      "4845{5-3}4c4c",
      "4845{-3}4c4c{1}4f",    // beside a range, {n} cuts too
      "4845{3",
      "4845(B)4c4c",          // character classes
      "(W)48454c",
      "4845(4c|(4d|4e))4c",   // nested groups
      "4845(4c)4c4c",         // a group of one member
      "4845(4c|)4c4c",
      "!(48|4546)4c4c4c",     // negated members of different lengths
      "!(4?|46)4c4c4c",       // or with wildcards
      "48[0-33]4545",
      "48[3-2]4545",
      "4845[1-2",
  };
  for (const char* text : refused) {
    BodyPattern pattern;
    std::string reason;
    EXPECT_FALSE(ParseBodyPattern(text, &pattern, &reason)) << text;
    EXPECT_FALSE(reason.empty()) << text;
  }
  BodyPattern pattern;
  std::string reason;
  EXPECT_TRUE(ParseBodyPattern("??48454c", &pattern, &reason)) << reason;
  EXPECT_TRUE(ParseBodyPattern("4845{3}", &pattern, &reason)) << reason;
  EXPECT_TRUE(ParseBodyPattern("4845{1}4f*4c4c", &pattern, &reason)) << reason;
  EXPECT_TRUE(ParseBodyPattern("!(4845|5858)4c4c{200}4c4c", &pattern, &reason)) << reason;
}

TEST(BodyPattern, OffsetsReadAndWriteTheirTextForms) {
  const struct {
    const char* text;
    PatternOffsetKind kind;
    uint32_t offset, window;
  } forms[] = {
      {"*", kOffsetAnywhere, 0, 0},
      {"0", kOffsetFromStart, 0, 0},
      {"17,4", kOffsetFromStart, 17, 4},
      {"EOF-20", kOffsetFromEnd, 20, 0},
      {"EOF-20,4", kOffsetFromEnd, 20, 4},
      {"4294967295", kOffsetFromStart, 4294967295u, 0},
  };
  for (const auto& form : forms) {
    PatternOffset offset;
    ASSERT_TRUE(ParsePatternOffset(form.text, &offset)) << form.text;
    EXPECT_EQ(offset.kind, form.kind) << form.text;
    EXPECT_EQ(offset.offset, form.offset) << form.text;
    EXPECT_EQ(offset.window, form.window) << form.text;
    EXPECT_EQ(FormatPatternOffset(offset), form.text);
  }
  for (const char* bad : {"", "EP+0", "S1+0", "SL+2", "EOF+3", "4294967296", "-1", "1,", ",1", "EOF-", "$3", "VI"}) {
    PatternOffset offset;
    EXPECT_FALSE(ParsePatternOffset(bad, &offset)) << bad;
  }
}

TEST(BodyPattern, TargetsAreToldByMagic) {
  const struct {
    uint8_t target;
    std::string content;
    bool expected;
  } cases[] = {
      {kTargetAny, "anything", true},
      {kTargetPe, "MZ\x90", true},  // the DOS header is enough
      {kTargetPe, "ZM\x90", false},
      {kTargetElf, "\x7f" "ELF\x02\x01", true},
      {kTargetElf, "ELF", false},
      {kTargetMachO, "\xcf\xfa\xed\xfe rest", true},
      {kTargetMachO, std::string("\xca\xfe\xba\xbe\0\0\0\x02", 8), true},  // universal, two
      {kTargetMachO, std::string("\xca\xfe\xba\xbe\0\0\0\x1f", 8), true},
      {kTargetMachO, std::string("\xca\xfe\xba\xbe\0\0\0\x20", 8), false},
      {kTargetMachO, std::string("\xca\xfe\xba\xbe\0\0\0\x34", 8), false},  // a compiled class
      {kTargetPdf, "%PDF-1.7\n", true},
      {kTargetPdf, std::string(1016, ' ') + "%PDF-1.4", true},
      {kTargetPdf, std::string(1017, ' ') + "%PDF-1.4", false},
      {kTargetPdf, "%PDF1.4", false},
      {kTargetGraphics, "\x89PNG\r\n\x1a\n....", true},
      {kTargetGraphics, "GIF89a...", true},
      {kTargetGraphics, "BM\x36\x00", true},
      {kTargetGraphics, "\xff\xd8\xff\xe0", true},
      {kTargetGraphics, "%PDF-1.7", false},
      {2, "anything", false},  // needs a parser the engine lacks
  };
  for (const auto& test : cases) {
    EXPECT_EQ(ContentIsTarget(test.target, reinterpret_cast<const uint8_t*>(test.content.data()), test.content.size()),
              test.expected)
        << int{test.target} << " " << test.content.substr(0, 8);
  }
}

}  // namespace
