#include "frontend/path_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "frontend/clamd_protocol.h"
#include "frontend/scanner.h"

namespace {

// Folders deeper than this are reported instead of walked.
constexpr int kMaxDepth = 64;

// Walks a path, scanning each regular file, or with listed set only
// listing them.
class Walk {
 public:
  // access: the client's identity the walk runs with; set aside while a
  // file already opened is read and scanned.
  Walk(const PathScanOptions& options, FileAccessAs* access, std::vector<std::string>* listed = nullptr)
      : options_(options), access_(access), listed_(listed) {}

  // Scans what fd (owned) refers to, named path.
  void Visit(int fd, const std::string& path, int depth) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
      Fail(path, strerror(errno));
    } else if (S_ISDIR(info.st_mode)) {
      Folder(fd, path, depth);
      return;  // Folder closed it
    } else if (S_ISREG(info.st_mode)) {
      if (listed_ != nullptr) {
        listed_->push_back(path);
      } else {
        File(fd, path);
      }
    } else {
      Fail(path, "Not a regular file");
    }
    close(fd);
  }

  // Before each entry of a folder: a first match (SCAN), a lost identity or
  // a cancelled scan ends the walk.
  bool stopped() const {
    return lost_ || (options_.stopAtFirstFound && found_) || (options_.cancel && options_.cancel->load());
  }
  bool clean() const { return !found_ && !failed_; }
  std::vector<std::string>& replies() { return replies_; }

 private:
  void File(int fd, const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t size = 0;
    ReadLimits limits;
    limits.maxSize = options_.maxFileSize;
    limits.cancel = options_.cancel.get();
    // The file is open: reading it needs no right of the client's, and its
    // content past what memory holds goes to the service's own folder.
    access_->Pause();
    const ScanVerdict verdict = ScanDescriptor(fd, limits, options_.tempFolder, options_.mode, &size);
    if (!access_->Resume()) {
      lost_ = true;  // the walk goes no further without the client's identity
      Fail(path, kAccessDenied);
      return;
    }
    if (options_.scanned) options_.scanned(path, size, verdict, std::chrono::steady_clock::now() - start);
    switch (verdict.kind) {
      case ScanVerdict::Kind::kClean:
        return;
      case ScanVerdict::Kind::kFound:
        found_ = true;
        if (verdict.matches.empty()) {
          replies_.push_back(ClamdFoundText(path, verdict.signature));
          return;
        }
        for (const ScanMatch& match : verdict.matches) replies_.push_back(ClamdFoundText(path, match.signature));
        return;
      case ScanVerdict::Kind::kError:
        Fail(path, verdict.error);
        return;
    }
  }

  void Folder(int fd, const std::string& path, int depth) {
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
      Fail(path, strerror(errno));
      close(fd);
      return;
    }
    if (depth >= kMaxDepth) {
      Fail(path, "Folders nested too deep");
      closedir(folder);
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = readdir(folder)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    if (errno != 0) Fail(path, errno == EACCES ? kAccessDenied : strerror(errno));
    std::sort(names.begin(), names.end());
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) {
      if (stopped()) break;
      const std::string child = prefix + name;
      struct stat info;
      if (fstatat(dirfd(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        Fail(child, errno == EACCES ? kAccessDenied : strerror(errno));
        continue;
      }
      if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;  // links, devices, sockets
      if (listed_ != nullptr && S_ISREG(info.st_mode)) {
        listed_->push_back(child);
        continue;
      }
      int childFd = openat(dirfd(folder), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
      if (childFd < 0) {
        Fail(child, errno == EACCES || errno == EPERM ? kAccessDenied : strerror(errno));
        continue;
      }
      Visit(childFd, child, depth + 1);
    }
    closedir(folder);
  }

  void Fail(const std::string& path, const std::string& reason) {
    failed_ = true;
    replies_.push_back(ClamdErrorText(path, reason));
  }

  const PathScanOptions& options_;
  FileAccessAs* access_;
  std::vector<std::string>* listed_;
  bool lost_ = false;  // the client's identity could not be taken again
  bool found_ = false;
  bool failed_ = false;
  std::vector<std::string> replies_;
};

// Opens path as the walk's start, with the client's identity in effect;
// -1 with *failure set when it cannot be had.
int OpenStart(const std::string& path, std::string* failure) {
  if (path.empty() || path[0] != '/') {
    *failure = ClamdErrorText(path, "Not an absolute path");
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) *failure = ClamdErrorText(path, errno == EACCES || errno == EPERM ? kAccessDenied : strerror(errno));
  return fd;
}

}  // namespace

std::vector<std::string> ScanPath(const std::string& path, const PeerIdentity& client,
                                  const PathScanOptions& options) {
  FileAccessAs access(client);
  if (!access.ok()) return {ClamdErrorText(path, kAccessDenied)};
  std::string failure;
  int fd = OpenStart(path, &failure);
  if (fd < 0) return {failure};
  Walk walk(options, &access);
  walk.Visit(fd, path, 0);
  if (walk.clean()) return {ClamdOkText(path)};
  return std::move(walk.replies());
}

PathListing ListPath(const std::string& path, const PeerIdentity& client, const PathScanOptions& options) {
  PathListing listing;
  listing.path = path;
  FileAccessAs access(client);
  if (!access.ok()) {
    listing.failures.push_back(ClamdErrorText(path, kAccessDenied));
    return listing;
  }
  std::string failure;
  int fd = OpenStart(path, &failure);
  if (fd < 0) {
    listing.failures.push_back(failure);
    return listing;
  }
  PathScanOptions listingOnly;
  listingOnly.cancel = options.cancel;
  Walk walk(listingOnly, &access, &listing.files);
  walk.Visit(fd, path, 0);
  listing.failures = std::move(walk.replies());
  return listing;
}

std::vector<std::string> ScanListedFile(const std::string& file, const PeerIdentity& client,
                                        const PathScanOptions& options) {
  FileAccessAs access(client);
  if (!access.ok()) return {ClamdErrorText(file, kAccessDenied)};
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return {ClamdErrorText(file, errno == EACCES || errno == EPERM ? kAccessDenied : strerror(errno))};
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return {ClamdErrorText(file, "Not a regular file")};
  }
  Walk walk(options, &access);
  walk.Visit(fd, file, 0);
  return std::move(walk.replies());
}

std::vector<std::string> ComposePathReplies(const PathListing& listing,
                                            const std::vector<std::vector<std::string>>& fileReplies) {
  std::vector<std::string> replies = listing.failures;
  for (const std::vector<std::string>& file : fileReplies) replies.insert(replies.end(), file.begin(), file.end());
  if (replies.empty()) replies.push_back(ClamdOkText(listing.path));
  return replies;
}
