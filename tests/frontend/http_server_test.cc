// The HTTP server on real sockets (127.0.0.1, an ephemeral port), scanning
// with the staged reference engine; curl and raw sockets as clients.
#include "frontend/http_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/front_end.h"
#include "tests/common/run_program.h"
#include "tests/engine/archive_builder.h"
#include "tests/frontend/remote_client.h"
#include "tests/frontend/socket_client.h"
#include "tests/frontend/staged_engine.h"

namespace {

constexpr uint64_t kMaxStream = 3 << 20;
const std::string kCurl = "/usr/bin/curl";

// One response read off a kept-alive connection: status line and headers up
// to the blank line, then Content-Length bytes of body.
struct Response {
  std::string head;
  std::string body;
  int status = 0;
};

bool ReadResponse(TestClient* client, std::string* pending, Response* response) {
  std::string& data = *pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads more into data; false once the server closed or the deadline passed.
  const auto readMore = [&] {
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd watch{client->fd(), POLLIN, 0};
      if (poll(&watch, 1, 100) <= 0) continue;
      ssize_t count = recv(client->fd(), buffer, sizeof buffer, 0);
      if (count <= 0) return false;
      data.append(buffer, static_cast<size_t>(count));
      return true;
    }
    return false;
  };
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (!readMore()) return false;
  }
  const size_t end = data.find("\r\n\r\n") + 4;
  response->head = data.substr(0, end);
  response->status = std::stoi(response->head.substr(9, 3));
  size_t length = 0;
  const size_t at = response->head.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(response->head.substr(at + 16));
  while (data.size() < end + length) {
    if (!readMore()) return false;
  }
  response->body = data.substr(end, length);
  data.erase(0, end + length);
  return true;
}

int StatusOf(const std::string& received) {
  return received.size() >= 12 && received.compare(0, 9, "HTTP/1.1 ") == 0 ? std::stoi(received.substr(9, 3)) : 0;
}

std::string BodyOf(const std::string& received) {
  const size_t end = received.find("\r\n\r\n");
  return end == std::string::npos ? "" : received.substr(end + 4);
}

class HttpServerTest : public testing::Test {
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
    clean_ = folder_.Write("clean.txt", "nothing to see here\n");
    infected_ = folder_.Write("sample.com", AntivirusTestFile());
  }
  void TearDown() override { StopServer(); }

  void StartServer(const std::function<void(FrontEndSettings*)>& change = nullptr) {
    FrontEndSettings settings;
    settings.threads = 2;
    settings.drainTimeoutMs = 60000;
    settings.clamd.tcpAddress = "127.0.0.1";
    settings.clamd.tcpPort = 0;
    settings.clamd.maxStreamSize = kMaxStream;
    settings.clamd.tempFolder = folder_.path();
    settings.clamd.programVersion = "6.05.05";
    settings.http.address = "127.0.0.1";
    settings.http.port = 0;
    settings.http.maxStreamSize = kMaxStream;
    settings.http.tempFolder = folder_.path();
    settings.http.programVersion = "6.05.05";
    if (change) change(&settings);
    ClamdCallbacks callbacks;
    callbacks.reload = [this] { ++reloads_; };
    frontEnd_ = std::make_unique<FrontEnd>(settings, callbacks);
    std::string error;
    ASSERT_TRUE(frontEnd_->Start(&error)) << error;
    port_ = frontEnd_->httpPort();
    ASSERT_NE(port_, 0);
  }
  void StopServer() {
    if (frontEnd_) frontEnd_->Stop();
    frontEnd_.reset();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // curl's output: the body, then a line with the status.
  std::string Curl(std::vector<std::string> arguments) {
    std::vector<std::string> all = {kCurl, "-s", "-S", "-w", "\n%{http_code}"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ProgramResult result = RunProgram(kCurl, all);
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
  }

  // Sends request in one write and reads until the server closes; every
  // request sent this way asks for, or ends with, a closed connection, and
  // the answer must say so.
  std::string Exchange(const std::string& request) {
    TestClient client = TestClient::Tcp(port_);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.Send(request));
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(&received)) << "not closed; so far: " << received;
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
    return received;
  }

  std::string Get(const std::string& path) {
    return Exchange("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }

  static EngineRef* engine_;
  TempFolder folder_;
  std::string clean_;
  std::string infected_;
  std::unique_ptr<FrontEnd> frontEnd_;
  uint16_t port_ = 0;
  std::atomic<int> reloads_{0};
};

EngineRef* HttpServerTest::engine_ = nullptr;

// Scans with curl: plain, chunked, PUT, multipart, and a body past the
// memory limit that goes to a temporary file.
TEST_F(HttpServerTest, CurlScans) {
  if (access(kCurl.c_str(), X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  StartServer();
  const std::string large = folder_.Write("large.bin", std::string(2 << 20, 'a') + "SENTAUR-E7-TEST-MARKER");
  // The test file as the second member of a zip.
  const std::string zip = archive_builder::Make("zip", "", {{"readme.txt", "hello"}, {"docs/sample.com", AntivirusTestFile()}});
  const std::string zipped = folder_.Write("sample.zip", zip);
  // A zip whose first member is packed with deflate64, which the engine
  // cannot unpack: clean as far as it could see, and the answer says where
  // it could not.
  const std::string old = archive_builder::ZipWithFirstMethod({{"docs/old.com", AntivirusTestFile()}, {"b", "b"}}, 9);
  const std::string oldZipped = folder_.Write("old.zip", old);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::string cleanJson = R"({"result":"clean","size":20})";
  const std::string foundJson = R"({"result":"infected","name":"Standard-Test-File","size":68})";
  const std::vector<Case> cases = {
      {"clean", {"--data-binary", "@" + clean_, Url("/scan")}, cleanJson + "\n200"},
      {"infected", {"--data-binary", "@" + infected_, Url("/scan")}, foundJson + "\n200"},
      {"put", {"-T", infected_, Url("/scan")}, foundJson + "\n200"},
      {"chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + infected_, Url("/scan")},
       foundJson + "\n200"},
      {"multipart",
       {"-F", "first=@" + clean_, "-F", "note=just text", "-F", "second=@" + infected_, Url("/scan")},
       R"({"results":[{"filename":"clean.txt","result":"clean","size":20},)"
       R"({"filename":"sample.com","result":"infected","name":"Standard-Test-File","size":68}]})"
       "\n200"},
      {"in an archive member", {"--data-binary", "@" + zipped, Url("/scan")},
       R"({"result":"infected","name":"Standard-Test-File","member":"docs/sample.com","size":)" +
           std::to_string(zip.size()) + "}\n200"},
      {"a member that cannot be unpacked", {"--data-binary", "@" + oldZipped, Url("/scan")},
       R"({"result":"clean","size":)" + std::to_string(old.size()) +
           R"(,"limits":"unsupported-method","unscanned":[{"member":"docs/old.com","reason":"unsupported-method"}]})"
           "\n200"},
      {"past the memory limit", {"--data-binary", "@" + large, Url("/scan")},
       R"({"result":"infected","name":"Sentaur-E7-Test-Marker","size":2097174})"
       "\n200"},
      {"too large, declared", {"--data-binary", "@" + std::string(folder_.Write("huge.bin", std::string(kMaxStream + 1, 'b'))),
                               Url("/scan")},
       R"({"error":"the content is larger than the size limit"})"
       "\n413"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Curl(test.arguments), test.expected);
  }
}

// Expect: 100-continue is answered before the body is sent, unless the
// settings ignore it; a declared length past the limit is refused at once.
TEST_F(HttpServerTest, ExpectContinue) {
  StartServer();
  const std::string head =
      "POST /scan HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 68\r\nConnection: close\r\n\r\n";
  {
    TestClient client = TestClient::Tcp(port_);
    ASSERT_TRUE(client.Send(head));
    std::string received;
    ASSERT_TRUE(client.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", &received)) << received;
    ASSERT_TRUE(client.Send(AntivirusTestFile()));
    received.clear();
    ASSERT_TRUE(client.ReadToEnd(&received));
    EXPECT_EQ(StatusOf(received), 200) << received;
    EXPECT_EQ(BodyOf(received), R"({"result":"infected","name":"Standard-Test-File","size":68})");
  }
  {
    // Nothing is sent before the body: the head and the body go together,
    // and the only answer is the final one.
    StopServer();
    StartServer([](FrontEndSettings* settings) { settings->http.ignoreContinue = true; });
    std::string received = Exchange(head + AntivirusTestFile());
    EXPECT_EQ(StatusOf(received), 200) << received;
    EXPECT_EQ(received.find("100 Continue"), std::string::npos) << received;
  }
  {
    // The body is never sent: the answer comes from the head alone.
    TestClient client = TestClient::Tcp(port_);
    ASSERT_TRUE(client.Send("POST /scan HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
                            std::to_string(kMaxStream + 1) + "\r\n\r\n"));
    std::string received;
    ASSERT_TRUE(client.ReadToEnd(&received));
    EXPECT_EQ(StatusOf(received), 413) << received;
    EXPECT_NE(received.find("Connection: close"), std::string::npos);
    EXPECT_EQ(received.find("100 Continue"), std::string::npos);
  }
}

// Two requests on one connection, one after the other and pipelined.
TEST_F(HttpServerTest, KeepAlive) {
  StartServer();
  TestClient client = TestClient::Tcp(port_);
  std::string pending;
  Response response;
  ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(ReadResponse(&client, &pending, &response));
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.head.find("Connection: keep-alive"), std::string::npos);
  const std::string body = AntivirusTestFile();
  ASSERT_TRUE(client.Send("POST /scan HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
  ASSERT_TRUE(ReadResponse(&client, &pending, &response));
  EXPECT_EQ(response.body, R"({"result":"infected","name":"Standard-Test-File","size":68})");

  // Pipelined: a scan, a chunked scan and a version query in one write,
  // answered in their order.
  ASSERT_TRUE(client.Send("POST /scan HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
                          "POST /scan HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                          "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(ReadResponse(&client, &pending, &response));
  EXPECT_EQ(response.body, R"({"result":"clean","size":5})");
  ASSERT_TRUE(ReadResponse(&client, &pending, &response));
  EXPECT_EQ(response.body, R"({"result":"clean","size":5})");
  ASSERT_TRUE(ReadResponse(&client, &pending, &response));
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(pending.empty());
}

// Answers decided by the head or the syntax, each on its own connection.
TEST_F(HttpServerTest, Refusals) {
  StartServer();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string header;  // a header line the answer must carry
  };
  const std::vector<Case> cases = {
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404, ""},
      {"scan by GET", "GET /scan HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 405, "Allow: POST, PUT\r\n"},
      {"health by POST", "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 405, "Allow: GET, HEAD\r\n"},
      {"reload by GET", "GET /reload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 405, "Allow: POST\r\n"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "Connection: close\r\n"},
      {"length and chunked",
       "POST /scan HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, ""},
      {"bad multipart", "POST /scan HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: multipart/form-data; "
                        "boundary=xyz\r\nContent-Length: 5\r\n\r\nhello", 400, ""},
      {"chunk past the limit", "POST /scan HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400000\r\n", 413,
       "Connection: close\r\n"},
      {"HTTP/2 line", "GET /health HTTP/2.0\r\nHost: t\r\n\r\n", 505, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string received = Exchange(test.request);
    EXPECT_EQ(StatusOf(received), test.status) << received;
    if (!test.header.empty()) {
      EXPECT_NE(received.find(test.header), std::string::npos) << received;
    }
    EXPECT_EQ(BodyOf(received).rfind("{\"error\":\"", 0), 0u) << received;
  }
}

// Without an engine, health and scans answer 503; once the staged engine is
// published, 200. /version reports that engine and its database.
TEST_F(HttpServerTest, HealthAndVersionFollowTheEngine) {
  ClearCurrentEngine();
  StartServer();
  EXPECT_EQ(StatusOf(Get("/health")), 503);
  EXPECT_EQ(StatusOf(Get("/version")), 503);
  // The body is not read: the answer comes from the head, and the connection ends.
  TestClient client = TestClient::Tcp(port_);
  ASSERT_TRUE(client.Send("POST /scan HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n"));
  std::string received;
  ASSERT_TRUE(client.ReadToEnd(&received));
  EXPECT_EQ(StatusOf(received), 503) << received;

  PublishEngine(*engine_);
  received = Get("/health");
  EXPECT_EQ(StatusOf(received), 200) << received;
  EXPECT_EQ(BodyOf(received), R"({"status":"ok"})");
  received = Exchange("HEAD /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(received), 200) << received;
  EXPECT_NE(received.find("Content-Length: 15\r\n"), std::string::npos) << received;
  EXPECT_EQ(BodyOf(received), "");

  received = Get("/version");
  EXPECT_EQ(StatusOf(received), 200) << received;
  EXPECT_TRUE(std::regex_match(BodyOf(received),
                               std::regex(R"(\{"version":"6\.05\.05","engine":"[0-9]+\.[0-9]{2}(\.[0-9]{2})?",)"
                                          R"("vdb":\{"date":"2025-01-15T08:30:00Z","build":42,"signatures":[1-9][0-9]*\}\})")))
      << BodyOf(received);
}

TEST_F(HttpServerTest, Reload) {
  StartServer([](FrontEndSettings* settings) { settings->http.blockRemoteReload = true; });
  // A loopback client may reload even when remote reloads are blocked.
  const std::string received = Exchange("POST /reload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(received), 202) << received;
  EXPECT_EQ(reloads_.load(), 1);
  EXPECT_EQ(frontEnd_->metrics()->reloads(), 1u);
}

// What a client on the remote address gets from POST /reload, with remote
// reloads blocked and then allowed, as "<status>:<reloads> ...".
std::string RemoteReloads() {
  std::string report;
  for (bool block : {true, false}) {
    FrontEndSettings settings;
    settings.threads = 1;
    settings.http.address = "0.0.0.0";
    settings.http.port = 0;
    settings.http.blockRemoteReload = block;
    std::atomic<int> reloads{0};
    ClamdCallbacks callbacks;
    callbacks.reload = [&reloads] { ++reloads; };
    FrontEnd frontEnd(settings, callbacks);
    std::string error;
    if (!frontEnd.Start(&error)) return "cannot start: " + error;
    const std::string received =
        AskFromRemote(frontEnd.httpPort(), "POST /reload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    frontEnd.Stop();
    report += std::to_string(StatusOf(received)) + ":" + std::to_string(reloads.load()) + " ";
  }
  return report;
}

TEST_F(HttpServerTest, RemoteReloadBlocked) {
  const std::string report = RunWithRemoteAddress(RemoteReloads);
  if (report == "skip") GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(report, "403:0 202:1 ");
}

// Content that cannot be stored (the temporary folder is missing) is an
// error of the service: 500 with the reason, and the connection stays usable.
TEST_F(HttpServerTest, ContentThatCannotBeStored) {
  StartServer([this](FrontEndSettings* settings) { settings->http.tempFolder = folder_.path() + "/missing"; });
  const std::string body(2 << 20, 'x');
  TestClient client = TestClient::Tcp(port_);
  ASSERT_TRUE(client.Send("POST /scan HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body + "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string pending;
  Response response;
  ASSERT_TRUE(ReadResponse(&client, &pending, &response));
  EXPECT_EQ(response.status, 500) << response.head;
  EXPECT_EQ(response.body.rfind("{\"error\":\"", 0), 0u) << response.body;
  ASSERT_TRUE(ReadResponse(&client, &pending, &response));
  EXPECT_EQ(response.status, 200);
}

// A head that does not arrive whole within the command time-out, and a
// kept-alive connection idle past the idle time-out, are closed.
TEST_F(HttpServerTest, TimeOuts) {
  StartServer([](FrontEndSettings* settings) {
    settings->http.commandTimeoutMs = 200;
    settings->http.idleTimeoutMs = 200;
  });
  {
    TestClient client = TestClient::Tcp(port_);
    ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\nHost:"));
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(&received));
    EXPECT_EQ(received, "");
  }
  {
    TestClient client = TestClient::Tcp(port_);
    ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(&received));
    EXPECT_EQ(StatusOf(received), 200) << received;
  }
}

// The metrics page is Prometheus text: every line a comment or a sample,
// and the counters follow the requests of both protocols.
TEST_F(HttpServerTest, Metrics) {
  StartServer();
  EXPECT_EQ(StatusOf(Exchange("POST /scan HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello")), 200);
  const std::string body = AntivirusTestFile();
  EXPECT_EQ(StatusOf(Exchange("POST /scan HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 68\r\n\r\n" + body)), 200);
  EXPECT_EQ(StatusOf(Get("/nowhere")), 404);
  {
    TestClient clamd = TestClient::Tcp(frontEnd_->clamdPort());
    ASSERT_TRUE(clamd.Send(std::string("zINSTREAM") + '\0' + Stream(body)));
    std::string received;
    ASSERT_TRUE(clamd.ReadUntil(std::string(1, '\0'), &received));
  }
  const std::string received = Get("/metrics");
  ASSERT_EQ(StatusOf(received), 200) << received;
  EXPECT_NE(received.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  const std::string page = BodyOf(received);

  const std::regex sample(
      R"([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*"(,[a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*")*\})? )"
      R"((-?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?|[+-]Inf|NaN))");
  const std::regex comment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*)");
  std::istringstream lines(page);
  std::vector<std::string> samples;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, comment)) << line;
    } else {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
      samples.push_back(line);
    }
  }
  const auto has = [&](const std::string& line) {
    return std::find(samples.begin(), samples.end(), line) != samples.end();
  };
  EXPECT_TRUE(has(R"(sentaur_requests_total{protocol="http",result="clean"} 1)")) << page;
  EXPECT_TRUE(has(R"(sentaur_requests_total{protocol="http",result="infected"} 1)")) << page;
  EXPECT_TRUE(has(R"(sentaur_requests_total{protocol="http",result="rejected"} 1)")) << page;
  EXPECT_TRUE(has(R"(sentaur_requests_total{protocol="clamd",result="infected"} 1)")) << page;
  EXPECT_TRUE(has("sentaur_scanned_bytes_total " + std::to_string(5 + 68 + 68))) << page;
  EXPECT_TRUE(has("sentaur_scan_duration_seconds_count 3")) << page;
  EXPECT_TRUE(has(R"(sentaur_scan_duration_seconds_bucket{le="+Inf"} 3)")) << page;
  EXPECT_TRUE(has(R"(sentaur_open_connections{protocol="http"} 1)")) << page;
  EXPECT_TRUE(has("sentaur_queue_length 0")) << page;
  EXPECT_NE(page.find(R"(database_build="42",database_date="2025-01-15T08:30:00Z"} 1)"), std::string::npos) << page;
}

// Stopping closes a kept-alive connection that waits for its next request.
TEST_F(HttpServerTest, DrainClosesKeptAliveConnections) {
  StartServer();
  TestClient idle = TestClient::Tcp(port_);
  std::string pending;
  Response response;
  ASSERT_TRUE(idle.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(ReadResponse(&idle, &pending, &response));
  StopServer();
  std::string rest;
  EXPECT_TRUE(idle.ReadToEnd(&rest));
  EXPECT_EQ(rest, "");
}

TEST(MetricsText, LabelValuesAreEscaped) {
  EXPECT_EQ(PrometheusLabelValue("a\"b\\c\nd"), R"("a\"b\\c\nd")");
}

}  // namespace
