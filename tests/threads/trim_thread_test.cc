/*
 * Tests the trim thread's pieces bottom up. They cover the bounded list that keeps the oldest file
 * records, the building of the wildcard pattern, bzip2 compression of a single file, compression
 * of all but the ten newest plain files, deletion of the oldest files under a size limit, and the
 * full cycle over the three configured log folders. The TrimTest fixture builds files in a fresh
 * temporary folder and sets their modification times, so each test fixes the age order that the
 * code under test sorts by. TrimCycleTest also saves the global server configuration before each
 * test and restores it afterwards, because the cycle and the thread read their folders and limits
 * from it.
 */
#include "threads/trim_thread.h"

#include <bzlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/server_config.h"
#include "tests/common/run_program.h"
#include "tests/common/wait_until.h"
#include "threads/compress_bz2.h"

namespace {

namespace fs = std::filesystem;

// Seconds since 1970 of the oldest test file; file i is kBaseTime + i * 60.
constexpr time_t kBaseTime = 1700000000;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string Decompress(const std::string& compressed, size_t expectedSize) {
  // One byte more than expected lets an output of exactly the expected size fit, and makes an
  // output one byte too long show up as a mismatch rather than a full buffer.
  std::string out(expectedSize + 1, '\0');
  unsigned length = static_cast<unsigned>(out.size());
  // length goes in as the buffer's capacity and comes back as the number of bytes written; the
  // last two arguments choose the normal, non-verbose decompressor.
  int result = BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(compressed.data()),
                                          static_cast<unsigned>(compressed.size()), 0, 0);
  // The error marker can never equal generated log text, so a failure shows in the comparison with
  // the bzip2 code.
  if (result != BZ_OK) return "<bzip2 error " + std::to_string(result) + ">";
  out.resize(length);
  return out;
}

// Log-like text of about size bytes whose content depends on seed.
std::string LogText(size_t size, unsigned seed) {
  std::string text;
  // Each seed gives a different starting state, so LogText(1000, 3) and LogText(1000, 4) differ
  // while each can be rebuilt exactly by a later check.
  unsigned state = seed * 2654435761u + 1;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    char line[128];
    // Time, file number and verdict come from different bits of the same state, and the lowest bit
    // picks the verdict.
    snprintf(line, sizeof line, "[12.03.2024 10:%02u:%02u] scan of /srv/data/file%u.bin: %s\n",
             (state >> 8) % 60, (state >> 16) % 60, state % 100000,
             (state & 1) ? "clean" : "infected with Test.Sample");
    text += line;
  }
  // Cuts the last line short where needed, so the text is exactly size bytes long and may end
  // mid-line.
  text.resize(size);
  return text;
}

// A missing file gives -1, which no expected kBaseTime-based time equals, so the check fails
// instead of passing by chance.
time_t ModificationSeconds(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mtime : -1;
}

// Each test gets its own temporary folder, so files from one test never count towards another
// test's limits or the ten kept files.
class TrimTest : public ::testing::Test {
 protected:
  // Writes content to root/name (folders created) with the given times.
  std::string Put(const std::string& name, const std::string& content, time_t modified,
                  time_t accessed = 0) {
    std::string path = root_ + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    // utimensat takes the access time first and the modification time second; an accessed value of
    // 0 means the same as modified.
    timespec times[2] = {{accessed != 0 ? accessed : modified, 0}, {modified, 0}};
    // Times are set after the write, since writing would otherwise move the modification time to
    // now.
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  // count plain files "<prefix>.<i>" (i from 0, oldest first) of size bytes.
  void PutSeries(const std::string& prefix, int count, size_t size = 1000) {
    // File i is modified at kBaseTime + i * 60 and holds LogText(size, i), so ".0" is the oldest
    // and any file's expected content can be rebuilt, e.g. ".5" at kBaseTime + 300.
    for (int i = 0; i < count; ++i) {
      Put(prefix + "." + std::to_string(i), LogText(size, i), kBaseTime + i * 60);
    }
  }

  // Lists only the direct entries of a folder, including subfolders, pipes and links, so a test
  // sees exactly what was left at that level.
  std::set<std::string> Names(const std::string& folder = "") const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ + folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  uint64_t TotalSize() const {
    uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
    }
    return total;
  }

  std::string Pattern(const std::string& folder = "") const { return root_ + folder + "*"; }

  TempFolder folder_;
  // folder_ is declared before root_ and so is built first, which this initializer relies on.
  const std::string root_ = folder_.path() + "/";
};

// Reduces the list to its paths in oldest-first order, so a whole result can be compared with one
// expected vector.
std::vector<std::string> Paths(const OldestFileList& list) {
  std::vector<std::string> paths;
  for (const FileRecord& record : list.OldestFirst()) paths.push_back(record.path);
  return paths;
}

TEST(OldestFileListTest, KeepsTheOldestRecords) {
  struct Offer {
    const char* path;
    int64_t time;
  };
  struct Case {
    const char* what;
    size_t capacity;
    std::vector<Offer> offers;
    std::vector<std::string> oldestFirst;
  };
  // In "full: the newest is dropped", b (20) arrives when a (10) and c (30) fill the list, so c as
  // the newest leaves; the equal-time cases show that a record offered later ranks as older than
  // an earlier one with the same time.
  const Case cases[] = {
      {"below capacity, sorted by time", 4, {{"c", 30}, {"a", 10}, {"b", 20}}, {"a", "b", "c"}},
      {"full: the newest is dropped", 2, {{"a", 10}, {"c", 30}, {"b", 20}}, {"a", "b"}},
      {"full: a newer record is refused", 2, {{"a", 10}, {"b", 20}, {"c", 30}}, {"a", "b"}},
      {"equal times: the later offered counts as older", 3, {{"x", 5}, {"y", 5}, {"z", 5}},
       {"z", "y", "x"}},
      {"full, equal to the newest: replaces it", 2, {{"a", 10}, {"b", 20}, {"c", 20}}, {"a", "c"}},
      {"capacity 0 keeps nothing", 0, {{"a", 1}}, {}},
  };
  for (const Case& c : cases) {
    OldestFileList list(c.capacity);
    // The size argument is 1 throughout; only times and offer order decide what is kept.
    for (const Offer& offer : c.offers) list.Offer(offer.path, offer.time, 1);
    EXPECT_EQ(Paths(list), c.oldestFirst) << c.what;
  }
}

TEST(OldestFileListTest, RefusesPathsThatDoNotFitAndKeepsSizes) {
  OldestFileList list(8);
  // A path of 260 characters is refused, and Offer reports the refusal by returning false.
  EXPECT_FALSE(list.Offer(std::string(260, 'a').c_str(), 1, 1));
  EXPECT_TRUE(list.Offer(std::string(259, 'b').c_str(), 2, 7));
  // c's time 1 is older than b's time 2, so c comes first, and its size of 2^40 bytes must come
  // back whole.
  EXPECT_TRUE(list.Offer("c", 1, 1ULL << 40));
  std::vector<FileRecord> records = list.OldestFirst();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].size, 1ULL << 40);
  EXPECT_EQ(records[1].size, 7u);
  EXPECT_EQ(std::string(records[1].path).size(), 259u);
}

TEST(BuildTrimPatternTest, AppendsTheWildcardDirectly) {
  struct Case {
    std::string path;
    bool built;
    std::string pattern;
  };
  const Case cases[] = {
      {"/var/log/sentaur/", true, "/var/log/sentaur/*"},
      {"/var/log/sentaur", true, "/var/log/sentaur*"},
      {"C:\\logs\\upd\\", true, "C:/logs/upd/*"},
      {"", false, ""},
      {std::string(1038, 'a'), true, std::string(1038, 'a') + "*"},
      {std::string(1039, 'a'), false, ""},
  };
  for (const Case& c : cases) {
    // One byte above kMaxTrimPattern leaves room for the terminator after the longest pattern.
    char pattern[kMaxTrimPattern + 1];
    EXPECT_EQ(BuildTrimPattern(c.path.c_str(), pattern), c.built) << c.path.size();
    // Refused paths must also leave an empty string, so BuildTrimPattern writes the terminator
    // even when it fails.
    EXPECT_EQ(std::string(pattern), c.pattern);
  }
  char pattern[kMaxTrimPattern + 1];
  // A null path is refused like an empty one.
  EXPECT_FALSE(BuildTrimPattern(nullptr, pattern));
}

TEST_F(TrimTest, CompressToBz2KeepsBytesAndTimesAndDeletesTheSource) {
  // Several input chunks, with an end that is not a chunk boundary.
  std::string content = LogText(3 * 65536 + 1234, 7);
  // The access time is 5 seconds after the modification time, so the checks below can tell whether
  // each time is carried over separately.
  std::string file = Put("global.log.20240301", content, kBaseTime, kBaseTime + 5);
  std::string target = file + ".bz2";

  ASSERT_TRUE(CompressToBz2(file.c_str(), target.c_str()));

  // The times first: reading the target may move its access time.
  struct stat status;
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, kBaseTime);
  EXPECT_EQ(status.st_atime, kBaseTime + 5);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // Only a successful compression removes the source.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Decompress(ReadFile(target), content.size()), content);
}

// A log only its group may read (the scan log) stays so once compressed.
TEST_F(TrimTest, CompressToBz2KeepsANarrowerModeAndTheGroup) {
  // As root the test can move the file to another group; otherwise it uses the caller's own
  // effective group, which the owner may always set.
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  std::string file = Put("sentaur.log.20240301", LogText(1000, 3), kBaseTime, kBaseTime);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // An owner of -1 leaves the owner unchanged and changes only the group.
  ASSERT_EQ(chown(file.c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_TRUE(CompressToBz2(file.c_str(), (file + ".bz2").c_str()));
  struct stat status;
  ASSERT_EQ(stat((file + ".bz2").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(status.st_gid, group);
}

TEST_F(TrimTest, CompressToBz2OfAnEmptyFileGivesAValidEmptyStream) {
  std::string file = Put("empty.log.1", "", kBaseTime);
  ASSERT_TRUE(CompressToBz2(file.c_str(), (file + ".bz2").c_str()));
  // An empty input still has to yield a complete stream that decompresses to nothing; Decompress
  // gets a 1-byte buffer here.
  EXPECT_EQ(Decompress(ReadFile(file + ".bz2"), 0), "");
}

TEST_F(TrimTest, CompressToBz2FailuresKeepTheSourceAndLeaveNoTarget) {
  std::string content = LogText(5000, 1);
  std::string file = Put("a.log.1", content, kBaseTime);

  // With the source missing, no target file may be created.
  EXPECT_FALSE(CompressToBz2((root_ + "missing").c_str(), (root_ + "missing.bz2").c_str()));
  EXPECT_FALSE(fs::exists(root_ + "missing.bz2"));

  // A target in a folder that does not exist cannot be created, and the source must remain byte
  // for byte.
  EXPECT_FALSE(CompressToBz2(file.c_str(), (root_ + "no/such/folder/a.bz2").c_str()));
  EXPECT_EQ(ReadFile(file), content);
}

TEST_F(TrimTest, CompressToBz2WriteFailurePartWayKeepsTheSource) {
  // Random bytes do not compress, so the output outgrows the file size limit
  // that the child process sets before compressing.
  std::string content(1 << 20, '\0');
  unsigned state = 99;
  for (char& c : content) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
  std::string file = Put("random.log.1", content, kBaseTime);
  std::string target = file + ".bz2";

  // The limit and the ignored signal are set in a child process, so they never affect the test
  // runner itself.
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error that CompressToBz2 must
    // handle, instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {200000, 200000};
    // 200000 bytes is far below the roughly 1 MiB of output that the incompressible input
    // produces.
    setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code is inverted: 0 means CompressToBz2 returned false, the expected outcome; _exit
    // ends the child without running the test framework's teardown.
    _exit(CompressToBz2(file.c_str(), target.c_str()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the compression must report the failed write";
  EXPECT_EQ(ReadFile(file), content);
  EXPECT_FALSE(fs::exists(target)) << "the partial output is removed";
}

TEST_F(TrimTest, CompressesAllButTheTenNewestPlainFiles) {
  PutSeries("global.log", 15);
  // The live file is the newest of the 16 plain files, so it is among the ten kept; 16 - 10 = 6
  // files, ".0" to ".5", are compressed.
  std::string live = Put("global.log", LogText(100, 99), kBaseTime + 3600);

  EXPECT_EQ(CompressOldFiles(Pattern().c_str()), 6u);

  std::set<std::string> expected = {"global.log"};
  for (int i = 0; i < 15; ++i) {
    std::string name = "global.log." + std::to_string(i);
    expected.insert(i < 6 ? name + ".bz2" : name);
  }
  EXPECT_EQ(Names(), expected);
  for (int i = 0; i < 6; ++i) {
    std::string target = root_ + "global.log." + std::to_string(i) + ".bz2";
    EXPECT_EQ(Decompress(ReadFile(target), 1000), LogText(1000, i)) << target;
    EXPECT_EQ(ModificationSeconds(target), kBaseTime + i * 60) << target;
  }
  EXPECT_EQ(ReadFile(live), LogText(100, 99));
  // The six .bz2 files do not count as plain, which leaves exactly ten plain files and nothing to
  // do.
  EXPECT_EQ(CompressOldFiles(Pattern().c_str()), 0u) << "a second cycle finds 10 plain files";
}

TEST_F(TrimTest, OnlyPlainFilesCountTowardsTheTenKept) {
  // Ten plain files, with entries that never count: compressed files (old
  // ones included), a folder and a named pipe.
  PutSeries("scan.log", 10);
  Put("old.log.bz2", "x", kBaseTime - 600);
  Put("old.log.gz", "x", kBaseTime - 600);
  Put("OLD.LOG.BZ2", "x", kBaseTime - 600);
  Put("archive/inner.log", "x", kBaseTime - 600);
  ASSERT_EQ(mkfifo((root_ + "pipe").c_str(), 0644), 0);
  std::set<std::string> before = Names();

  // Counted as plain, the entries dated kBaseTime - 600 would push the count over ten and be the
  // first chosen; a result of 0 shows that none of them counted.
  EXPECT_EQ(CompressOldFiles(Pattern().c_str()), 0u);
  EXPECT_EQ(Names(), before);
}

TEST_F(TrimTest, ExistingBz2SiblingLeavesThePlainFileAlone) {
  PutSeries("foo.log", 12);
  std::string sibling = Put("foo.log.0.bz2", "not ours", kBaseTime + 7);

  // Of the 12 files the two oldest are candidates; ".0" is skipped because its .bz2 already
  // exists, so only ".1" is compressed, and the existing sibling is not counted as a plain file.
  EXPECT_EQ(CompressOldFiles(Pattern().c_str()), 1u);

  EXPECT_EQ(ReadFile(root_ + "foo.log.0"), LogText(1000, 0));
  EXPECT_EQ(ReadFile(sibling), "not ours");
  EXPECT_EQ(ModificationSeconds(sibling), kBaseTime + 7);
  // The skipped ".0" is not made up for by compressing the next-oldest ".2".
  EXPECT_FALSE(fs::exists(root_ + "foo.log.1"));
  EXPECT_TRUE(fs::exists(root_ + "foo.log.1.bz2"));
  EXPECT_TRUE(fs::exists(root_ + "foo.log.2"));
}

TEST_F(TrimTest, FurtherPassesWorkOffMoreFilesThanOneListHolds) {
  // One pass holds 4096 records and compresses all but 10 of them; the next
  // pass takes the rest. Empty files keep the test quick.
  constexpr int kFiles = 4096 + 30;
  for (int i = 0; i < kFiles; ++i) {
    Put("f/u." + std::to_string(i), "", kBaseTime + i);
  }
  // 4126 files minus the ten newest gives 4116, more than the first pass can list, so the call
  // itself keeps passing until only ten plain files remain.
  EXPECT_EQ(CompressOldFiles(Pattern("f/").c_str()), static_cast<size_t>(kFiles - 10));
  // u.4100 is newer than the 4096 oldest files, so it can only have been compressed by a later
  // pass.
  EXPECT_TRUE(fs::exists(root_ + "f/u.4100.bz2"));
  EXPECT_TRUE(fs::exists(root_ + "f/u." + std::to_string(kFiles - 1)));
}

TEST_F(TrimTest, PathWithoutFinalSlashCoversNamesBeginningWithIt) {
  // root/sentaur is a folder; root/sentaur.log.* and root/other.log.* are
  // siblings of it.
  PutSeries("sentaur/inner.log", 12);
  PutSeries("sentaur.log", 12);
  PutSeries("other.log", 12);

  // "sentaur*" matches the folder and the sentaur.log series but not other.log; compression does
  // not descend into the folder, so only the 12 sentaur.log files count and 2 are compressed.
  EXPECT_EQ(CompressOldFiles((root_ + "sentaur*").c_str()), 2u);
  EXPECT_TRUE(fs::exists(root_ + "sentaur.log.0.bz2"));
  EXPECT_TRUE(fs::exists(root_ + "sentaur.log.1.bz2"));
  EXPECT_TRUE(fs::exists(root_ + "other.log.0"));
  EXPECT_TRUE(fs::exists(root_ + "sentaur/inner.log.0"));

  // The size pass descends into the folder. 22 files remain under the
  // pattern (10 plain and 2 .bz2 beside it, 12 inside); a limit of 2500
  // bytes keeps the two newest, one on each side.
  EnforceSizeLimit(2500, (root_ + "sentaur*").c_str());
  // The two kept files, inner.log.11 and sentaur.log.11, both have time kBaseTime + 660 and total
  // 2000 bytes; one more 1000-byte file would exceed 2500.
  EXPECT_EQ(Names("sentaur"), (std::set<std::string>{"inner.log.11"}));
  EXPECT_TRUE(fs::exists(root_ + "sentaur.log.11"));
  EXPECT_FALSE(fs::exists(root_ + "sentaur.log.10"));
  EXPECT_FALSE(fs::exists(root_ + "sentaur.log.0.bz2"));
  EXPECT_EQ(ReadFile(root_ + "other.log.0"), LogText(1000, 0));
}

TEST_F(TrimTest, SizeLimitDeletesTheOldestAcrossNestedFolders) {
  // Interleaved ages across three levels; each file is 1000 bytes.
  const std::vector<std::string> byAge = {
      "log/a.1.bz2", "log/sub/b.1",      "log/sub/deep/c.1", "log/a.2",
      "log/sub/b.2", "log/sub/deep/c.2", "log/a.3",          "log/sub/b.3",
  };
  for (size_t i = 0; i < byAge.size(); ++i) {
    Put(byAge[i], std::string(1000, 'x'), kBaseTime + static_cast<time_t>(i) * 60);
  }
  // A link to a folder outside is not followed.
  Put("outside/keep.me", std::string(50000, 'k'), kBaseTime - 9999);
  fs::create_directory_symlink(root_ + "outside", root_ + "log/sub/link");

  // 8 files of 1000 bytes: keeping the newest three gives 3000 bytes, below 3500, while keeping
  // four would give 4000, so byAge entries 0 to 4 are deleted whatever their folder.
  EnforceSizeLimit(3500, Pattern("log/").c_str());

  for (size_t i = 0; i < byAge.size(); ++i) {
    EXPECT_EQ(fs::exists(root_ + byAge[i]), i >= 5) << byAge[i];
  }
  // Followed, the link would add the oldest and largest file, which would then be deleted first.
  EXPECT_TRUE(fs::exists(root_ + "outside/keep.me"));
}

TEST_F(TrimTest, SizeLimitTable) {
  struct Case {
    uint64_t limit;
    size_t kept;  // newest files left of 8 files of 1000 bytes
  };
  // 8000 keeps only 7 files although 8 files total exactly 8000 bytes, so the kept total must stay
  // strictly below the limit; likewise 1000 keeps none.
  const Case cases[] = {{8001, 8}, {8000, 7}, {1001, 1}, {1000, 0}, {1, 0}};
  for (const Case& c : cases) {
    // Each case starts from a fresh folder, since the previous case deleted files from it.
    fs::remove_all(root_ + "t");
    for (int i = 0; i < 8; ++i) Put("t/f" + std::to_string(i), std::string(1000, 'x'), kBaseTime + i);
    EnforceSizeLimit(c.limit, Pattern("t/").c_str());
    std::set<std::string> expected;
    for (size_t i = 8 - c.kept; i < 8; ++i) expected.insert("f" + std::to_string(i));
    EXPECT_EQ(Names("t"), expected) << c.limit;
  }
}

TEST_F(TrimTest, CollectFilesCountsEverythingAndListsFullPaths) {
  Put("c/x", std::string(10, 'x'), kBaseTime + 2);
  Put("c/d/y", std::string(20, 'y'), kBaseTime + 1);
  Put("c/d/e/z", std::string(30, 'z'), kBaseTime);

  struct Case {
    std::string pattern;
    uint64_t total;
    std::vector<std::string> oldestFirst;
  };
  // The table records the result for each pattern form: a star, a final slash, a bare folder name,
  // an exact file, a name prefix, "c/?" and a name that matches nothing; each returns the total
  // bytes of the regular files it lists.
  const Case cases[] = {
      {root_ + "c/*", 60, {root_ + "c/d/e/z", root_ + "c/d/y", root_ + "c/x"}},
      {root_ + "c/", 60, {root_ + "c/d/e/z", root_ + "c/d/y", root_ + "c/x"}},
      {root_ + "c", 60, {root_ + "c/d/e/z", root_ + "c/d/y", root_ + "c/x"}},
      {root_ + "c/d/y", 20, {root_ + "c/d/y"}},
      {root_ + "c/x*", 10, {root_ + "c/x"}},
      {root_ + "c/?", 60, {root_ + "c/d/e/z", root_ + "c/d/y", root_ + "c/x"}},
      {root_ + "nothing", 0, {}},
  };
  for (const Case& c : cases) {
    OldestFileList list(kSizeListCapacity);
    // The list gets full paths from every nesting depth, oldest first, e.g. z (30 bytes,
    // kBaseTime) before y and x.
    EXPECT_EQ(CollectFiles(c.pattern.c_str(), &list, nullptr), c.total) << c.pattern;
    EXPECT_EQ(Paths(list), c.oldestFirst) << c.pattern;
  }
}

// A log folder may be writable by other users; what they plant there is
// never followed. a.link points at a private file outside the folder and is
// older than every log file, so it would be the first to compress.
TEST_F(TrimTest, CompressionSkipsLinksAndLeavesTheirTargetsAlone) {
  std::string secret = Put("private/secret", "root only\n", kBaseTime - 999);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string folder;
    std::string link;
    std::string target;
  };
  const Case cases[] = {
      {"link to a private file", "one/", "a.link", secret},
      {"dangling link", "two/", "b.link", root_ + "private/missing"},
  };
  for (const Case& c : cases) {
    PutSeries(c.folder + "g.log", 12);
    std::string link = root_ + c.folder + c.link;
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    timespec old[2] = {{kBaseTime - 999, 0}, {kBaseTime - 999, 0}};
    // AT_SYMLINK_NOFOLLOW dates the link itself rather than its target, which makes the link the
    // oldest entry in the folder.
    utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW);

    // Counted as a plain file, the link would make 13 files and 3 compressions; 2 shows it was
    // neither counted nor compressed.
    EXPECT_EQ(CompressOldFiles(Pattern(c.folder).c_str()), 2u) << c.what;
    EXPECT_TRUE(fs::is_symlink(link)) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link + ".bz2"))) << c.what;
    EXPECT_TRUE(fs::exists(root_ + c.folder + "g.log.1.bz2")) << c.what;
    EXPECT_TRUE(fs::exists(root_ + c.folder + "g.log.2")) << c.what;
  }
  EXPECT_EQ(ReadFile(secret), "root only\n");
  EXPECT_FALSE(fs::exists(root_ + "private/missing"));
}

TEST_F(TrimTest, CompressToBz2RefusesLinksPipesAndExistingTargets) {
  std::string secret = Put("private/secret", "root only\n", kBaseTime);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  std::string victim = Put("private/victim", "keep me\n", kBaseTime);
  std::string plain = Put("logs/plain.log", LogText(3000, 3), kBaseTime);
  ASSERT_EQ(symlink(secret.c_str(), (root_ + "logs/link.log").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ + "logs/pipe.log").c_str(), 0644), 0);
  ASSERT_EQ(symlink(victim.c_str(), (root_ + "logs/plain.log.bz2").c_str()), 0);
  Put("logs/plain.log.gz", "an earlier file", kBaseTime);

  struct Case {
    const char* what;
    std::string file;
    std::string target;
  };
  // Each case is a different reason to refuse: the source is a link, the source is a pipe, the
  // target is a link to another file, or the target already exists.
  const Case cases[] = {
      {"the file is a link", "logs/link.log", "logs/link.log.bz2"},
      {"the file is a pipe", "logs/pipe.log", "logs/pipe.log.bz2"},
      {"the target is a link", "logs/plain.log", "logs/plain.log.bz2"},
      {"the target exists", "logs/plain.log", "logs/plain.log.gz"},
  };
  for (const Case& c : cases) {
    // Writing through the plain.log.bz2 link would overwrite victim, and the .gz case would
    // replace an existing file; the checks below confirm that neither happened.
    EXPECT_FALSE(CompressToBz2((root_ + c.file).c_str(), (root_ + c.target).c_str())) << c.what;
  }
  EXPECT_TRUE(fs::is_symlink(root_ + "logs/link.log"));
  EXPECT_FALSE(fs::exists(root_ + "logs/link.log.bz2"));
  EXPECT_FALSE(fs::exists(root_ + "logs/pipe.log.bz2"));
  EXPECT_EQ(ReadFile(plain), LogText(3000, 3));
  EXPECT_EQ(ReadFile(root_ + "logs/plain.log.gz"), "an earlier file");
  EXPECT_EQ(ReadFile(secret), "root only\n");
  EXPECT_EQ(ReadFile(victim), "keep me\n");
}

TEST_F(TrimTest, SizeLimitNeitherCountsNorDeletesLinksOrPipes) {
  for (int i = 0; i < 5; ++i) Put("t/f" + std::to_string(i), std::string(1000, 'x'), kBaseTime + i);
  std::string big = Put("outside/big", std::string(50000, 'b'), kBaseTime - 999);
  ASSERT_EQ(symlink(big.c_str(), (root_ + "t/big.link").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ + "t/pipe").c_str(), 0644), 0);

  // The five files total 5000 bytes, below 5001, so nothing goes; counted, the link's 50000 bytes
  // would have forced deletions.
  EnforceSizeLimit(5001, Pattern("t/").c_str());
  EXPECT_EQ(Names("t"), (std::set<std::string>{"f0", "f1", "f2", "f3", "f4", "big.link", "pipe"}));

  // The limit 3000 keeps f3 and f4 (2000 bytes), while the link, the pipe and the link's target
  // all stay.
  EnforceSizeLimit(3000, Pattern("t/").c_str());
  EXPECT_EQ(Names("t"), (std::set<std::string>{"f3", "f4", "big.link", "pipe"}));
  EXPECT_EQ(ReadFile(big), std::string(50000, 'b'));
}

// Between the scan and the deletion a file may be replaced, or a folder
// moved away and a link put in its place; neither is deleted then.
TEST_F(TrimTest, DeletesOnlyTheFilesTheScanListed) {
  Put("d/kept", "a", kBaseTime);
  Put("d/replaced", "b", kBaseTime + 1);
  Put("d/sub/moved", "c", kBaseTime + 2);
  OldestFileList list(16);
  // Three one-byte files give a total of 3; the records come out oldest first as kept, replaced
  // and sub/moved.
  ASSERT_EQ(CollectFiles(Pattern("d/").c_str(), &list, nullptr), 3u);
  std::vector<FileRecord> records = list.OldestFirst();
  ASSERT_EQ(records.size(), 3u);

  // The new file exists before the old one goes, so it cannot get its inode.
  Put("d/replacement", "new", kBaseTime + 1);
  // rename puts a different file under the listed name, so the name alone no longer identifies
  // what the scan saw.
  ASSERT_EQ(rename((root_ + "d/replacement").c_str(), (root_ + "d/replaced").c_str()), 0);
  fs::rename(root_ + "d/sub", root_ + "d/sub.old");
  Put("elsewhere/moved", "other", kBaseTime + 2);
  // d/sub now leads through a link to a file with the same relative name, moved.
  fs::create_directory_symlink(root_ + "elsewhere", root_ + "d/sub");

  EXPECT_TRUE(DeleteListedFile(records[0]));
  EXPECT_FALSE(fs::exists(root_ + "d/kept"));
  EXPECT_FALSE(DeleteListedFile(records[1]));
  EXPECT_EQ(ReadFile(root_ + "d/replaced"), "new");
  // Neither the file reached through the link nor the original in the moved folder may be deleted.
  EXPECT_FALSE(DeleteListedFile(records[2]));
  EXPECT_EQ(ReadFile(root_ + "elsewhere/moved"), "other");
  EXPECT_EQ(ReadFile(root_ + "d/sub.old/moved"), "c");
}

class TrimCycleTest : public TrimTest {
 protected:
  void SetUp() override {
    TrimTest::SetUp();
    // The configuration is global, so each test's changes are undone in TearDown before the next
    // test runs.
    saved_ = g_serverConfig;
  }
  void TearDown() override {
    g_serverConfig = saved_;
    TrimTest::TearDown();
  }
  ServerConfig saved_;
};

TEST_F(TrimCycleTest, LimitZeroOrEmptyPathSkipsTheLocation) {
  PutSeries("global/g.log", 15);
  PutSeries("scan/s.log", 15);
  PutSeries("update/u.log", 15);
  g_serverConfig.global_log_dir = root_ + "global/";
  // A limit of 0 skips this location entirely, compression included, not only the size pass.
  g_serverConfig.global_log_maxdirsize = 0;
  g_serverConfig.scan_log_dir = "";
  g_serverConfig.update_log_dir = root_ + "update/";
  g_serverConfig.update_log_maxdirsize = 2147483648ULL;

  // update holds 15 plain files under a limit of 2^31 bytes, far above their size, so only
  // compression acts there and turns ".0" to ".4" into .bz2 files.
  TrimCycle();

  EXPECT_EQ(Names("global").size(), 15u);
  EXPECT_EQ(Names("scan").size(), 15u);
  EXPECT_FALSE(fs::exists(root_ + "global/g.log.0.bz2"));
  EXPECT_TRUE(fs::exists(root_ + "update/u.log.4.bz2")) << "the location after them is trimmed";
}

TEST_F(TrimCycleTest, ThreadTrimsAtStartAndStopsWhileWaiting) {
  PutSeries("global/g.log", 12);
  g_serverConfig.global_log_dir = root_ + "global/";
  g_serverConfig.scan_log_dir = "";
  g_serverConfig.update_log_dir = "";

  CTrimThread thread;
  ASSERT_TRUE(thread.Start());
  // Start runs a cycle at once, without waiting for a first interval; of 12 files ".0" and ".1"
  // are compressed.
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root_ + "global/g.log.1.bz2"); }));
  // Stop has to end the thread while it waits for the next cycle, without forcing it.
  thread.Stop();
  EXPECT_TRUE(thread.Start()) << "the stopped thread is idle again";
  thread.Stop();
}


// Begins its body only once Stop has asked it to end, so that its whole
// first cycle runs after the stop request, as in a run that ends right
// after it started the thread.
class StoppedBeforeItBegins : public CTrimThread {
 protected:
  // Polls the stop event until it is set, so that the inherited body begins with a stop already
  // requested.
  void Execute() override {
    while (Wait(stopEvent, 10) == kWaitTimeout) {
    }
    // The base body runs only after the stop request, and the test shows that it still finishes
    // its whole first cycle.
    CTrimThread::Execute();
  }
};

TEST_F(TrimCycleTest, CycleBegunAfterAStopRequestRunsToItsEnd) {
  // Global: 15 rotated files and the live one.
  for (int i = 0; i < 15; ++i) {
    Put("global/splogfile.log.202403" + std::to_string(10 + i), LogText(1000, i), kBaseTime + i * 60);
  }
  std::string live = Put("global/splogfile.log", LogText(100, 99), kBaseTime + 3600);
  // Scan: over its limit by 300 old small files, more than two deletion
  // runs between pacing pauses.
  for (int i = 0; i < 300; ++i) Put("scan/old/s." + std::to_string(i), "x", kBaseTime - 10000 + i);
  PutSeries("scan/s.log", 10);
  PutSeries("update/u.log", 12);
  g_serverConfig.global_log_dir = root_ + "global/";
  g_serverConfig.global_log_maxdirsize = 2147483648ULL;
  g_serverConfig.scan_log_dir = root_ + "scan/";
  g_serverConfig.scan_log_maxdirsize = 10001;
  g_serverConfig.update_log_dir = root_ + "update/";
  g_serverConfig.update_log_maxdirsize = 2147483648ULL;

  StoppedBeforeItBegins thread;
  // A long stop timeout lets Stop wait for the whole cycle rather than end the body by force, so
  // the checks below see a finished cycle.
  thread.stopTimeout = 600000;
  ASSERT_TRUE(thread.Start());
  // Stop returns only once the cycle is over; global has 16 plain files, so 6 are compressed, and
  // update's 12 give 2.
  thread.Stop();

  for (int i = 0; i < 15; ++i) {
    std::string name = root_ + "global/splogfile.log.202403" + std::to_string(10 + i);
    if (i < 6) {
      EXPECT_FALSE(fs::exists(name)) << name;
      EXPECT_EQ(ModificationSeconds(name + ".bz2"), kBaseTime + i * 60) << name;
    } else {
      EXPECT_EQ(ReadFile(name), LogText(1000, i)) << name;
      EXPECT_EQ(ModificationSeconds(name), kBaseTime + i * 60) << name;
    }
  }
  EXPECT_EQ(ReadFile(live), LogText(100, 99));
  // Scan totals 300 + 10000 bytes against 10001; deleting all 300 one-byte files leaves 10000,
  // below the limit, and its ten plain files are too few to compress.
  EXPECT_TRUE(fs::is_empty(root_ + "scan/old"));
  EXPECT_EQ(Names("scan").size(), 11u) << "the ten newest files and the emptied folder";
  EXPECT_TRUE(fs::exists(root_ + "update/u.log.1.bz2"));
  EXPECT_TRUE(fs::exists(root_ + "update/u.log.2"));
}

}  // namespace
