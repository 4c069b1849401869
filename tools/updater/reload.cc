/*
 * Asks the service to reload its database by running the "sentaur" program from the updater's
 * folder with -reloadvdb, and -jsoncfg when a configuration file is given, then logs its output
 * and exit status; nothing is returned. The parent forks, the child runs RunChild, and the parent
 * drains the pipe with ReadReply before waiting for the child. EOF on the pipe comes only once the
 * child and its exec'd program have closed their ends, so the parent must close its own write end
 * first.
 */
#include "tools/updater/reload.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "support/platform.h"
#include "tools/updater/update_log.h"

namespace {

constexpr size_t kMaxReplyBytes = 1000;

// "sentaur" beside this program; empty when this program's path is unknown.
std::string ServiceProgram() {
  char path[PATH_MAX];
  // A zero result from ExecutablePath is treated as failure.
  if (ExecutablePath(path, sizeof path) == 0) return "";
  std::string program = path;
  size_t slash = program.rfind('/');
  if (slash == std::string::npos) return "";
  // Keeps the folder and its trailing slash: "/base/bin/updater" gives "/base/bin/sentaur".
  return program.substr(0, slash + 1) + "sentaur";
}

// The child: standard input from /dev/null, output into the pipe, then the
// command. Never returns.
[[noreturn]] void RunChild(const std::string& program, const std::string& configFile, int output) {
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, STDIN_FILENO);
  // dup2 clears close-on-exec on the copies, so stdout and stderr stay open in the program while
  // the original pipe descriptors close.
  dup2(output, STDOUT_FILENO);
  dup2(output, STDERR_FILENO);
  std::vector<char*> arguments = {const_cast<char*>(program.c_str()), const_cast<char*>("-reloadvdb")};
  if (!configFile.empty()) {
    arguments.push_back(const_cast<char*>("-jsoncfg"));
    arguments.push_back(const_cast<char*>(configFile.c_str()));
  }
  arguments.push_back(nullptr);
  execv(program.c_str(), arguments.data());
  // Reached only when execv fails; the message goes into the pipe so the parent logs it, and 127
  // marks the failure.
  dprintf(STDOUT_FILENO, "cannot run %s: %s", program.c_str(), strerror(errno));
  _exit(127);
}

// The child's output, at most kMaxReplyBytes of it, on one line.
std::string ReadReply(int input) {
  std::string reply;
  char buffer[256];
  ssize_t n;
  // Reads to EOF even past the limit, so the child never blocks on a full pipe.
  while ((n = read(input, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // The last piece may overshoot the limit; the resize below trims it.
    if (reply.size() < kMaxReplyBytes) reply.append(buffer, static_cast<size_t>(n));
  }
  reply.resize(std::min(reply.size(), kMaxReplyBytes));
  for (char& c : reply) {
    // Newlines and tabs become spaces so the reply fits on one log line.
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!reply.empty() && reply.back() == ' ') reply.pop_back();
  return reply;
}

}  // namespace

void RequestServiceReload(const std::string& configFile) {
  std::string program = ServiceProgram();
  int channel[2];
  if (program.empty() || pipe2(channel, O_CLOEXEC) != 0) {
    UpdateLog("Reload request not sent: cannot start the service program");
    return;
  }
  pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    UpdateLog("Reload request not sent: %s", strerror(errno));
    return;
  }
  if (child == 0) RunChild(program, configFile, channel[1]);
  // Without this close the read below would never see EOF.
  close(channel[1]);
  std::string reply = ReadReply(channel[0]);
  close(channel[0]);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    UpdateLog("Reload request sent: %s", reply.c_str());
  } else {
    // An exit code of 255 is shown as -1 through the signed char cast; a child ended by a signal
    // is also shown as -1.
    int code = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1;
    UpdateLog("Reload request failed (%d): %s", code, reply.c_str());
  }
}
