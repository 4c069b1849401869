#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/log_channel.h"
#include "tests/common/expect_in_order.h"
#include "tests/common/run_program.h"
#include "tests/log/child_process.h"
#include "tests/log/log_test_util.h"

namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { UseFakeClock(UtcSeconds(2024, 3, 5, 7, 9, 2)); }
  void TearDown() override { SetLogClock(nullptr); }

  std::string LogPath(const char* name) const { return folder_.path() + "/" + name; }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  TempFolder folder_;
};

// "[05.03.2024 07:09:02] " and a message of 77 characters: 100 bytes.
std::string Line100(int number) {
  char message[80];
  snprintf(message, sizeof(message), "line %02d %s", number, std::string(69, '.').c_str());
  return message;
}

TEST_F(LogFileTest, CreatesMissingFoldersAndTheFileWithFixedModes) {
  mode_t savedMask = umask(077);
  std::string path = LogPath("a/b/c.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  umask(savedMask);

  struct stat status;
  ASSERT_EQ(stat(LogPath("a").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(LogPath("a/b").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  int fd = channel.fileDescriptor();
  ASSERT_NE(fd, -1);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// A channel given a narrower mode (the scan log's) creates its file that
// way and narrows an existing one and its rotated files, never widening a
// file an administrator narrowed further; a group is given to all of them.
TEST_F(LogFileTest, FileAccessIsNarrowedOnNewExistingAndRotatedFiles) {
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  const struct {
    const char* name;
    mode_t before;  // 0: no file before
    mode_t after;
  } cases[] = {{"new", 0, 0640}, {"open to all", 0666, 0640}, {"narrower", 0600, 0600}};
  for (const auto& c : cases) {
    const std::string path = LogPath((std::string(c.name) + "/scan.log").c_str());
    const std::string rotated = path + ".20261201";
    if (c.before != 0) {
      folder_.Write(std::string(c.name) + "/scan.log", "old\n");
      folder_.Write(std::string(c.name) + "/scan.log.20261201", "older\n");
      ASSERT_EQ(chmod(path.c_str(), c.before), 0);
      ASSERT_EQ(chmod(rotated.c_str(), c.before), 0);
    }
    CLogChannel channel;
    channel.SetFileAccess(0640, group);
    channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
    for (const std::string& file : c.before != 0 ? std::vector<std::string>{path, rotated} : std::vector<std::string>{path}) {
      struct stat status;
      ASSERT_EQ(stat(file.c_str(), &status), 0) << file;
      EXPECT_EQ(status.st_mode & 07777, c.after) << c.name << " " << file;
      EXPECT_EQ(status.st_gid, group) << c.name << " " << file;
    }
  }
  // A channel already open takes the access at once.
  const std::string path = LogPath("late/scan.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, 0, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  channel.SetFileAccess(0640, static_cast<gid_t>(-1));
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(LogFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  std::string path = folder_.Write("old.log", "earlier content\n");
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
  EXPECT_EQ(channel.fileSize(), 16u);
  Log(channel, LOG_INFO, "next");
  EXPECT_EQ(ReadFile(path), "earlier content\n[05.03.2024 07:09:02] next\n");
  EXPECT_EQ(channel.fileSize(), 16u + 27u);
}

TEST_F(LogFileTest, FullFileIsRotatedBeforeTheNextLine) {
  std::string path = LogPath("sentaur.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), 1000, nullptr, 1);
  std::string firstTen;
  for (int i = 1; i <= 11; ++i) {
    std::string message = Line100(i);
    Log(channel, LOG_INFO, "%s", message.c_str());
    if (i <= 10) firstTen += "[05.03.2024 07:09:02] " + message + "\n";
  }
  ASSERT_EQ(firstTen.size(), 1000u);
  EXPECT_EQ(ReadFile(path + ".20240305"), firstTen);
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] " + Line100(11) + "\n");
  EXPECT_EQ(channel.fileSize(), 100u);
  EXPECT_FALSE(Exists(path + ".20240305_01"));
}

// With maxSize 0 every line rotates the file before it. The first rotation
// moves the empty new file aside; once the day's 100 names are taken, the
// name ending in _99 is replaced.
TEST_F(LogFileTest, RotatedNamesCountUpWithinADayAndEndAt99) {
  std::string path = LogPath("s.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), 0, nullptr, 1);
  for (int i = 1; i <= 103; ++i) Log(channel, LOG_INFO, "line %d", i);

  EXPECT_EQ(ReadFile(path + ".20240305"), "");
  EXPECT_TRUE(Exists(path + ".20240305"));
  for (int counter = 1; counter <= 98; ++counter) {
    char name[32];
    snprintf(name, sizeof(name), ".20240305_%.2d", counter);
    ASSERT_EQ(ReadFile(path + name), "[05.03.2024 07:09:02] line " + std::to_string(counter) + "\n") << name;
  }
  EXPECT_EQ(ReadFile(path + ".20240305_99"), "[05.03.2024 07:09:02] line 102\n");
  EXPECT_FALSE(Exists(path + ".20240305_100"));
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] line 103\n");
}

TEST_F(LogFileTest, RotatedFileIsNamedAfterTheDayItWasOpened) {
  g_fakeSeconds = UtcSeconds(2024, 3, 5, 23, 59, 59);
  std::string path = LogPath("night.log");
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), 10, nullptr, 1);
  Log(channel, LOG_INFO, "before midnight");
  g_fakeSeconds = UtcSeconds(2024, 3, 6, 0, 0, 1);
  Log(channel, LOG_INFO, "after midnight");
  Log(channel, LOG_INFO, "next");

  EXPECT_EQ(ReadFile(path + ".20240305"), "[05.03.2024 23:59:59] before midnight\n");
  EXPECT_EQ(ReadFile(path + ".20240306"), "[06.03.2024 00:00:01] after midnight\n");
  EXPECT_EQ(ReadFile(path), "[06.03.2024 00:00:01] next\n");
}

// A log file that is a mount point cannot be renamed (EBUSY): rotation then
// copies it aside and empties it. The bind mount lives in a private mount
// namespace of a child process.
TEST_F(LogFileTest, RotationCopiesWhenTheRenameFails) {
  std::string path = LogPath("mounted.log");
  ChildResult result = RunInChild(true, [&path] {
    CLogChannel channel;
    channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), 100, nullptr, 1);
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      printf("bind mount refused\n");
      return;
    }
    std::string probe = path + ".probe";
    if (rename(path.c_str(), probe.c_str()) != 0 && errno == EBUSY) printf("rename refused\n");
    Log(channel, LOG_INFO, "%s", std::string(50, 'a').c_str());
    Log(channel, LOG_INFO, "%s", std::string(50, 'b').c_str());
    Log(channel, LOG_INFO, "third");
  });
  if (!result.started) GTEST_SKIP() << "no private mount namespace (needs root and unshare)";
  ASSERT_EQ(result.status, 0);
  if (result.output == "bind mount refused\n") GTEST_SKIP() << "bind mounts are refused here";
  ASSERT_EQ(result.output, "rename refused\n");

  EXPECT_EQ(ReadFile(path + ".20240305"), "[05.03.2024 07:09:02] " + std::string(50, 'a') + "\n" +
                                              "[05.03.2024 07:09:02] " + std::string(50, 'b') + "\n");
  EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] third\n");
}

TEST_F(LogFileTest, CloseFileLeavesTheConsoleAndDoesNotReopen) {
  std::string path = LogPath("closed.log");
  int console[2];
  ASSERT_EQ(pipe2(console, O_NONBLOCK), 0);
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), 0, nullptr, 1);
  channel.SetConsoleFd(console[1]);
  channel.CloseFile();
  Log(channel, LOG_INFO, "still here");
  Log(channel, LOG_INFO, "and here");

  char buffer[256];
  ssize_t n = read(console[0], buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0),
            "[05.03.2024 07:09:02] still here\n[05.03.2024 07:09:02] and here\n");
  EXPECT_EQ(channel.fileDescriptor(), -1);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_FALSE(Exists(path + ".20240305"));
  close(console[0]);
  close(console[1]);
}

// Faults of the file never stop the console output.
class LogFaultTest : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    ASSERT_EQ(pipe2(console_, O_NONBLOCK), 0);
  }
  void TearDown() override {
    close(console_[0]);
    close(console_[1]);
    LogFileTest::TearDown();
  }
  std::string Console() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(console_[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  int console_[2];
};

TEST_F(LogFaultTest, PathThatCannotBeOpened) {
  std::string file = folder_.Write("plain", "a file, not a folder\n");
  std::string path = file + "/sub/x.log";
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), 0, nullptr, 1);
  channel.SetConsoleFd(console_[1]);
  EXPECT_EQ(channel.fileDescriptor(), -1);
  Log(channel, LOG_ERROR, "one");
  Log(channel, LOG_ERROR, "two");
  EXPECT_EQ(channel.fileSize(), 0u);
  EXPECT_EQ(Console(), "[05.03.2024 07:09:02] one\n[05.03.2024 07:09:02] two\n");
}

// A write that fails (over the file size limit, in a child process) counts
// nothing, and the console still gets every line.
TEST_F(LogFaultTest, FileWritesThatFail) {
  std::string path = LogPath("limited.log");
  ChildResult result = RunInChild(false, [&path] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {0, 0};
    setrlimit(RLIMIT_FSIZE, &limit);
    CLogChannel channel;
    channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), kDefaultLogMaxSize, nullptr, 1);
    channel.SetConsoleFd(1);
    for (int i = 0; i < 3; ++i) Log(channel, LOG_INFO, "line %d", i);
    printf("open %d, size %llu\n", channel.fileDescriptor() != -1,
           static_cast<unsigned long long>(channel.fileSize()));
  });
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.output,
            "[05.03.2024 07:09:02] line 0\n[05.03.2024 07:09:02] line 1\n[05.03.2024 07:09:02] line 2\n"
            "open 1, size 0\n");
  EXPECT_EQ(ReadFile(path), "");
}

// A log folder may be writable by other users. Whatever they plant at the
// log path is refused, never written through; the lines still reach the
// console.
TEST_F(LogFaultTest, PlantedEntriesAtThePathAreRefused) {
  std::string target = folder_.Write("private/target", "not a log\n");
  std::string foreign = folder_.Write("foreign.log", "someone else's\n");
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(symlink(target.c_str(), LogPath("link.log").c_str()), 0);
  ASSERT_EQ(symlink(LogPath("private/created").c_str(), LogPath("dangling.log").c_str()), 0);
  ASSERT_EQ(mkfifo(LogPath("pipe.log").c_str(), 0644), 0);

  struct Case {
    const char* what;
    std::string path;
  };
  std::vector<Case> cases = {
      {"link to a file", LogPath("link.log")},
      {"dangling link", LogPath("dangling.log")},
      {"pipe", LogPath("pipe.log")},
      {"device", "/dev/full"},
  };
  if (root) cases.push_back({"another user's file", foreign});
  for (const Case& c : cases) {
    // Without rotation: a channel that took the device would move it aside.
    CLogChannel channel;
    channel.Setup(0x0FFF, 0, c.path.c_str(), kDefaultLogMaxSize, nullptr, 1);
    channel.SetConsoleFd(console_[1]);
    EXPECT_EQ(channel.fileDescriptor(), -1) << c.what;
    Log(channel, LOG_INFO, "%s", c.what);
    EXPECT_EQ(Console(), std::string("[05.03.2024 07:09:02] ") + c.what + "\n");
  }
  EXPECT_EQ(ReadFile(target), "not a log\n");
  EXPECT_FALSE(Exists(LogPath("private/created")));
  EXPECT_EQ(ReadFile(foreign), "someone else's\n");
}

// A path of exactly length characters: a folder of its own for each length,
// then the file name.
std::string PathOfLength(const std::string& folder, size_t length) {
  std::string lengthText = std::to_string(length);
  std::string base = folder + "/" + lengthText + std::string(120 - lengthText.size(), 'd') + "/";
  return base + std::string(length - base.size(), 'f');
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A rotated name adds ".YYYYMMDD_NN" (12 characters) to the path and must
// fit 259 characters: a path that rotates may have 247. A longer one is
// refused rather than rotated onto a cut name (at 259 the file would be
// renamed onto itself, at 251 to 258 rotations would overwrite one another).
TEST_F(LogFaultTest, PathsWhoseRotatedNamesDoNotFitAreRefused) {
  struct Case {
    size_t length;
    uint32_t flags;
    bool accepted;
  };
  const Case cases[] = {
      {247, LOGF_ROTATE, true}, {248, LOGF_ROTATE, false}, {251, LOGF_ROTATE, false},
      {258, LOGF_ROTATE, false}, {259, LOGF_ROTATE, false}, {300, LOGF_ROTATE, false},
      {259, 0, true},           {260, 0, false},
  };
  for (const Case& c : cases) {
    std::string path = PathOfLength(folder_.path(), c.length);
    ASSERT_EQ(path.size(), c.length);
    CLogChannel channel;
    channel.Setup(0x0FFF, c.flags, path.c_str(), 0, nullptr, 1);
    channel.SetConsoleFd(console_[1]);
    for (int i = 1; i <= 3; ++i) Log(channel, LOG_INFO, "line %d", i);

    std::string lines;
    for (int i = 1; i <= 3; ++i) lines += "[05.03.2024 07:09:02] line " + std::to_string(i) + "\n";
    if (c.accepted) {
      EXPECT_NE(channel.fileDescriptor(), -1) << c.length;
      EXPECT_EQ(Console(), lines) << c.length;
      if (c.flags & LOGF_ROTATE) {
        EXPECT_EQ(ReadFile(path + ".20240305_01"), "[05.03.2024 07:09:02] line 1\n");
        EXPECT_EQ(ReadFile(path + ".20240305_02"), "[05.03.2024 07:09:02] line 2\n");
        EXPECT_EQ(ReadFile(path), "[05.03.2024 07:09:02] line 3\n");
      }
      continue;
    }
    EXPECT_EQ(channel.fileDescriptor(), -1) << c.length;
    EXPECT_FALSE(Exists(FolderOf(path))) << c.length;
    std::string notice = "[05.03.2024 07:09:02] Log file path too long (" + std::to_string(c.length) +
                         " characters, at most " + ((c.flags & LOGF_ROTATE) ? "247" : "259") +
                         "), no log file: " + path + "\n";
    EXPECT_EQ(Console(), notice + lines) << c.length;
  }
}

// The configuration turns a channel's console on after its Setup: the
// global log writes its own notice ahead of its next line, and another
// channel reports to the global log at once.
TEST_F(LogFaultTest, RefusedPathsAreReportedInTheGlobalLog) {
  std::string global = PathOfLength(folder_.path(), 250);
  std::string scan = PathOfLength(folder_.path(), 251);
  GlobalLog().Setup(0x0FFF, LOGF_ROTATE, global.c_str(), kDefaultLogMaxSize, nullptr, 1);
  GlobalLog().SetConsoleFd(console_[1]);
  CLogChannel scanLog;
  scanLog.Setup(0x0FFF, LOGF_ROTATE, scan.c_str(), kDefaultLogMaxSize, nullptr, 1);
  LogWrite(LOG_INFO, "Starting");
  GlobalLog().Setup(0x0FFF, 0, nullptr, kDefaultLogMaxSize, nullptr, 1);
  GlobalLog().SetConsoleFd(-1);

  ExpectInOrder(Console(), {"Log file path too long (250 characters, at most 247), no log file: " + global + "\n",
                            "Log file path too long (251 characters, at most 247), no log file: " + scan + "\n",
                            "] Starting\n"});
}

// Lines go on into the deleted file until it is full; the rotation finds
// nothing to move and makes the folder and the file again.
TEST_F(LogFaultTest, LogFolderDeletedWhileOpen) {
  std::string folder = LogPath("logs");
  std::string path = folder + "/x.log";
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_ROTATE, path.c_str(), 100, nullptr, 1);
  channel.SetConsoleFd(console_[1]);
  Log(channel, LOG_INFO, "first");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(rmdir(folder.c_str()), 0);

  std::string expected = "[05.03.2024 07:09:02] first\n";
  for (int i = 0; i < 5; ++i) {
    Log(channel, LOG_INFO, "%s %d", std::string(40, 'z').c_str(), i);
    expected += "[05.03.2024 07:09:02] " + std::string(40, 'z') + " " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(Console(), expected);
  // Lines 0 and 1 go into the deleted file (28 + 2 * 65 bytes); line 2
  // rotates, which makes the folder and the file again; line 4 rotates
  // normally.
  std::string z = "[05.03.2024 07:09:02] " + std::string(40, 'z');
  EXPECT_EQ(ReadFile(path + ".20240305"), z + " 2\n" + z + " 3\n");
  EXPECT_EQ(ReadFile(path), z + " 4\n");
}

}  // namespace
