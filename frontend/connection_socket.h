// A client connection's socket on the event loop: the descriptor, the
// events the loop watches it for, the connection's one timer, and sending
// the bytes the connection has queued.
//
// The connection that owns it (frontend/clamd_connection.h, frontend/
// http_connection.h) reads the socket itself, since the protocols read
// differently (the clamd side takes passed descriptors too), and decides
// when to close. The socket releases the watch, the timer and the
// descriptor exactly once: on Close, or when it is destroyed still open.
//
// Thread safety: loop thread only.
#ifndef SENTAUR_FRONTEND_CONNECTION_SOCKET_H_
#define SENTAUR_FRONTEND_CONNECTION_SOCKET_H_

#include <cstdint>
#include <functional>
#include <string>

#include "frontend/event_loop.h"

class ConnectionSocket {
 public:
  // Takes ownership of fd (non-blocking). REQUIRES: loop outlives the socket.
  ConnectionSocket(EventLoop* loop, int fd) : loop_(loop), fd_(fd) {}
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;
  ~ConnectionSocket() { Close(); }

  int fd() const { return fd_; }
  bool closed() const { return closed_; }

  // Watches the socket for input; onEvents gets the loop's events. False
  // when the loop refuses the socket.
  bool Watch(EventLoop::Handler onEvents);
  // Watches for input and/or room to send; the loop is asked only when
  // that changes.
  void SetInterest(bool reading, bool writing);
  // Replaces the timer: onExpiry runs once at deadline. The zero time point
  // sets none.
  void SetDeadline(EventLoop::Clock::time_point deadline, std::function<void()> onExpiry);
  // Sends from the front of *out as far as the socket takes it, removing
  // what went. *progressed tells whether any byte went. False when the
  // socket failed (the caller closes the connection).
  bool Send(std::string* out, bool* progressed);
  // Cancels the timer, stops watching and closes the descriptor. False when
  // it was already closed.
  bool Close();

 private:
  EventLoop* loop_;
  int fd_;
  bool closed_ = false;
  bool watched_ = false;
  uint32_t interest_ = 0;
  EventLoop::TimerId timer_ = 0;
};

#endif  // SENTAUR_FRONTEND_CONNECTION_SOCKET_H_
