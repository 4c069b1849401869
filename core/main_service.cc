#include "core/main_service.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "config/process_flags.h"
#include "config/program_version.h"
#include "config/server_config.h"
#include "core/request_serving.h"
#include "core/serve_requests.h"
#include "core/signal_thread.h"
#include "engine/engine_info.h"
#include "engine/engine_ref.h"
#include "engine/scan_e8.h"
#include "log/log_channel.h"
#include "support/format.h"
#include "support/halvex.h"
#include "support/module.h"
#include "support/paths.h"
#include "support/text.h"
#include "threads/auto_update_thread.h"
#include "threads/run_flags.h"
#include "threads/trim_thread.h"

MainService g_mainService;
CQvServiceMain* g_service = nullptr;

const char kCopyrightLine[] = "Copyright - 2026 The sentaur developers\n";

namespace {

// The wait for the updater: at most 119 one-second waits on its done event.
constexpr uint32_t kUpdateWaits = 119;
constexpr uint32_t kUpdateWaitMs = 1000;
constexpr useconds_t kUpdateTakePause = 200000;
constexpr uint32_t kUpdateStopTimeoutMs = 60000;
constexpr uint32_t kTrimStopTimeoutMs = 120000;

// Arguments of the flush at shutdown: the reason and its time-out.
constexpr uint32_t kFlushReason = 11;
constexpr uint32_t kFlushTimeoutMs = 120000;

// An owned wide text (null, the shared empty text or a heap block), freed
// when it goes out of scope.
struct OwnedWide {
  OwnedWide() = default;
  OwnedWide(const OwnedWide&) = delete;
  OwnedWide& operator=(const OwnedWide&) = delete;
  ~OwnedWide() { FreeWide(&text); }
  wchar_t* text = SharedEmptyWide();
};

// The folder the engine library is loaded from: quorvae7 in the base folder
// when the executable lies in a bin/ folder, else the executable's own
// folder. Written into folder (PATH_MAX code points); both are as long as
// the executable's path allows, never cut short.
void ChooseEngineFolder(wchar_t* folder) {
  char chosen[PATH_MAX] = "";
  if (g_serverConfig.bin_layout) {
    FormatToBuffer(chosen, sizeof chosen, "%squorvae7", g_serverConfig.base_dir.c_str());
  } else if (ModulePath(chosen, sizeof chosen) != 0) {
    char* cut = strrchr(chosen, '/');
    char* backslash = strrchr(chosen, '\\');
    if (backslash != nullptr && (cut == nullptr || backslash > cut)) cut = backslash;
    if (cut != nullptr) *cut = '\0';
  }
  Utf8ToWide(folder, PATH_MAX, chosen);
}

// Waits until the update thread's updater has finished, at most 119
// seconds, then stops the thread. A stop command ends the wait early. The
// update thread clears updaterRunning before its body can return, and never
// sets it without a run, so the flag alone tells when the wait is over.
void AwaitUpdater() {
  for (uint32_t wait = 0; wait < kUpdateWaits; ++wait) {
    Handle done = g_updateThread.DoneEvent();
    // An update the thread has not taken yet counts as running, so a slow
    // start of the thread does not end the wait before it began.
    bool updating = updaterRunning.load() != 0 || updateForced.load() != 0;
    if (serviceStopRequested.load() != 0 || !updating || done == nullptr) break;
    if (Wait(done, kUpdateWaitMs) == kWaitSignalled) {
      g_updateThread.Join();
      break;
    }
  }
  g_updateThread.stopTimeout = kUpdateStopTimeoutMs;
  g_updateThread.Stop();
}

// Asks for an update; with automatic update on, starts the update thread
// and waits for its updater.
void WaitForUpdate() {
  updateForced.exchange(1);
  if (g_serverConfig.autoupdate_enabled) {
    g_updateThread.Start();
    if (updateForced.load() != 0) usleep(kUpdateTakePause);
  }
  AwaitUpdater();
}

// Creates, loads and binds the engine. On failure logs why, and returns an
// empty reference. REQUIRES: the engine mutex is held by lock, which is
// released before the failure is logged.
EngineRef LoadEngine(std::unique_lock<std::mutex>& lock) {
  wchar_t folder[PATH_MAX];
  ChooseEngineFolder(folder);
  CScanE8* engine = new CScanE8;
  engine->SetFolder(folder);
  engine->SetFileName(kEngineLibraryName);
  engine->loadInPlace = !g_serverConfig.binaryupdate;
  if (engine->Load() && engine->handle != nullptr && engine->BindTable()) return EngineRef::Wrap(engine);

  OwnedWide error;
  FormatAllocW(&error.text, L"%s", engine->lastError);
  delete engine;
  lock.unlock();
  LogWrite(LOG_ERROR, "Load E7 %S failed!", folder);
  LogWrite(LOG_ERROR, "%S", error.text);
  return EngineRef();
}

// Initialises the engine with the scan settings. REQUIRES: the engine mutex
// is held.
bool InitialiseEngine(const EngineRef& engine, OwnedWide* error) {
  EngineRef copy = engine;
  return InitEngine(copy, &error->text, g_serverConfig.scan_config_text.c_str());
}

// Logs the database line: its date in local time, build and the engine's
// version; the empty text when the database information cannot be read.
void LogDatabaseLine(const EngineRef& engine) {
  char line[160] = "";
  E8VdbInfo info;
  if (ReadVdbInfo(engine->Entry<E8GetVdbInfoFn>(kE8GetVdbInfo), &info)) {
    auto getVersion = engine->Entry<E8GetVersionFn>(kE8GetVersion);
    uint32_t version = getVersion != nullptr ? getVersion() : 0;
    VdbTime local = VdbLocalTime(info);
    FormatToBuffer(line, sizeof line, "VDB: %.2d.%.2d.%.4d %.2d:%.2d:%.2d (%u) E7: %d.%d.%d.%d",
                   static_cast<int>(local.day), static_cast<int>(local.month), static_cast<int>(local.year),
                   static_cast<int>(local.hour), static_cast<int>(local.minute), static_cast<int>(local.second),
                   info.build, static_cast<int>(version >> 24), static_cast<int>(version >> 16 & 0xFF),
                   static_cast<int>(version >> 8 & 0xFF), static_cast<int>(version & 0xFF));
  }
  LogWrite(LOG_INFO, "%s", line);
}

// Prints the answer to -version / -vdbver and ends the run with result 0.
[[noreturn]] void AnswerVersionQuery() {
  EngineRef engine = CurrentEngine();
  if (engine) {
    if (g_processFlags.version) {
      char version[kEngineVersionTextSize];
      FormatEngineVersion(engine->Entry<E8GetVersionFn>(kE8GetVersion), version);
      printf("         Engine version: %s\n", version);
    }
    char vdb[kVdbInfoTextSize];
    if (FormatVdbInfo(engine->Entry<E8GetVdbInfoFn>(kE8GetVdbInfo), vdb)) printf("         %s\n", vdb);
  }
  printf("\n");
  // The answer shows before the engine is released, which may print too.
  fflush(stdout);
  throw 0;
}

// Tells the engine to flush its quality reports before it goes.
void FlushEngine() {
  EngineRef engine = CurrentEngine();
  if (!engine) return;
  auto flush = engine->Entry<E8SigQAFlushFn>(kE8SigQAFlush);
  if (flush != nullptr) flush(0, kFlushReason, kFlushTimeoutMs);
}

// Asks the engine loaded in place to read its database again: a second copy
// of that library cannot be loaded beside it. REQUIRES: the engine mutex is
// held.
void ReloadDatabaseInPlace() {
  LogWrite(LOG_INFO, "Engine loaded in place: reloading its database");
  EngineRef engine = CurrentEngine();
  auto reloadVdb = engine ? engine->Entry<E8ReloadVdbFn>(kE8ReloadVdb) : nullptr;
  if (reloadVdb == nullptr) {
    LogWrite(LOG_ERROR, "Reload failed, the current engine goes on: no engine to reload");
    return;
  }
  int32_t code = reloadVdb(0);
  if (code != 0) {
    LogWrite(LOG_ERROR, "Reload failed, the current engine goes on: database reload error %d", static_cast<int>(code));
    return;
  }
  LogWrite(LOG_INFO, "Reloaded E7 database successfully!");
  LogDatabaseLine(engine);
}

}  // namespace

void ReloadEngine() {
  std::unique_lock<std::mutex> lock(engineMutex);
  LogWrite(LOG_INFO, "Reloading E7...");
  if (!g_serverConfig.binaryupdate) {
    ReloadDatabaseInPlace();
    return;
  }
  EngineRef engine = LoadEngine(lock);
  if (!engine) {
    LogWrite(LOG_ERROR, "Reload failed, the current engine goes on");
    return;
  }
  OwnedWide error;
  bool ready = InitialiseEngine(engine, &error);
  lock.unlock();
  if (!ready) {
    LogWrite(LOG_ERROR, "Reload failed, the current engine goes on: %S", error.text);
    return;
  }
  // Scans running on the old engine keep it until they end; the last of
  // their references releases it.
  PublishEngine(engine);
  LogWrite(LOG_INFO, "Loaded E7 successfully!");
  LogDatabaseLine(engine);
}

void MainService::Control(int32_t code) {
  switch (code) {
    case 1:
    case 5:
      unloadRequested.exchange(1);
      break;
    case 131:
      reloadRequested.exchange(1);
      break;
    case 132:
      result = 1;
      unloadRequested.exchange(1);
      break;
    case 135:
      result = 0;
      serviceStopRequested.exchange(1);
      unloadRequested.exchange(1);
      break;
    default:
      return;
  }
  ForwardToSignalThread(SIGTERM);
}

void MainService::Run() {
  try {
    RunLoop();
  } catch (int code) {
    result = code;
    ClearCurrentEngine();
  }
}

void MainService::RunLoop() {
  char banner[80];
  FormatToBuffer(banner, sizeof banner, "QUORVA - %S V%u.%02u.%02u (%s)\n", L"SENTAUR", kProgramVersionMajor,
                 kProgramVersionMinor, kProgramVersionPatch, "FREEBSD");
  // Shown at once, before the engine load, which may take its time.
  fputs(banner, stdout);
  fflush(stdout);
  // Requests noted by an earlier run in this process are not this run's.
  ClearServeRequests();
  if (!StartSignalThread()) {
    result = 3;
    return;
  }
  InstallForwardingHandler();
  LogWrite(LOG_INFO, "Starting sentaur_fbsdx64 V%u.%02u.%02u", kProgramVersionMajor, kProgramVersionMinor,
           kProgramVersionPatch);

  if (!StartEngine()) {
    result = 3;
    return;
  }

  if (g_processFlags.version || g_processFlags.databaseVersion) AnswerVersionQuery();
  g_trimThread.Start();
  fputs(kCopyrightLine, stdout);
  fflush(stdout);

  if (g_serverConfig.serve_requests) {
    // While serving, updates come on the update thread's schedule, and new
    // engine files are taken up by a reload.
    if (g_serverConfig.autoupdate_enabled) {
      g_updateThread.engineUpdated = NoteReloadRequest;
      g_updateThread.Start();
    }
    // Serves until stopped; a stop leaves result as the stop command set it.
    if (!ServeUntilStopped([] { ReloadEngine(); })) result = 3;
  } else if (g_serverConfig.port != 0 || g_serverConfig.clam_port != 0) {
    // Without serving, a configured listener cannot be served, and the run
    // goes straight on to its shutdown.
    LogWrite(LOG_INFO, "Epoll not supported :(");
    result = 3;
  }

  FlushEngine();
  g_trimThread.stopTimeout = kTrimStopTimeoutMs;
  g_trimThread.Stop();
  AwaitUpdater();
  LogWrite(LOG_INFO, "Quitting!");
  ClearCurrentEngine();
}

bool MainService::StartEngine() {
  std::unique_lock<std::mutex> lock(engineMutex);
  EngineRef engine = LoadEngine(lock);
  if (!engine) {
    WaitForUpdate();
    return false;
  }
  // Let a thread that waits for the mutex (the updater) have its turn.
  lock.unlock();
  lock.lock();

  OwnedWide error;
  bool ready = InitialiseEngine(engine, &error);
  lock.unlock();
  if (!ready) {
    LogWrite(LOG_ERROR, "Init E7 failed!");
    LogWrite(LOG_ERROR, "%S", error.text);
    WaitForUpdate();
    updateForced.exchange(0);
    if (!g_serverConfig.autoupdate_enabled) return false;
    lock.lock();
    ready = InitialiseEngine(engine, &error);
    lock.unlock();
    if (!ready) {
      LogWrite(LOG_ERROR, "Init E7 failed after update!");
      LogWrite(LOG_ERROR, "%S", error.text);
      return false;
    }
  }

  PublishEngine(engine);
  LogWrite(LOG_INFO, "Loaded E7 successfully!");
  LogDatabaseLine(engine);
  return true;
}
