// The epoll loop: handlers, stale events after unwatching, timers and posts.
#include "frontend/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test gets a fresh EventLoop, arms handlers, timers or posts, then calls Run, which returns
// only once one of its callbacks calls Quit. The test then checks what the callbacks recorded. A
// failed Init stops the test before its body runs.
class EventLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(loop_.Init(&error)) << error;
  }
  EventLoop loop_;
};

TEST_F(EventLoopTest, HandlersSeeReadableDescriptorsAndMayUnwatchEachOther) {
  int first[2];
  int second[2];
  // Writing one byte into the [1] end makes the [0] end readable, which is what the loop watches.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, first), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, second), 0);
  std::vector<int> seen;
  // Whichever handler runs first unwatches the other and replaces its
  // descriptor with a new one; the stale event of the same round must not
  // reach the replacement's handler.
  int replacement[2] = {-1, -1};
  // The replacement pair can reuse the number just closed, so a stale event for that number would
  // reach the new handler and push -1.
  auto handle = [&](int mine, int other) {
    seen.push_back(mine);
    loop_.Unwatch(other);
    close(other);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, replacement), 0);
    loop_.Watch(replacement[0], EPOLLIN, [&](uint32_t) { seen.push_back(-1); });
    loop_.Quit();
  };
  ASSERT_TRUE(loop_.Watch(first[0], EPOLLIN, [&](uint32_t) { handle(first[0], second[0]); }));
  ASSERT_TRUE(loop_.Watch(second[0], EPOLLIN, [&](uint32_t) { handle(second[0], first[0]); }));
  ASSERT_EQ(write(first[1], "a", 1), 1);
  ASSERT_EQ(write(second[1], "b", 1), 1);
  loop_.Run();
  // Exactly one entry means the other handler and the replacement's handler both missed that
  // round's stale event.
  ASSERT_EQ(seen.size(), 1u);
  for (int fd : {first[0], first[1], second[0], second[1], replacement[0], replacement[1]}) close(fd);
}

TEST_F(EventLoopTest, TimersRunInTimeOrderAndCancelledOnesNever) {
  const auto now = EventLoop::Clock::now();
  std::vector<int> order;
  // Timers are added out of time order; the one at now is already due and runs first.
  loop_.AddTimer(now + std::chrono::milliseconds(30), [&] { order.push_back(3); loop_.Quit(); });
  loop_.AddTimer(now + std::chrono::milliseconds(10), [&] { order.push_back(1); });
  EventLoop::TimerId cancelled = loop_.AddTimer(now + std::chrono::milliseconds(20), [&] { order.push_back(2); });
  loop_.AddTimer(now, [&] { order.push_back(0); });
  loop_.CancelTimer(cancelled);
  loop_.CancelTimer(cancelled);  // harmless
  loop_.Run();
  // 2 is absent because it was cancelled; the timer at 30 ms quits the loop after pushing 3.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

TEST_F(EventLoopTest, PostedWorkFromOtherThreadsRunsOnTheLoopInOrder) {
  std::vector<int> order;
  std::thread::id loopThread;
  std::thread poster([&] {
    // i is captured by value, so each job pushes its own index.
    for (int i = 0; i < 100; ++i) loop_.Post([&order, i] { order.push_back(i); });
    loop_.Post([&] {
      loopThread = std::this_thread::get_id();
      loop_.Quit();
    });
  });
  loop_.Run();
  poster.join();
  EXPECT_EQ(loopThread, std::this_thread::get_id());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
