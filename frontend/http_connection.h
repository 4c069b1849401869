// One client connection speaking HTTP/1.1 to the front end.
//
// The connection reads requests with the incremental parser (frontend/
// http_request.h) and answers them one at a time, in order: pipelined
// requests wait in the input until the one before is answered, and the
// socket is not read while a scan is running or waits for room in the pool,
// so a busy service slows its clients down instead of buffering for them.
//
// A scan's body (Content-Length or chunked) goes into a content buffer
// (frontend/content_buffer.h) as it arrives and is scanned on the worker
// pool with the current engine; a multipart/form-data body is split there
// and each file part scanned. Decisions taken at the head, before any body
// byte is read: 404, 405 (with Allow) and 413 for a declared length past the
// limit (frontend/http_request.h's PlanRequest), 503 for a scan while no
// engine is ready or the service is draining, and "100 Continue" when the
// client expects it and the settings do not ignore it. A rejection that
// leaves a body unread closes the connection after the answer.
//
// Timers (one per connection): a request head must be whole within the
// command time-out of its first byte (of the connection's start for the
// first request); a kept-alive connection waiting for its next request is
// closed after the idle time-out; a body that makes no progress for the read
// time-out is dropped, and so is a connection whose responses wait that long
// without the client taking a byte (what it sends meanwhile does not count).
// Expiry closes without an answer.
//
// Bodies are bounded for the whole service (frontend/content_buffer.h):
// while the buffer budgets have no room, the rest of a body is left unread
// (the connection retries shortly); one that gets no room within the read
// time-out gets 503, and a body longer than the budgets could ever hold gets
// 413. A body whose average rate over a window stays below the settings'
// floor is dropped with 408.
//
// Responses are bounded: while more than kMaxUnsentBytes (frontend/
// connection_socket.h) wait to be sent, the connection reads nothing and
// answers no further pipelined request.
//
// Closing: after its last response the connection shuts its sending side and
// reads what the client still sends until it closes (for a short while at
// most), so the response is not lost to a reset caused by unread data.
//
// Thread safety: a connection lives on the loop thread; its scan jobs touch
// only their own content and report back through the server by id.
#ifndef SENTAUR_FRONTEND_HTTP_CONNECTION_H_
#define SENTAUR_FRONTEND_HTTP_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontend/connection_socket.h"
#include "frontend/content_buffer.h"
#include "frontend/event_loop.h"
#include "frontend/stream_rate.h"
#include "frontend/http_request.h"
#include "frontend/http_response.h"
#include "frontend/metrics.h"

class HttpServer;

class HttpConnection {
 public:
  // Takes ownership of fd (non-blocking); local: the peer is on this host.
  HttpConnection(HttpServer* server, uint64_t id, int fd, bool local);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Watches the socket and starts the first request's timer. False when the
  // loop refuses the socket (the connection is then closed).
  bool Start();

  // The scan job finished: send its response and go on with the next request.
  void ScanDone(const HttpResponse& response, MetricsResult result);
  // The pool has room again: submit the waiting job.
  void Resume();
  // The service is stopping: close now when between requests, else after
  // the current request's response.
  void BeginDrain();
  // Closes the socket at once; the server destroys the object later.
  void Close();

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };

  void OnEvents(uint32_t events);
  void ReadInput();
  void Process();
  void OnHead();
  void OnMessageEnd();
  void OnParseError();
  bool BodyTooSlow(size_t count);
  void GiveUpBody(int status, std::string_view message);
  void Reject(int status, std::string_view message, const char* allow, bool keepAlive);
  void Respond(HttpResponse response, MetricsResult result);
  void AnswerVersion();
  void AnswerReload();
  void SubmitScan();
  void Flush();
  void Settle();
  void UpdateInterest();
  void UpdateTimer();
  bool BetweenRequests() const;

  HttpServer* server_;
  uint64_t id_;
  ConnectionSocket socket_;
  bool local_;
  std::string client_;   // as the logs name it
  std::string command_;  // the current request's method and target

  HttpRequestParser parser_;
  std::string in_;
  std::string out_;
  bool linger_ = false;       // the last response is sent; waiting for the client to close
  bool finishing_ = false;    // no further request is read
  bool peerClosed_ = false;   // the client closed its sending side
  bool draining_ = false;
  bool budgetWait_ = false;   // the body waits for room in the buffer budgets
  bool slackUsed_ = false;    // this wait already let a few framing bytes pass
  bool inBody_ = false;       // between a request's head and its end
  bool answered_ = false;     // the current request was answered at its head
  bool busy_ = false;         // a scan of the current request is queued or running
  bool firstRequest_ = true;
  HttpEndpoint endpoint_ = HttpEndpoint::kNone;
  bool headOnly_ = false;
  bool keepAlive_ = true;
  std::string boundary_;
  std::shared_ptr<ContentBuffer> content_;  // the body of a scan being read
  std::unique_ptr<Job> waiting_;            // a scan the pool had no room for

  EventLoop::Clock::time_point requestStart_;
  EventLoop::Clock::time_point lastProgress_;
  StreamRate rate_;  // against the stream rate floor
  EventLoop::Clock::time_point lingerUntil_;
  EventLoop::Clock::time_point budgetWaitStart_;
};

#endif  // SENTAUR_FRONTEND_HTTP_CONNECTION_H_
