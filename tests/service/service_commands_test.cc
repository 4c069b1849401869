// The service commands run as whole programs (the staged executable in a
// temporary base folder) inside private namespaces, against stand-in
// services: processes that show the title "serv: <name>" and write down the
// signals they receive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/run_program.h"
#include "tests/service/namespace_runner.h"
#include "tests/service/service_base.h"

namespace {

constexpr uid_t kNobody = 65534;

// What a stand-in service does with SIGTERM.
enum class OnTerm { kEnd, kIgnore };

// A stand-in service: bash under the title "serv: <name>" that writes
// "ready", then each signal from 35 to 50 it receives (its number) and
// TERM into its record file.
class FakeService {
 public:
  FakeService(const ServiceBase& base, const std::string& name, OnTerm onTerm = OnTerm::kEnd, uid_t uid = 0)
      : record_(base.File("record-" + name)) {
    std::string script = base.File("fake-" + name + ".sh");
    // Builtins only after the start: a forked copy of bash would show the
    // title too until it runs another program.
    std::ofstream(script) << "log=$1\n"
                             "for s in {35..50}; do trap \"echo $s >> $log\" $s; done\n"
                          << (onTerm == OnTerm::kEnd ? "trap 'echo TERM >> $log; exit 0' TERM\n"
                                                     : "trap 'echo TERM >> $log' TERM\n")
                          << "mkfifo \"$log.fifo\"; exec 3<>\"$log.fifo\"\n"
                             "echo ready >> $log\n"
                             "while :; do read -r -t 1 -u 3; done\n";
    if (uid != 0) chmod(base.File("").c_str(), 0777);
    pid_ = StartProcess("/bin/bash", {"serv: " + name, script, record_}, uid);
    EXPECT_TRUE(WaitUntil([&] { return Record().find("ready\n") != std::string::npos; }, 20)) << "stand-in " << name;
  }

  pid_t pid() const { return pid_; }
  std::string Record() const { return ReadFile(record_); }
  bool Received(const std::string& line) const { return Record().find("\n" + line + "\n") != std::string::npos; }

 private:
  std::string record_;
  pid_t pid_;
};

struct CommandCase {
  std::vector<std::string> arguments;
  std::string output;
  int status;
};

void ExpectCommand(const ServiceBase& base, const CommandCase& c) {
  std::string line;
  for (const std::string& argument : c.arguments) line += " " + argument;
  ProgramResult result = base.Run(c.arguments);
  EXPECT_EQ(result.output, c.output) << "sentaur" << line;
  EXPECT_EQ(result.status, c.status) << "sentaur" << line;
}

// The text with every run of digits replaced by "N".
std::string MaskNumbers(const std::string& text) {
  std::string masked;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) masked += text[i];
    if (digit && (i == 0 || text[i - 1] < '0' || text[i - 1] > '9')) masked += 'N';
  }
  return masked;
}

std::string Running(pid_t pid) { return "service is running (pid " + std::to_string(pid) + ")\n"; }

TEST(ServiceCommands, StatusTellsRunningStoppedAndNotInstalled) {
  ServiceBase base;
  CheckInNamespaces([&] {
    base.PrepareEnvironment();
    std::filesystem::create_directories("/etc/init.d");
    std::filesystem::create_directories("/etc/systemd/system");
    std::ofstream("/etc/init.d/st-script") << "#!/bin/sh\n";
    std::ofstream("/etc/systemd/system/st-unit.service") << "[Unit]\n";
    FakeService running(base, "st-run");
    FakeService foreign(base, "st-foreign", OnTerm::kEnd, kNobody);
    // The service-name file names the service when -sname does not.
    std::ofstream("/etc/qv-sentaur-servicename") << "  st-run\n";

    const std::vector<CommandCase> cases = {
        {{"-status", "-sname", "st-none"}, "service not installed\n", 253},
        {{"-status", "-sname", "st-script"}, "service stopped\n", 254},
        {{"-status", "-sname", "st-unit"}, "service stopped\n", 254},
        {{"-status", "-sname", "st-run"}, Running(running.pid()), 0},
        {{"-STATUS", "/sname", "st-run"}, Running(running.pid()), 0},
        {{"-status"}, Running(running.pid()), 0},
        // A process of another user with the title is not the service.
        {{"-status", "-sname", "st-foreign"}, "service not installed\n", 253},
    };
    for (const CommandCase& c : cases) ExpectCommand(base, c);
  });
}

// Names go into paths, command lines, an init script and a unit: only the
// characters of systemd unit names pass.
TEST(ServiceCommands, ServiceNamesOutsideTheRuleAreRefused) {
  ServiceBase base;
  CheckInNamespaces([&] {
    base.PrepareEnvironment();
    const std::string message =
        "Invalid service name given with -sname: it must be 1 to 64 letters, digits, '.', '_', '@' or '-' (the "
        "characters of systemd unit names), must not begin with '-', and must not be '.' or '..'.\n";
    const std::vector<std::string> refused = {
        "",     "a/b",  "../x",        "a b",         "a\tb",   "a\nb", "\x7f", ".",   "..", std::string(65, 'n'),
        "a$b",  "a\\b", "a\"b",        "a;b",         "a`b",    "a'b",  "a*b",  "a:b", "a%b", "$(touch x)",
        "caf\xc3\xa9", "-x",   "-start"};
    for (const std::string& name : refused) {
      for (const char* command : {"-status", "-start", "-install", "-remove", "-control"}) {
        ExpectCommand(base, {{command, "-sname", name}, message, 253});
      }
    }
    EXPECT_EQ(base.ToolCalls(), "");
    EXPECT_FALSE(std::filesystem::exists(base.File("x")));
    for (const std::string& name : {std::string("a.b_c@d-1"), std::string("Sentaur2"), std::string("x-"),
                                    std::string("..."), std::string(64, 'n')}) {
      ExpectCommand(base, {{"-status", "-sname", name}, "service not installed\n", 253});
    }
  });
}

TEST(ServiceCommands, ControlCodesTravelAsSignals) {
  ServiceBase base;
  CheckInNamespaces([&] {
    base.PrepareEnvironment();
    // Not running: the code is not even looked at.
    for (const char* code : {"x", "140", "vdb", "130"}) {
      ExpectCommand(base, {{"-control", code, "-sname", "ctl"}, "service not running\n", 3});
    }
    ExpectCommand(base, {{"-reloadvdb", "-sname", "ctl"}, "service not running\n", 3});

    FakeService service(base, "ctl");
    struct SendCase {
      std::vector<std::string> arguments;
      std::string signal;  // what the service must receive
    };
    const std::vector<SendCase> sent = {
        {{"-reloadvdb", "-sname", "ctl"}, "35"},      {{"-control", "vdb", "-sname", "ctl"}, "35"},
        {{"-control", "V", "-sname", "ctl"}, "35"},   {{"-control", "stop", "-sname", "ctl"}, "36"},
        {{"-control", "S", "-sname", "ctl"}, "36"},   {{"-control", "140", "-sname", "ctl"}, "44"},
        {{"-control", "146", "-sname", "ctl"}, "50"},
    };
    for (const SendCase& c : sent) {
      std::ofstream(base.File("record-ctl")) << "\n";
      ExpectCommand(base, {c.arguments, "command was send\n", 0});
      EXPECT_TRUE(WaitUntil([&] { return service.Received(c.signal); }, 20))
          << c.arguments[1] << " should arrive as signal " << c.signal << "; got:" << service.Record();
    }

    // Not a code: the command returns and the program ends quietly.
    std::ofstream(base.File("record-ctl")) << "\n";
    for (const char* code : {"5", "127", "256", "x", "", "-1", "13O", "0140x"}) {
      ExpectCommand(base, {{"-control", code, "-sname", "ctl"}, "", 0});
    }
    ExpectCommand(base, {{"-control", "-sname", "ctl"}, "", 0});
    // A code whose signal the service does not handle (and 128, 129, whose
    // signals the C library keeps) would end it without its shutdown: it is
    // refused before anything is sent.
    for (const char* code : {"128", "129", "130", "147", "150", "159", "160", "200", "255"}) {
      ExpectCommand(base, {{"-control", code, "-sname", "ctl"},
                           "control code " + std::string(code) + " not sent: the service takes the codes 131 to 146\n",
                           255});
    }
    EXPECT_EQ(service.Record(), "\n");
    EXPECT_EQ(ServicePid("ctl"), service.pid()) << "the service must still run";
  });
}

TEST(ServiceCommands, StartAndInstallLeaveARunningServiceAlone) {
  ServiceBase base;
  CheckInNamespaces([&] {
    base.PrepareEnvironment();
    FakeService service(base, "dup");
    const std::string message = "service dup already run (pid = " + std::to_string(service.pid()) + ")\n";
    ExpectCommand(base, {{"-start", "-sname", "dup"}, message, 0});
    ExpectCommand(base, {{"-install", "-sname", "dup"}, message, 0});
    EXPECT_FALSE(std::filesystem::exists("/etc/init.d/dup"));
    EXPECT_FALSE(std::filesystem::exists("/etc/rc2.d/S85dup"));
    EXPECT_EQ(base.ToolCalls(), "");
    EXPECT_EQ(ScanProcessTable("serv: dup").size(), 1u);
    EXPECT_EQ(WatchdogPid("dup"), 0);
  });
}

TEST(ServiceCommands, StopEndsTheWatchdogAndTheService) {
  ServiceBase base;
  CheckInNamespaces([&] {
    base.PrepareEnvironment();
    FakeService service(base, "stp");
    pid_t watchdog = StartProcess("/bin/sleep", {"watch: stp", "100"});
    ASSERT_TRUE(WaitUntil([&] { return WatchdogPid("stp") == watchdog; }, 20));

    ExpectCommand(base, {{"-stop", "-sname", "stp"}, "Stopping " + kDisplayName + ": stp\n", 0});
    EXPECT_TRUE(service.Received("TERM"));
    EXPECT_EQ(ServicePid("stp"), 0);
    EXPECT_EQ(WatchdogPid("stp"), 0);
    int status = 0;
    ASSERT_EQ(waitpid(watchdog, &status, 0), watchdog);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    ExpectCommand(base, {{"-stop", "-sname", "stp"}, "service stp not running\n", 0});
    // Nothing installed, nothing running: nothing deleted, no tool run.
    ExpectCommand(base, {{"-remove", "-sname", "stp"}, "service stp not running\n", 0});
    EXPECT_EQ(base.ToolCalls(), "");
  });
}

// -restart stops the running service (and its watchdog) and starts the
// real one with a new watchdog.
TEST(ServiceCommands, RestartStopsAndStartsAgain) {
  ServiceBase base;
  CheckInNamespaces([&] {
    base.PrepareEnvironment();
    FakeService old(base, "rst");
    pid_t oldWatchdog = StartProcess("/bin/sleep", {"watch: rst", "100"});
    ASSERT_TRUE(WaitUntil([&] { return WatchdogPid("rst") == oldWatchdog; }, 20));

    ExpectCommand(base, {{"-restart", "-sname", "rst"}, "Restarting " + kDisplayName + ": rst\n", 0});
    EXPECT_TRUE(old.Received("TERM"));
    pid_t service = ServicePid("rst");
    EXPECT_NE(service, 0);
    EXPECT_NE(service, old.pid());
    EXPECT_TRUE(WaitForAnotherProcess([] { return WatchdogPid("rst"); }, oldWatchdog, 30));
  });
}

// The polls the stop commands below give a service after SIGTERM: enough
// for the stand-in to write down the signal on a busy machine, far less
// than the minute of the program's 600.
constexpr const char* kTestStopPolls = "100";

// A service that ignores SIGTERM is given its time, then killed.
TEST(ServiceCommands, StopKillsAServiceThatOutlivesSigterm) {
  ServiceBase base;
  CheckInNamespaces([&] {
    setenv("SENTAUR_TEST_STOP_POLLS", kTestStopPolls, 1);
    FakeService service(base, "stubborn", OnTerm::kIgnore);
    const std::string pid = std::to_string(service.pid());
    ProgramResult result = base.Run({"-stop", "-sname", "stubborn"});
    EXPECT_EQ(result.status, 0);
    // A killed process that the busy machine has not torn down by the next
    // look is killed again: one line at least, each for the service.
    const std::string kill = "kill service stubborn (pid=" + pid + ")\n";
    std::string kills = kill;
    while (result.output.starts_with(kills + kill)) kills += kill;
    EXPECT_EQ(result.output, kills + "Stopping " + kDisplayName + ": stubborn\n");
    EXPECT_TRUE(service.Received("TERM"));
    EXPECT_EQ(ServicePid("stubborn"), 0);
  });
}

// A service that comes back after every signal outlasts the ten SIGKILLs.
// Eleven copies come back, so one at least is never killed however slowly
// the others return.
TEST(ServiceCommands, StopGivesUpOnAServiceThatKeepsComingBack) {
  ServiceBase base;
  CheckInNamespaces([&] {
    setenv("SENTAUR_TEST_STOP_POLLS", "1", 1);
    std::string supervisor = base.File("respawn.sh");
    std::ofstream(supervisor) << "trap '' TERM\n"
                                 "while :; do (trap '' TERM; exec -a 'serv: phoenix' sleep 100); done\n";
    constexpr size_t kCopies = 11;
    for (size_t i = 0; i < kCopies; ++i) StartProcess("/bin/bash", {"bash", supervisor});
    ASSERT_TRUE(WaitUntil([] { return ScanProcessTable("serv: phoenix").size() == kCopies; }, 20));

    ProgramResult result = base.Run({"-stop", "-sname", "phoenix"});
    EXPECT_EQ(result.status, 255);
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "kill service phoenix (pid=N)\n";
    expected += "can't stop service phoenix (pid = N)\n";
    EXPECT_EQ(MaskNumbers(result.output), expected) << result.output;
  });
}

}  // namespace
