/*
 * Forks a child with standard output on a pipe; the parent reads the pipe to end of file, reaps
 * the child and folds its exit or signal into one status.
 */
#include "tests/log/child_process.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Exit status of a child that could not make its mount namespace.
constexpr int kNoNamespace = 77;

}  // namespace

ChildResult RunInChild(bool privateMounts, const std::function<void()>& body) {
  ChildResult result;
  int pipeFds[2];
  // A failed pipe or fork leaves started false and status -1.
  if (pipe(pipeFds) != 0) return result;
  // Flushed first so text the parent still buffers is not copied into the child and written to the
  // pipe by its flush.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == -1) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return result;
  }
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], 1);
    close(pipeFds[1]);
    if (privateMounts && (unshare(CLONE_NEWNS) != 0 ||
                          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      _exit(kNoNamespace);
    }
    body();
    fflush(stdout);
    _exit(0);
  }

  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.started = result.status != kNoNamespace;
  return result;
}
