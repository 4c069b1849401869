// One epoll loop that does all socket work of the request front end.
//
// The owner registers descriptors with a handler each (Watch), changes the
// events it waits for (Modify) and removes them (Unwatch); handlers run on
// the loop thread with the epoll event bits. A handler may watch, modify or
// unwatch any descriptor, its own included: an event still pending for a
// descriptor unwatched earlier in the same round is dropped, even when the
// number was reused meanwhile.
//
// Timers: AddTimer runs a function once on the loop thread at or after a
// steady-clock time; CancelTimer drops it (harmless when it already ran).
// Other threads hand work to the loop with Post, which wakes it; posted
// functions run in order. Run returns once Quit was called (from a handler,
// a timer or a posted function) and the current round is over, or at once,
// false and logged, when epoll fails.
//
// Thread safety: Post may be called from any thread; everything else only on
// the loop thread (before Run: on the thread that will run it).
#ifndef SENTAUR_FRONTEND_EVENT_LOOP_H_
#define SENTAUR_FRONTEND_EVENT_LOOP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(uint32_t events)>;
  using TimerId = uint64_t;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Closes the epoll and wake descriptors; watched descriptors stay open
  // (their owners close them).
  ~EventLoop();

  // Makes the epoll instance and the wake eventfd. False with *error set.
  bool Init(std::string* error);

  // Waits for events (EPOLLIN, EPOLLOUT, ...) on fd. False when epoll refuses.
  bool Watch(int fd, uint32_t events, Handler handler);
  bool Modify(int fd, uint32_t events);
  // Stops watching fd; the caller closes it afterwards.
  void Unwatch(int fd);

  TimerId AddTimer(Clock::time_point when, std::function<void()> action);
  void CancelTimer(TimerId id);

  // Runs action on the loop thread soon. Any thread.
  void Post(std::function<void()> action);

  // False when waiting for events failed (logged): the loop cannot go on.
  bool Run();
  void Quit() { quit_ = true; }

 private:
  struct Watched {
    int fd;
    std::shared_ptr<Handler> handler;
  };

  void RunPosted();
  void RunDueTimers();
  int MillisecondsToNextTimer() const;

  int epollFd_ = -1;
  int wakeFd_ = -1;
  bool quit_ = false;
  uint64_t nextToken_ = 1;
  std::unordered_map<uint64_t, Watched> watched_;  // by token, the epoll data
  std::unordered_map<int, uint64_t> tokens_;       // fd -> its current token
  TimerId nextTimer_ = 1;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, Clock::time_point> timerTimes_;
  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
};

#endif  // SENTAUR_FRONTEND_EVENT_LOOP_H_
