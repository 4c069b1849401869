// The worker pool: work on the workers, completions on the owning thread,
// a bounded queue that refuses, and drain. Also run under ThreadSanitizer.
#include "frontend/worker_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/common/wait_until.h"

namespace {

// Holds jobs in their work until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

bool CompletionReady(const WorkerPool& pool) {
  pollfd watch{pool.completionFd(), POLLIN, 0};
  return poll(&watch, 1, 0) == 1;
}

// Runs completions as they are signalled until done holds.
bool RunCompletionsUntil(WorkerPool* pool, const std::function<bool()>& done) {
  return WaitUntil([&] {
    if (CompletionReady(*pool)) pool->RunCompletions();
    return done();
  });
}

// The jobs waiting for a thread are listed oldest first with their labels;
// a job that runs is no longer listed.
TEST(WorkerPoolTest, QueuedJobsAreListedWithTheirLabels) {
  WorkerPool pool(1, 4);
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;
  Gate gate;
  std::atomic<bool> running{false};
  ASSERT_TRUE(pool.Submit([&] { running = true; gate.Wait(); }, [] {}, "held"));
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  ASSERT_TRUE(pool.Submit([] {}, [] {}, "INSTREAM"));
  ASSERT_TRUE(pool.Submit([] {}, [] {}, "SCAN /srv/a"));
  const std::vector<WorkerPool::QueuedJob> queued = pool.QueuedJobs();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].label, "INSTREAM");
  EXPECT_EQ(queued[1].label, "SCAN /srv/a");
  EXPECT_GE(queued[0].waited, queued[1].waited);
  gate.Open();
  EXPECT_TRUE(RunCompletionsUntil(&pool, [&] { return pool.QueuedJobs().empty() && pool.figures().busy == 0; }));
}

TEST(WorkerPoolTest, WorkRunsOnWorkersAndCompletionsOnTheOwner) {
  WorkerPool pool(3, 12);
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;
  const std::thread::id owner = std::this_thread::get_id();
  std::atomic<int> onOwner{0};
  std::atomic<int> workOffOwner{0};
  int completed = 0;  // touched by completions only, on this thread
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit([&] { workOffOwner += std::this_thread::get_id() != owner; },
                            [&] {
                              onOwner += std::this_thread::get_id() == owner;
                              ++completed;
                            }));
  }
  EXPECT_TRUE(RunCompletionsUntil(&pool, [&] { return completed == 10; }));
  EXPECT_EQ(workOffOwner.load(), 10);
  EXPECT_EQ(onOwner.load(), 10);
  EXPECT_EQ(pool.figures().finished, 10u);
}

TEST(WorkerPoolTest, AFullQueueRefusesUntilAJobFinishes) {
  WorkerPool pool(2, 8);
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;
  Gate gate;
  int completed = 0;
  auto blocked = [&] { gate.Wait(); };
  auto count = [&] { ++completed; };
  // Both threads busy, then the queue filled.
  ASSERT_TRUE(pool.Submit(blocked, count));
  ASSERT_TRUE(pool.Submit(blocked, count));
  ASSERT_TRUE(WaitUntil([&] { return pool.figures().busy == 2; }));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Submit(blocked, count)) << i;
  bool refusedRan = false;
  EXPECT_FALSE(pool.Submit([&] { refusedRan = true; }, [&] { refusedRan = true; }));
  WorkerPool::Figures figures = pool.figures();
  EXPECT_EQ(figures.queued, 8u);
  EXPECT_EQ(figures.capacity, 8u);

  gate.Open();
  EXPECT_TRUE(RunCompletionsUntil(&pool, [&] { return completed == 10; }));
  EXPECT_FALSE(refusedRan);
  EXPECT_TRUE(pool.Submit([] {}, count));
  EXPECT_TRUE(RunCompletionsUntil(&pool, [&] { return completed == 11; }));
}

TEST(WorkerPoolTest, DrainWaitsForAcceptedJobsAndRefusesNewOnes) {
  WorkerPool pool(1, 4);
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;
  Gate gate;
  std::atomic<int> worked{0};
  ASSERT_TRUE(pool.Submit([&] { gate.Wait(); ++worked; }, [] {}));
  ASSERT_TRUE(pool.Submit([&] { ++worked; }, [] {}));  // queued behind the first

  // The time-out passes while the first job is held.
  EXPECT_FALSE(pool.Drain(std::chrono::milliseconds(50)));
  EXPECT_FALSE(pool.Submit([] {}, [] {}));
  gate.Open();
  EXPECT_TRUE(pool.Drain(std::chrono::minutes(1)));
  EXPECT_EQ(worked.load(), 2);  // the queued job ran too
}

TEST(WorkerPoolTest, DestroyingThePoolFinishesWorkButRunsNoCompletion) {
  std::atomic<int> worked{0};
  bool completionRan = false;
  {
    WorkerPool pool(2, 8);
    std::string error;
    ASSERT_TRUE(pool.Start(&error)) << error;
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(pool.Submit([&] { ++worked; }, [&] { completionRan = true; }));
    }
  }
  EXPECT_EQ(worked.load(), 6);
  EXPECT_FALSE(completionRan);
}

TEST(WorkerPoolTest, NotStartedRefusesJobs) {
  WorkerPool pool(2, 8);
  EXPECT_EQ(pool.completionFd(), -1);
  EXPECT_FALSE(pool.Submit([] {}, [] {}));
}

}  // namespace
