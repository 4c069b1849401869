/*
 * Tests GuardedCall, which returns true when the function returns and false when an illegal
 * instruction, a write through null or a read of an unbacked page raised a signal; execution then
 * goes on. Further tests cover repeated, nested and per-thread guards and the signal mask. Forked
 * or re-executed children show that an unguarded fault ends the process with its signal or reaches
 * the earlier handler.
 */
#include "support/fault_guard.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/halvex.h"

// The sanitizer runtime would otherwise take these signals itself; the fault
// handler under test must see them and chain to what was there before.
extern "C" const char* __asan_default_options() {
  // Without these options the sanitizer would take SIGSEGV, SIGBUS and SIGILL itself, and the
  // handler under test would never run.
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:allow_user_segv_handler=1";
}

namespace {

// Set in a process started by RunFreshProcess.
constexpr char kFreshProcessVariable[] = "FAULT_GUARD_TEST_FRESH_PROCESS";
constexpr int kEarlierHandlerExit = 77;

// Volatile pointers make each access happen at run time, so the compiler cannot drop or replace
// the faulting access.
volatile int* volatile nullTarget = nullptr;
volatile char* volatile unbackedPage = nullptr;

void ReturnsNormally() {}

void ExecutesIllegalInstruction() { __builtin_trap(); }

// The undefined-behavior sanitizer is off here so the write really executes and raises SIGSEGV.
__attribute__((no_sanitize("undefined"))) void WritesThroughNull() { *nullTarget = 1; }

void ReadsPastTheEndOfAFile() { static_cast<void>(*unbackedPage); }

// A page mapped from an empty file: reading it raises SIGBUS.
class FaultGuardTest : public testing::Test {
 protected:
  // Unlinking at once leaves the empty file reachable only through the mapping, which outlives the
  // closed descriptor.
  void SetUp() override {
    char path[] = "/tmp/fault_guard_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(page, MAP_FAILED);
    unbackedPage = static_cast<volatile char*>(page);
  }
  void TearDown() override {
    if (unbackedPage != nullptr) munmap(const_cast<char*>(unbackedPage), 4096);
    unbackedPage = nullptr;
  }
};

TEST_F(FaultGuardTest, ReportsFaultsAndGoesOn) {
  struct Case {
    const char* name;
    void (*function)();
    bool returnsNormally;
  };
  const Case cases[] = {
      {"normal", ReturnsNormally, true},
      {"illegal instruction", ExecutesIllegalInstruction, false},
      {"write through null", WritesThroughNull, false},
      {"read past the end of a file", ReadsPastTheEndOfAFile, false},
  };
  // A second round shows the handler still works after a jump back.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(GuardedCall(c.function), c.returnsNormally) << c.name << ", round " << round;
    }
  }
}

TEST_F(FaultGuardTest, FaultSignalsStayUnblocked) {
  // A handler runs with its signal blocked, so leaving it by a jump must restore the mask;
  // otherwise a later fault of the same kind could not be delivered.
  ASSERT_FALSE(GuardedCall(ExecutesIllegalInstruction));
  sigset_t blocked;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL}) {
    EXPECT_FALSE(sigismember(&blocked, signal)) << signal;
  }
}

bool innerResult = true;

void InnerFaultThenReturn() { innerResult = GuardedCall(ExecutesIllegalInstruction); }

void InnerNormalThenFault() {
  innerResult = GuardedCall(ReturnsNormally);
  WritesThroughNull();
}

TEST(FaultGuard, NestedGuards) {
  innerResult = true;
  EXPECT_TRUE(GuardedCall(InnerFaultThenReturn));
  EXPECT_FALSE(innerResult);

  // Starting from false means a true result proves the inner guard returned normally before the
  // outer frame faulted.
  innerResult = false;
  EXPECT_FALSE(GuardedCall(InnerNormalThenFault));
  EXPECT_TRUE(innerResult);

  // Both frames are gone: a new guard still catches.
  EXPECT_FALSE(GuardedCall(ExecutesIllegalInstruction));
}

TEST(FaultGuard, GuardsArePerThread) {
  bool results[2] = {true, true};
  std::thread first([&] { results[0] = GuardedCall(ExecutesIllegalInstruction); });
  std::thread second([&] { results[1] = GuardedCall(WritesThroughNull); });
  first.join();
  second.join();
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
}

TEST(FaultGuard, UnguardedFaultEndsTheProcessWithTheSignal) {
  InstallFaultHandler();
  pid_t child = fork();
  if (child == 0) {
    // A zero core limit keeps the expected crash from writing a core file.
    rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    WritesThroughNull();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  // With no guard active, the child must die of SIGSEGV itself rather than exit with a status.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

void EarlierHandler(int) { _exit(kEarlierHandlerExit); }

// Runs in the fresh process only (see FaultGuard.UnguardedFaultReachesEarlierHandler).
TEST(FaultGuardFreshProcess, ChainsToEarlierHandler) {
  // Outside the fresh process this test would replace the SIGSEGV handler of the whole test run.
  if (getenv(kFreshProcessVariable) == nullptr) GTEST_SKIP() << "runs in a fresh process only";
  struct sigaction action = {};
  action.sa_handler = EarlierHandler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &action, nullptr), 0);
  EnsureStore();
  struct sigaction current;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &current), 0);
  // EnsureStore must have put the fault handler in front of EarlierHandler, so the unguarded write
  // below should be passed on to EarlierHandler and end the process with 77.
  ASSERT_NE(current.sa_handler, EarlierHandler) << "the fault handler is not installed";
  WritesThroughNull();
  ADD_FAILURE() << "the write through null came back";
}

TEST(FaultGuard, UnguardedFaultReachesEarlierHandler) {
  pid_t child = fork();
  if (child == 0) {
    setenv(kFreshProcessVariable, "1", 1);
    std::string filter = "--gtest_filter=FaultGuardFreshProcess.ChainsToEarlierHandler";
    // Re-running this binary gives a process where no earlier test has installed a handler, and
    // the environment variable lets the otherwise skipped test run.
    char* arguments[] = {const_cast<char*>("/proc/self/exe"), filter.data(),
                         const_cast<char*>("--gtest_brief=1"), nullptr};
    execv("/proc/self/exe", arguments);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), kEarlierHandlerExit);
}

}  // namespace
