// Whole-program tests of the run loop: the staged executable runs in a
// temporary base folder with the reference engine or a fixture engine.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/main_service.h"
#include "tests/common/run_program.h"
#include "tests/core/staged_base.h"

namespace {

const std::string kBanner = "QUORVA - SENTAUR V6.05.05 (FREEBSD)\n";
// What the traced fixture reports of its database, read in UTC.
const std::string kFixtureVdbLine = "VDB: 05.03.2024 10:20:30 (123) E7: 6.5.0.0\n";

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// Whether text holds a line of the shape: '#' stands for one digit, '+' for
// one or more; every other character stands for itself.
bool HasLineShaped(const std::string& text, const std::string& shape) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    size_t at = begin;
    bool match = true;
    for (char want : shape) {
      if (want == '+' || want == '#') {
        size_t digits = 0;
        while (at < end && isdigit(static_cast<unsigned char>(text[at])) && (want == '+' || digits == 0)) {
          ++at;
          ++digits;
        }
        match = digits > 0;
      } else {
        match = at < end && text[at++] == want;
      }
      if (!match) break;
    }
    if (match && at == end) return true;
    begin = end + 1;
  }
  return false;
}

TEST(RunLoopTest, ReferenceEngineStartsAndShutsDown) {
  StagedBase base;
  base.InstallEngine(ReferenceEngine());
  base.InstallDatabase();
  base.WriteConfig({});
  ProgramResult result = base.Run({"-run"});
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(StartsWith(result.output, kBanner)) << result.output;
  const std::vector<std::string> logLines = {"Starting sentaur_fbsdx64 V6.05.05\n", "Loaded E7 successfully!\n",
                                             "E7: 1.2.0.5\n", "Epoll not supported :(\n", "Quitting!\n"};
  ExpectInOrder(result.output, {kBanner, logLines[0], logLines[1], logLines[2], kCopyrightLine, logLines[3],
                                logLines[4]});
  std::string log = base.LogText();
  ExpectInOrder(log, logLines);
  EXPECT_TRUE(HasLineShaped(log, "[##.##.#### ##:##:##] VDB: ##.##.#### ##:##:## (+) E7: 1.2.0.5")) << log;
}

TEST(RunLoopTest, ShutdownFlushesStopsAndReleasesTheEngineInOrder) {
  StagedBase base;
  base.InstallEngine(FixtureEngine("fixture_traced"));
  base.WriteConfig({});
  ProgramResult result = base.Run({"-run"});
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(StartsWith(result.output, kBanner)) << result.output;
  ExpectInOrder(result.output,
                {kBanner, "Starting sentaur_fbsdx64 V6.05.05\n", "fixture: E8InitWithSettings\n",
                 "Loaded E7 successfully!\n", kFixtureVdbLine, kCopyrightLine, "Epoll not supported :(\n",
                 "fixture: E8SigQAFlush(0, 11, 120000)\n", "Quitting!\n", "fixture: E8Exit(0, 1)\n"});
  // The engine is initialised once and released once, after "Quitting!".
  EXPECT_EQ(result.output.find("fixture: E8InitWithSettings"), result.output.rfind("fixture: E8InitWithSettings"));
  EXPECT_EQ(result.output.find("fixture: E8Exit"), result.output.rfind("fixture: E8Exit"));
}

struct FailureCase {
  const char* name;
  std::string engine;  // empty: no engine library at all
  bool database;
  std::vector<std::string> logLines;  // in order; a base-folder path is written as {base}
};

std::string WithBase(std::string text, const std::string& base) {
  size_t at = text.find("{base}");
  if (at != std::string::npos) text.replace(at, 6, base);
  return text;
}

TEST(RunLoopTest, EngineFailuresEndTheRunWith3) {
  const std::vector<FailureCase> cases = {
      {"no library", "", false, {"Load E7 {base}/quorvae7 failed!\n", "can't find {base}/quorvae7/libE7_fbsdx64.so\n"}},
      // A missing first-pass entry leaves the error text empty: an empty line.
      {"library without E8ReloadVdb", FixtureEngine("fixture_no_first"), false,
       {"Load E7 {base}/quorvae7 failed!\n", "] \n"}},
      {"initialisation refused", FixtureEngine("fixture_init7"), false, {"Init E7 failed!\n", "can't init E8 (7)\n"}},
      {"reference engine without its database", ReferenceEngine(), false,
       {"Init E7 failed!\n", "can't init E8 (5)\n"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    StagedBase base;
    if (!c.engine.empty()) base.InstallEngine(c.engine);
    if (c.database) base.InstallDatabase();
    base.WriteConfig({});
    ProgramResult result = base.Run({"-run"});
    EXPECT_EQ(result.status, 3);
    EXPECT_TRUE(StartsWith(result.output, kBanner)) << result.output;
    std::vector<std::string> lines = {"Starting sentaur_fbsdx64 V6.05.05\n"};
    for (const std::string& line : c.logLines) lines.push_back(WithBase(line, base.path()));
    std::string log = base.LogText();
    ExpectInOrder(log, lines);
    // Without automatic update nothing is waited for or retried, and no
    // shutdown sequence runs.
    for (const char* absent : {"Trying to start update.", "Init E7 failed after update!", "Loaded E7 successfully!",
                               "Epoll not supported", "Quitting!"}) {
      EXPECT_FALSE(Contains(log, absent)) << absent;
    }
    EXPECT_FALSE(Contains(result.output, kCopyrightLine));
  }
}

struct UpdateCase {
  const char* name;
  std::string engine;  // empty: no engine library at all
  int updaterStatus;
  std::vector<std::string> logLines;  // in order; {base} as above
};

// With automatic update on, a failing engine makes the run wait for the
// updater. The updater below holds on until the test releases it, after
// it has shown up in the log: a run that did not wait would stop the update
// thread at once and the updater would be ended ("Update: Shutdown
// requested.").
TEST(RunLoopTest, UpdateWaitEndsWhenTheUpdaterExits) {
  const std::vector<UpdateCase> cases = {
      {"load failure, updater up to date", "", 0,
       {"Load E7 {base}/quorvae7 failed!\n", "Trying to start update.\n", "Starting update.\n",
        "Update: Everything is up to date\n"}},
      {"init failure, updater up to date", FixtureEngine("fixture_init7"), 0,
       {"Init E7 failed!\n", "can't init E8 (7)\n", "Trying to start update.\n", "Starting update.\n",
        "Update: Everything is up to date\n", "Init E7 failed after update!\n", "can't init E8 (7)\n"}},
      {"init failure, updater fails", FixtureEngine("fixture_init7"), 255,
       {"Init E7 failed!\n", "can't init E8 (7)\n", "Starting update.\n", "Update failed with error-code -1.\n",
        "Init E7 failed after update!\n", "can't init E8 (7)\n"}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    StagedBase base;
    if (!c.engine.empty()) base.InstallEngine(c.engine);
    base.WriteConfig({.autoupdate = true});
    std::string release = base.File("release");
    base.InstallUpdater("echo \"$@\" > '" + base.File("updater-arguments") + "'\nwhile [ ! -e '" + release +
                        "' ]; do sleep 0.05; done\nexit " + std::to_string(c.updaterStatus));
    ProgramResult result =
        base.Run({"-run"}, {{"Starting update.", [&](pid_t) { Touch(release); }}});
    EXPECT_EQ(result.stepsDone, 1u) << result.output;
    EXPECT_EQ(result.status, 3);
    std::vector<std::string> lines;
    for (const std::string& line : c.logLines) lines.push_back(WithBase(line, base.path()));
    std::string log = base.LogText();
    ExpectInOrder(log, lines);
    EXPECT_FALSE(Contains(log, "Update: Shutdown requested.")) << log;
    EXPECT_FALSE(Contains(log, "Quitting!"));
    EXPECT_TRUE(StartsWith(ReadFile(base.File("updater-arguments")), "-update -dontreload"));
  }
}

TEST(RunLoopTest, InitialisationSucceedsAfterTheUpdaterInstallsTheDatabase) {
  StagedBase base;
  base.InstallEngine(ReferenceEngine());
  base.WriteConfig({.autoupdate = true});
  base.InstallUpdater("cp '" + ReferenceDatabase() + "' '" + base.File("quorvae7/e7sigs.vdb") + "'\nexit 0");
  ProgramResult result = base.Run({"-run"});
  EXPECT_EQ(result.status, 3);
  std::string log = base.LogText();
  ExpectInOrder(log, {"Init E7 failed!\n", "can't init E8 (5)\n", "Starting update.\n",
                      "Update: Everything is up to date\n", "Loaded E7 successfully!\n", "E7: 1.2.0.5\n",
                      "Epoll not supported :(\n", "Quitting!\n"});
  EXPECT_FALSE(Contains(log, "Init E7 failed after update!"));
  ExpectInOrder(result.output, {kBanner, kCopyrightLine});
}

struct VersionCase {
  std::string option;
  bool engineLine;
};

TEST(RunLoopTest, VersionQueriesPrintTheVersionsAndSkipTheShutdown) {
  const VersionCase cases[] = {{"-version", true}, {"-ver", true}, {"-VDBVER", false}};
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.option);
    StagedBase base;
    base.InstallEngine(FixtureEngine("fixture_traced"));
    base.WriteConfig({.logToOutput = false});
    ProgramResult result = base.Run({c.option});
    EXPECT_EQ(result.status, 0);
    std::string expected = kBanner + "fixture: E8InitWithSettings\n";
    if (c.engineLine) expected += "         Engine version: 6.05\n";
    expected += "         VDB: 05.03.2024 10:20:30 (Build: 123)\n\nfixture: E8Exit(0, 1)\n";
    EXPECT_EQ(result.output, expected);
    std::string log = base.LogText();
    ExpectInOrder(log, {"Starting sentaur_fbsdx64 V6.05.05\n", "Loaded E7 successfully!\n", kFixtureVdbLine});
    EXPECT_FALSE(Contains(log, "Epoll not supported"));
    EXPECT_FALSE(Contains(log, "Quitting!"));
  }
}

}  // namespace
