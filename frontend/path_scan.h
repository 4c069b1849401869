// Scanning files by path for SCAN, CONTSCAN, MULTISCAN and ALLMATCHSCAN, with
// the rights of the client that asked.
//
// Every file and folder is opened with the client's file-system identity and
// none of the service's capabilities (support/peer_identity.h), so a client
// scans only what it could read itself; a file once open is read into the
// request's buffer and scanned with the service's own identity. A
// folder is walked recursively in name order; symbolic links inside it are
// skipped, never followed, and so are entries that are neither files nor
// folders. Each file is scanned with the current engine (frontend/
// scanner.h).
//
// The result is the list of reply texts, in the order found:
//   "<file>: <signature> FOUND"   for each infected file (only the first
//                                 when stopAtFirstFound); with
//                                 ScanMode::kAllMatches one for each
//                                 signature found in it
//   "<file>: <reason> ERROR"      for each file or folder that cannot be
//                                 read or scanned; "Access denied." when the
//                                 client may not read it
//   "<path>: OK"                  alone, when nothing was found and nothing failed
// A path that is not absolute gives one error for it.
//
// Thread safety: runs on a worker thread, whose file-system identity it
// changes for the time of the call only.
#ifndef SENTAUR_FRONTEND_PATH_SCAN_H_
#define SENTAUR_FRONTEND_PATH_SCAN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontend/scanner.h"
#include "support/peer_identity.h"

// The reason given for a path the client may not read.
inline constexpr char kAccessDenied[] = "Access denied.";

struct PathScanOptions {
  bool stopAtFirstFound = false;            // SCAN
  ScanMode mode = ScanMode::kFirstMatch;    // ALLMATCHSCAN: every match
  uint64_t maxFileSize = 0;
  std::string tempFolder;
  // Set when the scan is to end now (the service stops): the walk looks at
  // it before each file and lists no further. May be null.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Called after each file's scan, on the calling thread: the file, the
  // bytes scanned, the verdict and how long it took.
  std::function<void(const std::string& file, uint64_t size, const ScanVerdict& verdict,
                     std::chrono::nanoseconds took)>
      scanned;
};

std::vector<std::string> ScanPath(const std::string& path, const PeerIdentity& client,
                                  const PathScanOptions& options);

// ScanPath in two halves, so that the files of a folder can be scanned on
// several workers at once (MULTISCAN). ListPath walks path as ScanPath does
// (options: its cancel flag) and lists the regular files it would scan, with the error replies for
// what could not be walked. ScanListedFile scans one listed file, opened
// with the client's identity and without following a link at its end, and
// returns its replies: none when it is clean. ComposePathReplies puts the
// failures and then the files' replies in order together, or gives
// "<path>: OK" alone when there are none.
struct PathListing {
  std::string path;
  std::vector<std::string> files;
  std::vector<std::string> failures;
};
PathListing ListPath(const std::string& path, const PeerIdentity& client, const PathScanOptions& options);
std::vector<std::string> ScanListedFile(const std::string& file, const PeerIdentity& client,
                                        const PathScanOptions& options);
std::vector<std::string> ComposePathReplies(const PathListing& listing,
                                            const std::vector<std::vector<std::string>>& fileReplies);

#endif  // SENTAUR_FRONTEND_PATH_SCAN_H_
