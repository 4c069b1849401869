// Signals and control codes.
//
// Whole-program: a foreground run is kept in its shutdown by the traced
// fixture engine, which waits in E8SigQAFlush until the test creates a
// release file, while the test sends signals.
//
// In process: MainService::Control and the signal thread of this test
// binary, observed through the global log written to a temporary file.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/main_service.h"
#include "core/signal_thread.h"
#include "log/log_channel.h"
#include "tests/common/run_program.h"
#include "tests/common/wait_until.h"
#include "tests/core/staged_base.h"
#include "threads/run_flags.h"

namespace {

const char kFlushWaiting[] = "fixture: flush waiting\n";
const char kCtrlC[] = "\nCtrl-C pressed, exiting...\n";
const char kCtrlCAgain[] = "\n Ctrl-C pressed again, hard exit...\n";

class SignalRunTest : public testing::Test {
 protected:
  void SetUp() override {
    base_.InstallEngine(FixtureEngine("fixture_traced"));
    base_.WriteConfig({});
  }

  ProgramResult Run(const std::vector<ProgramStep>& steps) {
    return base_.Run({"-run"}, steps, {"FIXTURE_RELEASE_FILE=" + release()});
  }
  std::string release() const { return base_.File("release"); }

  StagedBase base_;
};

std::function<void(pid_t)> Send(int signal) {
  return [signal](pid_t pid) { kill(pid, signal); };
}

struct SurvivedCase {
  const char* name;
  int signal;
  std::string acknowledgement;  // shown before the run is released; empty: nothing
};

// One SIGINT, one plain SIGTERM or a SIGUSR1 while the engine flushes: the
// run goes on with its shutdown and ends as usual.
TEST_F(SignalRunTest, OneSignalLetsTheShutdownFinish) {
  const std::vector<SurvivedCase> cases = {
      {"SIGINT", SIGINT, kCtrlC},
      {"SIGTERM", SIGTERM, ""},
      {"SIGUSR1", SIGUSR1, "SIGUSR1: reloading...\n"},
  };
  for (const SurvivedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string release = this->release();
    std::vector<ProgramStep> steps = {{kFlushWaiting, Send(c.signal)}};
    auto releaseRun = [release](pid_t) { Touch(release); };
    if (c.acknowledgement.empty()) {
      steps[0].action = [c, release](pid_t pid) {
        kill(pid, c.signal);
        Touch(release);
      };
    } else {
      steps.push_back({c.acknowledgement, releaseRun});
    }
    ProgramResult result = Run(steps);
    EXPECT_EQ(result.stepsDone, steps.size()) << result.output;
    EXPECT_EQ(result.status, 3);
    ExpectInOrder(result.output, {kFlushWaiting, "Quitting!\n", "fixture: E8Exit(0, 1)\n"});
    if (c.signal != SIGINT) {
      EXPECT_FALSE(Contains(result.output, "Ctrl-C"));
    }
    EXPECT_FALSE(Contains(result.output, "hard exit"));
    unlink(release.c_str());
  }
}

TEST_F(SignalRunTest, SecondSigintIsAHardExit) {
  ProgramResult result = Run({{kFlushWaiting, Send(SIGINT)}, {kCtrlC, Send(SIGINT)}});
  EXPECT_EQ(result.stepsDone, 2u) << result.output;
  EXPECT_EQ(result.status, 128 + SIGINT);
  ExpectInOrder(result.output, {kFlushWaiting, kCtrlC, kCtrlCAgain});
  // No shutdown: the engine is never released and the run never quits.
  EXPECT_FALSE(Contains(result.output, "Quitting!"));
  EXPECT_FALSE(Contains(result.output, "fixture: E8Exit"));
}

// A plain SIGTERM shows nothing, so the test cannot tell when the first one
// has been taken: it sends one every 100 ms until the program ends. The
// fixture never lets the run go on by itself, so only the hard exit ends it.
TEST_F(SignalRunTest, SecondSigtermIsAHardExitWithoutMessage) {
  ProgramResult result = Run({{kFlushWaiting, Send(SIGTERM), 100}});
  EXPECT_EQ(result.stepsDone, 1u) << result.output;
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_FALSE(Contains(result.output, "Ctrl-C"));
  EXPECT_FALSE(Contains(result.output, "Quitting!"));
  EXPECT_FALSE(Contains(result.output, "fixture: E8Exit"));
}

// The in-process tests run the signal thread of this binary; signals reach
// it only through pthread_kill (Control and ForwardToSignalThread), never as
// process signals, which would end the test binary.
class ControlTest : public testing::Test {
 protected:
  void SetUp() override {
    logPath_ = folder_.path() + "/control.log";
    GlobalLog().Setup(0xFFFF, 0, logPath_.c_str(), kDefaultLogMaxSize, nullptr, 0);
    serviceStopRequested.exchange(0);
    terminateRequested.exchange(0);
    ASSERT_TRUE(StartSignalThread());
  }

  void TearDown() override {
    StopSignalThread();
    GlobalLog().CloseFile();
  }

  size_t LogCount(const std::string& message) {
    std::string log = ReadFile(logPath_);
    size_t count = 0;
    for (size_t at = log.find("] " + message + "\n"); at != std::string::npos;
         at = log.find("] " + message + "\n", at + 1)) {
      ++count;
    }
    return count;
  }

  // Waits until the log holds message count times; false after a minute.
  bool WaitForLog(const std::string& message, size_t count) {
    return WaitUntil([&] { return LogCount(message) >= count; });
  }

  size_t LogLines() {
    std::string log = ReadFile(logPath_);
    size_t lines = 0;
    for (char c : log) lines += c == '\n';
    return lines;
  }

  TempFolder folder_;
  std::string logPath_;
};

struct ControlCase {
  int32_t code;
  const char* logLine;
  int32_t result;  // the service object's result afterwards (it starts at 77)
  bool serviceStop;
};

TEST_F(ControlTest, CodesBecomeCommandsOfTheSignalThread) {
  const ControlCase cases[] = {
      {1, "CMD: unloading...", 77, false},  {5, "CMD: unloading...", 77, false},
      {131, "CMD: reloading...", 77, false}, {132, "CMD: unloading...", 1, false},
      {135, "CMD: unloading...", 0, true},
  };
  size_t lines = 0;
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.code);
    MainService service;
    service.result = 77;
    serviceStopRequested.exchange(0);
    size_t before = LogCount(c.logLine);
    service.Control(c.code);
    ASSERT_TRUE(WaitForLog(c.logLine, before + 1));
    EXPECT_EQ(LogLines(), ++lines);
    EXPECT_EQ(service.result, c.result);
    EXPECT_EQ(serviceStopRequested.load(), c.serviceStop ? 1 : 0);
    // A SIGTERM that carries a command is no termination request.
    EXPECT_EQ(terminateRequested.load(), 0);
  }
}

TEST_F(ControlTest, ReloadAndUnloadPendingTogetherAreBothAnswered) {
  MainService service;
  reloadRequested.exchange(1);
  service.Control(1);
  ASSERT_TRUE(WaitForLog("CMD: unloading...", 1));
  ASSERT_TRUE(WaitForLog("CMD: reloading...", 1));
  EXPECT_EQ(terminateRequested.load(), 0);
}

// An unknown code sends nothing: had it sent a SIGTERM, that SIGTERM would
// carry no command and be taken as a termination request before the second
// of two SIGUSR1 that follow it.
TEST_F(ControlTest, UnknownCodeChangesNothing) {
  MainService service;
  service.result = 77;
  for (int32_t code : {0, 2, 130, 133, 136}) service.Control(code);
  EXPECT_EQ(reloadRequested.load(), 0);
  EXPECT_EQ(unloadRequested.load(), 0);
  ForwardToSignalThread(SIGUSR1);
  ASSERT_TRUE(WaitForLog("SIGUSR1: reloading...", 1));
  ForwardToSignalThread(SIGUSR1);
  ASSERT_TRUE(WaitForLog("SIGUSR1: reloading...", 2));
  EXPECT_EQ(terminateRequested.load(), 0);
  EXPECT_EQ(service.result, 77);
  EXPECT_EQ(serviceStopRequested.load(), 0);
  EXPECT_EQ(LogLines(), 2u);
}

TEST_F(ControlTest, StoppedThreadCanBeStartedAgainAndForwardingWithoutOneDoesNothing) {
  EXPECT_FALSE(StartSignalThread());
  StopSignalThread();
  // No thread: forwarding and Control send nothing anywhere.
  ForwardToSignalThread(SIGTERM);
  MainService service;
  service.Control(131);
  EXPECT_EQ(reloadRequested.exchange(0), 1);
  ASSERT_TRUE(StartSignalThread());
  ForwardToSignalThread(SIGUSR1);
  EXPECT_TRUE(WaitForLog("SIGUSR1: reloading...", 1));
}

}  // namespace
