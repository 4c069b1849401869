// Fresh namespaces for tests that touch /etc, /run, /var/run or the process
// table, so that nothing of the real machine is read or changed.
//
// RunInNamespaces forks; the child makes a new mount and pid namespace,
// puts an overlay on /etc (writes land in a private layer), tmpfs on /run
// and /var/run, and forks the body as process 1 of the new pid namespace
// with its own /proc. Everything the body starts dies with it. With
// privateDev, /dev is a tmpfs with the usual character devices bound in,
// so the body may create /dev/log. With processOne set, process 1 is a
// stand-in whose argument 0 is that text (for code that looks at the init
// system) and the body runs as another process of the namespace.
//
// CheckInNamespaces runs gtest checks that way: failures inside are printed
// there as they happen and fail the calling test; when namespaces are not
// permitted the test is skipped with a message.
#ifndef SENTAUR_TESTS_SERVICE_NAMESPACE_RUNNER_H_
#define SENTAUR_TESTS_SERVICE_NAMESPACE_RUNNER_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/common/wait_until.h"

struct NamespaceOptions {
  bool privateDev = false;
  std::string processOne;
};

// The body's exit code; kNamespacesRefused when the namespaces or mounts
// could not be made; 128 + signal when the body was killed.
constexpr int kNamespacesRefused = 77;
int RunInNamespaces(const std::function<int()>& body, const NamespaceOptions& options = {});

void CheckInNamespaces(const std::function<void()>& checks, const NamespaceOptions& options = {});


// Starts program with the given argument vector (argument 0 is the title the
// process shows), running as user uid; standard output and error go to
// /dev/null. Returns the process id, or -1.
pid_t StartProcess(const std::string& program, const std::vector<std::string>& arguments, uid_t uid = 0);

// A datagram socket bound at /dev/log (needs privateDev); -1 on failure.
int OpenSyslogSocket();
// Reads what arrives on the socket until a datagram contains piece or
// seconds have passed; returns everything read.
std::string ReadSyslogUntil(int socket, const std::string& piece, int seconds);

#endif  // SENTAUR_TESTS_SERVICE_NAMESPACE_RUNNER_H_
