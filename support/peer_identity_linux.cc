#include "support/peer_identity.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool IsLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// A v4-mapped IPv6 address as the IPv4 address it stands for: the client's
// own socket is then an IPv4 one.
sockaddr_storage Unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return address;
  sockaddr_storage plain{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&plain);
  v4->sin_family = AF_INET;
  v4->sin_port = v6->sin6_port;
  memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
  return plain;
}

// Copies the address and port of address into the socket id, in network order.
void FillEnd(const sockaddr_storage& address, __be16* port, __be32* words) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    *port = v4->sin_port;
    memcpy(words, &v4->sin_addr, 4);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    *port = v6->sin6_port;
    memcpy(words, &v6->sin6_addr, 16);
  }
}

// The TCP states in which the client's socket may be owned by the process
// that connected: open, or shut for sending only.
constexpr uint32_t kOwnedStates = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2);

// True when the kernel's entry names the same two ends as the query.
bool SameEnds(const inet_diag_sockid& entry, const inet_diag_sockid& asked) {
  return entry.idiag_sport == asked.idiag_sport && entry.idiag_dport == asked.idiag_dport &&
         memcmp(entry.idiag_src, asked.idiag_src, sizeof entry.idiag_src) == 0 &&
         memcmp(entry.idiag_dst, asked.idiag_dst, sizeof entry.idiag_dst) == 0;
}

// The owner of the TCP socket whose local end is client and remote end server.
// Only a socket that a process still holds counts: an orphaned one (its owner
// closed it) and a time-wait entry carry no owner, and the kernel reports
// them as root's. The socket must be open for sending (ESTABLISHED) or only
// half-closed by a process that still holds it, the one entry the kernel
// gives must name exactly the four address fields asked for, and anything
// else (no entry, more than one, an error) gives false.
bool TcpSocketOwner(const sockaddr_storage& client, const sockaddr_storage& server, uid_t* uid) {
  int query = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (query < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(client.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = kOwnedStates;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  FillEnd(client, &message.request.id.idiag_sport, message.request.id.idiag_src);
  FillEnd(server, &message.request.id.idiag_dport, message.request.id.idiag_dst);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int entries = 0;
  bool owned = false;
  if (sendto(query, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    ssize_t length = recv(query, reply, sizeof reply, MSG_DONTWAIT);
    for (auto* part = reinterpret_cast<nlmsghdr*>(reply); length > 0 && NLMSG_OK(part, static_cast<size_t>(length));
         part = NLMSG_NEXT(part, length)) {
      if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end
      ++entries;
      if (part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(part));
      owned = ((1u << socketInfo->idiag_state) & kOwnedStates) != 0 && socketInfo->idiag_inode != 0 &&
              SameEnds(socketInfo->id, message.request.id) && socketInfo->idiag_family == client.ss_family;
      *uid = socketInfo->idiag_uid;
    }
  }
  close(query);
  return entries == 1 && owned;
}

// The user's primary group and group list from the user database.
bool GroupsOf(uid_t uid, PeerIdentity* identity) {
  passwd entry;
  passwd* result = nullptr;
  char buffer[16384];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &result) != 0 || result == nullptr) return false;
  identity->uid = uid;
  identity->gid = entry.pw_gid;
  int count = 64;
  identity->groups.assign(static_cast<size_t>(count), 0);
  if (getgrouplist(entry.pw_name, entry.pw_gid, identity->groups.data(), &count) < 0) {
    identity->groups.assign(static_cast<size_t>(count), 0);
    if (getgrouplist(entry.pw_name, entry.pw_gid, identity->groups.data(), &count) < 0) return false;
  }
  identity->groups.resize(static_cast<size_t>(count));
  return true;
}

// Per-thread changes: the C library's wrappers would apply them to every
// thread of the process, the system calls only to the caller.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

}  // namespace

namespace {

// The Unix socket peer's own credentials as the kernel recorded them when
// it connected: its uid, gid and supplementary groups (SO_PEERGROUPS), so a
// process that dropped a group does not get it back from the user database.
// A kernel that cannot tell the groups gives the primary group alone.
bool UnixPeer(int fd, PeerIdentity* identity) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || attempt == 1) {
      groups.clear();
      break;
    }
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  identity->uid = credentials.uid;
  identity->gid = credentials.gid;
  if (std::find(groups.begin(), groups.end(), credentials.gid) == groups.end()) groups.push_back(credentials.gid);
  identity->groups = std::move(groups);
  return true;
}

// The calling thread's capabilities: the kernel keeps them per thread, and
// the system call (unlike a library's process-wide wrapper) changes only the
// caller's.
bool ThreadCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}
bool SetThreadCapabilities(const __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

bool LookUpPeerIdentity(int fd, PeerIdentity* identity) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family == AF_UNIX) return UnixPeer(fd, identity);
  if (!IsLoopback(peer)) return false;
  sockaddr_storage local{};
  length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  uid_t uid;
  return TcpSocketOwner(Unmapped(peer), Unmapped(local), &uid) && GroupsOf(uid, identity);
}

FileAccessAs::FileAccessAs(const PeerIdentity& identity) : identity_(identity) {
  if (geteuid() != 0) {
    ok_ = identity.uid == geteuid();
    return;
  }
  int count = getgroups(0, nullptr);
  if (count < 0) return;
  savedGroups_.assign(static_cast<size_t>(count), 0);
  if (getgroups(count, savedGroups_.data()) != count) return;
  savedUid_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  savedGid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3];
  if (!ThreadCapabilities(capabilities)) return;
  for (size_t i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) savedEffective_[i] = capabilities[i].effective;
  ok_ = Switch();
}

FileAccessAs::~FileAccessAs() { Restore(); }

void FileAccessAs::Pause() { Restore(); }

bool FileAccessAs::Resume() {
  if (geteuid() != 0 && !switched_) return ok_;
  ok_ = Switch();
  return ok_;
}

bool FileAccessAs::Switch() {
  if (switched_) return ok_;
  if (!SetThreadGroups(identity_.groups)) return false;
  switched_ = true;
  setfsgid(identity_.gid);
  setfsuid(identity_.uid);
  // setfsuid reports the previous value whatever happens: read it back.
  bool done = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == identity_.uid &&
              static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == identity_.gid;
  // The new file-system ids drop only the file capabilities; the others
  // (reading another user's /proc entries, for one) would still let the
  // thread past what the client may do. None stays effective; they stay
  // permitted, so Restore can take them back.
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3];
  if (!ThreadCapabilities(capabilities)) return false;
  for (auto& part : capabilities) part.effective = 0;
  return done && SetThreadCapabilities(capabilities);
}

void FileAccessAs::Restore() {
  if (!switched_) return;
  switched_ = false;
  // First the capabilities: changing the ids and groups back needs them.
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3];
  if (ThreadCapabilities(capabilities)) {
    for (size_t i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) capabilities[i].effective = savedEffective_[i];
    SetThreadCapabilities(capabilities);
  }
  setfsuid(savedUid_);
  setfsgid(savedGid_);
  SetThreadGroups(savedGroups_);
}
