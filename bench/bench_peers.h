// The processes the serving benchmarks measure and compare with: our staged
// service in a temporary base folder, Debian's clamd and nginx, each on a
// loopback port picked free, plus the small pieces around them (temporary
// folders, child processes, the service's memory and descriptors, running a
// program for its output).
//
// Every child runs in its own process group, which the owner kills (SIGTERM,
// then SIGKILL after a grace period) when it is destroyed; a benchmark that
// dies of SIGINT, SIGTERM, SIGABRT or SIGSEGV kills the groups still running
// and removes its temporary folders before it goes, and the kernel kills a
// group leader whose benchmark process disappears any other way
// (PR_SET_PDEATHSIG). Otherwise temporary folders are removed by their
// destructors.
//
// Start functions return null, with the reason in *error, when the program
// is missing or does not come up within its deadline; the benchmark then
// skips the comparison with that reason.
//
// Thread safety: none; the benchmarks start and stop peers from their main
// thread.
#ifndef SENTAUR_BENCH_BENCH_PEERS_H_
#define SENTAUR_BENCH_BENCH_PEERS_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/engine/e7_engine.h"
#include "tools/engine/vdb_writer.h"

// A folder under /tmp, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& path() const { return path_; }
  // Writes text to path()/relative (folders made as needed); returns the
  // full path, or an empty text when the file could not be written.
  std::string Write(const std::string& relative, const std::string& text) const;

 private:
  std::string path_;
};

// A loopback TCP port nobody was listening on a moment ago.
uint16_t FreePort();

// A program started in its own process group with standard output and
// error going to logPath; stopped (the whole group) by the destructor.
class ChildProcess {
 public:
  // False when fork fails; an exec failure shows as an early exit (127).
  bool Start(const std::vector<std::string>& argv, const std::string& logPath);
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  pid_t pid() const { return pid_; }
  // True while the process has not ended (reaps it when it has).
  bool Running();
  // SIGTERM to the group, SIGKILL to what is left after graceMs.
  void Stop(int graceMs = 10000);

 private:
  pid_t pid_ = -1;
};

// Runs argv to its end with the output in the returned text; *status is
// the wait status as exit code, or -1 when it could not run.
std::string RunForOutput(const std::vector<std::string>& argv, int* status);

// VmRSS of a process in bytes; 0 when it cannot be read.
uint64_t ResidentBytes(pid_t pid);
// The whole text of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Descriptors a process has open; -1 when they cannot be listed.
int OpenDescriptors(pid_t pid);

// Raises this process's soft descriptor limit to its hard limit; returns
// the soft limit now in force.
uint64_t RaiseDescriptorLimit();

// A server started for a benchmark, with its folder and the ports it
// listens on (0 when it does not listen there).
struct Peer {
  std::unique_ptr<TempFolder> folder;
  ChildProcess process;
  uint16_t clamdPort = 0;
  uint16_t httpPort = 0;
  std::string logPath;  // the server's own log
};

// Our staged service (`sentaur -run`) in a fresh base folder with the
// staged engine library and the given database bytes (and its stored
// matcher when not empty), serving the clamd protocol and HTTP on loopback.
// Ready once it answers PING.
struct ServiceOptions {
  std::string database;
  std::string storedMatcher;
  int threads = 4;
  uint32_t maxConnections = 1000;
  // Time-outs long enough for connections that stay idle on purpose.
  uint32_t timeoutMs = 600000;
};
std::unique_ptr<Peer> StartService(const ServiceOptions& options, int readyTimeoutMs, std::string* error);

// Debian's clamd with one database file (its name decides the format, for
// example "bench.ndb") in its own database folder, its file parsers off
// (archives, executables, documents, mail, HTML and images are scanned as
// plain bytes), no bytecode, no self-check, streams up to maxStream bytes;
// clamd itself never updates. Ready once it answers PING; loading a large
// database takes a while, hence the caller's deadline.
std::unique_ptr<Peer> StartClamd(const std::string& databaseName, const std::string& databaseText,
                                 uint64_t maxStream, int readyTimeoutMs, std::string* error);

// Debian's nginx answering every request with `return 200;` on HTTP, with
// its pid file, logs and temporary folders in its own folder, Debian's
// default worker count. Ready once the port accepts.
std::unique_ptr<Peer> StartNginx(int readyTimeoutMs, std::string* error);

// Where the build put the staged service and engine library.
std::string StagedProgram();
std::string StagedEngine();

// A signature database for the reference engine and its stored matcher
// (empty when the matcher could not be compiled or stored; the engine then
// compiles it at its start).
struct DatabaseFiles {
  std::string database;
  std::string storedMatcher;
};
DatabaseFiles EncodeDatabase(const VdbSource& source);

// The staged engine library loaded into this process and initialised with
// the database file at vdbPath (one engine per process: a different path
// shuts the loaded one down first). Null, with the reason in *error, when
// the library or the database cannot be loaded.
const E7Functions* EngineWithDatabase(const std::string& vdbPath, std::string* error);

#endif  // SENTAUR_BENCH_BENCH_PEERS_H_
