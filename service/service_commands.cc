#include "service/service_commands.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/child_process.h"
#include "service/installer.h"
#include "service/process_table.h"
#include "service/service_name.h"
#include "service/service_process.h"
#include "support/command_line.h"
#include "support/module.h"
#include "support/paths.h"

namespace {

// Polls while a started service is looked for, and while a service is
// given time to end after SIGTERM.
constexpr int kStartPolls = 150;
constexpr int kStopPolls = 600;
// Shortens the time given after SIGTERM to a number of polls from 1 to
// kStopPolls, so that the test suite's stop of a service that ignores
// SIGTERM takes seconds, not a minute. Any other value is not taken.
constexpr char kStopPollsVariable[] = "SENTAUR_TEST_STOP_POLLS";

constexpr int32_t kReloadDatabaseCode = 131;
constexpr int32_t kStopWithResultCode = 132;
constexpr int32_t kLowestControlCode = 128;
constexpr int32_t kHighestControlCode = 255;

// The command line as the command procedures see it.
struct Invocation {
  CQvServiceMain& service;
  int count;
  char** vector;
  pid_t pid;  // the running service, 0 when none was found
  // The arguments as they were before -sname was taken out: the stretch
  // that a process title may cover.
  std::vector<char*> titleVector;
};

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// The polls after SIGTERM: kStopPolls, or fewer when kStopPollsVariable
// holds a decimal number from 1 to kStopPolls.
int StopPolls() {
  const char* value = getenv(kStopPollsVariable);
  if (value == nullptr || *value == '\0') return kStopPolls;
  int polls = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || polls > kStopPolls) return kStopPolls;
    polls = polls * 10 + (*p - '0');
  }
  return polls >= 1 && polls <= kStopPolls ? polls : kStopPolls;
}

bool IsCommand(const Invocation& call, const char* command) { return strcasecmp(call.vector[1], command) == 0; }

pid_t FindService(const std::string& name) { return FindProcess("serv", name.c_str()); }

// Takes "-sname <name>" out of the arguments and makes the name the
// service's; a name that could change a path or a command ends the process.
void TakeServiceName(CQvServiceMain& service, int& count, char** vector) {
  if (count < 3) return;
  int index = FindOptionWithValue(count, vector, "sname");
  if (index == 0) return;
  std::string name = vector[index + 1];
  if (!IsValidServiceName(name)) {
    ExitWithMessage(-3, "Invalid service name given with -sname: %s.", kServiceNameRule);
  }
  service.name = name;
  RemoveArguments(count, vector, index, 2);
}

void RedirectOutputToNull() {
  int null = open("/dev/null", O_WRONLY);
  if (null < 0) return;
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO) close(null);
}

// The forked child of the start procedure: installs when asked, then
// becomes the service (through systemd when it is in charge).
[[noreturn]] void RunStartChild(const CQvServiceMain& service, bool install) {
  char executable[PATH_MAX];
  if (ModulePath(executable, sizeof executable) == 0) executable[0] = '\0';
  if (install) InstallService(service, executable);
  RedirectOutputToNull();
  const char* name = service.name.c_str();
  if (IsSystemdManaged(service.name)) {
    // Found in PATH only: never a systemctl of the working directory.
    std::string systemctl = FindProgramInPath("systemctl");
    if (!systemctl.empty()) execl(systemctl.c_str(), "systemctl", "restart", name, static_cast<char*>(nullptr));
  } else {
    execl(executable, executable, "-service", "-sname", name, static_cast<char*>(nullptr));
  }
  _exit(-1);
}

void StartWatchdog(const std::string& name) {
  fflush(nullptr);
  if (fork() != 0) return;  // the watchdog daemonises; nothing waits for it
  char executable[PATH_MAX];
  if (ModulePath(executable, sizeof executable) == 0) _exit(-1);
  RedirectOutputToNull();
  execl(executable, executable, "-watchdog", "-sname", name.c_str(), static_cast<char*>(nullptr));
  _exit(-1);
}

// Starts the service (after installing it for -install), waits until it
// shows in the process table and starts its watchdog.
[[noreturn]] void StartService(const CQvServiceMain& service, bool install, bool restarted) {
  const char* name = service.name.c_str();
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) RunStartChild(service, install);
  bool found = false;
  for (int poll = 0; child > 0 && poll < kStartPolls && !found; ++poll) {
    SleepMs(kPollIntervalMs);
    found = FindService(service.name) != 0;
  }
  if (!found) ExitWithMessage(-1, "can't start service %s\n", name);
  if ((service.capabilities & SVC_RESTART_ON_FAILURE) != 0 && !IsSystemdManaged(service.name)) {
    StartWatchdog(service.name);
  }
  ExitWithMessage(0, restarted ? "Restarting %s: %s\n" : "Starting %s: %s\n", service.displayName.c_str(), name);
}

// Ends the running service: the watchdog first, then SIGTERM, time to end,
// and SIGKILL for a survivor. -restart then starts it again.
[[noreturn]] void StopService(const Invocation& call, bool restart) {
  const CQvServiceMain& service = call.service;
  const char* name = service.name.c_str();
  if (call.pid == 0) {
    if (restart) StartService(service, false, false);
    ExitWithMessage(0, "service %s not running\n", name);
  }
  EndWatchdog(service.name);
  kill(call.pid, SIGTERM);
  const int polls = StopPolls();
  for (int poll = 0; poll < polls; ++poll) {
    SleepMs(kPollIntervalMs);
    if (FindService(service.name) == 0) break;
  }
  for (int attempt = 0; attempt < kKillAttempts; ++attempt) {
    pid_t survivor = FindService(service.name);
    if (survivor == 0) break;
    printf("kill service %s (pid=%u)\n", name, static_cast<unsigned>(survivor));
    kill(survivor, SIGKILL);
    SleepMs(kPollIntervalMs);
  }
  pid_t survivor = FindService(service.name);
  if (survivor != 0) ExitWithMessage(-1, "can't stop service %s (pid = %u)\n", name, static_cast<unsigned>(survivor));
  if (restart) StartService(service, false, true);
  ExitWithMessage(0, "Stopping %s: %s\n", service.displayName.c_str(), name);
}

[[noreturn]] void ReportStatus(const Invocation& call) {
  if (call.pid != 0) ExitWithMessage(0, "service is running (pid %u)\n", static_cast<unsigned>(call.pid));
  if (IsServiceInstalled(call.service.name)) ExitWithMessage(-2, "service stopped\n");
  ExitWithMessage(-3, "service not installed\n");
}

// The code that a -control argument names: v/V the database reload, s/S a
// stop with result 1, else a decimal number from 128 to 255. False for
// anything else.
bool ParseControlCode(const char* argument, int32_t* code) {
  if (argument[0] == 'v' || argument[0] == 'V') {
    *code = kReloadDatabaseCode;
    return true;
  }
  if (argument[0] == 's' || argument[0] == 'S') {
    *code = kStopWithResultCode;
    return true;
  }
  int32_t value = 0;
  for (const char* p = argument; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || value > kHighestControlCode) return false;
    value = value * 10 + (*p - '0');
  }
  if (argument[0] == '\0' || value < kLowestControlCode || value > kHighestControlCode) return false;
  *code = value;
  return true;
}

// Sends a control code to the running service. Returns only for a -control
// argument that is not a code.
void SendControlCode(const Invocation& call, bool reloadDatabase) {
  if (call.pid == 0) ExitWithMessage(3, "service not running\n");
  int32_t code = kReloadDatabaseCode;
  if (!reloadDatabase && !ParseControlCode(call.vector[2], &code)) return;
  // The other codes arrive as signals that the service does not handle (or
  // that the C library keeps for itself), which would end it at once.
  if (code < kFirstControlCode || code > kLastControlCode) {
    ExitWithMessage(-1, "control code %d not sent: the service takes the codes %d to %d\n", code, kFirstControlCode,
                    kLastControlCode);
  }
  int signal = code - kControlCodeOffset;
  if (kill(call.pid, signal) != 0) {
    ExitWithMessage(-1, "can't send control code %d (signal %d) to service %s (pid %u): %s\n", code, signal,
                    call.service.name.c_str(), static_cast<unsigned>(call.pid), strerror(errno));
  }
  ExitWithMessage(0, "command was send\n");
}

}  // namespace

void RunServiceCommand(CQvServiceMain& service, int count, char** vector) {
  Invocation call{service, count, vector, 0, std::vector<char*>(vector, vector + count)};
  TakeServiceName(service, call.count, vector);
  call.pid = FindService(service.name);
  int titleCount = static_cast<int>(call.titleVector.size());

  if (IsCommand(call, "-restart")) StopService(call, true);
  if (IsCommand(call, "-remove")) {
    RemoveService(service.name);
    StopService(call, false);
  }
  if (IsCommand(call, "-stop")) StopService(call, false);
  bool install = IsCommand(call, "-install");
  if (install || IsCommand(call, "-start")) {
    if (call.pid != 0) {
      ExitWithMessage(0, "service %s already run (pid = %u)\n", service.name.c_str(), static_cast<unsigned>(call.pid));
    }
    StartService(service, install, false);
  }
  if (IsCommand(call, "-watchdog")) RunWatchdogProcess(service, call.pid, titleCount, call.titleVector.data());
  if (IsCommand(call, "-service")) {
    RunServiceProcess(service, titleCount, call.titleVector.data());
    return;
  }
  if (IsCommand(call, "-status")) ReportStatus(call);
  if (IsCommand(call, "-control") && call.count >= 3) SendControlCode(call, false);
  if (IsCommand(call, "-reloadvdb")) SendControlCode(call, true);
}
