/*
 * Tests ModulePath, which copies the executable's resolved path into a caller's buffer, and
 * LoadLibrary, which takes a wide-character path or file pattern and returns a handle usable with
 * dlsym and dlclose. A fixture fills a temporary folder with a renamed copy of the system math
 * library, a text file and a directory whose names all match the same patterns. This lets the
 * tests check that a pattern loads only a real library. Each loaded handle is checked by looking
 * up cos and is then closed.
 */
#include "support/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/run_program.h"

namespace {

// The math library is chosen because it exports cos, which the load tests look up.
constexpr char kSystemLibrary[] = "/lib/x86_64-linux-gnu/libm.so.6";

// Each byte is widened on its own, which suits only ASCII paths such as the ones used here.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool Exports(void* library, const char* symbol) { return dlsym(library, symbol) != nullptr; }

TEST(ModulePath, IsTheExecutable) {
  char resolved[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
  std::string expected = resolved;

  char buffer[PATH_MAX];
  EXPECT_EQ(ModulePath(buffer, sizeof buffer), expected.size());
  EXPECT_EQ(std::string(buffer), expected);
  // The result is the path's length, and the buffer must also hold the terminator: length + 1
  // fits, but length or 1 gives 0.
  EXPECT_EQ(ModulePath(buffer, expected.size() + 1), expected.size());
  EXPECT_EQ(ModulePath(buffer, expected.size()), 0u);
  EXPECT_EQ(ModulePath(buffer, 1), 0u);
}

// A folder holding a copy of a system library under another name, a file
// that is no library, and a sub-folder.
class ModuleLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    std::ifstream source(kSystemLibrary, std::ios::binary);
    ASSERT_TRUE(source.good());
    // Copies the library's bytes under a new name, so loading it by that name or by "libhalvex*"
    // proves the lookup goes by file content, not by the known name.
    std::ofstream(folder_.path() + "/libhalvexcopy.so.1", std::ios::binary) << source.rdbuf();
    std::ofstream(folder_.path() + "/libjunk.so.1") << "not a library\n";
    // A directory named like a library, so the patterns in NothingLoadable that match it must skip
    // it rather than load it.
    ASSERT_EQ(mkdir((folder_.path() + "/libfolder.so.1").c_str(), 0755), 0);
  }

  TempFolder folder_;
};

TEST_F(ModuleLoadTest, LoadsByPathAndByPattern) {
  const std::string found[] = {
      kSystemLibrary,
      folder_.path() + "/libhalvexcopy.so.1",
      folder_.path() + "/lib*.so.?",
      folder_.path() + "/libhalvex*",
      "libm.so.*",  // searched in the system library folders
  };
  // Every entry must load and export cos, whether it is an absolute path, a pattern in the folder,
  // or a bare pattern.
  for (const std::string& path : found) {
    void* library = LoadLibrary(Wide(path).c_str());
    ASSERT_NE(library, nullptr) << path;
    EXPECT_TRUE(Exports(library, "cos")) << path;
    dlclose(library);
  }
}

TEST_F(ModuleLoadTest, NothingLoadable) {
  const std::string missing[] = {
      folder_.path() + "/libjunk.so.1",
      folder_.path() + "/libjunk*",
      folder_.path() + "/libfolder*",
      folder_.path() + "/nothing*.so",
      "/nonexistent-folder/lib*.so",
      "libhalvex-none-such*.so",
      "libhalvex-none-such.so",  // no wild card, nothing to search for
  };
  // Each path names nothing loadable: a non-library file, patterns that match only that file or
  // the directory, patterns that match nothing, or a bare name without a wild card.
  for (const std::string& path : missing) {
    EXPECT_EQ(LoadLibrary(Wide(path).c_str()), nullptr) << path;
  }
  EXPECT_EQ(LoadLibrary(nullptr), nullptr);
}

}  // namespace
