/*
 * Checks the program's own printf-style formatter through its entry points. FormatToBufferV writes
 * into a fixed buffer in narrow or UTF-8 mode, and FormatString writes into a growing wide sink or
 * a stream sink. The wrappers FormatToBuffer, FormatPath, FormatUnbounded, FormatAlloc,
 * FormatAllocW, FormatToStream and ConsolePrint are tested as well. Narrow, Utf8 and Wide format
 * at once inside the NARROW, UTF8 and WIDE macros, and each Case keeps the call's source text so
 * Check can name it on failure. Later tests cover cutting and termination, allocation across
 * inline and block storage, stream sinks that write in 1024-byte pieces and stop on a short write,
 * and console output.
 */
#include "support/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/stream.h"
#include "support/text.h"

namespace {

// Wrappers without the format attribute, so the program's own directives
// (%P, %I64u, %js, ...) can be used.
std::string Narrow(const char* format, ...) {
  // 1024 bytes holds every expected result in these tables, and FormatToBufferV cuts anything
  // longer.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // false selects the narrow mode, in which wide text converts only ASCII in the C locale. Utf8
  // passes true to get UTF-8 instead.
  FormatToBufferV(buffer, sizeof buffer, false, format, args);
  va_end(args);
  return buffer;
}

std::string Utf8(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  FormatToBufferV(buffer, sizeof buffer, true, format, args);
  va_end(args);
  return buffer;
}

std::wstring Wide(const wchar_t* format, ...) {
  // The sink grows as needed, so wide results of any length fit. FormatString returns the number
  // of wide characters, which sizes the string before CopyTo fills it.
  GrowingFormatSink<wchar_t> sink(0);
  va_list args;
  va_start(args, format);
  size_t length = FormatString(&sink, format, args);
  va_end(args);
  std::wstring text(length, L'\0');
  sink.CopyTo(text.data());
  return text;
}

template <typename String>
struct Case {
  const char* call;
  String actual;
  String expected;
};

// #__VA_ARGS__ turns the argument list into the text printed beside a failing case, for example
// "%d|%i|%d", 42, -7, 0.
#define NARROW(expected, ...) Case<std::string>{#__VA_ARGS__, Narrow(__VA_ARGS__), expected}
#define UTF8(expected, ...) Case<std::string>{#__VA_ARGS__, Utf8(__VA_ARGS__), expected}
#define WIDE(expected, ...) Case<std::wstring>{#__VA_ARGS__, Wide(__VA_ARGS__), expected}

template <typename String>
void Check(const std::vector<Case<String>>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.call;
}

// A plain 0 or NULL passed through varargs could arrive as an int. These constants pass a null
// pointer of the type the directive reads.
const char* const kNullText = nullptr;
const wchar_t* const kNullWide = nullptr;
// A code point above 0x10FFFF between two letters.
const wchar_t kBeyondUnicode[] = {L'a', 0x110000, L'b', 0};

TEST(FormatDirectives, Integers) {
  // Values are cut to the length modifier's width before printing, so %hhd of 255 gives -1 and %hu
  // of -1 gives 65535. %.0d of 0 prints no digits, and %5.0d pads that empty result. A negative
  // '*' width left-justifies and a negative '*' precision counts as none. Flags placed after the
  // width or precision, as in %5-d, are still honoured.
  Check<std::string>({
      NARROW("42|-7|0", "%d|%i|%d", 42, -7, 0),
      NARROW("-2147483648|2147483647|0|4294967295", "%d|%i|%u|%u", INT_MIN, INT_MAX, 0u, UINT_MAX),
      NARROW("+5|+5| 5|+5|-5", "%+d|%+ d|% d|% +d|% d", 5, 5, 5, 5, -5),
      NARROW("42   |-0042|  007|   -7", "%-05d|%05d|%05.3d|%5d", 42, -42, 7, -7),
      NARROW("-007||     |", "%.3d|%.0d|%5.0d|", -7, 0, 0),
      NARROW("42   |42   |+42  |007  |", "%0-5d|%5-d|%-+5d|%.3-5d|", 42, 42, 42, 7),
      NARROW("   42|42   |0|007|abc|ab", "%*d|%*d|%.*d|%.*d|%.*s|%.*s", 5, 42, -5, 42, -1, 0, 3, 7, -1, "abc", 2,
             "abc"),
      NARROW("1|-1|1|1|65535", "%hhd|%hhd|%hhu|%hd|%hu", 257, 255, 257, 65537, -1),
      NARROW("-9223372036854775808", "%ld", INT64_MIN),
      NARROW("-9223372036854775808|18446744073709551615", "%lld|%llu", INT64_MIN, UINT64_MAX),
      NARROW("18446744073709551615|-3|-4", "%zu|%qd|%td", SIZE_MAX, int64_t{-3}, int64_t{-4}),
      NARROW("-5000000000|5000000000|-7", "%I64d|%I64u|%I32d", int64_t{-5000000000}, uint64_t{5000000000}, -7),
      NARROW("5000000000|-5000000000|5000000000|12", "%Iu|%D|%U|%ju", uint64_t{5000000000},
             int64_t{-5000000000}, uint64_t{5000000000}, uint64_t{12}),
      NARROW("4294967295|4294967295", "%u|%I32u", -1, -1),
  });
}

TEST(FormatDirectives, OctalAndHex) {
  // %#.0o of 0 still prints a single 0, and %O prints a 64-bit value in octal. %p always pads to
  // 16 hex digits, so width 8 adds nothing. %P adds 0x, and zero padding brings the whole field,
  // prefix included, up to the width.
  Check<std::string>({
      NARROW("10|010|0|010|0|1000000000000000000000", "%o|%#o|%#o|%#.3o|%#.0o|%O", 8, 8, 0, 8, 0,
             uint64_t{1} << 63),
      NARROW("ff|FF|0|0xff|0XFF|0x0000ff", "%x|%X|%#x|%#x|%#X|%#08x", 255, 255, 0, 255, 255, 255),
      NARROW("01A2|    01a2|0x01a2", "%.4X|%8.4x|%#.4x", 0x1a2, 0x1a2, 0x1a2),
      NARROW("ffffffffffffffff|ff", "%llx|%hhx", UINT64_MAX, 0x1ff),
      NARROW("0000000000001234|    1234|0000000000000000", "%p|%8p|%p", uint64_t{0x1234}, uint64_t{0x1234},
             uint64_t{0}),
      NARROW("0x1234|    0x1234|0x00001234|0x0", "%P|%10P|%010P|%P", uint64_t{0x1234}, uint64_t{0x1234},
             uint64_t{0x1234}, uint64_t{0}),
  });
}

TEST(FormatDirectives, TextsAndCharacters) {
  // %s of a null pointer prints (null), which precision can cut. %js escapes the quote, the
  // backslash, \b \t \n \f \r and '/', but passes other control bytes unchanged. An unknown
  // directive such as %y prints its letter with any width, %n prints 'n', and a lone or unfinished
  // trailing directive prints nothing.
  Check<std::string>({
      NARROW("   ab|cd   |", "%5s|%-5s|", "ab", "cd"),
      NARROW("(null)||(nu|ab", "%s|%.0s|%.3s|%.2s", kNullText, kNullText, kNullText, "abc"),
      NARROW("A|  x|x  |", "%c|%3c|%-3c|", 'A', 'x', 'x'),
      NARROW("narrow|wide|wide|W|V", "%hS|%ls|%ws|%lc|%C", "narrow", L"wide", L"wide", L'W', L'V'),
      NARROW("a\\\"b\\\\c", "%js", "a\"b\\c"),
      NARROW("\\b\\t\\n\\f\\r\\/x\x01", "%js", "\b\t\n\f\r/x\x01"),
      NARROW("    a\\\"b|\\\"|", "%8js|%jc|", "a\"b", '"'),
      NARROW("    %|%|y|y  |n|", "%5%|%%|%y|%-3y|%n|"),
      NARROW("abc", "abc%"),
      NARROW("abc", "abc%-5"),
      NARROW("", "%"),
  });
}

// In UTF-8 mode precision counts wide characters, so %.3S keeps three characters in four bytes.
// Width counts output bytes, so %8S adds one space to seven bytes. A code point above 0x10FFFF is
// dropped, and %C of a non-ASCII character prints nothing even in UTF-8 mode. %IS and %jS produce
// UTF-8 in narrow mode as well.
TEST(FormatDirectives, WideTextToNarrow) {
  // The tests run in the C locale: outside UTF-8 mode only ASCII converts.
  Check<std::string>({
      UTF8("Gr\xC3\xBC\xC3\x9F" "e", "%S", L"Grüße"),
      UTF8("Gr|Gr\xC3\xBC", "%.2S|%.3S", L"Grüße", L"Grüße"),
      UTF8(" Gr\xC3\xBC\xC3\x9F" "e|", "%8S|", L"Grüße"),
      UTF8("ab", "%S", kBeyondUnicode),
      UTF8("A||(null)", "%C|%C|%S", L'A', L'ü', kNullWide),
      UTF8("\xC3\xBC\\\"", "%jS", L"ü\""),
      NARROW("Gre|abc", "%S|%S", L"Grüße", L"abc"),
      NARROW("Gr\xC3\xBC\xC3\x9F" "e|Gr\xC3\xBC\xC3\x9F" "e", "%IS|%jS", L"Grüße", L"Grüße"),
      NARROW("", "%C", L'ü'),
  });
}

TEST(FormatDirectives, Floats) {
  // -0.0 keeps its sign, and infinities and NaN print as Inf and NaN under the usual sign and
  // width rules. A precision beyond 17 significant digits is not honoured, as the two long results
  // show.
  Check<std::string>({
      NARROW("1.500000|-3.14|+1.000000|-0001.50", "%f|%.2f|%+f|%08.2f", 1.5, -3.14159, 1.0, -1.5),
      NARROW("1.234568e+04|5.000000E-01", "%e|%E", 12345.678, 0.5),
      NARROW("0.0001|100000|1e+06|1.50000|1e+02|1E-10", "%g|%g|%g|%#g|%.0g|%G", 0.0001, 100000.0, 1e6, 1.5,
             123.0, 1e-10),
      NARROW("Inf|-Inf|  NaN|+Inf", "%f|%e|%5g|%+f", HUGE_VAL, -HUGE_VAL, std::nan(""), HUGE_VAL),
      // At most 17 significant digits.
      NARROW("3.3333333333333331e-01|0.10000000000000001", "%.20e|%.25g", 1.0 / 3, 0.1),
      NARROW("2.500000|-0.000000", "%Lf|%f", 2.5L, -0.0),
  });
}

TEST(FormatDirectives, WideForm) {
  // In the wide form %s and %c take wide arguments, %S, %hs and %C take narrow ones, and %lS
  // forces wide. By its expected result, %.3IS cuts the UTF-8 input after three bytes, so the
  // split sequence yields nothing and only Gr remains. A trailing lone % is dropped.
  Check<std::wstring>({
      WIDE(L"wide|\u00fc|ab", L"%s|%c|%.2ls", L"wide", L'ü', L"abc"),
      WIDE(L"abc|abc|x|a", L"%S|%hs|%lS|%C", "abc", "abc", L"x", 'a'),
      WIDE(L"Gr\u00fc\u00dfe|Gr", L"%IS|%.3IS", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"),
      // Without UTF-8 mode the C locale converts ASCII only.
      WIDE(L"Gr", L"%S", "Gr\xC3\xBC"),
      WIDE(L"   07|ff  |0X1A|1.50", L"%5.2d|%-4x|%#X|%.2f", 7, 255, 26, 1.5),
      WIDE(L"a\\\"b|(null)|   \u00fc", L"%js|%s|%4c", L"a\"b", kNullWide, L'ü'),
      WIDE(L"\u00e9%", L"\u00e9%%%"),
      WIDE(L"-2147483648|0|4294967295|a long wide text, longer than four", L"%d|%u|%u|%s", INT_MIN, 0u, UINT_MAX,
           L"a long wide text, longer than four"),
  });
}

TEST(FormatFixedBuffer, KeepsWhatFitsAndTerminates) {
  char buffer[32];
  FormatToBuffer(buffer, 16, ".%02u", 7);
  EXPECT_STREQ(buffer, ".07");
  // The size counts the terminator: size 4 keeps three characters, size 1 leaves only the
  // terminator, and size 0 writes nothing at all, as the untouched 'Z' below shows.
  FormatToBuffer(buffer, 4, "%s", "abcdef");
  EXPECT_STREQ(buffer, "abc");
  FormatToBuffer(buffer, 6, "%10d", 5);
  EXPECT_STREQ(buffer, "     ");
  FormatToBuffer(buffer, 1, "%s", "abc");
  EXPECT_STREQ(buffer, "");
  // Numbers cut in the middle keep their leading characters.
  FormatToBuffer(buffer, 4, "ab%d", -12345);
  EXPECT_STREQ(buffer, "ab-");
  // Output stops at the limit across directives: 1234567 is cut to five digits and the following
  // 'x' is lost.
  FormatToBuffer(buffer, 6, "%u%s", 1234567u, "x");
  EXPECT_STREQ(buffer, "12345");

  memset(buffer, 'Z', sizeof buffer);
  FormatToBuffer(buffer, 0, "%s", "abc");
  EXPECT_EQ(buffer[0], 'Z');
}

size_t FormatV(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t kept = FormatToBufferV(buffer, size, true, format, args);
  va_end(args);
  return kept;
}

TEST(FormatFixedBuffer, CountsCharactersKept) {
  char buffer[16];
  memset(buffer, 'Z', sizeof buffer);
  // The result is the number of characters kept, four of 'abxyzcd' with size 5. The terminator
  // goes at index 4, so index 5 is left untouched.
  EXPECT_EQ(FormatV(buffer, 5, "ab%scd", "xyz"), 4u);
  EXPECT_STREQ(buffer, "abxy");
  EXPECT_EQ(buffer[5], 'Z');
  // In UTF-8 mode the count is in bytes, and this one wide character becomes two.
  EXPECT_EQ(FormatV(buffer, 16, "%S", L"\u00fc"), 2u);
}

TEST(FormatPath, NullFormatGivesEmptyTextAndEinval) {
  // The buffer starts non-empty so the test can see the null format clear it.
  char buffer[260] = "old";
  errno = 0;
  FormatPath(buffer, nullptr);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(errno, EINVAL);
}

TEST(FormatPath, KeepsAtMost259Characters) {
  std::string longName(300, 'p');
  char buffer[400];
  memset(buffer, 'Z', sizeof buffer);
  // The result is cut to 259 characters plus the terminator, a 260-byte area, although 301
  // characters were produced.
  FormatPath(buffer, "/%s", longName.c_str());
  EXPECT_EQ(strlen(buffer), 259u);
  EXPECT_EQ(buffer[0], '/');
  EXPECT_EQ(buffer[261], 'Z');
}

TEST(FormatUnbounded, WritesEverythingAndReturnsTheLength) {
  std::string text(10000, 'u');
  std::vector<char> buffer(text.size() + 16, 'Z');
  // The return value is the full length, 2 + 1 + 10000. The terminator lands at index 10003 and
  // the byte after it stays 'Z'.
  EXPECT_EQ(FormatUnbounded(buffer.data(), "%d:%s", 12, text.c_str()), text.size() + 3);
  EXPECT_EQ(std::string(buffer.data()), "12:" + text);
  EXPECT_EQ(buffer[text.size() + 4], 'Z');
}

// Lengths around the inline area (1024) and the 4088-byte blocks.
TEST(FormatAlloc, JoinsInlineAreaAndBlocks) {
  for (size_t length : {0, 1023, 1024, 1025, 1024 + 4088, 1024 + 4088 + 1, 1024 + 2 * 4088, 20000}) {
    std::string text;
    // Letters cycle from a to z, so a misplaced or repeated block changes the text and fails the
    // comparison.
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    char* result = nullptr;
    // The result is released with free for every length, including 0.
    EXPECT_EQ(FormatAlloc(&result, "%s", text.c_str()), length);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result), text) << length;
    free(result);
  }
}

TEST(FormatAlloc, ReplacesOwnedTextAndKeepsSharedEmptyText) {
  char* text = strdup("old");
  // text is both the target and both arguments, so its old contents must be read before they are
  // replaced. The result has 7 characters.
  EXPECT_EQ(FormatAlloc(&text, "%s-%s", text, text), 7u);
  EXPECT_STREQ(text, "old-old");
  free(text);

  // Freeing the shared empty text would be caught by the sanitizers.
  text = SharedEmptyText();
  // Formatting into the shared empty text gives a newly allocated result, which is then freed
  // normally.
  EXPECT_EQ(FormatAlloc(&text, "x%d", 1), 2u);
  EXPECT_NE(text, kEmptyText);
  EXPECT_STREQ(text, "x1");
  // An empty result still leaves a non-null text that free accepts.
  EXPECT_EQ(FormatAlloc(&text, "%s", ""), 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST(FormatAllocW, FormatsWideTextsPastTheInlineArea) {
  std::wstring longText(3000, L'\u00e4');
  wchar_t* text = SharedEmptyWide();
  // Three thousand wide characters exceed the inline area. The length 3005 adds the two characters
  // of '5|' and the three of '|ok', and %S takes a narrow argument as in the wide tables.
  EXPECT_EQ(FormatAllocW(&text, L"%d|%s|%S", 5, longText.c_str(), "ok"), longText.size() + 5);
  EXPECT_EQ(std::wstring(text), L"5|" + longText + L"|ok");
  free(text);
}

class FormatStream : public testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X's with a unique name and creates the file, which then exists before
    // the test opens it.
    char pattern[] = "/tmp/format_test_XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_NE(fd, -1);
    close(fd);
    path_ = pattern;
  }
  // TearDown also runs after a failed test body, so the file is removed either way.
  void TearDown() override { unlink(path_.c_str()); }

  std::string ReadFile() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::string path_;
};

TEST_F(FormatStream, WritesAllOutputToAFile) {
  std::string text(3000, 's');
  {
    streams::handle file;
    ASSERT_TRUE(file.Open(streams::handle::kCreate, path_.c_str()));
    FormatToStream(&file, "%s|%d", text.c_str(), 7);
    FormatToStream(&file, "%s", "-end");
    // Flush comes before Close so the text is in the file before ReadFile reads it back.
    file.Flush();
    file.Close();
  }
  EXPECT_EQ(ReadFile(), text + "|7-end");
}

// A stream that takes at most `limit` bytes in all and records each write.
class ShortStream : public CMyStream {
 public:
  explicit ShortStream(size_t limit) : CMyStream(0), limit_(limit) {}
  bool IsOpen() const override { return true; }
  size_t RawRead(void*, size_t) override { return 0; }
  // Each call's requested count is recorded even when only part of it is taken. taken never
  // exceeds what is left of limit_, so received stays within the limit and the subtraction cannot
  // wrap.
  size_t RawWrite(const void* data, size_t count) override {
    writes.push_back(count);
    size_t taken = std::min(count, limit_ - received.size());
    received.append(static_cast<const char*>(data), taken);
    return taken;
  }
  // Truncating and seeking always fail, since the sink tests need only writes.
  bool SetEnd() override { return false; }
  bool RawSeek(int64_t, int64_t*, int) override { return false; }

  std::vector<size_t> writes;
  std::string received;

 private:
  size_t limit_;
};

size_t FormatToSink(FormatSink* sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t count = FormatString(sink, format, args);
  va_end(args);
  return count;
}

TEST(FormatStreamSink, WritesFullBuffersThenTheRemainder) {
  std::string text(2500, 'r');
  // SIZE_MAX / 2 is large enough that every write is taken in full.
  ShortStream stream(SIZE_MAX / 2);
  StreamFormatSink sink(&stream, 0);
  EXPECT_EQ(FormatToSink(&sink, "%s", text.c_str()), 2500u);
  // 2500 characters leave the sink as two full 1024-byte pieces and a remainder of 2500 - 2048 =
  // 452 bytes.
  EXPECT_EQ(stream.writes, (std::vector<size_t>{1024, 1024, 452}));
  EXPECT_EQ(stream.received, text);
}

TEST(FormatStreamSink, ShortWriteStopsFormatting) {
  std::string text(5000, 'r');
  ShortStream stream(1500);
  StreamFormatSink sink(&stream, 0);
  EXPECT_EQ(FormatToSink(&sink, "%s%s", text.c_str(), text.c_str()), 1500u);
  // The first piece is taken whole and the second only for 476 bytes. That short write ends
  // formatting, so no third write happens although 10000 characters were due, and the count
  // returned is the 1500 accepted.
  EXPECT_EQ(stream.writes, (std::vector<size_t>{1024, 1024}));
  EXPECT_EQ(stream.received, text.substr(0, 1500));
}

TEST(ConsolePrint, ReplacesTabsWhileOnAndPrintsNothingWhileOff) {
  SetConsoleEnabled(true);
  testing::internal::CaptureStdout();
  // Tab, vertical tab and form feed become spaces, in the argument text as well, while \r\n passes
  // through unchanged.
  ConsolePrint("a\tb\vc\fd%s\r\n", "e\tf");
  // stdout is flushed so buffered text reaches the capture before it is read.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a b c de f\r\n");

  SetConsoleEnabled(false);
  testing::internal::CaptureStdout();
  ConsolePrint("%s\n", "hidden");
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
