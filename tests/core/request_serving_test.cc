// The folder request content goes to when it does not fit in memory.
#include "core/request_serving.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/common/run_program.h"

namespace {

TEST(TemporaryFolderTest, OnlyAFolderOfTheServicesOwnThatOthersCannotWriteIsUsed) {
  TempFolder base;
  const struct {
    const char* name;
    mode_t mode;   // 0: missing; the folder "nested/folder" is then made
    bool others;   // owned by another user (needs root)
    bool link;     // the path is a link to such a folder
    bool used;
    mode_t after;  // its mode when used
  } cases[] = {
      {"missing", 0, false, false, true, 0700},
      {"own, readable by all", 0755, false, false, true, 0700},
      {"own, private", 0700, false, false, true, 0700},
      {"own, sticky and open to all", 01777, false, false, true, 01777},
      {"own, open to all", 0777, false, false, false, 0},
      {"own, open to its group", 0770, false, false, false, 0},
      {"another user's", 0700, true, false, false, 0},
      {"a link to an own folder", 0700, false, true, false, 0},
  };
  // A folder that cannot be had leaves the service serving what fits in memory.
  std::string problem;
  EXPECT_TRUE(PrepareTemporaryFolder("/proc/self/status/srv", &problem));
  EXPECT_NE(problem.find("Cannot use the temporary folder /proc/self/status/srv"), std::string::npos) << problem;
  for (const auto& c : cases) {
    if (c.others && geteuid() != 0) continue;  // only root gives a folder away
    const std::string target = base.path() + "/" + c.name;
    std::string folder = c.mode == 0 ? target + "/nested/folder" : target;
    if (c.mode != 0) {
      ASSERT_EQ(mkdir(target.c_str(), 0700), 0) << c.name;
      ASSERT_EQ(chmod(target.c_str(), c.mode), 0) << c.name;
      if (c.others) {
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0) << c.name;
      }
    }
    if (c.link) {
      folder = target + "-link";
      ASSERT_EQ(symlink(target.c_str(), folder.c_str()), 0) << c.name;
    }
    std::string error;
    EXPECT_EQ(PrepareTemporaryFolder(folder, &error), c.used) << c.name << ": " << error;
    if (!c.used) {
      EXPECT_NE(error.find(folder), std::string::npos) << error;
      continue;
    }
    struct stat status;
    ASSERT_EQ(lstat(folder.c_str(), &status), 0) << c.name;
    EXPECT_EQ(status.st_mode & 07777, c.after) << c.name;
  }
}

}  // namespace
