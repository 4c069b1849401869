#include "service/child_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <string>

#include "support/find_file.h"
#include "support/format.h"

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

// The command line as one text, formatted by the program's formatter.
std::string FormatCommandLine(const char* format, va_list args) {
  GrowingFormatSink<char> sink(0);
  FormatString(&sink, format, args);
  std::string text(sink.count(), '\0');
  sink.CopyTo(text.data());
  return text;
}

// True when the current working directory holds an entry with exactly this
// name. The finder matches wildcards and ignores case; a program name means
// itself, so only an exact match counts.
bool InWorkingDirectory(const char* name) {
  FindData data;
  FindSearch* search = FindFirst(name, &data);
  if (search == nullptr) return false;
  bool found = false;
  do {
    found = strcmp(data.name, name) == 0;
  } while (!found && FindNext(search, &data));
  FindClose(search);
  return found;
}

// Runs in the child: only calls that are safe after a fork in a process with
// many threads. Never returns.
[[noreturn]] void RunChild(uint32_t flags, char** argv, const char* localProgram) {
  if (flags & SPAWN_CHILD_PID) signal(SIGHUP, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  setpgid(0, 0);
  umask(0);
  const char* program = argv[0];
  if (program != nullptr) {
    if (strchr(program, '/') != nullptr) {
      execv(program, argv);
    } else if (localProgram != nullptr) {
      argv[0] = const_cast<char*>(localProgram);
      execvp(localProgram, argv);
    } else {
      execvp(program, argv);
    }
  }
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

// waitMs only names the call form: without SPAWN_CHILD_PID the wait has no limit.
int64_t SpawnProcess(uint32_t /*waitMs*/, uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string commandLine = FormatCommandLine(format, args);
  va_end(args);

  char* argv[kCommandLineSlots];
  SplitCommandLine(argv, commandLine.data());
  std::string localProgram;
  if (argv[0] != nullptr) {
    for (char* c = argv[0]; *c != '\0'; ++c) {
      if (*c == '\\') *c = '/';
    }
    if (strchr(argv[0], '/') == nullptr && InWorkingDirectory(argv[0])) {
      localProgram = std::string("./") + argv[0];
    }
  }

  signal(SIGCHLD, SIG_DFL);
  pid_t child = fork();
  if (child < 0) return (flags & SPAWN_CHILD_PID) ? 0 : errno;
  if (child == 0) RunChild(flags, argv, localProgram.empty() ? nullptr : localProgram.c_str());
  if (flags & SPAWN_CHILD_PID) return child;

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
