/*
 * Opens the listening sockets and inspects accepted ones. Both Open functions first set aside one
 * spare descriptor in a process-wide atomic. AcceptConnection spends that spare to take and drop a
 * connection when the process is out of descriptors, then opens a new one. The Unix path is
 * checked before binding: a leftover socket file is removed only when a probe connect is refused,
 * and its group and mode are set before listen.
 */
#include "frontend/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr int kBacklog = 1024;

// Reads errno when called, so it must run before anything else can change errno.
std::string Reason(const std::string& what) { return what + ": " + strerror(errno); }

// The group named name, or numbered so when no group has that name.
bool FindGroup(const std::string& name, gid_t* gid) {
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  // getgrnam_r returns ERANGE when the buffer is too small, so the buffer doubles from 16 KiB
  // until the call fits or the buffer reaches 1 MiB.
  while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1 << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr) {
    *gid = found->gr_gid;
    return true;
  }
  // A name that no group has is taken as a number only when it is all digits and at most nine of
  // them, so the value fits the unsigned long stoul returns.
  if (name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) return false;
  *gid = static_cast<gid_t>(std::stoul(name));
  return true;
}

// True when something accepts connections on the Unix socket at path.
bool UnixSocketInUse(const sockaddr_un& address) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: keep the file
  // A successful connect, or any failure other than ECONNREFUSED, counts as in use, so only a
  // socket nobody listens on is reported free.
  bool inUse = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
               errno != ECONNREFUSED;
  close(probe);
  return inUse;
}

// A descriptor held in reserve for AcceptConnection; -1 when none.
std::atomic<int> g_spareFd{-1};

void KeepSpareDescriptor() {
  if (g_spareFd.load() >= 0) return;
  int expected = -1;
  int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // When two callers each open a spare at once, the compare-exchange keeps one spare and this
  // caller closes its own.
  if (spare >= 0 && !g_spareFd.compare_exchange_strong(expected, spare)) close(spare);
}

}  // namespace

int OpenTcpListener(const std::string& address, uint16_t port, std::string* error) {
  KeepSpareDescriptor();
  sockaddr_storage storage{};
  socklen_t length;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    *error = "cannot listen on " + address + ":" + std::to_string(port) + ": not a numeric address";
    return -1;
  }
  const std::string name = "cannot listen on " + address + ":" + std::to_string(port);
  int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Reason(name);
    return -1;
  }
  int on = 1;
  // SO_REUSEADDR lets a restarted service bind the port while old connections are still in
  // TIME_WAIT; a failure here is ignored.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, kBacklog) != 0) {
    *error = Reason(name);
    close(fd);
    return -1;
  }
  return fd;
}

int OpenUnixListener(const std::string& path, std::string* error, const UnixSocketAccess& access) {
  KeepSpareDescriptor();
  const std::string name = "cannot listen on " + path;
  // A gid of -1 tells lchown to leave the group unchanged.
  gid_t group = static_cast<gid_t>(-1);  // unchanged
  if (!access.group.empty() && !FindGroup(access.group, &group)) {
    *error = name + ": no group named " + access.group;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating null, hence the >= test.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = name + ": the path is empty or too long";
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      *error = name + ": a file that is not a socket is in the way";
      return -1;
    }
    if (UnixSocketInUse(address)) {
      *error = name + ": another process listens on it";
      return -1;
    }
    if (unlink(path.c_str()) != 0) {
      *error = Reason(name);
      return -1;
    }
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Reason(name);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = Reason(name);
    close(fd);
    return -1;
  }
  // Before it listens: nobody can connect with the wrong rights meanwhile.
  if (lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0 || chmod(path.c_str(), access.mode & 0777) != 0 ||
      listen(fd, kBacklog) != 0) {
    *error = Reason(name);
    close(fd);
    // The socket file was already created by bind, so it is removed to leave nothing behind.
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

void CloseUnixListener(int fd, const std::string& path) {
  if (fd >= 0) close(fd);
  unlink(path.c_str());
}

uint16_t BoundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

int AcceptConnection(int listenFd) {
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Any other failure, including EAGAIN when nothing is waiting, goes straight back to the caller.
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
  // Out of descriptors, the connection would wait in the backlog and keep
  // the listener readable: the event loop would wake for it without end.
  // The spare descriptor makes room to take it and close it at once.
  const int saved = errno;
  // exchange takes the spare atomically, so two threads cannot both close the same descriptor.
  int spare = g_spareFd.exchange(-1);
  if (spare >= 0) {
    close(spare);
    int dropped = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (dropped >= 0) close(dropped);
    // A new spare is set aside for next time; errno is restored afterwards because close and
    // accept4 may have changed it.
    KeepSpareDescriptor();
  }
  errno = saved;
  return -1;
}

bool ConnectionWaiting(int listenFd) {
  pollfd watch{listenFd, POLLIN, 0};
  return poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN) != 0;
}

bool PeerIsLocal(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  if (storage.ss_family == AF_UNIX) return true;
  if (storage.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<sockaddr_in*>(&storage)->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    const in6_addr& address = reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
    // In ::ffff:a.b.c.d the IPv4 address fills the last four bytes, so byte 12 is its first octet.
    return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
  }
  return false;
}
