// A temporary base folder for whole-program tests of the service commands:
// a copy of the staged executable (<tmp>/bin/sentaur), a configuration, an
// engine fixture that keeps a started service in its shutdown flush until a
// release file exists, and stand-ins for systemctl and update-rc.d that
// record their arguments (one line per call in <tmp>/tools/calls). Use
// inside CheckInNamespaces: PrepareEnvironment puts the stand-ins first on
// PATH and names the release file for the fixture. With a folder name the
// base folder is that folder inside the temporary one (a name with blanks
// or quotes tests how paths are written into scripts).
#ifndef SENTAUR_TESTS_SERVICE_SERVICE_BASE_H_
#define SENTAUR_TESTS_SERVICE_SERVICE_BASE_H_

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/process_table.h"
#include "tests/common/run_program.h"
#include "tests/service/namespace_runner.h"

inline const std::string kDisplayName = "QUORVA Sentaur";

inline std::string FixtureEngineLibrary() { return SENTAUR_STAGE_DIR "/../tests/engine/fixtures/libfixture_traced.so"; }

class ServiceBase {
 public:
  explicit ServiceBase(bool watchdogDisabled = false, const std::string& folder = "")
      : root_(folder.empty() ? base_.path() : base_.path() + "/" + folder) {
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/quorvae7");
    program_ = root_ + "/bin/sentaur";
    std::filesystem::copy_file(SENTAUR_STAGE_DIR "/bin/sentaur", program_);
    std::filesystem::copy_file(FixtureEngineLibrary(), File("quorvae7/libE7_fbsdx64.so"));
    WriteFile("conf/sentaur.json",
                std::string(R"({"srv_config": {"port": 8080, "disable_watchdog": )") +
                    (watchdogDisabled ? "true" : "false") +
                    R"(, "log": {"debug": true, "global": {"path": "log", "log_to_output": false}}, )"
                    R"("autoupdate": {"enabled": false}}, "init_config": {}})");
    // systemctl restart starts the service the way the unit would.
    WriteTool("systemctl", "if [ \"$1\" = restart ]; then exec " + ShellWord(program_) + " -service -sname \"$2\"; fi\n");
    WriteTool("update-rc.d", "");
  }

  const std::string& program() const { return program_; }
  std::string File(const std::string& relative) const { return root_ + "/" + relative; }
  std::string ToolCalls() const { return ReadFile(File("tools/calls")); }
  std::string LogText() const { return ReadFile(File("log/splogfile.log")); }
  std::string ReleaseFile() const { return File("release"); }
  // Lets every service started from here run its shutdown to the end.
  void Release() const { std::ofstream(ReleaseFile()).flush(); }

  // In the namespaces: the stand-in tools first on PATH, the fixture's
  // release file named.
  void PrepareEnvironment() const {
    std::string path = File("tools") + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    setenv("FIXTURE_RELEASE_FILE", ReleaseFile().c_str(), 1);
  }

  ProgramResult Run(std::vector<std::string> arguments, const std::vector<ProgramStep>& steps = {}) const {
    arguments.insert(arguments.begin(), program_);
    return RunProgramSteps(program_, arguments, steps);
  }

 private:
  // text as one single-quoted word of a shell script.
  static std::string ShellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
  }

  void WriteFile(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(File(relative)).parent_path());
    std::ofstream(File(relative), std::ios::binary) << content;
  }

  void WriteTool(const std::string& name, const std::string& body) {
    WriteFile("tools/" + name,
              "#!/bin/sh\necho \"" + name + " $*\" >> " + ShellWord(File("tools/calls")) + "\n" + body);
    chmod(File("tools/" + name).c_str(), 0755);
  }

  TempFolder base_;
  std::string root_;
  std::string program_;
};

// The process titled "serv: <name>" or "watch: <name>", found in one pass.
inline pid_t ServicePid(const std::string& name) {
  std::vector<pid_t> found = ScanProcessTable(("serv: " + name).c_str());
  return found.empty() ? 0 : found.front();
}
inline pid_t WatchdogPid(const std::string& name) {
  std::vector<pid_t> found = ScanProcessTable(("watch: " + name).c_str());
  return found.empty() ? 0 : found.front();
}

// A step for stop commands: releases the fixture once the watchdog is gone
// (the command has found the service and begun to stop it), so the service
// ends on the command's SIGTERM instead of waiting for SIGKILL.
inline ProgramStep ReleaseOnceWatchdogIsGone(const ServiceBase& base, const std::string& name) {
  return {"",
          [&base, name](pid_t) {
            if (WatchdogPid(name) == 0) base.Release();
          },
          100};
}

#endif  // SENTAUR_TESTS_SERVICE_SERVICE_BASE_H_
