// A serving run of the staged executable in the background, for tests that
// put it under load and faults while it serves: the run's standard output
// goes to a file that the test waits on for texts, the test signals the run
// and reaps it with a deadline. Beside it, the clamd-protocol exchanges those
// tests make over loopback TCP, the memory figures of a process from /proc,
// and private mount and pid namespaces for runs in service mode.
//
// A ServingRun still running when it goes is killed with SIGKILL and reaped,
// so a failed test leaves no process behind.
#ifndef SENTAUR_TESTS_CORE_SERVING_RUN_H_
#define SENTAUR_TESTS_CORE_SERVING_RUN_H_

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/loopback_port.h"
#include "tests/common/run_program.h"
#include "tests/common/sanitizer_build.h"
#include "tests/common/wait_until.h"
#include "tests/core/staged_base.h"
#include "tests/frontend/socket_client.h"

// Exit code of a child whose preparation (private mounts, namespaces) was
// refused: the test skips what needed it.
constexpr int kPreparationRefused = 77;

// The test binary runs under a sanitizer, and so does the staged program it
// runs: both are several times slower and bigger. ThreadSanitizer is the
// slowest of them.
#if defined(SENTAUR_TEST_TSAN)
constexpr bool kThreadSanitizedBuild = true;
#else
constexpr bool kThreadSanitizedBuild = false;
#endif
#if defined(SENTAUR_TEST_TSAN) || defined(SENTAUR_TEST_ASAN)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

class ServingRun {
 public:
  // Starts base's bin/sentaur with arguments (in UTC), its standard output
  // in <base>/run.out. prepare runs in the child before the program starts;
  // when it returns false the child ends with kPreparationRefused.
  ServingRun(const StagedBase& base, const std::vector<std::string>& arguments,
             const std::function<bool()>& prepare = nullptr)
      : outputPath_(base.File("run.out")) {
    const std::string program = base.File("bin/sentaur");
    std::vector<std::string> line = arguments;
    line.insert(line.begin(), program);
    // Emptied before the run starts, so no earlier run's output is taken
    // for this one's.
    int output = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) {
      if (output >= 0) close(output);
      return;
    }
    if (prepare && !prepare()) _exit(kPreparationRefused);
    if (output < 0 || dup2(output, 1) < 0) _exit(127);
    setenv("TZ", "UTC", 1);
    std::vector<char*> argv;
    for (const std::string& argument : line) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ServingRun(const ServingRun&) = delete;
  ServingRun& operator=(const ServingRun&) = delete;
  ~ServingRun() {
    if (running()) {
      kill(pid_, SIGKILL);
      Reap(60);
    }
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && status_ < 0; }
  std::string Output() const { return ReadFile(outputPath_); }

  // Waits until text shows in the output after what the previous wait
  // matched; false when the run ends or seconds pass first.
  bool WaitForOutput(const std::string& text, int seconds = 60) {
    size_t at = std::string::npos;
    WaitUntil(
        [&] {
          at = Output().find(text, searchFrom_);
          return at != std::string::npos || !running() || Reaped();
        },
        seconds);
    if (at == std::string::npos) at = Output().find(text, searchFrom_);
    if (at == std::string::npos) return false;
    searchFrom_ = at + text.size();
    return true;
  }

  // Sends signal and waits for the end: the exit status, or 128 + the
  // signal that ended the run (137 when it had to be killed at the deadline).
  int Stop(int signal = SIGTERM, int seconds = 120) {
    if (running()) kill(pid_, signal);
    return Reap(seconds);
  }

  // Waits up to seconds for the end, then kills; the status as for Stop.
  int Reap(int seconds) {
    if (!running()) return status_;
    if (!WaitUntil([&] { return Reaped(); }, seconds)) {
      kill(pid_, SIGKILL);
      while (!Reaped()) usleep(10000);
    }
    return status_;
  }

 private:
  // Reaps the run when it has ended; true once it has.
  bool Reaped() {
    if (status_ >= 0) return true;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  std::string outputPath_;
  pid_t pid_ = -1;
  int status_ = -1;
  size_t searchFrom_ = 0;
};

// A clamd command in the NUL-terminated form.
inline std::string ZCommand(const std::string& name) { return "z" + name + std::string(1, '\0'); }

// What became of one request.
struct ClamdExchange {
  bool connected = false;
  bool answered = false;  // a whole reply came: reply holds it, without its NUL
  bool closed = false;    // the server closed (or reset) the connection first
  std::string reply;      // without a whole reply, what came before the end
};

// Connects to 127.0.0.1:port, sends request and reads one NUL-terminated
// reply, or until the server closes or seconds pass (neither answered nor
// closed). A send the server cuts short is not an error: what it replied
// before closing is still read.
inline ClamdExchange ExchangeClamd(uint16_t port, const std::string& request, int seconds = 60) {
  ClamdExchange exchange;
  TestClient client = TestClient::Tcp(port);
  exchange.connected = client.connected();
  if (!exchange.connected) return exchange;
  timeval sendTimeout = {seconds, 0};
  setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  client.Send(request);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[4096];
  for (;;) {
    size_t end = exchange.reply.find('\0');
    if (end != std::string::npos) {
      exchange.answered = true;
      exchange.reply.resize(end);
      return exchange;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return exchange;
    pollfd watch{client.fd(), POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t count = recv(client.fd(), buffer, sizeof buffer, 0);
    if (count == 0 || (count < 0 && errno == ECONNRESET)) {
      exchange.closed = true;
      return exchange;
    }
    if (count > 0) exchange.reply.append(buffer, static_cast<size_t>(count));
  }
}

// The reply to request, or "" when none came.
inline std::string AskClamd(uint16_t port, const std::string& request) {
  ClamdExchange exchange = ExchangeClamd(port, request);
  return exchange.answered ? exchange.reply : "";
}

// zINSTREAM with content in chunks of at most chunkSize bytes and the end chunk.
inline std::string ZInstream(const std::string& content, size_t chunkSize = 65536) {
  return ZCommand("INSTREAM") + Stream(content, chunkSize);
}

// A figure of /proc/<pid>/status in KiB (VmHWM, VmRSS, RssAnon, ...); 0
// when it cannot be read.
inline uint64_t ProcessStatusKiB(pid_t pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// Runs body in a child process inside new mount and pid namespaces, as
// process 1 of the latter with its own /proc, /run and /var/run on empty
// tmpfs, and /dev/log (when there is one) bound to /dev/null so no message
// reaches the machine's logger. Every process the body starts ends with it.
// The body's exit code; kPreparationRefused when the namespaces or mounts
// could not be made.
inline int RunInPrivateNamespaces(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return kPreparationRefused;
  if (child == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
      _exit(kPreparationRefused);
    }
    struct stat status;
    if (lstat("/var/run", &status) == 0 && S_ISDIR(status.st_mode) &&
        mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
      _exit(kPreparationRefused);
    }
    if (access("/dev/log", F_OK) == 0 && mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
      _exit(kPreparationRefused);
    }
    pid_t first = fork();
    if (first < 0) _exit(kPreparationRefused);
    if (first == 0) {
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(kPreparationRefused);
      int code = body();
      fflush(nullptr);
      _exit(code);
    }
    int code = 0;
    while (waitpid(first, &code, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(code) ? WEXITSTATUS(code) : 128 + WTERMSIG(code));
  }
  int code = 0;
  while (waitpid(child, &code, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(code) ? WEXITSTATUS(code) : 128 + WTERMSIG(code);
}

#endif  // SENTAUR_TESTS_CORE_SERVING_RUN_H_
