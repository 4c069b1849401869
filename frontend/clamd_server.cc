/*
 * Opens the clamd listeners on the event loop, turns each accepted socket into a ClamdConnection
 * through the connection table, and builds the STATS lines. Open registers one loop callback per
 * listener, and each callback calls Accept, which adds the table's refusals past maxConnections to
 * refused_. To stop, call AcceptWaiting, then StopAccepting or BeginDrain, then CloseAll.
 * StopAccepting resets the descriptors to -1, so repeated calls and the destructor do nothing
 * more. StatsLines merges the pool's figures, its queued jobs, malloc statistics and the content
 * buffer totals.
 */
#include "frontend/clamd_server.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "frontend/content_buffer.h"
#include "frontend/listener.h"

namespace {

// A listener's queue holds at most its backlog; clients that keep coming
// while it is emptied do not hold the stop up past this many rounds.
constexpr int kMaxAcceptRounds = 256;

}  // namespace

ClamdServer::ClamdServer(EventLoop* loop, WorkerPool* pool, ClamdSettings settings, ClamdCallbacks callbacks)
    : loop_(loop),
      pool_(pool),
      settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      connections_(loop, pool) {}

// The listeners close before the table is cleared, so no connection arrives while it is being
// emptied.
ClamdServer::~ClamdServer() {
  StopAccepting();
  connections_.Clear();
}

// An empty address or path skips that listener; each failure path calls StopAccepting, so a TCP
// listener opened earlier is closed again.
bool ClamdServer::Open(std::string* error) {
  if (!settings_.tcpAddress.empty()) {
    tcpFd_ = OpenTcpListener(settings_.tcpAddress, settings_.tcpPort, error);
    if (tcpFd_ < 0) return false;
    // Reads the port actually bound, which matters when tcpPort is 0.
    tcpPort_ = BoundPort(tcpFd_);
    // The callback reads tcpFd_ each time it fires; Unwatch in StopAccepting removes it before the
    // descriptor is reset.
    if (!loop_->Watch(tcpFd_, EPOLLIN, [this](uint32_t) { Accept(tcpFd_, false); })) {
      *error = std::string("cannot watch the clamd TCP listener: ") + strerror(errno);
      StopAccepting();
      return false;
    }
  }
  if (!settings_.unixPath.empty()) {
    unixFd_ = OpenUnixListener(settings_.unixPath, error, settings_.unixAccess);
    if (unixFd_ < 0) {
      StopAccepting();
      return false;
    }
    if (!loop_->Watch(unixFd_, EPOLLIN, [this](uint32_t) { Accept(unixFd_, true); })) {
      *error = std::string("cannot watch the clamd Unix socket: ") + strerror(errno);
      StopAccepting();
      return false;
    }
  }
  return true;
}

bool ClamdServer::AcceptWaiting() {
  bool any = false;
  // Each listener gets at most kMaxAcceptRounds accepts; any is true once one round has run.
  for (int round = 0; round < kMaxAcceptRounds && tcpFd_ >= 0 && ConnectionWaiting(tcpFd_); ++round) {
    Accept(tcpFd_, false);
    any = true;
  }
  for (int round = 0; round < kMaxAcceptRounds && unixFd_ >= 0 && ConnectionWaiting(unixFd_); ++round) {
    Accept(unixFd_, true);
    any = true;
  }
  return any;
}

void ClamdServer::StopAccepting() {
  if (tcpFd_ >= 0) {
    loop_->Unwatch(tcpFd_);
    close(tcpFd_);
    tcpFd_ = -1;
  }
  if (unixFd_ >= 0) {
    loop_->Unwatch(unixFd_);
    // Takes the socket path, so the socket file is removed along with the descriptor.
    CloseUnixListener(unixFd_, settings_.unixPath);
    unixFd_ = -1;
  }
}

void ClamdServer::BeginDrain(std::function<void()> onDrained) {
  // Listeners close first, so no connection joins during the drain.
  StopAccepting();
  connections_.BeginDrain(std::move(onDrained));
}

void ClamdServer::CloseAll() { connections_.CloseAll(); }

void ClamdServer::Accept(int listenFd, bool unixSocket) {
  // A Unix-socket client always counts as local; a TCP client counts as local only if PeerIsLocal
  // says so.
  refused_ += connections_.AcceptFrom(listenFd, settings_.maxConnections, [this, unixSocket](uint64_t id, int fd) {
    return std::make_unique<ClamdConnection>(this, id, fd, unixSocket || PeerIsLocal(fd), unixSocket);
  });
}

namespace {

// Mebibytes with three decimals, as the peer writes its memory figures.
std::string Mebibytes(uint64_t bytes) {
  char text[32];
  // 1572864 bytes gives "1.500M".
  snprintf(text, sizeof text, "%.3fM", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// A queue line's label with control bytes (from a path) shown as '?', so a
// line stays one line.
std::string LineSafe(std::string text) {
  for (char& c : text) {
    // Tabs, newlines and DEL become '?', while bytes from 0x80 up are kept.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

// Idle is threads minus busy, and idle-timeout is whole seconds by integer division, so 1500 ms
// shows 1.
std::vector<std::string> ClamdServer::StatsLines() const {
  const WorkerPool::Figures pool = pool_->figures();
  std::vector<std::string> lines = {
      "POOLS: 1",
      "",
      "STATE: VALID PRIMARY",
      "THREADS: live " + std::to_string(pool.threads) + "  idle " + std::to_string(pool.threads - pool.busy) + " max " +
          std::to_string(pool.threads) + " idle-timeout " + std::to_string(settings_.idleTimeoutMs / 1000),
      "QUEUE: " + std::to_string(pool.queued) + " items",
  };
  for (const WorkerPool::QueuedJob& job : pool_->QueuedJobs()) {
    char waited[32];
    // Each waiting job is shown as a tab, its label and the seconds it has waited, to six
    // decimals.
    snprintf(waited, sizeof waited, "%.6f", std::chrono::duration<double>(job.waited).count());
    lines.push_back("\t" + LineSafe(job.label) + " " + waited);
  }
  // glibc's mallinfo2 fields: arena, mmap blocks, in use, free and top releasable; pools_used and
  // pools_total both show the content buffers' memory.
  const struct mallinfo2 heap = mallinfo2();
  const uint64_t content = ContentBuffer::MemoryBytes();
  lines.push_back("");
  lines.push_back("MEMSTATS: heap " + Mebibytes(heap.arena) + " mmap " + Mebibytes(heap.hblkhd) + " used " +
                  Mebibytes(heap.uordblks) + " free " + Mebibytes(heap.fordblks) + " releasable " +
                  Mebibytes(heap.keepcost) + " pools 1 pools_used " + Mebibytes(content) + " pools_total " +
                  Mebibytes(content));
  // Our own figures follow as lines of their own.
  lines.push_back("POOL: threads " + std::to_string(pool.threads) + " busy " + std::to_string(pool.busy) + " idle " +
                  std::to_string(pool.threads - pool.busy) + " scans " + std::to_string(pool.finished) + " queue " +
                  std::to_string(pool.queued) + " of " + std::to_string(pool.capacity));
  // Open connections against the limit, and how many were refused since start.
  lines.push_back("CONNECTIONS: " + std::to_string(connections_.count()) + " of " +
                  std::to_string(settings_.maxConnections) + " refused " + std::to_string(refused_));
  lines.push_back("MEMORY: content " + std::to_string(content) + " bytes in memory, " +
                  std::to_string(ContentBuffer::FileBytes()) + " bytes in temporary files");
  return lines;
}
