// Serving requests: whole-program runs of the staged executable with
// serve_requests on and the clamd protocol on a free loopback port, spoken
// to over raw sockets while the run serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/server_config.h"
#include "core/main_service.h"
#include "core/request_serving.h"
#include "core/serve_requests.h"
#include "core/signal_thread.h"
#include "log/log_channel.h"
#include "tests/common/antivirus_test_file.h"
#include "tests/common/expect_in_order.h"
#include "tests/common/wait_until.h"
#include "threads/run_flags.h"
#include "tests/common/run_program.h"
#include "tests/core/staged_base.h"

namespace {

// A loopback socket bound to a port the kernel picked; listening when asked.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (listening) listen(fd_, 1);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { Close(); }
  // Sets fd_ to -1 after closing, so the destructor that follows an explicit Close does not close
  // the descriptor a second time.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  // -1 means no descriptor is open.
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port that was free a moment ago.
uint16_t FreePort() { return LoopbackSocket(false).port(); }

// Sends request to 127.0.0.1:port and reads the reply up to its first end
// character (NUL, left out; '}' for a JSON body, kept), or to the end;
// "connect failed" when nobody listens.
std::string Ask(uint16_t port, const std::string& request, char end = '\0') {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A 60-second receive timeout bounds the byte loop below when the server neither replies nor
  // closes: recv then returns -1 and the reply read so far is returned.
  timeval timeout = {60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection returns a fixed text instead of failing, so an expectation on the reply
  // shows what went wrong.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "connect failed";
  }
  // MSG_NOSIGNAL keeps a server that has already closed from raising SIGPIPE in the test process.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char c;
  // Reads one byte at a time so nothing past the end character is taken. A NUL always stops the
  // loop and is left out, before the end check is reached. Another end character is appended and
  // then stops the loop. For example, with '}' an HTTP reply ends at the closing brace of its
  // body. With an end that never comes, the loop runs until close or timeout.
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\0') break;
    reply += c;
    if (c == end) break;
  }
  close(fd);
  return reply;
}

// The "z" prefix and trailing NUL give the NUL-terminated command form, whose replies end in a NUL
// that Ask stops on by default.
std::string Command(const std::string& name) { return "z" + name + std::string(1, '\0'); }

// zINSTREAM with content in one chunk, then the end chunk.
std::string Instream(const std::string& content) {
  // Layout: command, a 4-byte big-endian length, the bytes, then four zero bytes as the
  // zero-length chunk that ends the stream. For example, "x" becomes "zINSTREAM\0", 00 00 00 01,
  // "x", 00 00 00 00.
  std::string request = Command("INSTREAM");
  uint32_t length = htonl(static_cast<uint32_t>(content.size()));
  request.append(reinterpret_cast<const char*>(&length), 4);
  request += content;
  request.append(4, '\0');
  return request;
}

class ServeRunTest : public testing::Test {
 protected:
  // Each test starts with the reference engine and database staged and a config serving clamd on a
  // fresh port. Tests needing other settings call WriteServeConfig again, which overwrites the
  // file.
  void SetUp() override {
    base_.InstallEngine(ReferenceEngine());
    base_.InstallDatabase();
    WriteServeConfig(FreePort());
  }

  // The clamd protocol on port; HTTP too when httpPort is not 0; extra
  // settings ("key": value, ...) go first in srv_config.
  void WriteServeConfig(uint16_t port, uint16_t httpPort = 0, const std::string& extra = "") {
    // port_ is kept so Listening() and every Ask use the port this config names.
    port_ = port;
    // The HTTP keys are written only when httpPort is not 0, so by default the run has no HTTP
    // listener.
    std::string http =
        httpPort == 0 ? "" : R"("iface": "127.0.0.1", "port": )" + std::to_string(httpPort) + ", ";
    std::filesystem::create_directories(base_.File("conf"));
    // lame_duck_ms 0 is written only when extra does not set it, so the key never appears twice
    // and a stop goes straight on by default. Debug logging puts the request lines in the output,
    // and both logs go under "log", read later as log/sentaur.log.
    std::ofstream(base_.File("conf/sentaur.json"))
        << R"({"srv_config": {"serve_requests": true, )"
        << (extra.find("lame_duck_ms") == std::string::npos ? R"("lame_duck_ms": 0, )" : "") << extra << http
        << R"("clam_iface": "127.0.0.1", "clam_port": )" << port
        << R"(, "threads": 2, "log": {"debug": true, "global": {"path": "log", "log_to_output": true},)"
        << R"( "scan": {"path": "log"}}},)"
        << R"( "init_config": {}})";
  }

  // The line printed once the clamd listener is up; tests use it as the cue to start sending
  // requests.
  std::string Listening() const { return "Listening on 127.0.0.1:" + std::to_string(port_) + " (clamd)"; }

  // Builds a database of the given build number with the test file's
  // signature into the base folder, replacing the staged one.
  void BuildDatabase(int build) {
    // The build number and the date and time lines written here show up in the VERSION reply after
    // a reload, as the reload tests expect. The built file replaces the database path the engine
    // reads.
    std::string source = base_.File("sigs.txt");
    std::ofstream(source) << "date 2025-02-01\ntime 10:00:00\nbuild " << build
                          << "\nStandard-Test-File body 0 "
                             "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d"
                             "414e544956495255532d544553542d46494c452124482b482a\n";
    ASSERT_EQ(RunProgram(VDBTOOL_PATH, {VDBTOOL_PATH, "build", source, base_.File("quorvae7/e7sigs.vdb")}).status, 0);
  }

  // The staged tree the run uses; File() gives paths inside it.
  StagedBase base_;
  uint16_t port_ = 0;
};

// Run takes pairs of an output text and an action given the run's pid, and stepsDone counts the
// actions that ran.
TEST_F(ServeRunTest, ServesUntilSigtermThenShutsDownWithStatusZero) {
  uint16_t httpPort = FreePort();
  WriteServeConfig(port_, httpPort);
  const std::string httpListening = "Listening on 127.0.0.1:" + std::to_string(httpPort) + " (HTTP)";
  std::string ping, found, clean, version, health;
  // All requests wait for the HTTP listening line, which the output shows after the clamd one, so
  // both listeners are up. SIGTERM comes last, and with lame_duck_ms 0 the run goes straight to
  // its normal shutdown.
  ProgramResult result = base_.Run({"-run"}, {{httpListening, [&](pid_t pid) {
                                                 health = Ask(httpPort, "GET /health HTTP/1.1\r\nHost: t\r\n"
                                                                        "Connection: close\r\n\r\n",
                                                              '}');
                                                 ping = Ask(port_, Command("PING"));
                                                 found = Ask(port_, Instream(AntivirusTestFile()));
                                                 clean = Ask(port_, Instream("nothing to see here"));
                                                 version = Ask(port_, Command("VERSION"));
                                                 kill(pid, SIGTERM);
                                               }}});
  EXPECT_EQ(result.stepsDone, 1u);
  EXPECT_EQ(ping, "PONG");
  EXPECT_EQ(found, "stream: Standard-Test-File FOUND");
  EXPECT_EQ(clean, "stream: OK");
  EXPECT_EQ(version, "sentaur 6.05.05/42/Wed Jan 15 08:30:00 2025");
  // rfind at position 0 is a prefix check: the reply must start with the status line.
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_EQ(result.status, 0) << result.output;
  ExpectInOrder(result.output, {"Loaded E7 successfully!", Listening(), httpListening, "Quitting!"});
  EXPECT_FALSE(Contains(result.output, "Epoll not supported :("));
  EXPECT_TRUE(base_.LibraryCopies().empty());
  // One scan log line per scan; the requests are debug lines of the global log.
  const std::string scans = ReadFile(base_.File("log/sentaur.log"));
  // size is the number of content bytes sent, for example 19 for "nothing to see here".
  ExpectInOrder(scans, {"protocol=clamd command=INSTREAM size=68 result=FOUND name=Standard-Test-File duration_ms=",
                        "protocol=clamd command=INSTREAM size=19 result=OK duration_ms="});
  EXPECT_TRUE(Contains(result.output, "clamd request from 127.0.0.1:")) << result.output;
}

// A stop first announces itself for lame_duck_ms while the run goes on
// serving: health says draining, the agent check drain, PING still answers.
// A second SIGTERM meanwhile ends the process at once.
TEST_F(ServeRunTest, SigtermAnnouncesTheStopAndASecondOneEndsAtOnce) {
  const uint16_t httpPort = FreePort();
  const uint16_t agentPort = FreePort();
  // The long lame duck period keeps the run in its announced-stop phase for the whole test. Since
  // extra names lame_duck_ms, WriteServeConfig leaves out its default 0.
  WriteServeConfig(port_, httpPort,
                   R"("lame_duck_ms": 600000, "agent_port": )" + std::to_string(agentPort) + ", ");
  const std::string agentListening = "Listening on 127.0.0.1:" + std::to_string(agentPort) + " (agent check)";
  const std::string healthRequest = "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  std::string agentBefore, agentLeaving, health, ping;
  ProgramResult result = base_.Run({"-run"}, {{agentListening,
                                               [&](pid_t pid) {
                                                 // An empty request: the agent check answers on
                                                 // connect with a newline-ended line, so Ask reads it
                                                 // until the server closes.
                                                 agentBefore = Ask(agentPort, "");
                                                 kill(pid, SIGTERM);
                                               }},
                                              {"Stopping: announced as leaving, still serving for 600000 ms",
                                               [&](pid_t pid) {
                                                 // This step runs only once the stop has been
                                                 // announced, so these replies show the draining
                                                 // state while the run still serves.
                                                 agentLeaving = Ask(agentPort, "");
                                                 health = Ask(httpPort, healthRequest, '}');
                                                 ping = Ask(port_, Command("PING"));
                                                 // The second SIGTERM ends the process at once:
                                                 // status 128 + SIGTERM, and "Quitting!" is never
                                                 // printed.
                                                 kill(pid, SIGTERM);
                                               }}});
  EXPECT_EQ(result.stepsDone, 2u) << result.output;
  EXPECT_EQ(agentBefore, "up ready 100%\n");
  EXPECT_EQ(agentLeaving, "drain\n");
  EXPECT_EQ(health.rfind("HTTP/1.1 503", 0), 0u) << health;
  EXPECT_TRUE(Contains(health, R"({"status":"draining"})")) << health;
  EXPECT_EQ(ping, "PONG");
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.output;
  EXPECT_FALSE(Contains(result.output, "Quitting!"));
}

// Past drain_timeout_ms the scans still running are aborted by the engine,
// and the shutdown goes on as usual.
TEST_F(ServeRunTest, DrainTimeOutAbortsTheScansStillRunning) {
  // The traced fixture engine prints a "fixture: ..." line for each call, which the steps and
  // order checks use as cues.
  base_.InstallEngine(FixtureEngine("fixture_traced"));
  WriteServeConfig(port_, 0, R"("drain_timeout_ms": 300, )");
  std::string reply = "none";
  std::thread client;
  // The client runs in its own thread because Ask blocks until a reply or close, while Run must go
  // on reading output to reach the next step. SIGTERM is sent only once a scan is inside the
  // engine, so it is still running when the 300 ms drain timeout passes.
  ProgramResult result = base_.Run(
      {"-run"}, {{Listening(), [&](pid_t) { client = std::thread([&] { reply = Ask(port_, Instream("x")); }); }},
                 {"fixture: E8Scan", [](pid_t pid) { kill(pid, SIGTERM); }}});
  // Joined after Run returns. "" (not the initial "none" or "connect failed") means the connection
  // was made and then closed without a reply.
  client.join();
  EXPECT_EQ(result.status, 0) << result.output;
  ExpectInOrder(result.output, {"fixture: E8Scan", "Requests still in progress after 300 ms",
                                "fixture: E8AbortScan", "Quitting!"});
  EXPECT_EQ(reply, "") << "the connection is closed without a reply";
}

// ALLMATCHSCAN lists every signature a file holds, in database order, past
// the first few the host makes room for.
TEST_F(ServeRunTest, AllMatchScanListsEverySignatureOfAFile) {
  std::ofstream source(base_.File("many.txt"));
  source << "date 2025-02-01\ntime 10:00:00\nbuild 45\n";
  std::string content = "start ";
  std::string expected;
  const std::string file = base_.File("many-signatures.txt");
  // Twelve signatures, "needle number 100" through "111", each hex-encoded as a body pattern. The
  // content holds all of them in the same order, separated by " / ", so one file matches every
  // one, and expected gets one FOUND line per signature in database order.
  for (int i = 0; i < 12; ++i) {
    const std::string needle = "needle number " + std::to_string(100 + i);
    std::string hex;
    // Two lowercase hex digits per byte; for example 'n' becomes "6e".
    for (unsigned char c : needle) {
      char pair[3];
      snprintf(pair, sizeof pair, "%02x", c);
      hex += pair;
    }
    source << "Needle-" << i << " body * " << hex << "\n";
    content += needle + " / ";
    expected += file + ": Needle-" + std::to_string(i) + " FOUND\n";
  }
  source.close();
  // Builds the twelve-signature source over the staged database path, so the run loads this
  // database instead of the reference one.
  ASSERT_EQ(RunProgram(VDBTOOL_PATH, {VDBTOOL_PATH, "build", base_.File("many.txt"), base_.File("quorvae7/e7sigs.vdb")})
                .status,
            0);
  std::ofstream(file) << content;
  std::string all, first;
  ProgramResult result = base_.Run({"-run"}, {{Listening(), [&](pid_t pid) {
                                                 // The "n" prefix gives newline-ended commands.
                                                 // '\x01' never comes, so Ask reads to the end of the
                                                 // connection and collects every reply line.
                                                 all = Ask(port_, "nALLMATCHSCAN " + file + "\n", '\x01');
                                                 first = Ask(port_, "nSCAN " + file + "\n", '\x01');
                                                 kill(pid, SIGTERM);
                                               }}});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(all, expected);
  // SCAN stops at the first match, so only Needle-0 is reported.
  EXPECT_EQ(first, file + ": Needle-0 FOUND\n");
}

TEST_F(ServeRunTest, ShutdownCommandFromLoopbackEndsTheRunWithStatusZero) {
  // The SHUTDOWN reply is ignored; the test checks only that the run then ends by itself with
  // status 0.
  ProgramResult result =
      base_.Run({"-run"}, {{Listening(), [&](pid_t) { Ask(port_, Command("SHUTDOWN")); }}});
  EXPECT_EQ(result.status, 0) << result.output;
  ExpectInOrder(result.output, {Listening(), "Quitting!"});
}

TEST_F(ServeRunTest, PortInUseEndsTheRunWithStatusThreeAndTheReason) {
  // Kept open and listening to the end of the test, so the program's own listen on this port
  // fails.
  LoopbackSocket taken(true);
  WriteServeConfig(taken.port());
  // No steps: Run only waits for the program to end.
  ProgramResult result = base_.Run({"-run"});
  EXPECT_EQ(result.status, 3) << result.output;
  EXPECT_TRUE(Contains(result.output, "cannot listen on 127.0.0.1:" + std::to_string(taken.port()) +
                                          ": Address already in use"))
      << result.output;
  EXPECT_FALSE(Contains(result.output, Listening()));
}

// SIGUSR1 loads a database of another build beside the one in use; a later
// RELOAD of a broken database fails and the engine in use goes on serving.
TEST_F(ServeRunTest, ReloadPublishesTheNewDatabaseAndAFailedOneKeepsTheOld) {
  std::string afterReload, reloading, afterFailure, foundAfterFailure;
  ProgramResult result = base_.Run(
      {"-run"}, {{Listening(),
                  [&](pid_t pid) {
                    // The new database is built before SIGUSR1, so the reload finds build 43. The
                    // "(43) E7:" line is the cue that it is in use.
                    BuildDatabase(43);
                    kill(pid, SIGUSR1);
                  }},
                 {"(43) E7:",
                  [&](pid_t) {
                    afterReload = Ask(port_, Command("VERSION"));
                    // Truncating and writing invalid contents makes the next load fail. The
                    // RELOADING reply comes before that load is tried, and "Reload failed" is the
                    // next cue.
                    std::ofstream(base_.File("quorvae7/e7sigs.vdb"), std::ios::trunc) << "broken";
                    reloading = Ask(port_, Command("RELOAD"));
                  }},
                 {"Reload failed", [&](pid_t pid) {
                    afterFailure = Ask(port_, Command("VERSION"));
                    foundAfterFailure = Ask(port_, Instream(AntivirusTestFile()));
                    kill(pid, SIGTERM);
                  }}});
  EXPECT_EQ(result.stepsDone, 3u) << result.output;
  EXPECT_EQ(afterReload, "sentaur 6.05.05/43/Sat Feb  1 10:00:00 2025");
  EXPECT_EQ(reloading, "RELOADING");
  // The version after the failed reload is still build 43's, and the FOUND reply shows that engine
  // still scans.
  EXPECT_EQ(afterFailure, afterReload);
  EXPECT_EQ(foundAfterFailure, "stream: Standard-Test-File FOUND");
  EXPECT_EQ(result.status, 0) << result.output;
  ExpectInOrder(result.output, {"SIGUSR1: reloading...", "Loaded E7 successfully!", "(43) E7:", "Reload failed",
                                  "Quitting!"});
  EXPECT_TRUE(base_.LibraryCopies().empty());
}

// With the library loaded in place no second copy can be loaded beside it:
// the reload makes the engine in use read its database again.
TEST_F(ServeRunTest, ReloadOfTheEngineLoadedInPlaceReadsItsDatabaseAgain) {
  // Written by hand instead of through WriteServeConfig. With these settings the run loads the
  // engine in place, as the expected output line shows.
  std::filesystem::create_directories(base_.File("conf"));
  std::ofstream(base_.File("conf/sentaur.json"))
      << R"({"srv_config": {"serve_requests": true, "lame_duck_ms": 0, "clam_iface": "127.0.0.1", "clam_port": )"
      << port_ << R"(, "autoupdate": {"binaryupdate": false},)"
      << R"( "log": {"debug": true, "global": {"path": "log", "log_to_output": true}}}, "init_config": {}})";
  std::string afterReload;
  ProgramResult result = base_.Run({"-run"}, {{Listening(),
                                               [&](pid_t pid) {
                                                 BuildDatabase(44);
                                                 kill(pid, SIGUSR1);
                                               }},
                                              {"(44) E7:", [&](pid_t pid) {
                                                 afterReload = Ask(port_, Command("VERSION"));
                                                 kill(pid, SIGTERM);
                                               }}});
  EXPECT_EQ(result.stepsDone, 2u) << result.output;
  EXPECT_EQ(afterReload, "sentaur 6.05.05/44/Sat Feb  1 10:00:00 2025");
  EXPECT_EQ(result.status, 0) << result.output;
  ExpectInOrder(result.output, {"Engine loaded in place: reloading its database", "(44) E7:", "Quitting!"});
}

// In process: the run loop of this test binary serves on a Unix socket while
// the test sends it control codes, as the service process's handler does.
class ServeControlTest : public testing::Test {
 protected:
  void SetUp() override {
    // The global config is saved here and restored in TearDown, so later tests see it unchanged.
    // Each run then serves on a Unix socket inside the temporary folder.
    savedConfig_ = g_serverConfig;
    g_serverConfig = ServerConfig{};
    g_serverConfig.base_dir = SENTAUR_STAGE_DIR "/";
    g_serverConfig.bin_layout = true;
    g_serverConfig.scan_config_text = std::string(R"({"vdb":")") + ReferenceDatabase() + "\"}";
    g_serverConfig.serve_requests = true;
    g_serverConfig.lame_duck_ms = 0;
    g_serverConfig.clam_socket = folder_.path() + "/clamd.sock";
    g_serverConfig.server_tmp_dir = folder_.path() + "/srv";
    logPath_ = folder_.path() + "/global.log";
    GlobalLog().Setup(0xFFFF, 0, logPath_.c_str(), kDefaultLogMaxSize, nullptr, 0);
    // Clears the shared stop flags, so a stop left from an earlier test does not end this run at
    // once.
    serviceStopRequested.exchange(0);
    terminateRequested.exchange(0);
  }

  void TearDown() override {
    GlobalLog().CloseFile();
    g_serverConfig = savedConfig_;
    serviceStopRequested.exchange(0);
    terminateRequested.exchange(0);
  }

  // Counts occurrences of "] " + message, so only messages that directly follow a closing bracket
  // count. The search goes on one character past each hit.
  size_t LogCount(const std::string& message) const {
    std::string log = ReadFile(logPath_);
    size_t count = 0;
    for (size_t at = log.find("] " + message); at != std::string::npos; at = log.find("] " + message, at + 1)) ++count;
    return count;
  }

  TempFolder folder_;
  ServerConfig savedConfig_;
  std::string logPath_;
};

TEST_F(ServeControlTest, StopCodesEndServingWithTheirResultAndReloadKeepsServing) {
  const struct {
    // For example, {131, 1} sends one reloading code and then 1, which stops with result 0, while
    // {132} stops with result 1.
    std::vector<int32_t> codes;  // the last one stops; those before it reload
    int32_t result;
  } cases[] = {{{1}, 0}, {{5}, 0}, {{132}, 1}, {{135}, 0}, {{131, 1}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes.back());
    const std::string listening = "Listening on " + g_serverConfig.clam_socket;
    // The log file is shared by all cases, so each case waits for the count to rise past its value
    // before the run, not for the text itself.
    size_t listened = LogCount(listening);
    MainService service;
    std::atomic<bool> done{false};
    std::thread run([&] {
      service.Run();
      done = true;
    });
    // No ASSERT while the run's thread is alive: it must be joined.
    EXPECT_TRUE(WaitUntil([&] { return LogCount(listening) > listened || done; }));
    size_t loads = LogCount("Loaded E7 successfully!");
    for (size_t i = 0; i + 1 < c.codes.size(); ++i) {
      service.Control(c.codes[i]);
      // Each reloading code must add one more "Loaded E7 successfully!" line before the next code
      // is sent.
      EXPECT_TRUE(WaitUntil([&] { return LogCount("Loaded E7 successfully!") > loads; }));
      loads = LogCount("Loaded E7 successfully!");
    }
    EXPECT_FALSE(done.load());
    service.Control(c.codes.back());
    bool ended = WaitUntil([&] { return done.load(); });
    // If the run has not ended, NoteStopRequest is called before the join.
    if (!ended) NoteStopRequest();
    run.join();
    StopSignalThread();
    EXPECT_TRUE(ended);
    EXPECT_EQ(service.result, c.result);
    EXPECT_GT(LogCount("Quitting!"), 0u);
    // The Unix socket file is gone after the run, removed at shutdown.
    EXPECT_FALSE(std::filesystem::exists(g_serverConfig.clam_socket));
    // Cleared between cases, so one case's stop does not carry into the next run.
    serviceStopRequested.exchange(0);
    terminateRequested.exchange(0);
  }
}

// A soft descriptor limit below what max_connections needs is raised for
// the run (the hard limit allows it here).
TEST_F(ServeControlTest, DescriptorLimitIsRaisedToWhatTheConnectionsNeed) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  g_serverConfig.max_connections = 3000;
  uint64_t needed = DescriptorsNeeded(g_serverConfig);
  // The soft limit can only be raised up to the hard limit, so the test is skipped when the hard
  // limit is below what 3000 connections need.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < needed) GTEST_SKIP() << "hard limit too low";
  rlimit low = saved;
  // A soft limit of 256 is below what 3000 connections need, so the run has to raise it.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  MainService service;
  std::atomic<bool> done{false};
  size_t listened = LogCount("Listening on ");
  std::thread run([&] {
    service.Run();
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return LogCount("Listening on ") > listened || done; }));
  rlimit during;
  // Read while the run serves, before the stop code, so the raised value is what gets checked.
  getrlimit(RLIMIT_NOFILE, &during);
  service.Control(1);
  bool ended = WaitUntil([&] { return done.load(); });
  if (!ended) NoteStopRequest();
  run.join();
  StopSignalThread();
  // The limit is restored before the expectations, so later tests get the original limit even when
  // this one fails.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(ended);
  EXPECT_GE(during.rlim_cur, needed);
  EXPECT_EQ(LogCount("Descriptor limit"), 0u);
}

}  // namespace
