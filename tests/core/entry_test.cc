// Whole-program tests of the process entry: the staged executable is copied
// into a temporary base folder (<tmp>/bin/sentaur) and run there.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/entry.h"
#include "tests/common/run_program.h"

namespace {

const std::string kUsage = std::string(kUsageText) + "\n";

// A configuration whose root has no srv_config: loaded, but never checked,
// so the run mode's own argument checks are reached.
const char kNoServerConfig[] = "{}";
const char kPortConfig[] = R"({"srv_config": {"port": 8080, "log": {"global": {}}}})";

class EntryTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(base_.path() + "/bin");
    program_ = base_.path() + "/bin/sentaur";
    std::filesystem::copy_file(SENTAUR_STAGE_DIR "/bin/sentaur", program_);
  }

  void WriteConfig(const std::string& text) { base_.Write("conf/sentaur.json", text); }

  ProgramResult Run(std::vector<std::string> arguments, const ProgramOptions& options = {}) {
    arguments.insert(arguments.begin(), program_);
    return RunProgram(program_, arguments, options);
  }

  TempFolder base_;
  std::string program_;
};

struct EntryCase {
  const char* config;  // null: no configuration file at all
  std::vector<std::string> arguments;
  int status;
  std::string output;  // exact standard output
};

TEST_F(EntryTest, ExitStatusesAndMessages) {
  const std::vector<EntryCase> cases = {
      // Usage requests answer before any configuration is read.
      {"not json", {}, 0, kUsage},
      {"not json", {"/?"}, 0, kUsage},
      {"not json", {"-H"}, 0, kUsage},
      {"not json", {"-Help"}, 0, kUsage},
      {"not json", {"-service", "-run"}, 3, "-service and -run incompatible!"},
      {"not json", {"-RUN", "/service"}, 3, "-service and -run incompatible!"},
      // Command mode without a recognised command does nothing.
      {kPortConfig, {"-foo"}, 0, ""},
      {kPortConfig, {"-sname", "x", "-status"}, 0, ""},
      {kPortConfig, {"/install"}, 0, ""},
      // Run mode checks what is left of the command line.
      {kNoServerConfig, {"-run", "-foo"}, 4, "Unrecognized option or missing argument for: -foo\n\n" + kUsage},
      {kNoServerConfig, {"-run", "--", "foo"}, 4, "Extra arguments!\n" + kUsage},
      {kNoServerConfig, {"-run", "/foo"}, 4, "Extra arguments!\n" + kUsage},
      {kNoServerConfig, {"-run", "-id"}, 4, "Unrecognized option or missing argument for: -id\n\n" + kUsage},
      {kPortConfig, {"-version", "-run"}, 4, "Unrecognized option or missing argument for: -run\n\n" + kUsage},
      {kPortConfig, {"-run", "-csv"}, 4, "Too many arguments!\n" + kUsage},
      // Configuration failures come with the loader's message and the usage text.
      {"[1,", {"-run"}, 4, "JSON parse error: Invalid value. (3)\n" + kUsage},
      {kPortConfig, {"-run", "-jsoncfg", "/nonexistent/x.json"}, 2,
       "Error opening input file /nonexistent/x.json\n" + kUsage},
  };
  for (const EntryCase& c : cases) {
    std::string line;
    for (const std::string& a : c.arguments) line += " " + a;
    SCOPED_TRACE("sentaur" + line);
    if (c.config) WriteConfig(c.config);
    ProgramResult result = Run(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(EntryTest, DeprecatedOptionsWarnAndAreRemoved) {
  WriteConfig(kNoServerConfig);
  ProgramResult result = Run({"-run", "-csv", "-ID", "/hex", "-dumpurls", "x", "-si"});
  EXPECT_NE(result.status, 4);
  EXPECT_EQ(result.output.rfind("Warning: deprecated parameter: -dumpurls\n\n"
                                "Warning: deprecated parameter: -csv\n\n"
                                "Warning: deprecated parameter: -id\n\n"
                                "Warning: deprecated parameter: -hex\n\n"
                                "Warning: deprecated parameter: -siminfo\n\n",
                                0),
            0u)
      << result.output;
}

TEST_F(EntryTest, RunModeReachesTheRunLoop) {
  WriteConfig(kNoServerConfig);
  for (std::vector<std::string> arguments : {std::vector<std::string>{"-run"}, {"-run", "--"}}) {
    ProgramResult result = Run(arguments);
    EXPECT_EQ(result.output.rfind("QUORVA - SENTAUR V6.05.05 (FREEBSD)\n", 0), 0u) << result.output;
  }
}

TEST_F(EntryTest, MissingLegacyConfigurationEndsWithStatus3) {
  std::string legacy = base_.path() + "/conf/sentaur.conf";
  // Run mode shows the message; command mode keeps the console off.
  ProgramResult run = Run({"-run"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.output, "Failed to parse config-file '" + legacy + "'" + kUsage);
  ProgramResult command = Run({"-foo"});
  EXPECT_EQ(command.status, 3);
  EXPECT_EQ(command.output, kUsage);
}

TEST_F(EntryTest, LegacyConfigurationIsConverted) {
  base_.Write("conf/sentaur.conf", "<http_server>\nlisten 127.0.0.1:8080\n</http_server>\n");
  ProgramResult result = Run({"-run"});
  EXPECT_EQ(result.output.rfind("QUORVA - SENTAUR V6.05.05 (FREEBSD)\n", 0), 0u) << result.output;
}

struct NameFileCase {
  const char* content;
  int status;
  bool message;
};

TEST_F(EntryTest, ServiceNameFile) {
  if (!PrivateEtcAvailable()) GTEST_SKIP() << "needs root and mount namespaces for a private /etc";
  WriteConfig(kNoServerConfig);
  const NameFileCase cases[] = {
      {"", 3, false},          {" \t\r\n", 3, false},   {"../x\n", 3, true}, {"a b", 3, true},
      {"..", 3, true},         {"  myname\n", 0, false},
      {"0123456789012345678901234567890123456789012345678901234567890123456789", 3, true},
      // Shell syntax never reaches the init script.
      {"a$b\n", 3, true},      {"a;b", 3, true},         {"a\"b", 3, true},   {"a\\b", 3, true},
      {"-x", 3, true},         {"a.b_c@d-1\n", 0, false},
  };
  for (const NameFileCase& c : cases) {
    SCOPED_TRACE(std::string("name file: '") + c.content + "'");
    ProgramOptions options;
    options.privateEtc = true;
    std::string content = c.content;
    options.prepare = [content] {
      FILE* f = fopen("/etc/qv-sentaur-servicename", "w");
      if (!f) _exit(125);
      fputs(content.c_str(), f);
      fclose(f);
    };
    // Every mode that gets as far as the service name is ended by a bad
    // one; a good one lets command mode end normally.
    for (const char* mode : {"-run", "-foo"}) {
      ProgramResult result = Run({mode}, options);
      if (c.status == 0) {
        if (std::string(mode) == "-foo") {
          EXPECT_EQ(result.status, 0);
        }
        continue;
      }
      EXPECT_EQ(result.status, c.status) << mode;
      if (c.message) {
        EXPECT_NE(result.output.find("Invalid service name in /etc/qv-sentaur-servicename: it must be 1 to 64 "
                                     "letters, digits, '.', '_', '@' or '-' (the characters of systemd unit names), "
                                     "must not begin with '-', and must not be '.' or '..'.\n"),
                  std::string::npos)
            << mode << ": " << result.output;
      } else {
        EXPECT_EQ(result.output, "") << mode;
      }
    }
  }
}

}  // namespace
