// Listening sockets of the request front end, and who is on the other end of
// an accepted connection.
//
// Every descriptor made here is non-blocking and close-on-exec.
//   TCP:  a numeric IPv4 or IPv6 address and a port (0: the kernel picks
//         one; BoundPort tells which).
//   Unix: a path. A socket file already there that nobody listens on (left
//         by a run that ended without cleaning up) is replaced; a socket in
//         use or any other kind of file is refused. The new socket gets
//         the mode and group of its UnixSocketAccess (0660 and the
//         service's own group by default) before it listens; a group that
//         does not exist is refused before anything is made.
//         CloseUnixListener removes the file again.
// Errors come back as -1 with *error set to a sentence naming the address.
//
// Thread safety: the functions share no state.
#ifndef SENTAUR_FRONTEND_LISTENER_H_
#define SENTAUR_FRONTEND_LISTENER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

int OpenTcpListener(const std::string& address, uint16_t port, std::string* error);
// Who may connect to a Unix socket: its file's permission bits and group.
struct UnixSocketAccess {
  std::string group;   // a group name, or a number; empty: the service's own
  unsigned mode = 0660;  // permission bits only (at most 0777)
};

int OpenUnixListener(const std::string& path, std::string* error, const UnixSocketAccess& access = {});
// Closes fd and removes the socket file at path.
void CloseUnixListener(int fd, const std::string& path);

// The local port a TCP socket is bound to; 0 when it cannot be read.
uint16_t BoundPort(int fd);

// Accepts one connection, non-blocking and close-on-exec; -1 when none is
// waiting (or on error, errno set). When the process is out of descriptors
// (EMFILE, ENFILE) the waiting connection is taken with a spare descriptor
// that opening a listener set aside, and closed at once; -1 with that errno.
int AcceptConnection(int listenFd);

// True when a connection waits in listenFd's queue (it does not wait).
bool ConnectionWaiting(int listenFd);

// True for a connection over a Unix socket or from a loopback address
// (127.0.0.0/8, ::1, or an IPv4-mapped loopback address).
bool PeerIsLocal(int fd);

#endif  // SENTAUR_FRONTEND_LISTENER_H_
