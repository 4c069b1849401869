/*
 * Tests CMyStream's buffering (read-ahead, pending writes and a shared buffer) and
 * streams::handle, its file-backed form. MemoryStream implements the raw operations over a string
 * and records the size of every raw read, so tests can see what reached the target and when. The
 * parameterized StreamKindTest runs the same reads, writes, seeks, line reads and copies against a
 * file handle and against memory streams with each option set. It compares Target() with the
 * expected bytes, which holds only what has been flushed. The remaining tests check buffer sizes,
 * flush results, ReadAll, and how file handles open, reopen, seek and close.
 */
#include "support/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/text.h"
#include "tests/common/run_program.h"

namespace {

// A stream over a string, so the buffering can be watched from the target's
// side: what reached it, and which raw reads were made.
class MemoryStream : public CMyStream {
 public:
  MemoryStream(uint16_t options, std::string initial) : CMyStream(options), content(std::move(initial)) {}

  bool IsOpen() const override { return true; }

  // The requested count is recorded before clamping, so rawReads shows what the buffering asked
  // for, not what it got. At the end of content a read returns 0.
  size_t RawRead(void* buffer, size_t count) override {
    rawReads.push_back(count);
    size_t got = std::min(count, content.size() - position);
    memcpy(buffer, content.data() + position, got);
    position += got;
    return got;
  }

  size_t RawWrite(const void* data, size_t count) override {
    // writeLimit caps each raw write, so a test can make the target accept fewer bytes than
    // offered.
    size_t taken = std::min(count, writeLimit);
    // A write past the end grows the content. Otherwise bytes are overwritten in place, as in a
    // file.
    if (position + taken > content.size()) content.resize(position + taken);
    content.replace(position, taken, static_cast<const char*>(data), taken);
    position += taken;
    return taken;
  }

  bool SetEnd() override {
    content.resize(position);
    return true;
  }

  bool RawSeek(int64_t offset, int64_t* newPosition, int whence) override {
    // With seekable cleared every seek fails, which is how
    // ReadAllOfUnseekableStreamGivesSharedEmptyText gets a stream that cannot be seeked.
    if (!seekable) return false;
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(position) : static_cast<int64_t>(content.size());
    int64_t target = base + offset;
    // Targets outside 0 to content.size() are refused, so a seek never grows the content.
    if (target < 0 || target > static_cast<int64_t>(content.size())) return false;
    position = static_cast<size_t>(target);
    *newPosition = target;
    return true;
  }

  std::string content;
  size_t position = 0;
  size_t writeLimit = std::numeric_limits<size_t>::max();
  bool seekable = true;
  std::vector<size_t> rawReads;
};

// Collects what it is given, taking at most limit bytes in total.
class StringWriter : public seq::wseq {
 public:
  explicit StringWriter(size_t limit = std::numeric_limits<size_t>::max()) : limit_(limit) {}

  size_t write(const void* data, size_t count) override {
    // data_ never exceeds limit_, so this subtraction cannot wrap. A short return is the signal
    // that makes CopyTo stop.
    size_t taken = std::min(count, limit_ - data_.size());
    data_.append(static_cast<const char*>(data), taken);
    return taken;
  }

  const std::string& data() const { return data_; }

 private:
  size_t limit_;
  std::string data_;
};

std::string Pattern(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  // The same seed always gives the same lowercase text, and different seeds give different text,
  // so misplaced bytes show up.
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

std::string Read(CMyStream& stream, size_t count) {
  std::string text(count, '\0');
  // The text shrinks to what was actually read, so "" means the end of data.
  text.resize(stream.Read(text.data(), count));
  return text;
}

class StreamTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return folder_.path() + "/" + name; }

  std::string MakeFile(const char* name, const std::string& content, mode_t mode = 0644) const {
    std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << content;
    // chmod runs after the file is written, so the requested mode is applied in full whatever the
    // umask removed.
    chmod(path.c_str(), mode);
    return path;
  }

  static std::string FileContent(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  TempFolder folder_;
};

// ---------------------------------------------------------------------------
// The buffered operations, run over every buffer arrangement: a file handle
// and in-memory streams with each set of options.

struct StreamKind {
  const char* name;
  bool file;
  uint16_t options;
};

void PrintTo(const StreamKind& kind, std::ostream* out) { *out << kind.name; }

// Each name is used as the test-name suffix and in failure messages through PrintTo.
const StreamKind kStreamKinds[] = {
    {"FileHandle", true, 7},    {"Unbuffered", false, 0},      {"ReadBuffer", false, 1},
    {"WriteBuffer", false, 2},  {"SeparateBuffers", false, 3}, {"SharedBuffer", false, 7},
};

class StreamKindTest : public StreamTest, public ::testing::WithParamInterface<StreamKind> {
 protected:
  // Each call replaces the previous stream. A file kind rewrites "data" with the content and opens
  // it read-write. A memory kind keeps a raw pointer in memory_ for Target, while stream_ owns the
  // stream.
  CMyStream& Open(const std::string& content) {
    if (GetParam().file) {
      path_ = MakeFile("data", content);
      auto file = std::make_unique<streams::handle>();
      EXPECT_TRUE(file->Open(streams::handle::kReadWrite, path_.c_str()));
      stream_ = std::move(file);
    } else {
      auto memory = std::make_unique<MemoryStream>(GetParam().options, content);
      memory_ = memory.get();
      stream_ = std::move(memory);
    }
    return *stream_;
  }

  // What has reached the target so far.
  std::string Target() const { return GetParam().file ? FileContent(path_) : memory_->content; }

  std::unique_ptr<CMyStream> stream_;
  MemoryStream* memory_ = nullptr;
  std::string path_;
};

struct LineCase {
  const char* name;
  std::string content;
  size_t size;
  // Each call's result is the line length or -1 at the end of data; the text is checked only when
  // the result is not -1.
  std::vector<std::pair<int, std::string>> calls;  // result and text of each call in turn
};

// A piece holds at most size - 1 characters. A line end ("\n", or "\r\n") is removed, and a lone
// '\r' is kept. "ab\r\nd" with size 4 reads the full piece "ab\r" but returns "ab" because "\n"
// follows. In "ab\rcd\n" the '\r' stays because 'c' follows. When a full piece is followed by a
// line end, as "def" in "abcdef\n", that line end is used up, so no empty line follows. Size 1
// returns 0 each time without consuming anything.
const LineCase kLineCases[] = {
    {"CarriageReturnBeforeLineFeed", "ab\r\ncd", 100, {{2, "ab"}, {2, "cd"}, {-1, ""}}},
    {"PiecesOfSizeMinusOne", "abcdef\n", 4, {{3, "abc"}, {3, "def"}, {-1, ""}}},
    {"CarriageReturnEndingFullPiece", "ab\r\nd", 4, {{2, "ab"}, {1, "d"}, {-1, ""}}},
    {"CarriageReturnInsideLongLineKept", "ab\rcd\n", 4, {{3, "ab\r"}, {2, "cd"}, {-1, ""}}},
    {"SizeOneReadsNothing", "ab\n", 1, {{0, ""}, {0, ""}}},
    {"SizeTwo", "a\nb\n", 2, {{1, "a"}, {1, "b"}, {-1, ""}}},
    {"EmptyLines", "\n\r\nx", 100, {{0, ""}, {0, ""}, {1, "x"}, {-1, ""}}},
    {"LoneCarriageReturnKept", "a\rb\n", 100, {{3, "a\rb"}, {-1, ""}}},
    {"FullLastPieceWithoutLineFeed", "abc", 4, {{3, "abc"}, {-1, ""}}},
    {"EmptyData", "", 100, {{-1, ""}}},
};

TEST_P(StreamKindTest, ReadLine) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.name);
    CMyStream& stream = Open(c.content);
    // The 'z' filler makes a missing terminator show up in the string comparison.
    std::vector<char> buffer(c.size, 'z');
    for (const auto& [result, text] : c.calls) {
      ASSERT_EQ(stream.ReadLine(buffer.data(), c.size), result);
      if (result != -1) {
        EXPECT_EQ(std::string(buffer.data()), text);
      }
    }
  }
}

TEST_P(StreamKindTest, LongLinesComeInPiecesOf8191) {
  std::string content = std::string(10000, 'x') + "\n" + std::string(8191, 'y') + "\nend";
  CMyStream& stream = Open(content);
  std::vector<char> buffer(8192);
  // With the 8192-byte buffer, 10000 x's arrive as 8191 and 1809. A line of exactly 8191 arrives
  // whole, with no empty piece after it, and a last line without "\n" is still returned.
  const std::vector<std::string> expected = {std::string(8191, 'x'), std::string(1809, 'x'), std::string(8191, 'y'),
                                             "end"};
  for (const std::string& line : expected) {
    ASSERT_EQ(stream.ReadLongLine(buffer.data()), static_cast<int>(line.size()));
    EXPECT_EQ(std::string(buffer.data()), line);
  }
  EXPECT_EQ(stream.ReadLongLine(buffer.data()), -1);
}

TEST_P(StreamKindTest, WriteAfterReadLandsBehindWhatWasRead) {
  CMyStream& stream = Open("0123456789");
  EXPECT_EQ(Read(stream, 3), "012");
  // The write overwrites bytes 3 and 4 (the read-ahead had already passed them), and reading
  // resumes at 5. The position is then 3 + 2 + 2 = 7.
  EXPECT_EQ(stream.Write("ab", 2), 2u);
  EXPECT_EQ(Read(stream, 2), "56");
  EXPECT_EQ(stream.Seek(0, SEEK_CUR), 7);
  stream.Flush();
  EXPECT_EQ(Target(), "012ab56789");
}

TEST_P(StreamKindTest, WrittenBytesReadBackAfterSeek) {
  CMyStream& stream = Open("0123456789");
  EXPECT_EQ(stream.Write("hello", 5), 5u);
  EXPECT_EQ(stream.Seek(-3, SEEK_CUR), 2);
  // From position 5, seeking back 3 gives 2. The read must merge the pending "llo" with the
  // target's "56".
  EXPECT_EQ(Read(stream, 5), "llo56");
  EXPECT_EQ(stream.Seek(0, SEEK_SET), 0);
  EXPECT_EQ(Read(stream, 100), "hello56789");
  // No Flush is called here, so the test expects the seeks and reads to have written the pending
  // bytes to the target already.
  EXPECT_EQ(Target(), "hello56789");
}

TEST_P(StreamKindTest, SeekMovesWithinAndAroundReadAhead) {
  CMyStream& stream = Open("0123456789");
  EXPECT_EQ(Read(stream, 1), "0");
  // After the 1-byte read the rest sits in read-ahead. Relative seeks forward to 5 and back to 3
  // must land on the right bytes, and a read at 9 returns only "9".
  EXPECT_EQ(stream.Seek(4, SEEK_CUR), 5);
  EXPECT_EQ(Read(stream, 1), "5");
  EXPECT_EQ(stream.Seek(-3, SEEK_CUR), 3);
  EXPECT_EQ(Read(stream, 1), "3");
  EXPECT_EQ(stream.Seek(-1, SEEK_END), 9);
  EXPECT_EQ(Read(stream, 5), "9");
  // -20 from 10 would be before the start, so the seek returns -1 and the position stays at 10.
  EXPECT_EQ(stream.Seek(-20, SEEK_CUR), -1);
  EXPECT_EQ(stream.Seek(0, SEEK_CUR), 10);
}

TEST_P(StreamKindTest, WriteLargerThanBuffer) {
  CMyStream& stream = Open("");
  std::string big = Pattern(200000, 1);
  EXPECT_EQ(stream.Write("head", 4), 4u);
  // 200000 bytes exceed the 65536-byte buffer; the small writes before and after must keep their
  // order around it.
  EXPECT_EQ(stream.Write(big.data(), big.size()), big.size());
  EXPECT_EQ(stream.Write("tail", 4), 4u);
  stream.Flush();
  EXPECT_EQ(Target(), "head" + big + "tail");
}

// Random reads, writes and seeks checked against a plain string with a
// position; sizes reach past the 65536-byte buffers.
TEST_P(StreamKindTest, MatchesModelUnderRandomOperations) {
  std::string model = Pattern(100000, 2);
  CMyStream& stream = Open(model);
  // position never exceeds model.size(): reads clamp it, and every seek target lies within the
  // model.
  size_t position = 0;
  std::mt19937 random(3);
  auto pickSize = [&random] {
    // One size in eight is between 60000 and 139999, so it crosses the buffer size; the rest are
    // between 1 and 300.
    return random() % 8 == 0 ? 60000 + random() % 80000 : 1 + random() % 300;
  };
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    switch (random() % 7) {
      case 0:
      case 1: {
        size_t count = pickSize();
        ASSERT_EQ(Read(stream, count), model.substr(std::min(position, model.size()), count));
        position = std::min(position + count, model.size());
        break;
      }
      case 2:
      case 3: {
        std::string data = Pattern(pickSize(), step);
        ASSERT_EQ(stream.Write(data.data(), data.size()), data.size());
        // A write past the end grows the model, as it grows the target.
        if (position + data.size() > model.size()) model.resize(position + data.size());
        model.replace(position, data.size(), data);
        position += data.size();
        break;
      }
      case 4: {
        int64_t target = random() % (model.size() + 1);
        ASSERT_EQ(stream.Seek(target, SEEK_SET), target);
        position = static_cast<size_t>(target);
        break;
      }
      case 5: {
        int64_t target = random() % (model.size() + 1);
        ASSERT_EQ(stream.Seek(target - static_cast<int64_t>(position), SEEK_CUR), target);
        position = static_cast<size_t>(target);
        break;
      }
      case 6: {
        int64_t back = random() % (model.size() + 1);
        ASSERT_EQ(stream.Seek(-back, SEEK_END), static_cast<int64_t>(model.size()) - back);
        position = model.size() - static_cast<size_t>(back);
        break;
      }
    }
  }
  stream.Flush();
  EXPECT_EQ(Target(), model);
}

TEST_P(StreamKindTest, CopyToRestOfData) {
  std::string content = Pattern(100000, 4);
  CMyStream& stream = Open(content);
  EXPECT_EQ(Read(stream, 10), content.substr(0, 10));
  StringWriter writer;
  // Start -1 means the current position and count -1 means to the end: 100000 - 10 = 99990 bytes.
  // The position is then at the end, so the next Read returns "".
  EXPECT_EQ(stream.CopyTo(writer, -1, -1), 99990);
  EXPECT_EQ(writer.data(), content.substr(10));
  EXPECT_EQ(Read(stream, 1), "");
}

TEST_P(StreamKindTest, CopyToFromPositionRestoresPosition) {
  std::string content = Pattern(100000, 5);
  CMyStream& stream = Open(content);
  EXPECT_EQ(Read(stream, 10), content.substr(0, 10));
  StringWriter writer;
  // With an explicit start, the copy leaves the position where it was (10), so the next read
  // continues from there.
  EXPECT_EQ(stream.CopyTo(writer, 70000, 20000), 20000);
  EXPECT_EQ(writer.data(), content.substr(70000, 20000));
  EXPECT_EQ(Read(stream, 5), content.substr(10, 5));
}

TEST_P(StreamKindTest, CopyToCountFromCurrentPosition) {
  std::string content = Pattern(1000, 6);
  CMyStream& stream = Open(content);
  EXPECT_EQ(Read(stream, 10), content.substr(0, 10));
  StringWriter writer;
  // With start -1 and a count, the position advances by that count: 10 + 100 = 110.
  EXPECT_EQ(stream.CopyTo(writer, -1, 100), 100);
  EXPECT_EQ(writer.data(), content.substr(10, 100));
  EXPECT_EQ(Read(stream, 5), content.substr(110, 5));
}

TEST_P(StreamKindTest, CopyToStopsAtShortWriter) {
  std::string content = Pattern(100000, 7);
  CMyStream& stream = Open(content);
  StringWriter writer(7);
  // The writer takes only 7 bytes, so CopyTo returns 7 and the position moves just 7.
  EXPECT_EQ(stream.CopyTo(writer, -1, -1), 7);
  EXPECT_EQ(writer.data(), content.substr(0, 7));
  EXPECT_EQ(Read(stream, 3), content.substr(7, 3));
}

TEST_P(StreamKindTest, CopyToWritesPendingOutputFirst) {
  CMyStream& stream = Open("0123456789");
  EXPECT_EQ(stream.Write("AB", 2), 2u);
  StringWriter writer;
  // The pending "AB" at offsets 0 and 1 reaches the copy, giving "AB23456789".
  EXPECT_EQ(stream.CopyTo(writer, 0, -1), 10);
  EXPECT_EQ(writer.data(), "AB23456789");
}

TEST_P(StreamKindTest, ReadAtLeavesPositionAndSeesPendingOutput) {
  CMyStream& stream = Open("0123456789");
  EXPECT_EQ(Read(stream, 2), "01");
  EXPECT_EQ(stream.Write("AB", 2), 2u);
  void* block = nullptr;
  void* data = nullptr;
  // Reads 4 bytes at offset 1 into a freshly allocated block without moving the position. The
  // pending "AB" at offsets 2 and 3 shows in the result, and the position stays at 4.
  ASSERT_EQ(stream.ReadAt(1, &data, 4, &block, 0), 4);
  EXPECT_EQ(std::string(static_cast<char*>(data), 4), "1AB4");
  EXPECT_EQ(data, block);
  EXPECT_EQ(Read(stream, 1), "4");

  void* reused = block;
  // Offset -1 means the current position (5), and kReuseBlock hands the same block back. The
  // position is still unchanged afterwards, and the caller frees the block.
  ASSERT_EQ(stream.ReadRange(-1, &data, 4, &block, CMyStream::kReuseBlock), 4);
  EXPECT_EQ(block, reused);
  EXPECT_EQ(std::string(static_cast<char*>(data), 4), "5678");
  EXPECT_EQ(Read(stream, 1), "5");
  free(block);
}

TEST_P(StreamKindTest, AdaptersMoveBytes) {
  CMyStream& stream = Open("hello");
  seq::rstream reader(&stream);
  char buffer[3] = {};
  EXPECT_EQ(reader.read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "hel");
  // Without a write buffer the writer goes straight to the target, so the
  // read-ahead is dropped first.
  ASSERT_EQ(stream.Seek(3, SEEK_SET), 3);
  seq::wstream writer(&stream);
  // "LO!" overwrites offsets 3 and 4 and extends the data by one byte.
  EXPECT_EQ(writer.write("LO!", 3), 3u);
  stream.Flush();
  EXPECT_EQ(Target(), "helLO!");
}

INSTANTIATE_TEST_SUITE_P(AllBuffers, StreamKindTest, ::testing::ValuesIn(kStreamKinds),
                         [](const ::testing::TestParamInfo<StreamKind>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Buffering as the target sees it.

TEST(StreamBufferTest, ReadAheadServesSmallReadsAndLargeReadsGoStraight) {
  MemoryStream stream(7, Pattern(300000, 8));
  // The first small read fills the read-ahead with a single 65536-byte raw read, and the 1000-byte
  // read is served from it with no raw read.
  Read(stream, 10);
  Read(stream, 1000);
  EXPECT_EQ(stream.rawReads, (std::vector<size_t>{65536}));
  // 64526 bytes come from the read-ahead, the remaining 100000 go straight.
  Read(stream, 164526);
  EXPECT_EQ(stream.rawReads, (std::vector<size_t>{65536, 100000}));
}

TEST(StreamBufferTest, WritesWaitForFlush) {
  MemoryStream stream(7, "");
  // Flush returns 0 when nothing is pending, 1 after writing pending bytes, and -1 when the target
  // accepts fewer bytes.
  EXPECT_EQ(stream.Flush(), 0);
  EXPECT_EQ(stream.Write("abcde", 5), 5u);
  EXPECT_EQ(stream.content, "");
  EXPECT_EQ(stream.Flush(), 1);
  EXPECT_EQ(stream.content, "abcde");
  EXPECT_EQ(stream.Flush(), 0);
}

TEST(StreamBufferTest, ShortFlushLosesPendingBytes) {
  MemoryStream stream(7, "");
  stream.writeLimit = 3;
  EXPECT_EQ(stream.Write("abcde", 5), 5u);
  // The target takes only "abc". The flush reports -1 and drops "de", so the next flush has
  // nothing left to write.
  EXPECT_EQ(stream.Flush(), -1);
  EXPECT_EQ(stream.content, "abc");
  EXPECT_EQ(stream.Flush(), 0);
  EXPECT_EQ(stream.content, "abc");
}

TEST(StreamBufferTest, WriteReportsNothingWhenFullBufferWriteIsShort) {
  MemoryStream stream(7, "");
  std::string full(CMyStream::kDefaultBufferSize, 'x');
  EXPECT_EQ(stream.Write(full.data(), full.size()), full.size());
  EXPECT_EQ(stream.content, "");
  stream.writeLimit = 100;
  // The buffer is full, so "y" needs a flush first. That flush lands only 100 bytes, so Write
  // reports 0 and "y" is not written.
  EXPECT_EQ(stream.Write("y", 1), 0u);
  EXPECT_EQ(stream.content, std::string(100, 'x'));
}

TEST(StreamBufferTest, SharedBufferCarriesReadAhead) {
  MemoryStream stream(CMyStream::kReadBuffer | CMyStream::kWriteBuffer, "0123456789");
  EXPECT_EQ(Read(stream, 3), "012");
  // The switch keeps the read-ahead "3456789", so the next read makes no second raw read, and the
  // write then lands at offset 10.
  stream.UseSharedBuffer();
  EXPECT_EQ(Read(stream, 7), "3456789");
  EXPECT_EQ(stream.rawReads.size(), 1u);
  EXPECT_EQ(stream.Write("ab", 2), 2u);
  stream.Flush();
  EXPECT_EQ(stream.content, "0123456789ab");
}

TEST(StreamBufferTest, SharedBufferCarriesPendingOutput) {
  MemoryStream stream(CMyStream::kWriteBuffer, "");
  EXPECT_FALSE(stream.HasReadBuffer());
  EXPECT_EQ(stream.Write("xyz", 3), 3u);
  // The pending "xyz" survives the switch to a shared buffer, which also brings a read buffer.
  stream.UseSharedBuffer();
  EXPECT_TRUE(stream.HasReadBuffer());
  EXPECT_EQ(stream.content, "");
  EXPECT_EQ(stream.Flush(), 1);
  EXPECT_EQ(stream.content, "xyz");
}

TEST(StreamBufferTest, SharedBufferHoldsMoreThanDefault) {
  MemoryStream stream(7, Pattern(300000, 9));
  stream.UseSharedBuffer();
  Read(stream, 1);
  // After the switch, the first read asks for kSharedBufferSize bytes in a single raw read.
  EXPECT_EQ(stream.rawReads, (std::vector<size_t>{CMyStream::kSharedBufferSize}));
}

TEST(StreamBufferTest, ReadAllOfUnseekableStreamGivesSharedEmptyText) {
  MemoryStream stream(7, "data");
  stream.seekable = false;
  char* text = strdup("previous");
  // A stream that cannot seek yields length 0, and the text is replaced by kEmptyText.
  EXPECT_EQ(stream.ReadAll(&text), 0u);
  EXPECT_EQ(text, kEmptyText);
}

// ---------------------------------------------------------------------------
// streams::handle over files.

TEST_F(StreamTest, ReadAllOfEmptyFileGivesSharedEmptyText) {
  streams::handle file;
  ASSERT_TRUE(file.Open(streams::handle::kReadOnly, MakeFile("empty", "").c_str()));
  char* text = strdup("previous");
  EXPECT_EQ(file.ReadAll(&text), 0u);
  EXPECT_EQ(text, kEmptyText);
}

TEST_F(StreamTest, ReadAllReplacesPreviousTextFromStart) {
  streams::handle file;
  ASSERT_TRUE(file.Open(streams::handle::kReadOnly, MakeFile("text", "hello world").c_str()));
  EXPECT_EQ(Read(file, 3), "hel");
  char* text = strdup("previous");
  // ReadAll reads from the start whatever the position (3 here) and replaces the previous text
  // with the 11 bytes.
  EXPECT_EQ(file.ReadAll(&text), 11u);
  EXPECT_STREQ(text, "hello world");
  free(text);
}

TEST_F(StreamTest, ReadAllOfLargeFileIntoSharedEmptyText) {
  std::string content = Pattern(300000, 10);
  streams::handle file;
  ASSERT_TRUE(file.Open(streams::handle::kReadOnly, MakeFile("large", content).c_str()));
  // Starting from the shared empty text, ReadAll puts a new allocation in text, which the caller
  // frees.
  char* text = SharedEmptyText();
  ASSERT_EQ(file.ReadAll(&text), content.size());
  EXPECT_EQ(std::string(text), content);
  free(text);
}

TEST_F(StreamTest, DirectoryRefusedWithENOENT) {
  for (int mode : {streams::handle::kReadOnly, streams::handle::kReadWriteOrRead}) {
    SCOPED_TRACE(mode);
    streams::handle file;
    errno = 0;
    // A directory is refused in both read modes, errno is ENOENT, and the handle stays closed.
    EXPECT_FALSE(file.Open(mode, folder_.path().c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(file.IsOpen());
  }
}

TEST_F(StreamTest, CreateModeTruncatesAndSets0644WhateverTheUmask) {
  struct Case {
    const char* name;
    bool exists;
  };
  for (const Case& c : {Case{"existing", true}, Case{"new", false}}) {
    SCOPED_TRACE(c.name);
    std::string path = c.exists ? MakeFile(c.name, "old content", 0600) : Path(c.name);
    streams::handle file;
    // A umask of 077 would remove the group and other bits, so 0644 on the result shows the mode
    // is set explicitly. The existing 0600 file must also be truncated to 0 bytes and opened
    // write-only.
    mode_t savedMask = umask(077);
    bool opened = file.Open(streams::handle::kCreate, path.c_str());
    umask(savedMask);
    ASSERT_TRUE(opened);
    struct stat status;
    ASSERT_EQ(fstat(file.descriptor(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(fcntl(file.descriptor(), F_GETFL) & O_ACCMODE, O_WRONLY);
  }
}

TEST_F(StreamTest, OpenedDescriptorsAreCloseOnExec) {
  std::string path = MakeFile("data", "x");
  // Every open mode from 1 to 4 must give a close-on-exec descriptor.
  for (int mode : {1, 2, 3, 4}) {
    SCOPED_TRACE(mode);
    streams::handle file;
    ASSERT_TRUE(file.Open(mode, path.c_str()));
    EXPECT_TRUE(fcntl(file.descriptor(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST_F(StreamTest, ReadWriteOrReadOpensWritableFileReadWrite) {
  streams::handle file;
  ASSERT_TRUE(file.Open(streams::handle::kReadWriteOrRead, MakeFile("data", "x").c_str()));
  EXPECT_EQ(fcntl(file.descriptor(), F_GETFL) & O_ACCMODE, O_RDWR);
}

// Root opens any file read-write, so the check runs in a child that has
// given up root for the unprivileged user.
TEST_F(StreamTest, ReadWriteOrReadFallsBackOnReadOnlyFile) {
  std::string path = MakeFile("readonly", "r", 0444);
  // The file is 0444, and the folder must be searchable by user 65534. The child gives up root
  // when it has it (exit 10 if that fails), then checks that the open succeeded read-only and that
  // reading works.
  ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        streams::handle file;
        if (!file.Open(streams::handle::kReadWriteOrRead, path.c_str())) _exit(1);
        if ((fcntl(file.descriptor(), F_GETFL) & O_ACCMODE) != O_RDONLY) _exit(2);
        char c = 0;
        if (file.Read(&c, 1) != 1 || c != 'r') _exit(3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StreamTest, FailedOpenLeavesHandleClosed) {
  std::string path = MakeFile("data", "0123");
  streams::handle file;
  ASSERT_TRUE(file.Open(streams::handle::kReadWrite, path.c_str()));
  int previous = file.descriptor();
  EXPECT_EQ(file.Write("ab", 2), 2u);
  errno = 0;
  // The failed reopen writes the pending "ab" over "01", closes the old descriptor, sets errno to
  // ENOENT, and leaves the handle closed without creating the missing file.
  EXPECT_FALSE(file.Open(streams::handle::kReadWrite, Path("missing").c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.descriptor(), -1);
  EXPECT_EQ(fcntl(previous, F_GETFD), -1);
  EXPECT_EQ(FileContent(path), "ab23");
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
}

TEST_F(StreamTest, ReopenForgetsReadAheadOfPreviousFile) {
  streams::handle file;
  ASSERT_TRUE(file.Open(streams::handle::kReadOnly, MakeFile("first", "first file").c_str()));
  EXPECT_EQ(Read(file, 2), "fi");
  ASSERT_TRUE(file.Open(streams::handle::kReadOnly, MakeFile("second", "second file").c_str()));
  // The read-ahead from the first file must not leak into reads of the second.
  EXPECT_EQ(Read(file, 100), "second file");
}

TEST_F(StreamTest, DestructorWritesPendingOutput) {
  std::string path = MakeFile("data", "");
  {
    streams::handle file;
    ASSERT_TRUE(file.Open(streams::handle::kReadWrite, path.c_str()));
    EXPECT_EQ(file.Write("kept", 4), 4u);
  }
  EXPECT_EQ(FileContent(path), "kept");
}

TEST_F(StreamTest, SetEndCutsAtCurrentPosition) {
  std::string path = MakeFile("data", "0123456789");
  streams::handle file;
  ASSERT_TRUE(file.Open(streams::handle::kReadWrite, path.c_str()));
  ASSERT_EQ(file.Seek(4, SEEK_SET), 4);
  // The file is cut at the current position, 4.
  EXPECT_TRUE(file.SetEnd());
  EXPECT_EQ(FileContent(path), "0123");
}

TEST_F(StreamTest, RawSeekNeverLeavesTheFile) {
  struct Case {
    int64_t offset;
    int whence;
    bool ok;
    int64_t newPosition;
    off_t filePosition;
  };
  // Every case starts at offset 50 in a 100-byte file. A target past the end is accepted but
  // leaves the descriptor at the end (100). A target before the start, or past the end through
  // SEEK_END, fails and leaves it at 50.
  const Case cases[] = {
      {5000, SEEK_SET, true, 0, 100}, {40, SEEK_SET, true, 40, 40},  {100, SEEK_SET, true, 100, 100},
      {-1, SEEK_SET, false, 0, 50},   {30, SEEK_CUR, true, 80, 80},  {-10, SEEK_CUR, true, 40, 40},
      {51, SEEK_CUR, true, 0, 100},   {1, SEEK_END, false, 0, 50},   {-10, SEEK_END, true, 90, 90},
      {0, SEEK_END, true, 100, 100},  {-101, SEEK_END, false, 0, 50},
  };
  std::string path = MakeFile("hundred", std::string(100, 'h'));
  streams::handle file;
  ASSERT_TRUE(file.Open(streams::handle::kReadWrite, path.c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.whence));
    // Resetting the descriptor to 50 makes each case independent of the one before.
    ASSERT_EQ(lseek(file.descriptor(), 50, SEEK_SET), 50);
    int64_t newPosition = 0;
    ASSERT_EQ(file.RawSeek(c.offset, &newPosition, c.whence), c.ok);
    if (c.ok) {
      EXPECT_EQ(newPosition, c.newPosition);
    }
    EXPECT_EQ(lseek(file.descriptor(), 0, SEEK_CUR), c.filePosition);
  }
  // No seek grew the file.
  EXPECT_EQ(std::filesystem::file_size(path), 100u);
}

}  // namespace
