/*
 * Tests the text helpers: decoding UTF-8 into a bounded wide buffer and counting its code points,
 * sizing and encoding wide text back into a bounded UTF-8 buffer, and assigning or freeing heap
 * text next to shared empty texts. A table of decode cases drives one parameterized test, which
 * checks that decoding and counting agree on the same input and limit. The encode and length cases
 * are looped inside single tests. The locale fixture saves LC_CTYPE in SetUp and restores it in
 * TearDown, and the assign fixture frees its buffer before that restore.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <string>

namespace {

// The largest size_t, used only to pick the overload without a byte limit, never passed as a limit
// itself.
constexpr size_t kNoLimit = static_cast<size_t>(-1);

struct DecodeCase {
  const char* label;
  const char* text;
  size_t byteLimit;  // kNoLimit reads to the zero byte
  // Its size is also the count that both Utf8ToWide and Utf8CodePointCount must return.
  std::wstring expected;
};

// Covers each valid sequence length, what the decoder drops (a lone lead, values above 0x10FFFF,
// an overlong zero, bytes that cannot lead, truncated tails) and what it keeps (an overlong 'A', a
// surrogate). For "limit cuts a sequence", limit 2 covers 'A' and only the lead 0xC3, so the é is
// dropped and "A" remains.
const DecodeCase kDecodeCases[] = {
    {"ascii", "abc", kNoLimit, L"abc"},
    {"two bytes", "\xC3\xA9", kNoLimit, L"\u00E9"},
    {"three bytes", "\xE2\x82\xAC", kNoLimit, L"\u20AC"},
    {"four bytes", "\xF0\x9F\x98\x80", kNoLimit, L"\U0001F600"},
    {"highest code point", "\xF4\x8F\xBF\xBF", kNoLimit, L"\U0010FFFF"},
    {"lone lead byte skipped", "A\xC3(B", kNoLimit, L"A(B"},
    {"value above 0x10FFFF vanishes", "\xF4\x90\x80\x80Z", kNoLimit, L"Z"},
    {"overlong zero vanishes", "a\xE0\x80\x80z", kNoLimit, L"az"},
    {"overlong A accepted", "\xE0\x81\x81", kNoLimit, L"A"},
    {"surrogate accepted", "\xED\xA0\x80", kNoLimit, std::wstring(1, static_cast<wchar_t>(0xD800))},
    {"bytes that cannot lead", "\x80\xBF\xC0\xC1\xF5\xFFx", kNoLimit, L"x"},
    {"lead skipped alone before a new lead", "\xE2\xC3\xA9", kNoLimit, L"\u00E9"},
    {"bad third byte", "\xE2\x82(", kNoLimit, L"("},
    {"truncated two-byte at end", "ab\xC3", kNoLimit, L"ab"},
    {"truncated three-byte at end", "ab\xE2\x82", kNoLimit, L"ab"},
    {"truncated four-byte at end", "\xF0\x9F\x98", kNoLimit, L""},
    {"empty", "", kNoLimit, L""},
    {"limit zero", "abc", 0, L""},
    {"limit inside text", "abcdef", 3, L"abc"},
    {"limit cuts a sequence", "A\xC3\xA9" "B", 2, L"A"},
    {"limit after a sequence", "A\xC3\xA9" "B", 3, L"A\u00E9"},
    {"limit cuts a four-byte sequence", "\xF0\x9F\x98\x80" "A", 3, L""},
    {"bad continuation inside limit skipped", "A\xC3(B", 3, L"A("},
    {"short limit still skips a bad lead", "\xE2(B", 2, L"("},
    {"zero byte ends before limit", "ab\0cd", 5, L"ab"},
};

// Lets gtest print a failing parameter by its label instead of its raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class Utf8DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8DecodeTest, DecodesAndCounts) {
  const DecodeCase& c = GetParam();
  wchar_t out[32];
  // Prefilling with '#' makes a missing terminator or a stray write show up in the compared
  // string.
  wmemset(out, L'#', 32);
  size_t stored = c.byteLimit == kNoLimit ? Utf8ToWide(out, 32, c.text) : Utf8ToWide(out, 32, c.text, c.byteLimit);
  EXPECT_EQ(std::wstring(out), c.expected);
  // The return value counts stored characters without the terminator.
  EXPECT_EQ(stored, c.expected.size());
  size_t counted = c.byteLimit == kNoLimit ? Utf8CodePointCount(c.text) : Utf8CodePointCount(c.text, c.byteLimit);
  EXPECT_EQ(counted, c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(Text, Utf8DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           std::string name;
                           for (const char* p = info.param.label; *p != 0; ++p) {
                             // gtest accepts only letters, digits and '_' in parameter names, so
                             // "two bytes" becomes "two_bytes".
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// Capacity 3 holds two characters plus the terminator: 'a' and é fit, 'c' does not, so 2 is
// returned and out[3] keeps '#'.
TEST(TextTest, Utf8ToWideStopsWhenFullAndNeverWritesPastCapacity) {
  wchar_t out[8];
  wmemset(out, L'#', 8);
  EXPECT_EQ(Utf8ToWide(out, 3, "a\xC3\xA9" "cd"), 2u);
  EXPECT_EQ(std::wstring(out), L"a\u00E9");
  EXPECT_EQ(out[3], L'#');

  EXPECT_EQ(Utf8ToWide(out, 1, "abc"), 0u);
  // Even with room for nothing but the terminator, it is written.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], L'\u00E9');  // untouched from the call before
}

// A null input acts like empty text for both functions.
TEST(TextTest, NullTextsDecodeToNothing) {
  wchar_t out[4] = {L'#', L'#', L'#', L'#'};
  EXPECT_EQ(Utf8ToWide(out, 4, nullptr), 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(Utf8CodePointCount(nullptr), 0u);
}

struct ByteLengthCase {
  std::wstring wide;
  size_t count;
  size_t expected;
};

// Checks the boundaries 0x7FF/0x800 and 0xFFFF/0x10000; values above 0x10FFFF count as 0 bytes.
// The count caps the characters read: "aé€" with 2 gives 1+2=3, and with 3 adds 3 for 6.
TEST(TextTest, Utf8ByteLength) {
  const ByteLengthCase cases[] = {
      {L"a", 1, 1},
      {L"\u00E9", 1, 2},
      {L"\u07FF", 1, 2},
      {L"\u0800", 1, 3},
      {L"\uFFFF", 1, 3},
      {L"\U00010000", 1, 4},
      {L"\U0010FFFF", 1, 4},
      {std::wstring(1, static_cast<wchar_t>(0x110000)), 1, 0},
      {std::wstring(1, static_cast<wchar_t>(0x80000000u)), 1, 0},
      {L"a\u00E9\u20AC", 2, 3},
      {L"a\u00E9\u20AC", 3, 6},
      {L"ab", 10, 2},  // stops at the terminator
      {L"ab", 0, 0},
  };
  for (const ByteLengthCase& c : cases) {
    // Streaming the count tells the failing cases apart.
    EXPECT_EQ(Utf8ByteLength(c.wide.c_str(), c.count), c.expected) << "count " << c.count;
  }
}

struct EncodeCase {
  std::wstring wide;
  size_t count;  // kNoLimit: the whole text
  size_t capacity;
  std::string expected;
};

// A character is written only if its whole sequence and the terminator fit: capacity 3 with "aé"
// would need 1+2 bytes plus the terminator, so only "a" is stored. Out-of-range values are skipped
// without stopping.
TEST(TextTest, WideToUtf8StopsBeforeACharacterThatDoesNotFitWhole) {
  const EncodeCase cases[] = {
      {L"a\u00E9", kNoLimit, 3, "a"},
      {L"a\u00E9", kNoLimit, 4, "a\xC3\xA9"},
      {L"a\u20ACb", kNoLimit, 4, "a"},  // 'b' would fit but comes after the stop
      {L"a\u20ACb", kNoLimit, 5, "a\xE2\x82\xAC"},
      {L"\U0001F600", kNoLimit, 4, ""},
      {L"\U0001F600", kNoLimit, 5, "\xF0\x9F\x98\x80"},
      {L"\u07FF\u0800\U0010FFFF", kNoLimit, 16, "\xDF\xBF\xE0\xA0\x80\xF4\x8F\xBF\xBF"},
      {std::wstring(L"a") + static_cast<wchar_t>(0x110000) + L"b", kNoLimit, 16, "ab"},
      {std::wstring(L"a") + static_cast<wchar_t>(0x80000000u) + L"b", kNoLimit, 16, "ab"},
      {L"abc", 2, 16, "ab"},
      {L"abc", 0, 16, ""},
      {L"abc", kNoLimit, 1, ""},
  };
  for (const EncodeCase& c : cases) {
    char out[32];
    memset(out, '#', sizeof(out));
    size_t stored = c.count == kNoLimit ? WideToUtf8(out, c.capacity, c.wide.c_str())
                                        : WideToUtf8(out, c.capacity, c.wide.c_str(), c.count);
    EXPECT_EQ(std::string(out), c.expected) << "capacity " << c.capacity;
    EXPECT_EQ(stored, c.expected.size());
    // out[c.capacity] is the first byte past the buffer the call was given.
    EXPECT_EQ(out[c.capacity], '#') << "wrote past capacity " << c.capacity;
  }
}

// Restores the locale category LC_CTYPE that a test changed.
class LocaleTest : public testing::Test {
 protected:
  // Copied because a later setlocale call may overwrite the returned string.
  void SetUp() override { saved_ = setlocale(LC_CTYPE, nullptr); }
  void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }
  // False when the named locale is not installed.
  bool Use(const char* name) { return setlocale(LC_CTYPE, name) != nullptr; }

 private:
  std::string saved_;
};

class AssignWideTest : public LocaleTest {
 protected:
  // The buffer is freed before the base class restores the locale.
  void TearDown() override {
    FreeWide(&wide_);
    LocaleTest::TearDown();
  }
  wchar_t* wide_ = nullptr;
};

TEST_F(AssignWideTest, EmptyAndNullGiveTheSharedEmptyText) {
  AssignWide(&wide_, "abc");
  AssignWide(&wide_, "");  // frees the old block: the leak checker watches this
  // Empty, null and kEmptyText inputs all give the pointer kEmptyWide rather than a new block.
  EXPECT_EQ(wide_, kEmptyWide);
  AssignWide(&wide_, nullptr);
  EXPECT_EQ(wide_, kEmptyWide);
  AssignWide(&wide_, kEmptyText);
  EXPECT_EQ(wide_, kEmptyWide);
}

TEST_F(AssignWideTest, ReplacesAHeapBlockAndLeavesTheSharedEmptyTextAlone) {
  // A block from plain malloc must be replaceable by AssignWide.
  wide_ = static_cast<wchar_t*>(malloc(4 * sizeof(wchar_t)));
  wcscpy(wide_, L"old");
  AssignWide(&wide_, "new");
  EXPECT_EQ(std::wstring(wide_), L"new");

  FreeWide(&wide_);
  // FreeWide also clears the caller's pointer.
  EXPECT_EQ(wide_, nullptr);
  // Assigning over the shared empty text must not write into it, so kEmptyWide[0] stays 0.
  wide_ = SharedEmptyWide();
  AssignWide(&wide_, "x");
  EXPECT_EQ(std::wstring(wide_), L"x");
  EXPECT_EQ(kEmptyWide[0], 0);
}

struct AssignCase {
  const char* locale;
  const char* text;
  std::wstring expected;  // empty: the shared empty text
};

// ASCII and valid UTF-8 (overlong forms and surrogates included) never touch
// the locale. Text with an invalid byte goes through mbrtowc of the locale:
// in "C" every byte from 0x80 up is unconvertible, in "C.UTF-8" the C library
// converts strict UTF-8 only, so an overlong or surrogate next to an invalid
// byte is lost there while alone it decodes.
const AssignCase kAssignCases[] = {
    {"C", "hello", L"hello"},
    {"C", "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", L"gr\u00FC\u00DFe \u20AC"},
    {"C", "\xED\xA0\x80", std::wstring(1, static_cast<wchar_t>(0xD800))},
    {"C", "\xE0\x80\x80", L""},
    {"C", "\xE9", L""},
    {"C", "caf\xE9", L"caf"},
    {"C", "\xC3\xA9\xFF", L""},
    {"C.UTF-8", "\xE9", L""},
    {"C.UTF-8", "caf\xE9!", L"caf!"},
    {"C.UTF-8", "\xC3\xA9\xFF", L"\u00E9"},
    {"C.UTF-8", "\xE0\x81\x81", L"A"},
    {"C.UTF-8", "\xE0\x81\x81\xFF", L""},
    {"C.UTF-8", "a\xE2\x82", L"a"},
};

TEST_F(AssignWideTest, ChoosesAsciiUtf8OrTheLocale) {
  for (const AssignCase& c : kAssignCases) {
    // A missing locale is reported as a failure, yet the remaining cases still run.
    if (!Use(c.locale)) {
      ADD_FAILURE() << "locale " << c.locale << " is not available";
      continue;
    }
    AssignWide(&wide_, c.text);
    // An empty expectation compares the pointer with kEmptyWide, not the contents.
    if (c.expected.empty()) {
      EXPECT_EQ(wide_, kEmptyWide) << c.locale << " " << testing::PrintToString(c.text);
    } else {
      EXPECT_EQ(std::wstring(wide_), c.expected) << c.locale << " " << testing::PrintToString(c.text);
    }
  }
}

// FreeText nulls the pointer for the shared empty text, a heap block, and an already null pointer
// alike.
TEST(TextTest, FreeTextSparesTheSharedEmptyText) {
  char* text = SharedEmptyText();
  FreeText(&text);
  EXPECT_EQ(text, nullptr);
  text = strdup("block");
  FreeText(&text);
  EXPECT_EQ(text, nullptr);
  FreeText(&text);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
