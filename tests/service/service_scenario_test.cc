// The life of an installed service from end to end, on the staged program
// with an engine fixture that keeps the service running: install, status,
// control, the watchdog's restart after a kill, stop, restart and removal.
// Runs in private namespaces with a /dev/log of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/run_program.h"
#include "tests/service/namespace_runner.h"
#include "tests/service/service_base.h"

namespace {

void ExpectRun(const ServiceBase& base, const std::vector<std::string>& arguments, const std::string& output,
               int status, const std::vector<ProgramStep>& steps = {}) {
  ProgramResult result = base.Run(arguments, steps);
  EXPECT_EQ(result.output, output) << arguments[0];
  EXPECT_EQ(result.status, status) << arguments[0];
}

TEST(ServiceScenario, InstallControlWatchdogStopRemove) {
  ServiceBase base;
  NamespaceOptions options;
  options.privateDev = true;
  CheckInNamespaces(
      [&] {
        base.PrepareEnvironment();
        int syslog = OpenSyslogSocket();
        ASSERT_GE(syslog, 0);
        const std::string name = "scen";
        const std::string pidFile = "/var/run/qvscen.pid";

        ExpectRun(base, {"-install", "-sname", name}, "Starting QUORVA Sentaur: scen\n", 0);
        EXPECT_TRUE(std::filesystem::exists("/etc/init.d/scen"));
        pid_t service = ServicePid(name);
        ASSERT_NE(service, 0);
        const std::string running = "service is running (pid " + std::to_string(service) + ")\n";
        ExpectRun(base, {"-status", "-sname", name}, running, 0);
        ASSERT_TRUE(WaitUntil([&] { return WatchdogPid(name) != 0; }, 30)) << "no watchdog";
        pid_t watchdog = WatchdogPid(name);

        // The pid file names the daemon and keeps a second service out.
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(pidFile) == std::to_string(service); }, 30));
        struct stat status;
        ASSERT_EQ(stat(pidFile.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        ExpectRun(base, {"-service", "-sname", name}, running, 255);
        ExpectRun(base, {"-start", "-sname", name},
                  "service scen already run (pid = " + std::to_string(service) + ")\n", 0);

        ExpectRun(base, {"-reloadvdb", "-sname", name}, "command was send\n", 0);
        EXPECT_TRUE(WaitUntil([&] { return base.LogText().find("CMD: reloading...") != std::string::npos; }, 30))
            << base.LogText();

        // Killed from outside: the watchdog reports it and starts a new
        // service and a new watchdog.
        ASSERT_EQ(kill(service, SIGKILL), 0);
        std::string logged = ReadSyslogUntil(syslog, "scen:service terminated unexpectedly", 60);
        EXPECT_NE(logged.find("scen:service terminated unexpectedly"), std::string::npos) << logged;
        EXPECT_EQ(logged.rfind("<12>", 0), 0u) << "a warning of the user facility: " << logged;
        EXPECT_TRUE(WaitForAnotherProcess([&] { return ServicePid(name); }, service));
        EXPECT_TRUE(WaitUntil([&] { return WatchdogPid(name) != 0 && WatchdogPid(name) != watchdog; }, 60));
        service = ServicePid(name);
        ExpectRun(base, {"-status", "-sname", name}, "service is running (pid " + std::to_string(service) + ")\n", 0);

        // -stop ends the watchdog first, so nothing comes back.
        ExpectRun(base, {"-stop", "-sname", name}, "Stopping QUORVA Sentaur: scen\n", 0,
                  {ReleaseOnceWatchdogIsGone(base, name)});
        EXPECT_FALSE(WaitUntil([&] { return ServicePid(name) != 0 || WatchdogPid(name) != 0; }, 3));
        EXPECT_FALSE(std::filesystem::exists(pidFile));
        ExpectRun(base, {"-status", "-sname", name}, "service stopped\n", 254);

        // -restart of a stopped service starts it.
        std::filesystem::remove(base.ReleaseFile());
        ExpectRun(base, {"-restart", "-sname", name}, "Starting QUORVA Sentaur: scen\n", 0);
        EXPECT_TRUE(WaitUntil([&] { return WatchdogPid(name) != 0; }, 30));

        // -remove deletes the registration, then stops the service.
        ExpectRun(base, {"-remove", "-sname", name}, "Stopping QUORVA Sentaur: scen\n", 0,
                  {ReleaseOnceWatchdogIsGone(base, name)});
        EXPECT_FALSE(std::filesystem::exists("/etc/init.d/scen"));
        EXPECT_FALSE(std::filesystem::is_symlink("/etc/rc2.d/S85scen"));
        EXPECT_EQ(ServicePid(name), 0);
        ExpectRun(base, {"-status", "-sname", name}, "service not installed\n", 253);
        close(syslog);
      },
      options);
}

// A watchdog that finds no service starts one at once; a service whose run
// loop returns ends its watchdog, so it is not started again.
TEST(ServiceScenario, WatchdogStartsAMissingServiceButNotOneThatEnded) {
  ServiceBase base;
  NamespaceOptions options;
  options.privateDev = true;
  CheckInNamespaces(
      [&] {
        base.PrepareEnvironment();
        int syslog = OpenSyslogSocket();
        ASSERT_GE(syslog, 0);
        ExpectRun(base, {"-watchdog", "-sname", "wd"}, "", 0);
        std::string logged = ReadSyslogUntil(syslog, "wd:service terminated unexpectedly", 60);
        EXPECT_NE(logged.find("wd:service terminated unexpectedly"), std::string::npos) << logged;
        EXPECT_TRUE(WaitUntil([] { return ServicePid("wd") != 0 && WatchdogPid("wd") != 0; }, 60));

        base.Release();
        EXPECT_TRUE(WaitUntil([] { return ServicePid("wd") == 0 && WatchdogPid("wd") == 0; }, 60));
        EXPECT_FALSE(WaitUntil([] { return ServicePid("wd") != 0; }, 3)) << "restarted after its own end";
        EXPECT_EQ(ReadSyslogUntil(syslog, "terminated", 1), "");
        close(syslog);
      },
      options);
}

// The watchdog and the start procedure run the program again from its own
// path, which may be as long as the system allows.
TEST(ServiceScenario, WatchdogStartsTheServiceFromALongBaseFolder) {
  std::string folder = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
  ServiceBase base(false, folder);
  ASSERT_GT(base.program().size(), 600u);
  NamespaceOptions options;
  options.privateDev = true;
  CheckInNamespaces(
      [&] {
        base.PrepareEnvironment();
        ExpectRun(base, {"-watchdog", "-sname", "far"}, "", 0);
        EXPECT_TRUE(WaitUntil([] { return ServicePid("far") != 0 && WatchdogPid("far") != 0; }, 60));
        base.Release();
        EXPECT_TRUE(WaitUntil([] { return ServicePid("far") == 0 && WatchdogPid("far") == 0; }, 60));
      },
      options);
}

// The service's updater may outlive it: a service killed while its updater
// runs must still be restarted by the watchdog, so the updater must not
// keep the pid file's lock.
TEST(ServiceScenario, WatchdogRestartsAServiceKilledWhileItsUpdaterRuns) {
  ServiceBase base;
  // No engine, so the run loop starts the updater at once; the updater
  // writes down its process id and runs until the release file exists.
  std::filesystem::remove(base.File("quorvae7/libE7_fbsdx64.so"));
  std::ofstream(base.File("conf/sentaur.json"))
      << R"({"srv_config": {"port": 8080, "log": {"debug": true, "global": {"path": "log", )"
         R"("log_to_output": false}}, "autoupdate": {"enabled": true}}, "init_config": {}})";
  const std::string updaterPids = base.File("updater-pids");
  std::ofstream(base.File("bin/sentupd_fbsdx64"))
      << "#!/bin/sh\necho $$ >> '" << updaterPids << "'\nwhile [ ! -e '" << base.ReleaseFile()
      << "' ]; do sleep 0.1; done\n";
  chmod(base.File("bin/sentupd_fbsdx64").c_str(), 0755);
  CheckInNamespaces([&] {
    base.PrepareEnvironment();
    const std::string name = "upd";
    ExpectRun(base, {"-start", "-sname", name}, "Starting QUORVA Sentaur: upd\n", 0);
    pid_t service = ServicePid(name);
    ASSERT_NE(service, 0);
    ASSERT_TRUE(WaitUntil([&] { return WatchdogPid(name) != 0; }, 30)) << "no watchdog";
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(updaterPids).empty(); }, 60)) << base.LogText();
    pid_t updater = std::stoi(ReadFile(updaterPids));

    ASSERT_EQ(kill(service, SIGKILL), 0);
    EXPECT_TRUE(WaitForAnotherProcess([&] { return ServicePid(name); }, service))
        << "not restarted while the updater of the killed service runs";
    EXPECT_EQ(kill(updater, 0), 0) << "the first updater should still run";

    ExpectRun(base, {"-stop", "-sname", name}, "Stopping QUORVA Sentaur: upd\n", 0,
              {ReleaseOnceWatchdogIsGone(base, name)});
  });
}

}  // namespace
