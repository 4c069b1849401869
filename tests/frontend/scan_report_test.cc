// The scan log's line per scan, and the client text the logs use.
#include "frontend/scan_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "engine/e8_interface.h"

namespace {

// Builds a verdict from only the fields a case sets; the rest stay empty, zero or default.
ScanVerdict Verdict(ScanVerdict::Kind kind, std::string signature = "", std::string member = "", uint32_t flags = 0,
                    std::string error = "", std::vector<ScanUnscanned> unscanned = {}) {
  ScanVerdict verdict;
  verdict.unscanned = std::move(unscanned);
  verdict.kind = kind;
  verdict.signature = std::move(signature);
  verdict.member = std::move(member);
  verdict.flags = flags;
  verdict.error = std::move(error);
  return verdict;
}

TEST(ScanLogLineTest, FieldsInOrderWithOnlyTheValuesThereAreQuotedWhereNeeded) {
  using Kind = ScanVerdict::Kind;
  // The expected lines show the rules ScanLogLine follows. Fields come in a fixed order: client,
  // protocol, command, file, size, result, then name, member, limits, unscanned or error, then
  // duration_ms. Optional fields appear only when set, and a value is quoted when it holds a space
  // or a character that needs escaping. Limits come out in the formatter's own order, not the
  // order of the flags passed in. Each unscanned entry becomes its own reason:member field, so an
  // empty member gives "damaged:".
  const struct {
    const char* name;
    std::string_view protocol;
    std::string_view command;
    std::string_view file;
    ScanVerdict verdict;
    std::string expected;
  } cases[] = {
      {"clean stream", "clamd", "INSTREAM", "", Verdict(Kind::kClean),
       "client=127.0.0.1:4000 protocol=clamd command=INSTREAM size=68 result=OK duration_ms=1.500"},
      {"found in a member", "clamd", "INSTREAM", "", Verdict(Kind::kFound, "Standard-Test-File", "a.zip>docs/x y.com"),
       "client=127.0.0.1:4000 protocol=clamd command=INSTREAM size=68 result=FOUND name=Standard-Test-File "
       "member=\"a.zip>docs/x y.com\" duration_ms=1.500"},
      {"a file by path", "clamd", "SCAN", "/srv/in box/a=b", Verdict(Kind::kFound, "Sentaur-E7-Test-Marker"),
       "client=127.0.0.1:4000 protocol=clamd command=SCAN file=\"/srv/in box/a=b\" size=68 result=FOUND "
       "name=Sentaur-E7-Test-Marker duration_ms=1.500"},
      {"limits met, clean", "HTTP", "POST /scan", "report.zip",
       Verdict(Kind::kClean, "", "", kE8FlagRatioLimit | kE8FlagEncrypted),
       "client=127.0.0.1:4000 protocol=HTTP command=\"POST /scan\" file=report.zip size=68 result=OK "
       "limits=ratio-limit,encrypted duration_ms=1.500"},
      {"places not seen into, one field each", "clamd", "INSTREAM", "",
       Verdict(Kind::kClean, "", "", kE8FlagUnsupported | kE8FlagDamaged, "",
               {{"old.zip>a b.bin", "unsupported-method"}, {"", "damaged"}}),
       "client=127.0.0.1:4000 protocol=clamd command=INSTREAM size=68 result=OK limits=damaged,unsupported-method "
       "unscanned=\"unsupported-method:old.zip>a b.bin\" unscanned=damaged: duration_ms=1.500"},
      {"error", "clamd", "FILDES", "", Verdict(Kind::kError, "", "", 0, "cannot map the file: No such device"),
       "client=127.0.0.1:4000 protocol=clamd command=FILDES size=68 result=ERROR "
       "error=\"cannot map the file: No such device\" duration_ms=1.500"},
      // A client's text cannot end the line or hide a quote.
      {"client text escaped", "HTTP", "POST /scan?x", "evil\"\\\nname\x01", Verdict(Kind::kClean),
       "client=127.0.0.1:4000 protocol=HTTP command=\"POST /scan?x\" file=\"evil\\\"\\\\\\nname\\x01\" size=68 "
       "result=OK duration_ms=1.500"},
  };
  for (const auto& c : cases) {
    ScanRecord record;
    record.client = "127.0.0.1:4000";
    record.protocol = c.protocol;
    record.command = c.command;
    record.file = c.file;
    record.size = 68;
    // The record holds a pointer to the case's verdict, which lives in cases for the whole loop.
    record.verdict = &c.verdict;
    // 1500 microseconds is written as duration_ms=1.500: milliseconds with three decimals.
    record.took = std::chrono::microseconds(1500);
    EXPECT_EQ(ScanLogLine(record), c.expected) << c.name;
  }
}

TEST(ClientTextTest, TcpPeersByAddressAndPortUnixPeersAsLocal) {
  // The listener binds loopback on port 0. getsockname then fills address with the port the kernel
  // chose, and the client connects to that.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int accepted = accept(listener, nullptr, nullptr);
  sockaddr_in own{};
  length = sizeof own;
  getsockname(client, reinterpret_cast<sockaddr*>(&own), &length);
  EXPECT_EQ(ClientText(accepted), "127.0.0.1:" + std::to_string(ntohs(own.sin_port)));
  close(accepted);
  close(client);
  close(listener);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // A Unix socket peer has no address to show, so it appears as "local".
  EXPECT_EQ(ClientText(pair[0]), "local");
  close(pair[0]);
  close(pair[1]);
  // An invalid descriptor gives "unknown" rather than an error.
  EXPECT_EQ(ClientText(-1), "unknown");
}

}  // namespace
