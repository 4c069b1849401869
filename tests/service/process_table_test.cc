// Finding processes by title: exact matches of argument 0, and only
// processes of root or the caller count. Runs in private namespaces.
#include "service/process_table.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "tests/common/run_program.h"
#include "tests/service/namespace_runner.h"

namespace {

constexpr uid_t kNobody = 65534;

pid_t StartSleeper(const std::string& title, uid_t uid = 0) { return StartProcess("/bin/sleep", {title, "100"}, uid); }

// True when the command line of pid begins with title (read directly).
bool Shows(pid_t pid, const std::string& title) {
  return ReadFile("/proc/" + std::to_string(pid) + "/cmdline").rfind(title + '\0', 0) == 0;
}

void EndProcess(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessTable, FindsExactTitlesOnly) {
  CheckInNamespaces([] {
    pid_t service = StartSleeper("serv: pt");
    pid_t longer = StartSleeper("serv: ptx");
    pid_t watchdog = StartSleeper("watch: pt");
    ASSERT_TRUE(WaitUntil(
        [&] { return Shows(service, "serv: pt") && Shows(longer, "serv: ptx") && Shows(watchdog, "watch: pt"); }, 10));

    EXPECT_EQ(FindProcesses("serv: pt"), std::vector<pid_t>{service});
    EXPECT_EQ(FindProcesses("serv: ptx"), std::vector<pid_t>{longer});
    EXPECT_EQ(FindProcess("serv", "pt"), service);
    EXPECT_EQ(FindProcess("watch", "pt"), watchdog);
    // A prefix of a title, or a title with something before it, is not it.
    EXPECT_TRUE(FindProcesses("serv: p").empty());
    EXPECT_TRUE(FindProcesses("erv: pt").empty());
    EXPECT_EQ(FindProcess("serv", "other"), 0);
    // The arguments after argument 0 do not count.
    EXPECT_TRUE(FindProcesses("100").empty());

    pid_t second = StartSleeper("serv: pt");
    ASSERT_TRUE(WaitUntil([&] { return ScanProcessTable("serv: pt").size() == 2; }, 10));
    EndProcess(second);

    EXPECT_TRUE(ProcessShowsTitle(service, "serv: pt"));
    EXPECT_TRUE(ProcessShowsTitle(longer, "serv: pt"));  // the watch compares the beginning only
    EXPECT_FALSE(ProcessShowsTitle(watchdog, "serv: pt"));
    EndProcess(service);
    // A reaped process is gone; an unreaped one shows an empty command line.
    EXPECT_FALSE(ProcessShowsTitle(service, "serv: pt"));
    kill(longer, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !ProcessShowsTitle(longer, "serv: ptx"); }, 10));
    EXPECT_TRUE(FindProcesses("serv: ptx").empty());
  });
}

// Another local user can give a process any title; it must never pass for
// the service, whether it runs as that user or is a set-user-id program
// that the user started under that title (its effective user is root).
TEST(ProcessTable, IgnoresProcessesOfOtherUsers) {
  CheckInNamespaces([] {
    // A tmpfs that honours the set-user-id bit, with a root-owned copy of sleep.
    ASSERT_EQ(mkdir("/run/suid", 0755), 0);
    ASSERT_EQ(mount("tmpfs", "/run/suid", "tmpfs", 0, "mode=0755"), 0);
    std::filesystem::copy_file("/bin/sleep", "/run/suid/sleep");
    ASSERT_EQ(chmod("/run/suid/sleep", 04755), 0);

    pid_t plain = StartSleeper("serv: spoof", kNobody);
    pid_t elevated = StartProcess("/run/suid/sleep", {"serv: elevated", "100"}, kNobody);
    ASSERT_TRUE(WaitUntil([&] { return Shows(plain, "serv: spoof") && Shows(elevated, "serv: elevated"); }, 10));
    struct stat owner;
    ASSERT_EQ(stat(("/proc/" + std::to_string(elevated)).c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, 0u) << "the set-user-id copy should run with root's effective id";

    EXPECT_TRUE(FindProcesses("serv: spoof").empty());
    EXPECT_TRUE(FindProcesses("serv: elevated").empty());
    EXPECT_FALSE(ProcessShowsTitle(plain, "serv: spoof"));
    EXPECT_FALSE(ProcessShowsTitle(elevated, "serv: elevated"));
    // The same title from root counts.
    pid_t own = StartSleeper("serv: spoof");
    ASSERT_TRUE(WaitUntil([&] { return Shows(own, "serv: spoof"); }, 10));
    EXPECT_EQ(FindProcesses("serv: spoof"), std::vector<pid_t>{own});
  });
}

TEST(ProcessTable, PathExists) {
  TempFolder folder;
  std::string file = folder.Write("file", "x");
  std::filesystem::create_symlink(file, folder.path() + "/link");
  std::filesystem::create_symlink(folder.path() + "/missing", folder.path() + "/dangling");
  const std::vector<std::pair<std::string, bool>> cases = {
      {file, true},
      {folder.path(), true},
      {folder.path() + "/link", true},
      {folder.path() + "/dangling", false},
      {folder.path() + "/missing", false},
      {folder.path() + "/FILE", false},
      {folder.path() + "/fil?", false},
  };
  for (const auto& [path, exists] : cases) EXPECT_EQ(PathExists(path.c_str()), exists) << path;
}

}  // namespace
