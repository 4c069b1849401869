/*
 * Creates sockets that honour SOCK_CLOEXEC and SOCK_NONBLOCK. A flag set once at start-up decides
 * whether the type goes to the system's socket unchanged, or through the emulation, which strips
 * both flags from the type and applies them to the new descriptor afterwards.
 */
#include "support/socket_shim.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/platform.h"

namespace {

// Stays false until SetUpSocketShim runs, so sockets made before then go through the emulation.
std::atomic<bool> systemTakesFlags{false};

}  // namespace

void SetUpSocketShim() { systemTakesFlags.store(SystemHasAccept4()); }

int CreateSocket(int domain, int type, int protocol) {
  if (systemTakesFlags.load()) return socket(domain, type, protocol);
  return SocketWithEmulatedFlags(domain, type, protocol);
}

int SocketWithEmulatedFlags(int domain, int type, int protocol) {
  bool closeOnExec = (type & SOCK_CLOEXEC) != 0;
  bool nonBlocking = (type & SOCK_NONBLOCK) != 0;
  int fd = socket(domain, type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK), protocol);
  if (fd < 0) return -1;

  int on = 1;
  if ((closeOnExec && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) ||
      (nonBlocking && ioctl(fd, FIONBIO, &on) != 0)) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}
