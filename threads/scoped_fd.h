// ScopedFd: a file descriptor closed when it goes out of scope.
//
// The bodies of the work threads may be ended by force (pthread_cancel, see
// threads/work_thread.h), which unwinds their stacks; a descriptor held by a
// ScopedFd is closed on that path too. close() is a cancellation point, and
// a cancellation acted on inside a destructor would terminate the process,
// so the close runs with cancellation disabled.
//
// Thread safety: an object is used by one thread.
#ifndef SENTAUR_THREADS_SCOPED_FD_H_
#define SENTAUR_THREADS_SCOPED_FD_H_

#include <pthread.h>
#include <unistd.h>

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { Reset(-1); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the current descriptor (if any) and takes fd. False when the
  // close failed, which for a file just written means its data may be lost.
  bool Reset(int fd = -1) {
    bool closed = true;
    if (fd_ >= 0) {
      int state;
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
      closed = close(fd_) == 0;
      pthread_setcancelstate(state, nullptr);
    }
    fd_ = fd;
    return closed;
  }

 private:
  int fd_;
};

#endif  // SENTAUR_THREADS_SCOPED_FD_H_
