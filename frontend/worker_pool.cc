/*
 * Runs queued jobs on a fixed set of threads and hands each job's done function back to the owning
 * thread. Submit appends to queue_ under mutex_ and wakes one worker; WorkerMain runs the work
 * without the lock, then moves done into completions_, writes 1 to the eventfd and signals
 * jobFinished_. RunCompletions resets the eventfd and runs the gathered done functions. Drain and
 * the destructor wait for an empty queue and zero busy_; only the destructor then sets stopping_,
 * which lets workers return.
 */
#include "frontend/worker_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

WorkerPool::WorkerPool(size_t threads, size_t queueCapacity)
    : threadCount_(threads == 0 ? 1 : threads), capacity_(queueCapacity == 0 ? 1 : queueCapacity) {}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    draining_ = true;
    // draining_ goes up before the wait so nothing new is queued, and stopping_ only after it, so
    // every accepted job still runs.
    jobFinished_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    stopping_ = true;
  }
  jobReady_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  if (completionFd_ >= 0) close(completionFd_);
}

bool WorkerPool::Start(std::string* error) {
  completionFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (completionFd_ < 0) {
    *error = std::string("cannot make an eventfd: ") + strerror(errno);
    return false;
  }
  try {
    for (size_t i = 0; i < threadCount_; ++i) threads_.emplace_back(&WorkerPool::WorkerMain, this);
  } catch (const std::system_error& failure) {
    *error = std::string("cannot start a worker thread: ") + failure.what();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    jobReady_.notify_all();
    // A failure on, say, the third thread joins the two already started: stopping_ with an empty
    // queue makes each return.
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    return false;
  }
  return true;
}

bool WorkerPool::Submit(std::function<void()> work, std::function<void()> done, std::string label) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty threads_ means Start was never called or failed.
    if (threads_.empty() || draining_ || queue_.size() >= capacity_) return false;
    queue_.push_back(Job{std::move(work), std::move(done), std::move(label), std::chrono::steady_clock::now()});
  }
  jobReady_.notify_one();
  return true;
}

void WorkerPool::RunCompletions() {
  uint64_t count;
  // Reading resets the counter to zero; EAGAIN, when nothing was written, is ignored.
  while (read(completionFd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The batch is swapped out so done functions run without mutex_, and one that calls Submit
    // does not deadlock.
    ready.swap(completions_);
  }
  for (std::function<void()>& done : ready) {
    if (done) done();
  }
}

bool WorkerPool::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  draining_ = true;
  return jobFinished_.wait_for(lock, timeout, [this] { return queue_.empty() && busy_ == 0; });
}

std::vector<WorkerPool::QueuedJob> WorkerPool::QueuedJobs() const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QueuedJob> jobs;
  jobs.reserve(queue_.size());
  for (const Job& job : queue_) jobs.push_back({job.label, now - job.queuedAt});
  return jobs;
}

WorkerPool::Figures WorkerPool::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Figures figures;
  figures.threads = threads_.size();
  figures.busy = busy_;
  figures.queued = queue_.size();
  figures.capacity = capacity_;
  figures.finished = finished_;
  return figures;
}

void WorkerPool::WorkerMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    jobReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // With stopping_ set but jobs still queued, the worker keeps running them.
    if (queue_.empty()) return;  // stopping, and nothing is left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    job.work();
    job.work = nullptr;  // what the work held goes here, on the worker
    lock.lock();
    completions_.push_back(std::move(job.done));
    --busy_;
    ++finished_;
    const uint64_t one = 1;
    // A full eventfd counter (never reached in practice) still leaves it readable.
    (void)!write(completionFd_, &one, sizeof one);
    jobFinished_.notify_all();
  }
}
