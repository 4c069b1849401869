// Clients on a non-loopback address, for the refusals that depend on where a
// client is: a child process in a private network namespace where lo also
// carries 192.0.2.1 (a documentation address), so a server listening on
// 0.0.0.0 sees the client as remote.
#ifndef SENTAUR_TESTS_FRONTEND_REMOTE_CLIENT_H_
#define SENTAUR_TESTS_FRONTEND_REMOTE_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

inline constexpr char kRemoteAddress[] = "192.0.2.1";

// Runs body in a child process inside the private network namespace and
// returns what it returned; "skip" when the namespace cannot be made here.
inline std::string RunWithRemoteAddress(const std::function<std::string()>& body) {
  int channel[2];
  if (pipe(channel) != 0) return "cannot make a pipe";
  const pid_t child = fork();
  if (child < 0) return "cannot fork";
  if (child == 0) {
    close(channel[0]);
    std::string report = "skip";
    if (unshare(CLONE_NEWNET) == 0 && system("ip link set lo up && ip addr add 192.0.2.1/24 dev lo") == 0) {
      report = body();
    }
    if (write(channel[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  close(channel[1]);
  std::string report;
  char buffer[256];
  for (ssize_t count; (count = read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(count));
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return report;
}

// Sends request from kRemoteAddress to port on the same address and reads
// until the server closes; "cannot ..." when a step fails.
inline std::string AskFromRemote(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, kRemoteAddress, &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "cannot bind";
  }
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "cannot connect";
  }
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return "cannot send";
  }
  std::string received;
  char buffer[4096];
  for (ssize_t count; (count = recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(count));
  close(fd);
  return received;
}

#endif  // SENTAUR_TESTS_FRONTEND_REMOTE_CLIENT_H_
