// Listening sockets: the Unix socket's file (mode, a stale file replaced,
// other files refused, removed at the end), TCP addresses, local peers.
#include "frontend/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/common/run_program.h"
#include "tests/common/wait_until.h"
#include "tests/frontend/socket_client.h"

namespace {

// A socket file at path that nobody listens on any more.
void LeaveStaleSocket(const std::string& path) {
  // Binding creates the socket file. Closing the socket without ever calling listen leaves that
  // file on disk with nobody behind it, so a connect to the path fails.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(ListenerTest, UnixSocketHasMode0660AndIsRemovedAtTheEnd) {
  TempFolder folder;
  const std::string path = folder.path() + "/s.sock";
  // The mask is cleared so that the mode check below sees the mode OpenUnixListener sets itself
  // rather than what an inherited umask leaves. It is restored right after the call.
  const mode_t oldMask = umask(0);
  std::string error;
  int fd = OpenUnixListener(path, &error);
  umask(oldMask);
  ASSERT_GE(fd, 0) << error;
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  TestClient client = TestClient::Unix(path);
  EXPECT_TRUE(client.connected());
  int accepted = AcceptConnection(fd);
  EXPECT_GE(accepted, 0);
  // A peer that connected over the Unix socket must count as local.
  EXPECT_TRUE(PeerIsLocal(accepted));
  close(accepted);
  CloseUnixListener(fd, path);
  // Once CloseUnixListener has run, the path no longer exists.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(ListenerTest, StaleSocketIsReplacedButALiveOneOrAnotherFileIsNot) {
  TempFolder folder;
  const std::string stale = folder.path() + "/stale.sock";
  LeaveStaleSocket(stale);
  std::string error;
  // This succeeds only because OpenUnixListener replaces a socket file that no one listens on.
  int fd = OpenUnixListener(stale, &error);
  ASSERT_GE(fd, 0) << error;

  // The same path again while fd listens: refused, and the file stays.
  int second = OpenUnixListener(stale, &error);
  EXPECT_LT(second, 0);
  EXPECT_EQ(error, "cannot listen on " + stale + ": another process listens on it");
  // A client can still connect, which shows that the refused call neither removed the file nor
  // took it over.
  EXPECT_TRUE(TestClient::Unix(stale).connected());
  CloseUnixListener(fd, stale);

  const std::string plain = folder.Write("plain", "data");
  EXPECT_LT(OpenUnixListener(plain, &error), 0);
  EXPECT_EQ(error, "cannot listen on " + plain + ": a file that is not a socket is in the way");
  // The refused call must leave the regular file and its content untouched.
  EXPECT_EQ(ReadFile(plain), "data");
}

TEST(ListenerTest, TcpListenerOnAnEphemeralPortAndBadAddresses) {
  std::string error;
  // Port 0 lets the kernel choose a free port, and BoundPort reads back which one it chose.
  int fd = OpenTcpListener("127.0.0.1", 0, &error);
  ASSERT_GE(fd, 0) << error;
  const uint16_t port = BoundPort(fd);
  EXPECT_NE(port, 0);
  TestClient client = TestClient::Tcp(port);
  EXPECT_TRUE(client.connected());
  int accepted = -1;
  // WaitUntil retries the accept, because the client's connection may not be ready to accept at
  // once.
  ASSERT_TRUE(WaitUntil([&] { return (accepted = AcceptConnection(fd)) >= 0; }));
  EXPECT_TRUE(PeerIsLocal(accepted));
  close(accepted);

  // The port is taken now.
  EXPECT_LT(OpenTcpListener("127.0.0.1", port, &error), 0);
  // rfind with position 0 checks only that the error starts with this prefix. The system's reason
  // text that follows is left open.
  EXPECT_EQ(error.rfind("cannot listen on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << error;
  close(fd);

  // OpenTcpListener takes only numeric addresses, so a host name fails with its own message.
  EXPECT_LT(OpenTcpListener("localhost", 3310, &error), 0);
  EXPECT_EQ(error, "cannot listen on localhost:3310: not a numeric address");
}

}  // namespace
