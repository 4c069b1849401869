/*
 * Tests FullPath, which turns an absolute path, or one relative to the working directory, into a
 * normalized absolute path in a caller's buffer, and CreateDirectories and CreateDirectoryPath,
 * which create a chain of folders. The fixture moves into a fresh temporary folder for each test
 * and returns to the previous directory afterwards, so relative paths resolve under that folder.
 * The expected results show the rules. Repeated separators and "." vanish, and ".." drops the
 * component before it. A ".." that climbs above the root, or a result that ends as the bare root
 * after a "..", fails with length 0 and empty text.
 */
#include "support/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/common/run_program.h"

namespace {

// Runs each test inside a fresh folder under /tmp as the working directory.
class PathsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saved so TearDown can return there; otherwise later tests would run inside a folder that
    // TempFolder removes.
    savedCwd_ = CurrentDirectory();
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    // Read back through getcwd rather than taken from folder_.path(), because the expected
    // relative results are built from it.
    cwd_ = CurrentDirectory();
  }

  void TearDown() override {
    EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
  }

  static std::string CurrentDirectory() {
    // With a null buffer and size 0, glibc's getcwd allocates the result, hence the free below.
    char* cwd = getcwd(nullptr, 0);
    std::string result = cwd != nullptr ? cwd : "";
    free(cwd);
    return result;
  }

  static bool IsDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }

  TempFolder folder_;
  std::string savedCwd_;
  std::string cwd_;  // the working directory as the system reports it
};

struct FullPathCase {
  const char* path;
  const char* expected;  // "" means failure: result 0 and the empty text
};

TEST_F(PathsTest, FullPathOfAbsolutePaths) {
  const FullPathCase cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/usr//lib/", "/usr/lib"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../../c", "/c"},
      {"/a/b/..", "/a"},
      {"/.../..x/.y", "/.../..x/.y"},
      {"/a/..", ""},
      {"/a/../.", ""},
      {"/a/../b/..", ""},
      {"/..", ""},
      {"/a/../..", ""},
      {"/../a", ""},
  };
  for (const FullPathCase& c : cases) {
    char out[kMaxPath];
    // The '#' filler makes a missing terminator show up as extra text in the comparison.
    memset(out, '#', sizeof(out));
    size_t length = FullPath(c.path, sizeof(out), out);
    EXPECT_EQ(std::string(out), c.expected) << c.path;
    EXPECT_EQ(length, strlen(c.expected)) << c.path;
  }
}

TEST_F(PathsTest, FullPathOfRelativePathsStartsAtTheWorkingDirectory) {
  // For a working directory of /tmp/abc the parent is /tmp. An empty parent would mean the folder
  // sits directly under the root, where ".." would be expected to fail instead.
  std::string parent = cwd_.substr(0, cwd_.rfind('/'));
  ASSERT_FALSE(parent.empty());
  // The count of '/' is the number of levels below the root: "/tmp/abc" gives 2, so toRoot is
  // "../../" and lands exactly on the root.
  size_t depth = std::count(cwd_.begin(), cwd_.end(), '/');
  std::string toRoot;
  for (size_t i = 0; i < depth; ++i) toRoot += "../";

  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"a/./b/../c", cwd_ + "/a/c"},
      {"", cwd_},
      {".", cwd_},
      {"./", cwd_},
      {"a//b/", cwd_ + "/a/b"},
      {"..", parent},
      {"../x", parent + "/x"},
      {toRoot + "usr", "/usr"},
      {toRoot, ""},          // climbs back to the root
      {toRoot + "../a", ""},  // climbs past it
  };
  for (const auto& c : cases) {
    char out[kMaxPath];
    size_t length = FullPath(c.path.c_str(), sizeof(out), out);
    EXPECT_EQ(std::string(out), c.expected) << c.path;
    EXPECT_EQ(length, c.expected.size()) << c.path;
  }
}

// Capacity counts the terminator. "/abc" needs 5 bytes and fits. "/abcd" needs 6, so it fails with
// only out[0] cleared and bytes 5 to 15 untouched. Capacity 0 writes nothing, and a null path
// gives empty text.
TEST_F(PathsTest, FullPathNeverWritesPastCapacity) {
  char out[16];
  memset(out, '#', sizeof(out));
  EXPECT_EQ(FullPath("/abc", 5, out), 4u);
  EXPECT_STREQ(out, "/abc");

  memset(out, '#', sizeof(out));
  EXPECT_EQ(FullPath("/abcd", 5, out), 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(std::string(out + 5, 11), std::string(11, '#'));

  memset(out, '#', sizeof(out));
  EXPECT_EQ(FullPath("/abc", 0, out), 0u);
  EXPECT_EQ(out[0], '#');

  EXPECT_EQ(FullPath(nullptr, sizeof(out), out), 0u);
  EXPECT_EQ(out[0], 0);
}

// Only the result's length counts. A 300-character component is too long on its own, but it is
// cancelled by the ".." that follows it. A result of kMaxPath - 1 characters plus the terminator
// fills the buffer exactly, and one more character fails.
TEST_F(PathsTest, FullPathLimitsTheResultNotTheInput) {
  std::string longName(300, 'n');
  char out[kMaxPath];
  EXPECT_EQ(FullPath(("/" + longName).c_str(), sizeof(out), out), 0u);
  EXPECT_EQ(FullPath(("/" + longName + "/../b").c_str(), sizeof(out), out), 2u);
  EXPECT_STREQ(out, "/b");

  std::string exact = "/" + std::string(kMaxPath - 2, 'x');
  EXPECT_EQ(FullPath(exact.c_str(), sizeof(out), out), kMaxPath - 1);
  EXPECT_EQ(FullPath((exact + "y").c_str(), sizeof(out), out), 0u);
}

// lastPart points just after the last '/' of the result: "/usr/lib" gives out + 5, the root gives
// out + 1 (empty), and a failure leaves it at out.
TEST_F(PathsTest, FullPathPointsAtTheLastComponent) {
  char out[kMaxPath];
  char* lastPart = nullptr;
  ASSERT_EQ(FullPath("/usr//lib/./", sizeof(out), out, &lastPart), 8u);
  EXPECT_EQ(lastPart, out + 5);
  EXPECT_STREQ(lastPart, "lib");

  ASSERT_EQ(FullPath("/", sizeof(out), out, &lastPart), 1u);
  EXPECT_EQ(lastPart, out + 1);
  EXPECT_STREQ(lastPart, "");

  ASSERT_GT(FullPath("file.txt", sizeof(out), out, &lastPart), 0u);
  EXPECT_STREQ(lastPart, "file.txt");

  EXPECT_EQ(FullPath("/a/..", sizeof(out), out, &lastPart), 0u);
  EXPECT_EQ(lastPart, out);
}

TEST_F(PathsTest, CreateDirectoriesMakesTheMissingChain) {
  ASSERT_TRUE(CreateDirectories((folder_.path() + "/a").c_str()));
  ASSERT_TRUE(CreateDirectories((folder_.path() + "/a/b/c").c_str()));
  EXPECT_TRUE(IsDirectory(folder_.path() + "/a/b"));
  EXPECT_TRUE(IsDirectory(folder_.path() + "/a/b/c"));

  // A relative chain of 61 components under the working directory, which needs every missing level
  // to be created in turn.
  std::string deep = "deep";
  for (int i = 0; i < 60; ++i) deep += "/d";
  EXPECT_TRUE(CreateDirectories(deep.c_str()));
  EXPECT_TRUE(IsDirectory(deep));
  EXPECT_TRUE(CreateDirectories((folder_.path() + "/trailing/slash/").c_str()));
  EXPECT_TRUE(IsDirectory(folder_.path() + "/trailing/slash"));
}

TEST_F(PathsTest, CreateDirectoriesUsesMode0755) {
  // With the umask cleared, the mode bits seen by stat are exactly the ones requested. The umask
  // is restored before any assertion can end the test early.
  mode_t savedMask = umask(0);
  bool made = CreateDirectories("m/n");
  umask(savedMask);
  ASSERT_TRUE(made);
  for (const char* path : {"m", "m/n"}) {
    struct stat status;
    ASSERT_EQ(stat(path, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u) << path;
  }
}

TEST_F(PathsTest, CreateDirectoriesResults) {
  // A regular file at the full path counts as success, but a path that goes through that file
  // cannot be created.
  std::ofstream(folder_.path() + "/file") << "x";
  const struct {
    std::string path;
    bool expected;
  } cases[] = {
      {folder_.path(), true},                 // exists
      {"/", true},                     // exists
      {folder_.path() + "/file", true},       // the name exists, whatever it is
      {folder_.path() + "/file/sub", false},  // the parent cannot be a directory
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CreateDirectories(c.path.c_str()), c.expected) << c.path;
  EXPECT_FALSE(CreateDirectories(nullptr));
}

// Exactly one trailing '/' or '\' is dropped before creating. "three//" still succeeds, while "/"
// and "\" become empty and fail.
TEST_F(PathsTest, CreateDirectoryPathDropsOneTrailingSeparator) {
  const struct {
    const char* path;
    bool expected;
    const char* created;  // a directory that must exist afterwards, or null
  } cases[] = {
      {"one/", true, "one"},
      {"two\\", true, "two"},
      {"three//", true, "three"},
      {"four/five/", true, "four/five"},
      {"/", false, nullptr},  // becomes the empty path
      {"\\", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateDirectoryPath(c.path), c.expected) << c.path;
    if (c.created != nullptr) {
      EXPECT_TRUE(IsDirectory(c.created)) << c.path;
    }
  }
  // The backslash was dropped, not taken into the name.
  EXPECT_FALSE(IsDirectory("two\\"));
  EXPECT_FALSE(CreateDirectoryPath(nullptr));
}

}  // namespace
