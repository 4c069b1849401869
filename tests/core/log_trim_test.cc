// Whole-program test of log trimming: a foreground run that ends right
// after it started (this build has no listener, so every run ends at once)
// still trims each log location once before it returns.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/run_program.h"
#include "tests/core/staged_base.h"

namespace {

namespace fs = std::filesystem;

// Modification time of the oldest rotated file; file i is one day later.
constexpr time_t kOldest = 1709251200;  // 01.03.2024 00:00:00 UTC

// Distinct content for file i.
std::string Content(int i, size_t size = 1000) {
  std::string text;
  while (text.size() < size) text += "[01.03.2024 10:00:00] line of file " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

void PutFile(const std::string& path, const std::string& content, time_t modified) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  timespec times[2] = {{modified, 0}, {modified, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

time_t ModificationSeconds(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mtime : -1;
}

uint64_t FolderSize(const std::string& folder) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// "splogfile.log.202403DD" for day 1 + i.
std::string RotatedName(int i) {
  char name[32];
  snprintf(name, sizeof name, "splogfile.log.202403%.2d", 1 + i);
  return name;
}

TEST(LogTrimTest, RunThatEndsAtOnceTrimsEveryLogLocation) {
  StagedBase base;
  base.InstallEngine(ReferenceEngine());
  base.InstallDatabase();
  std::string config = R"({"srv_config": {"port": 8080, "log": {"global": {"path": "log/", "log_to_output": true},)"
                       R"( "scan": {"path": "scanlog/", "maxdirsize": 4500}},)"
                       R"( "autoupdate": {"enabled": false, "log": "updatelog/"}}, "init_config": {}})";
  fs::create_directories(base.File("conf"));
  std::ofstream(base.File("conf/sentaur.json")) << config;

  // Global log: 15 rotated files beside the live one.
  for (int i = 0; i < 15; ++i) PutFile(base.File("log/" + RotatedName(i)), Content(i), kOldest + i * 86400);
  PutFile(base.File("log/splogfile.log"), "", kOldest + 15 * 86400);
  // Scan log: 8 old files of 1000 bytes, 8000 bytes against a limit of 4500.
  for (int i = 0; i < 8; ++i) {
    PutFile(base.File("scanlog/sentaur.log.202403" + std::to_string(10 + i)), Content(i), kOldest + i * 86400);
  }
  // Update log: 12 files.
  for (int i = 0; i < 12; ++i) {
    PutFile(base.File("updatelog/update.log." + std::to_string(i)), Content(i), kOldest + i * 86400);
  }

  ProgramResult result = base.Run({"-run"});
  ASSERT_EQ(result.status, 3) << result.output;
  EXPECT_TRUE(Contains(result.output, "Epoll not supported :(\n")) << result.output;

  // The 6 oldest of the 16 plain files are compressed and keep their times;
  // the others are untouched.
  for (int i = 0; i < 15; ++i) {
    std::string file = base.File("log/" + RotatedName(i));
    if (i < 6) {
      EXPECT_FALSE(fs::exists(file)) << file;
      EXPECT_EQ(ModificationSeconds(file + ".bz2"), kOldest + i * 86400) << file;
    } else {
      EXPECT_FALSE(fs::exists(file + ".bz2")) << file;
      EXPECT_EQ(ReadFile(file), Content(i)) << file;
      EXPECT_EQ(ModificationSeconds(file), kOldest + i * 86400) << file;
    }
  }
  EXPECT_TRUE(Contains(base.LogText(), "Quitting!\n"));

  // The 4 oldest scan log files go, which brings the folder under its limit.
  EXPECT_LT(FolderSize(base.File("scanlog")), 4500u);
  EXPECT_EQ(Names(base.File("scanlog")),
            (std::set<std::string>{"sentaur.log", "sentaur.log.20240314", "sentaur.log.20240315",
                                   "sentaur.log.20240316", "sentaur.log.20240317"}));

  // The update log folder: the 2 oldest of 12 are compressed.
  EXPECT_TRUE(fs::exists(base.File("updatelog/update.log.0.bz2")));
  EXPECT_TRUE(fs::exists(base.File("updatelog/update.log.1.bz2")));
  EXPECT_EQ(ReadFile(base.File("updatelog/update.log.2")), Content(2));
}

}  // namespace
