// The automatic update thread: runs the external updater and reads its
// exit code.
//
// The updater is <base_dir>/bin/sentupd_fbsdx64 (base_dir of g_serverConfig).
// Its command line is
//   "<updater>" -update -dontreload [-jsoncfg "<config_path>"]
// with both paths in double quotes, so that blanks in them stay inside one
// argument. A path that holds a double quote or a control character cannot
// be passed that way: the cycle then logs an error at LOG_ERROR, runs no
// updater and pauses as after a failure.
//
// A cycle, repeated until the thread ends:
//   1. End when terminateRequested is set.
//   2. Wait on stopEvent until nextUpdate (at once when it has passed; end
//      when the stop event comes). When nothing is scheduled yet (nextUpdate
//      0): updateForced makes nextUpdate 1 and the update start at once;
//      otherwise the first update waits one regular interval.
//   3. Log "Trying to start update." (LOG_DEBUG), set updaterRunning, then
//      clear updateForced (in that order: whoever waits for an update that
//      it forced never sees both clear before the updater has run), and take
//      the engine mutex.
//   4. Run the updater ("Starting update.", LOG_DEBUG) and poll it every
//      pollIntervalMs. Its exit status read as a signed byte is the result
//      code C; a signal or a failed wait gives -1. When stopEvent comes
//      while it runs, it is sent SIGTERM (left running when
//      serviceStopRequested is set) and C is -999.
//   5. C 0, 3, 4: success. After 3 or 4 the engine mutex is released for a
//      moment so that the run loop can get in. The signature database
//      (vdb_path, when it names an existing regular file) gets the
//      modification time now + updateIntervalSeconds, its access time kept;
//      nextUpdate becomes now + updateIntervalSeconds; "Update: Everything is
//      up to date" (LOG_DEBUG). C -999: "Update: Shutdown requested."
//      (LOG_ERROR). Any other C: "Update failed with error-code %d."
//      (LOG_ERROR).
//   6. C > 0: run the updater again at once, still holding the engine mutex,
//      up to 100 runs in the cycle.
//   7. Clear updaterRunning and release the engine mutex. When a run of the
//      cycle ended with 3 or 4 (new engine files), call engineUpdated. After
//      C < 0 pause failurePauseMs on stopEvent. The cycle ends.
// updaterRunning thus stays set from before updateForced is cleared until
// the cycle's last updater run has ended, the runs again at once included:
// a waiter that sees it clear knows that no run of this cycle is to come.
// When no updater process can be started, the cycle ends as after C < 0,
// without a log line.
// A program that cannot be run at all exits with 255 (service/
// child_process.h), which reads as "Update failed with error-code -1.".
//
// Locks: the engine mutex (engine/engine_ref.h) is held from the first
// updater run of a cycle to its end, except for the moment after codes 3
// and 4 and the pauses; it is taken only through a guard, so a forced end
// of the thread (threads/work_thread.h) releases it.
//
// The updater process is a child of this process: the thread reaps it,
// except after a stop, when it has been sent SIGTERM or left running and
// nothing waits for it any more.
//
// Thread safety: Start, Stop and the settings below belong to the controlling
// thread, which changes the settings only while the thread is not running.
// nextUpdate is written by the body only and may be read from anywhere.
#ifndef SENTAUR_THREADS_AUTO_UPDATE_THREAD_H_
#define SENTAUR_THREADS_AUTO_UPDATE_THREAD_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "threads/work_thread.h"

// The result code of an updater run ended by a stop request.
constexpr int kUpdateShutdownCode = -999;

class CAutoUpdateThread : public CWorkThread {
 public:
  CAutoUpdateThread() = default;
  // Stops a run in progress before the members go.
  ~CAutoUpdateThread() override;

  // The service's pauses; tests shorten them.
  uint32_t updateIntervalSeconds = 600;  // after a success; also the database's date ahead
  uint32_t failurePauseMs = 300000;      // after a negative result or no process
  uint32_t pollIntervalMs = 1000;        // between looks at a running updater

  // Called on this thread, the engine mutex released, after a cycle in
  // which an updater run ended with 3 or 4; a serving run reloads the engine
  // then. Empty: nothing is called. Set while the thread is not running.
  std::function<void()> engineUpdated;

  // Unix seconds of the next scheduled update; 0 when none is scheduled yet.
  std::atomic<uint64_t> nextUpdate{0};

  // Fills *line with the updater's command line from g_serverConfig. False
  // (and an error logged) when a path in it cannot be quoted.
  static bool UpdaterCommandLine(std::string* line);

 protected:
  void Execute() override;

 private:
  // Milliseconds to wait before the next cycle's update.
  uint32_t WaitBeforeUpdate();
  // One cycle's updater runs (steps 3 to 7).
  void UpdateCycle();
  // Starts the updater and watches it: true and the result code, or false
  // when no process could be started.
  bool RunUpdater(const std::string& line, int* code);
  // Polls the updater until it ends or a stop comes; the result code.
  int WatchUpdater(pid_t child);
  // Acts on a result code (step 5 above).
  void Report(int code, std::unique_lock<std::mutex>& engineLock);
  // Dates the signature database and schedules the next update.
  void RecordSuccess();
};

// The process's update thread, started by the run loop when the engine
// cannot be loaded or initialised and automatic update is enabled.
extern CAutoUpdateThread g_updateThread;

#endif  // SENTAUR_THREADS_AUTO_UPDATE_THREAD_H_
