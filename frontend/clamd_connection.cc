#include "frontend/clamd_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/engine_info.h"
#include "frontend/clamd_server.h"
#include "frontend/path_scan.h"
#include "frontend/scan_report.h"
#include "frontend/scanner.h"

namespace {

constexpr size_t kReadBytes = 64 * 1024;
// How long a closing connection waits for the client to close after the
// last reply, reading and dropping what it still sends.
constexpr std::chrono::milliseconds kLinger(2000);

EventLoop::Clock::time_point Now() { return EventLoop::Clock::now(); }

// Descriptors a connection keeps that arrived before their FILDES command.
constexpr size_t kMaxPassedFds = 4;

constexpr std::string_view kProtocol = "clamd";

// How often a stream waiting for buffer room looks again.
constexpr std::chrono::milliseconds kBudgetRetry(50);

using ScannedFn = std::function<void(const ScanVerdict&, uint64_t size, std::chrono::nanoseconds took)>;

// Reports one scan to the scan log and to the owner's counter.
void Record(const std::string& client, std::string_view command, std::string_view file, uint64_t size,
            const ScanVerdict& verdict, std::chrono::nanoseconds took, const ScannedFn& scanned) {
  ScanRecord record;
  record.client = client;
  record.protocol = kProtocol;
  record.command = command;
  record.file = file;
  record.size = size;
  record.verdict = &verdict;
  record.took = took;
  ReportScan(record);
  if (scanned) scanned(verdict, size, took);
}

std::string ScanReplyText(std::string_view subject, const ScanVerdict& outcome) {
  switch (outcome.kind) {
    case ScanVerdict::Kind::kClean:
      return ClamdOkText(subject);
    case ScanVerdict::Kind::kFound:
      return ClamdFoundText(subject, outcome.signature);
    case ScanVerdict::Kind::kError:
      break;
  }
  return ClamdErrorText(subject, outcome.error);
}

// The VERSION text, or with commands the VERSIONCOMMANDS one, for the
// current engine in the configured style: the peer's style names the
// engine's version, ours the program's.
std::string VersionReplyText(const ClamdSettings& settings, bool withCommands) {
  const ClamdVersionStyle style = settings.versionStyle;
  std::string version = settings.programVersion;
  EngineSummary engine;
  if (style == ClamdVersionStyle::kClamav && DescribeCurrentEngine(&engine)) version = engine.version;
  uint64_t build;
  time_t when;
  if (!CurrentDatabase(&build, &when)) return ClamdVersionName(version, style);
  return withCommands ? ClamdVersionCommandsText(version, build, when, style)
                      : ClamdVersionText(version, build, when, style);
}

// A MULTISCAN in progress: the walk's listing, and each file's replies as
// the workers scan them.
struct MultiScan {
  PathListing listing;
  std::vector<std::vector<std::string>> replies;  // one entry per listed file
  std::atomic<size_t> next{0};                    // the next file to take
  // On the loop thread only: jobs whose completion has not run (the walking
  // job first), and whether the replies went out.
  int outstanding = 1;
  bool delivered = false;
};

// Takes the listed files one by one until none is left.
void ScanListed(MultiScan* multi, const PeerIdentity& client, const PathScanOptions& options) {
  for (size_t i; (i = multi->next.fetch_add(1)) < multi->listing.files.size();) {
    if (options.cancel && options.cancel->load()) return;  // the service stops
    multi->replies[i] = ScanListedFile(multi->listing.files[i], client, options);
  }
}

// A passed descriptor, closed with the job that scans it wherever that ends.
struct PassedFd {
  explicit PassedFd(int descriptor) : fd(descriptor) {}
  PassedFd(const PassedFd&) = delete;
  PassedFd& operator=(const PassedFd&) = delete;
  ~PassedFd() { close(fd); }
  int fd;
};

}  // namespace

struct ClamdConnection::Stream {
  Stream(uint64_t maxSize, const std::string& tempFolder, uint64_t request, ClamdForm form)
      : reader(std::min(maxSize, ContentBuffer::Capacity())),
        budgetBound(ContentBuffer::Capacity() < maxSize),
        content(std::make_shared<ContentBuffer>(tempFolder)),
        request(request),
        form(form) {}
  InstreamReader reader;
  bool budgetBound;  // the budgets, not the size limit, bound the stream
  std::shared_ptr<ContentBuffer> content;
  uint64_t request;
  ClamdForm form;
};

ClamdConnection::ClamdConnection(ClamdServer* server, uint64_t id, int fd, bool local, bool unixSocket)
    : server_(server),
      id_(id),
      socket_(server->loop(), fd),
      local_(local),
      unixSocket_(unixSocket),
      client_(ClientText(fd)) {
  // Who the client is can be established only now: once it has closed, its
  // socket's entry no longer names its owner, and its ends may be reused.
  identityKnown_ = local && LookUpPeerIdentity(fd, &identity_);
  commandStart_ = lastProgress_ = Now();
}

ClamdConnection::~ClamdConnection() {
  for (int passed : passedFds_) close(passed);
}

bool ClamdConnection::Start() {
  if (!socket_.Watch([this](uint32_t events) { OnEvents(events); })) {
    Close();
    return false;
  }
  UpdateTimer();
  return true;
}

void ClamdConnection::Close() {
  if (!socket_.Close()) return;
  for (int passed : passedFds_) close(passed);
  passedFds_.clear();
  waiting_.reset();
  stream_.reset();
  server_->Closed(id_);
}

void ClamdConnection::OnEvents(uint32_t events) {
  if (socket_.closed()) return;
  if ((events & EPOLLERR) != 0 || (events & EPOLLHUP) != 0) {
    // Reset, or both directions shut: nothing can be sent any more.
    Close();
    return;
  }
  if ((events & EPOLLOUT) != 0) Flush();
  if (!socket_.closed() && (events & EPOLLIN) != 0) ReadInput();
  if (socket_.closed()) return;
  Process();
  Settle();
}

void ClamdConnection::ReadInput() {
  char buffer[kReadBytes];
  iovec data{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassedFds * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (unixSocket_) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  ssize_t count = recvmsg(socket_.fd(), &message, MSG_CMSG_CLOEXEC);
  if (count > 0 && unixSocket_) TakePassedFds(&message);
  if (count < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close();
    return;
  }
  if (count == 0) {
    peerClosed_ = true;
    return;
  }
  if (mode_ == Mode::kLinger) return;  // the connection is closing: dropped
  if (mode_ == Mode::kStream && StreamTooSlow(static_cast<size_t>(count))) return;
  lastProgress_ = Now();
  // Inside a session each command's time starts with its first byte; the
  // first command's time started with the connection.
  if (mode_ == Mode::kCommand && in_.empty() && session_.inSession()) commandStart_ = lastProgress_;
  in_.append(buffer, static_cast<size_t>(count));
  lastReadFull_ = static_cast<size_t>(count) == sizeof buffer;
}

void ClamdConnection::TakePassedFds(msghdr* message) {
  for (cmsghdr* part = CMSG_FIRSTHDR(message); part != nullptr; part = CMSG_NXTHDR(message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      memcpy(&passed, CMSG_DATA(part) + i * sizeof(int), sizeof passed);
      // A client cannot make the connection hoard descriptors.
      if (passedFds_.size() < kMaxPassedFds) {
        passedFds_.push_back(passed);
      } else {
        close(passed);
      }
    }
  }
}

void ClamdConnection::Process() {
  while (!socket_.closed() && waiting_ == nullptr) {
    if (mode_ == Mode::kStream) {
      HandleStream();
      if (mode_ == Mode::kStream) return;  // more chunks to come
      continue;
    }
    if (mode_ == Mode::kFildes) {
      HandleFildes();
      if (mode_ == Mode::kFildes) return;  // the byte with the descriptor is due
      continue;
    }
    // A client that does not take its replies gets no further ones.
    if (mode_ != Mode::kCommand || finishing_ || OutputFull(out_) || !HandleCommand()) return;
  }
}

bool ClamdConnection::HandleCommand() {
  // The input ends where the last read ended, unless that read filled its
  // buffer (more may be waiting).
  ClamdInputEnd end = lastReadFull_ ? ClamdInputEnd::kOpen : ClamdInputEnd::kReadEnd;
  if (peerClosed_) end = ClamdInputEnd::kEndOfFile;
  ClamdCommand command = ParseClamdCommand(in_, end);
  if (command.status == ClamdParse::kNeedMore) return false;
  ClamdTurn turn = session_.Accept(command);
  if (!turn.readMore) finishing_ = true;
  switch (turn.step) {
    case ClamdStep::kRun:
      ReportRequest(kProtocol, client_, ClamdVerbName(command.verb), command.path);
      RunVerb(command, turn.request);
      break;
    case ClamdStep::kStartSession:
    case ClamdStep::kEndSession:
      break;
    case ClamdStep::kInvalidInSession:
      Refuse(command.form, turn.request, kClamdInvalidInSession);
      break;
    case ClamdStep::kUnknown:
      Refuse(command.form, turn.request, kClamdUnknownCommand);
      break;
  }
  // The command (its path included) is no longer needed past this point.
  // What follows it is the stream's chunks or the descriptor's byte, the
  // next command, or nothing that will be read.
  if (command.status == ClamdParse::kComplete) in_.erase(0, command.size);
  if (command.status != ClamdParse::kComplete || (finishing_ && mode_ == Mode::kCommand)) in_.clear();
  if (mode_ == Mode::kCommand) {
    commandStart_ = Now();
    if (draining_) finishing_ = true;
  }
  return true;
}

// Counts count bytes of the stream against the rate floor; true when the
// stream was refused for being too slow.
bool ClamdConnection::StreamTooSlow(size_t count) {
  const ClamdSettings& settings = server_->settings();
  if (!rate_.Below(count, Now(), settings.minStreamRate, settings.rateWindowMs)) return false;
  mode_ = Mode::kCommand;
  budgetWait_ = false;
  Refuse(stream_->form, stream_->request, kClamdTooSlow);
  stream_.reset();
  in_.clear();
  return true;
}

void ClamdConnection::HandleStream() {
  Stream& stream = *stream_;
  const size_t used = stream.reader.Feed(
      in_,
      [&stream](std::string_view piece) {
        // A piece that cannot be stored is dropped; the buffer keeps the
        // reason and the stream is still read to its end, so the client gets
        // the reply.
        stream.content->Append(piece);
        return true;
      },
      stream.content->Room());
  in_.erase(0, used);
  const bool waiting = stream.reader.state() == InstreamReader::State::kReading && !in_.empty();
  if (waiting && !budgetWait_) budgetWaitStart_ = Now();
  budgetWait_ = waiting;
  switch (stream.reader.state()) {
    case InstreamReader::State::kReading:
    case InstreamReader::State::kSinkStopped:
      return;
    case InstreamReader::State::kDone:
      mode_ = Mode::kCommand;
      SubmitScan();
      commandStart_ = Now();
      if (draining_) finishing_ = true;
      return;
    case InstreamReader::State::kSizeLimitExceeded:
      mode_ = Mode::kCommand;
      Refuse(stream.form, stream.request, stream.budgetBound ? kClamdBufferBudgetExceeded : kClamdSizeLimitExceeded);
      stream_.reset();
      in_.clear();
      return;
  }
}

void ClamdConnection::HandleFildes() {
  if (in_.size() < kClamdFildesDataBytes) return;
  in_.erase(0, kClamdFildesDataBytes);
  mode_ = Mode::kCommand;
  commandStart_ = Now();
  if (draining_) finishing_ = true;
  if (passedFds_.empty()) {
    Reply(fildesForm_, fildesRequest_, ClamdErrorText("FILDES", "no descriptor was passed"));
    return;
  }
  auto passed = std::make_shared<PassedFd>(passedFds_.front());
  passedFds_.pop_front();
  const std::string subject = ClamdFdSubject(passed->fd);
  const ClamdSettings& settings = server_->settings();
  auto verdict = std::make_shared<ScanVerdict>();
  auto job = std::make_unique<Job>();
  job->label = "FILDES " + subject;
  ReadLimits limits;
  limits.maxSize = settings.maxStreamSize;
  limits.stallTimeoutMs = settings.readTimeoutMs;
  job->work = [passed, verdict, limits, cancel = server_->cancelFlag(), folder = settings.tempFolder,
               client = client_, scanned = server_->callbacks().scanned]() mutable {
    const auto start = std::chrono::steady_clock::now();
    uint64_t size = 0;
    limits.cancel = cancel.get();
    *verdict = ScanDescriptor(passed->fd, limits, folder, ScanMode::kFirstMatch, &size);
    Record(client, "FILDES", "", size, *verdict, std::chrono::steady_clock::now() - start, scanned);
  };
  job->done = [server = server_, id = id_, request = fildesRequest_, form = fildesForm_, subject, verdict] {
    const std::vector<std::string> texts{ScanReplyText(subject, *verdict)};
    server->WithConnection(id, [&](ClamdConnection* connection) { connection->ScanDone(request, form, texts); });
  };
  Submit(std::move(job));
}

void ClamdConnection::RunVerb(const ClamdCommand& command, uint64_t request) {
  const ClamdSettings& settings = server_->settings();
  const ClamdForm form = command.form;
  switch (command.verb) {
    case ClamdVerb::kPing:
      Reply(form, request, kClamdPong);
      return;
    case ClamdVerb::kVersion:
    case ClamdVerb::kVersionCommands:
      Reply(form, request, VersionReplyText(settings, command.verb == ClamdVerb::kVersionCommands));
      return;
    case ClamdVerb::kStats:
      ReplyStats(form, request);
      return;
    case ClamdVerb::kReload:
      if (settings.blockRemoteReload && !local_) {
        Refuse(form, request, kClamdCommandUnavailable);
        return;
      }
      if (server_->callbacks().reload) server_->callbacks().reload();
      Reply(form, request, kClamdReloading);
      return;
    case ClamdVerb::kShutdown:
      if (!local_) {
        Refuse(form, request, kClamdCommandUnavailable);
        return;
      }
      if (server_->callbacks().shutdown) server_->callbacks().shutdown();
      finishing_ = true;
      return;
    case ClamdVerb::kFildes:
      if (!unixSocket_) {
        Refuse(form, request, kClamdCommandUnavailable);
        return;
      }
      mode_ = Mode::kFildes;
      fildesRequest_ = request;
      fildesForm_ = form;
      return;
    case ClamdVerb::kInstream:
      stream_ = std::make_unique<Stream>(settings.maxStreamSize, settings.tempFolder, request, form);
      mode_ = Mode::kStream;
      lastProgress_ = Now();
      rate_.Restart(lastProgress_);
      return;
    case ClamdVerb::kScan:
    case ClamdVerb::kContScan:
    case ClamdVerb::kMultiScan:
    case ClamdVerb::kAllMatchScan:
      ScanByPath(command, request);
      return;
    case ClamdVerb::kIdSession:
    case ClamdVerb::kEnd:
      return;  // the session's own turns never come here
  }
}

void ClamdConnection::ScanByPath(const ClamdCommand& command, uint64_t request) {
  const std::string path(command.path);
  if (!identityKnown_) {
    Reply(command.form, request, ClamdErrorText(path, kAccessDenied));
    return;
  }
  const ClamdSettings& settings = server_->settings();
  auto replies = std::make_shared<std::vector<std::string>>();
  auto job = std::make_unique<Job>();
  job->label = std::string(ClamdVerbName(command.verb)) + " " + path;
  PathScanOptions options;
  // SCAN and ALLMATCHSCAN stop at the first infected file of a folder;
  // CONTSCAN and MULTISCAN go on. ALLMATCHSCAN lists every signature found
  // in that file.
  options.stopAtFirstFound = command.verb == ClamdVerb::kScan || command.verb == ClamdVerb::kAllMatchScan;
  options.mode = command.verb == ClamdVerb::kAllMatchScan ? ScanMode::kAllMatches : ScanMode::kFirstMatch;
  options.maxFileSize = settings.maxStreamSize;
  options.tempFolder = settings.tempFolder;
  options.cancel = server_->cancelFlag();
  // Each file is a line of the scan log; the owner counts requests, and a
  // path command is one request however many files it scans.
  options.scanned = [client = client_, verb = ClamdVerbName(command.verb)](
                        const std::string& file, uint64_t size, const ScanVerdict& verdict,
                        std::chrono::nanoseconds took) { Record(client, verb, file, size, verdict, took, nullptr); };
  if (command.verb == ClamdVerb::kMultiScan) {
    ScanInParallel(path, command.form, request, std::move(options));
    return;
  }
  job->work = [replies, path, identity = identity_, options = std::move(options)] {
    *replies = ScanPath(path, identity, options);
  };
  job->done = [server = server_, id = id_, request, form = command.form, replies] {
    server->WithConnection(id, [&](ClamdConnection* connection) { connection->ScanDone(request, form, *replies); });
  };
  Submit(std::move(job));
}

// The walk runs as one job, which then scans the files it listed. Meanwhile
// the loop thread adds a helper job per further worker, as far as the pool
// has room now; each takes files until none is left. The replies go out once
// every job has completed.
void ClamdConnection::ScanInParallel(const std::string& path, ClamdForm form, uint64_t request,
                                     PathScanOptions options) {
  auto multi = std::make_shared<MultiScan>();
  auto deliver = [server = server_, id = id_, request, form, multi] {
    if (--multi->outstanding != 0 || multi->delivered) return;
    multi->delivered = true;
    const std::vector<std::string> replies = ComposePathReplies(multi->listing, multi->replies);
    server->WithConnection(id, [&](ClamdConnection* connection) { connection->ScanDone(request, form, replies); });
  };
  const size_t helpers = server_->pool()->figures().threads - 1;
  auto job = std::make_unique<Job>();
  job->label = "MULTISCAN " + path;
  // The worker reaches the loop and the pool, never the server: a stop
  // destroys the servers once the pool's workers have ended, and the loop
  // after both.
  job->work = [multi, path, identity = identity_, options, loop = server_->loop(), pool = server_->pool(), deliver,
               helpers] {
    multi->listing = ListPath(path, identity, options);
    multi->replies.resize(multi->listing.files.size());
    if (multi->listing.files.size() > 1 && helpers > 0) {
      // Runs on the loop thread, the pool's owner.
      loop->Post([multi, pool, identity, options, deliver, helpers] {
        for (size_t i = 0; i < helpers && !multi->delivered; ++i) {
          if (multi->next.load() >= multi->listing.files.size()) break;
          auto work = [multi, identity, options] { ScanListed(multi.get(), identity, options); };
          if (!pool->Submit(work, deliver)) break;
          ++multi->outstanding;
        }
      });
    }
    ScanListed(multi.get(), identity, options);
  };
  job->done = deliver;
  Submit(std::move(job));
}

void ClamdConnection::SubmitScan() {
  std::unique_ptr<Stream> stream = std::move(stream_);
  if (!stream->content->error().empty()) {
    ReportRequestError(kProtocol, client_, "INSTREAM: " + stream->content->error());
    Reply(stream->form, stream->request, ClamdErrorText(kClamdStreamSubject, stream->content->error()));
    return;
  }
  auto outcome = std::make_shared<ScanVerdict>();
  auto job = std::make_unique<Job>();
  job->label = "INSTREAM";
  job->work = [content = stream->content, outcome, client = client_, scanned = server_->callbacks().scanned] {
    const auto start = std::chrono::steady_clock::now();
    std::string_view view;
    if (content->View(&view)) {
      *outcome = ScanContent(view);
    } else {
      outcome->error = content->error();
    }
    Record(client, "INSTREAM", "", view.size(), *outcome, std::chrono::steady_clock::now() - start, scanned);
  };
  job->done = [server = server_, id = id_, request = stream->request, form = stream->form, outcome] {
    const std::vector<std::string> texts{ScanReplyText(kClamdStreamSubject, *outcome)};
    server->WithConnection(id, [&](ClamdConnection* connection) { connection->ScanDone(request, form, texts); });
  };
  Submit(std::move(job));
}

void ClamdConnection::Submit(std::unique_ptr<Job> job) {
  ++pending_;
  if (!server_->SubmitFor(id_, job->work, job->done, job->label)) waiting_ = std::move(job);
}

void ClamdConnection::ScanDone(uint64_t request, ClamdForm form, const std::vector<std::string>& texts) {
  if (socket_.closed()) return;
  --pending_;
  for (const std::string& text : texts) Reply(form, request, text);
  if (in_.empty()) commandStart_ = Now();
  Settle();
}

void ClamdConnection::Resume() {
  if (socket_.closed() || waiting_ == nullptr) return;
  if (!server_->SubmitFor(id_, waiting_->work, waiting_->done, waiting_->label)) return;
  waiting_.reset();
  Process();
  Settle();
}

void ClamdConnection::BeginDrain() {
  if (socket_.closed()) return;
  draining_ = true;
  if (BetweenCommands()) {
    Close();
    return;
  }
  if (mode_ == Mode::kCommand && in_.empty()) finishing_ = true;
  Settle();
}

bool ClamdConnection::BetweenCommands() const {
  return mode_ == Mode::kCommand && in_.empty() && pending_ == 0 && waiting_ == nullptr && out_.empty();
}

void ClamdConnection::Reply(ClamdForm form, uint64_t request, std::string_view text) {
  AppendClamdReply(&out_, form, request, text);
}

void ClamdConnection::ReplyStats(ClamdForm form, uint64_t request) {
  // Several lines, the last one END; the newlines between them are part of
  // the reply in every form, so it is built here rather than as one text.
  if (request != 0) out_ += std::to_string(request) + ": ";
  for (const std::string& line : server_->StatsLines()) out_ += line + "\n";
  out_ += "END";
  out_ += ClamdDelimiter(form);
}

void ClamdConnection::Refuse(ClamdForm form, uint64_t request, std::string_view text) {
  ReportRequestError(kProtocol, client_, text);
  Reply(form, request, text);
  finishing_ = true;
}

void ClamdConnection::Flush() {
  if (!socket_.Send(&out_)) Close();
}

void ClamdConnection::Settle() {
  if (socket_.closed()) return;
  Flush();
  if (socket_.closed()) return;
  if (peerClosed_) {
    // A client gone mid-stream is dropped; one that closed after its
    // commands still gets the replies it is owed.
    if (mode_ != Mode::kCommand) {
      Close();
      return;
    }
    finishing_ = true;
  }
  if (mode_ == Mode::kCommand && finishing_ && pending_ == 0 && waiting_ == nullptr && out_.empty()) {
    if (peerClosed_) {
      Close();
      return;
    }
    shutdown(socket_.fd(), SHUT_WR);
    mode_ = Mode::kLinger;
    in_.clear();
    lingerUntil_ = Now() + kLinger;
  }
  UpdateInterest();
  UpdateTimer();
}

void ClamdConnection::UpdateInterest() {
  const bool reading = !peerClosed_ && waiting_ == nullptr && !OutputFull(out_) && !budgetWait_ &&
                       (mode_ != Mode::kCommand || !finishing_);
  // Time the service did not read does not count against the client's rate.
  if (!reading) {
    rate_.Restart(Now());
  }
  if (!socket_.SetInterest(reading, !out_.empty())) Close();
}

void ClamdConnection::UpdateTimer() {
  const ClamdSettings& settings = server_->settings();
  using std::chrono::milliseconds;
  if (mode_ == Mode::kStream && budgetWait_ && !OutputFull(out_)) {
    // Waiting for buffer room: look again shortly, up to the read time-out.
    socket_.SetDeadline(Now() + kBudgetRetry, [this] {
      if (Now() - budgetWaitStart_ >= std::chrono::milliseconds(server_->settings().readTimeoutMs)) {
        budgetWait_ = false;
        mode_ = Mode::kCommand;
        Refuse(stream_->form, stream_->request, kClamdNoBufferRoom);
        stream_.reset();
        in_.clear();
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
  if (mode_ == Mode::kLinger) {
    deadline = lingerUntil_;
  } else if (mode_ == Mode::kFildes) {
    deadline = commandStart_ + milliseconds(settings.commandTimeoutMs);  // the byte belongs to the command
    expiry = "FILDES: no descriptor within the command time-out";
  } else if (!out_.empty() && (mode_ != Mode::kStream || OutputFull(out_))) {
    // Replies wait for the client (and, when they are past the bound, so
    // does its stream): what it sends meanwhile does not buy it time.
    deadline = socket_.takenAt() + milliseconds(settings.readTimeoutMs);
    expiry = "the client took no reply within the read time-out";
  } else if (mode_ == Mode::kStream) {
    deadline = lastProgress_ + milliseconds(settings.readTimeoutMs);
    expiry = "INSTREAM: the stream stalled past the read time-out";
  } else if (!in_.empty() && !finishing_) {
    deadline = commandStart_ + milliseconds(settings.commandTimeoutMs);
    expiry = "no whole command within the command time-out";
  } else if (finishing_ || pending_ > 0 || waiting_ != nullptr) {
    deadline = EventLoop::Clock::time_point{};  // waiting for our own scans: no limit here
  } else if (session_.inSession()) {
    deadline = commandStart_ + milliseconds(settings.idleTimeoutMs);
  } else {
    deadline = commandStart_ + milliseconds(settings.commandTimeoutMs);
    expiry = "no command within the command time-out";
  }
  socket_.SetDeadline(deadline, [this, expiry] {
    if (expiry != nullptr) ReportRequestError(kProtocol, client_, expiry);
    Close();
  });
}
