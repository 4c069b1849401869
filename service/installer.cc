#include "service/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "service/child_process.h"
#include "service/process_table.h"
#include "support/format.h"
#include "support/paths.h"
#include "support/stream.h"
#include "support/text.h"

namespace {

constexpr char kInitScriptFolder[] = "/etc/init.d";
constexpr char kSystemdRunFolder[] = "/run/systemd/system";
constexpr char kDebianVersionFile[] = "/etc/debian_version";
// The system tools are waited for without a time limit.
constexpr uint32_t kToolWaitMs = 100000;

// Run-level links: the text between the folder and the service name.
constexpr const char* kRunLevelPrefixes[] = {"K01", "K01", "S85", "S85", "S85", "S85", "K01"};
constexpr unsigned kRunLevels = sizeof kRunLevelPrefixes / sizeof kRunLevelPrefixes[0];

// Values in order: description (UnitText), restart policy, executable,
// name, executable, name (each UnitWord).
constexpr char kUnitTemplate[] =
    "[Unit]\n"
    "Description=%s\n"
    "\n"
    "[Service]\n"
    "Type=forking\n"
    "KillMode=process\n"
    "Restart=%s\n"
    "RestartSec=2\n"
    "TasksMax=infinity\n"
    "SuccessExitStatus=SIGKILL\n"
    "ExecStart=%s -service -sname %s\n"
    "ExecStop=%s -stop -sname %s\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Values in order: name, description, executable and name (each
// ShellWord), the five optional case entries, the script folder, the five
// optional usage alternatives. The script uses $DAEMON and $SNAME only
// inside double quotes, so their values stay one word each.
constexpr char kInitScriptTemplate[] =
    "#!/bin/sh\n"
    "\n"
    "### BEGIN INIT INFO\n"
    "# Provides: %s\n"
    "# Required-Start:\n"
    "# Required-Stop:\n"
    "# Default-Start: 2 3 4 5\n"
    "# Default-Stop: 0 1 6\n"
    "# Short-Description: %s\n"
    "# Description:\n"
    "### END INIT INFO\n"
    "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/local/bin:/usr/local/sbin\n"
    "DAEMON=%s\n"
    "SNAME=%s\n"
    "case \"$1\" in\n"
    "  start)\n"
    "    \"$DAEMON\" -start -sname \"$SNAME\"\n"
    "    ;;\n"
    "  stop)\n"
    "    \"$DAEMON\" -stop -sname \"$SNAME\"\n"
    "    ;;\n"
    "  status)\n"
    "    \"$DAEMON\" -status -sname \"$SNAME\"\n"
    "    ;;\n"
    "%s%s%s%s%s"
    "  force-reload|restart)\n"
    "    \"$DAEMON\" -restart -sname \"$SNAME\"\n"
    "    ;;\n"
    "  *)\n"
    "    echo \"Usage: %s/$SNAME {start|stop|status|restart%s%s%s%s%s}\"\n"
    "    exit 1\n"
    "esac\n"
    "exit $?\n";

// An optional command of the init script, offered when its bit is set.
struct OptionalCommand {
  uint32_t bit;
  const char* caseEntry;
  const char* usage;
};

constexpr OptionalCommand kOptionalCommands[] = {
    {SVC_RELOADCFG, "  reloadcfg)\n    \"$DAEMON\" -reloadcfg -sname \"$SNAME\"\n    ;;\n", "|reloadcfg"},
    {SVC_RELOADVDB, "  reloadvdb)\n    \"$DAEMON\" -reloadvdb -sname \"$SNAME\"\n    ;;\n", "|reloadvdb"},
    {SVC_RELOADSDB, "  reloadsdb)\n    \"$DAEMON\" -reloadsdb -sname \"$SNAME\"\n    ;;\n", "|reloadsdb"},
    {SVC_RELOADUDB, "  reloadudb)\n    \"$DAEMON\" -reloadudb -sname \"$SNAME\"\n    ;;\n", "|reloadudb"},
    {SVC_CLEARCACHE, "  clearcache)\n    \"$DAEMON\" -clearcache -sname \"$SNAME\"\n    ;;\n", "|clearcache"},
};

const char* CaseEntry(uint32_t capabilities, int index) {
  const OptionalCommand& command = kOptionalCommands[index];
  return (capabilities & command.bit) != 0 ? command.caseEntry : "";
}

const char* Usage(uint32_t capabilities, int index) {
  const OptionalCommand& command = kOptionalCommands[index];
  return (capabilities & command.bit) != 0 ? command.usage : "";
}

// value as one word of a shell script: in single quotes, in which nothing
// is special, and each single quote of the value written as '\''.
std::string ShellWord(const std::string& value) {
  std::string word = "'";
  for (char c : value) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

// Doubles the '%' that systemd would take for a specifier.
std::string UnitText(const std::string& value) {
  std::string text;
  for (char c : value) {
    text += c;
    if (c == '%') text += '%';
  }
  return text;
}

// value as one word of a systemd command line: in double quotes, with '\'
// and '"' escaped, '%' doubled (specifiers), control characters written as
// \xNN, and in an argument '$' doubled (variables; systemd does not expand
// them in the program's path). systemd refuses a program path that holds a
// quote or a backslash in any form: such a unit fails to load.
std::string UnitWord(const std::string& value, bool argument) {
  std::string word = "\"";
  for (char c : value) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      word += '\\';
      word += c;
    } else if (c == '%' || (argument && c == '$')) {
      word += c;
      word += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[5];
      FormatToBuffer(escape, sizeof escape, "\\x%02X", byte);
      word += escape;
    } else {
      word += c;
    }
  }
  return word + "\"";
}

// Writes text to path (created or truncated) and gives it mode; on any
// failure the partial file is deleted.
void WriteTextFile(const char* path, const char* text, mode_t mode) {
  streams::handle file;
  if (!file.Open(streams::handle::kCreate, path)) return;
  size_t length = strlen(text);
  bool written = file.Write(text, length) == length && file.Flush() >= 0;
  file.Close();
  if (!written || chmod(path, mode) != 0) unlink(path);
}

void UnitPath(char* path, const std::string& name) { FormatPath(path, "/etc/systemd/system/%s.service", name.c_str()); }

void InitScriptPath(char* path, const std::string& name) { FormatPath(path, "%s/%s", kInitScriptFolder, name.c_str()); }

void RunLevelLinkPath(char* path, unsigned level, const std::string& name) {
  FormatPath(path, "/etc/rc%u.d/%s%s", level, kRunLevelPrefixes[level], name.c_str());
}

void InstallSystemdUnit(const CQvServiceMain& service, const char* executable) {
  const char* restart = (service.capabilities & SVC_RESTART_ON_FAILURE) != 0 ? "on-failure" : "no";
  std::string program = UnitWord(executable, false);
  std::string name = UnitWord(service.name, true);
  char* text = nullptr;
  FormatAlloc(&text, kUnitTemplate, UnitText(service.displayName).c_str(), restart, program.c_str(), name.c_str(),
              program.c_str(), name.c_str());
  char path[kMaxPath];
  UnitPath(path, service.name);
  WriteTextFile(path, text, 0644);
  FreeText(&text);
  SpawnProcess(kToolWaitMs, 0, "systemctl daemon-reload");
}

void InstallInitScript(const CQvServiceMain& service, const char* executable) {
  uint32_t bits = service.capabilities;
  const char* name = service.name.c_str();
  char* text = nullptr;
  std::string daemon = ShellWord(executable);
  std::string serviceName = ShellWord(service.name);
  FormatAlloc(&text, kInitScriptTemplate, name, service.displayName.c_str(), daemon.c_str(), serviceName.c_str(),
              CaseEntry(bits, 0), CaseEntry(bits, 1), CaseEntry(bits, 2), CaseEntry(bits, 3), CaseEntry(bits, 4),
              kInitScriptFolder, Usage(bits, 0), Usage(bits, 1), Usage(bits, 2), Usage(bits, 3), Usage(bits, 4));
  char path[kMaxPath];
  InitScriptPath(path, service.name);
  WriteTextFile(path, text, 0755);
  FreeText(&text);

  char target[kMaxPath];
  FormatPath(target, "../init.d/%s", name);
  for (unsigned level = 0; level < kRunLevels; ++level) {
    RunLevelLinkPath(path, level, service.name);
    // An existing link or a missing folder is passed over.
    if (symlink(target, path) != 0) continue;
  }
  if (PathExists(kDebianVersionFile)) SpawnProcess(kToolWaitMs, 0, "update-rc.d %s defaults", name);
}

}  // namespace

bool IsSystemdManaged(const std::string& name) {
  if (!IsDirectory(kSystemdRunFolder)) return false;
  char path[kMaxPath];
  InitScriptPath(path, name);
  if (PathExists(path)) return false;

  int fd = open("/proc/1/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char program[kMaxPath];
  ssize_t length = read(fd, program, kMaxPath - 1);
  close(fd);
  if (length <= 0) return false;
  program[length] = '\0';  // argument 0 ends at its own terminator, or here
  if (strstr(program, "systemd") != nullptr) return true;

  char target[kMaxPath];
  ssize_t targetLength = readlink(program, target, kMaxPath - 1);
  if (targetLength <= 0) return false;
  target[targetLength] = '\0';
  return strstr(target, "systemd") != nullptr;
}

bool IsServiceInstalled(const std::string& name) {
  char path[kMaxPath];
  InitScriptPath(path, name);
  if (PathExists(path)) return true;
  UnitPath(path, name);
  return PathExists(path);
}

void InstallService(const CQvServiceMain& service, const char* executable) {
  if (IsSystemdManaged(service.name)) {
    InstallSystemdUnit(service, executable);
  } else {
    InstallInitScript(service, executable);
  }
}

void RemoveService(const std::string& name) {
  char path[kMaxPath];
  InitScriptPath(path, name);
  bool initFilesDeleted = unlink(path) == 0;
  for (unsigned level = 0; level < kRunLevels; ++level) {
    RunLevelLinkPath(path, level, name);
    if (unlink(path) == 0) initFilesDeleted = true;
  }
  UnitPath(path, name);
  if (unlink(path) == 0) SpawnProcess(kToolWaitMs, 0, "systemctl daemon-reload");
  if (initFilesDeleted && PathExists(kDebianVersionFile))
    SpawnProcess(kToolWaitMs, 0, "update-rc.d %s remove", name.c_str());
}
