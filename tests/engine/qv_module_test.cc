#include "engine/qv_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/common/run_program.h"
#include "tests/engine/engine_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string FixturePath(const char* fixture) {
  return std::string(ENGINE_FIXTURE_DIR) + "lib" + fixture + ".so";
}

// The files in folder, by name.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The path the dynamic loader recorded for a handle.
std::string LoadedName(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "";
  return map->l_name;
}

// A module for <folder>/libE7_fbsdx64.so.
class ModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    module_.SetFolder(Wide(folder_.path()).c_str());
    module_.SetFileName(kEngineLibraryName);
    libraryPath_ = folder_.path() + "/libE7_fbsdx64.so";
  }
  void InstallFixture() { fs::copy_file(FixturePath("fixture_table"), libraryPath_); }

  TempFolder folder_;
  CQvModule module_;
  std::string libraryPath_;
};

TEST_F(ModuleTest, MissingLibraryIsNotFound) {
  EXPECT_FALSE(module_.Load());
  EXPECT_EQ(Narrow(module_.lastError), "can't find " + libraryPath_);
  EXPECT_NE(module_.stamp, 0u);  // used: never retried
  EXPECT_FALSE(module_.IsLoaded());
  EXPECT_EQ(module_.ProbeFile(), 0u);
}

TEST_F(ModuleTest, CopyIsLoadedAndRemoved) {
  InstallFixture();
  ASSERT_TRUE(module_.Load()) << Narrow(module_.lastError);
  EXPECT_TRUE(module_.IsLoaded());
  EXPECT_NE(module_.stamp, 0u);

  std::string loaded = Narrow(module_.loadedPath);
  std::smatch match;
  std::regex copyName(std::regex_replace(libraryPath_, std::regex(R"([.])"), R"(\.)") + "_" +
                      std::to_string(getpid()) + "_([0-9]+)");
  ASSERT_TRUE(std::regex_match(loaded, match, copyName)) << loaded;
  EXPECT_EQ(LoadedName(module_.handle), loaded);
  EXPECT_EQ(FilesIn(folder_.path()), std::vector<std::string>{"libE7_fbsdx64.so"});

  // The next copy of the process gets the next number.
  CQvModule second;
  second.SetFolder(module_.folder);
  second.SetFileName(kEngineLibraryName);
  ASSERT_TRUE(second.Load());
  EXPECT_EQ(Narrow(second.loadedPath),
            libraryPath_ + "_" + std::to_string(getpid()) + "_" + std::to_string(std::stoul(match[1]) + 1));
  EXPECT_EQ(FilesIn(folder_.path()), std::vector<std::string>{"libE7_fbsdx64.so"});
}

TEST_F(ModuleTest, InPlaceLoadsTheLibraryItself) {
  InstallFixture();
  module_.loadInPlace = true;
  ASSERT_TRUE(module_.Load()) << Narrow(module_.lastError);
  EXPECT_EQ(Narrow(module_.loadedPath), libraryPath_);
  EXPECT_EQ(LoadedName(module_.handle), libraryPath_);
  EXPECT_EQ(Narrow(module_.lastError), "");
}

TEST_F(ModuleTest, DirectoryFailsTheCopyWithEnoent) {
  ASSERT_EQ(mkdir(libraryPath_.c_str(), 0755), 0);
  EXPECT_FALSE(module_.Load());
  std::regex expected("copy dll error 2 " + libraryPath_ + " ->" + libraryPath_ + "_" +
                      std::to_string(getpid()) + "_[0-9]+");
  EXPECT_TRUE(std::regex_match(Narrow(module_.lastError), expected)) << Narrow(module_.lastError);
  EXPECT_EQ(FilesIn(folder_.path()), std::vector<std::string>{"libE7_fbsdx64.so"});
}

// What a load in a private mount namespace left: lastError, then the names
// of the files in the library's folder, one a line.
struct LoadOnTmpfs {
  int status = -1;  // 0 loaded, 1 failed, 77 namespace refused, 128 + signal
  std::string report;
};

// Puts the library on a tmpfs of tmpfsBytes in a mount namespace of its own
// and loads it from a private copy there, in a child process, so that a
// fault in the load shows as the child's end.
LoadOnTmpfs LoadFromTmpfs(const std::string& library, const std::string& mountPoint, uintmax_t tmpfsBytes) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string options = "size=" + std::to_string(tmpfsBytes);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      _exit(77);
    }
    std::error_code error;
    if (!fs::copy_file(library, mountPoint + "/libE7_fbsdx64.so", error)) _exit(77);
    CQvModule module;
    module.SetFolder(Wide(mountPoint).c_str());
    module.SetFileName(kEngineLibraryName);
    bool loaded = module.Load();
    std::string report = Narrow(module.lastError) + "\n";
    for (const std::string& name : FilesIn(mountPoint)) report += name + "\n";
    if (write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(2);
    _exit(loaded ? 0 : 1);
  }
  close(fds[1]);
  LoadOnTmpfs result;
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) result.report.append(buffer, got);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// On a full file system the private copy comes out short. Loaded, the short
// copy would end the process with SIGBUS when the loader touches its missing
// pages; it must fail as a copy error with the reason, and be removed.
TEST_F(ModuleTest, CopyCutShortByAFullFileSystemFailsAndIsRemoved) {
  const std::string library = FixturePath("fixture_table");
  const uintmax_t pages = (fs::file_size(library) + 4095) / 4096;
  ASSERT_GE(pages, 4u) << "the fixture is too small to be cut short";
  // Room for the library and the first two pages of the copy: its headers,
  // not the code and data they describe.
  LoadOnTmpfs result = LoadFromTmpfs(library, folder_.path(), (pages + 2) * 4096);
  if (result.status == 77) GTEST_SKIP() << "no mount namespace with a tmpfs here";
  EXPECT_EQ(result.status, 1) << result.report;
  std::regex expected("copy dll error 28 " + folder_.path() + "/libE7_fbsdx64.so ->" + folder_.path() +
                      "/libE7_fbsdx64.so_[0-9]+_[0-9]+\n" + "libE7_fbsdx64.so\n");
  EXPECT_TRUE(std::regex_match(result.report, expected)) << result.report;

  // With room for the copy the same load works.
  LoadOnTmpfs roomy = LoadFromTmpfs(library, folder_.path(), (2 * pages + 1) * 4096);
  EXPECT_EQ(roomy.status, 0) << roomy.report;
  EXPECT_EQ(roomy.report, "\nlibE7_fbsdx64.so\n");
}

TEST_F(ModuleTest, FileThatIsNoLibraryFailsToLoad) {
  folder_.Write("libE7_fbsdx64.so", "not a library\n");
  for (bool inPlace : {true, false}) {
    CQvModule module;
    module.SetFolder(module_.folder);
    module.SetFileName(kEngineLibraryName);
    module.loadInPlace = inPlace;
    EXPECT_FALSE(module.Load());
    EXPECT_FALSE(module.IsLoaded());
    std::string loaded = inPlace ? libraryPath_ : libraryPath_ + "_" + std::to_string(getpid()) + "_[0-9]+";
    EXPECT_TRUE(std::regex_match(Narrow(module.lastError), std::regex("load dll error -?[0-9]+ " + loaded)))
        << Narrow(module.lastError);
    EXPECT_EQ(Narrow(module.loadedPath), "");
    // The copy is gone after a failed load too.
    EXPECT_EQ(FilesIn(folder_.path()), std::vector<std::string>{"libE7_fbsdx64.so"});
  }
}

TEST_F(ModuleTest, ModuleIsLoadedAtMostOnce) {
  EXPECT_FALSE(module_.Load());
  std::string firstError = Narrow(module_.lastError);
  uint64_t stamp = module_.stamp;

  // Now the library exists, but the failed module is not retried.
  InstallFixture();
  EXPECT_FALSE(module_.Load());
  EXPECT_EQ(Narrow(module_.lastError), firstError);
  EXPECT_EQ(module_.stamp, stamp);
  EXPECT_FALSE(module_.IsLoaded());

  CQvModule loaded;
  loaded.SetFolder(module_.folder);
  loaded.SetFileName(kEngineLibraryName);
  ASSERT_TRUE(loaded.Load());
  void* handle = loaded.handle;
  EXPECT_FALSE(loaded.Load());
  EXPECT_EQ(loaded.handle, handle);

  // Unload keeps the stamp: still no second load.
  EXPECT_TRUE(loaded.Unload());
  EXPECT_FALSE(loaded.IsLoaded());
  EXPECT_TRUE(loaded.Unload());
  EXPECT_FALSE(loaded.Load());
  EXPECT_EQ(FilesIn(folder_.path()), std::vector<std::string>{"libE7_fbsdx64.so"});
}

TEST_F(ModuleTest, DestructorClosesTheLibrary) {
  InstallFixture();
  std::string loaded;
  {
    CQvModule module;
    module.SetFolder(module_.folder);
    module.SetFileName(kEngineLibraryName);
    ASSERT_TRUE(module.Load());
    loaded = Narrow(module.loadedPath);
    EXPECT_TRUE(LibraryOpen(loaded));
  }
  EXPECT_FALSE(LibraryOpen(loaded));
}

TEST_F(ModuleTest, PlainModuleExitHookDoesNothing) { EXPECT_TRUE(module_.ExitHook(3)); }

// Runs in a working directory of its own and restores the previous one.
class FolderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    fs::create_directories(base_.path() + "/opt/q");
    ASSERT_EQ(chdir((base_.path() + "/opt/q").c_str()), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

  std::string Normalised(const std::string& chosen) {
    CQvModule module;
    module.SetFolder(Wide(chosen).c_str());
    return Narrow(module.folder);
  }

  TempFolder base_;
  char previous_[PATH_MAX];
  std::string cwd_;
};

TEST_F(FolderTest, RelativeFoldersAreTakenFromTheWorkingDirectory) {
  std::string parent = cwd_.substr(0, cwd_.rfind('/'));
  std::string climbs;
  for (int i = 0; i < 40; ++i) climbs += "../";
  const struct {
    std::string chosen;
    std::string expected;
  } cases[] = {
      {"quorvae7/./x/../", cwd_ + "/quorvae7/"},
      {"quorvae7", cwd_ + "/quorvae7/"},
      {"a//b///c", cwd_ + "/a/b/c/"},
      {"..", parent + "/"},
      {"../q/./engine/", cwd_ + "/engine/"},
      {".", cwd_ + "/"},
      {"", cwd_ + "/"},
      {climbs, ""},  // at the root: "/" ends up empty
      {climbs + "srv", "/srv/"},
      {"engine\\", cwd_ + "/engine/"},
  };
  for (const auto& test : cases) EXPECT_EQ(Normalised(test.chosen), test.expected) << test.chosen;
}

TEST_F(FolderTest, AbsoluteFoldersKeepTheirSegments) {
  const struct {
    std::string chosen;
    std::string expected;
  } cases[] = {
      {"/opt/q/quorvae7", "/opt/q/quorvae7/"},
      {"/opt/q/quorvae7/", "/opt/q/quorvae7/"},
      {"/opt/q/quorvae7//\\/", "/opt/q/quorvae7/"},
      {"/opt/./q", "/opt/./q/"},
      {"/", ""},
      {"///", ""},
  };
  for (const auto& test : cases) EXPECT_EQ(Normalised(test.chosen), test.expected) << test.chosen;
}

TEST_F(FolderTest, BuildingStopsAt259Characters) {
  std::string longName(400, 'a');
  std::string folder = Normalised(longName + "/more");
  std::string built = cwd_ + "/" + longName;
  built.resize(259);
  EXPECT_EQ(folder, built + "/");

  // A folder that is just "/" leaves the bare file name as the library path.
  CQvModule module;
  module.SetFolder(L"/");
  module.SetFileName(kEngineLibraryName);
  wchar_t* path = module.LibraryPath();
  EXPECT_EQ(Narrow(path), "libE7_fbsdx64.so");
  FreeWide(&path);
}

}  // namespace
