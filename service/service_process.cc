/*
 * Runs the service and watchdog processes. The service shows the title "serv: <name>", turns stop
 * and control signals into Control calls on g_service, may hold a pid file, daemonises, runs Run,
 * then ends the watchdog. The watchdog, titled "watch: <name>", daemonises and polls until no
 * service title is found. It then logs a warning and execs "-start" for the name.
 */
#include "service/service_process.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "service/process_table.h"
#include "support/command_line.h"
#include "support/format.h"
#include "support/module.h"
#include "support/paths.h"
#include "support/platform.h"

namespace {

constexpr int32_t kStopCode = 1;
constexpr size_t kTitleSize = 4096;

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Runs asynchronously on whatever thread receives the signal: it only reads
// the service pointer and calls Control, which merely sets flags.
void ControlSignalHandler(int signal) {
  CQvServiceMain* service = g_service;
  if (service == nullptr) return;
  // Signals at or above kFirstControlSignal map back to control codes by adding
  // kControlCodeOffset; any lower one, such as SIGTERM, becomes kStopCode.
  service->Control(signal >= kFirstControlSignal ? signal + kControlCodeOffset : kStopCode);
}

void InstallControlHandlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = ControlSignalHandler;
  // SA_RESTART lets system calls in Run that a control signal interrupts resume instead of failing
  // with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGQUIT, SIGTERM, SIGINT}) sigaction(signal, &action, nullptr);
  for (int signal = kFirstControlSignal; signal <= kLastControlSignal; ++signal) sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void ShowTitle(const char* prefix, const std::string& name, int titleCount, char** titleVector) {
  char title[kTitleSize];
  FormatToBuffer(title, sizeof title, "%s: %s", prefix, name.c_str());
  SetProcessTitle(titleCount, titleVector, title);
}

PidFile* OpenPidFile(const std::string& name) {
  char path[kTitleSize];
  FormatToBuffer(path, sizeof path, "/var/run/qv%s.pid", name.c_str());
  pid_t runningPid = 0;
  PidFile* file = PidFileOpen(path, 0600, &runningPid);
  if (file != nullptr) return file;
  // EEXIST means another running instance holds the pid file; its pid is reported.
  if (errno == EEXIST) ExitWithMessage(-1, "service is running (pid %u)\n", static_cast<unsigned>(runningPid));
  ExitWithMessage(-1, "Cannot open or create pidfile");
}

// The system logger's name for this program, kept before the title
// overwrites argument 0 (where the C library's default name points).
const char* SaveLogIdentity(const char* programPath) {
  // Static, so the pointer later handed to openlog stays valid after this returns.
  static char identity[kMaxPath];
  const char* slash = strrchr(programPath, '/');
  FormatToBuffer(identity, sizeof identity, "%s", slash != nullptr ? slash + 1 : programPath);
  return identity;
}

}  // namespace

void EndWatchdog(const std::string& name) {
  for (int attempt = 0; attempt < kKillAttempts; ++attempt) {
    pid_t watchdog = FindProcess("watch", name.c_str());
    if (watchdog == 0) return;
    kill(watchdog, SIGKILL);
    SleepMs(kPollIntervalMs);
  }
}

void RunServiceProcess(CQvServiceMain& service, int titleCount, char** titleVector) {
  ShowTitle("serv", service.name, titleCount, titleVector);
  InstallControlHandlers();
  bool keepsPidFile = (service.capabilities & SVC_PIDFILE) != 0;
  PidFile* pidFile = keepsPidFile ? OpenPidFile(service.name) : nullptr;

  // The parent's exit tells a forking service manager that the service is up.
  if (daemon(1, 0) != 0) {
    if (pidFile != nullptr) PidFileRemove(pidFile);
    ExitWithMessage(-1, "Cannot become a daemon");
  }
  // The pid file is opened before daemon so that a conflict still reaches the caller's terminal,
  // and written after it so that it records the daemon's own pid.
  if (pidFile != nullptr) PidFileWrite(pidFile);

  service.Run();

  // Ending the watchdog here keeps it from taking a deliberate end for a crash and starting the
  // service again.
  EndWatchdog(service.name);
  if (pidFile != nullptr) PidFileRemove(pidFile);
}

void RunWatchdogProcess(const CQvServiceMain& service, pid_t servicePid, int titleCount, char** titleVector) {
  const char* identity = SaveLogIdentity(titleVector[0]);
  ShowTitle("watch", service.name, titleCount, titleVector);
  if (daemon(1, 0) != 0) exit(-1);

  const char* name = service.name.c_str();
  char serviceTitle[kTitleSize];
  FormatToBuffer(serviceTitle, sizeof serviceTitle, "serv: %s", name);
  pid_t pid = servicePid;
  while (pid != 0) {
    SleepMs(kWatchIntervalMs);
    // A pid that no longer shows the title leads to a fresh search, which may find a newer service
    // process; the loop ends only when no process titled "serv: <name>" is found.
    if (!ProcessShowsTitle(pid, serviceTitle)) pid = FindProcess("serv", name);
  }

  SleepMs(kWatchIntervalMs);
  openlog(identity, LOG_PID, LOG_USER);
  syslog(LOG_WARNING, "%s:service terminated unexpectedly", name);
  closelog();
  char executable[PATH_MAX];
  if (ModulePath(executable, sizeof executable) == 0) exit(-1);
  execl(executable, executable, "-start", "-sname", name, static_cast<char*>(nullptr));
  exit(-1);
}
