#include "service/child_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/common/run_program.h"
#include "tests/common/wait_until.h"
#include "tests/common/wait_until.h"

namespace {

std::vector<std::string> Split(const std::string& line) {
  std::string text = line;
  char* vector[kCommandLineSlots];
  size_t count = SplitCommandLine(vector, text.data());
  std::vector<std::string> pieces;
  for (size_t i = 0; i < count; ++i) pieces.emplace_back(vector[i]);
  for (size_t i = count; i < kCommandLineSlots; ++i) EXPECT_EQ(vector[i], nullptr) << line;
  return pieces;
}

TEST(SplitCommandLine, Pieces) {
  struct Case {
    const char* line;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"prog  arg", {"prog", "arg"}},
      {"prog\targ", {"prog", "arg"}},
      {"  prog arg  ", {"prog", "arg"}},
      {"prog arg ", {"prog", "arg"}},
      {"\"/opt/my dir/prog\" -a", {"/opt/my dir/prog", "-a"}},
      {"prog \"two words\" three", {"prog", "two words", "three"}},
      {"prog \"tab\there\"", {"prog", "tab\there"}},
      // A quote inside a piece stays; the closing quote ends the piece.
      {"prog ab\"c d\"e f", {"prog", "ab\"c d", "f"}},
      // What follows a closing quote up to the next separator is lost.
      {"\"prog\"tail arg", {"prog", "arg"}},
      {"prog \"\" arg", {"prog", "arg"}},
      {"prog \"", {"prog"}},
      // An unclosed quoted stretch runs to the end of the text.
      {"prog \"open to the end", {"prog", "open to the end"}},
      {"\"", {}},
      {"a\\b\\c x", {"a\\b\\c", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.pieces) << "line: [" << c.line << "]";
}

TEST(SplitCommandLine, KeepsAtMost255Pieces) {
  std::string line;
  for (int i = 0; i < 300; ++i) line += "a" + std::to_string(i) + " ";
  std::vector<std::string> pieces = Split(line);
  ASSERT_EQ(pieces.size(), 255u);
  EXPECT_EQ(pieces.front(), "a0");
  EXPECT_EQ(pieces.back(), "a254");

  // Empty pieces count towards the limit until they are dropped.
  std::string doubled;
  for (int i = 0; i < 200; ++i) doubled += "b" + std::to_string(i) + "  ";
  pieces = Split(doubled);
  ASSERT_EQ(pieces.size(), 128u);
  EXPECT_EQ(pieces.back(), "b127");
}

std::string ReadLink(const std::filesystem::path& link) {
  std::error_code error;
  return std::filesystem::read_symlink(link, error).string();
}

// A fixture program in a temporary folder.
class SpawnProcessTest : public ::testing::Test {
 protected:
  // Writes an executable shell script; returns its path.
  std::string Script(const std::string& relative, const std::string& body) {
    std::string path = folder_.Write(relative, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  // A script that records its argument count and arguments as "N|a|b|".
  std::string ArgumentRecorder(const std::string& relative) {
    return Script(relative, "printf '%s|' \"$#\" \"$@\" > '" + OutPath() + "'\n");
  }
  std::string OutPath() const { return folder_.path() + "/out"; }

  // SpawnProcess(100000, 0, command) run with the test's folder as the
  // working directory; -2 when the directory could not be changed.
  int64_t SpawnInFolder(const char* command) {
    char previous[4096];
    if (getcwd(previous, sizeof(previous)) == nullptr || chdir(folder_.path().c_str()) != 0) {
      ADD_FAILURE() << "cannot enter " << folder_.path();
      return -2;
    }
    int64_t status = SpawnProcess(100000, 0, "%s", command);
    EXPECT_EQ(chdir(previous), 0);
    return status;
  }

  // Waits until the file has content ending in a line feed.
  std::string WaitForLine(const std::string& path) {
    std::string text;
    WaitUntil([&] { return !(text = ReadFile(path)).empty() && text.back() == '\n'; });
    return text;
  }

  TempFolder folder_;
};

TEST_F(SpawnProcessTest, WaitingReturnsTheExitStatus) {
  EXPECT_EQ(SpawnProcess(100000, 0, "/bin/sh -c \"exit 7\""), 7);
  EXPECT_EQ(SpawnProcess(100000, 0, "/bin/sh -c \"exit 0\""), 0);
  EXPECT_EQ(SpawnProcess(100000, 0, "%s -c \"exit %d\"", "/bin/sh", 200), 200);
  // Ended by a signal.
  EXPECT_EQ(SpawnProcess(100000, 0, "/bin/sh -c \"kill -KILL $$\""), -1);
}

TEST_F(SpawnProcessTest, NothingToRunIsAFailure) {
  std::string missing = folder_.path() + "/no-such-program";
  EXPECT_EQ(SpawnProcess(100000, 0, "%s -update", missing.c_str()), 255);
  EXPECT_EQ(SpawnProcess(100000, 0, "sentaur-no-such-program-anywhere"), 255);
  EXPECT_EQ(SpawnProcess(100000, 0, "%s", ""), 255);
  EXPECT_EQ(SpawnProcess(100000, 0, "%s", "   "), 255);
  // Exists but cannot be run.
  std::string plain = folder_.Write("plain", "not a program\n");
  EXPECT_EQ(SpawnProcess(100000, 0, "%s", plain.c_str()), 255);
}

TEST_F(SpawnProcessTest, ArgumentsReachTheProgram) {
  std::string recorder = ArgumentRecorder("bin/record");
  std::string blankFolder = ArgumentRecorder("my folder/record");
  std::string backslashed = recorder;
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {recorder + "  one", "1|one|"},
      {recorder + " one ", "1|one|"},
      {recorder, "0|"},
      {"\"" + blankFolder + "\" -a", "1|-a|"},
      {recorder + " -jsoncfg \"/etc/my conf/x.json\"", "2|-jsoncfg|/etc/my conf/x.json|"},
      {recorder + " 100% %s %d", "3|100%|%s|%d|"},
      {backslashed + " a\\b", "1|a\\b|"},
  };
  for (const Case& c : cases) {
    unlink(OutPath().c_str());
    // The line is an argument, never the format: % in it stays as it is.
    EXPECT_EQ(SpawnProcess(100000, 0, "%s", c.line.c_str()), 0) << c.line;
    EXPECT_EQ(ReadFile(OutPath()), c.expected) << c.line;
  }
}

// A program planted in the working directory, the folder of a root shell
// in /tmp for example, never runs in place of a system tool: not for a bare
// name, and not through an empty or relative entry of PATH.
TEST_F(SpawnProcessTest, BareNameNeverRunsFromTheWorkingDirectory) {
  std::string marker = folder_.path() + "/planted-ran";
  for (const char* name : {"true", "systemctl", "sentaur-only-here"}) {
    Script(name, "touch '" + marker + "'\nexit 42\n");
    Script(std::string("bin/") + name, "touch '" + marker + "'\nexit 43\n");
  }
  const std::string path = getenv("PATH");
  struct Case {
    std::string path;
    const char* command;
    int64_t status;  // 0: the system's program ran; 255: nothing ran
  };
  const Case cases[] = {
      {path, "true", 0},
      {path, "sentaur-only-here", 255},
      {".:" + path, "true", 0},
      {":" + path, "true", 0},
      {path + ":", "sentaur-only-here", 255},
      {path + "::", "sentaur-only-here", 255},
      {"bin:" + path, "true", 0},
      {"./bin:" + path, "sentaur-only-here", 255},
  };
  for (const Case& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(SpawnInFolder(c.command), c.status) << c.command << " with PATH " << c.path;
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.command << " with PATH " << c.path;
    std::filesystem::remove(marker);
  }
}

TEST_F(SpawnProcessTest, FindProgramInPathTakesAbsoluteFoldersOnly) {
  std::string first = Script("one/tool", "exit 0\n");
  Script("two/tool", "exit 0\n");
  std::string later = Script("two/other", "exit 0\n");
  folder_.Write("one/plain", "not executable\n");
  std::string plainLater = Script("two/plain", "exit 0\n");
  std::filesystem::create_directories(folder_.path() + "/one/folder");
  std::string folderLater = Script("two/folder", "exit 0\n");
  const std::string one = folder_.path() + "/one";
  const std::string two = folder_.path() + "/two/";
  const std::string path = getenv("PATH");
  struct Case {
    std::string path;
    const char* name;
    std::string found;
  };
  const Case cases[] = {
      {one + ":" + two, "tool", first},
      {one + ":" + two, "other", later},
      // Not executable, or a folder: the search goes on.
      {one + ":" + two, "plain", plainLater},
      {one + ":" + two, "folder", folderLater},
      {one + ":" + two, "missing", ""},
      {one + ":" + two, "one/tool", ""},
      {one + ":" + two, "", ""},
      {":.:one:" + two, "tool", folder_.path() + "/two/tool"},
  };
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(folder_.path().c_str()), 0);
  for (const Case& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(FindProgramInPath(c.name), c.found) << c.name << " with PATH " << c.path;
  }
  // Without PATH: the system's default folders.
  unsetenv("PATH");
  EXPECT_EQ(FindProgramInPath("sh"), "/bin/sh");
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(chdir(previous), 0);
}

// Only standard input, output and error reach the program: a descriptor
// that the caller left open (a pid file with its lock, say) would otherwise
// live on in a program that outlives the caller.
TEST_F(SpawnProcessTest, ChildInheritsOnlyTheStandardDescriptors) {
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);
  int64_t pid = SpawnProcess(0, SPAWN_CHILD_PID, "/bin/sleep 60");
  ASSERT_GT(pid, 0);
  // Descriptors beyond the standard ones: while the program starts, its
  // loader may hold one for a moment; an inherited one stays.
  const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
  std::string extra;
  auto onlyStandard = [&] {
    extra.clear();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fdFolder, error)) {
      std::string fd = entry.path().filename();
      if (fd != "0" && fd != "1" && fd != "2") extra += " " + fd + " -> " + ReadLink(entry.path());
    }
    return !error && extra.empty();
  };
  bool clean = WaitUntil(onlyStandard, 20);
  EXPECT_TRUE(clean) << "inherited:" << extra;
  close(leaked[1]);
  // No copy of the pipe's writing end is left: the reader sees its end.
  char byte;
  if (clean) {
    EXPECT_EQ(read(leaked[0], &byte, 1), 0);
  }
  close(leaked[0]);
  kill(static_cast<pid_t>(pid), SIGKILL);
  waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

TEST_F(SpawnProcessTest, ChildPidIsTheProgramInItsOwnSession) {
  std::string pidFile = folder_.path() + "/pid";
  std::string program = Script("bin/wait", "echo \"$$ $(umask)\" > '" + pidFile + ".tmp'\nmv '" + pidFile +
                                               ".tmp' '" + pidFile + "'\nexec sleep 60\n");
  // A caller that blocks SIGTERM must not hand the block on, nor a caller
  // with an open or a closed file-creation mask its mask.
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  mode_t previousMask = umask(0);
  int64_t pid = SpawnProcess(0, SPAWN_CHILD_PID, "%s", program.c_str());
  umask(077);
  int64_t second = SpawnProcess(100000, 0, "/bin/sh -c \"test $(umask) = 0022\"");
  umask(previousMask);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(second, 0) << "the mask 022 whatever the caller's";

  std::string line = WaitForLine(pidFile);
  long reportedPid = 0;
  unsigned mask = 1;
  ASSERT_EQ(sscanf(line.c_str(), "%ld %o", &reportedPid, &mask), 2) << line;
  EXPECT_EQ(reportedPid, pid);
  EXPECT_EQ(mask, 022u);
  EXPECT_EQ(getsid(static_cast<pid_t>(pid)), pid);
  EXPECT_EQ(getpgid(static_cast<pid_t>(pid)), pid);

  // SIGHUP is ignored, SIGTERM is not blocked.
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto maskOf = [&status](const char* field) {
    size_t at = status.find(field);
    return at == std::string::npos ? 0ULL : std::stoull(status.substr(at + strlen(field)), nullptr, 16);
  };
  EXPECT_NE(maskOf("SigIgn:") & (1ULL << (SIGHUP - 1)), 0ULL);
  EXPECT_EQ(maskOf("SigBlk:") & (1ULL << (SIGTERM - 1)), 0ULL);

  // The caller ends and reaps it itself.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  int waitStatus = 0;
  ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &waitStatus, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(waitStatus));
  EXPECT_EQ(WTERMSIG(waitStatus), SIGTERM);
}

TEST_F(SpawnProcessTest, ChildPidOfMissingProgramExitsWith255) {
  std::string missing = folder_.path() + "/bin/sentupd_fbsdx64";
  int64_t pid = SpawnProcess(0, SPAWN_CHILD_PID, "%s -update -dontreload", missing.c_str());
  ASSERT_GT(pid, 0);
  int waitStatus = 0;
  ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &waitStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(waitStatus));
  EXPECT_EQ(WEXITSTATUS(waitStatus), 255);
}

TEST_F(SpawnProcessTest, RestoresDefaultChildDisposition) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  // With SIGCHLD ignored the status would be lost and the wait would fail.
  EXPECT_EQ(SpawnProcess(100000, 0, "/bin/sh -c \"exit 5\""), 5);
  struct sigaction now = {};
  sigaction(SIGCHLD, &previous, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
