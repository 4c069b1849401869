// Installation and removal as whole programs inside private namespaces:
// the exact unit and init-script texts, modes and links, which system tools
// run, and the choice between systemd and the init script.
#include "service/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/run_program.h"
#include "tests/service/namespace_runner.h"
#include "tests/service/service_base.h"

namespace {

// One link-name prefix per run level, indexed by level 0 to 6 in LinkPath; the seven entries match
// the loops over levels 0 to 6, and the tests expect the installer to name its rc links with
// exactly these prefixes.
const char* const kLinkPrefixes[] = {"K01", "K01", "S85", "S85", "S85", "S85", "K01"};

// The template with every {key} replaced by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    // Each search resumes just past the inserted value, so a value that holds its own key is not
    // replaced again: with {name} as inst1 found at 10, the next search starts at 15.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// daemon is the executable as the script's DAEMON= line must quote it.
std::string ExpectedInitScript(const std::string& daemon, const std::string& name) {
  // The test compares whole files, so this text must match the installer's byte for byte, blank
  // lines and the final newline included.
  return Fill(R"(#!/bin/sh

### BEGIN INIT INFO
# Provides: {name}
# Required-Start:
# Required-Stop:
# Default-Start: 2 3 4 5
# Default-Stop: 0 1 6
# Short-Description: QUORVA Sentaur
# Description:
### END INIT INFO
PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/local/bin:/usr/local/sbin
DAEMON={daemon}
SNAME='{name}'
case "$1" in
  start)
    "$DAEMON" -start -sname "$SNAME"
    ;;
  stop)
    "$DAEMON" -stop -sname "$SNAME"
    ;;
  status)
    "$DAEMON" -status -sname "$SNAME"
    ;;
  reloadvdb)
    "$DAEMON" -reloadvdb -sname "$SNAME"
    ;;
  force-reload|restart)
    "$DAEMON" -restart -sname "$SNAME"
    ;;
  *)
    echo "Usage: /etc/init.d/$SNAME {start|stop|status|restart|reloadvdb}"
    exit 1
esac
exit $?
)",
              {{"{name}", name}, {"{daemon}", daemon}});
}

// program is the executable as the unit's command lines must quote it.
std::string ExpectedUnit(const std::string& program, const std::string& name, const std::string& restart) {
  return Fill(R"([Unit]
Description=QUORVA Sentaur

[Service]
Type=forking
KillMode=process
Restart={restart}
RestartSec=2
TasksMax=infinity
SuccessExitStatus=SIGKILL
ExecStart={program} -service -sname "{name}"
ExecStop={program} -stop -sname "{name}"

[Install]
WantedBy=multi-user.target
)",
              {{"{name}", name}, {"{program}", program}, {"{restart}", restart}});
}

std::string ScriptPath(const std::string& name) { return "/etc/init.d/" + name; }
std::string UnitPath(const std::string& name) { return "/etc/systemd/system/" + name + ".service"; }
// The tests expect each link to point to ../init.d/<name>, relative to its rc folder.
std::string LinkPath(int level, const std::string& name) {
  return "/etc/rc" + std::to_string(level) + ".d/" + kLinkPrefixes[level] + name;
}

unsigned Mode(const std::string& path) {
  struct stat status;
  // Only the permission and special bits are kept, so a file written 0755 compares equal to 0755u;
  // a missing file gives 0, which fails any expected mode.
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

bool AnyLinkLeft(const std::string& name) {
  for (int level = 0; level < 7; ++level) {
    std::error_code error;
    // is_symlink looks at the link itself, so a dangling link still counts as left; the error_code
    // form returns false for a missing path instead of throwing.
    if (std::filesystem::is_symlink(LinkPath(level, name), error)) return true;
  }
  return false;
}

// Lets the started service end on its own (it ends its watchdog too), so
// the next step starts from a stopped service.
void ReleaseAndAwaitEnd(const ServiceBase& base, const std::string& name) {
  base.Release();
  // Waiting for both titles to vanish means the next command finds neither the service nor its
  // watchdog.
  EXPECT_TRUE(WaitUntil([&] { return ServicePid(name) == 0 && WatchdogPid(name) == 0; }, 60)) << name;
  // The release file is removed so that the next service started from this base again stays in its
  // shutdown flush until released.
  std::filesystem::remove(base.ReleaseFile());
}

void ExpectRun(const ServiceBase& base, const std::vector<std::string>& arguments, const std::string& output,
               int status) {
  ProgramResult result = base.Run(arguments);
  // arguments[0] is the command flag, because Run puts the program in front of its own copy, so a
  // failure names -install, -remove or -status.
  EXPECT_EQ(result.output, output) << arguments[0];
  EXPECT_EQ(result.status, status) << arguments[0];
}

// Namespaces whose process 1 looks like systemd; the checks then make
// /run/systemd/system a directory.
NamespaceOptions UnderSystemd() {
  NamespaceOptions options;
  options.processOne = "/lib/systemd/systemd";
  return options;
}

TEST(Installer, InitScriptRouteWritesScriptAndLinks) {
  ServiceBase base;
  CheckInNamespaces([&] {
    base.PrepareEnvironment();
    struct Case {
      std::string name;
      bool debian;  // /etc/debian_version exists
    };
    // Both cases share one namespace and run in this order: removing /etc/debian_version for the
    // second case lasts for the rest of the namespace.
    for (const Case& c : {Case{"inst1", true}, Case{"other", false}}) {
      SCOPED_TRACE(c.name);
      // The removal lands in the private /etc overlay layer, not on the real machine.
      if (!c.debian) std::filesystem::remove("/etc/debian_version");
      // Clearing the call log makes ToolCalls show only the calls of this one command.
      std::filesystem::remove(base.File("tools/calls"));
      ExpectRun(base, {"-install", "-sname", c.name}, "Starting " + kDisplayName + ": " + c.name + "\n", 0);

      // The init script quotes the executable in single quotes, unlike the unit's double quotes.
      EXPECT_EQ(ReadFile(ScriptPath(c.name)), ExpectedInitScript("'" + base.program() + "'", c.name));
      EXPECT_EQ(Mode(ScriptPath(c.name)), 0755u);
      for (int level = 0; level < 7; ++level) {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(LinkPath(level, c.name), error), "../init.d/" + c.name)
            << LinkPath(level, c.name);
      }
      EXPECT_FALSE(std::filesystem::exists(UnitPath(c.name)));
      EXPECT_EQ(base.ToolCalls(), c.debian ? "update-rc.d " + c.name + " defaults\n" : "");
      EXPECT_NE(ServicePid(c.name), 0);
      // The watchdog may appear some time after install returns, so it is polled for.
      EXPECT_TRUE(WaitUntil([&] { return WatchdogPid(c.name) != 0; }, 30)) << "the watchdog should start";

      // The script drives the program: its status entry asks the service.
      ProgramResult status = RunProgram("/bin/sh", {"sh", ScriptPath(c.name), "status"});
      // This status line comes through the script's DAEMON and SNAME lines, so it shows that the
      // written quoting runs the program.
      EXPECT_EQ(status.output, "service is running (pid " + std::to_string(ServicePid(c.name)) + ")\n");
      ProgramResult usage = RunProgram("/bin/sh", {"sh", ScriptPath(c.name), "bogus"});
      EXPECT_EQ(usage.output, "Usage: /etc/init.d/" + c.name + " {start|stop|status|restart|reloadvdb}\n");
      EXPECT_EQ(usage.status, 1);

      ReleaseAndAwaitEnd(base, c.name);
      std::filesystem::remove(base.File("tools/calls"));
      // The service was released and has ended, so removal finds nothing to stop and reports it
      // not running.
      ExpectRun(base, {"-remove", "-sname", c.name}, "service " + c.name + " not running\n", 0);
      EXPECT_FALSE(std::filesystem::exists(ScriptPath(c.name)));
      EXPECT_FALSE(AnyLinkLeft(c.name));
      EXPECT_EQ(base.ToolCalls(), c.debian ? "update-rc.d " + c.name + " remove\n" : "");
      // 253 marks a name with no registration at all, unlike 254 for an installed but stopped
      // service.
      ExpectRun(base, {"-status", "-sname", c.name}, "service not installed\n", 253);
    }
  });
}

// Removal deletes whatever registration exists and runs the tool of each.
TEST(Installer, RemovalCleansUpEitherRegistration) {
  ServiceBase base;
  CheckInNamespaces([&] {
    base.PrepareEnvironment();
    // The unit folder must exist before the unit files below can be written.
    std::filesystem::create_directories("/etc/systemd/system");
    struct Case {
      std::string name;
      bool script, link, unit;
      std::string calls;
    };
    // Expected calls follow the files present: a unit brings systemctl daemon-reload, a script or
    // links bring update-rc.d remove, and with both the systemctl call comes first.
    const std::vector<Case> cases = {
        {"both", true, true, true, "systemctl daemon-reload\nupdate-rc.d both remove\n"},
        {"unitonly", false, false, true, "systemctl daemon-reload\n"},
        {"linkonly", false, true, false, "update-rc.d linkonly remove\n"},
        {"scriptonly", true, false, false, "update-rc.d scriptonly remove\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The temporary stream closes at the end of the statement, so the file is complete before
      // -remove runs.
      if (c.script) std::ofstream(ScriptPath(c.name)) << "#!/bin/sh\n";
      if (c.link) {
        for (int level = 0; level < 7; ++level)
          std::filesystem::create_symlink("../init.d/" + c.name, LinkPath(level, c.name));
      }
      if (c.unit) std::ofstream(UnitPath(c.name)) << "[Unit]\n";
      std::filesystem::remove(base.File("tools/calls"));
      ExpectRun(base, {"-remove", "-sname", c.name}, "service " + c.name + " not running\n", 0);
      EXPECT_FALSE(std::filesystem::exists(ScriptPath(c.name)));
      EXPECT_FALSE(std::filesystem::exists(UnitPath(c.name)));
      EXPECT_FALSE(AnyLinkLeft(c.name));
      EXPECT_EQ(base.ToolCalls(), c.calls);
    }
  });
}

TEST(Installer, SystemdRouteWritesTheUnitAndStartsNoWatchdog) {
  for (bool watchdogDisabled : {false, true}) {
    SCOPED_TRACE(watchdogDisabled ? "disable_watchdog" : "watchdog enabled");
    // A fresh base for each setting, since the constructor writes disable_watchdog into the
    // configuration once.
    ServiceBase base(watchdogDisabled);
    CheckInNamespaces(
        [&] {
          base.PrepareEnvironment();
          // With this directory and the systemd process 1 the systemd route is taken; the
          // assertion stops the case before installing if it is not.
          std::filesystem::create_directories("/run/systemd/system");
          ASSERT_TRUE(IsSystemdManaged("sd"));
          ExpectRun(base, {"-install", "-sname", "sd"}, "Starting " + kDisplayName + ": sd\n", 0);

          EXPECT_EQ(ReadFile(UnitPath("sd")),
                    ExpectedUnit("\"" + base.program() + "\"", "sd", watchdogDisabled ? "no" : "on-failure"));
          EXPECT_EQ(Mode(UnitPath("sd")), 0644u);
          EXPECT_FALSE(std::filesystem::exists(ScriptPath("sd")));
          EXPECT_FALSE(AnyLinkLeft("sd"));
          EXPECT_EQ(base.ToolCalls(), "systemctl daemon-reload\nsystemctl restart sd\n");
          pid_t service = ServicePid("sd");
          EXPECT_NE(service, 0);
          ExpectRun(base, {"-status", "-sname", "sd"}, "service is running (pid " + std::to_string(service) + ")\n", 0);
          // A short poll that must not see a watchdog title: the systemd route starts none.
          EXPECT_FALSE(WaitUntil([] { return WatchdogPid("sd") != 0; }, 3)) << "systemd restarts; no watchdog";

          ReleaseAndAwaitEnd(base, "sd");
          // Stopped but still installed yields 254 and this text.
          ExpectRun(base, {"-status", "-sname", "sd"}, "service stopped\n", 254);
          std::filesystem::remove(base.File("tools/calls"));
          ExpectRun(base, {"-remove", "-sname", "sd"}, "service sd not running\n", 0);
          EXPECT_FALSE(std::filesystem::exists(UnitPath("sd")));
          // Removing the unit runs only daemon-reload, as the service has already ended.
          EXPECT_EQ(base.ToolCalls(), "systemctl daemon-reload\n");
        },
        UnderSystemd());
  }
}

TEST(Installer, AnExistingInitScriptWinsOverSystemd) {
  ServiceBase base;
  CheckInNamespaces(
      [&] {
        base.PrepareEnvironment();
        std::filesystem::create_directories("/run/systemd/system");
        // A stale script with other contents; install must overwrite it with the full expected
        // text and take the init-script route despite systemd.
        std::ofstream(ScriptPath("win")) << "#!/bin/sh\nold script\n";
        ExpectRun(base, {"-install", "-sname", "win"}, "Starting " + kDisplayName + ": win\n", 0);
        EXPECT_EQ(ReadFile(ScriptPath("win")), ExpectedInitScript("'" + base.program() + "'", "win"));
        EXPECT_FALSE(std::filesystem::exists(UnitPath("win")));
        EXPECT_EQ(base.ToolCalls(), "update-rc.d win defaults\n");
        // The init-script route brings the watchdog, unlike the systemd route.
        EXPECT_TRUE(WaitUntil([] { return WatchdogPid("win") != 0; }, 30));
      },
      UnderSystemd());
}

// The executable's path goes into the script and the unit quoted, so that
// blanks, quotes, '$', '%' and '`' in it neither split it nor run anything.
// systemd itself refuses a program path with quotes, so the unit's folder
// has none; where systemd-analyze is at hand, it reads the unit as written.
TEST(Installer, AnExecutablePathWithShellAndUnitSyntaxStaysOneWord) {
  {
    ServiceBase base(false, "odd dir $HOME 'q' \"d\" %s `x`");
    // The temporary folder that holds the odd base folder.
    const std::string top = std::filesystem::path(base.program()).parent_path().parent_path().parent_path();
    CheckInNamespaces([&] {
      base.PrepareEnvironment();
      ExpectRun(base, {"-install", "-sname", "odd"}, "Starting " + kDisplayName + ": odd\n", 0);
      // The whole path sits between single quotes and each ' inside is written as '\'' so blanks,
      // $HOME, %s, double quotes and backquotes stay literal.
      const std::string daemon = "'" + top + "/odd dir $HOME '\\''q'\\'' \"d\" %s `x`/bin/sentaur'";
      EXPECT_EQ(ReadFile(ScriptPath("odd")), ExpectedInitScript(daemon, "odd"));
      // Running the script's status shows that the shell reads the quoted path as one word naming
      // the real executable.
      ProgramResult status = RunProgram("/bin/sh", {"sh", ScriptPath("odd"), "status"});
      EXPECT_EQ(status.output, "service is running (pid " + std::to_string(ServicePid("odd")) + ")\n");
      ReleaseAndAwaitEnd(base, "odd");
      status = RunProgram("/bin/sh", {"sh", ScriptPath("odd"), "status"});
      // After release the script still reaches the program, which now reports the service stopped
      // with 254.
      EXPECT_EQ(status.output, "service stopped\n");
      EXPECT_EQ(status.status, 254);
    });
  }
  {
    ServiceBase base(false, "odd dir $HOME %s `x`");
    const std::string top = std::filesystem::path(base.program()).parent_path().parent_path().parent_path();
    CheckInNamespaces(
        [&] {
          base.PrepareEnvironment();
          std::filesystem::create_directories("/run/systemd/system");
          ExpectRun(base, {"-install", "-sname", "odd"}, "Starting " + kDisplayName + ": odd\n", 0);
          // In the unit the path is double-quoted and each % is doubled, so %s reaches the program
          // as written instead of being expanded by systemd.
          const std::string program = "\"" + top + "/odd dir $HOME %%s `x`/bin/sentaur\"";
          EXPECT_EQ(ReadFile(UnitPath("odd")), ExpectedUnit(program, "odd", "on-failure"));
          ReleaseAndAwaitEnd(base, "odd");
          const char* analyze = "/usr/bin/systemd-analyze";
          // The verify step runs only where the tool is installed; elsewhere the text comparison
          // above is the only check.
          if (access(analyze, X_OK) == 0) {
            ProgramResult verify = RunProgram(analyze, {"systemd-analyze", "verify", UnitPath("odd")});
            EXPECT_EQ(verify.status, 0) << "systemd-analyze verify " << UnitPath("odd");
          }
        },
        UnderSystemd());
  }
}

// Root runs -install and -remove from any folder, /tmp included: a
// systemctl or update-rc.d planted there never runs, not even through an
// empty entry of PATH.
TEST(Installer, ToolsPlantedInTheWorkingFolderNeverRun) {
  for (bool systemd : {false, true}) {
    SCOPED_TRACE(systemd ? "systemd" : "init script");
    ServiceBase base;
    TempFolder planted;
    const std::string marker = planted.path() + "/planted-ran";
    for (const char* tool : {"systemctl", "update-rc.d"}) {
      // Each planted tool appends its name and arguments to the marker file if it ever runs.
      std::string path = planted.Write(tool, "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\n");
      chmod(path.c_str(), 0755);
    }
    CheckInNamespaces(
        [&] {
          base.PrepareEnvironment();
          if (systemd) std::filesystem::create_directories("/run/systemd/system");
          std::string path = std::string(":") + getenv("PATH");
          setenv("PATH", path.c_str(), 1);
          ASSERT_EQ(chdir(planted.path().c_str()), 0);

          ExpectRun(base, {"-install", "-sname", "plant"}, "Starting " + kDisplayName + ": plant\n", 0);
          ReleaseAndAwaitEnd(base, "plant");
          ExpectRun(base, {"-remove", "-sname", "plant"}, "service plant not running\n", 0);
          EXPECT_EQ(base.ToolCalls(), systemd ? "systemctl daemon-reload\nsystemctl restart plant\n"
                                                "systemctl daemon-reload\n"
                                              : "update-rc.d plant defaults\nupdate-rc.d plant remove\n");
          // An empty marker means no planted tool ran during install or removal.
          EXPECT_EQ(ReadFile(marker), "");
        },
        systemd ? UnderSystemd() : NamespaceOptions{});
  }
}

TEST(Installer, SystemdIsRecognisedFromProcessOne) {
  struct Case {
    const char* systemFolder;  // "dir", "file" or "" (missing)
    const char* processOne;
    const char* name;
    bool expected;
  };
  // The cases expect true only when /run/systemd/system is a directory, process 1 shows a systemd
  // path directly or through a link, and /etc/init.d holds no script of that name.
  const std::vector<Case> cases = {
      {"dir", "/lib/systemd/systemd", "svc", true},
      {"dir", "/usr/lib/systemd/systemd", "svc", true},
      {"dir", "/run/bin/init-sd", "svc", true},  // a link to systemd
      {"dir", "/sbin/no-such-init", "svc", false},
      {"dir", "/run/bin/init-sd", "scripted", false},
      {"dir", "/run/bin/init-other", "svc", false},
      {"dir", "/lib/systemd/systemd", "scripted", false},  // an init script wins
      {"file", "/lib/systemd/systemd", "svc", false},
      {"", "/lib/systemd/systemd", "svc", false},
  };
  for (const Case& c : cases) {
    // Each case gets fresh namespaces, so the links below are created anew each time;
    // create_symlink would throw on an existing one.
    NamespaceOptions options;
    options.processOne = c.processOne;
    CheckInNamespaces(
        [&c] {
          std::filesystem::create_directories("/run/bin");
          // Both links live on the private tmpfs /run: one resolves to systemd, the other to a
          // different init.
          std::filesystem::create_symlink("/lib/systemd/systemd", "/run/bin/init-sd");
          std::filesystem::create_symlink("/sbin/runit", "/run/bin/init-other");
          std::filesystem::create_directories("/etc/init.d");
          std::ofstream("/etc/init.d/scripted") << "#!/bin/sh\n";
          if (std::string(c.systemFolder) == "dir") std::filesystem::create_directories("/run/systemd/system");
          if (std::string(c.systemFolder) == "file") {
            std::filesystem::create_directories("/run/systemd");
            // An empty regular file: the path exists but is not a directory.
            std::ofstream("/run/systemd/system") << "";
          }
          EXPECT_EQ(IsSystemdManaged(c.name), c.expected)
              << c.systemFolder << " / process 1 " << c.processOne << " / " << c.name;
        },
        options);
  }
}

}  // namespace
