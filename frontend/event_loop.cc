/*
 * Runs one epoll instance whose event data carries a token rather than the descriptor. Each Watch
 * gets a fresh token: watched_ maps the token to its handler, and tokens_ maps the fd to its
 * current token, so a stale event for an fd that was unwatched and reused finds no entry. Timers
 * sit in a map ordered by (time, id), and timerTimes_ indexes them for cancelling. Post queues
 * under a mutex and writes the eventfd. Run drains that queue, dispatches handlers, then runs due
 * timers each round. Init must succeed first.
 */
#include "frontend/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log_channel.h"

namespace {

// The token of the wake eventfd; descriptor tokens start at 1.
constexpr uint64_t kWakeToken = 0;
// At most this many events are taken per epoll_wait; the rest stay pending for the next round.
constexpr int kEventsPerRound = 64;

}  // namespace

EventLoop::~EventLoop() {
  if (wakeFd_ >= 0) close(wakeFd_);
  if (epollFd_ >= 0) close(epollFd_);
}

bool EventLoop::Init(std::string* error) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    *error = std::string("cannot make an epoll instance: ") + strerror(errno);
    return false;
  }
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    *error = std::string("cannot make an eventfd: ") + strerror(errno);
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
    *error = std::string("cannot watch the eventfd: ") + strerror(errno);
    return false;
  }
  return true;
}

bool EventLoop::Watch(int fd, uint32_t events, Handler handler) {
  const uint64_t token = nextToken_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  watched_[token] = Watched{fd, std::make_shared<Handler>(std::move(handler))};
  tokens_[fd] = token;
  return true;
}

bool EventLoop::Modify(int fd, uint32_t events) {
  auto found = tokens_.find(fd);
  if (found == tokens_.end()) return false;
  epoll_event event{};
  event.events = events;
  event.data.u64 = found->second;
  return epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::Unwatch(int fd) {
  auto found = tokens_.find(fd);
  if (found == tokens_.end()) return;
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(found->second);
  tokens_.erase(found);
}

EventLoop::TimerId EventLoop::AddTimer(Clock::time_point when, std::function<void()> action) {
  const TimerId id = nextTimer_++;
  // Keying by (when, id) keeps timers with equal times distinct and runs them in the order they
  // were added.
  timers_.emplace(std::make_pair(when, id), std::move(action));
  timerTimes_.emplace(id, when);
  return id;
}

void EventLoop::CancelTimer(TimerId id) {
  auto found = timerTimes_.find(id);
  if (found == timerTimes_.end()) return;
  timers_.erase(std::make_pair(found->second, id));
  timerTimes_.erase(found);
}

void EventLoop::Post(std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    posted_.push_back(std::move(action));
  }
  // Any nonzero counter wakes the loop; RunPosted takes the whole queue at once, however many
  // Posts came.
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

bool EventLoop::Run() {
  quit_ = false;
  epoll_event events[kEventsPerRound];
  while (!quit_) {
    int count = epoll_wait(epollFd_, events, kEventsPerRound, MillisecondsToNextTimer());
    if (count < 0 && errno != EINTR) {
      LogWrite(LOG_ERROR, "The request front end's event loop failed: %s", strerror(errno));
      return false;
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        RunPosted();
        continue;
      }
      auto found = watched_.find(token);
      if (found == watched_.end()) continue;  // unwatched earlier in this round
      // The shared_ptr copy keeps the handler alive while it runs, even when it unwatches its own
      // fd and so erases the map entry.
      std::shared_ptr<Handler> handler = found->second.handler;
      (*handler)(events[i].events);
    }
    RunDueTimers();
  }
  return true;
}

void EventLoop::RunPosted() {
  uint64_t count;
  (void)!read(wakeFd_, &count, sizeof count);
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    // The queue is swapped out under the lock, so actions run without it and may Post again; those
    // wake a later round.
    ready.swap(posted_);
  }
  for (std::function<void()>& action : ready) action();
}

void EventLoop::RunDueTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto first = timers_.begin();
    // The action is moved out and both index entries are erased before it runs, so it may add or
    // cancel timers, including its own id, without invalidating the loop.
    std::function<void()> action = std::move(first->second);
    timerTimes_.erase(first->first.second);
    timers_.erase(first);
    action();
  }
}

int EventLoop::MillisecondsToNextTimer() const {
  // -1 makes epoll_wait block until an event or a Post wakes it.
  if (timers_.empty()) return -1;
  const auto wait = timers_.begin()->first.first - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Rounded up, so the loop does not wake just before the timer is due.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // The wait is capped at 60000 ms, which also fits an int: a timer 90 s away waits 60 s, then the
  // wait is recomputed.
  return milliseconds > 60000 ? 60000 : static_cast<int>(milliseconds);
}
