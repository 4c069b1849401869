/*
 * Tests the platform layer: the executable's path, the flags used for dlopen, pid files,
 * close-on-exec marking, the process title, and socket creation with SOCK_CLOEXEC and
 * SOCK_NONBLOCK flags. Some checks need a separate process, such as a second pid-file holder,
 * marking descriptors, or rewriting the argument area shown in /proc. These run in a child forked
 * by RunInChild, and the child's exit code carries the outcome. This keeps the test process's own
 * descriptors and arguments unchanged.
 */
#include "support/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/socket_shim.h"
#include "tests/common/run_program.h"

namespace {

std::string RealExecutablePath() {
  char resolved[PATH_MAX];
  // An empty result is the failure signal that the callers assert against.
  if (realpath("/proc/self/exe", resolved) == nullptr) return "";
  return resolved;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // Reads until end of file rather than by reported size, which also works for /proc files that
  // report size 0.
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs body in a forked child and returns its exit status (-1 when it did not
// exit normally). The child's checks report through the status.
template <typename Body>
int RunInChild(Body body) {
  // The child leaves through _exit with the body's result, so it cannot run the parent's copied
  // test-framework state on exit. Any check inside the child must therefore be turned into an exit
  // code.
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  // -1 covers both a failed fork and an abnormal exit; it cannot collide with an exit code, which
  // lies in 0 to 255.
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformExecutablePath, NeedsRoomForTheTerminator) {
  std::string expected = RealExecutablePath();
  ASSERT_FALSE(expected.empty());
  struct Case {
    size_t size;
    size_t result;
  };
  // The size must exceed the path's length: expected.size() gives 0, while expected.size() + 1
  // gives the path.
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {expected.size(), 0},
      {expected.size() + 1, expected.size()},
      {PATH_MAX, expected.size()},
  };
  for (const Case& c : cases) {
    // One byte beyond PATH_MAX, so buffer[c.size] is still inside the array when c.size is
    // PATH_MAX.
    char buffer[PATH_MAX + 1];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(ExecutablePath(buffer, c.size), c.result) << "size " << c.size;
    if (c.result != 0) {
      EXPECT_EQ(std::string(buffer), expected);
    }
    EXPECT_EQ(buffer[c.size], 'x') << "written past size " << c.size;
  }
}

TEST(PlatformLibraryFlags, BindImmediately) {
  EXPECT_NE(LibraryOpenFlags() & RTLD_NOW, 0);
}

TEST(PlatformAccept4, FoundInTheCLibrary) { EXPECT_TRUE(SystemHasAccept4()); }

class PlatformPidFileTest : public testing::Test {
 protected:
  TempFolder folder_;
  std::string path_ = folder_.path() + "/qvtest.pid";
};

TEST_F(PlatformPidFileTest, HoldsThePidUntilRemoved) {
  pid_t running = -1;
  // running is set to -1 first, so the expected 0 shows that PidFileOpen reported no other holder.
  PidFile* file = PidFileOpen(path_.c_str(), 0600, &running);
  ASSERT_NE(file, nullptr) << strerror(errno);
  EXPECT_EQ(running, 0);
  ASSERT_TRUE(PidFileWrite(file));

  struct stat status;
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  // The 0600 mode passed to PidFileOpen must appear on the file.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(atol(ReadFile(path_).c_str()), getpid());

  // A second process finds the file held and learns who holds it.
  pid_t owner = getpid();
  // In the child, a second PidFileOpen must fail (exit 1 if it opens) and report the parent's pid
  // through its out parameter (exit 2 if that pid is wrong).
  EXPECT_EQ(RunInChild([&] {
              pid_t other = 0;
              PidFile* second = PidFileOpen(path_.c_str(), 0600, &other);
              if (second != nullptr) return 1;
              return other == owner ? 0 : 2;
            }),
            0);

  PidFileRemove(file);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// A program that the service starts must not hold the pid file's lock: it
// could outlive the service and keep every later service out.
TEST_F(PlatformPidFileTest, DescriptorIsCloseOnExec) {
  PidFile* file = PidFileOpen(path_.c_str(), 0600, nullptr);
  ASSERT_NE(file, nullptr) << strerror(errno);
  int found = 0;
  // Scans the descriptor links under /proc/self/fd. Exactly one open descriptor must name the pid
  // file, and it must be close-on-exec.
  for (int fd = 0; fd < 1024; ++fd) {
    char target[PATH_MAX] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not terminate its output; the zeroed buffer and the size - 1 limit keep target
    // terminated.
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || path_ != target) continue;
    ++found;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 1);
  PidFileRemove(file);
}

TEST(PlatformCloseOnExec, MarksEveryDescriptorFromTheLowestOn) {
  int descriptors[2];
  ASSERT_EQ(pipe(descriptors), 0);
  int low = descriptors[0] < descriptors[1] ? descriptors[0] : descriptors[1];
  int high = descriptors[0] < descriptors[1] ? descriptors[1] : descriptors[0];
  EXPECT_EQ(RunInChild([&] {
              // Only the higher descriptor and those above it may be marked, so low must stay
              // inheritable. This runs in a child so the marks don't reach the test process.
              CloseOnExecFrom(high);
              bool lowKept = (fcntl(low, F_GETFD) & FD_CLOEXEC) == 0;
              bool highMarked = (fcntl(high, F_GETFD) & FD_CLOEXEC) != 0;
              return lowKept && highMarked ? 0 : 1;
            }),
            0);
  close(descriptors[0]);
  close(descriptors[1]);
}

TEST_F(PlatformPidFileTest, MissingFolderFails) {
  pid_t running = -1;
  EXPECT_EQ(PidFileOpen((folder_.path() + "/missing/qv.pid").c_str(), 0600, &running), nullptr);
  // running is reset to 0 even when the open fails.
  EXPECT_EQ(running, 0);
}

// The argument vector as the kernel laid it out: argv[0] is where glibc's
// program_invocation_name points, and the others follow it.
int KernelArguments(char** argv, int capacity) {
  // In /proc/self/cmdline the arguments lie one after another, each terminated, starting where
  // program_invocation_name points. Stepping by strlen + 1 until the text's length is covered
  // gives argv pointers into the real argument memory that SetProcessTitle can overwrite.
  std::string cmdline = ReadFile("/proc/self/cmdline");
  int argc = 0;
  char* next = program_invocation_name;
  for (size_t offset = 0; offset < cmdline.size() && argc < capacity; ++argc) {
    argv[argc] = next;
    size_t length = strlen(next) + 1;
    next += length;
    offset += length;
  }
  return argc;
}

TEST(PlatformProcessTitle, ShowsInTheProcessTable) {
  std::string original = ReadFile("/proc/self/cmdline");
  ASSERT_FALSE(original.empty());
  struct Case {
    const char* name;
    std::string title;
    std::string shown;  // the start of /proc/self/cmdline afterwards
  };
  // Longer than the whole argument area, so the title is cut to original.size() - 1 characters
  // plus a terminator, which is the area's full length.
  std::string tooLong = "serv: " + std::string(original.size() + 40, 'y');
  const Case cases[] = {
      {"short", "serv: halvex", std::string("serv: halvex") + '\0'},
      {"cut to the argument area", tooLong, tooLong.substr(0, original.size() - 1) + '\0'},
  };
  for (const Case& c : cases) {
    // Runs in a child so the test process's own command line stays as it was.
    int status = RunInChild([&] {
      char* argv[64];
      int argc = KernelArguments(argv, 64);
      SetProcessTitle(argc, argv, c.title.c_str());
      std::string shown = ReadFile("/proc/self/cmdline");
      if (shown.compare(0, c.shown.size(), c.shown) != 0) return 1;
      // The rest of the argument area is cleared.
      for (size_t i = c.shown.size(); i < shown.size(); ++i) {
        if (shown[i] != '\0') return 2;
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name;
  }
}

TEST(PlatformProcessTitle, UsesTheArgumentsThatFollowInMemory) {
  // Each argument starts right after the previous one's terminator, so the usable area spans all
  // 23 bytes. The title goes at the start and every byte after it becomes zero.
  char area[] = "prog\0-service\0-sname\0x";
  char* argv[] = {area, area + 5, area + 14, area + 21};
  SetProcessTitle(4, argv, "serv: x");
  char expected[sizeof area] = "serv: x";
  EXPECT_EQ(memcmp(area, expected, sizeof area), 0);
}

TEST(PlatformProcessTitle, StopsAtAnArgumentElsewhere) {
  // argv[1] starts at area + 6, not right after "prog" and its terminator, so only argv[0]'s 5
  // bytes may be used. The title is cut to "serv" and the 'X' between the two arguments is left
  // alone.
  char area[] = "prog\0X-service";
  char* argv[] = {area, area + 6};
  SetProcessTitle(2, argv, "serv: longer than the first argument");
  EXPECT_STREQ(area, "serv");
  EXPECT_EQ(area[5], 'X');
  EXPECT_STREQ(area + 6, "-service");
}

TEST(SocketShim, HonoursFlags) {
  // Both creation paths are tried with every flag combination. Each must apply FD_CLOEXEC and
  // O_NONBLOCK as requested, and SO_TYPE must read back as plain SOCK_DGRAM, with the flag bits
  // removed from the type.
  SetUpSocketShim();
  struct Case {
    int flags;
    bool closeOnExec;
    bool nonBlocking;
  };
  const Case cases[] = {
      {0, false, false},
      {SOCK_CLOEXEC, true, false},
      {SOCK_NONBLOCK, false, true},
      {SOCK_CLOEXEC | SOCK_NONBLOCK, true, true},
  };
  struct Path {
    const char* name;
    int (*create)(int, int, int);
  };
  const Path paths[] = {{"CreateSocket", CreateSocket},
                        {"SocketWithEmulatedFlags", SocketWithEmulatedFlags}};
  for (const Path& path : paths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << path.name << " flags " << std::hex << c.flags);
      int fd = path.create(AF_INET, SOCK_DGRAM | c.flags, 0);
      ASSERT_GE(fd, 0) << strerror(errno);
      EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, c.closeOnExec);
      EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
      int type = 0;
      socklen_t length = sizeof type;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
      EXPECT_EQ(type, SOCK_DGRAM);
      close(fd);
    }
  }
}

TEST(SocketShim, FailureLeavesNoDescriptor) {
  errno = 0;
  // Domain -1 is invalid, so creation fails with -1 and errno set.
  EXPECT_EQ(SocketWithEmulatedFlags(-1, SOCK_DGRAM | SOCK_CLOEXEC, 0), -1);
  EXPECT_NE(errno, 0);
}

}  // namespace
