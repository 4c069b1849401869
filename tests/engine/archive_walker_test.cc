// The archive walk on its own: what is visited, in which order and under
// which path, and how the limits end hostile archives.
#include "tools/engine/archive_walker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/engine/archive_builder.h"
#include "tools/engine/e7_engine.h"

namespace {

using archive_builder::Compressed;
using archive_builder::Make;
using archive_builder::Zip;

// One record per Visit call, in the order the walk makes them: the path exactly as the walker
// names it, and the bytes it was handed.
struct Visited {
  std::string path;
  std::string data;
};

// Records every visit and can end the walk at one chosen path. The base class's clock is left
// alone here; SlowClockVisitor below replaces it.
class RecordingVisitor : public ContentVisitor {
 public:
  // Bytes above 4096 are kept only as that many dots, so a visit of 200000 bytes still shows its
  // size without holding a copy. Tests compare data only where it is small.
  bool Visit(const std::string& path, const uint8_t* data, size_t size) override {
    // Large members are recorded by size only.
    visited.push_back({path, size <= 4096 ? std::string(reinterpret_cast<const char*>(data), size)
                                          : std::string(size, '.')});
    // Returning false asks the walker to stop. With stopAt empty every visit returns true. With
    // stopAt "b.txt" only that one visit returns false, and VisitorEndsTheWalk shows that nothing
    // is visited after it.
    return stopAt.empty() || path != stopAt;
  }
  // Only the paths, in visit order, so each expectation checks both which members were visited and
  // their order.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const Visited& v : visited) paths.push_back(v.path);
    return paths;
  }
  std::vector<Visited> visited;
  std::string stopAt;
};

// Hands the string's bytes to WalkContent without a copy. The content must stay alive for the
// whole call.
WalkOutcome Walk(const std::string& content, const ArchiveLimits& limits, RecordingVisitor* visitor) {
  return WalkContent(reinterpret_cast<const uint8_t*>(content.data()), content.size(), limits, visitor);
}

// Each case expects first a visit of the whole content under the empty path, then its members.
// Members of a nested archive are joined to the outer member's name with '>'. A bare compressed
// stream gets one member named in brackets. Control characters in names show as '?', while "../"
// and a leading '/' are kept as written.
TEST(ArchiveWalkerTest, EveryFormatIsOpenedAndItsMembersNamed) {
  const std::vector<archive_builder::Member> two = {{"docs/a.txt", "alpha"}, {"b.txt", "beta"}};
  const struct {
    const char* what;
    std::string content;
    std::vector<std::string> paths;
  } cases[] = {
      {"zip", Zip(two), {"", "docs/a.txt", "b.txt"}},
      {"tar", Make("tar", "", two), {"", "docs/a.txt", "b.txt"}},
      {"tar.gz", Make("tar", "gzip", two), {"", "docs/a.txt", "b.txt"}},
      {"tar.bz2", Make("tar", "bzip2", two), {"", "docs/a.txt", "b.txt"}},
      {"tar.xz", Make("tar", "xz", two), {"", "docs/a.txt", "b.txt"}},
      {"7z", Make("7z", "", two), {"", "docs/a.txt", "b.txt"}},
      {"gzip", Compressed("gzip", "alpha"), {"", "[gzip]"}},
      {"bzip2", Compressed("bzip2", "alpha"), {"", "[bzip2]"}},
      {"xz", Compressed("xz", "alpha"), {"", "[xz]"}},
      {"cpio, old portable", Make("cpio", "", two), {"", "docs/a.txt", "b.txt"}},
      {"cpio, new", Make("newc", "", two), {"", "docs/a.txt", "b.txt"}},
      {"cpio.zst", Make("newc", "zstd", two), {"", "docs/a.txt", "b.txt"}},
      {"ISO 9660", Make("iso9660", "", two), {"", "docs/a.txt", "b.txt"}},
      {"cab", archive_builder::Cab(two), {"", "docs/a.txt", "b.txt"}},
      {"LHA", archive_builder::Lha(two), {"", "docs/a.txt", "b.txt"}},
      {"tar.zst", Make("tar", "zstd", two), {"", "docs/a.txt", "b.txt"}},
      {"tar.lz4", Make("tar", "lz4", two), {"", "docs/a.txt", "b.txt"}},
      {"tar.lzma", Make("tar", "lzma", two), {"", "docs/a.txt", "b.txt"}},
      {"tar.Z", Make("tar", "compress", two), {"", "docs/a.txt", "b.txt"}},
      {"zstd", Compressed("zstd", "alpha"), {"", "[zstd]"}},
      {"lz4", Compressed("lz4", "alpha"), {"", "[lz4]"}},
      {"lzma", Compressed("lzma", "alpha"), {"", "[lzma]"}},
      {"compress", Compressed("compress", "alpha"), {"", "[compress (.Z)]"}},
      {"uuencoded", Compressed("uuencode", "alpha"), {"", "[uu]"}},
      {"a uuencoded tar.gz", Make("tar", "gzip,uuencode", two), {"", "docs/a.txt", "b.txt"}},
      {"a tar.gz inside a zip", Zip({{"first.txt", "x"}, {"in.tar.gz", Make("tar", "gzip", two)}}),
       {"", "first.txt", "in.tar.gz", "in.tar.gz>docs/a.txt", "in.tar.gz>b.txt"}},
      {"a gzip inside a zip", Zip({{"note.gz", Compressed("gzip", "alpha")}}), {"", "note.gz", "note.gz>[gzip]"}},
      {"a compressed stream that starts like an empty tar", Compressed("gzip", std::string(1024, '\0') + "x"),
       {"", "[gzip]"}},
      {"plain text", "just some text", {""}},
      {"empty", "", {""}},
      {"control characters and traversal in names", Zip({{"../../x\x01y\x7F", "z"}, {"/etc/passwd", "w"}}),
       {"", "../../x?y?", "/etc/passwd"}},
  };
  // A fresh visitor per case, so the paths of one case never carry over into the next.
  for (const auto& test : cases) {
    RecordingVisitor visitor;
    WalkOutcome outcome = Walk(test.content, ArchiveLimits{}, &visitor);
    EXPECT_EQ(visitor.Paths(), test.paths) << test.what;
    EXPECT_EQ(outcome.flags, 0u) << test.what;
    EXPECT_FALSE(outcome.stopped) << test.what;
    // The walk visits the content itself even when it is empty or no archive, as the "empty" and
    // "plain text" cases expect. That is why front() is safe to read after this check.
    ASSERT_FALSE(visitor.visited.empty());
    // Larger contents are recorded as dots, so only small ones can be compared byte for byte.
    if (test.content.size() <= 4096) {
      EXPECT_EQ(visitor.visited.front().data, test.content) << test.what;  // the whole content first
    }
  }

  // The members of a tar.gz reach the visitor unpacked: the plain text, not gzip bytes.
  RecordingVisitor visitor;
  Walk(Make("tar", "gzip", two), ArchiveLimits{}, &visitor);
  ASSERT_EQ(visitor.visited.size(), 3u);
  EXPECT_EQ(visitor.visited[1].data, "alpha");
  EXPECT_EQ(visitor.visited[2].data, "beta");

  // With the limits disabled no archive is opened. A zip then gives one visit of its raw bytes and
  // nothing else.
  ArchiveLimits off;
  off.enabled = false;
  RecordingVisitor plain;
  Walk(Zip(two), off, &plain);
  EXPECT_EQ(plain.Paths(), std::vector<std::string>{""});
}

// Three cuts near the end of the stream: end+2 keeps the backtick line and drops "end", end drops
// both, and end+4 keeps part of the word "end". Each cut must still decode to the full text.
TEST(ArchiveWalkerTest, UuencodedContentWithoutItsEndLineIsStillRead) {
  const std::string encoded = Compressed("uuencode", "alpha beta gamma");
  // The rfind finds the closing lines that libarchive's uuencode writer puts after the data. The
  // ASSERT keeps the substr calls from working with npos.
  const size_t end = encoded.rfind("`\nend");
  ASSERT_NE(end, std::string::npos) << encoded;
  for (const std::string& cut : {encoded.substr(0, end + 2), encoded.substr(0, end), encoded.substr(0, end + 4)}) {
    RecordingVisitor visitor;
    Walk(cut, ArchiveLimits{}, &visitor);
    ASSERT_EQ(visitor.visited.size(), 2u) << cut;
    EXPECT_EQ(visitor.visited[1].path, "[uu]");
    EXPECT_EQ(visitor.visited[1].data, "alpha beta gamma") << cut;
  }
}

// The walk stops right after the visit that returned false, and outcome.stopped says so. c.txt is
// never visited.
TEST(ArchiveWalkerTest, VisitorEndsTheWalk) {
  RecordingVisitor visitor;
  visitor.stopAt = "b.txt";
  WalkOutcome outcome = Walk(Zip({{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}}), ArchiveLimits{}, &visitor);
  EXPECT_EQ(visitor.Paths(), (std::vector<std::string>{"", "a.txt", "b.txt"}));
  EXPECT_TRUE(outcome.stopped);
}

// An archive nested depth times around a member named "bottom.txt".
std::string Nested(int depth) {
  std::string content = "bottom";
  std::string name = "bottom.txt";
  // Each pass wraps the current content in a zip under the current name. For depth 2: pass 0 makes
  // a zip holding bottom.txt, and pass 1 wraps that as level0.zip. The result is
  // level0.zip>bottom.txt, with the outermost member named level(depth-2).zip.
  for (int level = 0; level < depth; ++level) {
    content = Zip({{name, content}});
    name = "level" + std::to_string(level) + ".zip";
  }
  return content;
}

TEST(ArchiveWalkerTest, LimitsEndTheirBranch) {
  const std::string big(200000, 'b');
  struct Case {
    const char* what;
    std::string content;
    ArchiveLimits limits;
    uint32_t flags;
    std::string flagPath;
    std::vector<std::string> paths;
  };
  // Each limit object changes one field from its defaults, so the flag each case expects comes
  // from that one field.
  ArchiveLimits memberLimit;
  memberLimit.maxMemberSize = 1000;
  ArchiveLimits scanLimit;
  scanLimit.maxScanSize = 250000;
  ArchiveLimits filesLimit;
  filesLimit.maxFiles = 2;
  ArchiveLimits depthLimit;
  depthLimit.maxRecursion = 2;
  // flagPath is where the limit was hit, and paths is what the visitor still saw. A zip can skip a
  // member that is too large and go on. A tar.gz must unpack a member to pass over it, so the
  // whole archive ends there. With a 250000-byte scan limit, one.bin and two.bin (200000 bytes
  // each) go past it at two.bin, so three.txt is never reached. A zip states its entry count, so
  // three entries against a limit of 2 are refused before any member is read.
  const Case cases[] = {
      {"a zip passes over a large member and goes on", Zip({{"big.bin", big}, {"after.txt", "x"}}), memberLimit,
       kE8FlagMemberSizeLimit, "big.bin", {"", "after.txt"}},
      {"a compressed tar must unpack to pass over it: the archive ends",
       Make("tar", "gzip", {{"big.bin", big}, {"after.txt", "x"}}), memberLimit, kE8FlagMemberSizeLimit, "big.bin",
       {""}},
      {"a compressed stream larger than the member limit", Zip({{"x.gz", Compressed("gzip", big)}, {"y", "y"}}),
       memberLimit, kE8FlagMemberSizeLimit, "x.gz>[gzip]", {"", "x.gz", "y"}},
      {"total bytes unpacked end the whole walk",
       Zip({{"one.bin", big}, {"inner.zip", Zip({{"two.bin", big}})}, {"three.txt", "3"}}), scanLimit,
       kE8FlagScanSizeLimit, "inner.zip>two.bin", {"", "one.bin", "inner.zip"}},
      {"entries of all archives together", Make("tar", "", {{"a", "1"}, {"b", "2"}, {"c", "3"}}), filesLimit,
       kE8FlagFilesLimit, "c", {"", "a", "b"}},
      {"a zip stating more entries than are left is not opened", Zip({{"a", "1"}, {"b", "2"}, {"c", "3"}}),
       filesLimit, kE8FlagFilesLimit, "", {""}},
      {"nor a zip inside one", Make("tar", "", {{"a", "1"}, {"in.zip", Zip({{"b", "2"}, {"c", "3"}})}}), filesLimit,
       kE8FlagFilesLimit, "in.zip", {"", "a", "in.zip"}},
      {"a zip that fits is opened", Make("tar", "", {{"in.zip", Zip({{"b", "2"}})}}), filesLimit, 0, "",
       {"", "in.zip", "in.zip>b"}},
      {"depth: the deepest member is visited, not opened", Nested(4), depthLimit, kE8FlagRecursionLimit,
       "level2.zip>level1.zip", {"", "level2.zip", "level2.zip>level1.zip"}},
      {"a plain member at the deepest level is no limit", Nested(2), depthLimit, 0, "",
       {"", "level0.zip", "level0.zip>bottom.txt"}},
  };
  // Flags, flag path and visited paths are all checked, so a limit that fires at the wrong place
  // fails even when the flag is right.
  for (const Case& test : cases) {
    RecordingVisitor visitor;
    WalkOutcome outcome = Walk(test.content, test.limits, &visitor);
    EXPECT_EQ(outcome.flags, test.flags) << test.what;
    EXPECT_EQ(outcome.flagPath, test.flagPath) << test.what;
    EXPECT_EQ(visitor.Paths(), test.paths) << test.what;
  }
}

// Every prefix of four archives, from empty up to one byte short, must give no flag other than
// Damaged and never a stopped walk. A crash in any cut ends the test binary.
TEST(ArchiveWalkerTest, DamagedAndEncryptedArchivesGiveAClearResult) {
  const std::string tgz = Make("tar", "gzip", {{"a.txt", std::string(3000, 'a')}, {"b.txt", "b"}});
  const std::string zip = Zip({{"a.txt", std::string(3000, 'a')}, {"b.txt", "b"}});
  // Every cut of each archive: no crash, and a cut that a reader notices
  // says so.
  for (const std::string& whole : {tgz, zip, Make("7z", "", {{"a.txt", "alpha"}}), Compressed("xz", "alpha")}) {
    for (size_t length = 0; length < whole.size(); ++length) {
      RecordingVisitor visitor;
      WalkOutcome outcome = Walk(whole.substr(0, length), ArchiveLimits{}, &visitor);
      EXPECT_EQ(outcome.flags & ~kE8FlagDamaged, 0u) << length;
      EXPECT_FALSE(outcome.stopped);
    }
  }
  RecordingVisitor visitor;
  // Half of a tar.gz must be noticed: Damaged is the only flag, and it is set.
  WalkOutcome outcome = Walk(tgz.substr(0, tgz.size() / 2), ArchiveLimits{}, &visitor);
  EXPECT_EQ(outcome.flags, kE8FlagDamaged);

  // ZipCrypto through libarchive's writer options. The walk must flag the member instead of
  // handing on its bytes.
  const std::string encrypted = Make("zip", "", {{"secret.txt", "hidden"}, {"open.txt", "seen"}},
                                     "zip:encryption=zipcrypt", "password");
  RecordingVisitor encryptedVisitor;
  outcome = Walk(encrypted, ArchiveLimits{}, &encryptedVisitor);
  EXPECT_EQ(outcome.flags, static_cast<uint32_t>(kE8FlagEncrypted));
  EXPECT_EQ(outcome.flagPath, "secret.txt");
  // No visit may carry the encrypted member's plaintext, under any path.
  for (const Visited& v : encryptedVisitor.visited) EXPECT_EQ(v.data.find("hidden"), std::string::npos) << v.path;
}

TEST(ArchiveWalkerTest, MembersThatCannotBeReadAreListedAndTheArchiveGoesOn) {
  using archive_builder::ZipWithFirstMethod;
  // Here the damaged, encrypted and unsupported members are only listed. The archive around them
  // is still walked: b.txt and old.zip>b.txt are visited.
  const std::vector<archive_builder::Member> two = {{"a.bin", std::string(500, 'a')}, {"b.txt", "beta"}};
  const std::string tgz = Make("tar", "gzip", {{"a.txt", std::string(5000, 'a')}, {"b.txt", "b"}});
  const std::string encrypted =
      Make("zip", "", {{"secret.txt", "hidden"}}, "zip:encryption=zipcrypt", "password");
  const struct {
    const char* what;
    std::string content;
    uint32_t flags;
    std::vector<std::string> paths;
    std::vector<std::pair<uint32_t, std::string>> unscanned;
  } cases[] = {
      {"deflate64", ZipWithFirstMethod(two, 9), kE8FlagUnsupported, {"", "b.txt"}, {{kE8FlagUnsupported, "a.bin"}}},
      {"implode", ZipWithFirstMethod(two, 6), kE8FlagUnsupported, {"", "b.txt"}, {{kE8FlagUnsupported, "a.bin"}}},
      {"an unknown method number", ZipWithFirstMethod(two, 77), kE8FlagUnsupported, {"", "b.txt"},
       {{kE8FlagUnsupported, "a.bin"}}},
      {"nested in a tar.gz, beside a cut archive and an encrypted one",
       Make("tar", "gzip",
            {{"old.zip", ZipWithFirstMethod(two, 9)}, {"cut.tgz", tgz.substr(0, tgz.size() / 2)},
             {"locked.zip", encrypted}}),
       kE8FlagUnsupported | kE8FlagDamaged | kE8FlagEncrypted,
       {"", "old.zip", "old.zip>b.txt", "cut.tgz", "locked.zip"},
       {{kE8FlagUnsupported, "old.zip>a.bin"}, {kE8FlagDamaged, "cut.tgz"},
        {kE8FlagEncrypted, "locked.zip>secret.txt"}}},
  };
  for (const auto& test : cases) {
    RecordingVisitor visitor;
    WalkOutcome outcome = Walk(test.content, ArchiveLimits{}, &visitor);
    EXPECT_EQ(outcome.flags, test.flags) << test.what;
    EXPECT_EQ(visitor.Paths(), test.paths) << test.what;
    // Converted to (flag, path) pairs so the order of unscanned places is compared as well as
    // their contents.
    std::vector<std::pair<uint32_t, std::string>> unscanned;
    for (const UnscannedPlace& place : outcome.unscanned) unscanned.push_back({place.flag, place.path});
    EXPECT_EQ(unscanned, test.unscanned) << test.what;
    EXPECT_EQ(outcome.unscannedCount, test.unscanned.size()) << test.what;
  }

  // Many places: the first ones are kept, all are counted.
  std::vector<archive_builder::Member> many;
  // Forty members, each holding one unsupported member. All forty are counted, but only the first
  // kE8MaxUnscanned are kept, in walk order. So the last one kept is
  // m(kE8MaxUnscanned-1).zip>a.bin.
  for (int i = 0; i < 40; ++i) many.push_back({"m" + std::to_string(i) + ".zip", ZipWithFirstMethod(two, 9)});
  RecordingVisitor visitor;
  WalkOutcome outcome = Walk(Zip(many), ArchiveLimits{}, &visitor);
  EXPECT_EQ(outcome.unscannedCount, 40u);
  ASSERT_EQ(outcome.unscanned.size(), kE8MaxUnscanned);
  EXPECT_EQ(outcome.unscanned.back().path, "m" + std::to_string(kE8MaxUnscanned - 1) + ".zip>a.bin");
}

// A zip of one member whose end records state entries entries: a zip64
// end record and its locator before the plain one, which says 0xFFFF.
std::string ZipClaiming(uint64_t entries) {
  // The zip64 record and its locator are placed just before the plain end record, so the locator's
  // offset below is where that record starts.
  std::string zip = Zip({{"a.txt", "alpha"}});
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  auto put = [](std::string* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
  };
  std::string end64 = "PK\x06\x06";
  // 44 is the size of the fields that follow: 2 + 2 + 8 + 8 + 8 + 8 + 8.
  put(&end64, 44, 8);                  // size of the rest of the record
  put(&end64, 45, 2);                  // made by
  put(&end64, 45, 2);                  // needed
  put(&end64, 0, 8);                   // disks
  put(&end64, entries, 8);             // entries on this disk
  put(&end64, entries, 8);             // entries
  put(&end64, 0, 8);                   // central directory size
  put(&end64, 0, 8);                   // and offset
  std::string locator = "PK\x06\x07";
  put(&locator, 0, 4);
  // The offset of the zip64 record. Since the content before it is zip.substr(0, end), that offset
  // is end.
  put(&locator, end, 8);               // where the zip64 record is
  put(&locator, 1, 4);
  std::string plain = zip.substr(end);
  // Bytes 8 to 11 of the plain end record are its two 16-bit entry counts. Setting them to 0xFFFF
  // sends a reader to the zip64 record for the real count.
  plain[8] = plain[9] = plain[10] = plain[11] = '\xFF';
  return zip.substr(0, end) + end64 + locator + plain;
}

TEST(ArchiveWalkerTest, AZipStatingMoreEntriesThanTheLimitIsRefusedUnread) {
  ArchiveLimits limits;
  // The expected flag shows that all three counts are more than the default limits allow. The
  // largest needs more than 32 bits. Each is refused before any member is visited.
  for (uint64_t entries : {uint64_t{10001}, uint64_t{1900000}, uint64_t{1} << 40}) {
    RecordingVisitor visitor;
    WalkOutcome outcome = Walk(ZipClaiming(entries), limits, &visitor);
    EXPECT_EQ(outcome.flags, static_cast<uint32_t>(kE8FlagFilesLimit)) << entries;
    EXPECT_EQ(visitor.Paths(), std::vector<std::string>{""}) << entries;
  }
  // The same record stating what the zip holds is read as usual.
  RecordingVisitor visitor;
  // Only the absence of the files-limit flag is checked for a count of 1.
  WalkOutcome outcome = Walk(ZipClaiming(1), limits, &visitor);
  EXPECT_EQ(outcome.flags & kE8FlagFilesLimit, 0u);
  // A zip64 locator in content shorter than a zip64 record (found by the
  // fuzz target: it was read past the content's end).
  const std::string shortLocator(
      "\x37\x7A\xBC\xAF\x27\x1C\x50\x4B\x06\x07\x51\x00\x52\x00\x00\x6B\x7E\x00\x00\x00\x00\x00\x00\x00"
      "\x2A\x68\x50\x4B\x05\x06\x9B\xCD\x73\x5B\x20\x15\x01\x8B\x06\xDD\x01\x00\x20\x80\x31\x81\x00\x00",
      48);
  RecordingVisitor shortVisitor;
  Walk(shortLocator, limits, &shortVisitor);
  // Only the content itself is visited, with no member, and the walk must end without reading
  // outside the 48 bytes.
  EXPECT_EQ(shortVisitor.Paths(), std::vector<std::string>{""});
  // Plain content that happens to hold the record's mark is no zip.
  RecordingVisitor plain;
  // The end-record mark inside text alone sets no flag.
  outcome = Walk("text PK\x05\x06 and more text after it", limits, &plain);
  EXPECT_EQ(outcome.flags, 0u);
}

// A visitor whose clock moves a second each time it is read.
class SlowClockVisitor : public RecordingVisitor {
 public:
  // Each read of the clock is one second later than the last. With maxScanTimeMs 5000 the time
  // runs out after about five reads. The test leaves open how many reads each member takes, so it
  // allows 2 to 7 visits.
  std::chrono::steady_clock::time_point Now() override { return start_ + std::chrono::seconds(reads_++); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int reads_ = 0;
};

TEST(ArchiveWalkerTest, AScanPastItsTimeEndsFlagged) {
  std::vector<archive_builder::Member> members;
  for (int i = 0; i < 20; ++i) members.push_back({"m" + std::to_string(i), "x"});
  ArchiveLimits limits;
  limits.maxScanTimeMs = 5000;
  SlowClockVisitor visitor;
  WalkOutcome outcome = Walk(Make("tar", "gzip", members), limits, &visitor);
  EXPECT_EQ(outcome.flags, static_cast<uint32_t>(kE8FlagTimeLimit));
  EXPECT_GT(visitor.visited.size(), 1u);
  EXPECT_LT(visitor.visited.size(), 8u);
  // With time enough the same clock lets the whole archive through.
  limits.maxScanTimeMs = 1000000;
  SlowClockVisitor patient;
  outcome = Walk(Make("tar", "gzip", members), limits, &patient);
  EXPECT_EQ(outcome.flags, 0u);
  // 21 visits: the content itself plus its 20 members, once time is no limit.
  EXPECT_EQ(patient.visited.size(), 21u);
}

// Runs the walk of content in a child process and reports its outcome, the
// child's peak memory and the time taken.
struct ChildWalk {
  // Flags of the child's walk.
  uint32_t flags = 0;
  // bytesUnpacked shifted right by 20, so it rounds down to whole MiB.
  uint64_t unpackedMiB = 0;
  // ru_maxrss minus the resident size the parent had just before the fork.
  long peakKiB = 0;  // above what the child started with
  // Wall time from before the fork until the child has been reaped.
  double seconds = 0;
};

// The resident size of this process in KiB, which a child starts with.
long ResidentKiB() {
  // On failure to open or parse statm it returns 0. peakKiB is then the child's whole peak.
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(statm);
  // statm's second field counts resident pages. With 4096-byte pages, 1000 pages give 1000 × 4 =
  // 4000 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The walk runs in a forked child, so the memory a bomb makes the walker use is measured apart
// from this test binary.
ChildWalk WalkInChild(const std::string& content, const ArchiveLimits& limits) {
  const long startKiB = ResidentKiB();
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // The child reports through the pipe and leaves with _exit. The child's exit status shows
  // whether the whole report was written.
  if (pid == 0) {
    class Discard : public ContentVisitor {
      bool Visit(const std::string&, const uint8_t*, size_t) override { return true; }
    } visitor;
    WalkOutcome outcome =
        WalkContent(reinterpret_cast<const uint8_t*>(content.data()), content.size(), limits, &visitor);
    // Two 64-bit words: the flags and the MiB unpacked.
    uint64_t report[2] = {outcome.flags, outcome.bytesUnpacked >> 20};
    ssize_t written = write(fds[1], report, sizeof report);
    _exit(written == sizeof report ? 0 : 1);
  }
  // The write end is closed here too. If the child dies without writing, read sees end of file and
  // the EXPECT fails instead of blocking.
  close(fds[1]);
  uint64_t report[2] = {};
  EXPECT_EQ(read(fds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  close(fds[0]);
  int status = 0;
  struct rusage usage = {};
  // wait4 reaps the child and fills in its resource usage, including the peak resident size read
  // below.
  EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ChildWalk result;
  result.flags = static_cast<uint32_t>(report[0]);
  result.unpackedMiB = report[1];
  result.peakKiB = usage.ru_maxrss - startKiB;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

TEST(ArchiveWalkerTest, DecompressionBombsAreStoppedByTheLimits) {
  // 4 GiB of zeros as 64 gzip members of 64 MiB each, one after another (a
  // gzip reader joins them), in about 4 MB.
  const std::string member = Compressed("gzip", std::string(64u << 20, '\0'));
  std::string gzipBomb;
  // 64 copies of a 64 MiB member give 4 GiB once a gzip reader joins them.
  for (int i = 0; i < 64; ++i) gzipBomb += member;
  // 64 MiB of zeros unpack past 250 times their 65 KB once 16 MB are out.
  // A deep bomb: 40 nested zips. A wide one: each level holds ten copies of
  // the one below, 11110 entries in all.
  std::string wide = Compressed("gzip", std::string(10000, '\0'));
  // Four levels of ten copies each: 10 + 100 + 1000 + 10000 = 11110 entries, above what the files
  // limit allows.
  for (int level = 0; level < 4; ++level) {
    std::vector<archive_builder::Member> copies;
    for (int i = 0; i < 10; ++i) copies.push_back({"copy" + std::to_string(i), wide});
    wide = Zip(copies);
  }
  ArchiveLimits noRatio;
  // A maxRatio of 0 is how these cases turn the ratio check off. The bound below is likewise
  // applied only when maxRatio is not 0.
  noRatio.maxRatio = 0;
  const std::string stream = Compressed("bzip2", std::string(9u << 20, '\0'));
  std::vector<archive_builder::Member> streams;
  // 45 streams of 9 MiB of zeros, 405 MiB in all.
  for (int i = 0; i < 45; ++i) streams.push_back({"s" + std::to_string(i) + ".bz2", stream});
  const std::string manyStreams = Make("tar", "", streams);
  const struct {
    const char* what;
    std::string content;
    ArchiveLimits limits;
    uint32_t flag;
  } cases[] = {
      {"64 MiB of zeros, gzip, default limits", member, ArchiveLimits{}, kE8FlagRatioLimit},
      {"4 GiB of zeros, gzip, default limits", gzipBomb, ArchiveLimits{}, kE8FlagMemberSizeLimit},
      {"4 GiB of zeros, gzip, no ratio limit", gzipBomb, noRatio, kE8FlagMemberSizeLimit},
      {"4 GiB of zeros in a zip, no ratio limit", Zip({{"z.gz", gzipBomb}, {"b.gz", gzipBomb}}), noRatio,
       kE8FlagMemberSizeLimit},
      {"40 nested zips", Nested(40), ArchiveLimits{}, kE8FlagRecursionLimit},
      {"ten copies on each of four levels", wide, noRatio, kE8FlagFilesLimit},
      // Each member unpacks below the floor of its own ratio check; the
      // whole scan's ratio ends it.
      {"45 bzip2 streams of 9 MiB in a tar", manyStreams, ArchiveLimits{}, kE8FlagRatioLimit},
  };
  for (const auto& test : cases) {
    ChildWalk walk = WalkInChild(test.content, test.limits);
    // The expected flag must be among those set. Other limits may fire as well.
    EXPECT_NE(walk.flags & test.flag, 0u) << test.what << ": flags " << walk.flags;
    // The members on the path being unpacked (a 100 MiB member grows in
    // steps, so up to twice that) and the readers, nothing in proportion to
    // what the bomb would unpack.
    EXPECT_LT(walk.peakKiB, 400L << 10) << test.what;
    EXPECT_LE(walk.unpackedMiB, 400u) << test.what;
    if (test.limits.maxRatio != 0) {
      // Unpacked MiB may not pass the content size times maxRatio, plus 11 MiB of slack. For
      // example, 1 MiB of content with a ratio of 100 allows 111 MiB.
      EXPECT_LE(walk.unpackedMiB, test.content.size() * test.limits.maxRatio / (1 << 20) + 11) << test.what;
    }
    // The figures are printed for each case so memory and time can be read from the test log.
    printf("  %-40s %zu bytes: flags %#x, %llu MiB unpacked, peak %ld KiB more, %.2f s\n", test.what,
           test.content.size(), walk.flags, static_cast<unsigned long long>(walk.unpackedMiB), walk.peakKiB,
           walk.seconds);
  }
}

}  // namespace
