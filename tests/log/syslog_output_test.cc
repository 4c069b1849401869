/*
 * Tests the syslog side of the log channel: how a host setting becomes a mode, IPv4 address and
 * port, how a level maps to a syslog severity, what datagram a channel sends to a remote UDP
 * receiver, and what reaches the local /dev/log socket. The remote tests share a fixture that
 * holds a loopback Receiver and pins the fake clock to 5 March 2024 07:09:02 UTC, so each
 * datagram's timestamp is known in advance. The local test runs in a child process that mounts its
 * own /dev and binds its own /dev/log.
 */
#include "log/syslog_output.h"

#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "log/log_channel.h"
#include "tests/log/child_process.h"
#include "tests/log/log_test_util.h"

namespace {

using ::testing::MatchesRegex;

// No case here needs a name server: names other than dotted quads and
// "localhost" are numeric forms that getaddrinfo reads by itself.
TEST(SyslogHostTest, SettingsAreReadIntoModeAddressAndPort) {
  struct Case {
    const char* setting;
    SyslogMode mode;
    const char* address;
    uint16_t port;
  };
  // Hosts longer than the parser accepts, with and without brackets; both cases expect the setting
  // to be rejected as kNone.
  const std::string longBracketed = "[" + std::string(256, 'h') + "]:514";
  const std::string longHost = std::string(257, 'h') + ":514";
  // 70000 does not fit 16 bits, so the port wraps to 70000 & 0xFFFF = 4464. "127.1" shows the
  // short dotted form, which fills in the zeros to give 127.0.0.1.
  const Case cases[] = {
      {nullptr, SyslogMode::kNone, "0.0.0.0", 0},
      {"", SyslogMode::kNone, "0.0.0.0", 0},
      {"Local", SyslogMode::kLocal, "0.0.0.0", 0},
      {"LOCAL", SyslogMode::kLocal, "0.0.0.0", 0},
      {"localhost", SyslogMode::kRemote, "127.0.0.1", 514},
      {"LocalHost:600", SyslogMode::kRemote, "127.0.0.1", 600},
      {"10.0.0.5", SyslogMode::kRemote, "10.0.0.5", 514},
      {"10.0.0.5:1514", SyslogMode::kRemote, "10.0.0.5", 1514},
      {"[10.0.0.5]:1514", SyslogMode::kRemote, "10.0.0.5", 1514},
      {"[10.0.0.5]", SyslogMode::kRemote, "10.0.0.5", 514},
      {"[10.0.0.5]x:77", SyslogMode::kRemote, "10.0.0.5", 77},
      {"10.0.0.5:", SyslogMode::kRemote, "10.0.0.5", 0},
      {"10.0.0.5:70000", SyslogMode::kRemote, "10.0.0.5", 70000 & 0xFFFF},
      {"0x0A.0.0x00.010", SyslogMode::kRemote, "10.0.0.10", 514},
      {"127.1", SyslogMode::kRemote, "127.0.0.1", 514},
      {"0.0.0.0", SyslogMode::kNone, "0.0.0.0", 0},
      {"0.0.0.0:514", SyslogMode::kNone, "0.0.0.0", 0},
      {"[::1]:514", SyslogMode::kNone, "0.0.0.0", 0},
      {"::1", SyslogMode::kNone, "0.0.0.0", 0},
      {"1:2:3:4:5:6:7:8:514", SyslogMode::kNone, "0.0.0.0", 0},
      {longBracketed.c_str(), SyslogMode::kNone, "0.0.0.0", 0},
      {longHost.c_str(), SyslogMode::kNone, "0.0.0.0", 0},
  };
  for (const Case& c : cases) {
    // The trace is cut to 40 characters so the long host cases do not flood the output.
    SCOPED_TRACE(c.setting != nullptr ? std::string(c.setting).substr(0, 40) : "(null)");
    sockaddr_in target;
    memset(&target, 0xAB, sizeof(target));
    EXPECT_EQ(InterpretSyslogHost(c.setting, &target), c.mode);
    char address[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &target.sin_addr, address, sizeof(address)), c.address);
    EXPECT_EQ(ntohs(target.sin_port), c.port);
  }
}

TEST(SyslogSeverityTest, FirstNibbleOfTheLevelDecides) {
  EXPECT_EQ(SyslogSeverity(LOG_ERROR), 1u);
  EXPECT_EQ(SyslogSeverity(LOG_WARNING), 4u);
  EXPECT_EQ(SyslogSeverity(LOG_INFO), 6u);
  EXPECT_EQ(SyslogSeverity(LOG_DEBUG), 7u);
  EXPECT_EQ(SyslogSeverity(LOG_DEBUG | LOG_WARNING), 4u);
  // 0x10000 has none of the bits that the other levels use, and it falls back to 6, the
  // informational severity.
  EXPECT_EQ(SyslogSeverity(0x10000), 6u);
}

// A UDP receiver on 127.0.0.1 with a port of its own.
class Receiver {
 public:
  // The address has port 0, so bind lets the kernel pick a free port, which getsockname then reads
  // back. The 10-second receive timeout makes Next return "(none)" instead of blocking when
  // nothing was sent.
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval deadline = {10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
  }
  ~Receiver() { close(fd_); }
  std::string setting() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next datagram; "(none)" when nothing came within the deadline.
  std::string Next() const {
    // 65536 bytes is more than any UDP payload, so a received datagram is never cut short here.
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : "(none)";
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

class RemoteSyslogTest : public ::testing::Test {
 protected:
  // This time is the "Mar  5 07:09:02" in the expected datagrams; the day is padded with a space
  // to two characters.
  void SetUp() override { UseFakeClock(UtcSeconds(2024, 3, 5, 7, 9, 2)); }
  // Restores the channels' real clock so later tests are not dated by the fake one.
  void TearDown() override { SetLogClock(nullptr); }

  Receiver receiver_;
};

TEST_F(RemoteSyslogTest, DatagramsCarryPriorityDateTagAndMessage) {
  struct Case {
    int32_t facility;
    unsigned level;
    std::string ident;
    int64_t time;
    std::string message;
    std::string expected;
  };
  const int64_t march5 = UtcSeconds(2024, 3, 5, 7, 9, 2);
  const std::string longIdent(40, 'i');
  // The priority is facility * 8 + severity: 16 * 8 + 6 = 134, 1 * 8 + 1 = 9, 3 * 8 + 4 = 28, 0 *
  // 8 + 6 = 6. An empty ident drops both the tag and its colon. A 40-character ident is cut to 32.
  // In the last case the 31-byte head "<14>Mar  5 07:09:02 e7sentaur: " plus 958 bytes of message
  // makes a 989-byte datagram.
  const Case cases[] = {
      {1, LOG_ERROR, "e7sentaur", march5, "Init E7 failed!", "<9>Mar  5 07:09:02 e7sentaur: Init E7 failed!"},
      {16, LOG_INFO, "e7sentaur", march5, "started", "<134>Mar  5 07:09:02 e7sentaur: started"},
      {1, LOG_DEBUG, "e7sentaur", march5, "detail", "<15>Mar  5 07:09:02 e7sentaur: detail"},
      {3, LOG_WARNING, "e7sentaur", march5, "careful", "<28>Mar  5 07:09:02 e7sentaur: careful"},
      {1, LOG_INFO, "", march5, "no tag", "<14>Mar  5 07:09:02 no tag"},
      {1, LOG_INFO, longIdent, march5, "cut tag", "<14>Mar  5 07:09:02 " + std::string(32, 'i') + ": cut tag"},
      {0, LOG_INFO, "x", UtcSeconds(2023, 12, 15, 23, 5, 9), "december", "<6>Dec 15 23:05:09 x: december"},
      {1, LOG_INFO, "e7sentaur", march5, std::string(5000, 'm'),
       "<14>Mar  5 07:09:02 e7sentaur: " + std::string(989 - 31, 'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 40));
    g_fakeSeconds = c.time;
    // A new channel for each case, so neither the ident nor the Setup of one case carries over to
    // the next.
    CLogChannel channel;
    channel.SetIdent(c.ident.c_str());
    channel.Setup(0xFFFF, 0, nullptr, kDefaultLogMaxSize, receiver_.setting().c_str(), c.facility);
    Log(channel, c.level, "%s", c.message.c_str());
    std::string datagram = receiver_.Next();
    EXPECT_EQ(datagram, c.expected);
    EXPECT_LE(datagram.size(), kSyslogDatagramLimit);
  }
}

TEST_F(RemoteSyslogTest, FilteredLevelsSendNothing) {
  CLogChannel channel;
  channel.SetIdent("e7sentaur");
  channel.Setup(0x0FFF, 0, nullptr, kDefaultLogMaxSize, receiver_.setting().c_str(), 1);
  // The 0x0FFF mask filters this level, so the next datagram the receiver gets must be "shown".
  Log(channel, LOG_DEBUG, "hidden");
  Log(channel, LOG_INFO, "shown");
  EXPECT_EQ(receiver_.Next(), "<14>Mar  5 07:09:02 e7sentaur: shown");

  // A later Setup without a host stops the output.
  channel.Setup(0x0FFF, 0, nullptr, kDefaultLogMaxSize, "", 1);
  // Had "gone" been sent, it would arrive before "back" and the next expectation would fail.
  Log(channel, LOG_INFO, "gone");
  channel.Setup(0x0FFF, 0, nullptr, kDefaultLogMaxSize, receiver_.setting().c_str(), 1);
  Log(channel, LOG_INFO, "back");
  EXPECT_EQ(receiver_.Next(), "<14>Mar  5 07:09:02 e7sentaur: back");
}

// The local system logger writes to the Unix datagram socket /dev/log. A
// child process with a private mount namespace puts its own /dev there and
// reads what the C library sends.
TEST(LocalSyslogTest, EntriesReachDevLogWithDaemonFacilityAndIdent) {
  ChildResult result = RunInChild(true, [] {
    // The tmpfs hides the real /dev inside the child, so the socket bound below becomes the only
    // /dev/log.
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      printf("no tmpfs\n");
      return;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      printf("no socket\n");
      return;
    }
    timeval deadline = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));

    CLogChannel channel;
    channel.SetIdent("e7sentaur");
    // "Local" selects kLocal. LOGF_SYSLOG_PID puts the process id in brackets after the tag, as
    // the parent's regex expects.
    channel.Setup(0xFFFF, LOGF_SYSLOG_PID, nullptr, kDefaultLogMaxSize, "Local", 1);
    Log(channel, LOG_ERROR, "alert %d", 1);
    Log(channel, LOG_WARNING, "warning %d", 2);
    Log(channel, LOG_INFO, "info %d", 3);
    Log(channel, LOG_DEBUG, "debug %d", 4);
    // The pid is printed before the entries so that the parent can build the expected tag from the
    // first output line.
    printf("pid %d\n", static_cast<int>(getpid()));
    for (int i = 0; i < 4; ++i) {
      char buffer[2048];
      // One byte is kept for the terminator. On a timeout n is -1 and an empty line is printed, so
      // the line count still holds.
      ssize_t n = recv(fd, buffer, sizeof(buffer) - 1, 0);
      buffer[n > 0 ? n : 0] = 0;
      printf("%s\n", buffer);
    }
  });
  // started is false when the child could not get its own mount namespace; that is an environment
  // limit, not a failure.
  if (!result.started) GTEST_SKIP() << "no private mount namespace (needs root and unshare)";
  ASSERT_EQ(result.status, 0);
  if (result.output == "no tmpfs\n") GTEST_SKIP() << "tmpfs cannot be mounted here";

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = result.output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(result.output.substr(start, end - start));
  }
  // One pid line and four entries.
  ASSERT_EQ(lines.size(), 5u) << result.output;
  ASSERT_THAT(lines[0], MatchesRegex("pid [0-9]+"));
  std::string tag = " e7sentaur\\[" + lines[0].substr(4) + "\\]: ";
  const std::string stamp = "[A-Z][a-z][a-z] [ 1-3][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";
  // 25, 28, 30 and 31 are 3 * 8 plus severities 1, 4, 6 and 7. That is the daemon facility, even
  // though Setup was given 1.
  EXPECT_THAT(lines[1], MatchesRegex("<25>" + stamp + tag + "alert 1"));
  EXPECT_THAT(lines[2], MatchesRegex("<28>" + stamp + tag + "warning 2"));
  EXPECT_THAT(lines[3], MatchesRegex("<30>" + stamp + tag + "info 3"));
  EXPECT_THAT(lines[4], MatchesRegex("<31>" + stamp + tag + "debug 4"));
}

}  // namespace
