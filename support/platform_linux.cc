// Linux (glibc) implementation of support/platform.h.
#include "support/platform.h"

#include <bsd/libutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstring>

size_t ExecutablePath(char* buffer, size_t size) {
  if (size == 0) return 0;
  ssize_t length = readlink("/proc/self/exe", buffer, size);
  // A result that fills the whole buffer may have been cut short.
  if (length <= 0 || static_cast<size_t>(length) >= size) return 0;
  buffer[length] = '\0';
  return static_cast<size_t>(length);
}

// gcc tells of a sanitizer runtime with __SANITIZE_*__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SENTAUR_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SENTAUR_SANITIZER_RUNTIME 1
#endif
#endif

int LibraryOpenFlags() {
#if defined(SENTAUR_SANITIZER_RUNTIME)
  // The sanitizer runtimes end the process on a load with RTLD_DEEPBIND.
  return RTLD_NOW;
#else
  return RTLD_NOW | RTLD_DEEPBIND;
#endif
}

PidFile* PidFileOpen(const char* path, mode_t mode, pid_t* runningPid) {
  if (runningPid != nullptr) *runningPid = 0;
  pidfh* file = pidfile_open(path, mode, runningPid);
  if (file == nullptr) return nullptr;
  // The library opens the file without close-on-exec.
  int fd = pidfile_fileno(file);
  int fdFlags = fcntl(fd, F_GETFD);
  if (fdFlags < 0 || fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0) {
    int error = errno;
    pidfile_remove(file);
    errno = error;
    return nullptr;
  }
  return reinterpret_cast<PidFile*>(file);
}

bool PidFileWrite(PidFile* file) {
  return pidfile_write(reinterpret_cast<pidfh*>(file)) == 0;
}

void PidFileRemove(PidFile* file) {
  pidfile_remove(reinterpret_cast<pidfh*>(file));
}

void CloseOnExecFrom(int lowest) {
  if (close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range: every possible descriptor in turn, up to
  // the limit of open files.
  constexpr rlim_t kMostDescriptors = 1 << 20;
  struct rlimit limit;
  rlim_t highest = kMostDescriptors;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < highest) highest = limit.rlim_cur;
  for (int fd = lowest; static_cast<rlim_t>(fd) < highest; ++fd) {
    int fdFlags = fcntl(fd, F_GETFD);
    if (fdFlags >= 0) fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
  }
}

void SetProcessTitle(int argc, char** argv, const char* title) {
  if (argc < 1 || argv[0] == nullptr) return;
  char* area = argv[0];
  char* end = area + strlen(area) + 1;
  for (int i = 1; i < argc && argv[i] == end; ++i) end += strlen(argv[i]) + 1;

  size_t areaSize = static_cast<size_t>(end - area);
  size_t titleLength = strnlen(title, areaSize - 1);
  memmove(area, title, titleLength);
  memset(area + titleLength, 0, areaSize - titleLength);
}

unsigned long CurrentThreadId() { return static_cast<unsigned long>(gettid()); }

bool SystemHasAccept4() {
  return dlsym(RTLD_DEFAULT, "accept4") != nullptr;
}

int ReopenForNonBlockingRead(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return -1;
  // The link in /proc names the open object itself, not a path: opening it
  // gives a new open file description of the same pipe or device.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return open(link, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}
