// Who is on the other end of a local connection, and opening files as that
// user.
//
// LookUpPeerIdentity: on a Unix socket the kernel's record of the peer
// process (SO_PEERCRED and SO_PEERGROUPS): its uid, gid and supplementary
// groups as they were when it connected. On a TCP connection from a loopback
// address the owner of the client's socket in the kernel's socket table
// (sock_diag); only the uid is known there, and the groups are the user's
// primary group and the groups the user database lists for that user. Any other connection, a peer whose socket is gone, or a user the user
// database does not know gives false: such a client is not trusted with
// paths. On TCP only one entry counts: the client's socket with exactly the
// connection's two ends, still held by a process and open for sending (or
// shut for sending only); a closed or orphaned socket reports no real owner.
// Call it when the connection is accepted: later the client may be gone and
// its ends taken by another socket.
//
// FileAccessAs switches the file-system identity of the calling thread only
// (file-system uid and gid, supplementary groups) to a peer's and clears the
// thread's effective capabilities, so the files it opens meanwhile are
// checked against that user's rights and no privilege of the service's
// (following another user's /proc/<pid>/cwd, for one) helps; the destructor
// restores the service's own. When the service cannot take another identity
// (it does not run as root), only the service's own user is accepted. The
// switch is per thread: other threads keep the service's identity.
//
// Thread safety: both may be used on any thread; a FileAccessAs object
// belongs to the thread that made it.
#ifndef SENTAUR_SUPPORT_PEER_IDENTITY_H_
#define SENTAUR_SUPPORT_PEER_IDENTITY_H_

#include <sys/types.h>

#include <cstdint>
#include <vector>

struct PeerIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

bool LookUpPeerIdentity(int fd, PeerIdentity* identity);

class FileAccessAs {
 public:
  explicit FileAccessAs(const PeerIdentity& identity);
  FileAccessAs(const FileAccessAs&) = delete;
  FileAccessAs& operator=(const FileAccessAs&) = delete;
  ~FileAccessAs();

  // False when the thread could not take the identity: it must not open
  // anything for the peer then.
  bool ok() const { return ok_; }

  // The service's own identity back for a while, for work on descriptors
  // already opened as the peer (reading a file into a buffer of the
  // service's); Resume takes the peer's again and says whether it could
  // (ok() then tells the same). Without the power to switch, both do
  // nothing.
  void Pause();
  bool Resume();

 private:
  bool Switch();
  void Restore();

  PeerIdentity identity_;
  bool ok_ = false;
  bool switched_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
  uint32_t savedEffective_[2] = {0, 0};  // the thread's effective capabilities
};

#endif  // SENTAUR_SUPPORT_PEER_IDENTITY_H_
