#include "frontend/http_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "engine/engine_ref.h"
#include "frontend/http_server.h"
#include "frontend/multipart.h"
#include "frontend/scan_report.h"
#include "frontend/scanner.h"

namespace {

constexpr size_t kReadBytes = 64 * 1024;
// How long a closing connection waits for the client to close after the
// last response, reading and dropping what it still sends.
constexpr std::chrono::milliseconds kLinger(2000);

// How often a body waiting for buffer room looks again.
constexpr std::chrono::milliseconds kBudgetRetry(50);
// Bytes past the budgets' room a waiting body may pass once: a chunked
// body's last framing carries no content but must be read to end it.
constexpr size_t kFramingSlack = 16;

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

EventLoop::Clock::time_point Now() { return EventLoop::Clock::now(); }

std::string_view ErrorMessage(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 404:
      return "no such resource";
    case 405:
      return "method not allowed";
    case 408:
      return "the body arrived slower than the rate floor";
    case 413:
      return "the content is larger than the size limit";
    case 431:
      return "the request head is too large";
    case 505:
      return "HTTP version not supported";
    default:
      return "the request cannot be served";
  }
}

HttpLimits LimitsOf(const HttpSettings& settings) {
  HttpLimits limits;
  limits.maxBody = std::min(settings.maxStreamSize, ContentBuffer::Capacity());
  limits.ignoreContinue = settings.ignoreContinue;
  return limits;
}

constexpr std::string_view kProtocol = "HTTP";

// Who asked for a scan, for the scan log.
struct ScanRequester {
  std::string client;
  std::string command;  // "POST /scan"
};

// Scans one content with the current engine, counts it and logs it; file is
// the multipart part's file name, empty for a whole body.
ScanOutcome ScanCounted(std::string_view content, std::string_view file, const ScanRequester& requester,
                        Metrics* metrics) {
  const auto start = std::chrono::steady_clock::now();
  ScanVerdict verdict = ScanContent(content);
  const auto took = std::chrono::steady_clock::now() - start;
  if (verdict.kind != ScanVerdict::Kind::kError) metrics->RecordScan(content.size(), took);
  ScanRecord record;
  record.client = requester.client;
  record.protocol = kProtocol;
  record.command = requester.command;
  record.file = file;
  record.size = content.size();
  record.verdict = &verdict;
  record.took = took;
  ReportScan(record);
  ScanOutcome outcome;
  outcome.size = content.size();
  outcome.limits = ScanFlagsText(verdict.flags);
  for (ScanUnscanned& place : verdict.unscanned) {
    outcome.unscanned.push_back({std::move(place.member), std::move(place.reason)});
  }
  switch (verdict.kind) {
    case ScanVerdict::Kind::kClean:
      outcome.kind = ScanOutcome::Kind::kClean;
      break;
    case ScanVerdict::Kind::kFound:
      outcome.kind = ScanOutcome::Kind::kInfected;
      outcome.name = std::move(verdict.signature);
      outcome.member = std::move(verdict.member);
      break;
    case ScanVerdict::Kind::kError:
      outcome.kind = ScanOutcome::Kind::kError;
      outcome.error = std::move(verdict.error);
      break;
  }
  return outcome;
}

// The answer to a scan request, built on the worker.
struct ScanAnswer {
  HttpResponse response;
  MetricsResult result = MetricsResult::kError;
};

void AnswerFailure(ScanAnswer* answer, int status, std::string_view message, MetricsResult result) {
  answer->response.status = status;
  answer->response.contentType = kJsonType;
  answer->response.body = ErrorJson(message);
  answer->result = result;
}

void ScanWhole(std::string_view content, const ScanRequester& requester, Metrics* metrics, ScanAnswer* answer) {
  ScanOutcome outcome = ScanCounted(content, "", requester, metrics);
  if (outcome.kind == ScanOutcome::Kind::kError) {
    AnswerFailure(answer, 500, outcome.error, MetricsResult::kError);
    return;
  }
  answer->response.contentType = kJsonType;
  answer->response.body = ScanResultJson(outcome);
  answer->result = outcome.kind == ScanOutcome::Kind::kInfected ? MetricsResult::kInfected : MetricsResult::kClean;
}

void ScanParts(std::string_view body, const std::string& boundary, const ScanRequester& requester, Metrics* metrics,
               ScanAnswer* answer) {
  std::vector<MultipartFile> parts;
  switch (SplitMultipart(body, boundary, &parts)) {
    case MultipartStatus::kOk:
      break;
    case MultipartStatus::kMalformed:
      AnswerFailure(answer, 400, "malformed multipart/form-data body", MetricsResult::kRejected);
      ReportRequestError(kProtocol, requester.client, "malformed multipart/form-data body");
      return;
    case MultipartStatus::kTooManyParts:
      AnswerFailure(answer, 413, "too many parts in the multipart/form-data body", MetricsResult::kRejected);
      ReportRequestError(kProtocol, requester.client, "too many parts in the multipart/form-data body");
      return;
  }
  std::vector<FileOutcome> files;
  bool infected = false;
  for (const MultipartFile& part : parts) {
    ScanOutcome outcome = ScanCounted(part.content, part.filename, requester, metrics);
    if (outcome.kind == ScanOutcome::Kind::kError) {
      AnswerFailure(answer, 500, outcome.error, MetricsResult::kError);
      return;
    }
    infected = infected || outcome.kind == ScanOutcome::Kind::kInfected;
    files.push_back({part.filename, std::move(outcome)});
  }
  answer->response.contentType = kJsonType;
  answer->response.body = MultipartResultsJson(files);
  answer->result = infected ? MetricsResult::kInfected : MetricsResult::kClean;
}

}  // namespace

HttpConnection::HttpConnection(HttpServer* server, uint64_t id, int fd, bool local)
    : server_(server),
      id_(id),
      socket_(server->loop(), fd),
      local_(local),
      client_(ClientText(fd)),
      parser_(LimitsOf(server->settings()), [this](const char* data, size_t size) {
        // A piece that cannot be stored is dropped; the buffer keeps the
        // reason and the body is still read to its end, so the client gets
        // the answer. Bodies of other endpoints are read and dropped.
        if (content_) content_->Append(std::string_view(data, size));
        lastProgress_ = Now();
        return true;
      }) {
  requestStart_ = lastProgress_ = Now();
}

bool HttpConnection::Start() {
  if (!socket_.Watch([this](uint32_t events) { OnEvents(events); })) {
    Close();
    return false;
  }
  UpdateTimer();
  return true;
}

void HttpConnection::Close() {
  if (!socket_.Close()) return;
  waiting_.reset();
  content_.reset();
  server_->Closed(id_);
}

void HttpConnection::OnEvents(uint32_t events) {
  if (socket_.closed()) return;
  if ((events & EPOLLERR) != 0 || (events & EPOLLHUP) != 0) {
    Close();
    return;
  }
  if ((events & EPOLLOUT) != 0) Flush();
  if (!socket_.closed() && (events & EPOLLIN) != 0) ReadInput();
  if (socket_.closed()) return;
  Process();
  Settle();
}

void HttpConnection::ReadInput() {
  char buffer[kReadBytes];
  ssize_t count = recv(socket_.fd(), buffer, sizeof buffer, 0);
  if (count < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close();
    return;
  }
  if (count == 0) {
    peerClosed_ = true;
    return;
  }
  if (linger_) return;  // closing: dropped
  if (inBody_ && content_ && BodyTooSlow(static_cast<size_t>(count))) return;
  lastProgress_ = Now();
  // A request's time starts with its first byte; the first request's time
  // started with the connection.
  if (!firstRequest_ && in_.empty() && parser_.idle()) requestStart_ = lastProgress_;
  in_.append(buffer, static_cast<size_t>(count));
}

void HttpConnection::Process() {
  // A client that does not take its responses gets no further ones.
  while (!socket_.closed() && !busy_ && !finishing_ && !linger_ && !in_.empty() && !OutputFull(out_)) {
    // A body takes what the budgets have room for (the input holds at least
    // as many bytes as the content it carries); the rest waits.
    size_t offered = in_.size();
    if (inBody_ && content_) {
      uint64_t room = content_->Room();
      if (room >= offered) {
        slackUsed_ = false;
      } else if (!slackUsed_) {
        room += kFramingSlack;
        slackUsed_ = true;
      }
      offered = static_cast<size_t>(std::min<uint64_t>(room, offered));
    }
    const bool waiting = offered < in_.size();
    if (waiting && !budgetWait_) budgetWaitStart_ = Now();
    budgetWait_ = waiting;
    if (offered == 0) return;
    HttpRequestParser::Result step = parser_.Feed(in_.data(), offered);
    in_.erase(0, step.consumed);
    if (step.event != HttpRequestParser::Event::kNeedMore) budgetWait_ = false;
    switch (step.event) {
      case HttpRequestParser::Event::kNeedMore:
        if (budgetWait_ && !in_.empty() && step.consumed != 0) continue;  // more room may have come
        return;
      case HttpRequestParser::Event::kHead:
        OnHead();
        break;
      case HttpRequestParser::Event::kMessageEnd:
        OnMessageEnd();
        break;
      case HttpRequestParser::Event::kError:
        OnParseError();
        return;
    }
  }
}

void HttpConnection::OnHead() {
  const HttpRequestHead& head = parser_.head();
  const HttpSettings& settings = server_->settings();
  const HttpPlan plan = PlanRequest(head, LimitsOf(settings));
  inBody_ = true;
  answered_ = false;
  firstRequest_ = false;
  endpoint_ = plan.route.endpoint;
  headOnly_ = head.method == "HEAD";
  keepAlive_ = head.keepAlive;
  boundary_ = head.boundary;
  command_ = head.method + " " + head.target;
  lastProgress_ = Now();
  ReportRequest(kProtocol, client_, command_);
  if (plan.rejectStatus != 0) {
    Reject(plan.rejectStatus, ErrorMessage(plan.rejectStatus), plan.route.allow, plan.keepAlive);
    return;
  }
  if (endpoint_ != HttpEndpoint::kScan) return;
  // No scan can be answered: say so before the body is read.
  const bool bodyUnread = head.HasBody();
  if (draining_ || server_->draining()) {
    Reject(503, "the service is stopping", nullptr, false);
    return;
  }
  if (!CurrentEngine()) {
    Reject(503, "no engine is ready", nullptr, keepAlive_ && !bodyUnread);
    return;
  }
  content_ = std::make_shared<ContentBuffer>(settings.tempFolder);
  rate_.Restart(Now());
  if (plan.sendContinue) out_.append(kContinueResponse);
}

void HttpConnection::Reject(int status, std::string_view message, const char* allow, bool keepAlive) {
  answered_ = true;
  ReportRequestError(kProtocol, client_, command_ + ": " + std::to_string(status) + " " + std::string(message));
  HttpResponse response = ErrorResponse(status, message, keepAlive);
  response.allow = allow;
  // A body left unread cannot be skipped: the connection ends after the answer.
  if (!keepAlive) inBody_ = false;
  Respond(std::move(response), MetricsResult::kRejected);
}

void HttpConnection::OnMessageEnd() {
  inBody_ = false;
  if (answered_) {
    answered_ = false;
    return;
  }
  switch (endpoint_) {
    case HttpEndpoint::kScan:
      SubmitScan();
      return;
    case HttpEndpoint::kVersion:
      AnswerVersion();
      return;
    case HttpEndpoint::kHealth: {
      if (!CurrentEngine()) {
        Reject(503, "no engine is ready", nullptr, keepAlive_);
        answered_ = false;
        return;
      }
      HttpResponse response;
      response.contentType = kJsonType;
      response.body = StatusOkJson();
      if (server_->leaving()) {
        // Still serving, but the balancer should send new work elsewhere.
        response.status = 503;
        response.body = StatusDrainingJson();
      }
      Respond(std::move(response), MetricsResult::kServed);
      return;
    }
    case HttpEndpoint::kReload:
      AnswerReload();
      return;
    case HttpEndpoint::kMetrics: {
      HttpResponse response;
      response.contentType = kMetricsType;
      response.body = server_->MetricsPage();
      Respond(std::move(response), MetricsResult::kServed);
      return;
    }
    case HttpEndpoint::kNone:
      break;
  }
}

void HttpConnection::AnswerVersion() {
  EngineSummary engine;
  if (!DescribeCurrentEngine(&engine)) {
    Reject(503, "no engine is ready", nullptr, keepAlive_);
    answered_ = false;
    return;
  }
  VersionReport report;
  report.version = server_->settings().programVersion;
  report.engine = engine.version;
  report.databaseTime = engine.databaseTime;
  report.databaseBuild = engine.databaseBuild;
  report.signatures = engine.signatures;
  HttpResponse response;
  response.contentType = kJsonType;
  response.body = VersionJson(report);
  Respond(std::move(response), MetricsResult::kServed);
}

void HttpConnection::AnswerReload() {
  if (server_->settings().blockRemoteReload && !local_) {
    Reject(403, "reloading is allowed to local clients only", nullptr, keepAlive_);
    answered_ = false;
    return;
  }
  if (server_->callbacks().reload) server_->callbacks().reload();
  HttpResponse response;
  response.status = 202;
  response.contentType = kJsonType;
  response.body = "{\"status\":\"reloading\"}";
  Respond(std::move(response), MetricsResult::kServed);
}

void HttpConnection::SubmitScan() {
  std::shared_ptr<ContentBuffer> content = std::move(content_);
  if (!content->error().empty()) {
    ReportRequestError(kProtocol, client_, command_ + ": " + content->error());
    HttpResponse response = ErrorResponse(500, content->error(), keepAlive_);
    Respond(std::move(response), MetricsResult::kError);
    return;
  }
  auto answer = std::make_shared<ScanAnswer>();
  auto job = std::make_unique<Job>();
  job->work = [content, answer, boundary = boundary_, metrics = server_->metrics(),
               requester = ScanRequester{client_, command_}] {
    std::string_view view;
    if (!content->View(&view)) {
      AnswerFailure(answer.get(), 500, content->error(), MetricsResult::kError);
      ReportRequestError(kProtocol, requester.client, requester.command + ": " + content->error());
      return;
    }
    if (boundary.empty()) {
      ScanWhole(view, requester, metrics, answer.get());
    } else {
      ScanParts(view, boundary, requester, metrics, answer.get());
    }
  };
  job->done = [server = server_, id = id_, answer] {
    server->WithConnection(id, [&](HttpConnection* connection) { connection->ScanDone(answer->response, answer->result); });
  };
  busy_ = true;
  if (!server_->SubmitFor(id_, job->work, job->done)) waiting_ = std::move(job);
}

void HttpConnection::ScanDone(const HttpResponse& response, MetricsResult result) {
  if (socket_.closed()) return;
  busy_ = false;
  HttpResponse answer = response;
  // A scan that failed after its body was read leaves the connection usable.
  answer.keepAlive = keepAlive_;
  Respond(std::move(answer), result);
  Process();
  Settle();
}

void HttpConnection::Resume() {
  if (socket_.closed() || waiting_ == nullptr) return;
  if (!server_->SubmitFor(id_, waiting_->work, waiting_->done)) return;
  waiting_.reset();
  Settle();
}

void HttpConnection::OnParseError() {
  const int status = ErrorStatus(parser_.error());
  ReportRequestError(kProtocol, client_, std::to_string(status) + " " + std::string(ErrorMessage(status)));
  inBody_ = false;
  content_.reset();
  HttpResponse response = ErrorResponse(status, ErrorMessage(status), false);
  Respond(std::move(response), MetricsResult::kRejected);
}

bool HttpConnection::BodyTooSlow(size_t count) {
  const HttpSettings& settings = server_->settings();
  if (!rate_.Below(count, Now(), settings.minStreamRate, settings.rateWindowMs)) return false;
  GiveUpBody(408, ErrorMessage(408));
  return true;
}

// Answers the request whose body is being read and ends the connection.
void HttpConnection::GiveUpBody(int status, std::string_view message) {
  budgetWait_ = false;
  content_.reset();
  in_.clear();
  Reject(status, message, nullptr, false);
}

void HttpConnection::Respond(HttpResponse response, MetricsResult result) {
  // A leaving service ends kept-alive connections, so their clients open
  // their next ones where the balancer sends them.
  if (draining_ || !keepAlive_ || server_->leaving()) response.keepAlive = false;
  response.headOnly = headOnly_;
  out_ += FormatResponse(response);
  server_->metrics()->RecordRequest(MetricsProtocol::kHttp, result);
  if (!response.keepAlive) finishing_ = true;
  requestStart_ = Now();
}

void HttpConnection::BeginDrain() {
  if (socket_.closed()) return;
  draining_ = true;
  if (BetweenRequests()) {
    Close();
    return;
  }
  // The response being sent is the last one; a request in progress gets its
  // answer with "Connection: close".
  if (!busy_ && !inBody_ && parser_.idle()) finishing_ = true;
  Settle();
}

bool HttpConnection::BetweenRequests() const {
  return !busy_ && !inBody_ && parser_.idle() && in_.empty() && out_.empty() && !linger_;
}

void HttpConnection::Flush() {
  if (!socket_.Send(&out_)) Close();
}

void HttpConnection::Settle() {
  if (socket_.closed()) return;
  Flush();
  if (socket_.closed()) return;
  if (peerClosed_ && !busy_) {
    // Whatever is left of the input is a request that will never be whole:
    // the client gets what it is owed so far, then the connection ends.
    if (out_.empty()) {
      Close();
      return;
    }
    finishing_ = true;
  }
  if (finishing_ && !linger_ && !busy_ && out_.empty()) {
    shutdown(socket_.fd(), SHUT_WR);
    linger_ = true;
    in_.clear();
    lingerUntil_ = Now() + kLinger;
  }
  UpdateInterest();
  UpdateTimer();
}

void HttpConnection::UpdateInterest() {
  const bool reading = !peerClosed_ && (linger_ || (!busy_ && !finishing_ && !budgetWait_ && !OutputFull(out_)));
  // Time the service did not read does not count against the client's rate.
  if (!reading) {
    rate_.Restart(Now());
  }
  if (!socket_.SetInterest(reading, !out_.empty())) Close();
}

void HttpConnection::UpdateTimer() {
  const HttpSettings& settings = server_->settings();
  using std::chrono::milliseconds;
  if (budgetWait_ && !linger_ && !OutputFull(out_)) {
    // Waiting for buffer room: look again shortly, up to the read time-out.
    socket_.SetDeadline(Now() + kBudgetRetry, [this] {
      if (Now() - budgetWaitStart_ >= std::chrono::milliseconds(server_->settings().readTimeoutMs)) {
        GiveUpBody(503, "no room to buffer the body within the read time-out");
      } else {
        lastProgress_ = Now();
        Process();
      }
      Settle();
    });
    return;
  }
  EventLoop::Clock::time_point deadline{};
  // Why the connection is closed when the deadline passes; none for the
  // ends a client may expect.
  const char* expiry = nullptr;
  if (linger_) {
    deadline = lingerUntil_;
  } else if (!out_.empty() && (!inBody_ || OutputFull(out_))) {
    // Responses wait for the client (and, past the bound, so does its body):
    // what it sends meanwhile does not buy it time.
    deadline = socket_.takenAt() + milliseconds(settings.readTimeoutMs);
    expiry = "the client took no response within the read time-out";
  } else if (inBody_) {
    deadline = lastProgress_ + milliseconds(settings.readTimeoutMs);
    expiry = "the body stalled past the read time-out";
  } else if (busy_ || finishing_) {
    deadline = EventLoop::Clock::time_point{};  // waiting for our own scan: no limit here
  } else if (firstRequest_ || !in_.empty() || !parser_.idle()) {
    deadline = requestStart_ + milliseconds(settings.commandTimeoutMs);
    expiry = "no whole request head within the command time-out";
  } else {
    deadline = requestStart_ + milliseconds(settings.idleTimeoutMs);
  }
  socket_.SetDeadline(deadline, [this, expiry] {
    if (expiry != nullptr) ReportRequestError(kProtocol, client_, expiry);
    Close();
  });
}
