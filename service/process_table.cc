#include "service/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/format.h"

namespace {

// Command-line bytes looked at, and the size of titles and /proc paths.
constexpr size_t kCommandLineBytes = 4095;
constexpr size_t kTitleBufferSize = 4096;

// Reads up to size bytes of the file at path; the count read, 0 when it
// cannot be opened or read (a directory cannot).
size_t ReadProcFile(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  while (total < size) {
    ssize_t n = read(fd, buffer + total, size - total);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

bool IsTrustedUser(unsigned long uid) { return uid == 0 || uid == static_cast<unsigned long>(geteuid()); }

// Both the real and the effective user must be trusted: a set-user-id
// program that another user starts under a chosen argument 0 runs with
// root's effective id (and so shows root as the owner of /proc/<pid>), but
// keeps that user's real id.
bool OwnedByTrustedUser(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  char status[2048];
  size_t length = ReadProcFile(path, status, sizeof status - 1);
  status[length] = '\0';
  const char* line = strstr(status, "\nUid:");
  if (line == nullptr) return false;
  char* end = nullptr;
  unsigned long realUid = strtoul(line + 5, &end, 10);
  if (end == line + 5) return false;
  const char* next = end;
  unsigned long effectiveUid = strtoul(next, &end, 10);
  if (end == next) return false;
  return IsTrustedUser(realUid) && IsTrustedUser(effectiveUid);
}

// Parses a /proc entry name made of digits only; 0 for any other name.
pid_t ProcessIdFromName(const char* name) {
  if (name[0] < '1' || name[0] > '9') return 0;
  long value = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    if (value > 0x7FFFFFFF) return 0;
  }
  return static_cast<pid_t>(value);
}

bool CommandLineMatches(pid_t pid, const char* pattern, size_t wanted) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  char buffer[kCommandLineBytes];
  if (ReadProcFile(path, buffer, wanted) < wanted) return false;
  return memcmp(buffer, pattern, wanted) == 0;
}

}  // namespace

std::vector<pid_t> ScanProcessTable(const char* pattern) {
  std::vector<pid_t> found;
  // The pattern and its terminator must fit into the bytes looked at.
  size_t wanted = strlen(pattern) + 1;
  if (wanted > kCommandLineBytes) return found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  // readdir rather than the file finder: a process that ends between the
  // listing and a look at its entry must not end the whole scan.
  while (dirent* entry = readdir(proc)) {
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    pid_t pid = ProcessIdFromName(entry->d_name);
    if (pid == 0 || !CommandLineMatches(pid, pattern, wanted)) continue;
    if (OwnedByTrustedUser(pid)) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

std::vector<pid_t> FindProcesses(const char* pattern) {
  std::vector<pid_t> found;
  for (int scan = 0; scan < kProcessScans; ++scan) {
    if (scan > 0) usleep(kProcessScanPauseMs * 1000);
    found = ScanProcessTable(pattern);
    if (!found.empty()) break;
  }
  return found;
}

pid_t FindProcess(const char* prefix, const char* name) {
  char title[kTitleBufferSize];
  FormatToBuffer(title, sizeof title, "%s: %s", prefix, name);
  std::vector<pid_t> found = FindProcesses(title);
  return found.empty() ? 0 : found.front();
}

bool ProcessShowsTitle(pid_t pid, const char* title) {
  size_t length = strlen(title);
  if (length > kCommandLineBytes) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  char buffer[kCommandLineBytes];
  if (ReadProcFile(path, buffer, length) < length) return false;
  return memcmp(buffer, title, length) == 0 && OwnedByTrustedUser(pid);
}

bool PathExists(const char* path) {
  struct stat status;
  return stat(path, &status) == 0;
}
