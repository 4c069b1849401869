// Socket creation that honours SOCK_CLOEXEC and SOCK_NONBLOCK in the type
// argument on every system.
//
// SetUpSocketShim runs once at start-up, before any socket is made. When the
// C library has accept4, the system's own socket understands the flags and
// CreateSocket passes them straight through; otherwise (and before the
// set-up) CreateSocket makes the socket with SocketWithEmulatedFlags.
//
// Thread safety: CreateSocket and SocketWithEmulatedFlags may be called from
// any thread; SetUpSocketShim belongs to the start-up of the process. Where
// the flags are emulated, a descriptor exists without close-on-exec for a
// moment, so a concurrent exec in another thread may inherit it.
#ifndef SENTAUR_SUPPORT_SOCKET_SHIM_H_
#define SENTAUR_SUPPORT_SOCKET_SHIM_H_

// Chooses between the system's flag handling and the emulation.
void SetUpSocketShim();

// socket(domain, type, protocol) with SOCK_CLOEXEC and SOCK_NONBLOCK in type
// honoured. Returns the descriptor, or -1 with errno set.
int CreateSocket(int domain, int type, int protocol);

// The emulation: takes SOCK_CLOEXEC and SOCK_NONBLOCK out of type, calls
// socket, then sets close-on-exec with fcntl and non-blocking mode with
// ioctl(FIONBIO) as asked. Returns the descriptor, or -1 with errno set (a
// descriptor whose mode cannot be set is closed).
int SocketWithEmulatedFlags(int domain, int type, int protocol);

#endif  // SENTAUR_SUPPORT_SOCKET_SHIM_H_
