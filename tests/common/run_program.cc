/*
 * Runs a program as a child process with its standard output on a pipe, collects that output until
 * the pipe closes, then reaps the child for its status. StartChild forks. In the child, ExecChild
 * may first enter a new mount namespace with an overlay on /etc, then runs the prepare hook,
 * changes directory, redirects output and calls execv. RunProgramSteps reads in slices bounded by
 * a deadline and a repeat time. It matches each step's text after the previous match and runs the
 * step's action with the child's pid. TempFolder and ReadFile give tests scratch files.
 */
#include "tests/common/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Mounts an overlay on /etc in the current (already private) mount
// namespace; the upper layer lives on a private tmpfs so it works whatever
// /tmp is. Returns false when any step is refused.
bool MountPrivateEtc() {
  // Making every mount private keeps the mounts below from propagating into the parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char scratch[] = "/tmp/sentaur-etc-XXXXXX";
  if (!mkdtemp(scratch)) return false;
  // A tmpfs of its own holds the upper and work folders, so the overlay does not depend on what
  // filesystem /tmp is.
  if (mount("tmpfs", scratch, "tmpfs", 0, "mode=0755") != 0) return false;
  std::string base = scratch;
  std::string upper = base + "/upper", work = base + "/work";
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) return false;
  std::string data = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  return mount("overlay", "/etc", "overlay", 0, data.c_str()) == 0;
}

[[noreturn]] void ExecChild(const std::string& program, const std::vector<std::string>& arguments,
                            const ProgramOptions& options, int outputFd) {
  // Exit code 126 marks a failed namespace or overlay setup, apart from 127 for a failed chdir or
  // exec; PrivateEtcAvailable only checks for status 0.
  if (options.privateEtc && (unshare(CLONE_NEWNS) != 0 || !MountPrivateEtc())) _exit(126);
  // The hook runs after the overlay is mounted, so files it writes under /etc land in the private
  // upper layer.
  if (options.prepare) options.prepare();
  if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
  // Only standard output is redirected; standard error stays the test's own.
  dup2(outputFd, 1);
  close(outputFd);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // Reached only when execv fails; _exit skips atexit handlers and the stdio buffers copied from
  // the test process.
  _exit(127);
}

// Starts the child with its standard output on a pipe. Returns its process
// id and the pipe's read end in *outputFd, or -1 when it cannot be started.
pid_t StartChild(const std::string& program, const std::vector<std::string>& arguments,
                 const ProgramOptions& options, int* outputFd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Flushing before fork keeps buffered test output from being written twice, once by each
  // process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    ExecChild(program, arguments, options, fds[1]);
  }
  // The parent must close its write end, or the read end would never see end of file after the
  // child exits.
  close(fds[1]);
  *outputFd = fds[0];
  return pid;
}

// Reaps the child: its exit status, or 128 + the signal that ended it.
int ReapChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, a child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads what is there (or waits up to timeoutMs for it). False at the end
// of the output.
bool ReadSome(int fd, int timeoutMs, std::string* output) {
  pollfd watch = {fd, POLLIN, 0};
  int ready = poll(&watch, 1, timeoutMs);
  // An interrupted poll counts as still open so the caller loops; any other poll error ends
  // reading.
  if (ready < 0) return errno == EINTR;
  // A timeout returns true with nothing appended, which lets RunProgramSteps check its clock.
  if (ready == 0) return true;
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  output->append(buffer, static_cast<size_t>(n));
  return n > 0;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProgramOptions& options) {
  ProgramResult result;
  int fd;
  pid_t pid = StartChild(program, arguments, options, &fd);
  if (pid < 0) return result;
  // With timeout -1 each read blocks, so this loop ends only at end of file or a read error.
  while (ReadSome(fd, -1, &result.output)) {
  }
  close(fd);
  result.status = ReapChild(pid);
  return result;
}

ProgramResult RunProgramSteps(const std::string& program, const std::vector<std::string>& arguments,
                              const std::vector<ProgramStep>& steps, const ProgramOptions& options,
                              int deadlineSeconds) {
  using Clock = std::chrono::steady_clock;
  ProgramResult result;
  int fd;
  pid_t pid = StartChild(program, arguments, options, &fd);
  if (pid < 0) return result;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(deadlineSeconds);
  size_t searchFrom = 0;
  const ProgramStep* repeating = nullptr;
  Clock::time_point nextRepeat;
  bool open = true;
  while (open) {
    // Several steps can be taken from one read, as long as each text appears after the previous
    // match.
    while (result.stepsDone < steps.size()) {
      const ProgramStep& step = steps[result.stepsDone];
      size_t at = result.output.find(step.waitFor, searchFrom);
      if (at == std::string::npos) break;
      searchFrom = at + step.waitFor.size();
      if (step.action) step.action(pid);
      ++result.stepsDone;
      // Every step taken restarts the full deadline.
      deadline = Clock::now() + std::chrono::seconds(deadlineSeconds);
      // Only the latest step taken can repeat, so a later step without repeatMs or action stops
      // the earlier repetition.
      repeating = step.repeatMs > 0 && step.action ? &step : nullptr;
      if (repeating) nextRepeat = Clock::now() + std::chrono::milliseconds(step.repeatMs);
    }
    Clock::time_point now = Clock::now();
    if (repeating && now >= nextRepeat) {
      repeating->action(pid);
      nextRepeat = now + std::chrono::milliseconds(repeating->repeatMs);
    }
    if (now >= deadline) {
      kill(pid, SIGKILL);
      break;
    }
    // For example, a deadline 120 s away and a repeat due in 200 ms give a 200 ms poll.
    Clock::time_point wake = repeating && nextRepeat < deadline ? nextRepeat : deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    // When output closes, the loop ends even if steps remain, leaving stepsDone short.
    open = ReadSome(fd, static_cast<int>(left < 0 ? 0 : left), &result.output);
  }
  close(fd);
  result.status = ReapChild(pid);
  return result;
}

bool PrivateEtcAvailable() {
  ProgramOptions options;
  options.privateEtc = true;
  return RunProgram("/bin/true", {"true"}, options).status == 0;
}

TempFolder::TempFolder() {
  char pattern[] = "/tmp/sentaur-test-XXXXXX";
  // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
  if (mkdtemp(pattern)) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& relative, const std::string& content) const {
  std::filesystem::path file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before the path is
  // returned.
  std::ofstream(file, std::ios::binary) << content;
  return file.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
