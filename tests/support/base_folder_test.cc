/*
 * Checks PathFromBase with the base folder "/opt/sentaur/": a relative path, dot segments and
 * trailing slash included, is appended unchanged, while an absolute or empty path comes back as
 * given.
 */
#include "support/base_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathFromBaseTest, RelativePathsLieInTheBaseFolder) {
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"log/update", "/opt/sentaur/log/update"},
      {"upd/", "/opt/sentaur/upd/"},
      {"./upd", "/opt/sentaur/./upd"},
      {"../shared/log", "/opt/sentaur/../shared/log"},
      {"/var/log/sentaur", "/var/log/sentaur"},
      {"/", "/"},
      {"", ""},  // names nothing, and never the base folder itself
  };
  for (const auto& c : cases) EXPECT_EQ(PathFromBase("/opt/sentaur/", c.path), c.expected) << c.path;
}

}  // namespace
