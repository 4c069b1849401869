// A client connection's socket on the event loop: the descriptor, the
// events the loop watches it for, the connection's one timer, and sending
// the bytes the connection has queued.
//
// Output is bounded: a connection stops reading (and parsing further
// requests) while OutputFull says its queued bytes are past
// kMaxUnsentBytes, so a client that sends without taking its replies holds
// at most that much of them. The time a client has to take its reply counts
// from takenAt(): the last time it took a byte, or the time the output
// began to wait when it took none since. Bytes the client sends never move
// it.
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "frontend/event_loop.h"

// Unsent output past which a connection reads nothing more from its client.
constexpr size_t kMaxUnsentBytes = 256 * 1024;

inline bool OutputFull(const std::string& out) { return out.size() >= kMaxUnsentBytes; }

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
  // that changes. False (logged) when the loop refuses the change: the
  // connection would wait for events that never come, and must be closed.
  [[nodiscard]] bool SetInterest(bool reading, bool writing);
  // Replaces the timer: onExpiry runs once at deadline. The zero time point
  // sets none, and so does a closed socket.
  void SetDeadline(EventLoop::Clock::time_point deadline, std::function<void()> onExpiry);
  // Sends from the front of *out as far as the socket takes it, removing
  // what went. False when the socket failed (the caller closes the
  // connection). REQUIRES: every byte queued is offered here before the
  // loop waits again, so takenAt() sees the output start waiting.
  bool Send(std::string* out);
  // When the client last took a byte of the output that waits, or when that
  // output began to wait if it took none since.
  EventLoop::Clock::time_point takenAt() const { return takenAt_; }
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
  bool outputWaiting_ = false;  // bytes were left unsent at the last Send
  EventLoop::Clock::time_point takenAt_{};
};

#endif  // SENTAUR_FRONTEND_CONNECTION_SOCKET_H_
