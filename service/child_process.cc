#include "service/child_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/format.h"
#include "support/platform.h"

namespace {

// Files that a child creates are writable by their owner only.
constexpr mode_t kChildFileMask = 022;

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// The command line as one text, formatted by the program's formatter.
std::string FormatCommandLine(const char* format, va_list args) {
  GrowingFormatSink<char> sink(0);
  FormatString(&sink, format, args);
  std::string text(sink.count(), '\0');
  sink.CopyTo(text.data());
  return text;
}

// Runs in the child: only calls that are safe after a fork in a process with
// many threads. Never returns.
[[noreturn]] void RunChild(uint32_t flags, char** argv, const char* program) {
  if (flags & SPAWN_CHILD_PID) signal(SIGHUP, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  setpgid(0, 0);
  umask(kChildFileMask);
  // Only the standard descriptors reach the program: an inherited pid file
  // descriptor would keep the service's lock alive after the service.
  CloseOnExecFrom(STDERR_FILENO + 1);
  if (program != nullptr) execv(program, argv);
  // Nothing could be run: a failure, never the status of a program that
  // succeeded.
  _exit(255);
}

}  // namespace

size_t SplitCommandLine(char* (&vector)[kCommandLineSlots], char* text) {
  for (char*& entry : vector) entry = nullptr;
  size_t count = 0;
  bool quoted = false;
  char* p = text;
  if (*p == '"') {
    quoted = true;
    ++p;
  }
  vector[count++] = p;
  for (; *p != '\0'; ++p) {
    if (quoted) {
      if (*p == '"') {
        *p = '\0';
        quoted = false;
      }
      continue;
    }
    if (*p == '"') {
      quoted = true;
      continue;
    }
    if (!IsSeparator(*p)) continue;
    *p = '\0';
    if (count == kCommandLineSlots - 1) break;
    if (p[1] == '"') {
      quoted = true;
      ++p;
    }
    vector[count++] = p + 1;
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    char* piece = vector[i];
    vector[i] = nullptr;
    if (*piece != '\0') vector[kept++] = piece;
  }
  return kept;
}

std::string FindProgramInPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  const char* variable = getenv("PATH");
  std::string searchPath;
  if (variable != nullptr) {
    searchPath = variable;
  } else {
    // The system's default search path, as execvp would use it.
    size_t size = confstr(_CS_PATH, nullptr, 0);
    if (size > 0) {
      searchPath.resize(size);
      confstr(_CS_PATH, searchPath.data(), size);
      searchPath.resize(size - 1);
    }
  }
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string folder = searchPath.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry names the working directory (or a folder
    // below it): never searched.
    if (folder.empty() || folder[0] != '/') continue;
    std::string candidate = folder + (folder.back() == '/' ? "" : "/") + name;
    struct stat status;
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// waitMs only names the call form: without SPAWN_CHILD_PID the wait has no limit.
int64_t SpawnProcess(uint32_t /*waitMs*/, uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string commandLine = FormatCommandLine(format, args);
  va_end(args);

  char* argv[kCommandLineSlots];
  SplitCommandLine(argv, commandLine.data());
  std::string program;
  if (argv[0] != nullptr) {
    for (char* c = argv[0]; *c != '\0'; ++c) {
      if (*c == '\\') *c = '/';
    }
    program = strchr(argv[0], '/') != nullptr ? argv[0] : FindProgramInPath(argv[0]);
  }

  signal(SIGCHLD, SIG_DFL);
  pid_t child = fork();
  if (child < 0) return (flags & SPAWN_CHILD_PID) ? 0 : errno;
  if (child == 0) RunChild(flags, argv, program.empty() ? nullptr : program.c_str());
  if (flags & SPAWN_CHILD_PID) return child;

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
