/*
 * Turns the command line into one of the process's modes: usage text, a version query, a host
 * service command, service mode, or a foreground run of g_mainService. ProcessEntry answers help
 * requests and takes the version flags out of the vector. ChooseAndRunMode then loads the
 * configuration, which may remove -jsoncfg and its file, picks the mode from what is left,
 * resolves the service name and fills in the service object. After that it either hands a
 * first-position service command on or checks the leftover run arguments. Ints raised on the way
 * become the exit status in ProcessEntry.
 */
#include "core/entry.h"

#include <strings.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "config/legacy_config.h"
#include "config/process_flags.h"
#include "config/server_config.h"
#include "core/main_service.h"
#include "core/signal_thread.h"
#include "engine/engine_ref.h"
#include "log/log_channel.h"
#include "service/service_commands.h"
#include "service/service_name.h"
#include "support/command_line.h"
#include "support/format.h"
#include "support/socket_shim.h"

// Printed for -?, -h, -help or no arguments, and again whenever a non-zero int is raised out of
// ChooseAndRunMode.
const char kUsageText[] =
    "Syntax: sentaur [options]\n"
    "\n"
    "Service control:\n"
    "  -install to install the service\n"
    "  -remove  to remove the service\n"
    "  -start   to start the service\n"
    "  -stop    to stop the service\n"
    "  -restart to restart the service\n"
    "  -status  to print service run-status\n"
    "  -reloadvdb to reload the virusdatabase\n"
    "Running from command-line:\n"
    "  -run            to run program without service\n"
    "  -jsoncfg <file> to explicitly specify the config file\n"
    "  -version        to get binary version information";

namespace {

// A deprecated option of the run mode: removed with its warning.
struct DeprecatedOption {
  const char* name;
  const char* shortName;  // looked for only when name is absent; may be null
  // True when a value follows the option and goes with it, so three arguments are needed, counting
  // the program name.
  bool hasValue;
  // Considered only after -csv was removed earlier in the same pass; csv comes before id and hex
  // in the table, and that order is what lets them be seen.
  bool onlyWithCsv;
  const char* warning;
};

const DeprecatedOption kDeprecatedOptions[] = {
    {"dumpurls", nullptr, true, false, "Warning: deprecated parameter: -dumpurls\n\n"},
    {"antispam", "as", true, false, "Warning: deprecated parameter: -antispam\n\n"},
    {"udbpath", "up", true, false, "Warning: deprecated parameter: -udbpath\n\n"},
    {"implausible-arch", nullptr, false, false, "Warning: deprecated parameter: -implausible-arch\n\n"},
    {"csv", nullptr, false, false, "Warning: deprecated parameter: -csv\n\n"},
    {"id", nullptr, false, true, "Warning: deprecated parameter: -id\n\n"},
    {"hex", nullptr, false, true, "Warning: deprecated parameter: -hex\n\n"},
    {"siminfo", "si", false, false, "Warning: deprecated parameter: -siminfo\n\n"},
    {"summarizearchives", "sa", false, false, "Warning: deprecated parameter: -summarizearchives\n\n"},
};

// Compared case-insensitively, and only against the first argument.
const char* const kServiceCommands[] = {"-install", "-remove",  "-start",   "-stop",     "-restart",
                                        "-status",  "-control", "-service", "-watchdog", "-reloadvdb"};

// Lifts the soft open-descriptor limit to the hard one; any failure leaves the limit as it was,
// with no message.
void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Puts the dash in front of name and passes remove through to FindOption; the 64-byte buffer cuts
// names longer than 62 characters.
bool SearchOption(int& count, char** vector, const char* name, bool remove) {
  char dashed[64];
  snprintf(dashed, sizeof dashed, "-%s", name);
  return FindOption(count, vector, dashed, remove);
}

// Removes one deprecated option (or its short form) with its value; true
// when it was found.
bool RemoveDeprecatedForm(int& count, char** vector, const char* name, bool hasValue) {
  if (!hasValue) return SearchOption(count, vector, name, true);
  int index = FindOptionWithValue(count, vector, name);
  // Index 0 is the program name, so it can never be a match and stands for none; a match removes
  // the option together with the value after it.
  if (index == 0) return false;
  RemoveArguments(count, vector, index, 2);
  return true;
}

// Each table entry is removed at most once, and the long form wins over the short one; a repeated
// occurrence stays and is rejected later by CheckRunArguments. Example: sentaur -run -csv -id
// arrives here as three arguments. -csv is removed with its warning and sets csv, then -id is
// removed with two arguments left. Without -csv, -id stays and raises 4.
void RemoveDeprecatedOptions(int& count, char** vector) {
  bool csv = false;
  for (const DeprecatedOption& option : kDeprecatedOptions) {
    if (option.onlyWithCsv && !csv) continue;
    // The program name plus the option, and its value when it has one.
    int needed = option.hasValue ? 3 : 2;
    if (count < needed) continue;
    bool found = RemoveDeprecatedForm(count, vector, option.name, option.hasValue);
    if (!found && option.shortName) found = RemoveDeprecatedForm(count, vector, option.shortName, option.hasValue);
    if (!found) continue;
    if (strcmp(option.name, "csv") == 0) csv = true;
    ConsolePrint("%s", option.warning);
  }
}

// The run-mode check of what remains on the command line; raises 4.
void CheckRunArguments(int& count, char** vector) {
  // Arguments after a -- are not checked for a dash, but any that remain still fail the count
  // check below; a lone -- is accepted.
  for (int i = 1; i < count; ++i) {
    if (strcmp(vector[i], "--") == 0) {
      RemoveArguments(count, vector, i, 1);
      break;
    }
    if (vector[i][0] == '-') {
      ConsolePrint("Unrecognized option or missing argument for: %s\n\n", vector[i]);
      throw 4;
    }
  }
  // A run takes no positional arguments: anything left besides the program name raises 4.
  if (count > 1) {
    ConsolePrint("Extra arguments!\n");
    throw 4;
  }
}

bool IsServiceCommand(const char* argument) {
  for (const char* command : kServiceCommands) {
    if (strcasecmp(argument, command) == 0) return true;
  }
  return false;
}

// Resolves the service name into the service object; an empty or unsafe
// name ends the process with status 3.
void ResolveServiceName() {
  std::string name = ReadServiceNameFile();
  // An empty name ends the process with status 3 and no message.
  if (name.empty()) exit(3);
  if (!IsValidServiceName(name)) {
    ExitWithMessage(3, "Invalid service name in %s: %s.", kServiceNameFile, kServiceNameRule);
  }
  g_mainService.name = name;
}

void FillServiceObject() {
  g_mainService.displayName = "QUORVA Sentaur";
  g_mainService.capabilities = SVC_RELOADVDB | SVC_PIDFILE;
  // Restart on failure is asked of the host only when the watchdog setting is on.
  if (g_serverConfig.watchdog_enabled) g_mainService.capabilities |= SVC_RESTART_ON_FAILURE;
  g_service = &g_mainService;
}

// Steps from the configuration load to the end of the chosen mode; returns
// the exit status or raises an int code.
int ChooseAndRunMode(int& count, char** vector) {
  // Loading first lets LoadServerConfig take out -jsoncfg and its file, so the counts below only
  // see what remains.
  LoadServerConfig(count, vector);

  bool consoleWanted = false;
  if (g_processFlags.version || g_processFlags.databaseVersion) {
    g_processFlags.service = false;
    consoleWanted = true;
  } else if (count < 2) {
    g_processFlags.service = true;
  } else {
    // Measured before -run is removed: true when -run is the only argument left.
    bool runOnly = count == 2;
    if (SearchOption(count, vector, "run", true)) {
      g_processFlags.service = false;
      consoleWanted = true;
      // With a listener configured, -run must stand alone: sentaur -run -csv with a port set
      // raises 4 here.
      if ((g_serverConfig.port != 0 || g_serverConfig.clam_port != 0) && !runOnly) {
        ConsolePrint("Too many arguments!\n");
        throw 4;
      }
    } else {
      g_processFlags.service = true;
    }
  }

  // No JSON configuration was found, so the legacy files are converted; the console is switched on
  // first in foreground and version modes so that their messages show.
  if (g_serverConfig.config_text.empty()) {
    if (consoleWanted) SetConsoleEnabled(true);
    ConvertLegacyConfig();
  }

  if (count >= 2 && !SearchOption(count, vector, "start", false) && !FindOption(count, vector, "-restart", false) &&
      !g_processFlags.run && FindOption(count, vector, "-watchdog", false)) {
    // The watchdog runs without open log files.
    GlobalLog().CloseFile();
    ScanLog().CloseFile();
  }

  ResolveServiceName();
  FillServiceObject();

  // Service commands end the process themselves, except -service once the
  // service has ended and -control without a valid code; both go on to the
  // default path of command mode.
  if (count >= 2 && vector[1][0] == '-' && IsServiceCommand(vector[1])) RunServiceCommand(g_mainService, count, vector);

  // Service mode ends here with status 0 once no service command has ended the process.
  if (g_processFlags.service) return 0;

  RemoveDeprecatedOptions(count, vector);
  CheckRunArguments(count, vector);
  // A foreground run needs configuration text even after the legacy conversion; the version
  // queries do not.
  if (!g_processFlags.version && !g_processFlags.databaseVersion && g_serverConfig.config_text.empty()) throw 4;
  g_mainService.Run();
  return g_mainService.result;
}

}  // namespace

int ProcessEntry(int count, char** vector) {
  RaiseOpenFileLimit();
  SetUpSocketShim();

  // The help options are only looked for, not removed, because the process ends here.
  if (count < 2 || SearchOption(count, vector, "?", false) || SearchOption(count, vector, "h", false) ||
      SearchOption(count, vector, "help", false)) {
    puts(kUsageText);
    return 0;
  }

  // Both flags are only looked for, so -run stays in the vector for ChooseAndRunMode to remove.
  g_processFlags.service = SearchOption(count, vector, "service", false);
  g_processFlags.run = SearchOption(count, vector, "run", false);
  // This status 3 goes out without the usage text, unlike a raised code.
  if (g_processFlags.service && g_processFlags.run) {
    SetConsoleEnabled(true);
    ConsolePrint("-service and -run incompatible!");
    return 3;
  }

  // Both spellings are searched and removed, so either or both may appear.
  bool ver = SearchOption(count, vector, "ver", true);
  bool version = SearchOption(count, vector, "version", true);
  g_processFlags.version = ver || version;
  g_processFlags.databaseVersion = SearchOption(count, vector, "vdbver", true);

  int status;
  try {
    status = ChooseAndRunMode(count, vector);
  } catch (int code) {
    // Code 0 ends without the usage text; every other code prints it.
    if (code != 0) puts(kUsageText);
    // Releases any engine that was published before the raise.
    ClearCurrentEngine();
    status = code;
  }
  // The process never leaves the entry while the run loop's signal thread
  // still waits for signals.
  StopSignalThread();
  return status;
}
