// Who a local client is, as the kernel tells it, over loopback TCP and a
// Unix socket pair.
#include "support/peer_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A loopback TCP connection: the client's end and the accepted one.
struct LoopbackPair {
  int client = -1;
  int server = -1;
  LoopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    close(listener);
  }
  ~LoopbackPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

gid_t PrimaryGroupOf(uid_t uid) {
  passwd* entry = getpwuid(uid);
  return entry == nullptr ? static_cast<gid_t>(-1) : entry->pw_gid;
}

TEST(PeerIdentityTest, ATcpClientIsKnownOnlyWhileItsProcessHoldsItsSocket) {
  const struct {
    const char* name;
    void (*client)(int* fd);  // what the client did before the look-up
    bool known;
  } cases[] = {
      {"open", [](int*) {}, true},
      {"shut for sending", [](int* fd) { shutdown(*fd, SHUT_WR); }, true},
      // Its entry lingers without an owner, and the kernel calls that root.
      {"closed", [](int* fd) { close(*fd); *fd = -1; }, false},
  };
  for (const auto& c : cases) {
    LoopbackPair pair;
    ASSERT_GE(pair.server, 0) << c.name;
    c.client(&pair.client);
    PeerIdentity identity;
    identity.uid = 12345;
    const bool known = LookUpPeerIdentity(pair.server, &identity);
    EXPECT_EQ(known, c.known) << c.name << " (uid " << identity.uid << ")";
    if (known && c.known) {
      EXPECT_EQ(identity.uid, geteuid()) << c.name;
      EXPECT_EQ(identity.gid, PrimaryGroupOf(geteuid())) << c.name;
    }
  }
}

TEST(PeerIdentityTest, AUnixSocketPeerIsTheProcessThatConnected) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  PeerIdentity identity;
  EXPECT_TRUE(LookUpPeerIdentity(ends[0], &identity));
  EXPECT_EQ(identity.uid, geteuid());
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
