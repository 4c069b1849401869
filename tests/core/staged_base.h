// A temporary base folder holding a copy of the staged executable
// (<tmp>/bin/sentaur), an engine library of choice (<tmp>/quorvae7/
// libE7_fbsdx64.so), optionally the database and an updater, and a
// configuration, for whole-program tests of the run loop and its signals.
#ifndef SENTAUR_TESTS_CORE_STAGED_BASE_H_
#define SENTAUR_TESTS_CORE_STAGED_BASE_H_

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/expect_in_order.h"
#include "tests/common/run_program.h"

// The stand-in engines built for the tests (tests/engine/fixtures).
inline std::string FixtureEngine(const std::string& name) { return ENGINE_FIXTURE_DIR "lib" + name + ".so"; }
inline std::string ReferenceEngine() { return SENTAUR_STAGE_DIR "/quorvae7/libE7_fbsdx64.so"; }
inline std::string ReferenceDatabase() { return SENTAUR_STAGE_DIR "/quorvae7/e7sigs.vdb"; }

// What the configuration asks for; every run has the HTTP port 8080.
struct RunConfig {
  bool autoupdate = false;
  bool logToOutput = true;
};

class StagedBase {
 public:
  StagedBase() {
    std::filesystem::create_directories(base_.path() + "/bin");
    std::filesystem::create_directories(base_.path() + "/quorvae7");
    program_ = base_.path() + "/bin/sentaur";
    std::filesystem::copy_file(SENTAUR_STAGE_DIR "/bin/sentaur", program_);
  }

  const std::string& path() const { return base_.path(); }
  std::string File(const std::string& relative) const { return base_.path() + "/" + relative; }

  void InstallEngine(const std::string& library) {
    std::filesystem::copy_file(library, File("quorvae7/libE7_fbsdx64.so"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void InstallDatabase() {
    std::filesystem::copy_file(ReferenceDatabase(), File("quorvae7/e7sigs.vdb"),
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The updater the update thread runs: a shell script with the given body.
  void InstallUpdater(const std::string& body) {
    std::string updater = base_.Write("bin/sentupd_fbsdx64", "#!/bin/sh\n" + body + "\n");
    chmod(updater.c_str(), 0755);
  }

  void WriteConfig(const RunConfig& config) {
    std::string text = std::string(R"({"srv_config": {"port": 8080, "log": {"debug": true, "global": {"path": "log", )") +
                       R"("log_to_output": )" + (config.logToOutput ? "true" : "false") + R"(}}, )" +
                       R"("autoupdate": {"enabled": )" + (config.autoupdate ? "true" : "false") +
                       R"(}}, "init_config": {}})";
    base_.Write("conf/sentaur.json", text);
  }

  std::string LogText() const { return ReadFile(File("log/splogfile.log")); }

  // Private copies of the engine library left in the engine folder.
  std::vector<std::string> LibraryCopies() const {
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(File("quorvae7"))) {
      std::string name = entry.path().filename().string();
      if (name.rfind("libE7_fbsdx64.so_", 0) == 0) copies.push_back(name);
    }
    return copies;
  }

  // Runs the program with the arguments, in UTC so that the database line
  // of a fixture is known to the second.
  ProgramResult Run(const std::vector<std::string>& arguments, const std::vector<ProgramStep>& steps = {},
                    std::vector<std::string> environment = {}) {
    std::vector<std::string> line = arguments;
    line.insert(line.begin(), program_);
    ProgramOptions options;
    environment.push_back("TZ=UTC");
    options.prepare = [environment] {
      for (const std::string& entry : environment) {
        size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
      }
    };
    return RunProgramSteps(program_, line, steps, options);
  }

 private:
  TempFolder base_;
  std::string program_;
};

// Creates an empty file.
inline void Touch(const std::string& path) { std::ofstream(path, std::ios::binary).flush(); }

inline bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

#endif  // SENTAUR_TESTS_CORE_STAGED_BASE_H_
