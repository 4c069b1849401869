/*
 * Registers the socket with the event loop, changes what it waits for, keeps one replaceable
 * timer, sends without blocking, and closes exactly once. SetInterest goes through
 * EventLoop::Modify, which refuses a descriptor without a token, so Watch must come first.
 */
#include "frontend/connection_socket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "log/log_channel.h"

bool ConnectionSocket::Watch(EventLoop::Handler onEvents) {
  // This is recorded before the loop is asked, so a later SetInterest(true, false) sees no change
  // and skips Modify.
  interest_ = EPOLLIN;
  watched_ = loop_->Watch(fd_, interest_, std::move(onEvents));
  return watched_;
}

bool ConnectionSocket::SetInterest(bool reading, bool writing) {
  uint32_t want = 0;
  if (reading) want |= EPOLLIN;
  if (writing) want |= EPOLLOUT;
  if (want == interest_) return true;
  interest_ = want;
  if (loop_->Modify(fd_, want)) return true;
  LogWrite(LOG_ERROR, "A connection is closed: the event loop refused to change its events (%s)", strerror(errno));
  return false;
}

void ConnectionSocket::SetDeadline(EventLoop::Clock::time_point deadline, std::function<void()> onExpiry) {
  if (timer_ != 0) loop_->CancelTimer(timer_);
  timer_ = 0;
  if (deadline == EventLoop::Clock::time_point{} || closed_) return;
  timer_ = loop_->AddTimer(deadline, [this, onExpiry = std::move(onExpiry)] {
    // The loop has already dropped the timer that fired. Clearing the id before onExpiry runs
    // means a new deadline set inside onExpiry keeps its id instead of being overwritten with 0.
    timer_ = 0;
    onExpiry();
  });
}

bool ConnectionSocket::Send(std::string* out) {
  // Output that was not waiting starts its wait now.
  bool progressed = !outputWaiting_;
  bool ok = true;
  while (!out->empty()) {
    ssize_t sent = send(fd_, out->data(), out->size(), MSG_NOSIGNAL);
    if (sent > 0) {
      out->erase(0, static_cast<size_t>(sent));
      progressed = true;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A zero return, or any error other than a full send buffer, is a failure. EAGAIN leaves the
    // rest queued until EPOLLOUT.
    ok = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    break;
  }
  if (progressed) takenAt_ = EventLoop::Clock::now();
  outputWaiting_ = !out->empty();
  return ok;
}

bool ConnectionSocket::Close() {
  if (closed_) return false;
  closed_ = true;
  if (timer_ != 0) loop_->CancelTimer(timer_);
  timer_ = 0;
  if (watched_) loop_->Unwatch(fd_);
  close(fd_);
  return true;
}
