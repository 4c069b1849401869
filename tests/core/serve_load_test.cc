// Serving under faults and load: whole-program runs of the staged executable
// with serve_requests on, the clamd protocol on a free loopback port, and
// clients that stall, vanish, send a gibibyte, stream while the run is
// stopped or reloaded, or find the service killed and started again by its
// watchdog.
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/process_table.h"
#include "tests/common/antivirus_test_file.h"
#include "tests/common/run_program.h"
#include "tests/common/wait_until.h"
#include "tests/core/serving_run.h"
#include "tests/core/staged_base.h"
#include "tests/frontend/socket_client.h"

namespace {

const std::string kFoundTestFile = "stream: Standard-Test-File FOUND";
constexpr size_t kMiB = 1 << 20;

// Clean content of the given size: text that no signature matches.
std::string CleanContent(size_t size) {
  std::string content;
  content.reserve(size);
  while (content.size() < size) content += "all quiet on the loopback interface, nothing to report; ";
  content.resize(size);
  return content;
}

// Raises this process's soft descriptor limit to at least wanted; false
// when the hard limit does not allow it.
bool RaiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The files below folder that process pid holds open, as its descriptors
// name them.
std::vector<std::string> OpenFilesIn(pid_t pid, const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind(folder, 0) == 0) files.push_back(target);
  }
  return files;
}

// The STATS reply's lines as one text.
std::string Stats(uint16_t port) { return AskClamd(port, ZCommand("STATS")); }

class ServeLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    base_.InstallEngine(ReferenceEngine());
    base_.InstallDatabase();
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    WriteConfig();
  }

  // Serving the clamd protocol on port_ with two workers, the temporary
  // folders in tmpPath (<base>/tmp when empty), and the further srv_config
  // keys of extra (each followed by a comma).
  void WriteConfig(const std::string& extra = "", const std::string& tmpPath = "") {
    std::filesystem::create_directories(base_.File("conf"));
    std::ofstream(base_.File("conf/sentaur.json"))
        << R"({"srv_config": {"serve_requests": true, "lame_duck_ms": 0, "clam_iface": "127.0.0.1", "clam_port": )"
        << port_ << R"(, "threads": 2, "tmp_path": ")" << (tmpPath.empty() ? base_.File("tmp") : tmpPath) << R"(", )"
        << extra << R"("log": {"global": {"path": "log", "log_to_output": true}}}, "init_config": {}})";
  }

  std::string Listening() const { return "Listening on 127.0.0.1:" + std::to_string(port_) + " (clamd)"; }

  // Starts a run and waits until it listens.
  std::unique_ptr<ServingRun> StartServing(const std::function<bool()>& prepare = nullptr) {
    auto run = std::make_unique<ServingRun>(base_, std::vector<std::string>{"-run"}, prepare);
    if (!run->WaitForOutput(Listening())) {
      ADD_FAILURE() << "the run does not listen:\n" << run->Output();
      return nullptr;
    }
    return run;
  }

  // Stops run with SIGTERM and expects the normal shutdown.
  void ExpectNormalShutdown(ServingRun* run) {
    EXPECT_EQ(run->Stop(SIGTERM), 0) << run->Output();
    EXPECT_TRUE(run->WaitForOutput("Quitting!", 1)) << run->Output();
  }

  // Private copies of the engine library that process pid has mapped (each
  // copy's file is removed once it is loaded, so the maps show it deleted).
  static std::set<std::string> MappedLibraryCopies(pid_t pid) {
    std::set<std::string> copies;
    std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
      size_t at = line.find("/libE7_fbsdx64.so_");
      if (at == std::string::npos) continue;
      size_t end = line.find(' ', at);
      copies.insert(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return copies;
  }

  StagedBase base_;
  uint16_t port_ = 0;
};

// A thousand clients that send part of a command and then nothing are
// closed without a reply once the command time-out passes, while other
// clients are served; the server is left with none of them.
TEST_F(ServeLoadTest, HalfCommandsAreClosedAtTheCommandTimeoutWhileOthersAreServed) {
  constexpr size_t kStalled = 1000;
  if (!RaiseOwnDescriptorLimit(kStalled + 256)) GTEST_SKIP() << "the descriptor limit is too low for the clients";
  WriteConfig(R"("command_timeout_ms": 1000, "max_connections": 1200, )");
  std::unique_ptr<ServingRun> run = StartServing();
  ASSERT_TRUE(run);

  // Unprefixed, only bytes that make no whole command wait: "PING" in one
  // write is a whole command.
  const std::string halves[] = {"z", "zPIN", "nVERSI", "PIN", "zINSTREAM", "nIDSESSION", "SCAN "};
  std::vector<TestClient> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(TestClient::Tcp(port_));
    ASSERT_TRUE(stalled.back().connected()) << "client " << i;
    ASSERT_TRUE(stalled.back().Send(halves[i % std::size(halves)])) << "client " << i;
  }
  EXPECT_EQ(AskClamd(port_, ZCommand("PING")), "PONG");
  EXPECT_EQ(AskClamd(port_, ZInstream(AntivirusTestFile())), kFoundTestFile);

  // Each stalled client sees its connection end, and nothing before that.
  std::vector<std::string> received(kStalled);
  std::vector<bool> ended(kStalled, false);
  size_t endedCount = 0;
  WaitUntil(
      [&] {
        for (size_t i = 0; i < kStalled; ++i) {
          if (ended[i]) continue;
          char buffer[256];
          ssize_t count = recv(stalled[i].fd(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (count > 0) received[i].append(buffer, static_cast<size_t>(count));
          if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ended[i] = true;
            ++endedCount;
          }
        }
        return endedCount == kStalled;
      },
      120);
  EXPECT_EQ(endedCount, kStalled);
  for (size_t i = 0; i < kStalled; ++i) {
    EXPECT_EQ(received[i], "") << "client " << i << " sent \"" << halves[i % std::size(halves)] << "\"";
    if (!received[i].empty()) break;
  }
  // None was refused for the limit; only the asking connection is left.
  std::string stats;
  EXPECT_TRUE(WaitUntil([&] {
    stats = Stats(port_);
    return stats.find("CONNECTIONS: 1 of 1200 refused 0\n") != std::string::npos;
  })) << stats;
  EXPECT_EQ(AskClamd(port_, ZCommand("PING")), "PONG");
  ExpectNormalShutdown(run.get());
}

// Clients that go away in the middle of a stream, at every stage of it: the
// service goes on serving, and what those streams held is released.
TEST_F(ServeLoadTest, ClientsThatDisconnectMidStreamLeaveTheServiceServing) {
  const std::string big = CleanContent(2 * kMiB + 1000);
  const struct {
    const char* name;
    std::string sent;
    bool reset;  // closed with a reset instead of an orderly end
  } cases[] = {
      {"after the command", ZCommand("INSTREAM"), false},
      {"inside a chunk's length", ZCommand("INSTREAM") + std::string(2, '\0'), false},
      {"inside a chunk", ZCommand("INSTREAM") + Chunk(CleanContent(65536)).substr(0, 30000), false},
      {"inside a chunk, reset", ZCommand("INSTREAM") + Chunk(CleanContent(65536)).substr(0, 30000), true},
      {"past the memory limit", ZCommand("INSTREAM") + Stream(big).substr(0, big.size() - 100), false},
      {"past the memory limit, reset", ZCommand("INSTREAM") + Stream(big).substr(0, big.size() - 100), true},
      {"before the reply", ZInstream(big), false},
      {"before the reply, reset", ZInstream(AntivirusTestFile()), true},
      {"inside a session", ZCommand("IDSESSION") + ZInstream("one") + ZCommand("INSTREAM") + Chunk("tw"), false},
  };
  std::unique_ptr<ServingRun> run = StartServing();
  ASSERT_TRUE(run);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TestClient client = TestClient::Tcp(port_);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.Send(c.sent));
      if (c.reset) {
        linger abort = {1, 0};
        setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    EXPECT_EQ(AskClamd(port_, ZCommand("PING")), "PONG");
    ASSERT_TRUE(run->running()) << run->Output();
  }
  EXPECT_EQ(AskClamd(port_, ZInstream(big)), "stream: OK");
  EXPECT_EQ(AskClamd(port_, ZInstream(AntivirusTestFile())), kFoundTestFile);
  // The abandoned connections and their content are gone.
  std::string stats;
  EXPECT_TRUE(WaitUntil([&] {
    stats = Stats(port_);
    return stats.find("CONNECTIONS: 1 of") != std::string::npos &&
           stats.find("MEMORY: content 0 bytes in memory, 0 bytes in temporary files") != std::string::npos;
  })) << stats;
  ExpectNormalShutdown(run.get());
}

// A gibibyte in one stream, with the limit raised: it goes through an
// unnamed temporary file, is answered, and the service's own memory stays
// bounded. The file is mapped for the scan, so its pages count in the
// resident size (VmHWM reaches the content's size) while the scan reads
// them; they are the kernel's page cache, not the service's. The bound is
// on the service's anonymous memory (heap and stacks), sampled while the
// stream runs, and the resident size falls back once the mapping is gone.
TEST_F(ServeLoadTest, GibibyteStreamIsAnsweredWithBoundedMemory) {
  if (kSanitizedBuild) GTEST_SKIP() << "a gibibyte through a sanitized service takes tens of seconds";
  constexpr size_t kChunks = 1024;
  WriteConfig(R"("max_stream_size": 2147483648, )");
  std::unique_ptr<ServingRun> run = StartServing();
  ASSERT_TRUE(run);
  const pid_t pid = run->pid();
  const uint64_t startAnon = ProcessStatusKiB(pid, "RssAnon");
  const uint64_t startHwm = ProcessStatusKiB(pid, "VmHWM");
  const uint64_t startRss = ProcessStatusKiB(pid, "VmRSS");
  ASSERT_GT(startAnon, 0u);

  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> peakAnon{startAnon};
  std::thread sampler([&] {
    while (sampling) {
      uint64_t anon = ProcessStatusKiB(pid, "RssAnon");
      if (anon > peakAnon) peakAnon = anon;
      usleep(10000);
    }
  });

  const std::string block = CleanContent(kMiB);
  const std::string marker = "SENTAUR-E7-TEST-MARKER";
  std::string last = block;
  last.replace(last.size() - marker.size(), marker.size(), marker);
  TestClient client = TestClient::Tcp(port_);
  bool sent = client.connected() && client.Send(ZCommand("INSTREAM"));
  std::string midwayStats;
  std::vector<std::string> midwayFiles;
  for (size_t i = 0; sent && i < kChunks; ++i) {
    sent = client.Send(Chunk(i + 1 == kChunks ? last : block));
    if (i == kChunks / 2) {
      midwayStats = Stats(port_);
      midwayFiles = OpenFilesIn(pid, base_.File("tmp/srv/"));
    }
  }
  sent = sent && client.Send(std::string(4, '\0'));
  std::string reply;
  bool answered = sent && client.ReadUntil(std::string(1, '\0'), &reply, 600);
  sampling = false;
  sampler.join();
  const uint64_t endHwm = ProcessStatusKiB(pid, "VmHWM");

  EXPECT_TRUE(sent);
  EXPECT_TRUE(answered);
  // The marker in the last bytes is found: the whole content was scanned.
  EXPECT_EQ(reply, std::string("stream: Sentaur-E7-Test-Marker FOUND") + '\0');
  // Half-way, the content is in an unnamed file in the server temporary
  // folder, not in memory.
  EXPECT_NE(midwayStats.find("MEMORY: content 0 bytes in memory"), std::string::npos) << midwayStats;
  EXPECT_EQ(midwayStats.find(" 0 bytes in temporary files"), std::string::npos) << midwayStats;
  ASSERT_EQ(midwayFiles.size(), 1u);
  EXPECT_NE(midwayFiles[0].find("(deleted)"), std::string::npos) << midwayFiles[0];
  const uint64_t growthKiB = peakAnon - startAnon;
  EXPECT_LT(growthKiB, 64u * 1024) << "anonymous memory grew by " << growthKiB << " KiB";
  uint64_t rss = 0;
  EXPECT_TRUE(WaitUntil([&] {
    rss = ProcessStatusKiB(pid, "VmRSS");
    return rss < startRss + 64 * 1024;
  })) << "resident " << rss << " KiB after the scan, " << startRss << " KiB at the start";
  RecordProperty("anon_growth_kib", std::to_string(growthKiB));
  RecordProperty("vmhwm_growth_kib", std::to_string(endHwm - startHwm));
  std::cout << "1 GiB stream: anonymous memory peak +" << growthKiB << " KiB (start " << startAnon
            << " KiB), VmHWM " << startHwm << " -> " << endHwm << " KiB\n";
  ExpectNormalShutdown(run.get());
}

// A server temporary folder that cannot take files: content past what is
// kept in memory gets an error reply, smaller content is still scanned.
TEST_F(ServeLoadTest, UnwritableTemporaryFolderFailsLargeStreamsOnly) {
  const std::string big = CleanContent(kMiB + 4096);
  const std::string readOnly = base_.File("tmp-ro");
  const std::string removed = base_.File("tmp-removed");
  const std::string underFile = base_.File("plain-file/tmp");
  Touch(base_.File("plain-file"));
  const struct {
    const char* name;
    std::string tmpPath;
    std::function<bool()> prepare;  // in the run's process, before it starts
    std::function<void()> whileServing;
  } cases[] = {
      {"below a plain file", underFile, nullptr, nullptr},
      {"read-only",
       readOnly,
       [readOnly] {
         const std::string folder = readOnly + "/srv";
         return mkdir(readOnly.c_str(), 0755) == 0 && mkdir(folder.c_str(), 0755) == 0 &&
                unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       nullptr},
      {"removed while serving", removed, nullptr, [removed] { std::filesystem::remove_all(removed); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("", c.tmpPath);
    auto run = std::make_unique<ServingRun>(base_, std::vector<std::string>{"-run"}, c.prepare);
    if (!run->WaitForOutput(Listening())) {
      if (run->Reap(60) == kPreparationRefused) {
        std::cout << "skipped \"" << c.name << "\": private mounts are not permitted here\n";
        continue;
      }
      ADD_FAILURE() << "the run does not listen:\n" << run->Output();
      continue;
    }
    if (c.whileServing) c.whileServing();
    ClamdExchange large = ExchangeClamd(port_, ZInstream(big));
    EXPECT_TRUE(large.answered) << large.reply;
    EXPECT_EQ(large.reply.rfind("stream: ", 0), 0u) << large.reply;
    EXPECT_TRUE(large.reply.size() > 6 && large.reply.compare(large.reply.size() - 6, 6, " ERROR") == 0)
        << large.reply;
    EXPECT_EQ(AskClamd(port_, ZInstream(CleanContent(kMiB - 4096))), "stream: OK");
    EXPECT_EQ(AskClamd(port_, ZInstream(AntivirusTestFile())), kFoundTestFile);
    ExpectNormalShutdown(run.get());
  }
}

// What clients streaming in a loop saw: requests answered as expected,
// connections closed without a reply, and anything else as a fault.
struct LoadTally {
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> closed{0};
  std::mutex mutex;
  std::vector<std::string> faults;

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (faults.size() < 20) faults.push_back(what);
  }
};

// One request of a load client: the stream for its turn and the replies
// that count as right for it.
struct LoadRequest {
  std::string bytes;
  std::vector<std::string> replies;
};

// Runs clients threads, each sending the requests in turn (starting at its
// own number) on a new connection each, until keepGoing turns false or
// (with stopWhenRefused) the service stops accepting. Replies outside the
// request's list, partial replies and time-outs are faults; a connection
// closed without a reply is a fault unless closedIsAnswer.
class LoadClients {
 public:
  LoadClients(uint16_t port, size_t clients, const std::vector<LoadRequest>& requests, bool closedIsAnswer)
      : port_(port), requests_(requests), closedIsAnswer_(closedIsAnswer) {
    for (size_t i = 0; i < clients; ++i) threads_.emplace_back([this, i] { Run(i); });
  }
  ~LoadClients() { Join(); }

  void Join() {
    keepGoing_ = false;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Joins once every client has found the listener closed; a client still
  // connecting after seconds records a fault and ends.
  void JoinWhenRefused(int seconds = 120) {
    refusalDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    refusalAwaited_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  LoadTally& tally() { return tally_; }
  uint64_t requests() const { return tally_.answered + tally_.closed; }

 private:
  void Run(size_t client) {
    for (size_t turn = client; keepGoing_; ++turn) {
      if (refusalAwaited_ && std::chrono::steady_clock::now() > refusalDeadline_) {
        tally_.Fault("client " + std::to_string(client) + " still connects after the stop");
        return;
      }
      const LoadRequest& request = requests_[turn % requests_.size()];
      ClamdExchange exchange = ExchangeClamd(port_, request.bytes);
      if (!exchange.connected) {
        if (closedIsAnswer_) return;  // the listener is closed: the run is stopping
        tally_.Fault("client " + std::to_string(client) + " could not connect");
        continue;
      }
      if (exchange.answered) {
        if (std::find(request.replies.begin(), request.replies.end(), exchange.reply) != request.replies.end()) {
          ++tally_.answered;
        } else {
          tally_.Fault("unexpected reply \"" + exchange.reply + "\"");
        }
      } else if (exchange.closed && exchange.reply.empty() && closedIsAnswer_) {
        ++tally_.closed;
      } else {
        tally_.Fault(std::string(exchange.closed ? "closed" : "timed out") + " after \"" + exchange.reply + "\"");
      }
    }
  }

  uint16_t port_;
  std::vector<LoadRequest> requests_;
  bool closedIsAnswer_;
  std::atomic<bool> keepGoing_{true};
  std::atomic<bool> refusalAwaited_{false};
  std::chrono::steady_clock::time_point refusalDeadline_;  // written before refusalAwaited_
  LoadTally tally_;
  std::vector<std::thread> threads_;
};

// SIGTERM while clients stream: each request is either answered in full or
// its connection closed without a reply, then the run shuts down as usual.
TEST_F(ServeLoadTest, SigtermDuringLoadAnswersOrClosesEveryRequestThenEndsWithStatusZero) {
  const size_t clients = 6;
  std::unique_ptr<ServingRun> run = StartServing();
  ASSERT_TRUE(run);
  const std::vector<LoadRequest> requests = {
      {ZInstream(CleanContent(256 * 1024)), {"stream: OK"}},
      {ZInstream(AntivirusTestFile()), {kFoundTestFile}},
      {ZInstream(CleanContent(2 * kMiB)), {"stream: OK"}},
  };
  LoadClients load(port_, clients, requests, true);
  EXPECT_TRUE(WaitUntil([&] { return load.tally().answered >= 4 * clients; }));
  kill(run->pid(), SIGTERM);
  load.JoinWhenRefused();
  EXPECT_EQ(run->Reap(120), 0) << run->Output();
  EXPECT_TRUE(run->WaitForOutput("Quitting!", 1)) << run->Output();
  for (const std::string& fault : load.tally().faults) ADD_FAILURE() << fault;
  std::cout << "answered " << load.tally().answered << ", closed without a reply " << load.tally().closed << "\n";
}

// Service mode: the serving process is killed with SIGKILL, the watchdog
// starts it again, and the new one serves. In private mount and pid
// namespaces, since the service keeps its pid file in /var/run and is found
// by its title in the process table.
TEST_F(ServeLoadTest, WatchdogRestartsAKilledServiceWhichServesAgain) {
  std::filesystem::create_directories(base_.File("conf"));
  std::ofstream(base_.File("conf/sentaur.json"))
      << R"({"srv_config": {"serve_requests": true, "lame_duck_ms": 0, "clam_iface": "127.0.0.1", "clam_port": )"
      << port_ << R"(, "threads": 2, "tmp_path": ")" << base_.File("tmp")
      << R"(", "log": {"global": {"path": "log", "log_to_output": false}}}, "init_config": {}})";
  const std::string program = base_.File("bin/sentaur");
  const std::string name = "servewd";
  int code = RunInPrivateNamespaces([&] {
    auto servicePid = [&] {
      std::vector<pid_t> found = ScanProcessTable(("serv: " + name).c_str());
      return found.empty() ? 0 : found.front();
    };
    auto watchdogPid = [&] {
      std::vector<pid_t> found = ScanProcessTable(("watch: " + name).c_str());
      return found.empty() ? 0 : found.front();
    };
    ProgramResult started = RunProgram(program, {program, "-start", "-sname", name});
    EXPECT_EQ(started.status, 0) << started.output;
    EXPECT_TRUE(WaitUntil([&] { return AskClamd(port_, ZCommand("PING")) == "PONG"; }))
        << ReadFile(base_.File("log/splogfile.log"));
    pid_t service = servicePid();
    EXPECT_NE(service, 0);
    EXPECT_TRUE(WaitUntil([&] { return watchdogPid() != 0; })) << "no watchdog";
    if (testing::Test::HasFailure()) return 1;

    EXPECT_EQ(kill(service, SIGKILL), 0);
    EXPECT_TRUE(WaitForAnotherProcess(servicePid, service, 120))
        << "not started again";
    EXPECT_TRUE(WaitUntil([&] { return AskClamd(port_, ZCommand("PING")) == "PONG"; }, 120))
        << ReadFile(base_.File("log/splogfile.log"));
    EXPECT_EQ(AskClamd(port_, ZInstream(AntivirusTestFile())), kFoundTestFile);

    ProgramResult stopped = RunProgram(program, {program, "-stop", "-sname", name});
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    EXPECT_TRUE(WaitUntil([&] { return servicePid() == 0 && watchdogPid() == 0; }));
    return testing::Test::HasFailure() ? 1 : 0;
  });
  if (code == kPreparationRefused) GTEST_SKIP() << "private mount and pid namespaces are not permitted here";
  EXPECT_EQ(code, 0) << "checks inside the namespaces failed (see the messages above)";
}

// Reloads while clients stream: the databases of two builds take turns,
// installed beside the running engine and reloaded by SIGUSR1 and by the
// RELOAD command in turn. One build knows the antivirus test file, the
// other only a mark that the same content carries, so every reply to that
// content names the database that scanned it, and a reply that fits
// neither (a failed scan, an error, a closed connection) is a fault.
TEST_F(ServeLoadTest, ReloadUnderLoadAnswersEveryRequestFromOneOfTheDatabases) {
  const size_t clients = kThreadSanitizedBuild ? 4 : 8;
  const int reloads = kThreadSanitizedBuild ? 4 : 10;
  const std::string mark = "SECOND-BUILD-MARK-7Q";
  std::string markHex;
  for (unsigned char c : mark) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", c);
    markHex += hex;
  }
  const std::string testFileHex =
      "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d"
      "414e544956495255532d544553542d46494c452124482b482a";
  struct Build {
    int number;
    std::string source;
    std::string reply;  // to content with the test file and the mark
  };
  const Build builds[] = {
      {43, "date 2025-02-01\ntime 10:00:00\nbuild 43\nStandard-Test-File body 0 " + testFileHex + "\n",
       kFoundTestFile},
      {44, "date 2025-03-01\ntime 10:00:00\nbuild 44\nSecond-Build-Mark body * " + markHex + "\n",
       "stream: Second-Build-Mark FOUND"},
  };
  std::filesystem::create_directories(base_.File("builds"));
  for (const Build& build : builds) {
    const std::string source = base_.File("builds/" + std::to_string(build.number) + ".txt");
    std::ofstream(source) << build.source;
    const std::string target = base_.File("builds/" + std::to_string(build.number) + ".vdb");
    ASSERT_EQ(RunProgram(VDBTOOL_PATH, {VDBTOOL_PATH, "build", source, target}).status, 0) << build.number;
  }
  // Puts a build in place of the database in one step.
  auto install = [&](const Build& build) {
    const std::string staged = base_.File("quorvae7/e7sigs.vdb.next");
    std::filesystem::copy_file(base_.File("builds/" + std::to_string(build.number) + ".vdb"), staged,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, base_.File("quorvae7/e7sigs.vdb"));
  };
  install(builds[0]);

  const std::string marked = AntivirusTestFile() + "\n" + mark;
  const std::string markedLarge = AntivirusTestFile() + CleanContent(kMiB + kMiB / 2) + mark;
  const std::vector<std::string> markedReplies = {builds[0].reply, builds[1].reply};
  const std::vector<LoadRequest> requests = {
      {ZInstream(marked), markedReplies},
      {ZInstream(CleanContent(4096)), {"stream: OK"}},
      {ZInstream(markedLarge), markedReplies},
      {ZInstream(CleanContent(kMiB + kMiB / 2)), {"stream: OK"}},
  };
  std::unique_ptr<ServingRun> run = StartServing();
  ASSERT_TRUE(run);
  EXPECT_EQ(AskClamd(port_, ZInstream(marked)), builds[0].reply);

  LoadClients load(port_, clients, requests, false);
  for (int i = 1; i <= reloads; ++i) {
    const Build& next = builds[i % 2];
    SCOPED_TRACE("reload " + std::to_string(i) + " to build " + std::to_string(next.number));
    // Each reload overlaps with requests in progress.
    const uint64_t before = load.requests();
    EXPECT_TRUE(WaitUntil([&] { return load.requests() >= before + clients; }));
    install(next);
    if (i % 2 == 1) {
      kill(run->pid(), SIGUSR1);
    } else {
      EXPECT_EQ(AskClamd(port_, ZCommand("RELOAD")), "RELOADING");
    }
    const std::string loaded = "(" + std::to_string(next.number) + ") E7:";
    if (!run->WaitForOutput(loaded)) {
      ADD_FAILURE() << "the reload did not finish:\n" << run->Output();
      break;
    }
    // A request that starts after the reload is scanned with the new build.
    EXPECT_EQ(AskClamd(port_, ZInstream(marked)), next.reply);
  }
  const uint64_t before = load.requests();
  EXPECT_TRUE(WaitUntil([&] { return load.requests() >= before + clients; }));
  load.Join();

  for (const std::string& fault : load.tally().faults) ADD_FAILURE() << fault;
  EXPECT_EQ(run->Output().find("Reload failed"), std::string::npos) << run->Output();
  std::cout << "requests answered during " << reloads << " reloads: " << load.tally().answered << "\n";
  // Engines replaced while scans used them are released with their last
  // scan: once the clients are gone, only the current engine's private copy
  // is still loaded, and no copy is left in the engine folder.
  std::set<std::string> mapped;
  EXPECT_TRUE(WaitUntil([&] {
    mapped = MappedLibraryCopies(run->pid());
    return mapped.size() == 1;
  })) << mapped.size() << " private copies loaded while idle";
  EXPECT_TRUE(base_.LibraryCopies().empty());
  ExpectNormalShutdown(run.get());
  EXPECT_TRUE(base_.LibraryCopies().empty());
}

}  // namespace
