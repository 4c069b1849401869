// The front end as a whole: the clamd-protocol and HTTP servers on one loop,
// on real sockets (127.0.0.1, ephemeral ports).
#include "frontend/front_end.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/common/run_program.h"
#include "tests/common/sanitizer_build.h"
#include "tests/common/wait_until.h"
#include "tests/frontend/socket_client.h"

namespace {

using namespace std::string_literals;

#if defined(SENTAUR_TEST_ASAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The memory the process holds. Under AddressSanitizer, the bytes allocated
// and not freed: its quarantine keeps freed blocks resident for a while, so
// the resident size there follows what was ever allocated, not what is held.
size_t MemoryInUse() {
#if defined(SENTAUR_TEST_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long total = 0;
  unsigned long resident = 0;
  const int read = fscanf(statm, "%lu %lu", &total, &resident);
  fclose(statm);
  return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
#endif
}

// The most memory the process held while this ran, sampled often.
class PeakMemory {
 public:
  PeakMemory() : sampler_([this] { Sample(); }) {}
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;
  ~PeakMemory() { Stop(); }

  size_t Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  void Sample() {
    while (!stop_) {
      peak_ = std::max(peak_, MemoryInUse());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<bool> stop_{false};
  size_t peak_ = 0;
  std::thread sampler_;
};

// Sends block over and over without reading anything, until total bytes
// went, the server closed, or the socket took nothing for a second (the
// server stopped reading). Returns the bytes sent.
size_t SendWithoutReading(const TestClient& client, const std::string& block, size_t total) {
  size_t sent = 0;
  size_t at = 0;
  while (sent < total) {
    pollfd watch{client.fd(), POLLOUT, 0};
    if (poll(&watch, 1, 1000) == 0) break;  // no room: the server reads no more
    if ((watch.revents & (POLLERR | POLLHUP)) != 0) break;
    ssize_t count = send(client.fd(), block.data() + at, block.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (count <= 0) break;
    sent += static_cast<size_t>(count);
    at = (at + static_cast<size_t>(count)) % block.size();
  }
  return sent;
}

// True once the server has ended the connection (reset it, or shut its
// sending side), whatever is still unread on it.
bool EndedByServer(const TestClient& client) {
  pollfd watch{client.fd(), POLLRDHUP, 0};
  return poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

struct UnreadCase {
  const char* name;
  bool http;
  std::string opening;  // sent once
  std::string request;  // then sent again and again
};

// A client that sends request after request and never reads a reply: the
// service stops reading from it once its replies are past the bound, so its
// memory stays bounded however much the client sends; the client is closed
// when it has taken nothing for the read time-out, and other clients are
// served meanwhile.
TEST(FrontEndTest, AClientThatNeverReadsItsRepliesHoldsBoundedMemoryAndIsClosed) {
  TempFolder folder;
  FrontEndSettings settings;
  settings.threads = 2;
  settings.drainTimeoutMs = 60000;
  settings.clamd.tcpAddress = "127.0.0.1";
  settings.clamd.tcpPort = 0;
  settings.clamd.tempFolder = folder.path();
  settings.clamd.programVersion = "6.05.05";
  settings.clamd.readTimeoutMs = 2000;
  settings.http.address = "127.0.0.1";
  settings.http.port = 0;
  settings.http.tempFolder = folder.path();
  settings.http.programVersion = "6.05.05";
  settings.http.readTimeoutMs = 2000;
  FrontEnd frontEnd(settings, ClamdCallbacks());
  std::string error;
  ASSERT_TRUE(frontEnd.Start(&error)) << error;

  const UnreadCase cases[] = {
      {"HTTP pipelining", true, "", "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"IDSESSION", false, "zIDSESSION\0"s, "zPING\0"s},
      {"plain clamd commands", false, "", "PING\n"},
  };
  // Without the bound the service keeps a reply for each request read: at
  // this much input, several times more than the limit below.
  constexpr size_t kInput = 24 << 20;
  constexpr size_t kGrowthLimit = 16 << 20;
  for (const UnreadCase& c : cases) {
    const uint16_t port = c.http ? frontEnd.httpPort() : frontEnd.clamdPort();
    std::string block;
    while (block.size() < (64 << 10)) block += c.request;
    const size_t before = MemoryInUse();
    PeakMemory peak;
    TestClient hog = TestClient::Tcp(port);
    ASSERT_TRUE(hog.connected()) << c.name;
    ASSERT_TRUE(hog.Send(c.opening)) << c.name;
    const size_t sent = SendWithoutReading(hog, block, kInput);

    // Another client is served meanwhile.
    TestClient other = TestClient::Tcp(port);
    ASSERT_TRUE(other.Send(c.http ? "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" : "zPING\0"s));
    std::string received;
    EXPECT_TRUE(other.ReadToEnd(&received)) << c.name;
    EXPECT_EQ(received.substr(0, c.http ? 9 : 5), c.http ? "HTTP/1.1 " : "PONG\0"s) << c.name;

    EXPECT_TRUE(WaitUntil([&] { return EndedByServer(hog); })) << c.name << ": still open";
    const size_t highest = peak.Stop();
    EXPECT_LT(highest - std::min(highest, before), kGrowthLimit)
        << c.name << ": memory in use grew from " << before << " to " << highest << " bytes; " << sent
        << " bytes sent";
  }
}

}  // namespace
