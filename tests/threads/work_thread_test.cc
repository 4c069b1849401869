#include "threads/work_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/common/sanitizer_build.h"
#include "tests/common/wait_until.h"

namespace {

// A body whose behaviour the test chooses.
class TestThread : public CWorkThread {
 public:
  enum class Body {
    kWaitForStop,  // the contract: pause on the stop event until it is set
    kReturnAtOnce,
    kSleepHoldingLock,    // ignores the stop event; cancelled in a sleep
    kComputeHoldingLock,  // ignores the stop event; cancelled at a test point
  };

  explicit TestThread(Body body) : body_(body) {}

  bool StopEventSet() { return Wait(stopEvent, 0) == kWaitSignalled; }

  Body body_;
  std::atomic<int> runs{0};
  std::atomic<bool> stopSeenAtEntry{false};
  std::atomic<bool> returned{false};
  std::mutex guarded;

 protected:
  void Execute() override {
    stopSeenAtEntry = StopEventSet();
    ++runs;
    switch (body_) {
      case Body::kWaitForStop:
        while (Wait(stopEvent, 60000) != kWaitSignalled) {
        }
        break;
      case Body::kReturnAtOnce:
        break;
      case Body::kSleepHoldingLock: {
        std::lock_guard<std::mutex> lock(guarded);
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      case Body::kComputeHoldingLock: {
        std::lock_guard<std::mutex> lock(guarded);
        for (;;) {
          pthread_testcancel();
          sched_yield();
        }
      }
    }
    returned = true;
  }
};

TEST(WorkThreadTest, IdleObjectIgnoresStopJoinAndRequestStop) {
  TestThread thread(TestThread::Body::kWaitForStop);
  thread.RequestStop();
  EXPECT_FALSE(thread.StopEventSet()) << "no run is known, so no stop is requested";
  thread.Stop();
  thread.Join();
  thread.Join();
  EXPECT_EQ(thread.runs, 0);
}

TEST(WorkThreadTest, SecondStartFailsWhileTheBodyRuns) {
  TestThread thread(TestThread::Body::kWaitForStop);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitUntil([&] { return thread.runs == 1; }));
  EXPECT_FALSE(thread.Start());
  thread.Stop();
  EXPECT_TRUE(thread.returned) << "a body that waits on the stop event returns by itself";
  EXPECT_EQ(thread.runs, 1);
}

TEST(WorkThreadTest, StartAfterTheBodyReturnedJoinsAndRunsAgain) {
  TestThread thread(TestThread::Body::kReturnAtOnce);
  ASSERT_TRUE(thread.Start());
  // The body returns by itself; Start succeeds as soon as the done event is set.
  ASSERT_TRUE(WaitUntil([&] { return thread.Start(); }));
  ASSERT_TRUE(WaitUntil([&] { return thread.runs == 2; }));
  thread.Join();
  thread.Join();
  EXPECT_EQ(thread.runs, 2);
  thread.Stop();
}

TEST(WorkThreadTest, StopEventStaysSetUntilTheNextStart) {
  TestThread thread(TestThread::Body::kWaitForStop);
  ASSERT_TRUE(thread.Start());
  thread.Stop();
  EXPECT_TRUE(thread.StopEventSet());

  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitUntil([&] { return thread.runs == 2; }));
  EXPECT_FALSE(thread.stopSeenAtEntry);
  thread.RequestStop();
  ASSERT_TRUE(WaitUntil([&] { return thread.Start(); })) << "the body ended on the request alone";
  thread.Stop();
  EXPECT_EQ(thread.runs, 3);
}

// Stops a body that ignores the stop event and holds thread.guarded through
// a lock guard: Stop must end it and leave the mutex free.
void ExpectForcedEndReleasesGuards(TestThread::Body body) {
  TestThread thread(body);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitUntil([&] { return thread.runs == 1; }));
  // The body holds the mutex from here on.
  ASSERT_TRUE(WaitUntil([&] {
    if (!thread.guarded.try_lock()) return true;
    thread.guarded.unlock();
    return false;
  }));

  thread.stopTimeout = 20;
  thread.Stop();

  EXPECT_FALSE(thread.returned) << "the body never returns by itself";
  ASSERT_TRUE(thread.guarded.try_lock()) << "the forced end left the mutex held";
  thread.guarded.unlock();

  // The object is idle again and runs a new body.
  thread.body_ = TestThread::Body::kWaitForStop;
  ASSERT_TRUE(thread.Start());
  thread.Stop();
  EXPECT_TRUE(thread.returned);
  EXPECT_EQ(thread.runs, 2);
}

// A body is normally cancelled in a blocking call (a sleep or a wait). The
// sanitizers do not follow the unwind that a cancellation inside a call they
// intercept starts: ThreadSanitizer misses the unlock and reports a double
// lock, AddressSanitizer finds the unwound frames still poisoned. The
// computing variant is cancelled at pthread_testcancel, outside any
// intercepted call, and is the one to run under them.
TEST(WorkThreadTest, BodyIgnoringTheStopEventInASleepIsEndedAndReleasesItsGuards) {
#if defined(SENTAUR_TEST_ASAN)
  GTEST_SKIP() << "AddressSanitizer does not follow the unwind of a cancelled sleep";
#endif
  ExpectForcedEndReleasesGuards(TestThread::Body::kSleepHoldingLock);
}

TEST(WorkThreadTest, BodyIgnoringTheStopEventWhileComputingIsEndedAndReleasesItsGuards) {
  ExpectForcedEndReleasesGuards(TestThread::Body::kComputeHoldingLock);
}

// Set by the probe's body when it starts and returns; they outlive the probe.
std::atomic<bool> probeStarted{false};
std::atomic<bool> probeReturned{false};

class DestructorProbe : public CWorkThread {
 protected:
  void Execute() override {
    probeStarted = true;
    while (Wait(stopEvent, 60000) != kWaitSignalled) {
    }
    probeReturned = true;
  }
};

TEST(WorkThreadTest, DestructorStopsARunningBody) {
  probeStarted = false;
  probeReturned = false;
  auto* probe = new DestructorProbe;
  ASSERT_TRUE(probe->Start());
  // Destroying the object before the thread has entered the body would
  // leave it calling a destroyed object; the service stops its threads long
  // before their objects go.
  ASSERT_TRUE(WaitUntil([] { return probeStarted.load(); }));
  delete probe;
  EXPECT_TRUE(probeReturned) << "the destructor returns only after the body ended";
}

TEST(WorkThreadTest, WithoutFreeHandlesStartFailsAndChangesNothing) {
  TestThread early(TestThread::Body::kWaitForStop);
  std::vector<Handle> taken;
  for (Handle event; (event = CreateEvent(true, false)) != nullptr;) taken.push_back(event);

  TestThread late(TestThread::Body::kWaitForStop);
  EXPECT_FALSE(late.Start()) << "no stop event";
  late.Stop();
  EXPECT_FALSE(early.Start()) << "no done event";
  early.Stop();

  for (Handle event : taken) CloseHandle(event);
  EXPECT_FALSE(late.Start()) << "the stop event is never created later";
  ASSERT_TRUE(early.Start());
  early.Stop();
  EXPECT_EQ(early.runs, 1);
  EXPECT_EQ(late.runs, 0);
}

}  // namespace
