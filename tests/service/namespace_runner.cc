#include "tests/service/namespace_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

bool MountTmpfs(const char* path) { return mount("tmpfs", path, "tmpfs", MS_NOSUID, "mode=0755") == 0; }

// /run and /var/run become empty tmpfs; the /etc overlay keeps its private
// layer on the new /run. A /var/run that links to /run is covered already.
bool MountPrivateFolders() {
  // Making / recursively private keeps the tmpfs and overlay mounts below from propagating back to
  // the real machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (!MountTmpfs("/run")) return false;
  struct stat status;
  // lstat sees a /var/run symlink as a link, not a directory, so it stays pointing at the new
  // /run.
  if (lstat("/var/run", &status) == 0 && S_ISDIR(status.st_mode) && !MountTmpfs("/var/run")) return false;
  // The overlay's upper and work folders sit on the new tmpfs /run, so writes to /etc vanish with
  // the namespace; overlayfs needs both on one filesystem.
  const std::string layer = "/run/.test-etc";
  if (!MakeDirectory(layer) || !MakeDirectory(layer + "/upper") || !MakeDirectory(layer + "/work")) return false;
  std::string data = "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
  return mount("overlay", "/etc", "overlay", 0, data.c_str()) == 0;
}

// A tmpfs /dev with the character devices that programs expect bound in
// from the real one.
bool MountPrivateDev() {
  const std::string old = "/run/.test-dev";
  // The real /dev is bound aside first, because the tmpfs mounted next hides its nodes.
  if (!MakeDirectory(old) || mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  if (!MountTmpfs("/dev")) return false;
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string node = std::string("/dev/") + name;
    // An empty file serves as the mount point that each device node is bound onto.
    int fd = open(node.c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd < 0) return false;
    close(fd);
    if (mount((old + "/" + name).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return symlink("/proc/self/fd", "/dev/fd") == 0;
}

// True once process 1 has replaced its image and shows title.
bool ShowsProcessOne(const std::string& title) {
  char buffer[512] = {};
  int fd = open("/proc/1/cmdline", O_RDONLY);
  if (fd < 0) return false;
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  // The zeroed buffer and one-byte reserve keep the text terminated; the comparison stops at the
  // first NUL, so only argument 0 counts.
  return n > 0 && title == buffer;
}

// A signal death maps to 128 plus the signal number, so SIGKILL gives 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kNamespacesRefused;
  }
  return ExitCode(status);
}

[[noreturn]] void RunNamespaceChild(const std::function<int()>& body, const NamespaceOptions& options) {
  // The mount namespace applies here at once, but the pid namespace only to children forked
  // afterwards, so the first child forked below becomes process 1.
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || !MountPrivateFolders()) _exit(kNamespacesRefused);
  // The first child of the new namespace is its process 1; when it ends,
  // every process of the namespace ends with it.
  pid_t standIn = 0;
  if (!options.processOne.empty()) {
    standIn = fork();
    if (standIn < 0) _exit(kNamespacesRefused);
    if (standIn == 0) {
      // sleep runs with argument 0 set to the requested title, which /proc/1/cmdline then shows.
      execl("/bin/sleep", options.processOne.c_str(), "100000", static_cast<char*>(nullptr));
      _exit(kNamespacesRefused);
    }
  }
  pid_t first = fork();
  if (first < 0) _exit(kNamespacesRefused);
  if (first == 0) {
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(kNamespacesRefused);
    if (options.privateDev && !MountPrivateDev()) _exit(kNamespacesRefused);
    if (!options.processOne.empty() && !WaitUntil([&] { return ShowsProcessOne(options.processOne); }, 20)) {
      _exit(kNamespacesRefused);
    }
    int code = body();
    // _exit skips stdio flushing, so buffered check output is written first.
    fflush(nullptr);
    _exit(code);
  }
  int code = WaitForChild(first);
  if (standIn > 0) kill(standIn, SIGKILL);
  _exit(code);
}

}  // namespace

int RunInNamespaces(const std::function<int()>& body, const NamespaceOptions& options) {
  // Flushing before fork keeps buffered output from being printed twice, once by each process.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return kNamespacesRefused;
  if (child == 0) RunNamespaceChild(body, options);
  return WaitForChild(child);
}

void CheckInNamespaces(const std::function<void()>& checks, const NamespaceOptions& options) {
  int code = RunInNamespaces(
      [&checks] {
        checks();
        return testing::Test::HasFailure() ? 1 : 0;
      },
      options);
  if (code == kNamespacesRefused) GTEST_SKIP() << "private mount and pid namespaces are not permitted here";
  EXPECT_EQ(code, 0) << "checks inside the namespaces failed (see the messages above)";
}

pid_t StartProcess(const std::string& program, const std::vector<std::string>& arguments, uid_t uid) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 1);
  dup2(null, 2);
  // Group before user, because once setuid drops root the setgid call would be refused; uid 0
  // changes neither.
  if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

int OpenSyslogSocket() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  // bind creates /dev/log and fails if the name already exists; mode 0666 lets processes of any
  // user send to it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod("/dev/log", 0666) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadSyslogUntil(int socket, const std::string& piece, int seconds) {
  std::string received;
  auto receive = [&] {
    pollfd ready{socket, POLLIN, 0};
    // Each round waits at most 100 ms, so the deadline in RepeatUntil is checked often.
    if (poll(&ready, 1, 100) <= 0) return;
    char datagram[2048];
    ssize_t n = recv(socket, datagram, sizeof datagram, 0);
    if (n > 0) received.append(datagram, static_cast<size_t>(n)).append("\n");
  };
  RepeatUntil(receive, [&] { return received.find(piece) != std::string::npos; }, seconds);
  return received;
}
