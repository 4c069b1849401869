// A fixed pool of worker threads for the request front end's scans.
//
// The pool runs `threads` threads and holds at most `queueCapacity` jobs
// that wait for a thread. Submit refuses a job when that queue is full or the
// pool is draining; the caller then stops reading from the connection the
// job came from, so a busy service slows its clients down (TCP back-pressure)
// instead of buffering without bound.
//
// A job is two functions: work runs on a worker thread; done runs later on
// the thread that owns the pool (the event loop thread), when that thread
// calls RunCompletions. The pool signals completionFd (an eventfd, readable
// while completions wait) so the event loop can watch it. Completions run in
// the order the work finished. A done function that never ran (the pool was
// destroyed first) is destroyed without being called.
//
// Stopping: Drain refuses new jobs and waits until every job accepted so far
// (queued ones included) has finished its work, or the time-out passes; it
// says which. The destructor drains without a time-out and joins the threads.
//
// Thread safety: Submit, RunCompletions, Drain and the destructor belong to
// the owning thread; figures() may be called from any thread; work functions
// run on the workers, several at once.
#ifndef SENTAUR_FRONTEND_WORKER_POOL_H_
#define SENTAUR_FRONTEND_WORKER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WorkerPool {
 public:
  struct Figures {
    size_t threads = 0;
    size_t busy = 0;       // threads running a job's work now
    size_t queued = 0;     // jobs waiting for a thread
    size_t capacity = 0;   // the most jobs that may wait
    uint64_t finished = 0; // jobs whose work has finished
  };

  // A pool of threads (at least 1) and a queue of queueCapacity jobs (at
  // least 1). Nothing runs until Start.
  WorkerPool(size_t threads, size_t queueCapacity);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Makes the completion eventfd and starts the threads. False, with the
  // reason in *error, when either cannot be had (no thread is left running).
  bool Start(std::string* error);

  // The descriptor that is readable while completions wait; -1 before Start.
  int completionFd() const { return completionFd_; }

  // Queues a job; label names it while it waits (QueuedJobs). False (and
  // neither function is kept) when the queue is full, the pool is draining
  // or not started.
  bool Submit(std::function<void()> work, std::function<void()> done, std::string label = {});

  // Clears the eventfd and runs the done functions of the jobs finished so far.
  void RunCompletions();

  // Refuses further jobs and waits up to timeout for the accepted ones to
  // finish their work. True when none is left queued or running.
  bool Drain(std::chrono::milliseconds timeout);

  Figures figures() const;

  // The jobs waiting for a thread, oldest first: their labels and how long
  // they have waited.
  struct QueuedJob {
    std::string label;
    std::chrono::steady_clock::duration waited;
  };
  std::vector<QueuedJob> QueuedJobs() const;

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
    std::string label;
    std::chrono::steady_clock::time_point queuedAt;
  };

  void WorkerMain();

  const size_t threadCount_;
  const size_t capacity_;
  int completionFd_ = -1;
  std::vector<std::thread> threads_;

  mutable std::mutex mutex_;
  std::condition_variable jobReady_;     // a job was queued, or the pool stops
  std::condition_variable jobFinished_;  // a job's work finished
  std::deque<Job> queue_;
  std::deque<std::function<void()>> completions_;
  size_t busy_ = 0;
  uint64_t finished_ = 0;
  bool draining_ = false;
  bool stopping_ = false;
};

#endif  // SENTAUR_FRONTEND_WORKER_POOL_H_
