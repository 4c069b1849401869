// The file side of a log channel: opening, size count, rotation, closing.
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
#include "support/stream.h"

namespace {

// Counters of the rotated names of one day: "_01" to "_99".
constexpr int kLastCounter = 99;

// CloseHandle ignores 0 and -1, the descriptors that do not count as open.
void CloseDescriptor(int* fd) {
  CloseHandle(DescriptorHandle(*fd));
  *fd = -1;
}

// Opens path read-write, or creates it with mode 0644 whatever the umask.
int OpenOrCreate(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd != -1) return fd;
  fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd != -1) fchmod(fd, 0644);
  return fd;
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
    int fd = OpenOrCreate(path_);
    if (fd == -1 && CreateParentFolders(path_)) fd = OpenOrCreate(path_);
    if (fd != -1) {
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
  streams::handle live;
  struct stat status;
  if (!live.Open(streams::handle::kReadWrite, path_) || fstat(live.descriptor(), &status) != 0) return;
  streams::handle target;
  if (!target.Open(streams::handle::kCreate, rotated)) return;

  seq::wstream writer(&target);
  int64_t copied = live.CopyTo(writer, 0, -1);
  // Only a complete copy may empty the live file; a partial one is removed.
  if (copied != status.st_size || target.Flush() < 0) {
    target.Close();
    unlink(rotated);
    return;
  }
  if (live.Seek(0, SEEK_SET) == 0) live.SetEnd();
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
