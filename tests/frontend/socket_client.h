// Blocking client sockets for the front end's tests: connect over TCP on
// 127.0.0.1 or a Unix socket, send, and read until the server closes.
#ifndef SENTAUR_TESTS_FRONTEND_SOCKET_CLIENT_H_
#define SENTAUR_TESTS_FRONTEND_SOCKET_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/common/antivirus_test_file.h"

// A connected socket, closed when the object goes; fd() is -1 when the
// connection failed.
class TestClient {
 public:
  static TestClient Tcp(uint16_t port) {
    TestClient client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) client.Close();
    int on = 1;
    if (client.fd_ >= 0) setsockopt(client.fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return client;
  }
  static TestClient Unix(const std::string& path) {
    TestClient client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(client.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) client.Close();
    return client;
  }

  TestClient(TestClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient() { Close(); }

  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }

  // Reads until the server closes (true) or seconds pass (false).
  bool ReadToEnd(std::string* received, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watch{fd_, POLLIN, 0};
      if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
      if (count == 0) return true;
      if (count < 0) return errno == ECONNRESET;
      received->append(buffer, static_cast<size_t>(count));
    }
  }

  // Reads until received ends with suffix (true) or the server closes or
  // seconds pass (false).
  bool ReadUntil(const std::string& suffix, std::string* received, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buffer[4096];
    while (received->size() < suffix.size() ||
           received->compare(received->size() - suffix.size(), suffix.size(), suffix) != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watch{fd_, POLLIN, 0};
      if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) return false;
      received->append(buffer, static_cast<size_t>(count));
    }
    return true;
  }

 private:
  explicit TestClient(int fd) : fd_(fd) {}
  int fd_;
};

// One INSTREAM chunk: a 4-byte big-endian length, then the data.
inline std::string Chunk(const std::string& data) {
  const uint32_t length = htonl(static_cast<uint32_t>(data.size()));
  return std::string(reinterpret_cast<const char*>(&length), 4) + data;
}

// A whole stream: data in chunks of at most chunkSize bytes, then the zero length.
inline std::string Stream(const std::string& data, size_t chunkSize = 8192) {
  std::string bytes;
  for (size_t at = 0; at < data.size(); at += chunkSize) bytes += Chunk(data.substr(at, chunkSize));
  return bytes + std::string(4, '\0');
}

#endif  // SENTAUR_TESTS_FRONTEND_SOCKET_CLIENT_H_
