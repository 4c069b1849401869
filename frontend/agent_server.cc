#include "frontend/agent_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frontend/listener.h"

namespace {

// Connections answered per readiness event, so a flood of checks cannot hold
// up the loop.
constexpr int kAnswersPerEvent = 64;

}  // namespace

std::string AgentReply(const AgentState& state) {
  if (!state.engineReady) return "down\n";
  if (state.leaving) return "drain\n";
  const size_t total = state.threads + state.capacity;
  size_t free = 0;
  if (state.threads > state.busy) free += state.threads - state.busy;
  if (state.capacity > state.queued) free += state.capacity - state.queued;
  size_t percent = total == 0 ? 100 : free * 100 / total;
  if (percent < 1) percent = 1;
  // "ready" ends a drain the balancer still holds from an earlier run.
  return "up ready " + std::to_string(percent) + "%\n";
}

AgentServer::AgentServer(EventLoop* loop, std::function<AgentState()> state)
    : loop_(loop), state_(std::move(state)) {}

AgentServer::~AgentServer() { Close(); }

bool AgentServer::Open(const std::string& address, uint16_t port, std::string* error) {
  if (address.empty()) return true;
  listenFd_ = OpenTcpListener(address, port, error);
  if (listenFd_ < 0) return false;
  port_ = BoundPort(listenFd_);
  if (!loop_->Watch(listenFd_, EPOLLIN, [this](uint32_t) { Answer(); })) {
    *error = "cannot watch the agent listener";
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  return true;
}

void AgentServer::Close() {
  if (listenFd_ < 0) return;
  loop_->Unwatch(listenFd_);
  close(listenFd_);
  listenFd_ = -1;
}

void AgentServer::Answer() {
  for (int i = 0; i < kAnswersPerEvent; ++i) {
    const int fd = AcceptConnection(listenFd_);
    if (fd < 0) return;
    // One short line fits in any socket buffer: a non-blocking send takes it
    // whole, and a peer that is already gone just loses it.
    const std::string line = AgentReply(state_());
    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    // Input left unread would turn the close into a reset, which may discard
    // the line before the balancer reads it.
    char drop[512];
    while (recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
    close(fd);
  }
}
