// Leaving without losing a request: the front end's stop announces itself
// (health, agent) while it goes on serving, takes the connections waiting in
// its listeners' queues before it closes them, and the agent check reports
// the host's free capacity. Real sockets on 127.0.0.1, ephemeral ports, the
// staged engine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "frontend/agent_server.h"
#include "frontend/front_end.h"
#include "tests/common/run_program.h"
#include "tests/common/wait_until.h"
#include "tests/frontend/socket_client.h"
#include "tests/frontend/staged_engine.h"

namespace {

using namespace std::string_literals;

// The capacity rule, case by case: the reply a balancer reads.
TEST(AgentReplyTest, TellsStateAndFreeCapacity) {
  const struct {
    const char* name;
    AgentState state;
    const char* reply;
  } cases[] = {
      {"idle", {true, false, 4, 0, 0, 16}, "up ready 100%\n"},
      {"half the threads busy", {true, false, 4, 2, 0, 16}, "up ready 90%\n"},
      {"threads busy, queue half full", {true, false, 4, 4, 8, 16}, "up ready 40%\n"},
      {"one place left", {true, false, 4, 4, 15, 16}, "up ready 5%\n"},
      {"saturated keeps a little traffic", {true, false, 4, 4, 16, 16}, "up ready 1%\n"},
      {"rounds down, never to zero", {true, false, 100, 100, 399, 400}, "up ready 1%\n"},
      {"figures past the totals", {true, false, 2, 3, 9, 8}, "up ready 1%\n"},
      {"leaving", {true, true, 4, 0, 0, 16}, "drain\n"},
      {"no engine", {false, false, 4, 0, 0, 16}, "down\n"},
      {"no engine while leaving", {false, true, 4, 0, 0, 16}, "down\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentReply(c.state), c.reply) << c.name;
}

// What a balancer's agent check reads from port: one line, then the close.
std::string AskAgent(uint16_t port) {
  TestClient client = TestClient::Tcp(port);
  std::string received;
  if (!client.connected() || !client.ReadToEnd(&received)) return "(no answer)";
  return received;
}

std::string Get(uint16_t port, const std::string& path) {
  TestClient client = TestClient::Tcp(port);
  std::string received;
  if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n")) return "(not sent)";
  // The response ends the connection when the service is leaving; otherwise
  // it is kept alive and read up to its body.
  client.ReadUntil("}", &received, 30);
  return received;
}

std::string Ping(uint16_t port) {
  TestClient client = TestClient::Tcp(port);
  std::string received;
  if (!client.Send("zPING\0"s) || !client.ReadToEnd(&received)) return "(no answer)";
  return received;
}

class FrontEndStopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    engine_ = new EngineRef(LoadStagedEngine(&error));
    ASSERT_TRUE(*engine_) << error;
  }
  static void TearDownTestSuite() {
    ClearCurrentEngine();
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(*engine_);
    PublishEngine(*engine_);
    settings_.threads = 2;
    settings_.clamd.tcpAddress = "127.0.0.1";
    settings_.clamd.tcpPort = 0;
    settings_.clamd.tempFolder = folder_.path();
    settings_.http.address = "127.0.0.1";
    settings_.http.port = 0;
    settings_.http.tempFolder = folder_.path();
    settings_.agentAddress = "127.0.0.1";
    settings_.agentPort = 0;
  }
  void TearDown() override { ClearCurrentEngine(); }

  TempFolder folder_;
  FrontEndSettings settings_;
  static EngineRef* engine_;
};

EngineRef* FrontEndStopTest::engine_ = nullptr;

// During the lame-duck phase the service says it is leaving (health 503
// draining, agent drain) and still serves new connections of both
// protocols; ending the phase closes the listeners.
TEST_F(FrontEndStopTest, LameDuckAnnouncesTheStopAndKeepsServing) {
  settings_.lameDuckMs = 600000;  // ended by the test
  FrontEnd frontEnd(settings_, ClamdCallbacks());
  std::string error;
  ASSERT_TRUE(frontEnd.Start(&error)) << error;
  const uint16_t clamdPort = frontEnd.clamdPort();
  const uint16_t httpPort = frontEnd.httpPort();
  const uint16_t agentPort = frontEnd.agentPort();
  std::string health = Get(httpPort, "/health");
  EXPECT_NE(health.find("HTTP/1.1 200 "), std::string::npos) << health;
  EXPECT_NE(health.find("{\"status\":\"ok\"}"), std::string::npos) << health;
  EXPECT_EQ(AskAgent(agentPort), "up ready 100%\n");

  std::thread stopper([&] { frontEnd.Stop(); });
  EXPECT_TRUE(WaitUntil([&] { return AskAgent(agentPort) == "drain\n"; }));
  health = Get(httpPort, "/health");
  EXPECT_NE(health.find("HTTP/1.1 503 "), std::string::npos) << health;
  EXPECT_NE(health.find("{\"status\":\"draining\"}"), std::string::npos) << health;
  EXPECT_NE(health.find("Connection: close"), std::string::npos) << health;
  EXPECT_EQ(Ping(clamdPort), "PONG\0"s);
  TestClient scan = TestClient::Tcp(clamdPort);
  ASSERT_TRUE(scan.Send("zINSTREAM\0"s + Stream(AntivirusTestFile())));
  std::string verdict;
  EXPECT_TRUE(scan.ReadToEnd(&verdict));
  EXPECT_NE(verdict.find("FOUND"), std::string::npos) << verdict;
  const std::string version = Get(httpPort, "/version");
  EXPECT_NE(version.find("HTTP/1.1 200 "), std::string::npos) << version;

  frontEnd.EndLameDuck();
  stopper.join();
  EXPECT_FALSE(TestClient::Tcp(clamdPort).connected());
  EXPECT_FALSE(TestClient::Tcp(httpPort).connected());
  EXPECT_FALSE(TestClient::Tcp(agentPort).connected());
}

// Connections still waiting in the listeners' queues when they close are
// taken and served, not reset. The loop is held inside a RELOAD callback
// while the clients connect, so nothing accepts them until the stop does.
TEST_F(FrontEndStopTest, ConnectionsQueuedAtTheCloseAreServed) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  ClamdCallbacks callbacks;
  callbacks.reload = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  FrontEnd frontEnd(settings_, callbacks);
  std::string error;
  ASSERT_TRUE(frontEnd.Start(&error)) << error;
  const uint16_t clamdPort = frontEnd.clamdPort();
  const uint16_t httpPort = frontEnd.httpPort();

  TestClient holder = TestClient::Tcp(clamdPort);
  ASSERT_TRUE(holder.Send("zRELOAD\0"s));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  // The kernel completes these connections on its own; their requests wait
  // with them.
  TestClient ping = TestClient::Tcp(clamdPort);
  ASSERT_TRUE(ping.Send("zPING\0"s));
  TestClient scan = TestClient::Tcp(clamdPort);
  ASSERT_TRUE(scan.Send("zINSTREAM\0"s + Stream(AntivirusTestFile())));
  TestClient get = TestClient::Tcp(httpPort);
  ASSERT_TRUE(get.Send("GET /version HTTP/1.1\r\nHost: t\r\n\r\n"));

  std::thread stopper([&] { frontEnd.Stop(); });
  // The stop is on its way (the loop picks it up once released); the clients
  // are served whether they are taken before it or by it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  std::string pong, verdict, version;
  EXPECT_TRUE(ping.ReadToEnd(&pong));
  EXPECT_EQ(pong, "PONG\0"s);
  EXPECT_TRUE(scan.ReadToEnd(&verdict));
  EXPECT_NE(verdict.find("FOUND"), std::string::npos) << verdict;
  EXPECT_TRUE(get.ReadToEnd(&version));
  EXPECT_NE(version.find("HTTP/1.1 200 "), std::string::npos) << version;
  stopper.join();
}

}  // namespace
