/*
 * Builds clamd INSTREAM requests, sends each on a new loopback TCP connection, reads the
 * NUL-terminated reply, and times many such calls across threads. InstreamRequest builds the bytes
 * once, and AskClamd sends them and returns the reply, or an empty string on any failure.
 * PingClamd is AskClamd with the zPING command. RunConcurrently holds every client thread at a
 * barrier, merges their latencies and failure counts under a mutex, and sorts the latencies so
 * LoadResult::PercentileMs can index them directly.
 */
#include "bench/clamd_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Each chunk is preceded by its length as 4 big-endian bytes, which is the framing INSTREAM
// expects.
void AppendChunkLength(std::string* request, size_t length) {
  uint32_t big = htonl(static_cast<uint32_t>(length));
  request->append(reinterpret_cast<const char*>(&big), sizeof big);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the benchmark
    // process.
    ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A zero send or any error other than EINTR gives up; partial sends loop on the rest.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

std::string InstreamRequest(std::string_view content, size_t chunkSize) {
  std::string request("zINSTREAM", 10);  // with its NUL
  while (!content.empty()) {
    // For example, 150,000 bytes with chunkSize 65536 become chunks of 65536, 65536 and 18928
    // bytes.
    size_t length = std::min(chunkSize, content.size());
    AppendChunkLength(&request, length);
    request.append(content.substr(0, length));
    content.remove_prefix(length);
  }
  // The zero-length chunk ends the stream, so empty content yields only the command and this
  // terminator.
  AppendChunkLength(&request, 0);
  return request;
}

std::string AskClamd(uint16_t port, std::string_view request, int timeoutSec) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // These timeouts bound each send or recv call, not the whole exchange.
  timeval timeout = {timeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // If connect fails or the send is incomplete, reading is skipped and the empty reply is
  // returned.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SendAll(fd, request)) {
    char buffer[512];
    for (;;) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        reply.clear();  // no NUL: the reply is not whole
        break;
      }
      // The reply ends at the first NUL, and any bytes after it in the same read are dropped.
      const char* end = static_cast<const char*>(memchr(buffer, '\0', static_cast<size_t>(got)));
      reply.append(buffer, end != nullptr ? static_cast<size_t>(end - buffer) : static_cast<size_t>(got));
      if (end != nullptr) break;
    }
  }
  close(fd);
  return reply;
}

bool PingClamd(uint16_t port) { return AskClamd(port, std::string_view("zPING", 6), 5) == "PONG"; }

double LoadResult::PercentileMs(double fraction) const {
  if (latencyMs.empty()) return 0;
  // Nearest rank: the smallest latency at or above the fraction of calls.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(latencyMs.size())));
  return latencyMs[std::clamp<size_t>(rank, 1, latencyMs.size()) - 1];
}

LoadResult RunConcurrently(int clients, int perClient, const std::function<bool()>& one) {
  using Clock = std::chrono::steady_clock;
  LoadResult result;
  std::mutex mutex;
  // The count includes the main thread, so timing starts only after every client thread is ready.
  std::barrier start(clients + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> latency;
      latency.reserve(static_cast<size_t>(perClient));
      size_t failures = 0;
      start.arrive_and_wait();
      for (int i = 0; i < perClient; ++i) {
        Clock::time_point begin = Clock::now();
        if (!one()) ++failures;
        latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
      // Each thread merges only once, after all its calls, so the lock is never taken inside the
      // timed loop.
      std::lock_guard<std::mutex> lock(mutex);
      result.failures += failures;
      result.latencyMs.insert(result.latencyMs.end(), latency.begin(), latency.end());
    });
  }
  start.arrive_and_wait();
  Clock::time_point begin = Clock::now();
  for (std::thread& thread : threads) thread.join();
  // This spans from the barrier release to the last join, excluding thread creation.
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  result.requests = static_cast<size_t>(clients) * static_cast<size_t>(perClient);
  // PercentileMs relies on this order.
  std::sort(result.latencyMs.begin(), result.latencyMs.end());
  return result;
}
