#include "threads/auto_update_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "config/server_config.h"
#include "engine/engine_ref.h"
#include "log/log_channel.h"
#include "tests/common/run_program.h"
#include "tests/common/wait_until.h"
#include "threads/run_flags.h"

namespace {

size_t CountOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

bool EngineMutexFree() {
  if (!engineMutex.try_lock()) return false;
  engineMutex.unlock();
  return true;
}

constexpr char kTrying[] = "] Trying to start update.\n";
constexpr char kUpToDate[] = "] Update: Everything is up to date\n";
constexpr char kShutdown[] = "] Update: Shutdown requested.\n";
constexpr int64_t kOldTime = 1000000000;  // the database's dates before an update

// A base folder with a fixture updater, the global log in it and the update
// flags cleared; the thread under test is the test's own object.
class AutoUpdateThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedConfig_ = g_serverConfig;
    g_serverConfig = ServerConfig{};
    g_serverConfig.base_dir = folder_.path() + "/";
    g_serverConfig.vdb_path = folder_.Write("quorvae7/e7sigs.vdb", "signatures");
    SetDates(g_serverConfig.vdb_path, kOldTime, kOldTime);
    NewLog("global.log");
    updateForced = 0;
    updaterRunning = 0;
    serviceStopRequested = 0;
    terminateRequested = 0;
  }
  void TearDown() override {
    GlobalLog().CloseFile();
    g_serverConfig = savedConfig_;
    updateForced = 0;
    updaterRunning = 0;
    serviceStopRequested = 0;
    terminateRequested = 0;
  }

  static void SetDates(const std::string& path, int64_t access, int64_t modification) {
    timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(access);
    times[1].tv_sec = static_cast<time_t>(modification);
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // Sends the global log, all levels, to a new file in the folder.
  void NewLog(const std::string& name) {
    logPath_ = folder_.path() + "/" + name;
    GlobalLog().Setup(0xFFFF, 0, logPath_.c_str(), kDefaultLogMaxSize, nullptr, 0);
  }
  const std::string& LogPath() const { return logPath_; }
  std::string Log() const { return ReadFile(LogPath()); }
  std::string RunsPath() const { return folder_.path() + "/runs"; }
  // Each updater run appends its arguments as one line "[a][b]...".
  std::vector<std::string> Runs() const {
    std::vector<std::string> lines;
    std::string text = ReadFile(RunsPath());
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // The fixture updater: records its arguments, then does what the n-th
  // entry of steps says (the last entry once they run out): an exit code,
  // "kill" (ends itself with SIGKILL) or "block" (writes its process id to
  // the file pid and turns into a long sleep).
  void WriteUpdater(const std::vector<std::string>& steps) {
    std::string list;
    for (const std::string& step : steps) list += " " + step;
    std::string script = "#!/bin/sh\n"
                         "printf '[%s]' \"$@\" >> '" + RunsPath() + "'\n"
                         "echo >> '" + RunsPath() + "'\n"
                         "n=$(wc -l < '" + RunsPath() + "')\n"
                         "set --" + list + "\n"
                         "i=1\n"
                         "for step in \"$@\"; do [ $i -ge $n ] && break; i=$((i+1)); done\n"
                         "case $step in\n"
                         "  kill) kill -KILL $$ ;;\n"
                         "  block) echo $$ > '" + folder_.path() + "/pid.tmp'; mv '" + folder_.path() +
                         "/pid.tmp' '" + PidPath() + "'; exec sleep 120 ;;\n"
                         "esac\n"
                         "exit $step\n";
    std::string path = folder_.Write("bin/sentupd_fbsdx64", script);
    chmod(path.c_str(), 0755);
  }
  std::string PidPath() const { return folder_.path() + "/pid"; }
  pid_t BlockedUpdater() const {
    std::string text = ReadFile(PidPath());
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  // Starts the thread the way the run loop does: with an update forced.
  static bool StartForced(CAutoUpdateThread& thread) {
    updateForced = 1;
    return thread.Start();
  }

  // The first cycle has ended: its last log line is there, the flag is clear
  // and the engine mutex is free.
  bool CycleOver(const std::string& lastLine) const {
    return CountOf(Log(), lastLine) > 0 && updaterRunning.load() == 0 && EngineMutexFree();
  }

  int64_t DatabaseTime(bool access) const {
    struct stat info;
    if (stat(g_serverConfig.vdb_path.c_str(), &info) != 0) return -1;
    return access ? info.st_atime : info.st_mtime;
  }

  TempFolder folder_;
  ServerConfig savedConfig_;
  std::string logPath_;
};

TEST_F(AutoUpdateThreadTest, ExitCodeTable) {
  struct Case {
    std::vector<std::string> steps;  // empty: there is no updater at all
    size_t runs;                     // updater runs in the first cycle
    std::vector<std::string> lines;  // its result lines, in order
    bool success;                    // the database is re-dated, the next update scheduled
    bool engineUpdated;              // new engine files: the hook is called once
  };
  const std::string failed = "] Update failed with error-code ";
  const Case cases[] = {
      {{"0"}, 1, {kUpToDate}, true, false},
      {{"3", "0"}, 2, {kUpToDate, kUpToDate}, true, true},
      {{"4", "3", "0"}, 3, {kUpToDate, kUpToDate, kUpToDate}, true, true},
      {{"2", "0"}, 2, {failed + "2.\n", kUpToDate}, true, false},
      {{"255"}, 1, {failed + "-1.\n"}, false, false},
      {{"128"}, 1, {failed + "-128.\n"}, false, false},
      {{"kill"}, 1, {failed + "-1.\n"}, false, false},
      {{}, 0, {failed + "-1.\n"}, false, false},
  };
  for (const Case& c : cases) {
    std::string name = c.steps.empty() ? "no updater" : c.steps.front();
    SCOPED_TRACE(name);
    unlink(RunsPath().c_str());
    unlink((folder_.path() + "/bin/sentupd_fbsdx64").c_str());
    if (!c.steps.empty()) WriteUpdater(c.steps);
    NewLog(name + ".log");
    SetDates(g_serverConfig.vdb_path, kOldTime, kOldTime);

    CAutoUpdateThread thread;
    thread.pollIntervalMs = 5;
    std::atomic<int> hookCalls{0};
    std::atomic<bool> mutexFreeInHook{false};
    thread.engineUpdated = [&] {
      mutexFreeInHook = EngineMutexFree();
      ++hookCalls;
    };
    int64_t before = time(nullptr);
    ASSERT_TRUE(StartForced(thread));
    ASSERT_TRUE(WaitUntil([&] { return CycleOver(c.lines.back()) && hookCalls.load() == (c.engineUpdated ? 1 : 0); }))
        << Log();
    int64_t after = time(nullptr);
    // Waiting for the next cycle now: nothing more runs until the stop.
    thread.Stop();
    EXPECT_EQ(hookCalls.load(), c.engineUpdated ? 1 : 0);
    EXPECT_EQ(mutexFreeInHook.load(), c.engineUpdated);

    EXPECT_EQ(updateForced.load(), 0);
    EXPECT_EQ(Runs().size(), c.runs);
    std::string log = Log();
    EXPECT_EQ(CountOf(log, kTrying), 1u) << log;
    size_t at = log.find(kTrying);
    for (const std::string& line : c.lines) {
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << " missing in order:\n" << log;
      ++at;
    }
    EXPECT_EQ(CountOf(log, "] Update"), c.lines.size()) << log;
    EXPECT_EQ(DatabaseTime(true), kOldTime);
    if (c.success) {
      EXPECT_GE(DatabaseTime(false), before + 600);
      EXPECT_LE(DatabaseTime(false), after + 600);
      EXPECT_GE(thread.nextUpdate.load(), static_cast<uint64_t>(before + 600));
      EXPECT_LE(thread.nextUpdate.load(), static_cast<uint64_t>(after + 600));
    } else {
      EXPECT_EQ(DatabaseTime(false), kOldTime);
      EXPECT_EQ(thread.nextUpdate.load(), 1u);
    }
  }
}

TEST_F(AutoUpdateThreadTest, PositiveCodesRunAHundredTimesPerCycle) {
  WriteUpdater({"1"});
  CAutoUpdateThread thread;
  thread.pollIntervalMs = 2;
  ASSERT_TRUE(StartForced(thread));
  // Without an earlier success the next cycle starts at once.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), kTrying) >= 2; })) << Log();
  thread.Stop();

  std::string log = Log();
  size_t first = log.find(kTrying);
  size_t second = log.find(kTrying, first + 1);
  std::string firstCycle = log.substr(first, second - first);
  EXPECT_EQ(CountOf(firstCycle, "] Starting update.\n"), 100u);
  EXPECT_EQ(CountOf(firstCycle, "] Update failed with error-code 1.\n"), 100u);
  EXPECT_EQ(thread.nextUpdate.load(), 1u);
}

TEST_F(AutoUpdateThreadTest, NegativeCodePausesThenStartsANewCycle) {
  WriteUpdater({"255"});
  CAutoUpdateThread thread;
  thread.pollIntervalMs = 5;
  thread.failurePauseMs = 20;
  ASSERT_TRUE(StartForced(thread));
  const char failed[] = "] Update failed with error-code -1.\n";
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), failed) >= 2; })) << Log();
  thread.Stop();
  // One run per cycle: a negative code ends the cycle.
  std::string log = Log();
  EXPECT_EQ(CountOf(log, "] Starting update.\n"), CountOf(log, kTrying)) << log;
}

TEST_F(AutoUpdateThreadTest, RunningIsSetBeforeForcedIsCleared) {
  WriteUpdater({"0"});
  CAutoUpdateThread thread;
  thread.pollIntervalMs = 5;
  {
    // The thread takes the forced update, then waits for the engine mutex.
    std::lock_guard<std::mutex> hold(engineMutex);
    ASSERT_TRUE(StartForced(thread));
    ASSERT_TRUE(WaitUntil([] { return updateForced.load() == 0; }));
    EXPECT_EQ(updaterRunning.load(), 1) << "a waiter would take the update for finished";
    EXPECT_TRUE(Runs().empty());
  }
  ASSERT_TRUE(WaitUntil([&] { return CycleOver(kUpToDate); })) << Log();
  thread.Stop();
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(AutoUpdateThreadTest, StopWhileTheUpdaterRuns) {
  struct Case {
    bool serviceStopping;
    bool killed;
  };
  const Case cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceStopping ? "service stop requested" : "plain stop");
    unlink(RunsPath().c_str());
    unlink(PidPath().c_str());
    NewLog(c.serviceStopping ? "service-stop.log" : "stop.log");
    WriteUpdater({"block"});
    serviceStopRequested = c.serviceStopping ? 1 : 0;

    CAutoUpdateThread thread;
    thread.pollIntervalMs = 5;
    ASSERT_TRUE(StartForced(thread));
    ASSERT_TRUE(WaitUntil([&] { return BlockedUpdater() != 0; }));
    pid_t updater = BlockedUpdater();
    EXPECT_EQ(updaterRunning.load(), 1);
    EXPECT_FALSE(EngineMutexFree());
    thread.Stop();

    EXPECT_EQ(CountOf(Log(), kShutdown), 1u) << Log();
    EXPECT_EQ(updaterRunning.load(), 0);
    EXPECT_TRUE(EngineMutexFree());
    EXPECT_EQ(DatabaseTime(false), kOldTime);
    int status = 0;
    if (c.killed) {
      ASSERT_EQ(waitpid(updater, &status, 0), updater);
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    } else {
      EXPECT_EQ(waitpid(updater, &status, WNOHANG), 0) << "the updater was ended";
      kill(updater, SIGKILL);
      waitpid(updater, &status, 0);
    }
  }
}

TEST_F(AutoUpdateThreadTest, CommandLine) {
  struct Case {
    std::string baseDir;     // below the temporary folder
    std::string configPath;  // as the command line named it
    std::string arguments;   // as the updater receives them; empty: refused
  };
  const Case cases[] = {
      {"", "", "[-update][-dontreload]"},
      {"", "/etc/sentaur.json", "[-update][-dontreload][-jsoncfg][/etc/sentaur.json]"},
      {"", "/etc/my conf/100% sentaur.json", "[-update][-dontreload][-jsoncfg][/etc/my conf/100% sentaur.json]"},
      {"my base/", "conf/x.json", "[-update][-dontreload][-jsoncfg][conf/x.json]"},
      {"", "/etc/a\" -evil \"b.json", ""},
      {"", "/etc/a\tb.json", ""},
      {"", "/etc/a\nb.json", ""},
      {"bad\"base/", "", ""},
  };
  std::string base = folder_.path() + "/";
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseDir + " | " + c.configPath);
    unlink(RunsPath().c_str());
    NewLog("command-line-" + std::to_string(++number) + ".log");
    g_serverConfig.base_dir = base + c.baseDir;
    g_serverConfig.config_path = c.configPath;
    std::string script = "#!/bin/sh\nprintf '[%s]' \"$@\" >> '" + RunsPath() + "'\necho >> '" + RunsPath() + "'\n";
    std::string updater = folder_.Write(c.baseDir + "bin/sentupd_fbsdx64", script);
    chmod(updater.c_str(), 0755);

    CAutoUpdateThread thread;
    thread.pollIntervalMs = 5;
    ASSERT_TRUE(StartForced(thread));
    std::string lastLine = c.arguments.empty() ? "no update.\n" : kUpToDate;
    ASSERT_TRUE(WaitUntil([&] { return CycleOver(lastLine); })) << Log();
    thread.Stop();

    if (c.arguments.empty()) {
      EXPECT_TRUE(Runs().empty());
      EXPECT_EQ(CountOf(Log(), "] Starting update."), 0u);
    } else {
      EXPECT_EQ(Runs(), std::vector<std::string>{c.arguments});
    }
  }
}

TEST_F(AutoUpdateThreadTest, TerminateRequestedEndsBeforeAnyUpdate) {
  WriteUpdater({"block"});
  terminateRequested = 1;
  CAutoUpdateThread thread;
  ASSERT_TRUE(StartForced(thread));
  // Start succeeds again only once the previous body has returned by itself.
  ASSERT_TRUE(WaitUntil([&] { return thread.Start(); }));
  thread.Stop();
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(CountOf(Log(), kTrying), 0u);
}

}  // namespace
