/*
 * Runs the external updater on a schedule: Execute waits for the time WaitBeforeUpdate works out
 * from nextUpdate, then UpdateCycle builds the command line once and runs the updater one or more
 * times under the engine mutex. WatchUpdater turns each run into a result code, Report acts on it,
 * and RecordSuccess moves nextUpdate ahead, which sets the next wait. nextUpdate is the only
 * schedule state the cycles share.
 */
#include "threads/auto_update_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

#include "config/server_config.h"
#include "engine/engine_ref.h"
#include "log/log_channel.h"
#include "service/child_process.h"
#include "support/halvex.h"
#include "threads/run_flags.h"

CAutoUpdateThread g_updateThread;

namespace {

constexpr int kMaxRunsPerCycle = 100;
constexpr char kUpdaterName[] = "bin/sentupd_fbsdx64";

// Wall-clock Unix seconds, the same unit nextUpdate holds.
uint64_t Now() { return static_cast<uint64_t>(time(nullptr)); }

// A path that double quotes keep together as one argument: no double quote
// (which would end the quoted stretch) and no control character.
bool Quotable(const std::string& path) {
  for (unsigned char c : path) {
    if (c == '"' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

CAutoUpdateThread::~CAutoUpdateThread() { Stop(); }

bool CAutoUpdateThread::UpdaterCommandLine(std::string* line) {
  std::string updater = g_serverConfig.base_dir;
  // The separator is added only when missing, so "/opt/s" and "/opt/s/" give the same updater
  // path; an empty base_dir gives "/bin/sentupd_fbsdx64".
  if (updater.empty() || updater.back() != '/') updater += '/';
  updater += kUpdaterName;
  const std::string& configPath = g_serverConfig.config_path;
  if (!Quotable(updater)) {
    LogWrite(LOG_ERROR, "Update: the base folder holds a double quote or a control character; no update.");
    return false;
  }
  if (!Quotable(configPath)) {
    LogWrite(LOG_ERROR, "Update: the configuration path holds a double quote or a control character; no update.");
    return false;
  }
  *line = "\"" + updater + "\" -update -dontreload";
  // An empty config path leaves out the -jsoncfg option entirely.
  if (!configPath.empty()) *line += " -jsoncfg \"" + configPath + "\"";
  return true;
}

void CAutoUpdateThread::Execute() {
  for (;;) {
    if (terminateRequested.load() != 0) return;
    if (Wait(stopEvent, WaitBeforeUpdate()) == kWaitSignalled) return;
    LogWrite(LOG_DEBUG, "Trying to start update.");
    UpdateCycle();
  }
}

uint32_t CAutoUpdateThread::WaitBeforeUpdate() {
  uint64_t next = nextUpdate.load();
  if (next == 0) {
    if (updateForced.load() == 0) return updateIntervalSeconds * 1000;
    // The value 1 is already in the past, so after a failed forced cycle every later wait returns
    // 0 and only failurePauseMs spaces the retries.
    nextUpdate.store(1);
    return 0;
  }
  uint64_t now = Now();
  if (next <= now) return 0;
  // Kept below kWaitForever, which would never end.
  uint64_t waitMs = (next - now) * 1000;
  // For example, next - now = 5 gives 5000 ms.
  return waitMs < kWaitForever ? static_cast<uint32_t>(waitMs) : kWaitForever - 1;
}

void CAutoUpdateThread::UpdateCycle() {
  // Running before forced is cleared: a waiter never sees both clear while
  // this update is still to come.
  updaterRunning.exchange(1);
  updateForced.exchange(0);
  std::unique_lock<std::mutex> engineLock(engineMutex);

  std::string line;
  bool started = UpdaterCommandLine(&line);
  int code = 0;
  bool engineChanged = false;
  // When the command line could not be built, started is false and the loop body never runs.
  for (int runs = 1; started; ++runs) {
    started = RunUpdater(line, &code);
    if (!started) break;
    Report(code, engineLock);
    // Kept across runs, because a later run in the same cycle may return 0 after an earlier one
    // returned 3 or 4.
    if (code == 3 || code == 4) engineChanged = true;
    if (code <= 0 || runs == kMaxRunsPerCycle) break;
  }

  updaterRunning.exchange(0);
  // Released before the callback so that the callback and the run loop can take the engine mutex.
  engineLock.unlock();
  if (engineChanged && engineUpdated) engineUpdated();
  if (!started || code < 0) Wait(stopEvent, failurePauseMs);
}

bool CAutoUpdateThread::RunUpdater(const std::string& line, int* code) {
  LogWrite(LOG_DEBUG, "Starting update.");
  // The line holds paths: an argument, never the format.
  int64_t child = SpawnProcess(0, SPAWN_CHILD_PID, "%s", line.c_str());
  // A returned value of 0 or below counts as no process.
  if (child <= 0) return false;
  *code = WatchUpdater(static_cast<pid_t>(child));
  return true;
}

int CAutoUpdateThread::WatchUpdater(pid_t child) {
  for (;;) {
    int status = 0;
    pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (!WIFEXITED(status)) return -1;
      // The int8_t cast makes statuses 128 to 255 negative, so 255 reads as -1 and 254 as -2. Both
      // lead to the failure pause.
      return static_cast<int8_t>(WEXITSTATUS(status));
    }
    // 0 means the child is still running; below 0 means the wait failed.
    if (ended < 0) return -1;
    if (Wait(stopEvent, pollIntervalMs) == kWaitSignalled) {
      // A service stopped by command leaves the updater to finish its work.
      if (serviceStopRequested.load() == 0) kill(child, SIGTERM);
      return kUpdateShutdownCode;
    }
  }
}

void CAutoUpdateThread::Report(int code, std::unique_lock<std::mutex>& engineLock) {
  if (code == 3 || code == 4) {
    engineLock.unlock();
    // This only gives a waiting thread a chance to take the mutex; it does not ensure the run loop
    // gets it first.
    std::this_thread::yield();
    engineLock.lock();
  }
  if (code == 0 || code == 3 || code == 4) {
    RecordSuccess();
    LogWrite(LOG_DEBUG, "Update: Everything is up to date");
  } else if (code == kUpdateShutdownCode) {
    LogWrite(LOG_ERROR, "Update: Shutdown requested.");
  } else {
    LogWrite(LOG_ERROR, "Update failed with error-code %d.", code);
  }
}

void CAutoUpdateThread::RecordSuccess() {
  uint64_t next = Now() + updateIntervalSeconds;
  const std::string& vdbPath = g_serverConfig.vdb_path;
  struct stat info;
  // stat follows symlinks, so a link to a regular file is dated through to its target.
  if (!vdbPath.empty() && stat(vdbPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    // The database counts as current until the next regular update.
    timespec times[2] = {};
    // Leaves the access time unchanged; the zeroed tv_nsec gives a modification time in whole
    // seconds.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(next);
    utimensat(AT_FDCWD, vdbPath.c_str(), times, 0);
  }
  nextUpdate.store(next);
}
