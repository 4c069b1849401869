/*
 * Starts and supervises the servers the benchmarks measure. Each peer gets a temporary folder,
 * free loopback ports, a generated configuration and a child process that leads its own process
 * group; the caller polls that child until it answers. Group ids and folder paths go into fixed
 * slot tables. The fatal-signal handler reads those tables to kill the groups and rm the folders
 * before it re-raises the signal. The Try* starters return null with a reason and report whether
 * the child exited, and WithRetries uses that to retry with new ports. The rest reads /proc
 * figures, runs programs for their output, encodes databases and loads the staged engine into this
 * process.
 */
#include "bench/bench_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "bench/clamd_load.h"
#include "tools/engine/sig_matcher.h"
#include "tools/engine/vdb_format.h"

namespace {

// Process groups of the children still running and temporary folders not
// yet removed, for the fatal-signal handler; written by the main thread
// only. A folder slot is marked in use only once its path is whole.
constexpr int kMaxSlots = 64;
constexpr char kFolderPrefix[] = "/tmp/sentaur-bench-";
// With the 19-character prefix this is 25, so each row of g_folders holds 26 bytes with the
// terminator; RememberFolder skips a path of any other length.
constexpr size_t kFolderLength = sizeof kFolderPrefix - 1 + 6;  // the mkdtemp pattern's length
// Zero marks a free slot; a used slot holds a child's pid, which is also its group id because each
// child calls setpgid(0, 0).
volatile sig_atomic_t g_groups[kMaxSlots];
char g_folders[kMaxSlots][kFolderLength + 1];
// Set only after the path in the same row is complete, so the handler never reads a half-copied
// path.
volatile sig_atomic_t g_folderInUse[kMaxSlots];

// Kills the children, removes the folders (rm, as fork and execve are
// what a signal handler may call), then dies of the signal.
void CleanUpAndDie(int signal) {
  for (int i = 0; i < kMaxSlots; ++i) {
    // A negative pid signals the whole group, which includes any workers the leader forked.
    if (g_groups[i] > 0) kill(-static_cast<pid_t>(g_groups[i]), SIGKILL);
  }
  for (int i = 0; i < kMaxSlots; ++i) {
    // Only paths that start with the prefix are passed to rm -rf; other slots are skipped.
    if (g_folderInUse[i] == 0 || strncmp(g_folders[i], kFolderPrefix, sizeof kFolderPrefix - 1) != 0) continue;
    // fork and execve are used because std::filesystem is not callable from a signal handler;
    // execve does not search PATH, hence the absolute /bin/rm and the empty environment.
    pid_t pid = fork();
    if (pid == 0) {
      char rm[] = "rm", force[] = "-rf";
      char* argv[] = {rm, force, g_folders[i], nullptr};
      char* envp[] = {nullptr};
      execve("/bin/rm", argv, envp);
      // _exit keeps a child whose exec failed from continuing the handler's loop or running exit
      // handlers.
      _exit(127);
    }
    // Waiting for rm means the folder is gone before the process dies.
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  ::signal(signal, SIG_DFL);
  // Restoring the default action and re-raising ends the process with the signal's own status, as
  // if no handler had run.
  raise(signal);
}

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE};

void SetFatalHandlers() {
  // Handlers are installed once, lazily from RememberGroup or RememberFolder, so a program that
  // starts no child or folder keeps the default handlers.
  static bool set = false;
  if (set) return;
  for (int fatal : kFatalSignals) signal(fatal, CleanUpAndDie);
  set = true;
}

void RememberGroup(pid_t group) {
  SetFatalHandlers();
  // When all 64 slots are in use the group is not recorded, and the handler will not kill it.
  for (int i = 0; i < kMaxSlots; ++i) {
    if (g_groups[i] == 0) {
      g_groups[i] = group;
      return;
    }
  }
}

void ForgetGroup(pid_t group) {
  for (int i = 0; i < kMaxSlots; ++i) {
    // Clears every slot that holds the pid, not only the first.
    if (g_groups[i] == group) g_groups[i] = 0;
  }
}

void RememberFolder(const std::string& path) {
  // A path of another length would not fit the slot and is not recorded.
  if (path.size() != kFolderLength) return;
  SetFatalHandlers();
  for (int i = 0; i < kMaxSlots; ++i) {
    if (g_folderInUse[i] == 0) {
      // Copies kFolderLength + 1 bytes so the terminator comes along.
      memcpy(g_folders[i], path.c_str(), kFolderLength + 1);
      // The fence keeps the compiler from moving the flag store ahead of the memcpy, as seen from
      // a handler on this thread.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      g_folderInUse[i] = 1;
      return;
    }
  }
}

void ForgetFolder(const std::string& path) {
  for (int i = 0; i < kMaxSlots; ++i) {
    // Compares against the slot as a C string; a path recorded twice is cleared in both slots.
    if (g_folderInUse[i] != 0 && path == g_folders[i]) g_folderInUse[i] = 0;
  }
}

// The last lines of a log, for a start that failed.
std::string Tail(const std::string& path) {
  std::string text = ReadFile(path);
  // A 1000-byte log gives "..." followed by its bytes 400 to 999.
  if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
  return text;
}

bool ProgramExists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Waits until ready() holds, the child ends, or the deadline passes.
bool WaitReady(ChildProcess* child, int timeoutMs, const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checking Running first ends the wait at once when the child has exited, and the caller then
    // reports it as ended rather than as too slow.
    if (!child->Running()) return false;
    if (ready()) return true;
    // Polls every 50 ms, so a 200 ms deadline allows about four checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool PortAccepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect to loopback means a listener is there; the connection is closed straight
  // away.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TempFolder::TempFolder() {
  std::string pattern = std::string(kFolderPrefix) + "XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the new folder's path; failure aborts
  // the process.
  if (mkdtemp(pattern.data()) == nullptr) abort();
  path_ = pattern;
  // Recorded so a fatal signal still removes the folder.
  RememberFolder(path_);
}

TempFolder::~TempFolder() {
  // Taken out of the table before removal, so a signal arriving during remove_all does not run rm
  // on the same folder as well.
  ForgetFolder(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& relative, const std::string& text) const {
  std::string path = path_ + "/" + relative;
  std::error_code ignored;
  // A nested name such as "quorvae7/e7sigs.vdb" gets its quorvae7 folder made first; errors are
  // ignored and show up as a failed open below.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing before the check makes errors from the final flush count toward the result.
  out.close();
  return out ? path : "";
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick an unused port, which getsockname reads back; the port
  // is free only until some other bind takes it.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  // execv takes char*; the pointers stay valid because the child execs before argv can change.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Taken before fork so the child can compare it with getppid after PR_SET_PDEATHSIG.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The benchmark's clean-up is not this process's to do.
    for (int fatal : kFatalSignals) signal(fatal, SIG_DFL);
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, the child has been reparented and no death signal will
    // come, so it exits.
    if (getppid() != parent) _exit(127);
    // O_APPEND lets stdout and stderr share the log without overwriting each other; if the open
    // fails they stay inherited.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard input comes from /dev/null so the child never reads the benchmark's terminal.
    int null = open("/dev/null", O_RDONLY);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (null >= 0) dup2(null, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);  // either side may win the race; both set the same group
  pid_ = pid;
  // pid_ is the group id, because the child leads its own group.
  RememberGroup(pid);
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status;
  // WNOHANG returns the pid only once the child has exited, and that call also reaps it; 0 or an
  // error counts as still running.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    kill(-pid_, SIGKILL);  // what the leader left behind
    ForgetGroup(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Stop(int graceMs) {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  int status;
  // With graceMs 0 the first check finds the deadline passed and kills at once; if the leader was
  // already reaped, waitpid fails and the loop is skipped.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);  // workers of a leader that ended on its own
  ForgetGroup(pid_);
  pid_ = -1;
}

std::string RunForOutput(const std::vector<std::string>& argv, int* status) {
  // The output file lives in a folder that is removed when this function returns, after it has
  // been read.
  TempFolder folder;
  std::string log = folder.path() + "/output";
  ChildProcess child;
  *status = -1;
  if (!child.Start(argv, log)) return "";
  pid_t pid = child.pid();
  int wait;
  // Blocks until the leader ends; death by a signal leaves *status at -1.
  if (waitpid(pid, &wait, 0) == pid) *status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  // The leader is already reaped, so Stop only kills whatever is left in its group and clears the
  // slot.
  child.Stop(0);
  return ReadFile(log);
}

uint64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is in kB, and strtoull skips the spaces and stops at " kB": "VmRSS:   12345 kB"
    // gives 12641280.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

int OpenDescriptors(pid_t pid) {
  DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (folder == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(folder)) {
    // Skips "." and ".."; every other entry is one open descriptor.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count;
}

uint64_t RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Read back so the result is the limit in force even if setrlimit failed.
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// SENTAUR_STAGE_DIR is a string literal from the build, joined here by literal concatenation.
std::string StagedProgram() { return SENTAUR_STAGE_DIR "/bin/sentaur"; }
std::string StagedEngine() { return SENTAUR_STAGE_DIR "/quorvae7/libE7_fbsdx64.so"; }

namespace {

std::unique_ptr<Peer> TryStartService(const ServiceOptions& options, int readyTimeoutMs, std::string* error,
                                      bool* ended) {
  auto peer = std::make_unique<Peer>();
  peer->folder = std::make_unique<TempFolder>();
  const std::string& base = peer->folder->path();
  std::error_code failed;
  std::filesystem::create_directories(base + "/bin", failed);
  std::filesystem::create_directories(base + "/quorvae7", failed);
  std::filesystem::create_directories(base + "/log", failed);
  std::filesystem::create_directories(base + "/srvtmp", failed);
  // Only the copy results decide failure; a folder that could not be made shows up as a copy
  // error.
  std::filesystem::copy_file(StagedProgram(), base + "/bin/sentaur", failed);
  // The engine is copied only when the program copy succeeded.
  if (!failed) std::filesystem::copy_file(StagedEngine(), base + "/quorvae7/libE7_fbsdx64.so", failed);
  if (failed) {
    *error = "cannot copy the staged service: " + failed.message();
    return nullptr;
  }
  peer->folder->Write("quorvae7/e7sigs.vdb", options.database);
  if (!options.storedMatcher.empty()) peer->folder->Write("quorvae7/e7sigs.vdb.matcher", options.storedMatcher);
  peer->clamdPort = FreePort();
  peer->httpPort = FreePort();
  // The same value serves as the command, idle and read timeout.
  std::string timeout = std::to_string(options.timeoutMs);
  peer->folder->Write(
      "conf/sentaur.json",
      R"({"srv_config": {"serve_requests": true, "lame_duck_ms": 0, "clam_iface": "127.0.0.1", "clam_port": )" +
          std::to_string(peer->clamdPort) + R"(, "iface": "127.0.0.1", "port": )" + std::to_string(peer->httpPort) +
          R"(, "threads": )" + std::to_string(options.threads) +
          R"(, "max_connections": )" + std::to_string(options.maxConnections) +
          R"(, "command_timeout_ms": )" + timeout + R"(, "idle_timeout_ms": )" + timeout +
          R"(, "read_timeout_ms": )" + timeout + R"(, "server_tmp_dir": ")" + base + R"(/srvtmp")" +
          R"(, "log": {"global": {"path": "log", "log_to_output": false}})" +
          R"(, "autoupdate": {"enabled": false}}, "init_config": {}})");
  // Captures the child's stdout and stderr, kept apart from the server's own log.
  std::string log = base + "/output.log";
  peer->logPath = base + "/log/splogfile.log";
  // On failure, *ended tells an exited child, such as one whose port was taken, apart from one
  // still running at the deadline.
  if (!peer->process.Start({base + "/bin/sentaur", "-run"}, log) ||
      !WaitReady(&peer->process, readyTimeoutMs, [&] { return PingClamd(peer->clamdPort); })) {
    *ended = !peer->process.Running();
    *error = "the service did not come up: " + Tail(log) + Tail(base + "/log/splogfile.log");
    // Dropping peer stops the process before removing the folder, since Peer declares process
    // after folder.
    return nullptr;
  }
  return peer;
}

std::unique_ptr<Peer> TryStartClamd(const std::string& databaseName, const std::string& databaseText,
                                    uint64_t maxStream, int readyTimeoutMs, std::string* error, bool* ended) {
  const std::string program = "/usr/sbin/clamd";
  if (!ProgramExists(program)) {
    *error = "clamd is not installed (Debian package clamav-daemon)";
    return nullptr;
  }
  auto peer = std::make_unique<Peer>();
  peer->folder = std::make_unique<TempFolder>();
  const std::string& dir = peer->folder->path();
  // The file name's extension tells clamd the database format.
  peer->folder->Write("db/" + databaseName, databaseText);
  std::error_code ignored;
  std::filesystem::create_directories(dir + "/tmp", ignored);
  peer->clamdPort = FreePort();
  // The same byte limit is used for streams, total scan size and file size.
  std::string limit = std::to_string(maxStream);
  // Foreground keeps clamd in the process that was started, so the tracked pid is the server
  // itself.
  std::string config = "Foreground yes\nTCPSocket " + std::to_string(peer->clamdPort) +
                       "\nTCPAddr 127.0.0.1\n"
                       "DatabaseDirectory " + dir + "/db\nTemporaryDirectory " + dir + "/tmp\n"
                       "PidFile " + dir + "/clamd.pid\nLogFile " + dir + "/clamd.log\nLogTime yes\n"
                       "SelfCheck 0\nBytecode no\n"
                       "ScanPE no\nScanELF no\nScanOLE2 no\nScanPDF no\nScanSWF no\nScanXMLDOCS no\n"
                       "ScanHWP3 no\nScanOneNote no\nScanHTML no\nScanMail no\nScanArchive no\n"
                       "ScanImage no\nScanImageFuzzyHash no\nPhishingSignatures no\nPhishingScanURLs no\n"
                       "HeuristicAlerts no\n"
                       "StreamMaxLength " + limit + "\nMaxScanSize " + limit + "\nMaxFileSize " + limit + "\n";
  std::string configPath = peer->folder->Write("clamd.conf", config);
  std::string log = dir + "/output.log";
  peer->logPath = dir + "/clamd.log";
  if (!peer->process.Start({program, "--config-file=" + configPath}, log) ||
      !WaitReady(&peer->process, readyTimeoutMs, [&] { return PingClamd(peer->clamdPort); })) {
    *ended = !peer->process.Running();
    *error = "clamd did not come up: " + Tail(log) + Tail(dir + "/clamd.log");
    return nullptr;
  }
  return peer;
}

std::unique_ptr<Peer> TryStartNginx(int readyTimeoutMs, std::string* error, bool* ended) {
  const std::string program = "/usr/sbin/nginx";
  if (!ProgramExists(program)) {
    *error = "nginx is not installed (Debian package nginx)";
    return nullptr;
  }
  auto peer = std::make_unique<Peer>();
  peer->folder = std::make_unique<TempFolder>();
  const std::string& dir = peer->folder->path();
  peer->httpPort = FreePort();
  std::string temp;
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    // Expands, for example, to "  proxy_temp_path <dir>/proxy;", keeping nginx's temporary files
    // in its own folder.
    temp += std::string("  ") + kind + "_temp_path " + dir + "/" + kind + ";\n";
  }
  // With daemon off the master stays the tracked child, and its workers share its group, so group
  // kills reach them.
  std::string config = "daemon off;\nmaster_process on;\nworker_processes auto;\n"
                       "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n"
                       "events { worker_connections 4096; }\n"
                       "http {\n  access_log off;\n" + temp +
                       "  server {\n    listen 127.0.0.1:" + std::to_string(peer->httpPort) +
                       ";\n    location / { return 200; }\n  }\n}\n";
  std::string configPath = peer->folder->Write("nginx.conf", config);
  std::string log = dir + "/output.log";
  peer->logPath = dir + "/error.log";
  // -p sets the prefix and -e the error log from startup; readiness is a port that accepts
  // connections, since nginx does not speak the clamd protocol.
  if (!peer->process.Start({program, "-p", dir, "-c", configPath, "-e", dir + "/error.log"}, log) ||
      !WaitReady(&peer->process, readyTimeoutMs, [&] { return PortAccepts(peer->httpPort); })) {
    *ended = !peer->process.Running();
    *error = "nginx did not come up: " + Tail(log) + Tail(dir + "/error.log");
    return nullptr;
  }
  return peer;
}

// Another program may take a port between FreePort and the peer's bind: a
// peer that ended during its start is tried again with new ports.
template <typename TryStart>
std::unique_ptr<Peer> WithRetries(TryStart tryStart) {
  // If the first attempt's child exits because its port was taken, a second attempt runs with new
  // ports; a peer, or a child still running at the deadline, ends the loop. After three exits, the
  // last attempt's *error stands.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool ended = false;
    std::unique_ptr<Peer> peer = tryStart(&ended);
    if (peer != nullptr || !ended) return peer;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Peer> StartService(const ServiceOptions& options, int readyTimeoutMs, std::string* error) {
  // The lambda captures by reference, which is sound because WithRetries calls it before
  // StartService returns.
  return WithRetries([&](bool* ended) { return TryStartService(options, readyTimeoutMs, error, ended); });
}

std::unique_ptr<Peer> StartClamd(const std::string& databaseName, const std::string& databaseText,
                                 uint64_t maxStream, int readyTimeoutMs, std::string* error) {
  return WithRetries([&](bool* ended) {
    return TryStartClamd(databaseName, databaseText, maxStream, readyTimeoutMs, error, ended);
  });
}

std::unique_ptr<Peer> StartNginx(int readyTimeoutMs, std::string* error) {
  return WithRetries([&](bool* ended) { return TryStartNginx(readyTimeoutMs, error, ended); });
}

DatabaseFiles EncodeDatabase(const VdbSource& source) {
  DatabaseFiles files;
  files.database = EncodeVdb(source);
  VdbDatabase parsed = {};
  std::unique_ptr<SignatureMatcher> matcher;
  // The bytes just encoded are parsed again so the matcher is built from exactly what the server
  // will load; any failure leaves storedMatcher empty.
  if (ParseVdb(reinterpret_cast<const uint8_t*>(files.database.data()), files.database.size(), &parsed) == kVdbOk &&
      SignatureMatcher::Compile(parsed, &matcher) == kE7Ok) {
    matcher->Store(&files.storedMatcher);
  }
  return files;
}

const E7Functions* EngineWithDatabase(const std::string& vdbPath, std::string* error) {
  // Runs once per process; a failed dlopen or dlsym is kept, so later calls fail the same way. The
  // library is never closed.
  static const E7Functions* engine = [] {
    void* library = dlopen(StagedEngine().c_str(), RTLD_NOW);
    return library != nullptr ? static_cast<const E7Functions*>(dlsym(library, "E8_Functions")) : nullptr;
  }();
  static std::string loaded;
  if (engine == nullptr) {
    *error = "cannot load the staged engine library " + StagedEngine();
    return nullptr;
  }
  if (loaded == vdbPath) return engine;
  // The engine set up for the previous path is shut down before another database is set up.
  if (!loaded.empty()) engine->exit(0, 1);
  // Cleared first so that after a failed setup the next call tries again instead of returning the
  // engine.
  loaded.clear();
  std::string settings = "{\"vdb\":\"" + vdbPath + "\"}";
  int32_t code = engine->initWithSettings(settings.c_str(), 0, 0);
  if (code != kE7Ok) {
    *error = "the engine refused " + vdbPath + " with code " + std::to_string(code);
    return nullptr;
  }
  loaded = vdbPath;
  return engine;
}
