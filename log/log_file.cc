// The file side of a log channel: opening, size count, rotation, closing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log/log_channel.h"
#include "support/find_file.h"
#include "support/format.h"
#include "support/halvex.h"
#include "support/paths.h"

namespace {

// Counters of the rotated names of one day: "_01" to "_99".
constexpr int kLastCounter = 99;
// Buffer of the copy that stands in for a failed rename.
constexpr size_t kCopyBuffer = 65536;

// CloseHandle ignores 0 and -1, the descriptors that do not count as open.
void CloseDescriptor(int* fd) {
  CloseHandle(DescriptorHandle(*fd));
  *fd = -1;
}

// A log folder may be writable by other users, so every log file is opened
// without following a final symbolic link, and what is found must be a
// regular file owned by the user the service runs as: a planted pipe, device
// or someone else's file is refused. Returns fd when it passes; otherwise
// closes it and returns -1 (also for fd -1).
int KeepIfOwnFile(int fd) {
  if (fd == -1) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    CloseDescriptor(&fd);
    return -1;
  }
  return fd;
}

// Opens the log file read-write, or creates it new with mode whatever the
// umask; never through a link, and only a file KeepIfOwnFile passes.
int OpenOrCreate(const char* path, mode_t mode) {
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd == -1 && errno == ENOENT) {
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd != -1) fchmod(fd, mode);
  }
  return KeepIfOwnFile(fd);
}

// Creates the folders in front of the file name of path. Folders made here
// get mode 0755 whatever the umask, as the file gets 0644.
bool CreateParentFolders(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash == path) return false;
  std::string folder(path, static_cast<size_t>(slash - path));
  std::vector<std::string> missing;
  for (size_t end = 1; end <= folder.size(); ++end) {
    if (end < folder.size() && folder[end] != '/') continue;
    std::string prefix = folder.substr(0, end);
    if (access(prefix.c_str(), F_OK) != 0) missing.push_back(prefix);
  }
  if (!CreateDirectoryPath(folder.c_str())) return false;
  for (const std::string& created : missing) chmod(created.c_str(), 0755);
  return true;
}

LogDate CurrentDate() {
  timeval now;
  ReadLogClock(&now);
  time_t seconds = now.tv_sec;
  tm local;
  localtime_r(&seconds, &local);
  return LogDate{static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                 static_cast<uint16_t>(local.tm_wday),        static_cast<uint16_t>(local.tm_mday),
                 static_cast<uint16_t>(local.tm_hour),        static_cast<uint16_t>(local.tm_min),
                 static_cast<uint16_t>(local.tm_sec),         static_cast<uint16_t>(now.tv_usec / 1000)};
}

// Copies the whole content of from (size bytes) to the start of to.
bool CopyWhole(int from, int to, off_t size) {
  std::vector<char> buffer(kCopyBuffer);
  off_t copied = 0;
  for (;;) {
    ssize_t got = pread(from, buffer.data(), buffer.size(), copied);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t written = write(to, buffer.data() + done, static_cast<size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      done += written;
    }
    copied += got;
  }
  return copied == size;
}

// Closes *fd (when open) and reports whether the close succeeded.
bool CloseChecked(int* fd) {
  if (*fd == -1) return true;
  bool closed = close(*fd) == 0;
  *fd = -1;
  return closed;
}

// True when no directory entry has this name.
bool IsFreeName(const char* name) {
  FindData data;
  FindSearch* search = FindFirst(name, &data);
  if (search == nullptr) return true;
  FindClose(search);
  return false;
}

}  // namespace

void CLogChannel::OpenFile(const char* path) {
  if (path != path_) {
    strncpy(path_, path, kMaxPath - 1);
    path_[kMaxPath - 1] = 0;
  }
  CloseDescriptor(&fileFd_);
  fileSize_ = 0;

  if (path_[0] != 0) {
    int fd = OpenOrCreate(path_, fileMode_);
    if (fd == -1 && CreateParentFolders(path_)) fd = OpenOrCreate(path_, fileMode_);
    if (fd != -1) {
      ApplyAccess(fd);
      ApplyAccessToRotated();
      fileFd_ = fd;
      lseek(fd, 0, SEEK_END);
      struct stat status;
      if (fstat(fd, &status) == 0) fileSize_ = static_cast<uint64_t>(status.st_size);
    }
  }
  fileDate_ = CurrentDate();
}

void CLogChannel::RotatedName(char* rotated) const {
  const LogDate& d = fileDate_;
  FormatPath(rotated, "%s.%.4d%.2d%.2d", path_, d.year, d.month, d.day);
  for (int counter = 1; counter <= kLastCounter && !IsFreeName(rotated); ++counter) {
    FormatPath(rotated, "%s.%.4d%.2d%.2d_%.2d", path_, d.year, d.month, d.day, counter);
  }
}

void CLogChannel::CopyAside(const char* rotated) const {
  int live = KeepIfOwnFile(open(path_, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (live == -1) return;
  // O_NONBLOCK: a pipe planted under the name must not block the open.
  int target =
      KeepIfOwnFile(open(rotated, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, fileMode_));
  bool created = target != -1;
  struct stat status;
  bool copied = created && fstat(live, &status) == 0 && ftruncate(target, 0) == 0 &&
                fchmod(target, fileMode_) == 0 && CopyWhole(live, target, status.st_size);
  if (copied) ApplyAccess(target);
  // Only a complete copy may empty the live file; a partial one is removed,
  // and so is the copy of a live file that cannot be emptied.
  if (!CloseChecked(&target)) copied = false;
  if (copied && ftruncate(live, 0) != 0) copied = false;
  if (created && !copied) unlink(rotated);
  CloseDescriptor(&live);
}

void CLogChannel::Rotate() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!IsOpen(fileFd_)) return;
  char rotated[kMaxPath];
  RotatedName(rotated);
  CloseDescriptor(&fileFd_);
  if (rename(path_, rotated) != 0) CopyAside(rotated);
  OpenFile(path_);
}

void CLogChannel::CloseFile() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CloseDescriptor(&fileFd_);
}

void CLogChannel::SetFileAccess(mode_t mode, gid_t group) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fileMode_ = mode & 0777;
  fileGroup_ = group;
  if (!IsOpen(fileFd_)) return;
  ApplyAccess(fileFd_);
  ApplyAccessToRotated();
}

void CLogChannel::ApplyAccess(int fd) const {
  struct stat status;
  if (fstat(fd, &status) != 0) return;
  // A group that cannot be given leaves the file's own; the mode is narrowed
  // anyway, and only ever narrowed: bits an administrator took away stay off.
  const bool regrouped = fileGroup_ != static_cast<gid_t>(-1) && status.st_gid != fileGroup_ &&
                         fchown(fd, static_cast<uid_t>(-1), fileGroup_) == 0;
  const mode_t mode = status.st_mode & 07777 & fileMode_;
  if (regrouped || (status.st_mode & 07777) != mode) fchmod(fd, mode);
}

void CLogChannel::ApplyAccessToRotated() const {
  if (fileMode_ == 0644 && fileGroup_ == static_cast<gid_t>(-1)) return;  // what every file gets anyway
  const char* slash = strrchr(path_, '/');
  if (slash == nullptr) return;
  const std::string folder(path_, static_cast<size_t>(slash - path_ + 1));
  const std::string prefix = std::string(slash + 1) + ".";
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    // Without following a link, and only the service's own regular files.
    int fd = KeepIfOwnFile(
        openat(dirfd(listing), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd == -1) continue;
    ApplyAccess(fd);
    CloseDescriptor(&fd);
  }
  closedir(listing);
}
