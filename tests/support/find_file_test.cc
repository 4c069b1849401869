/*
 * Exercises a directory search that walks the entries matching a wildcard pattern, and the matcher
 * WildcardMatch on its own. Each FindFileTest gets a TempFolder and fills it through WriteFile,
 * SetTimes, mkdir, symlink and similar calls. FindAll reads the results by driving FindFirst,
 * FindNext and FindClose to the end and keying each FindData by name. The checks cover attribute
 * bits for each kind of entry, sizes split into two 32-bit halves, times converted by FileTimeOf,
 * matching on the name part only, and the inputs for which FindFirst returns null.
 */
#include "support/find_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "tests/common/run_program.h"

namespace {

constexpr int64_t kFileTimeOf1970 = 116444736000000000;

// Converts Unix seconds to the FindData time scale of 10,000,000 units per second counted from
// kFileTimeOf1970, so FileTimeOf(1) is kFileTimeOf1970 + 10000000 and FileTimeOf(0) is
// kFileTimeOf1970 itself.
int64_t FileTimeOf(int64_t seconds) { return seconds * 10000000 + kFileTimeOf1970; }

// A fresh folder under /tmp, removed afterwards.
class FindFileTest : public testing::Test {
 protected:
  // Every helper resolves names inside folder_, so tests touch the working directory only when
  // they change it themselves.
  std::string PathOf(const std::string& name) const { return folder_.path() + "/" + name; }

  void WriteFile(const std::string& name, const std::string& content) {
    // O_TRUNC lets a name be rewritten with shorter content. A failing ASSERT inside this void
    // helper only ends the helper, so the calling test goes on.
    int fd = open(PathOf(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(close(fd), 0);
  }

  void SetTimes(const std::string& name, time_t accessed, time_t modified) {
    // Whole seconds with zero nanoseconds keep the values exactly comparable with FileTimeOf of
    // the same seconds. The first entry is the access time and the second is the modification
    // time.
    struct timespec times[2] = {{accessed, 0}, {modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, PathOf(name).c_str(), times, 0), 0);
  }

  // Every entry that the pattern finds, by name.
  static std::map<std::string, FindData> FindAll(const std::string& pattern) {
    std::map<std::string, FindData> found;
    FindData data;
    // A null search means nothing matched, which yields an empty map rather than an entry built
    // from stale data.
    FindSearch* search = FindFirst(pattern.c_str(), &data);
    if (search == nullptr) return found;
    do {
      // The same local data is overwritten by each FindNext, so every entry is copied into the map
      // before the next call.
      found[data.name] = data;
    } while (FindNext(search, &data));
    EXPECT_FALSE(FindNext(search, &data)) << "the end stays the end";
    FindClose(search);
    return found;
  }

  static std::set<std::string> NamesOf(const std::map<std::string, FindData>& found) {
    std::set<std::string> names;
    for (const auto& entry : found) names.insert(entry.first);
    return names;
  }

  TempFolder folder_;
};

TEST_F(FindFileTest, ReportsAttributesOfEveryKindOfEntry) {
  WriteFile("plain.log", "hello");
  WriteFile(".hidden", "");
  WriteFile("..x", "");
  ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(PathOf(".dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("plain.log", PathOf("link").c_str()), 0);
  ASSERT_EQ(symlink("sub", PathOf("dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo(PathOf("pipe").c_str(), 0644), 0);
  // A bound Unix socket leaves a socket entry in the folder, and closing the descriptor does not
  // remove it, so it is still listed below.
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array, so the path and its terminator must fit before strcpy.
  ASSERT_LT(PathOf("sock").size(), sizeof(address.sun_path));
  strcpy(address.sun_path, PathOf("sock").c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(listener);

  std::map<std::string, FindData> found = FindAll(folder_.path() + "/*");
  // Only a leading single dot marks a name hidden, so '..x' carries no attribute. A link carries
  // kAttrSymlink, plus kAttrDirectory only when its target is a folder.
  const std::map<std::string, uint32_t> expected = {
      {".", kAttrDirectory},
      {"..", kAttrDirectory},
      {"plain.log", 0},
      {".hidden", kAttrHidden},
      {"..x", 0},
      {"sub", kAttrDirectory},
      {".dir", kAttrDirectory | kAttrHidden},
      {"link", kAttrSymlink},
      {"dirlink", kAttrSymlink | kAttrDirectory},
      {"pipe", kAttrFifo},
      {"sock", kAttrSocket},
  };
  ASSERT_EQ(found.size(), expected.size());
  for (const auto& [name, attributes] : expected) {
    ASSERT_EQ(found.count(name), 1u) << name;
    EXPECT_EQ(found[name].attributes, attributes) << name;
    // Every entry in this listing is expected to have an empty short name.
    EXPECT_STREQ(found[name].shortName, "") << name;
  }
}

TEST_F(FindFileTest, CharacterDevice) {
  FindData data;
  // A pattern without wildcards names one entry, and the name reported is its last path component.
  FindSearch* search = FindFirst("/dev/null", &data);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(data.attributes, kAttrCharDevice);
  EXPECT_STREQ(data.name, "null");
  FindClose(search);
}

TEST_F(FindFileTest, SizesAndTimes) {
  WriteFile("five", "12345");
  // The access time and the modification time differ, so each time field can be told apart.
  SetTimes("five", 1000000000, 1600000000);
  ASSERT_EQ(symlink("five", PathOf("link").c_str()), 0);
  int fd = open(PathOf("big").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // 2^32 + 7 bytes should split into sizeHigh 1 and sizeLow 7. A sparse file needs no disk space
  // for that size.
  ASSERT_EQ(ftruncate(fd, (int64_t{1} << 32) + 7), 0);  // sparse
  close(fd);
  WriteFile("no-access-time", "");
  // An access time of 0 is replaced by the modification time, as checked at the end of this test.
  SetTimes("no-access-time", 0, 1500000000);

  std::map<std::string, FindData> found = FindAll(folder_.path() + "/*");
  for (const char* name : {"five", "link"}) {  // a link describes its target
    const FindData& data = found[name];
    EXPECT_EQ(data.sizeHigh, 0u) << name;
    EXPECT_EQ(data.sizeLow, 5u) << name;
    // creationTime takes the modification time of 1600000000 seconds, not the access time.
    EXPECT_EQ(data.creationTime, FileTimeOf(1600000000)) << name;
    EXPECT_EQ(data.lastWriteTime, FileTimeOf(1600000000)) << name;
    EXPECT_EQ(data.lastAccessTime, FileTimeOf(1000000000)) << name;
  }
  EXPECT_EQ(found["big"].sizeHigh, 1u);
  EXPECT_EQ(found["big"].sizeLow, 7u);
  EXPECT_EQ(found["no-access-time"].lastAccessTime, FileTimeOf(1500000000));
}

TEST_F(FindFileTest, ZeroModificationTimeFallsBackToTheChangeTime) {
  WriteFile("epoch", "");
  SetTimes("epoch", 1000000000, 0);
  struct stat status;
  // utimensat itself updates the change time, so st_ctime is read only after SetTimes to get the
  // value the search will report.
  ASSERT_EQ(stat(PathOf("epoch").c_str(), &status), 0);

  std::map<std::string, FindData> found = FindAll(PathOf("epoch"));
  ASSERT_EQ(found.size(), 1u);
  // With a modification time of 0, both creation and write time fall back to st_ctime, while the
  // access time keeps its own value.
  EXPECT_EQ(found["epoch"].creationTime, FileTimeOf(status.st_ctime));
  EXPECT_EQ(found["epoch"].lastWriteTime, FileTimeOf(status.st_ctime));
  EXPECT_EQ(found["epoch"].lastAccessTime, FileTimeOf(1000000000));
}

TEST_F(FindFileTest, MatchesNamesAgainstTheNamePart) {
  // Upper-case and multi-dot names check that matching ignores case and that '*' may run across
  // dots.
  for (const char* name : {"sentaur.log", "sentaur.log.2024-01-02", "SENTAUR.LOG", "other.log", "x.bz2.tmp"}) {
    WriteFile(name, "");
  }
  const struct {
    std::string namePattern;
    std::set<std::string> expected;
  } cases[] = {
      {"sentaur.log*", {"sentaur.log", "sentaur.log.2024-01-02", "SENTAUR.LOG"}},
      {"*.LOG", {"sentaur.log", "SENTAUR.LOG", "other.log"}},
      {"?ther.*", {"other.log"}},
      {"*.bz2", {}},
      {"missing", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesOf(FindAll(folder_.path() + "/" + c.namePattern)), c.expected) << c.namePattern;
  }
  // A doubled slash before the name part still searches the folder and finds the entry.
  EXPECT_EQ(NamesOf(FindAll(folder_.path() + "//other.log")), std::set<std::string>{"other.log"});
}

TEST_F(FindFileTest, PatternWithoutSlashSearchesTheWorkingDirectory) {
  WriteFile("here.txt", "abc");
  // getcwd with a null buffer allocates its result, which is released with free below.
  char* saved = getcwd(nullptr, 0);
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(chdir(folder_.path().c_str()), 0);
  std::map<std::string, FindData> found = FindAll("here*");
  // The old directory is restored before any ASSERT can return early, so a failure does not leave
  // later tests running inside folder_.
  EXPECT_EQ(chdir(saved), 0);
  free(saved);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found["here.txt"].sizeLow, 3u);
}

TEST_F(FindFileTest, PatternUnderTheRootSearchesTheRoot) {
  // '/tm?' has the root as its folder and 'tm?' as its name part.
  std::map<std::string, FindData> found = FindAll("/tm?");
  ASSERT_EQ(found.count("tmp"), 1u);
  EXPECT_TRUE(found["tmp"].attributes & kAttrDirectory);
}

TEST_F(FindFileTest, FindsNothing) {
  WriteFile("file", "");
  ASSERT_EQ(symlink("nowhere", PathOf("dangling").c_str()), 0);
  // Runs of '*' match like one, so these patterns find only "file".
  std::string shortPattern = PathOf("file");
  // Pads the pattern with '*' to exactly 511 characters. One more character gives 512, the length
  // that FindFirst rejects.
  shortPattern += std::string(511 - shortPattern.size(), '*');
  std::string longPattern = shortPattern + "*";

  FindData data;
  const std::string nothing[] = {
      folder_.path() + "/missing/*",  // no such folder
      PathOf("file") + "/*",   // not a folder
      PathOf("dangling"),      // the target's status cannot be read
      longPattern,             // 512 characters
  };
  // Each of these patterns fails in FindFirst itself, so there is no search to close.
  for (const std::string& pattern : nothing) EXPECT_EQ(FindFirst(pattern.c_str(), &data), nullptr) << pattern;
  EXPECT_EQ(FindFirst(nullptr, &data), nullptr);

  // A pattern of 511 characters is still accepted, which places the length limit between 511 and
  // 512.
  FindSearch* search = FindFirst(shortPattern.c_str(), &data);  // 511 characters
  EXPECT_NE(search, nullptr);
  FindClose(search);
  // FindClose and FindNext both accept a null search without effect.
  FindClose(nullptr);
  EXPECT_FALSE(FindNext(nullptr, &data));
}

struct MatchCase {
  std::string pattern;
  std::string name;
  bool expected;
};

// '?' needs exactly one character and '[' is literal. Case folding applies to ASCII letters and
// the listed high bytes, but not to '@'/'`' or '['/'{', although each of these pairs also differs
// only by 0x20. 'a*a*a*b' against ten 'a' fails because no 'b' ever appears.
TEST(WildcardMatchTest, Table) {
  const MatchCase cases[] = {
      {"*.LOG", "sentaur.log", true},
      {"s?n*", "sentaur.log", true},
      {"*.bz2", "x.bz2.tmp", false},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"*", "", true},
      {"***", "", true},
      {"?", "", false},
      {"?", "\xE4", true},
      {"??", "a", false},
      {"a*", "a", true},
      {"a*b", "ab", true},
      {"a*b", "abc", false},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybzcx", false},
      {"*ab", "aab", true},
      {"a*a*a*b", "aaaaaaaaaa", false},
      {"*x*", "aaaa", false},
      {"**a", "ba", true},
      {"*?", "", false},
      {"*?*", "z", true},
      {"ABC", "abc", true},
      {"abc", "ABC", true},
      {"[a]", "[a]", true},
      {"@", "`", false},  // just outside the ASCII letters
      {"[", "{", false},
      {"\xC4\xD6\xDC", "\xE4\xF6\xFC", true},
      {"\xE4\xF6\xFC", "\xC4\xD6\xDC", true},
      {"\xC9", "\xE9", false},  // other Latin-1 letters keep their case
      {"\xC3\x84", "\xC3\xA4", false},  // UTF-8 forms are compared as bytes
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern.c_str(), c.name.c_str()), c.expected)
        << testing::PrintToString(c.pattern) << " vs " << testing::PrintToString(c.name);
  }
  // A null pattern or a null name gives false.
  EXPECT_FALSE(WildcardMatch(nullptr, "a"));
  EXPECT_FALSE(WildcardMatch("a", nullptr));
}

TEST(WildcardMatchTest, AtMost256BacktrackingPoints) {
  std::string pattern;
  std::string name;
  // 256 '*a' pairs against 256 'ba' pairs: each '*' skips one 'b', so the match uses 256
  // backtracking points.
  for (int i = 0; i < 256; ++i) {
    pattern += "*a";
    name += "ba";
  }
  EXPECT_TRUE(WildcardMatch(pattern.c_str(), name.c_str()));
  // An extra '*' could match the empty rest, yet the match fails, so a pattern with a 257th point
  // is refused. The same holds when the extra point has text to match.
  EXPECT_FALSE(WildcardMatch((pattern + "*").c_str(), name.c_str()));
  EXPECT_FALSE(WildcardMatch((pattern + "*a").c_str(), (name + "a").c_str()));
  // A run of '*' is one point.
  EXPECT_TRUE(WildcardMatch(std::string(1000, '*').c_str(), "anything"));
}

}  // namespace
