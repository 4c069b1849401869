#include "config/clean_utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using CleanFunction = size_t (*)(char*);

// A copy of text in a heap block that ends right at its terminator and
// starts offset bytes after a 32-byte boundary, so that reading past the
// terminator is caught by the address sanitizer and every block position is
// reachable.
class PlacedText {
 public:
  PlacedText(const std::string& text, size_t offset) : size_(text.size()) {
    void* block = nullptr;
    if (posix_memalign(&block, 32, offset + text.size() + 1) != 0) std::abort();
    block_ = static_cast<char*>(block);
    text_ = block_ + offset;
    std::memcpy(text_, text.data(), text.size());
    text_[text.size()] = 0;
  }
  ~PlacedText() { std::free(block_); }
  PlacedText(const PlacedText&) = delete;
  PlacedText& operator=(const PlacedText&) = delete;

  char* text() { return text_; }
  // The whole buffer, including what lies after a new terminator.
  std::string buffer() const { return std::string(text_, size_ + 1); }

 private:
  size_t size_;
  char* block_;
  char* text_;
};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
    hex += ' ';
  }
  return hex;
}

std::vector<std::pair<const char*, CleanFunction>> Variants() {
  std::vector<std::pair<const char*, CleanFunction>> variants = {
      {"bytes", CleanUtf8Bytes}, {"dispatch", CleanUtf8}};
  if (CpuHasAvx2()) variants.push_back({"avx2", CleanUtf8Avx2});
  return variants;
}

struct RuleCase {
  const char* name;
  std::string input;
  std::string output;
};

// The rule, one case per clause. Each case runs alone and inside ASCII long
// enough to put it in the middle of a 32-byte block.
TEST(CleanUtf8Test, FollowsTheByteRule) {
  const RuleCase cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text\x01\x7f", "plain text\x01\x7f"},
      {"two-byte", "a\xc3\xa9" "b", "a\xc3\xa9" "b"},
      {"smallest of each length", "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80",
       "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80"},
      {"largest of each length", "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
      {"overlong two", "\xc0\xaf" "a\xc1\xbf", "a"},
      {"overlong three", "\xe0\x9f\xbf" "a\xe0\x80\x80", "a"},
      {"overlong four", "\xf0\x8f\xbf\xbf" "a", "a"},
      {"surrogates", "\xed\xa0\x80" "a\xed\xbf\xbf", "a"},
      {"above U+10FFFF", "\xf4\x90\x80\x80" "a\xf5\x80\x80\x80\xf7\xbf\xbf\xbf", "a"},
      {"never lead bytes", "\xf8\x88\x80\x80\x80" "a\xfc\xfd\xfe\xff", "a"},
      {"lone continuations", "\x80" "a\xbf\xbf" "b", "ab"},
      {"broken sequence keeps what follows", "\xe2\x82\x41", "A"},
      {"lead before a sequence", "\xe2\xc3\xa9", "\xc3\xa9"},
      {"lead before a lead", "\xf0\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"cut at the end", "ab\xf0\x9f\x98", "ab"},
      {"cut lead at the end", "ab\xe2", "ab"},
      {"byte after a valid sequence", "\xc3\xa9\xa9", "\xc3\xa9"},
  };
  const std::string before(37, 'p');
  const std::string after(70, 'q');
  for (const RuleCase& c : cases) {
    for (auto [variant, clean] : Variants()) {
      SCOPED_TRACE(std::string(c.name) + " / " + variant);
      for (size_t offset : {0, 5}) {
        PlacedText alone(c.input, offset);
        EXPECT_EQ(clean(alone.text()), c.output.size());
        EXPECT_EQ(std::string(alone.text()), c.output);

        PlacedText padded(before + c.input + after, offset);
        EXPECT_EQ(clean(padded.text()), before.size() + c.output.size() + after.size());
        EXPECT_EQ(std::string(padded.text()), before + c.output + after);
      }
    }
  }
}

TEST(CleanUtf8Test, LeavesTheBytesAfterTheNewTerminator) {
  PlacedText text("a\xff" "bc", 0);
  EXPECT_EQ(CleanUtf8Bytes(text.text()), 3u);
  EXPECT_EQ(text.buffer(), std::string("abc\0\0", 5));
  PlacedText dropped("\x80\x80xy", 0);
  EXPECT_EQ(CleanUtf8(dropped.text()), 2u);
  EXPECT_EQ(dropped.buffer(), std::string("xy\0y\0", 5));
}

TEST(CleanUtf8Test, ProcessorCheckIsStable) {
  EXPECT_EQ(CpuHasAvx2(), CpuHasAvx2());
}

// Pieces the differential buffers are made of: ASCII, valid sequences of
// every length, and every kind of fault.
const char* const kPieces[] = {
    "a", " ", "~", "\x7f", "\x01", "Z",
    "\xc2\x80", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80", "\xe2\x82\xac", "\xe4\xb8\xad",
    "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80",
    "\xf4\x8f\xbf\xbf",
    "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf",
    "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
    "\xf5\x80\x80\x80", "\xf7\xbf\xbf\xbf", "\xf8\x88\x80\x80\x80", "\xfe", "\xff",
    "\xc3", "\xe2", "\xe2\x82", "\xf0", "\xf0\x9f", "\xf0\x9f\x98",
};
constexpr size_t kFirstFault = 18;
constexpr size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);

// Valid text in a few scripts, for buffers that are mostly valid.
const char* const kValidPieces[] = {
    "The quick brown fox ", "caf\xc3\xa9 na\xc3\xafve ", "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe6\x9c\xac",
    "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", "\xd0\x9f\xd1\x80\xd0\xb8", "12345",
};

class CleanUtf8DifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CpuHasAvx2()) GTEST_SKIP() << "this processor has no usable AVX2; only the byte rule runs";
  }

  // Both variants on copies of text placed offset bytes after a boundary
  // must return the same length and leave the same buffer.
  static testing::AssertionResult Agree(const std::string& text, size_t offset) {
    PlacedText bytes(text, offset);
    PlacedText avx2(text, offset);
    size_t bytesLength = CleanUtf8Bytes(bytes.text());
    size_t avx2Length = CleanUtf8Avx2(avx2.text());
    if (bytesLength == avx2Length && bytes.buffer() == avx2.buffer()) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "offset " << offset << ", length " << text.size() << "\ninput:  " << Hex(text)
           << "\nbytes:  " << bytesLength << ": " << Hex(bytes.buffer())
           << "\navx2:   " << avx2Length << ": " << Hex(avx2.buffer());
  }

  std::string RandomPieces(size_t length, size_t firstPiece, size_t pieceCount) {
    std::uniform_int_distribution<size_t> pick(firstPiece, pieceCount - 1);
    std::string text;
    while (text.size() < length) text += kPieces[pick(random_)];
    text.resize(length);
    return text;
  }

  std::string ValidText(size_t length) {
    std::uniform_int_distribution<size_t> pick(0, std::size(kValidPieces) - 1);
    std::string text;
    while (text.size() < length) text += kValidPieces[pick(random_)];
    return text;
  }

  std::mt19937 random_{20240611};
};

TEST_F(CleanUtf8DifferentialTest, EveryLengthAroundTheBlocksAtEveryAlignment) {
  for (size_t offset = 0; offset < 32; ++offset) {
    for (size_t length = 0; length <= 200; ++length) {
      ASSERT_TRUE(Agree(RandomPieces(length, 0, kPieceCount), offset));
    }
  }
}

TEST_F(CleanUtf8DifferentialTest, RandomBytes) {
  std::uniform_int_distribution<size_t> lengths(0, 400);
  std::uniform_int_distribution<int> anyByte(1, 255);
  std::uniform_int_distribution<int> highByte(0x80, 0xff);
  std::uniform_int_distribution<size_t> offsets(0, 31);
  for (int round = 0; round < 3000; ++round) {
    std::string text(lengths(random_), 'x');
    bool high = round % 2 == 1;
    for (char& c : text) c = static_cast<char>(high ? highByte(random_) : anyByte(random_));
    ASSERT_TRUE(Agree(text, offsets(random_)));
  }
}

TEST_F(CleanUtf8DifferentialTest, MostlyValidTextWithFewFaults) {
  std::uniform_int_distribution<size_t> faults(kFirstFault, kPieceCount - 1);
  for (size_t offset : {0, 1, 3, 17, 31}) {
    for (size_t position = 0; position < 160; ++position) {
      // One fault: the write position then trails the read position by only
      // a byte or a few, the narrowest gap the block stores must respect.
      std::string text = ValidText(400);
      text.insert(position, kPieces[faults(random_)]);
      ASSERT_TRUE(Agree(text, offset));
      text.insert(position + 97, kPieces[faults(random_)]);
      ASSERT_TRUE(Agree(text, offset));
    }
  }
}

const char* const kCutSequences[] = {"\xc3", "\xe2", "\xe2\x82", "\xf0", "\xf0\x9f", "\xf0\x9f\x98",
                                     "\xed\xa0", "\xf4\x90", "\xe0\x80"};

TEST_F(CleanUtf8DifferentialTest, SequencesCutAtTheEnd) {
  for (size_t offset : {0, 7, 29}) {
    for (size_t length = 0; length < 130; ++length) {
      for (const char* cut : kCutSequences) {
        std::string text = ValidText(length);
        text.resize(length);
        ASSERT_TRUE(Agree(text + cut, offset));
      }
    }
  }
}

// A sequence open at a block's end followed by long ASCII, which the block
// loop would otherwise take in runs; with and without an earlier drop.
TEST_F(CleanUtf8DifferentialTest, SequencesCutByAscii) {
  std::vector<std::string> pieces(std::begin(kCutSequences), std::end(kCutSequences));
  pieces.insert(pieces.end(), {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"});
  for (size_t offset : {0, 13}) {
    for (size_t position = 0; position < 100; ++position) {
      for (const std::string& piece : pieces) {
        std::string text = std::string(position, 'a') + piece + std::string(300, 'b');
        ASSERT_TRUE(Agree(text, offset));
        ASSERT_TRUE(Agree("\xff" + text, offset));
      }
    }
  }
}

// Long buffers cross the window in which the terminator is searched ahead of
// the blocks; the terminator lands on every position around a window edge.
TEST_F(CleanUtf8DifferentialTest, LongBuffersAcrossTheSearchWindow) {
  for (size_t length = 4000; length < 4300; ++length) {
    ASSERT_TRUE(Agree(ValidText(length).substr(0, length), length % 32));
  }
  std::uniform_int_distribution<size_t> faults(kFirstFault, kPieceCount - 1);
  for (int round = 0; round < 40; ++round) {
    std::string text = ValidText(20000 + 37 * round);
    for (size_t at = 101 * round; at < text.size(); at += 1024) text.insert(at, kPieces[faults(random_)]);
    ASSERT_TRUE(Agree(text, round % 32));
    ASSERT_TRUE(Agree(RandomPieces(9000, 0, kPieceCount), round % 32));
  }
}

}  // namespace
