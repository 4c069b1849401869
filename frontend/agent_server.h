// The load balancer's agent check: a TCP listener that answers every
// connection with one line telling how much more work this host takes, then
// closes it. What the client sends is read and dropped.
//
// The line (AgentReply) follows the agent-check words of the balancer:
//   "down"       no engine is ready: nothing can be scanned here;
//   "drain"      the service announced its stop (lame-duck and drain
//                phases): connections already sent here go on, no new ones;
//                the balancer keeps the host drained until it reads "ready";
//   "up ready <n>%"  otherwise, n being the share of free capacity: idle worker
//                threads and free queue places over all threads and places,
//                rounded down to a whole percent and never below 1 (a host
//                that is ready keeps a little traffic, so the balancer sees
//                it recover).
// The percentage scales the weight the balancer's configuration gives the
// host, so a saturated host gets fewer new connections than an idle one.
//
// The server runs on the front end's event loop; state() is called there,
// once per connection.
//
// Thread safety: everything runs on the loop thread.
#ifndef SENTAUR_FRONTEND_AGENT_SERVER_H_
#define SENTAUR_FRONTEND_AGENT_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "frontend/event_loop.h"

struct AgentState {
  bool engineReady = false;
  bool leaving = false;  // a stop was announced
  size_t threads = 0;
  size_t busy = 0;
  size_t queued = 0;
  size_t capacity = 0;  // queue places
};

// The line for state, newline included.
std::string AgentReply(const AgentState& state);

class AgentServer {
 public:
  AgentServer(EventLoop* loop, std::function<AgentState()> state);
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;
  ~AgentServer();

  // Listens on address:port (port 0: any free port). An empty address opens
  // nothing. False with *error set (nothing is left open).
  bool Open(const std::string& address, uint16_t port, std::string* error);
  uint16_t port() const { return port_; }
  void Close();

 private:
  void Answer();

  EventLoop* loop_;
  std::function<AgentState()> state_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
};

#endif  // SENTAUR_FRONTEND_AGENT_SERVER_H_
