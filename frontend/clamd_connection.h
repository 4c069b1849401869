// One client connection speaking the clamd protocol.
//
// The connection reads commands with the pure parser (frontend/
// clamd_protocol.h), keeps the IDSESSION state, collects INSTREAM content
// (frontend/instream_reader.h into frontend/content_buffer.h) and sends each
// stream to the worker pool for its scan; the reply is queued when the scan
// is done, so inside a session replies go out in the order the scans finish.
// Replies are written as far as the socket takes them; the rest waits for
// EPOLLOUT.
//
// An unprefixed command without a newline ends with the read that brought
// it, or when the client closes its sending side (frontend/clamd_protocol.h).
//
// Commands: PING, VERSION, VERSIONCOMMANDS, STATS and INSTREAM are served;
// FILDES on the Unix socket scans the descriptor passed (SCM_RIGHTS) with
// the byte that follows the command, and replies "fd[<n>]: ...", n being the
// descriptor's number here. MULTISCAN spreads the files of a folder over the
// workers that have room. RELOAD calls the owner's callback (refused from a
// remote client when remote reloads are blocked) and SHUTDOWN (or QUIT, its
// old name) calls it for a local client only. SCAN, CONTSCAN, MULTISCAN and
// ALLMATCHSCAN scan by path with the client's own rights (frontend/
// path_scan.h), its identity looked up once, when the connection is
// accepted; a client whose identity is unknown (not local) gets
// "<path>: Access denied. ERROR". FILDES over TCP gets COMMAND UNAVAILABLE. A
// refused command closes the connection.
// Descriptors passed without a FILDES command are closed with the connection.
//
// Timers (one per connection): a command must be whole within the command
// time-out of its first byte (of the connection's start for the first
// command); a session waiting with nothing pending is closed after the idle
// time-out; a stream that makes no progress for the read time-out is
// dropped, and so is a connection whose replies wait that long without the
// client taking a byte (what it sends meanwhile does not count). Expiry
// closes without a reply.
//
// Content is bounded for the whole service (frontend/content_buffer.h):
// while the buffer budgets have no room, a stream's chunks are left unread
// (the connection retries shortly), and one that gets no room within the
// read time-out is refused; a stream declared past what the budgets could
// ever hold is refused at once. A stream whose average rate over a window
// stays below the settings' floor is refused too.
//
// Replies are bounded: while more than kMaxUnsentBytes (frontend/
// connection_socket.h) wait to be sent, the connection reads nothing and
// takes no further command.
//
// Closing: once the last reply is sent, the connection shuts its sending
// side and reads what the client still sends until it closes (for a short
// while at most), so a reply is not lost to a reset caused by unread data.
//
// Thread safety: a connection lives on the loop thread; its scan jobs only
// touch their own content and report back through the server by id.
#ifndef SENTAUR_FRONTEND_CLAMD_CONNECTION_H_
#define SENTAUR_FRONTEND_CLAMD_CONNECTION_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontend/clamd_protocol.h"
#include "frontend/connection_socket.h"
#include "frontend/content_buffer.h"
#include "frontend/event_loop.h"
#include "frontend/stream_rate.h"
#include "frontend/instream_reader.h"
#include "frontend/path_scan.h"
#include "support/peer_identity.h"

class ClamdServer;

class ClamdConnection {
 public:
  // Takes ownership of fd (non-blocking). local: the peer is on this host;
  // unixSocket: fd is a Unix socket, which may carry descriptors.
  ClamdConnection(ClamdServer* server, uint64_t id, int fd, bool local, bool unixSocket);
  ClamdConnection(const ClamdConnection&) = delete;
  ClamdConnection& operator=(const ClamdConnection&) = delete;
  ~ClamdConnection();

  // Watches the socket and starts the first command's timer. False when the
  // loop refuses the socket (the connection is then closed).
  bool Start();

  // A scan job of this connection finished: queue its replies.
  void ScanDone(uint64_t request, ClamdForm form, const std::vector<std::string>& texts);
  // The pool has room again: submit the waiting job and go on.
  void Resume();
  // The service is stopping: close now when between commands, else after
  // the current command.
  void BeginDrain();
  // Closes the socket at once (no reply); the server destroys the object later.
  void Close();

 private:
  enum class Mode : uint8_t { kCommand, kStream, kFildes, kLinger };
  struct Stream;
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
    std::string label;  // how STATS lists it while it waits: "<verb> <subject>"
  };

  void OnEvents(uint32_t events);
  void ReadInput();
  void TakePassedFds(struct msghdr* message);
  void Process();
  bool HandleCommand();
  void HandleStream();
  bool StreamTooSlow(size_t count);
  void HandleFildes();
  void ScanByPath(const ClamdCommand& command, uint64_t request);
  void ScanInParallel(const std::string& path, ClamdForm form, uint64_t request, PathScanOptions options);
  void Submit(std::unique_ptr<Job> job);
  void RunVerb(const ClamdCommand& command, uint64_t request);
  void SubmitScan();
  void Reply(ClamdForm form, uint64_t request, std::string_view text);
  void ReplyStats(ClamdForm form, uint64_t request);
  void Refuse(ClamdForm form, uint64_t request, std::string_view text);
  void Flush();
  void Settle();
  void UpdateInterest();
  void UpdateTimer();
  bool BetweenCommands() const;

  ClamdServer* server_;
  uint64_t id_;
  ConnectionSocket socket_;
  bool local_;
  bool unixSocket_;
  std::string client_;  // as the logs name it
  std::deque<int> passedFds_;  // received and not yet taken by a FILDES
  bool identityKnown_ = false;  // looked up when the connection was accepted
  PeerIdentity identity_;
  uint64_t fildesRequest_ = 0;
  ClamdForm fildesForm_ = ClamdForm::kPlain;

  Mode mode_ = Mode::kCommand;
  ClamdSession session_;
  std::string in_;
  std::string out_;
  bool finishing_ = false;    // no further command is read
  bool peerClosed_ = false;   // the client closed its sending side
  bool lastReadFull_ = false; // the last read filled its buffer
  bool draining_ = false;
  bool budgetWait_ = false;   // the stream waits for room in the buffer budgets
  size_t pending_ = 0;        // scans submitted and not done
  std::unique_ptr<Job> waiting_;  // a scan the pool had no room for
  std::unique_ptr<Stream> stream_;

  EventLoop::Clock::time_point commandStart_;
  EventLoop::Clock::time_point lastProgress_;
  StreamRate rate_;  // against the stream rate floor
  EventLoop::Clock::time_point lingerUntil_;
  EventLoop::Clock::time_point budgetWaitStart_;
};

#endif  // SENTAUR_FRONTEND_CLAMD_CONNECTION_H_
