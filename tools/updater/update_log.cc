/*
 * UpdateLog stamps each line with the local time, formats it into one fixed buffer and writes it
 * to standard output. Once OpenUpdateLog has stored a folder in g_logFolder, the same bytes are
 * also appended to that day's file, which is opened and closed for every line. Lines logged before
 * OpenUpdateLog succeeds reach standard output only.
 */
#include "tools/updater/update_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/paths.h"

namespace {

constexpr size_t kMaxLine = 8192;

std::string g_logFolder;

// Retries partial writes; an error or a zero-byte write drops the rest of the line silently.
void WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

bool OpenUpdateLog(const std::string& folder) {
  if (folder.empty() || !CreateDirectories(folder.c_str())) return false;
  g_logFolder = folder;
  if (g_logFolder.back() != '/') g_logFolder += '/';
  return true;
}

void UpdateLog(const char* format, ...) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char line[kMaxLine];
  int used = snprintf(line, sizeof line, "[%.2d.%.2d.%.4d %.2d:%.2d:%.2d] ", local.tm_mday, local.tm_mon + 1,
                      local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  va_list args;
  va_start(args, format);
  vsnprintf(line + used, sizeof line - static_cast<size_t>(used) - 1, format, args);
  va_end(args);
  size_t length = strnlen(line, sizeof line - 2);
  line[length++] = '\n';

  // Flushes pending stdio output so that it comes before this raw write.
  fflush(stdout);
  WriteAll(STDOUT_FILENO, line, length);
  if (g_logFolder.empty()) return;
  char name[40];
  strftime(name, sizeof name, "sentupd-%Y-%m-%d.log", &local);
  int fd = open((g_logFolder + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, line, length);
  close(fd);
}
