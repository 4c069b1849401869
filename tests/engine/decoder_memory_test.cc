// What decoders would need, read from headers, and the walk refusing
// archives whose decoders would pass its budget. The archives are made here:
// with 7z where a format or an encoded header needs it, and with small
// patches to the header fields that state a dictionary or a model size
// (their checksums made right again), so no test needs gigabytes.
#include "tools/engine/decoder_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/common/antivirus_test_file.h"
#include "tests/common/run_program.h"
#include "tests/engine/archive_builder.h"
#include "tools/engine/archive_walker.h"
#include "tools/engine/e7_engine.h"

namespace {

using archive_builder::Compressed;
using archive_builder::Make;
using archive_builder::Zip;

constexpr uint64_t kMiB = 1u << 20;
const char kSevenZip[] = "/usr/bin/7z";

uint32_t Crc(const std::string& data, size_t from, size_t length) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data() + from), static_cast<uInt>(length)));
}

void PutLe32(std::string* data, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*data)[at + i] = static_cast<char>(value >> (8 * i));
}

// An archive 7z makes of one file holding content, with its switches.
std::string SevenZip(const std::vector<std::string>& switches, const std::string& name, const std::string& content) {
  TempFolder folder;
  folder.Write(name, content);
  std::vector<std::string> arguments = {kSevenZip, "a", "-bd", "-y"};
  arguments.insert(arguments.end(), switches.begin(), switches.end());
  arguments.push_back(folder.path() + "/out.arc");  // with an extension, 7z adds none
  arguments.push_back(name);
  ProgramOptions options;
  options.workingDirectory = folder.path();
  const ProgramResult result = RunProgram(kSevenZip, arguments, options);
  EXPECT_EQ(result.status, 0) << result.output;
  return ReadFile(folder.path() + "/out.arc");
}

// A 7z with a plain (unpacked) header whose first coder of the given id
// (three bytes, with five bytes of properties: LZMA or PPMd) has the
// properties' 32-bit field at offset 1 set to value; the header's checksums
// are made right again.
std::string WithCoderField(std::string archive, const std::string& id, uint32_t value) {
  auto read = [&](size_t at, int bytes) {
    size_t number = 0;
    for (int i = bytes - 1; i >= 0; --i) number = number << 8 | static_cast<unsigned char>(archive[at + i]);
    return number;
  };
  const size_t header = 32 + read(12, 4);
  const size_t headerSize = read(20, 4);
  const size_t coder = archive.find("\x23" + id + "\x05", header);
  EXPECT_NE(coder, std::string::npos) << "no such coder in the header";
  if (coder == std::string::npos) return archive;
  PutLe32(&archive, coder + 6, value);
  PutLe32(&archive, 28, Crc(archive, header, headerSize));
  PutLe32(&archive, 8, Crc(archive, 12, 20));
  return archive;
}
const std::string kLzma("\x03\x01\x01", 3);
const std::string kPpmd("\x03\x04\x01", 3);

// A zip whose first member is packed with PPMd and states a model of mib
// MiB.
std::string WithZipPpmdModel(std::string zip, unsigned mib) {
  const size_t data = 30 + static_cast<unsigned char>(zip[26]) + (static_cast<unsigned char>(zip[27]) << 8) +
                      static_cast<unsigned char>(zip[28]) + (static_cast<unsigned char>(zip[29]) << 8);
  EXPECT_EQ(zip[8], 98) << "the first member is not packed with PPMd";
  unsigned word = static_cast<unsigned char>(zip[data]) | static_cast<unsigned char>(zip[data + 1]) << 8;
  word = (word & ~0xFF0u) | ((mib - 1) << 4);
  zip[data] = static_cast<char>(word & 0xFF);
  zip[data + 1] = static_cast<char>(word >> 8);
  return zip;
}

// Text that packs poorly, so 7z keeps the dictionaries and models asked of
// it (it shrinks them to fit small content).
std::string PoorlyPackingText(size_t size) {
  std::string text;
  uint32_t state = 12345;
  while (text.size() < size) {
    state = state * 1103515245 + 12345;
    text.push_back("abcdefghij klmnop\n"[(state >> 16) % 18]);
  }
  return text;
}

// An xz stream whose first block states an LZMA2 dictionary of props (the
// one-byte form: 40 is 4 GiB less one, 28 is 64 MiB, 27 48 MiB); its block header's
// checksum is made right again.
std::string WithXzDictionary(std::string xz, uint8_t props) {
  const size_t block = 12;
  const size_t headerSize = (static_cast<size_t>(xz[block] & 0xFF) + 1) * 4;
  EXPECT_EQ(xz[block + 1], 0) << "a block header with sizes";
  EXPECT_EQ(xz[block + 2], 0x21) << "no LZMA2 filter first";
  xz[block + 4] = static_cast<char>(props);
  PutLe32(&xz, block + headerSize - 4, Crc(xz, block, headerSize - 4));
  return xz;
}

// A zstd frame of one raw block holding data, whose window descriptor
// states a window of 96 MiB (exponent 16, mantissa 4).
std::string ZstdWithLargeWindow(const std::string& data) {
  std::string frame("\x28\xB5\x2F\xFD", 4);
  frame.push_back('\0');     // frame header: a window descriptor follows
  frame.push_back('\x84');   // the window
  const uint32_t block = static_cast<uint32_t>(data.size()) << 3 | 1;  // raw, last
  for (int i = 0; i < 3; ++i) frame.push_back(static_cast<char>(block >> (8 * i)));
  return frame + data;
}

// An LZMA stream of the old format stating a dictionary of dictionary bytes.
std::string LzmaWithDictionary(std::string stream, uint32_t dictionary) {
  PutLe32(&stream, 1, dictionary);
  return stream;
}

std::string Base64Decoded(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string::npos) continue;  // '=' and line breaks
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

class Discard : public ContentVisitor {
 public:
  bool Visit(const std::string& path, const uint8_t*, size_t) override {
    paths.push_back(path);
    return true;
  }
  std::vector<std::string> paths;
};

TEST(DecoderMemoryTest, HeadersTellWhatEachDecoderNeeds) {
  if (access(kSevenZip, X_OK) != 0) GTEST_SKIP() << "7z is not installed";
  const std::string text = PoorlyPackingText(1200000);
  const std::string lzma7z = SevenZip({"-t7z", "-mhc=off", "-m0=LZMA:d=1m"}, "a.txt", text);
  const struct {
    const char* what;
    std::string content;
    uint64_t least;  // the need is at least this
    uint64_t most;   // and at most this
  } cases[] = {
      {"7z, LZMA, 1 MiB dictionary", lzma7z, 1 * kMiB, 2 * kMiB},
      {"7z, LZMA, 4 GiB dictionary", WithCoderField(lzma7z, kLzma, 0xFFFFFFFF), 4095 * kMiB, 4100 * kMiB},
      // 7z shrinks these to the content: 1.5 MiB and a 32 MiB model.
      {"7z, LZMA2, packed header", SevenZip({"-t7z", "-m0=LZMA2:d=2m"}, "a.txt", text), 3 * kMiB / 2, 3 * kMiB},
      {"7z, PPMd, packed header", SevenZip({"-t7z", "-m0=PPMd:mem=64m:o=6"}, "a.txt", text), 32 * kMiB, 33 * kMiB},
      {"7z, BZip2", SevenZip({"-t7z", "-m0=BZip2"}, "a.txt", text), 3 * kMiB, 4 * kMiB},
      {"7z, stored", SevenZip({"-t7z", "-m0=Copy"}, "a.txt", text), 0, 0},
      {"zip, LZMA member", SevenZip({"-tzip", "-mm=LZMA", "-md=4m"}, "a.txt", text), 1 * kMiB, 5 * kMiB},
      {"zip, PPMd member", SevenZip({"-tzip", "-mm=PPMd", "-mmem=64m"}, "a.txt", text), 1 * kMiB, 64 * kMiB},
      {"zip, PPMd member stating 256 MiB",
       WithZipPpmdModel(SevenZip({"-tzip", "-mm=PPMd"}, "a.txt", PoorlyPackingText(5000)), 256), 256 * kMiB, 256 * kMiB},
      {"zip, deflate member", Zip({{"a.txt", text}}), 0, 0},
      {"xz", Compressed("xz", text), 8 * kMiB, 10 * kMiB},
      {"xz, 4 GiB dictionary", WithXzDictionary(Compressed("xz", text), 40), 4095 * kMiB, 4100 * kMiB},
      {"two xz streams, the second costlier", Compressed("xz", text) + WithXzDictionary(Compressed("xz", text), 28),
       64 * kMiB, 66 * kMiB},
      {"bzip2", Compressed("bzip2", text), 3 * kMiB, 4 * kMiB},
      {"zstd, a 96 MiB window", ZstdWithLargeWindow("alpha"), 96 * kMiB, 96 * kMiB},
      {"zstd, a second frame costlier", Compressed("zstd", text) + ZstdWithLargeWindow("alpha"), 96 * kMiB,
       96 * kMiB},
      {"lzma", Compressed("lzma", text), 8 * kMiB, 10 * kMiB},
      {"lzma, a 1 GiB dictionary", LzmaWithDictionary(Compressed("lzma", text), 1u << 30), 1024 * kMiB, 1030 * kMiB},
      {"gzip", Compressed("gzip", text), 0, 0},
      {"plain text", text, 0, 0},
      {"a cut 7z", lzma7z.substr(0, 40), 0, 0},
  };
  for (const auto& test : cases) {
    const uint64_t need = DecoderMemoryNeeded(reinterpret_cast<const uint8_t*>(test.content.data()),
                                              test.content.size(), 64 * kMiB);
    EXPECT_GE(need, test.least) << test.what;
    EXPECT_LE(need, test.most) << test.what;
  }
  // A 7z coder stating no output streams (found by the fuzz target, which
  // it held in a loop): an answer.
  const std::string noOutputs = Base64Decoded(
      "N3q8ryccAAT4rlE+FQAAAAAAAABSAAAAAAAAAAy9M3wBABBoZWxsbyBmdXp6IHdvcmxkCgABBAYAAQkVAAcLCgAB2N6qkZR6ASEhAQAMEQAB"
      "D7AI3AAABQEZDAAAAAAAAAD+/wAAAAAAAAAAAAAAAAAAAAAAAAAAAAB0AHgAdAAAABQKAQCbzXNbIIvdARUGAQAggKSBGQw=");
  EXPECT_EQ(DecoderMemoryNeeded(reinterpret_cast<const uint8_t*>(noOutputs.data()), noOutputs.size(), 64 * kMiB), 0u);
  // Every cut of a packed-header 7z, a zip and an xz: an answer, no crash.
  const std::string small(3000, 's');
  for (const std::string& whole : {SevenZip({"-t7z"}, "a.txt", small), SevenZip({"-tzip", "-mm=LZMA"}, "a.txt", small),
                                   Compressed("xz", small)}) {
    for (size_t length = 0; length < whole.size(); ++length) {
      DecoderMemoryNeeded(reinterpret_cast<const uint8_t*>(whole.data()), length, 64 * kMiB);
    }
  }
}

TEST(DecoderMemoryTest, TheWalkOpensNoArchiveWhoseDecodersWouldPassTheBudget) {
  if (access(kSevenZip, X_OK) != 0) GTEST_SKIP() << "7z is not installed";
  const std::string testFile = AntivirusTestFile();
  const std::string text = PoorlyPackingText(1200000);
  const std::string lzma7z = SevenZip({"-t7z", "-mhc=off", "-m0=LZMA:d=1m"}, "t.com", testFile);
  const std::string ppmd7z = SevenZip({"-t7z", "-mhc=off", "-m0=PPMd"}, "t.com", testFile);
  // Two levels of xz whose dictionaries of 48 MiB each fit alone, not
  // together: the inner one is refused.
  const std::string inner = WithXzDictionary(Compressed("xz", testFile), 27);
  const std::string nested = WithXzDictionary(Make("tar", "xz", {{"inner.xz", inner}}), 27);
  const struct {
    const char* what;
    std::string content;
    uint32_t flags;
    std::vector<std::string> paths;
  } cases[] = {
      {"a 7z within the budget", lzma7z, 0, {"", "t.com"}},
      {"a 7z stating a 4 GiB dictionary", WithCoderField(lzma7z, kLzma, 0xFFFFFFFF), kE8FlagDecoderMemoryLimit, {""}},
      {"a 7z with a 1 GiB PPMd model", WithCoderField(ppmd7z, kPpmd, 1u << 30), kE8FlagDecoderMemoryLimit, {""}},
      {"a 7z with a 32 MiB PPMd model, packed header", SevenZip({"-t7z", "-m0=PPMd:mem=64m"}, "t.txt", text), 0,
       {"", "t.txt"}},
      {"inside a zip", Zip({{"x.7z", WithCoderField(lzma7z, kLzma, 0xFFFFFFFF)}, {"after.txt", "a"}}),
       kE8FlagDecoderMemoryLimit, {"", "x.7z", "after.txt"}},
      {"a zip member packed with a 256 MiB PPMd model",
       WithZipPpmdModel(SevenZip({"-tzip", "-mm=PPMd"}, "t.com", testFile), 256), kE8FlagDecoderMemoryLimit, {""}},
      {"an xz stating a 4 GiB dictionary", WithXzDictionary(Compressed("xz", testFile), 40), kE8FlagDecoderMemoryLimit,
       {""}},
      {"a zstd frame with a 96 MiB window", ZstdWithLargeWindow(testFile), kE8FlagDecoderMemoryLimit, {""}},
      {"an lzma stream stating a 1 GiB dictionary", LzmaWithDictionary(Compressed("lzma", testFile), 1u << 30),
       kE8FlagDecoderMemoryLimit, {""}},
      {"nested decoders count together", nested, kE8FlagDecoderMemoryLimit, {"", "inner.xz"}},
      // libarchive would start the inner stream's decoder itself, unsized.
      {"an xz straight inside an xz", Compressed("xz", Compressed("xz", testFile)), kE8FlagDecoderMemoryLimit, {""}},
      {"an xz straight inside a gzip", Compressed("gzip", Compressed("xz", testFile)), kE8FlagDecoderMemoryLimit,
       {""}},
      {"a gzip straight inside an xz", Compressed("xz", Compressed("gzip", testFile)), 0, {"", "[gzip]"}},
  };
  for (const auto& test : cases) {
    Discard visitor;
    WalkOutcome outcome =
        WalkContent(reinterpret_cast<const uint8_t*>(test.content.data()), test.content.size(), ArchiveLimits{}, &visitor);
    EXPECT_EQ(outcome.flags, test.flags) << test.what;
    EXPECT_EQ(visitor.paths, test.paths) << test.what;
  }
  // A larger budget lets the same nest through.
  ArchiveLimits roomy;
  roomy.maxDecoderMemory = 200 * kMiB;
  Discard visitor;
  WalkOutcome outcome = WalkContent(reinterpret_cast<const uint8_t*>(nested.data()), nested.size(), roomy, &visitor);
  EXPECT_EQ(outcome.flags, 0u);
  EXPECT_EQ(visitor.paths, (std::vector<std::string>{"", "inner.xz", "inner.xz>[xz]"}));
  const std::string zstd = ZstdWithLargeWindow(testFile);
  Discard zstdVisitor;
  outcome = WalkContent(reinterpret_cast<const uint8_t*>(zstd.data()), zstd.size(), roomy, &zstdVisitor);
  EXPECT_EQ(outcome.flags, 0u);
  EXPECT_EQ(zstdVisitor.paths, (std::vector<std::string>{"", "[zstd]"}));
}

}  // namespace
