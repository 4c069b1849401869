// Whole-program tests of the base folder: the configuration, the engine
// library and the log folders are taken from the folder the executable lies
// in, however long its path, and never from the working directory, which is
// whatever folder the program was started from.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/run_program.h"
#include "tests/common/sanitizer_build.h"
#include "tests/core/staged_base.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNamespaceRefused = 77;

// A configuration with the HTTP port and the global log on the console only.
const char kConsoleConfig[] =
    R"({"srv_config": {"port": 8080, "log_to_output": true, "log": {"global": {}}}, "init_config": {}})";

// A working directory that would serve a whole run: a configuration and an
// engine library that fails to initialise, as someone could plant them in a
// folder the service is started from.
class PlantedFolder {
 public:
  PlantedFolder() {
    folder_.Write("conf/sentaur.json", kConsoleConfig);
    fs::create_directories(folder_.path() + "/quorvae7");
    for (const char* library : {"libE7_fbsdx64.so", "quorvae7/libE7_fbsdx64.so"}) {
      fs::copy_file(FixtureEngine("fixture_init7"), folder_.path() + "/" + library);
    }
  }
  const std::string& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
};

ProgramResult RunIn(const std::string& program, const std::string& workingDirectory,
                    std::function<void()> prepare = nullptr) {
  ProgramOptions options;
  options.workingDirectory = workingDirectory;
  options.prepare = std::move(prepare);
  return RunProgram(program, {program, "-run"}, options);
}

TEST(BaseFolderTest, LongExecutablePathKeepsItsBaseFolder) {
  TempFolder root;
  std::string base = root.path();
  for (int i = 0; i < 3; ++i) base += "/" + std::string(200, 'd');
  base += "/";
  ASSERT_GT(base.size(), 600u);
  fs::create_directories(base + "bin");
  fs::create_directories(base + "quorvae7");
  fs::create_directories(base + "conf");
  const std::string program = base + "bin/sentaur";
  fs::copy_file(SENTAUR_STAGE_DIR "/bin/sentaur", program);
  fs::copy_file(FixtureEngine("fixture_traced"), base + "quorvae7/libE7_fbsdx64.so");
  std::ofstream(base + "conf/sentaur.json") << kConsoleConfig;
  PlantedFolder planted;

  ProgramResult result = RunIn(program, planted.path());
  EXPECT_EQ(result.status, 3) << result.output;
  ExpectInOrder(result.output, {"fixture: E8InitWithSettings\n", "Loaded E7 successfully!\n",
                                "Epoll not supported :(\n", "Quitting!\n"});
  EXPECT_FALSE(Contains(result.output, "Init E7 failed!")) << result.output;
}

TEST(BaseFolderTest, UnknownExecutablePathEndsTheProgram) {
#if defined(SENTAUR_TEST_ASAN)
  // The staged program is built like this test: its AddressSanitizer runtime
  // needs /proc itself and ends the program before its own message is out.
  GTEST_SKIP() << "AddressSanitizer needs /proc";
#endif
  StagedBase base;
  base.InstallEngine(FixtureEngine("fixture_traced"));
  base.WriteConfig({});
  PlantedFolder planted;

  // Without /proc the system cannot tell the executable's path.
  ProgramResult result = RunIn(base.File("bin/sentaur"), planted.path(), [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0) {
      _exit(kNamespaceRefused);
    }
  });
  if (result.status == kNamespaceRefused) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, "Can't find the base folder: the path of this program cannot be read!\n");
}

// The update log folder of the configuration is relative: the trimming
// thread works below the base folder, and files of the working directory
// whose names match stay as they are.
TEST(BaseFolderTest, RelativeUpdateLogFolderLiesInTheBaseFolder) {
  StagedBase base;
  base.InstallEngine(ReferenceEngine());
  base.InstallDatabase();
  TempFolder work;
  fs::create_directories(base.File("conf"));
  std::ofstream(base.File("conf/sentaur.json"))
      << R"({"srv_config": {"port": 8080, "log_to_output": true, "log": {"global": {}},)"
         R"( "autoupdate": {"log": "updlog/"}}, "init_config": {}})";
  // Twelve files each: trimming compresses the two oldest of a folder.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 12; ++i) {
    std::string name = "updlog/update.log." + std::to_string(i);
    std::string content = "line " + std::to_string(i) + "\n";
    work.Write(name, content);
    std::string path = base.File(name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
    fs::last_write_time(work.path() + "/" + name, fs::file_time_type::clock::now() - std::chrono::hours(24 - i));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 - i));
    files[name] = content;
  }

  ProgramResult result = RunIn(base.File("bin/sentaur"), work.path());
  ASSERT_EQ(result.status, 3) << result.output;
  EXPECT_TRUE(Contains(result.output, "Epoll not supported :(\n")) << result.output;

  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(work.path() + "/updlog")) {
    ++entries;
    std::string name = "updlog/" + entry.path().filename().string();
    ASSERT_TRUE(files.count(name)) << name;
    EXPECT_EQ(ReadFile(entry.path()), files[name]) << name;
  }
  EXPECT_EQ(entries, files.size());
  EXPECT_TRUE(fs::exists(base.File("updlog/update.log.0.bz2")));
  EXPECT_FALSE(fs::exists(base.File("updlog/update.log.0")));
}

}  // namespace
