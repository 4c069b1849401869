// The fixture of the configuration tests: a base folder of its own for every
// test (with conf/), a fresh settings record and fresh process flags, and
// log channels closed again afterwards.
#ifndef SENTAUR_TESTS_CONFIG_CONFIG_TEST_BASE_H_
#define SENTAUR_TESTS_CONFIG_CONFIG_TEST_BASE_H_

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/process_flags.h"
#include "config/server_config.h"
#include "log/log_channel.h"
#include "support/format.h"
#include "tests/common/run_program.h"

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class ConfigTestBase : public ::testing::Test {
 protected:
  // console: the console switch during the test.
  explicit ConfigTestBase(bool console) : console_(console) {}

  void SetUp() override {
    ASSERT_EQ(mkdir((base_ + "conf").c_str(), 0755), 0);
    ResetSettings();
    g_processFlags = ProcessFlags{};
    SetConsoleEnabled(console_);
  }

  void TearDown() override {
    for (CLogChannel* channel : {&GlobalLog(), &ScanLog()}) {
      channel->SetConsoleFd(-1);
      channel->CloseFile();
    }
    SetConsoleEnabled(false);
  }

  void ResetSettings() {
    g_serverConfig = ServerConfig{};
    g_serverConfig.base_dir = base_;
  }

  TempFolder folder_;
  const std::string base_ = folder_.path() + "/";

 private:
  bool console_;
};

#endif  // SENTAUR_TESTS_CONFIG_CONFIG_TEST_BASE_H_
