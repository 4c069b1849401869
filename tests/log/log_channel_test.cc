/*
 * Tests CLogChannel's line layout, level mask, console copy and message cut-off, and how Setup
 * keeps, replaces or reopens its file, all under a fake clock fixed by the fixture. Each case
 * writes through a channel of its own into a temporary folder and compares the file's bytes. Where
 * a console is set, it also compares the bytes read back from a non-blocking pipe. Cases that need
 * another process, for the thread id or for buffered standard output, run their body through
 * RunInChild.
 */
#include "log/log_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "tests/common/run_program.h"
#include "tests/log/child_process.h"
#include "tests/log/log_test_util.h"

namespace {

class LogChannelTest : public ::testing::Test {
 protected:
  // Every expected stamp below comes from this fixed instant unless a test sets g_fakeSeconds;
  // TearDown passes nullptr so the fake clock does not outlive the test.
  void SetUp() override { UseFakeClock(UtcSeconds(2024, 3, 5, 7, 9, 2)); }
  void TearDown() override { SetLogClock(nullptr); }

  std::string LogPath(const char* name) const { return folder_.path() + "/" + name; }

  TempFolder folder_;
};

// A pipe that stands in for the console; Drain returns what arrived.
class ConsolePipe {
 public:
  ConsolePipe() {
    // Non-blocking, so Drain stops at the first empty read instead of waiting; if the pipe cannot
    // be made, both ends are -1 and every read and write on them fails.
    if (pipe2(fds_, O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~ConsolePipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  std::string Drain() const {
    std::string text;
    char buffer[16384];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  int fds_[2];
};

std::string ThreadIdText() {
  char text[8];
  // Keeps only the low 16 bits of the calling thread's kernel id as four upper-case hex digits: id
  // 0x12345 gives "[2345]", six characters plus the terminator in the buffer of 8.
  snprintf(text, sizeof(text), "[%.4X]", static_cast<unsigned>(gettid()) & 0xFFFF);
  return text;
}

TEST_F(LogChannelTest, LineLayout) {
  struct Case {
    int64_t time;
    uint32_t flags;
    std::string expected;
  };
  const Case cases[] = {
      {UtcSeconds(2024, 3, 5, 7, 9, 2), 0, "[05.03.2024 07:09:02] Quitting!\n"},
      {UtcSeconds(2024, 3, 5, 7, 9, 2), LOGF_THREAD_ID, "[05.03.2024 07:09:02]" + ThreadIdText() + " Quitting!\n"},
      {UtcSeconds(2009, 1, 2, 3, 4, 5), LOGF_ROTATE, "[02.01.2009 03:04:05] Quitting!\n"},
      {UtcSeconds(1999, 12, 31, 23, 59, 59), 0, "[31.12.1999 23:59:59] Quitting!\n"},
  };
  for (const Case& c : cases) {
    std::string path = LogPath("layout.log");
    unlink(path.c_str());
    CLogChannel channel;
    channel.Setup(0x0FFF, c.flags, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
    // Set after Setup, so the stamp reflects the clock when Log runs.
    g_fakeSeconds = c.time;
    Log(channel, LOG_INFO, "%s", "Quitting!");
    EXPECT_EQ(ReadFile(path), c.expected);
    // The size matches the one line written, e.g. 32 bytes for the first case.
    EXPECT_EQ(channel.fileSize(), c.expected.size());
  }
}

// A forked child (the daemon) carries on the thread that forked; its lines
// must show the child's thread id, not the one its parent used in the same
// second.
TEST_F(LogChannelTest, ThreadIdIsTheChildsAfterFork) {
  std::string path = LogPath("fork.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_THREAD_ID, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  Log(channel, LOG_INFO, "parent");
  ChildResult child = RunInChild(false, [&] {
    Log(channel, LOG_INFO, "child");
    printf("%s", ThreadIdText().c_str());
  });
  ASSERT_EQ(child.status, 0);
  // With equal low 16 bits the parent's and child's lines would read alike and the test could not
  // tell them apart.
  if (child.output == ThreadIdText()) GTEST_SKIP() << "the child's thread id has the same low 16 bits";
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02]" + ThreadIdText() + " parent\n" + "[05.03.2024 07:09:02]" +
                                child.output + " child\n");
}

TEST_F(LogChannelTest, MessageGoesThroughTheProgramsFormatterInUtf8Mode) {
  std::string path = LogPath("utf8.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  // %S takes a wide string and must come out as UTF-8, while %.4X pads 0x1a2 to 01A2.
  Log(channel, LOG_ERROR, "Load failed: %S (%.4X)", L"Gr\u00fc\u00dfe", 0x1a2u);
  // The literal is split after \x9f so the hex escape does not take in the following e.
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] Load failed: Gr\xc3\xbc\xc3\x9f" "e (01A2)\n");
}

TEST_F(LogChannelTest, LevelMaskFiltersFileAndConsole) {
  struct Case {
    uint32_t mask;
    unsigned level;
    bool written;
  };
  // By these cases 0x0FFF passes error, warning and info but drops debug, 0xFFFF passes debug too,
  // and 0x000F drops warnings.
  const Case cases[] = {
      {0x0FFF, LOG_ERROR, true},  {0x0FFF, LOG_WARNING, true}, {0x0FFF, LOG_INFO, true},
      {0x0FFF, LOG_DEBUG, false}, {0xFFFF, LOG_DEBUG, true},   {0x000F, LOG_WARNING, false},
  };
  for (const Case& c : cases) {
    std::string path = LogPath("levels.log");
    unlink(path.c_str());
    ConsolePipe console;
    CLogChannel channel;
    channel.Setup(c.mask, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
    channel.SetConsoleFd(console.writeEnd());
    Log(channel, c.level, "checked");
    // File and console must get the same text, the empty string included when the level is
    // filtered.
    std::string expected = c.written ? "[05.03.2024 07:09:02] checked\n" : "";
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << " level " << c.level);
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(console.Drain(), expected);
  }
}

TEST_F(LogChannelTest, LongMessageIsCutAt8191Characters) {
  std::string path = LogPath("long.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_THREAD_ID, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  // A message of exactly 8191 characters passes whole and one of 10000 is cut to 8191; the stamp,
  // thread id and newline come on top, so the limit counts message characters only.
  std::string exact(8191, 'y');
  std::string message(10000, 'x');
  Log(channel, LOG_INFO, "%s", exact.c_str());
  Log(channel, LOG_INFO, "%s", message.c_str());
  std::string prefix = "[05.03.2024 07:09:02]" + ThreadIdText() + " ";
  EXPECT_EQ(ReadFile(path), prefix + exact + "\n" + prefix + std::string(8191, 'x') + "\n");
}

TEST_F(LogChannelTest, ConsoleGetsTheSameLineAndWorksWithoutFile) {
  std::string path = LogPath("both.log");
  ConsolePipe console;
  CLogChannel channel;
  channel.Setup(0x0FFF, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  channel.SetConsoleFd(console.writeEnd());
  Log(channel, LOG_WARNING, "disk %d%% full", 93);
  EXPECT_EQ(console.Drain(), "[05.03.2024 07:09:02] disk 93% full\n");
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] disk 93% full\n");

  // LOGF_NO_FILE drops the path; the console still gets every line.
  channel.Setup(0x0FFF, LOGF_NO_FILE, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  EXPECT_EQ(channel.fileDescriptor(), -1);
  Log(channel, LOG_INFO, "console only");
  EXPECT_EQ(console.Drain(), "[05.03.2024 07:09:02] console only\n");
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] disk 93% full\n");
}

TEST_F(LogChannelTest, ChannelWritesNothingBeforeSetup) {
  CLogChannel channel;
  EXPECT_EQ(channel.fileDescriptor(), -1);
  Log(channel, LOG_ERROR, "nowhere");
  EXPECT_EQ(channel.fileSize(), 0u);
}

TEST_F(LogChannelTest, SetupWithSamePathInOtherCaseKeepsTheFile) {
  std::string path = LogPath("Sentaur.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  Log(channel, LOG_INFO, "one");
  int fd = channel.fileDescriptor();
  uint64_t size = channel.fileSize();
  ASSERT_NE(fd, -1);

  std::string otherCase = LogPath("SENTAUR.LOG");
  // The same path in another letter case keeps the open descriptor and size, yet the new mask
  // takes effect, so the debug line below is written.
  channel.Setup(0xFFFF, LOGF_ROTATE, otherCase.c_str(), 1 << 20, nullptr, 1);
  EXPECT_EQ(channel.fileDescriptor(), fd);
  EXPECT_EQ(channel.fileSize(), size);
  Log(channel, LOG_DEBUG, "two");
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] one\n[05.03.2024 07:09:02] two\n");
  EXPECT_NE(access(otherCase.c_str(), F_OK), 0);

  // Another path: the old file is closed and the new one opened.
  std::string other = LogPath("other.log");
  channel.Setup(0x0FFF, 0, other.c_str(), kDefaultLogMaxSize, nullptr, 1);
  EXPECT_EQ(channel.fileSize(), 0u);
  Log(channel, LOG_INFO, "three");
  EXPECT_EQ(ReadFile(other), "[05.03.2024 07:09:02] three\n");
  // The "one" and "two" lines are 26 bytes each, so the old file is twice the size read after
  // "one".
  EXPECT_EQ(ReadFile(path).size(), size * 2);
}

TEST_F(LogChannelTest, SetupReopensAFileThatWasDeleted) {
  std::string path = LogPath("gone.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  Log(channel, LOG_INFO, "before");
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Setup on the unchanged path finds the file gone and makes it again, so only the later line
  // appears.
  channel.Setup(0x0FFF, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  Log(channel, LOG_INFO, "after");
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] after\n");
}

TEST_F(LogChannelTest, BackslashesInThePathBecomeSlashes) {
  std::string folder = folder_.path();
  std::string path = folder + "\\sub\\win.log";
  CLogChannel channel;
  channel.Setup(0x0FFF, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  Log(channel, LOG_INFO, "x");
  EXPECT_EQ(ReadFile(folder + "/sub/win.log"), "[05.03.2024 07:09:02] x\n");
}

TEST_F(LogChannelTest, LogWriteGoesToTheGlobalLog) {
  std::string path = LogPath("global.log");
  GlobalLog().Setup(0x0FFF, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  LogWrite(LOG_ERROR, "Init E%d failed!", 7);
  LogWrite(LOG_DEBUG, "filtered");
  // A null path closes the global log's file, so the next error line is written nowhere and the
  // file keeps its one line.
  GlobalLog().Setup(0x0FFF, 0, nullptr, kDefaultLogMaxSize, nullptr, 1);
  LogWrite(LOG_ERROR, "no file any more");
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] Init E7 failed!\n");
  EXPECT_EQ(ScanLog().fileDescriptor(), -1);
}

// Standard output on a pipe is fully buffered by the C library; a console
// line written straight to descriptor 1 must still come after text printed
// before it.
TEST_F(LogChannelTest, ConsoleLineKeepsOrderWithBufferedStandardOutput) {
  ChildResult result = RunInChild(false, [] {
    CLogChannel channel;
    channel.Setup(0x0FFF, 0, nullptr, kDefaultLogMaxSize, nullptr, 1);
    channel.SetConsoleFd(1);
    printf("banner\n");
    Log(channel, LOG_INFO, "started");
    printf("after\n");
  });
  ASSERT_EQ(result.status, 0);
  // Had the buffered banner not reached the pipe first, it would sit in the C library's buffer
  // until RunInChild's final flush and land after the log line.
  EXPECT_EQ(result.output, "banner\n[05.03.2024 07:09:02] started\nafter\n");
}

}  // namespace
