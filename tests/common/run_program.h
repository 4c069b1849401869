// Runs a program as a child process for whole-program tests, capturing its
// standard output and exit status, optionally inside a private mount
// namespace whose /etc is an overlay that the test may write into. A
// conversation with the running program (signals, files it waits for) is a
// list of steps, each taken once a text shows in its output.
#ifndef SENTAUR_TESTS_COMMON_RUN_PROGRAM_H_
#define SENTAUR_TESTS_COMMON_RUN_PROGRAM_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ProgramResult {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output (standard error goes to the test's)
  size_t stepsDone = 0;  // steps of RunProgramSteps whose action ran
};

struct ProgramOptions {
  // Runs in a private mount namespace with a writable overlay on /etc; the
  // hook then prepares files (for example under /etc) before the program
  // starts. Requires root and namespaces: see PrivateEtcAvailable.
  bool privateEtc = false;
  std::function<void()> prepare;
  std::string workingDirectory;  // empty: the test's own
};

// Runs program with arguments (argument 0 is the program path). Never throws;
// a program that cannot be started gives status 127.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const ProgramOptions& options = {});

// One step of a conversation with a running program: once its standard
// output holds waitFor (looked for after the text the previous step
// matched), action runs with the program's process id. With repeatMs set,
// the action runs again every repeatMs milliseconds until the next step's
// text shows or, for the last step, the program ends (for example a signal
// sent until it has been taken twice).
struct ProgramStep {
  std::string waitFor;
  std::function<void(pid_t)> action;
  int repeatMs = 0;
};

// Runs program like RunProgram and takes the steps in order while it runs.
// Each step, and after the last one the program's end, gets deadlineSeconds
// from the previous step; when that passes, the program is killed with
// SIGKILL (status 137) and stepsDone tells how far the conversation got. A
// program that ends before a step's text shows leaves that step untaken.
ProgramResult RunProgramSteps(const std::string& program, const std::vector<std::string>& arguments,
                              const std::vector<ProgramStep>& steps, const ProgramOptions& options = {},
                              int deadlineSeconds = 120);

// True when this process may make mount namespaces with an overlay on /etc.
bool PrivateEtcAvailable();

// A fresh folder under /tmp, removed with its content when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the folder (creating its parent folders); returns its path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

#endif  // SENTAUR_TESTS_COMMON_RUN_PROGRAM_H_
