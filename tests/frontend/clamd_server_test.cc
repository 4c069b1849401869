// The clamd-protocol server on real sockets (127.0.0.1 with an ephemeral
// port, and a Unix socket in a temporary folder), scanning with the staged
// reference engine.
#include "frontend/clamd_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_info.h"
#include "frontend/content_buffer.h"
#include "frontend/front_end.h"
#include "log/log_channel.h"
#include "tests/common/expect_in_order.h"
#include "tests/common/run_program.h"
#include "tests/common/sanitizer_build.h"
#include "tests/common/wait_until.h"
#include "tests/frontend/remote_client.h"
#include "tests/frontend/socket_client.h"
#include "tests/frontend/staged_engine.h"

namespace {

using namespace std::string_literals;

const std::string kVersion = "sentaur 6.05.05/42/Wed Jan 15 08:30:00 2025";
constexpr uint64_t kMaxStream = 3 << 20;

// Splits replies at their delimiter, sorted, for sessions whose replies may
// come in any order.
std::vector<std::string> SortedReplies(const std::string& received, char delimiter) {
  std::vector<std::string> replies;
  size_t start = 0;
  for (size_t end; (end = received.find(delimiter, start)) != std::string::npos; start = end + 1) {
    replies.push_back(received.substr(start, end - start));
  }
  if (start != received.size()) replies.push_back(received.substr(start));
  std::sort(replies.begin(), replies.end());
  return replies;
}

class ClamdServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    engine_ = new EngineRef(LoadStagedEngine(&error));
    ASSERT_TRUE(*engine_) << error;
    PublishEngine(*engine_);
  }
  static void TearDownTestSuite() {
    ClearCurrentEngine();
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(*engine_);
    PublishEngine(*engine_);
  }
  void TearDown() override { StopServer(); }

  // Starts a server with the test's settings, after change has adjusted them.
  void StartServer(const std::function<void(FrontEndSettings*)>& change = nullptr) {
    FrontEndSettings settings;
    settings.threads = 2;
    settings.drainTimeoutMs = 60000;
    settings.clamd.tcpAddress = "127.0.0.1";
    settings.clamd.tcpPort = 0;
    settings.clamd.unixPath = folder_.path() + "/clamd.sock";
    settings.clamd.maxStreamSize = kMaxStream;
    settings.clamd.tempFolder = folder_.path();
    settings.clamd.programVersion = "6.05.05";
    if (change) change(&settings);
    unixPath_ = settings.clamd.unixPath;
    ClamdCallbacks callbacks;
    callbacks.reload = [this] { ++reloads_; };
    callbacks.shutdown = [this] { ++shutdowns_; };
    frontEnd_ = std::make_unique<FrontEnd>(settings, callbacks);
    std::string error;
    ASSERT_TRUE(frontEnd_->Start(&error)) << error;
    port_ = frontEnd_->clamdPort();
    ASSERT_NE(port_, 0);
  }
  void StopServer() {
    if (frontEnd_) frontEnd_->Stop();
    frontEnd_.reset();
  }

  // Sends request in one write and reads every reply until the server closes.
  std::string Exchange(const std::string& request) {
    TestClient client = TestClient::Tcp(port_);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.Send(request));
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(&received)) << "not closed; so far: " << received;
    return received;
  }

  std::string Stats() {
    std::string received = Exchange("zSTATS\0"s);
    return received;
  }

  static EngineRef* engine_;
  TempFolder folder_;
  std::string unixPath_;
  std::unique_ptr<FrontEnd> frontEnd_;
  uint16_t port_ = 0;
  std::atomic<int> reloads_{0};
  std::atomic<int> shutdowns_{0};
};

EngineRef* ClamdServerTest::engine_ = nullptr;

struct ProtocolCase {
  const char* name;
  std::string request;
  std::string reply;  // everything the server sends before it closes
  bool prefixOnly = false;
};

std::vector<ProtocolCase> ProtocolCases() {
  const std::string found = "stream: Standard-Test-File FOUND";
  const std::string clean = "a clean file\n";
  const uint32_t pastLimit = htonl(static_cast<uint32_t>(kMaxStream + 1));
  const std::string pastLimitChunk = std::string(reinterpret_cast<const char*>(&pastLimit), 4) + "xx";
  return {
      {"ping z", "zPING\0"s, "PONG\0"s},
      {"ping n", "nPING\n", "PONG\n"},
      {"ping plain", "PING\n", "PONG\n"},
      {"ping plain crlf", "PING\r\n", "PONG\n"},
      {"version z", "zVERSION\0"s, kVersion + "\0"s},
      {"version plain", "VERSION\n", kVersion + "\n"},
      {"versioncommands", "nVERSIONCOMMANDS\n", kVersion + "| COMMANDS: ", true},
      {"instream found", "zINSTREAM\0"s + Stream(AntivirusTestFile(), 10), found + "\0"s},
      {"instream clean", "nINSTREAM\n" + Stream(clean), "stream: OK\n"},
      {"instream empty", "zINSTREAM\0"s + Stream(""), "stream: OK\0"s},
      {"instream past the limit", "zINSTREAM\0"s + pastLimitChunk, "INSTREAM size limit exceeded. ERROR\0"s},
      {"reload", "nRELOAD\n", "RELOADING\n"},
      {"shutdown", "zSHUTDOWN\0"s, ""},
      {"quit, shutdown's old name", "nQUIT\n", ""},
      {"unknown", "nFOO\n", "UNKNOWN COMMAND\n"},
      {"lower case", "zping\0"s, "UNKNOWN COMMAND\0"s},
      {"scan relative path", "zSCAN etc/hostname\0"s, "etc/hostname: Not an absolute path ERROR\0"s},
      {"session ping", "zIDSESSION\0zPING\0zEND\0"s, "1: PONG\0"s},
      {"session instream", "nIDSESSION\nnINSTREAM\n" + Stream(AntivirusTestFile()) + "nEND\n", "1: " + found + "\n"},
      {"session invalid command", "zIDSESSION\0zPING\0zRELOAD\0"s,
       "1: PONG\0"s "2: Command invalid inside IDSESSION. ERROR\0"s},
      {"session unknown command", "zIDSESSION\0zPONG\0"s, "1: UNKNOWN COMMAND\0"s},
  };
}

void ExpectReply(const ProtocolCase& c, const std::string& received, const char* how) {
  if (c.prefixOnly) {
    EXPECT_EQ(received.substr(0, c.reply.size()), c.reply) << c.name << " " << how;
  } else {
    EXPECT_EQ(received, c.reply) << c.name << " " << how;
  }
}

TEST_F(ClamdServerTest, ProtocolCasesWholeSplitAndOnTheUnixSocket) {
  StartServer();
  for (const ProtocolCase& c : ProtocolCases()) {
    ExpectReply(c, Exchange(c.request), "in one write");

    // One byte per write: the answer must not depend on how the bytes came.
    TestClient split = TestClient::Tcp(port_);
    ASSERT_TRUE(split.connected());
    for (char byte : c.request) {
      if (!split.Send(std::string(1, byte))) break;  // the server may stop reading early
    }
    std::string received;
    EXPECT_TRUE(split.ReadToEnd(&received)) << c.name;
    ExpectReply(c, received, "byte by byte");

    TestClient local = TestClient::Unix(unixPath_);
    ASSERT_TRUE(local.connected());
    ASSERT_TRUE(local.Send(c.request));
    received.clear();
    EXPECT_TRUE(local.ReadToEnd(&received)) << c.name;
    ExpectReply(c, received, "on the Unix socket");
  }
  EXPECT_EQ(reloads_.load(), 3);
  EXPECT_EQ(shutdowns_.load(), 6);
}

// Unprefixed commands as old clients send them: in one write without a
// newline, ended by closing the sending side, or in pieces with a newline.
TEST_F(ClamdServerTest, UnprefixedCommandsEndWithTheirWriteOrAtEndOfFile) {
  StartServer();
  const std::string tree = folder_.path() + "/tree";
  folder_.Write("tree/a", AntivirusTestFile());
  folder_.Write("tree/b", "clean");
  const std::string found = tree + "/a: Standard-Test-File FOUND\n";
  const struct {
    const char* name;
    std::vector<std::string> writes;
    bool halfClose;
    std::string reply;
  } cases[] = {
      {"ping in one write", {"PING"}, false, "PONG\n"},
      {"version in one write", {"VERSION"}, false, kVersion + "\n"},
      {"contscan in one write", {"CONTSCAN " + tree}, false, found},
      {"scan in one write", {"SCAN " + tree}, false, found},
      {"ping in pieces with a newline", {"PI", "NG\n"}, false, "PONG\n"},
      {"contscan in pieces with a newline", {"CONTSC", "AN " + tree + "\n"}, false, found},
      {"ping, then the sending side closed", {"PING"}, true, "PONG\n"},
      {"part of a command, then closed", {"PI"}, true, "UNKNOWN COMMAND\n"},
      {"a prefixed command waits for its terminator", {"zPING"}, true, ""},
      {"quit in one write", {"QUIT"}, false, ""},
  };
  for (const auto& c : cases) {
    for (bool overUnixSocket : {false, true}) {
      TestClient client = overUnixSocket ? TestClient::Unix(unixPath_) : TestClient::Tcp(port_);
      ASSERT_TRUE(client.connected());
      for (const std::string& piece : c.writes) {
        ASSERT_TRUE(client.Send(piece)) << c.name;
        // Gives the server a chance to read each piece on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (c.halfClose) shutdown(client.fd(), SHUT_WR);
      std::string received;
      EXPECT_TRUE(client.ReadToEnd(&received)) << c.name;
      EXPECT_EQ(received, c.reply) << c.name << (overUnixSocket ? " on the Unix socket" : " over TCP");
    }
  }
  EXPECT_EQ(shutdowns_.load(), 2);
}

// VERSION in the peer's style names the engine's version; without an
// engine there is no database to tell.
TEST_F(ClamdServerTest, VersionInThePeersStyle) {
  StartServer([](FrontEndSettings* settings) { settings->clamd.versionStyle = ClamdVersionStyle::kClamav; });
  EngineSummary engine;
  ASSERT_TRUE(DescribeCurrentEngine(&engine));
  const std::string version = "ClamAV " + engine.version + "/42/Wed Jan 15 08:30:00 2025";
  const struct {
    std::string request;
    std::string reply;
    bool prefixOnly;
  } cases[] = {
      {"zVERSION\0"s, version + "\0"s, false},
      {"VERSION", version + "\n", false},
      {"nIDSESSION\nnVERSION\nnEND\n", "1: " + version + "\n", false},
      {"nVERSIONCOMMANDS\n", version + "| COMMANDS: SCAN QUIT ", true},
  };
  for (const auto& c : cases) {
    const std::string received = Exchange(c.request);
    EXPECT_EQ(c.prefixOnly ? received.substr(0, c.reply.size()) : received, c.reply) << c.request;
  }
  ClearCurrentEngine();
  EXPECT_EQ(Exchange("zVERSION\0"s), "ClamAV 6.05.05\0"s);
}

TEST_F(ClamdServerTest, SessionRepliesCarryTheirRequestNumbers) {
  StartServer();
  std::string request = "zIDSESSION\0"s;
  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) {
    if (i % 3 == 0) {
      request += "zINSTREAM\0"s + Stream(AntivirusTestFile(), 7);
      expected.push_back(std::to_string(i) + ": stream: Standard-Test-File FOUND");
    } else if (i % 3 == 1) {
      request += "zINSTREAM\0"s + Stream("clean content " + std::to_string(i));
      expected.push_back(std::to_string(i) + ": stream: OK");
    } else {
      request += "zPING\0"s;
      expected.push_back(std::to_string(i) + ": PONG");
    }
  }
  request += "zEND\0"s;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedReplies(Exchange(request), '\0'), expected);
}

// STATS in the peer's layout, so its tools read it, then our own figures as
// lines of their own before END.
TEST_F(ClamdServerTest, StatsReportsPoolQueueConnectionsAndMemory) {
  StartServer([](FrontEndSettings* settings) { settings->clamd.idleTimeoutMs = 45000; });
  const std::string stats = Stats();
  EXPECT_EQ(stats.rfind("POOLS: 1\n\nSTATE: VALID PRIMARY\nTHREADS: live 2  idle ", 0), 0u) << stats;
  EXPECT_NE(stats.find(" max 2 idle-timeout 45\nQUEUE: 0 items\n\nMEMSTATS: heap "), std::string::npos) << stats;
  EXPECT_TRUE(std::regex_search(stats, std::regex("\nMEMSTATS: heap [0-9.]+M mmap [0-9.]+M used [0-9.]+M free [0-9.]+M "
                                                  "releasable [0-9.]+M pools 1 pools_used [0-9.]+M pools_total "
                                                  "[0-9.]+M\n")))
      << stats;
  EXPECT_NE(stats.find("\nPOOL: threads 2 busy "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" queue 0 of 8\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\nCONNECTIONS: 1 of 1000 "), std::string::npos) << stats;
  EXPECT_NE(stats.find("\nMEMORY: content "), std::string::npos) << stats;
  EXPECT_EQ(stats.substr(stats.size() - 5), "\nEND\0"s) << stats;

  // Inside a session the lines keep their newlines and the reply its number.
  const std::string numbered = Exchange("nIDSESSION\nnSTATS\nnEND\n");
  EXPECT_EQ(numbered.rfind("1: POOLS: 1\n", 0), 0u) << numbered;
  EXPECT_EQ(numbered.substr(numbered.size() - 5), "\nEND\n") << numbered;
}

// Debian's clamdtop, in a terminal of its own (tmux), shows the figures the
// STATS reply gives: the worker threads and the queue.
TEST_F(ClamdServerTest, ClamdtopShowsTheThreadsAndTheQueue) {
  const std::string clamdtop = "/usr/bin/clamdtop";
  const std::string tmux = "/usr/bin/tmux";
  if (access(clamdtop.c_str(), X_OK) != 0 || access(tmux.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "clamdtop or tmux is not installed";
  }
  StartServer([](FrontEndSettings* settings) {
    settings->threads = 3;
    settings->clamd.idleTimeoutMs = 45000;
  });
  // A tmux server of the test's own, on a socket in its folder.
  const std::string socket = folder_.path() + "/tmux.sock";
  const std::vector<std::string> tmuxCommand = {tmux, "-S", socket};
  auto runTmux = [&](std::vector<std::string> arguments) {
    std::vector<std::string> all = tmuxCommand;
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProgram(tmux, all);
  };
  ProgramResult started = runTmux({"new-session", "-d", "-x", "160", "-y", "40", "env", "TERM=xterm", clamdtop,
                                   "127.0.0.1:" + std::to_string(port_)});
  ASSERT_EQ(started.status, 0) << started.output;
  // Three threads, all idle, and an empty queue, as clamdtop draws them.
  const std::regex threads("Primary threads: live +3 idle +3 max +3");
  const std::regex queue("Queue: +0 items");
  std::string screen;
  const bool shown = WaitUntil([&] {
    screen = runTmux({"capture-pane", "-p"}).output;
    return std::regex_search(screen, threads) && std::regex_search(screen, queue);
  });
  runTmux({"kill-server"});
  EXPECT_TRUE(shown) << screen;
}

TEST_F(ClamdServerTest, StalledConnectionsAreClosedAtTheirTimeOutsWhileOthersAreServed) {
  StartServer([](FrontEndSettings* settings) {
    settings->clamd.commandTimeoutMs = 300;
    settings->clamd.idleTimeoutMs = 300;
    settings->clamd.readTimeoutMs = 300;
  });
  std::vector<TestClient> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(TestClient::Tcp(port_));
    ASSERT_TRUE(stalled.back().Send("zPIN"));  // half a command
  }
  stalled.push_back(TestClient::Tcp(port_));  // nothing at all
  stalled.push_back(TestClient::Tcp(port_));
  ASSERT_TRUE(stalled.back().Send("zIDSESSION\0zPING\0"s));  // a session that goes idle
  stalled.push_back(TestClient::Tcp(port_));
  ASSERT_TRUE(stalled.back().Send("zINSTREAM\0"s + Chunk("part").substr(0, 6)));  // a stream that stalls

  EXPECT_EQ(Exchange("nPING\n"), "PONG\n");
  for (size_t i = 0; i < stalled.size(); ++i) {
    std::string received;
    EXPECT_TRUE(stalled[i].ReadToEnd(&received)) << i;
    EXPECT_EQ(received, i == 41 ? "1: PONG\0"s : "") << i;
  }
  EXPECT_EQ(Exchange("zPING\0"s), "PONG\0"s);
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Every scan is one line of the scan log, by path one line per file; a
// refused command and a stalled client are request errors in the global log,
// and each command is a debug line there.
TEST_F(ClamdServerTest, ScansAreLoggedALineEachAndRequestErrorsInTheGlobalLog) {
  const std::string scanLog = folder_.path() + "/log/sentaur.log";
  const std::string globalLog = folder_.path() + "/log/global.log";
  ScanLog().Setup(0xFFFF, 0, scanLog.c_str(), 1 << 20, nullptr, 0);
  GlobalLog().Setup(0xFFFF, 0, globalLog.c_str(), 1 << 20, nullptr, 0);
  StartServer([](FrontEndSettings* settings) { settings->clamd.commandTimeoutMs = 300; });
  const std::string tree = folder_.path() + "/tree";
  folder_.Write("tree/a", AntivirusTestFile());
  folder_.Write("tree/b c", "clean");
  TestClient client = TestClient::Tcp(port_);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &length);
  const std::string who = "client=127.0.0.1:" + std::to_string(ntohs(own.sin_port));
  ASSERT_TRUE(client.Send("zIDSESSION\0zINSTREAM\0"s + Stream(AntivirusTestFile()) + "zEND\0"s));
  std::string received;
  ASSERT_TRUE(client.ReadToEnd(&received));
  Exchange("zCONTSCAN " + tree + "\0"s);
  Exchange("nFOO\n");
  TestClient stalled = TestClient::Tcp(port_);
  ASSERT_TRUE(stalled.Send("zPIN"));
  ASSERT_TRUE(stalled.ReadToEnd(&received));
  StopServer();
  ScanLog().Setup(0xFFFF, LOGF_NO_FILE, nullptr, 1 << 20, nullptr, 0);
  GlobalLog().Setup(0xFFFF, LOGF_NO_FILE, nullptr, 1 << 20, nullptr, 0);

  const std::string scans = ReadFile(scanLog);
  EXPECT_TRUE(Has(scans, "] " + who +
                                  " protocol=clamd command=INSTREAM size=68 result=FOUND name=Standard-Test-File "
                                  "duration_ms="))
      << scans;
  EXPECT_TRUE(Has(scans, " protocol=clamd command=CONTSCAN file=" + tree +
                                  "/a size=68 result=FOUND name=Standard-Test-File duration_ms="))
      << scans;
  EXPECT_TRUE(Has(scans, " protocol=clamd command=CONTSCAN file=\"" + tree + "/b c\" size=5 result=OK duration_ms="))
      << scans;
  EXPECT_EQ(std::count(scans.begin(), scans.end(), '\n'), 3) << scans;
  const std::string global = ReadFile(globalLog);
  ExpectInOrder(global, {"clamd request from 127.0.0.1:" + std::to_string(ntohs(own.sin_port)) + ": INSTREAM",
                         "clamd request from 127.0.0.1:", ": CONTSCAN " + tree,
                         "clamd request from 127.0.0.1:", " failed: UNKNOWN COMMAND",
                         "clamd request from 127.0.0.1:", " failed: no whole command within the command time-out"});
}

// Out of descriptors, a new connection is taken and closed at once instead
// of waiting in the backlog while the listener keeps the loop awake.
TEST_F(ClamdServerTest, ConnectionsComingWhileOutOfDescriptorsAreClosedAtOnce) {
#if defined(SENTAUR_TEST_ASAN) || defined(SENTAUR_TEST_TSAN)
  // Their runtimes open descriptors of their own (to probe memory, to
  // report), and fail in other ways when there is none.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors itself";
#endif
  StartServer();
  int early = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made while there is room
  ASSERT_GE(early, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(early, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  pollfd watch{early, POLLIN, 0};
  const bool answered = connected && poll(&watch, 1, 20000) == 1;
  char byte;
  const ssize_t count = answered ? recv(early, &byte, 1, 0) : -2;
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  close(early);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(answered) << "the connection was left waiting";
  EXPECT_TRUE(count == 0 || (count < 0 && errno == ECONNRESET)) << count;
  EXPECT_EQ(Exchange("zPING\0"s), "PONG\0"s);
}

TEST_F(ClamdServerTest, AClientGoneMidStreamIsDropped) {
  StartServer();
  {
    TestClient client = TestClient::Tcp(port_);
    ASSERT_TRUE(client.Send("zINSTREAM\0"s + Chunk(std::string(100000, 'a')).substr(0, 50000)));
    ASSERT_TRUE(WaitUntil([&] { return Stats().find("CONNECTIONS: 2 of") != std::string::npos; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return Stats().find("CONNECTIONS: 1 of") != std::string::npos; }));
  EXPECT_TRUE(WaitUntil([&] { return Stats().find("MEMORY: content 0 bytes in memory") != std::string::npos; }));
  EXPECT_EQ(Exchange("zPING\0"s), "PONG\0"s);
}

TEST_F(ClamdServerTest, AStreamPastOneMebibyteGoesThroughATemporaryFile) {
  StartServer();
  const std::string marker = "SENTAUR-E7-TEST-MARKER";
  const std::string content = std::string(2 << 20, 'z') + marker;
  const std::string stream = Stream(content, 65536);
  TestClient client = TestClient::Tcp(port_);
  // Everything but the zero length: the content is held while the stream is open.
  ASSERT_TRUE(client.Send("zINSTREAM\0"s + stream.substr(0, stream.size() - 4)));
  const std::string held = "MEMORY: content 0 bytes in memory, " + std::to_string(content.size()) +
                           " bytes in temporary files";
  EXPECT_TRUE(WaitUntil([&] { return Stats().find(held) != std::string::npos; })) << Stats();
  ASSERT_TRUE(client.Send(std::string(4, '\0')));
  std::string received;
  EXPECT_TRUE(client.ReadToEnd(&received));
  EXPECT_EQ(received, "stream: Sentaur-E7-Test-Marker FOUND\0"s);
  EXPECT_NE(Stats().find("MEMORY: content 0 bytes in memory, 0 bytes in temporary files"), std::string::npos);
}

// Budgets for the content of all requests, for one test.
struct BudgetsFor {
  BudgetsFor(uint64_t memory, uint64_t file) { ContentBuffer::SetBudgets(memory, file); }
  ~BudgetsFor() { ContentBuffer::SetBudgets(0, 0); }
};

uint64_t HeldContent() { return ContentBuffer::MemoryBytes() + ContentBuffer::FileBytes(); }

// Stalled streams fill the budgets and no further: the rest of their chunks
// waits unread, and so does a further client, served once the others end.
// A stream declared past what the budgets could ever hold is refused.
TEST_F(ClamdServerTest, TheBufferBudgetsHoldStreamsBackUntilOthersFinish) {
  constexpr uint64_t kBudget = 64 << 10;
  BudgetsFor budgets(kBudget, kBudget);
  StartServer();
  std::vector<TestClient> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(TestClient::Tcp(port_));
    // A whole chunk but no zero length: the stream stays open. Together
    // they fill both budgets.
    ASSERT_TRUE(stalled.back().Send("zINSTREAM\0"s + Chunk(std::string(kBudget / 2, 'a'))));
  }
  EXPECT_TRUE(WaitUntil([&] { return HeldContent() == 2 * kBudget; })) << HeldContent();
  EXPECT_LE(ContentBuffer::MemoryBytes(), kBudget);
  EXPECT_LE(ContentBuffer::FileBytes(), kBudget);

  TestClient further = TestClient::Tcp(port_);
  ASSERT_TRUE(further.Send("zINSTREAM\0"s + Stream(AntivirusTestFile())));
  std::string early;
  EXPECT_FALSE(further.ReadUntil("\0"s, &early, 1)) << "answered while the budgets were spent: " << early;
  EXPECT_LE(HeldContent(), 2 * kBudget);

  for (TestClient& client : stalled) ASSERT_TRUE(client.Send(std::string(4, '\0')));
  for (TestClient& client : stalled) {
    std::string received;
    EXPECT_TRUE(client.ReadUntil("\0"s, &received));
    EXPECT_EQ(received, "stream: OK\0"s);
  }
  std::string received = early;
  EXPECT_TRUE(further.ReadUntil("\0"s, &received));
  EXPECT_EQ(received, "stream: Standard-Test-File FOUND\0"s);

  const uint32_t pastBudgets = htonl(static_cast<uint32_t>(2 * kBudget + 1));
  EXPECT_EQ(Exchange("zINSTREAM\0"s + std::string(reinterpret_cast<const char*>(&pastBudgets), 4) + "xx"),
            "INSTREAM buffer budget exceeded. ERROR\0"s);
  EXPECT_TRUE(WaitUntil([&] { return HeldContent() == 0; })) << HeldContent();
}

// A stream trickling in below the rate floor is refused; one at a normal
// pace passes.
TEST_F(ClamdServerTest, AStreamBelowTheRateFloorIsClosed) {
  StartServer([](FrontEndSettings* settings) {
    settings->clamd.minStreamRate = 1000;
    settings->clamd.rateWindowMs = 200;
  });
  EXPECT_EQ(Exchange("zINSTREAM\0"s + Stream(std::string(200000, 'b'))), "stream: OK\0"s);

  TestClient slow = TestClient::Tcp(port_);
  ASSERT_TRUE(slow.Send("zINSTREAM\0"s + Chunk(std::string(1000, 'c')).substr(0, 5)));
  std::string received;
  // A byte now and then until the service gives up on the stream.
  for (int i = 0; i < 600 && received.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!slow.Send("c")) break;
    pollfd watch{slow.fd(), POLLIN, 0};
    if (poll(&watch, 1, 0) > 0) break;
  }
  EXPECT_TRUE(slow.ReadToEnd(&received));
  EXPECT_EQ(received, "INSTREAM stream slower than the rate floor. ERROR\0"s);
}

TEST_F(ClamdServerTest, AnUnusableTemporaryFolderGivesAnErrorReply) {
  const std::string missing = folder_.path() + "/missing";
  StartServer([&](FrontEndSettings* settings) { settings->clamd.tempFolder = missing; });
  const std::string big = Stream(std::string((1 << 20) + 1, 'q'));
  EXPECT_EQ(Exchange("zINSTREAM\0"s + big),
            "stream: cannot make a temporary file in " + missing + ": No such file or directory ERROR\0"s);
  // A session goes on after it, and small streams need no file.
  EXPECT_EQ(SortedReplies(Exchange("zIDSESSION\0zINSTREAM\0"s + big + "zINSTREAM\0"s + Stream("small") + "zEND\0"s), '\0'),
            (std::vector<std::string>{"1: stream: cannot make a temporary file in " + missing +
                                          ": No such file or directory ERROR",
                                      "2: stream: OK"}));
}

TEST_F(ClamdServerTest, NoEngineGivesAnErrorReply) {
  StartServer();
  ClearCurrentEngine();
  EXPECT_EQ(Exchange("zINSTREAM\0"s + Stream("content")), "stream: no engine is loaded ERROR\0"s);
  EXPECT_EQ(Exchange("zVERSION\0"s), "sentaur 6.05.05\0"s);
  PublishEngine(*engine_);
  EXPECT_EQ(Exchange("zINSTREAM\0"s + Stream("content")), "stream: OK\0"s);
}

TEST_F(ClamdServerTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  StartServer([](FrontEndSettings* settings) { settings->clamd.maxConnections = 2; });
  TestClient first = TestClient::Tcp(port_);
  TestClient second = TestClient::Tcp(port_);
  ASSERT_TRUE(first.Send("zPI"));
  ASSERT_TRUE(second.Send("zPI"));
  TestClient third = TestClient::Tcp(port_);
  third.Send("zPING\0"s);  // may fail: the server closes it unread
  std::string received;
  EXPECT_TRUE(third.ReadToEnd(&received));
  EXPECT_EQ(received, "");
  // The two inside are still served, and their places free up.
  ASSERT_TRUE(first.Send("NG\0"s));
  received.clear();
  EXPECT_TRUE(first.ReadToEnd(&received));
  EXPECT_EQ(received, "PONG\0"s);
  EXPECT_TRUE(WaitUntil([&] {
    TestClient next = TestClient::Tcp(port_);
    std::string reply;
    return next.Send("zPING\0"s) && next.ReadToEnd(&reply) && reply == "PONG\0"s;
  }));
}

TEST_F(ClamdServerTest, ManyClientsAtOnceAreAllAnsweredThroughAFullQueue) {
  StartServer([](FrontEndSettings* settings) { settings->threads = 1; });  // a queue of 4
  constexpr int kClients = 24;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      TestClient client = TestClient::Tcp(port_);
      const std::string content = i % 2 == 0 ? AntivirusTestFile() : std::string(200000, 'c');
      if (client.Send("zIDSESSION\0zINSTREAM\0"s + Stream(content) + "zINSTREAM\0"s + Stream(content) + "zEND\0"s)) {
        client.ReadToEnd(&replies[i]);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    const std::string result = i % 2 == 0 ? "stream: Standard-Test-File FOUND" : "stream: OK";
    EXPECT_EQ(SortedReplies(replies[i], '\0'), (std::vector<std::string>{"1: " + result, "2: " + result})) << i;
  }
}

TEST_F(ClamdServerTest, StopLetsACommandInProgressFinishAndRemovesTheSocket) {
  StartServer();
  TestClient idle = TestClient::Tcp(port_);
  TestClient streaming = TestClient::Unix(unixPath_);
  const std::string stream = Stream(AntivirusTestFile());
  ASSERT_TRUE(streaming.Send("zINSTREAM\0"s + stream.substr(0, 20)));
  ASSERT_TRUE(WaitUntil([&] { return Stats().find("CONNECTIONS: 3 of") != std::string::npos; }));

  std::thread stopper([&] { StopServer(); });
  // The idle connection is closed at once, the listeners go away.
  std::string received;
  EXPECT_TRUE(idle.ReadToEnd(&received));
  EXPECT_EQ(received, "");
  EXPECT_TRUE(WaitUntil([&] { return access(unixPath_.c_str(), F_OK) != 0; }));
  EXPECT_FALSE(TestClient::Tcp(port_).connected());
  // The stream in progress is finished and answered.
  ASSERT_TRUE(streaming.Send(stream.substr(20)));
  EXPECT_TRUE(streaming.ReadToEnd(&received));
  EXPECT_EQ(received, "stream: Standard-Test-File FOUND\0"s);
  stopper.join();
}

// Sends one byte carrying descriptor fd (SCM_RIGHTS).
bool SendWithFd(const TestClient& client, int fd) {
  char byte = 'x';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* part = CMSG_FIRSTHDR(&message);
  part->cmsg_level = SOL_SOCKET;
  part->cmsg_type = SCM_RIGHTS;
  part->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(part), &fd, sizeof fd);
  return sendmsg(client.fd(), &message, MSG_NOSIGNAL) == 1;
}

size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// "fd[<n>]: <rest>" with any n.
bool IsFdReply(const std::string& reply, const std::string& rest) {
  return reply.rfind("fd[", 0) == 0 && reply.size() > rest.size() + 4 &&
         reply.compare(reply.size() - rest.size(), rest.size(), rest) == 0 &&
         reply.find("]: ") == reply.size() - rest.size() - 3;
}

TEST_F(ClamdServerTest, FildesScansThePassedDescriptorOnTheUnixSocketOnly) {
  StartServer();
  const std::string infected = folder_.Write("infected", AntivirusTestFile());
  const size_t descriptorsBefore = OpenDescriptors();

  // A file: the reply names the descriptor as the server numbered it.
  {
    TestClient client = TestClient::Unix(unixPath_);
    int file = open(infected.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(client.Send("zFILDES\0"s));
    ASSERT_TRUE(SendWithFd(client, file));
    close(file);
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(&received));
    EXPECT_TRUE(IsFdReply(received, "Standard-Test-File FOUND\0"s)) << received;
  }
  // A pipe, pipelined in a session with a file.
  {
    TestClient client = TestClient::Unix(unixPath_);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(write(ends[1], "clean", 5), 5);
    close(ends[1]);
    int file = open(infected.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(client.Send("nIDSESSION\nnFILDES\n"));
    ASSERT_TRUE(SendWithFd(client, ends[0]));
    ASSERT_TRUE(client.Send("nFILDES\n"));
    ASSERT_TRUE(SendWithFd(client, file));
    ASSERT_TRUE(client.Send("nEND\n"));
    close(ends[0]);
    close(file);
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(&received));
    std::vector<std::string> replies = SortedReplies(received, '\n');
    ASSERT_EQ(replies.size(), 2u) << received;
    EXPECT_EQ(replies[0].rfind("1: ", 0), 0u);
    EXPECT_TRUE(IsFdReply(replies[0].substr(3), "OK")) << replies[0];
    EXPECT_EQ(replies[1].rfind("2: ", 0), 0u);
    EXPECT_TRUE(IsFdReply(replies[1].substr(3), "Standard-Test-File FOUND")) << replies[1];
  }
  // No descriptor with the byte.
  {
    TestClient client = TestClient::Unix(unixPath_);
    ASSERT_TRUE(client.Send("zFILDES\0x"s));
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(&received));
    EXPECT_EQ(received, "FILDES: no descriptor was passed ERROR\0"s);
  }
  // Descriptors passed without a command to take them are not kept.
  {
    TestClient client = TestClient::Unix(unixPath_);
    for (int i = 0; i < 6; ++i) {
      int file = open(infected.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_TRUE(SendWithFd(client, file));
      close(file);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == descriptorsBefore; }))
      << OpenDescriptors() << " open, " << descriptorsBefore << " before";
  // Over TCP no descriptor can come.
  EXPECT_EQ(Exchange("zFILDES\0x"s), "COMMAND UNAVAILABLE\0"s);
}

// A file that shrinks and grows back while it is scanned, by path and as a
// passed descriptor: each scan ends with a reply, and the service lives on.
TEST_F(ClamdServerTest, AFileTruncatedDuringItsScanIsScannedAsRead) {
  constexpr off_t kLarge = 32 << 20;
  StartServer([](FrontEndSettings* settings) { settings->clamd.maxStreamSize = 64 << 20; });
  const std::string file = folder_.Write("shrinking", "");
  int writer = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(ftruncate(writer, kLarge), 0);
  std::atomic<bool> done{false};
  std::thread resizer([&] {
    while (!done) {
      if (ftruncate(writer, 0) != 0 || ftruncate(writer, kLarge) != 0) break;
      usleep(1000);
    }
  });
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      const std::string received = Exchange("zSCAN " + file + "\0"s);
      EXPECT_EQ(received, file + ": OK\0"s) << i;
      continue;
    }
    TestClient client = TestClient::Unix(unixPath_);
    int passed = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(client.Send("zFILDES\0"s));
    ASSERT_TRUE(SendWithFd(client, passed));
    close(passed);
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(&received));
    EXPECT_TRUE(IsFdReply(received, "OK\0"s)) << i << ": " << received;
  }
  done = true;
  resizer.join();
  close(writer);
  EXPECT_EQ(Exchange("zPING\0"s), "PONG\0"s);
}

// A passed pipe or socket is read without ever holding a worker for good:
// one that stalls is answered at the read time-out, more than the size limit
// is refused, and one that ends is scanned. Six stalled at once (more than
// the one worker and its queue) leave the service answering.
TEST_F(ClamdServerTest, PassedPipesAndSocketsAreReadWithinTheReadTimeOutAndTheSizeLimit) {
  StartServer([](FrontEndSettings* settings) {
    settings->threads = 1;
    settings->clamd.readTimeoutMs = 300;
  });
  struct Case {
    const char* name;
    bool socket;        // a socket pair, else a pipe
    std::string sent;   // written before the descriptor goes
    bool writerClosed;  // else it stays open, silent
    std::string rest;   // the reply after "fd[n]: "
  };
  const std::string pastLimit(kMaxStream + 1, 'x');
  const Case cases[] = {
      {"pipe that ends", false, AntivirusTestFile(), true, "Standard-Test-File FOUND\0"s},
      {"socket that ends", true, AntivirusTestFile(), true, "Standard-Test-File FOUND\0"s},
      {"pipe that stalls", false, AntivirusTestFile(), false, "no data within the read time-out ERROR\0"s},
      {"socket that stalls", true, "", false, "no data within the read time-out ERROR\0"s},
      {"socket past the size limit", true, pastLimit, true, "the content is larger than the size limit ERROR\0"s},
  };
  for (const Case& c : cases) {
    std::vector<TestClient> clients;
    std::vector<int> writers;
    std::vector<std::thread> feeders;
    for (int i = 0; i < 6; ++i) {
      int ends[2];
      ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC), 0);
      clients.push_back(TestClient::Unix(unixPath_));
      ASSERT_TRUE(clients.back().Send("zFILDES\0"s));
      ASSERT_TRUE(SendWithFd(clients.back(), ends[0]));
      close(ends[0]);
      const int writer = ends[1];
      feeders.emplace_back([writer, &c] {
        for (size_t done = 0; done < c.sent.size();) {
          const ssize_t sent = c.socket ? send(writer, c.sent.data() + done, c.sent.size() - done, MSG_NOSIGNAL)
                                        : write(writer, c.sent.data() + done, c.sent.size() - done);
          if (sent <= 0) break;
          done += static_cast<size_t>(sent);
        }
        if (c.writerClosed) close(writer);
      });
      if (!c.writerClosed) writers.push_back(writer);
    }
    for (TestClient& client : clients) {
      std::string received;
      EXPECT_TRUE(client.ReadToEnd(&received)) << c.name;
      EXPECT_TRUE(IsFdReply(received, c.rest)) << c.name << ": " << received;
    }
    for (std::thread& feeder : feeders) feeder.join();
    EXPECT_EQ(Exchange("zPING\0"s), "PONG\0"s) << c.name;
    for (int writer : writers) close(writer);
  }
}

// Clients of the service pass their standard input as a pipe.
TEST_F(ClamdServerTest, ClamdscanPassesItsStandardInputAsAPipe) {
  const std::string clamdscan = "/usr/bin/clamdscan";
  if (access(clamdscan.c_str(), X_OK) != 0) GTEST_SKIP() << "clamdscan is not installed";
  StartServer();
  const std::string infected = folder_.Write("infected.txt", AntivirusTestFile());
  const std::string config = folder_.Write("unix.conf", "LocalSocket " + unixPath_ + "\n");
  ProgramResult found = RunProgram(
      "/bin/sh", {"/bin/sh", "-c", "cat " + infected + " | " + clamdscan + " --config-file=" + config + " --fdpass -"});
  EXPECT_EQ(found.status, 1) << found.output;
  EXPECT_NE(found.output.find("stream: Standard-Test-File FOUND"), std::string::npos) << found.output;
  ProgramResult clean = RunProgram(
      "/bin/sh", {"/bin/sh", "-c", "echo clean | " + clamdscan + " --config-file=" + config + " --fdpass -"});
  EXPECT_EQ(clean.status, 0) << clean.output;
}

// A pipe that stays open and silent does not hold a stop past the drain
// time-out.
TEST_F(ClamdServerTest, AStopEndsAReadOfASilentPipeAtTheDrainTimeOut) {
  StartServer([](FrontEndSettings* settings) {
    settings->drainTimeoutMs = 200;
    settings->clamd.readTimeoutMs = 600000;
  });
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  TestClient client = TestClient::Unix(unixPath_);
  ASSERT_TRUE(client.Send("zFILDES\0"s));
  ASSERT_TRUE(SendWithFd(client, ends[0]));
  close(ends[0]);
  ASSERT_TRUE(WaitUntil([&] { return Stats().find(" busy 1 ") != std::string::npos; })) << Stats();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    StopServer();
    stopped = true;
  });
  const bool ended = WaitUntil([&] { return stopped.load(); }, 60);
  close(ends[1]);  // lets a stop that hangs end, so the test does
  stopper.join();
  EXPECT_TRUE(ended);
}

// A stop while a MULTISCAN of a large folder is being walked and scanned:
// the workers touch nothing of the servers the stop destroys (the sanitizer
// build shows it), and the walk ends at the drain time-out instead of
// scanning every file first.
TEST_F(ClamdServerTest, AStopDuringAMultiscanOfManyFilesEndsAtTheDrainTimeOut) {
  StartServer([](FrontEndSettings* settings) { settings->drainTimeoutMs = 10; });
  const std::string many = folder_.path() + "/many";
  ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
  for (int i = 0; i < 10000; ++i) {
    const std::string name = many + "/f" + std::to_string(i);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(ftruncate(fd, 256 << 10), 0);  // no blocks on the disk, zeros to read
    close(fd);
  }
  TestClient client = TestClient::Unix(unixPath_);
  ASSERT_TRUE(client.Send("zMULTISCAN " + many + "\0"s));
  ASSERT_TRUE(WaitUntil([&] { return Stats().find(" busy 0 ") == std::string::npos; })) << Stats();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    StopServer();
    stopped = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, 60));
  stopper.join();
  std::string received;
  EXPECT_TRUE(client.ReadToEnd(&received));
  EXPECT_EQ(received, "");  // closed at the drain time-out, without the replies
}

// Sends request from a child process running as the unprivileged user
// nobody, over TCP or the Unix socket, and returns what it read until the
// server closed; with readReplies false it closes as soon as it has sent and
// returns the number of its own port.
std::string ExchangeAsNobody(bool overUnixSocket, uint16_t port, const std::string& unixPath, const std::string& request,
                             bool readReplies = true, const std::vector<gid_t>& groups = {}) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  // Everything the child needs is made before the fork: other threads may
  // hold the allocator's locks.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  strncpy(local.sun_path, unixPath.c_str(), sizeof local.sun_path - 1);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(port);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(overUnixSocket ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    int connected = overUnixSocket ? connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local)
                                   : connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    if (connected != 0 || write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(3);
    if (!readReplies) {
      sockaddr_in own{};
      socklen_t length = sizeof own;
      getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
      char port[16];
      const int size = snprintf(port, sizeof port, "%u", ntohs(own.sin_port));
      _exit(write(ends[1], port, static_cast<size_t>(size)) == size ? 0 : 5);
    }
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0) {
      if (write(ends[1], buffer, static_cast<size_t>(count)) != count) _exit(4);
    }
    _exit(0);
  }
  close(ends[1]);
  std::string received;
  char buffer[4096];
  ssize_t count;
  while ((count = read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(count));
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed " + std::to_string(status);
  return received;
}

// The Unix socket's group and mode let a client running as another user
// in: here nobody, whose group is nogroup (65534).
TEST_F(ClamdServerTest, TheUnixSocketsGroupAndModeAdmitOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  const struct {
    const char* group;
    unsigned mode;
    gid_t fileGroup;
    bool admitted;
  } cases[] = {
      {"", 0660, 0, false},            // root's group only
      {"nogroup", 0660, 65534, true},  // through the group
      {"65534", 0660, 65534, true},    // the group by number
      {"nogroup", 0600, 65534, false},  // the group has no rights
      {"", 0666, 0, true},             // everyone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + std::to_string(c.mode));
    StartServer([&](FrontEndSettings* settings) {
      settings->clamd.unixAccess.group = c.group;
      settings->clamd.unixAccess.mode = c.mode;
    });
    struct stat info;
    ASSERT_EQ(stat(unixPath_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(info.st_gid, c.fileGroup);
    const std::string reply = ExchangeAsNobody(true, port_, unixPath_, "zPING\0"s);
    if (c.admitted) {
      EXPECT_EQ(reply, "PONG\0"s);
    } else {
      EXPECT_NE(reply, "PONG\0"s);
    }
    StopServer();
  }
  // A group that does not exist stops the start with a clear reason.
  FrontEndSettings settings;
  settings.clamd.unixPath = folder_.path() + "/other.sock";
  settings.clamd.unixAccess.group = "no-such-group-here";
  FrontEnd frontEnd(settings, ClamdCallbacks());
  std::string error;
  EXPECT_FALSE(frontEnd.Start(&error));
  EXPECT_EQ(error, "cannot listen on " + settings.clamd.unixPath + ": no group named no-such-group-here");
  EXPECT_NE(access(settings.clamd.unixPath.c_str(), F_OK), 0);
}

TEST_F(ClamdServerTest, ScansByPathWalkFoldersWithoutFollowingLinks) {
  StartServer();
  const std::string root = folder_.path() + "/tree";
  const std::string outside = folder_.Write("outside/infected", AntivirusTestFile());
  folder_.Write("tree/a-infected", AntivirusTestFile());
  folder_.Write("tree/b-clean", "clean");
  folder_.Write("tree/sub/c-infected", "prefix SENTAUR-E7-TEST-MARKER suffix");
  ASSERT_EQ(symlink(outside.c_str(), (root + "/link-to-infected").c_str()), 0);
  ASSERT_EQ(symlink(folder_.path().c_str(), (root + "/sub/link-to-folder").c_str()), 0);
  const std::string clean = folder_.Write("clean-only/file", "clean");
  const std::string both = folder_.Write("both/file", AntivirusTestFile() + " SENTAUR-E7-TEST-MARKER");
  const std::string twice = folder_.path() + "/twice";
  folder_.Write("twice/a", AntivirusTestFile() + " SENTAUR-E7-TEST-MARKER");
  folder_.Write("twice/b", AntivirusTestFile());
  // Enough files for MULTISCAN to spread them over the workers; the replies
  // still come in name order.
  const std::string many = folder_.path() + "/many";
  for (int i = 0; i < 60; ++i) {
    char name[16];
    snprintf(name, sizeof name, "many/f%02d", i);
    folder_.Write(name, i == 7 || i == 33 ? AntivirusTestFile() : "clean " + std::to_string(i));
  }

  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"zCONTSCAN " + root + "\0"s,
       root + "/a-infected: Standard-Test-File FOUND\0"s + root + "/sub/c-infected: Sentaur-E7-Test-Marker FOUND\0"s},
      // SCAN and ALLMATCHSCAN stop at the first infected file of a folder.
      {"zALLMATCHSCAN " + root + "\0"s, root + "/a-infected: Standard-Test-File FOUND\0"s},
      {"zMULTISCAN " + root + "/\0"s,
       root + "/a-infected: Standard-Test-File FOUND\0"s + root + "/sub/c-infected: Sentaur-E7-Test-Marker FOUND\0"s},
      {"nSCAN " + root + "\n", root + "/a-infected: Standard-Test-File FOUND\n"},
      {"nSCAN " + root + "/link-to-infected\n", root + "/link-to-infected: Standard-Test-File FOUND\n"},
      {"zSCAN " + clean + "\0"s, clean + ": OK\0"s},
      {"zSCAN " + both + "\0"s, both + ": Standard-Test-File FOUND\0"s},
      {"zMULTISCAN " + many + "\0"s,
       many + "/f07: Standard-Test-File FOUND\0"s + many + "/f33: Standard-Test-File FOUND\0"s},
      {"zMULTISCAN " + clean + "\0"s, clean + ": OK\0"s},
      {"zMULTISCAN " + root + "/missing\0"s, root + "/missing: No such file or directory ERROR\0"s},
      {"zALLMATCHSCAN " + twice + "\0"s,
       twice + "/a: Standard-Test-File FOUND\0"s + twice + "/a: Sentaur-E7-Test-Marker FOUND\0"s},
      {"zCONTSCAN " + twice + "\0"s, twice + "/a: Standard-Test-File FOUND\0"s + twice + "/b: Standard-Test-File FOUND\0"s},
      {"zALLMATCHSCAN " + both + "\0"s,
       both + ": Standard-Test-File FOUND\0"s + both + ": Sentaur-E7-Test-Marker FOUND\0"s},
      {"zCONTSCAN " + folder_.path() + "/clean-only\0"s, folder_.path() + "/clean-only: OK\0"s},
      {"zSCAN " + root + "/missing\0"s, root + "/missing: No such file or directory ERROR\0"s},
      {"zIDSESSION\0zSCAN "s + clean + "\0zEND\0"s, "1: " + clean + ": OK\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(c.request), c.reply) << c.request;
    TestClient local = TestClient::Unix(unixPath_);
    ASSERT_TRUE(local.Send(c.request));
    std::string received;
    EXPECT_TRUE(local.ReadToEnd(&received));
    EXPECT_EQ(received, c.reply) << c.request;
  }
}

TEST_F(ClamdServerTest, ScansByPathUseTheClientsOwnRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  StartServer();
  ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  // The socket admits its group only: the administrator's choice of group.
  ASSERT_EQ(chown(unixPath_.c_str(), 0, 65534), 0);
  const std::string readable = folder_.Write("public/infected", AntivirusTestFile());
  const std::string secret = folder_.Write("public/secret", AntivirusTestFile());
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string closedFolder = folder_.path() + "/closed";
  folder_.Write("closed/infected", AntivirusTestFile());
  ASSERT_EQ(chmod(closedFolder.c_str(), 0700), 0);

  for (bool overUnixSocket : {true, false}) {
    const char* how = overUnixSocket ? "Unix socket" : "TCP";
    auto exchange = [&](const std::string& request) {
      return ExchangeAsNobody(overUnixSocket, port_, unixPath_, request);
    };
    EXPECT_EQ(exchange("zSCAN " + readable + "\0"s), readable + ": Standard-Test-File FOUND\0"s) << how;
    EXPECT_EQ(exchange("zSCAN " + secret + "\0"s), secret + ": Access denied. ERROR\0"s) << how;
    EXPECT_EQ(exchange("zSCAN " + closedFolder + "\0"s), closedFolder + ": Access denied. ERROR\0"s) << how;
    // In a folder: the readable file is found, the other one is refused.
    for (const char* verb : {"zCONTSCAN ", "zMULTISCAN "}) {
      EXPECT_EQ(exchange(verb + folder_.path() + "/public\0"s),
                readable + ": Standard-Test-File FOUND\0"s + secret + ": Access denied. ERROR\0"s)
          << how << " " << verb;
    }
  }
  // A file past what memory holds is read into the service's temporary
  // folder, which the client may not write to.
  const std::string big = folder_.Write("public-large/infected", std::string(3 << 19, 'x') + "SENTAUR-E7-TEST-MARKER");
  for (bool overUnixSocket : {true, false}) {
    EXPECT_EQ(ExchangeAsNobody(overUnixSocket, port_, unixPath_, "zSCAN " + big + "\0"s),
              big + ": Sentaur-E7-Test-Marker FOUND\0"s);
  }
  // The service's own rights are back: root reads the secret again.
  EXPECT_EQ(Exchange("zSCAN " + secret + "\0"s), secret + ": Standard-Test-File FOUND\0"s);
}

// True when the kernel's table lists the TCP socket from 127.0.0.1:port to
// 127.0.0.1:serverPort without an owner (user 0, no inode): a socket whose
// process closed it.
bool LoopbackEntryIsOwnerless(uint16_t port, uint16_t serverPort) {
  std::istringstream table(ReadFile("/proc/net/tcp"));
  std::string line;
  char ends[64];
  snprintf(ends, sizeof ends, "0100007F:%04X 0100007F:%04X ", port, serverPort);
  while (std::getline(table, line)) {
    const size_t at = line.find(ends);
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + strlen(ends)));
    std::string state, queues, timer, retransmits, uid, timeout, inode;
    fields >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    return uid == "0" && inode == "0";
  }
  return false;
}

// A client that queues a path command behind a scan that must wait, and
// closes: by the time the command is read the client's socket has no owner
// any more, and the kernel's entry for it names root. The identity taken when
// the connection was accepted still applies.
TEST_F(ClamdServerTest, APathCommandReadAfterTheClientClosedKeepsTheClientsIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const std::string scanLog = folder_.path() + "/log/sentaur.log";
  ScanLog().Setup(0xFFFF, 0, scanLog.c_str(), 1 << 20, nullptr, 0);
  StartServer([](FrontEndSettings* settings) { settings->threads = 1; });
  ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  const std::string secret = folder_.Write("closed/infected", AntivirusTestFile());
  ASSERT_EQ(chmod((folder_.path() + "/closed").c_str(), 0700), 0);

  // Pipes whose writers stay open hold the one worker and fill the queue.
  std::vector<TestClient> holders;
  std::vector<int> writers;
  for (int i = 0; i < 5; ++i) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    holders.push_back(TestClient::Unix(unixPath_));
    ASSERT_TRUE(holders.back().Send("zFILDES\0"s));
    ASSERT_TRUE(SendWithFd(holders.back(), ends[0]));
    close(ends[0]);
    writers.push_back(ends[1]);
    // One at a time: the worker takes the first, the queue the others.
    const std::string stage = i == 0 ? "POOL: threads 1 busy 1 " : "\nQUEUE: " + std::to_string(i) + " items\n";
    ASSERT_TRUE(WaitUntil([&] { return Stats().find(stage) != std::string::npos; })) << Stats();
  }
  const std::string clientPort = ExchangeAsNobody(
      false, port_, unixPath_, "zIDSESSION\0zINSTREAM\0"s + Stream("clean") + "zSCAN " + secret + "\0zEND\0"s, false);
  // The closed socket's entry loses its owner once the close is acknowledged.
  EXPECT_TRUE(WaitUntil([&] { return LoopbackEntryIsOwnerless(static_cast<uint16_t>(std::stoi(clientPort)), port_); }))
      << clientPort;
  for (int writer : writers) close(writer);
  for (TestClient& holder : holders) {
    std::string received;
    EXPECT_TRUE(holder.ReadToEnd(&received));
  }
  ASSERT_TRUE(WaitUntil([&] { return Stats().find("\nCONNECTIONS: 1 of") != std::string::npos; })) << Stats();
  StopServer();
  ScanLog().Setup(0xFFFF, LOGF_NO_FILE, nullptr, 1 << 20, nullptr, 0);

  const std::string scans = ReadFile(scanLog);
  EXPECT_TRUE(Has(scans, "command=INSTREAM size=5 result=OK")) << scans;
  EXPECT_FALSE(Has(scans, secret)) << scans;
}

// The rights a client has are those of its own process: its groups as the
// kernel knows them on the Unix socket (a group the user database does not
// give the user counts, a group the process dropped does not), and none of
// the service's privileges: another user's /proc/<pid>/cwd leads nowhere.
TEST_F(ClamdServerTest, ScansByPathHaveTheClientProcesssGroupsAndNoPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  StartServer();
  ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(unixPath_.c_str(), 0, 65534), 0);
  constexpr gid_t kGroup = 4242;  // in no user's entry of the group database
  const std::string forGroup = folder_.Write("group/infected", AntivirusTestFile());
  ASSERT_EQ(chown(forGroup.c_str(), 0, kGroup), 0);
  ASSERT_EQ(chmod(forGroup.c_str(), 0640), 0);
  // A process of root's whose working folder, open to all, lies in one the
  // client may not enter.
  const std::string closed = folder_.path() + "/closed";
  const std::string open = closed + "/open";
  const std::string inside = folder_.Write("closed/open/infected", AntivirusTestFile());
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(chmod(inside.c_str(), 0644), 0);
  pid_t holder = fork();
  if (holder == 0) {
    if (chdir(open.c_str()) != 0) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(WaitUntil([&] {
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/cwd", holder);
    char target[4096];
    const ssize_t size = readlink(link, target, sizeof target);
    return size > 0 && std::string(target, static_cast<size_t>(size)) == open;
  }));
  const std::string throughProc = "/proc/" + std::to_string(holder) + "/cwd/infected";

  const struct {
    bool overUnixSocket;
    std::vector<gid_t> groups;
    std::string request;
    std::string reply;
  } cases[] = {
      {true, {kGroup}, "zSCAN " + forGroup + "\0"s, forGroup + ": Standard-Test-File FOUND\0"s},
      {true, {}, "zSCAN " + forGroup + "\0"s, forGroup + ": Access denied. ERROR\0"s},
      // Over TCP only the user is known: the groups are the user database's.
      {false, {kGroup}, "zSCAN " + forGroup + "\0"s, forGroup + ": Access denied. ERROR\0"s},
      {true, {}, "zSCAN " + throughProc + "\0"s, throughProc + ": Access denied. ERROR\0"s},
      {false, {}, "zSCAN " + throughProc + "\0"s, throughProc + ": Access denied. ERROR\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExchangeAsNobody(c.overUnixSocket, port_, unixPath_, c.request, true, c.groups), c.reply)
        << (c.overUnixSocket ? "Unix socket " : "TCP ") << c.groups.size() << " group(s)";
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // Root itself still goes through.
  EXPECT_EQ(Exchange("zSCAN " + throughProc + "\0"s).rfind(throughProc + ": ", 0), 0u);
}

// A client on a non-loopback address scans nothing by path, cannot shut the
// service down, and cannot reload it while remote reloads are blocked; the
// service goes on serving it otherwise.
TEST_F(ClamdServerTest, RemoteClientsAreRefusedPathsShutdownAndBlockedReloads) {
  const std::string file = folder_.Write("readable", AntivirusTestFile());
  chmod(folder_.path().c_str(), 0755);
  const std::string report = RunWithRemoteAddress([&] {
    FrontEndSettings settings;
    settings.threads = 1;
    settings.clamd.tcpAddress = "0.0.0.0";
    settings.clamd.tcpPort = 0;
    settings.clamd.blockRemoteReload = true;
    std::atomic<int> reloads{0};
    std::atomic<int> shutdowns{0};
    ClamdCallbacks callbacks;
    callbacks.reload = [&reloads] { ++reloads; };
    callbacks.shutdown = [&shutdowns] { ++shutdowns; };
    FrontEnd frontEnd(settings, callbacks);
    std::string error;
    if (!frontEnd.Start(&error)) return "cannot start: " + error;
    std::string replies;
    for (const std::string& request : {"zSCAN " + file + "\0"s, "zCONTSCAN " + file + "\0"s,
                                       "zMULTISCAN " + file + "\0"s, "zALLMATCHSCAN " + file + "\0"s,
                                       "zSHUTDOWN\0"s, "QUIT"s, "zRELOAD\0"s, "zINSTREAM\0"s + Stream(AntivirusTestFile())}) {
      replies += AskFromRemote(frontEnd.clamdPort(), request) + "|";
    }
    frontEnd.Stop();
    return replies + std::to_string(shutdowns.load()) + ":" + std::to_string(reloads.load());
  });
  if (report == "skip") GTEST_SKIP() << "no private network namespace here";
  const std::string denied = file + ": Access denied. ERROR\0|"s;
  EXPECT_EQ(report, denied + denied + denied + denied + "COMMAND UNAVAILABLE\0|COMMAND UNAVAILABLE\n|"s +
                        "COMMAND UNAVAILABLE\0|"s +
                        "stream: Standard-Test-File FOUND\0|0:0"s);
}

// Debian's clamdscan as the client, over TCP and over the Unix socket.
TEST_F(ClamdServerTest, ClamdscanFindsTheTestFileAndPassesACleanFile) {
  const std::string clamdscan = "/usr/bin/clamdscan";
  if (access(clamdscan.c_str(), X_OK) != 0) GTEST_SKIP() << "clamdscan is not installed";
  StartServer();
  const std::string infected = folder_.Write("infected.txt", AntivirusTestFile());
  const std::string clean = folder_.Write("clean.txt", "nothing to see here\n");
  const std::string tcpConfig = folder_.Write("tcp.conf", "TCPSocket " + std::to_string(port_) + "\nTCPAddr 127.0.0.1\n");
  const std::string unixConfig = folder_.Write("unix.conf", "LocalSocket " + unixPath_ + "\n");
  for (const std::string& config : {tcpConfig, unixConfig}) {
    ProgramResult found = RunProgram(clamdscan, {clamdscan, "--config-file=" + config, "--stream", infected});
    EXPECT_EQ(found.status, 1) << config << "\n" << found.output;
    EXPECT_NE(found.output.find(infected + ": Standard-Test-File FOUND"), std::string::npos) << found.output;
    ProgramResult passed = RunProgram(clamdscan, {clamdscan, "--config-file=" + config, "--stream", clean});
    EXPECT_EQ(passed.status, 0) << config << "\n" << passed.output;
    EXPECT_NE(passed.output.find(clean + ": OK"), std::string::npos) << passed.output;
  }
  // Passing descriptors over the Unix socket.
  ProgramResult found = RunProgram(clamdscan, {clamdscan, "--config-file=" + unixConfig, "--fdpass", infected});
  EXPECT_EQ(found.status, 1) << found.output;
  EXPECT_NE(found.output.find(infected + ": Standard-Test-File FOUND"), std::string::npos) << found.output;
  ProgramResult passed = RunProgram(clamdscan, {clamdscan, "--config-file=" + unixConfig, "--fdpass", clean});
  EXPECT_EQ(passed.status, 0) << passed.output;
  // By path (the server opens the files with the client's rights), one file
  // and a folder on the workers.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--multiscan"}}) {
    std::vector<std::string> arguments{clamdscan, "--config-file=" + unixConfig};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(folder_.path());
    ProgramResult folder = RunProgram(clamdscan, arguments);
    EXPECT_EQ(folder.status, 1) << folder.output;
    EXPECT_NE(folder.output.find(infected + ": Standard-Test-File FOUND"), std::string::npos) << folder.output;
  }
  ProgramResult plainClean = RunProgram(clamdscan, {clamdscan, "--config-file=" + tcpConfig, clean});
  EXPECT_EQ(plainClean.status, 0) << plainClean.output;
  ProgramResult version = RunProgram(clamdscan, {clamdscan, "--config-file=" + tcpConfig, "-V"});
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_NE(version.output.find(kVersion), std::string::npos) << version.output;
}

}  // namespace
