#include "frontend/instream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using State = InstreamReader::State;

std::string Length(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string Chunk(const std::string& data) {
  return Length(static_cast<uint32_t>(data.size())) + data;
}

const std::string kEnd = Length(0);

// What one read gave: the content, the end state, the total and the bytes
// consumed of the input.
struct Outcome {
  std::string content;
  State state = State::kReading;
  uint64_t total = 0;
  size_t consumed = 0;
  size_t emptyPieces = 0;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "content of " << o.content.size() << " bytes, state " << static_cast<int>(o.state) << ", total "
             << o.total << ", consumed " << o.consumed << ", empty pieces " << o.emptyPieces;
}

// Feeds input in pieces of the given sizes (the last piece takes the rest),
// offering each piece until the reader takes nothing more of it.
Outcome Read(const std::string& input, uint64_t maxSize, const std::vector<size_t>& pieces) {
  InstreamReader reader(maxSize);
  Outcome outcome;
  InstreamSink sink = [&outcome](std::string_view piece) {
    if (piece.empty()) ++outcome.emptyPieces;
    outcome.content.append(piece);
    return true;
  };
  size_t offset = 0;
  for (size_t i = 0; offset < input.size(); ++i) {
    size_t size = i < pieces.size() ? pieces[i] : input.size() - offset;
    size = std::min(size, input.size() - offset);
    size_t used = reader.Feed(std::string_view(input).substr(offset, size), sink);
    EXPECT_LE(used, size);
    outcome.consumed += used;
    offset += size;
    if (used < size) break;  // the read ended inside this piece
  }
  outcome.state = reader.state();
  outcome.total = reader.total();
  return outcome;
}

struct StreamCase {
  const char* name;
  std::string input;
  uint64_t maxSize;
  std::string content;
  State state;
  size_t consumed;
};

std::vector<StreamCase> Cases() {
  const std::string big(70000, 'b');
  const std::string stream = Chunk("hello ") + Chunk("world") + kEnd;
  return {
      {"chunks then the end", stream + "zPING\0"s, 100, "hello world", State::kDone, stream.size()},
      {"only the end", kEnd + "nEND\n", 100, "", State::kDone, 4},
      {"a chunk with a length above 64 KiB", Chunk(big) + kEnd, 100000, big, State::kDone, big.size() + 8},
      {"a length of zero bytes in content", Chunk(std::string("\0\0\0\0", 4)) + kEnd, 100, std::string(4, '\0'),
       State::kDone, 12},
      {"exactly the limit", Chunk("12345") + Chunk("67890") + kEnd, 10, "1234567890", State::kDone, 22},
      {"one byte past the limit", Chunk("12345") + Chunk("678901") + kEnd, 10, "12345", State::kSizeLimitExceeded,
       13},
      {"first chunk past the limit", Chunk("12345678901") + kEnd, 10, "", State::kSizeLimitExceeded, 4},
      {"a declared length past any limit", "\xff\xff\xff\xff" "abc"s, 104857600, "", State::kSizeLimitExceeded, 4},
      {"limit zero", Chunk("a") + kEnd, 0, "", State::kSizeLimitExceeded, 4},
      {"a truncated length", Chunk("abc") + "\0\0"s, 100, "abc", State::kReading, 9},
      {"truncated data", Chunk("abcdef").substr(0, 7), 100, "abc", State::kReading, 7},
      {"no end yet", Chunk("abc"), 100, "abc", State::kReading, 7},
  };
}

TEST(InstreamReaderTest, ReadsInOnePiece) {
  for (const StreamCase& c : Cases()) {
    Outcome expected{c.content, c.state, c.content.size(), c.consumed, 0};
    EXPECT_EQ(Read(c.input, c.maxSize, {}), expected) << c.name;
  }
}

// The same outcome when the input arrives one byte at a time, and when it is
// cut in two or three at every byte boundary.
TEST(InstreamReaderTest, SameOutcomeWhateverTheSplit) {
  for (const StreamCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    if (c.input.size() > 200) continue;  // the long chunk: one byte at a time below
    Outcome whole = Read(c.input, c.maxSize, {});
    EXPECT_EQ(Read(c.input, c.maxSize, std::vector<size_t>(c.input.size(), 1)), whole) << "byte by byte";
    for (size_t first = 0; first <= c.input.size(); ++first) {
      ASSERT_EQ(Read(c.input, c.maxSize, {first}), whole) << "cut at " << first;
      for (size_t second = 0; first + second <= c.input.size(); ++second) {
        ASSERT_EQ(Read(c.input, c.maxSize, {first, second}), whole) << "cut at " << first << " and " << second;
      }
    }
  }
  const StreamCase longCase = Cases()[2];
  EXPECT_EQ(Read(longCase.input, longCase.maxSize, std::vector<size_t>(longCase.input.size(), 1)),
            Read(longCase.input, longCase.maxSize, {}));
}

// The reader holds no content: what it has taken is with the sink before
// Feed returns, so the caller may reuse its buffer.
TEST(InstreamReaderTest, HandsOverEachPieceBeforeReturning) {
  InstreamReader reader(100);
  std::string content;
  InstreamSink sink = [&content](std::string_view piece) {
    content.append(piece);
    return true;
  };
  std::string buffer = Length(6) + "abc";
  EXPECT_EQ(reader.Feed(buffer, sink), 7u);
  EXPECT_EQ(content, "abc");
  buffer = "def";  // the caller's buffer, reused
  EXPECT_EQ(reader.Feed(buffer, sink), 3u);
  EXPECT_EQ(content, "abcdef");
  EXPECT_EQ(reader.state(), State::kReading);
  EXPECT_EQ(reader.Feed(kEnd + "more", sink), 4u);
  EXPECT_EQ(reader.state(), State::kDone);
  // Nothing is taken after the end.
  EXPECT_EQ(reader.Feed(Chunk("x"), sink), 0u);
  EXPECT_EQ(content, "abcdef");
}

TEST(InstreamReaderTest, SinkCanStopTheRead) {
  InstreamReader reader(1000);
  size_t calls = 0;
  InstreamSink refuse = [&calls](std::string_view) {
    ++calls;
    return false;
  };
  std::string input = Chunk("abc") + Chunk("def") + kEnd;
  EXPECT_EQ(reader.Feed(input, refuse), 7u);
  EXPECT_EQ(reader.state(), State::kSinkStopped);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(reader.Feed(input.substr(7), refuse), 0u);
  EXPECT_EQ(calls, 1u);
}

// The limit is checked on the declared length: the data of a chunk that
// would pass it is never handed over, even when it has arrived.
TEST(InstreamReaderTest, LimitStopsBeforeTheData) {
  InstreamReader reader(5);
  std::string content;
  InstreamSink sink = [&content](std::string_view piece) {
    content.append(piece);
    return true;
  };
  EXPECT_EQ(reader.Feed(Chunk("abc") + Length(3), sink), 11u);
  EXPECT_EQ(reader.state(), State::kSizeLimitExceeded);
  EXPECT_EQ(content, "abc");
  EXPECT_EQ(reader.total(), 3u);
  EXPECT_EQ(reader.Feed("def", sink), 0u);
}

}  // namespace
