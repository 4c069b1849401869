// Scanning files by path for SCAN, CONTSCAN, MULTISCAN and ALLMATCHSCAN, with
// the rights of the client that asked.
//
// Every file is opened with the client's file-system identity (support/
// peer_identity.h), so a client scans only what it could read itself. A
// folder is walked recursively in name order; symbolic links inside it are
// skipped, never followed, and so are entries that are neither files nor
// folders. Each file is scanned with the current engine (frontend/
// scanner.h).
//
// The result is the list of reply texts, in the order found:
//   "<file>: <signature> FOUND"   for each infected file (only the first
//                                 when stopAtFirstFound)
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

#include <cstdint>
#include <string>
#include <vector>

#include "support/peer_identity.h"

// The reason given for a path the client may not read.
inline constexpr char kAccessDenied[] = "Access denied.";

std::vector<std::string> ScanPath(const std::string& path, const PeerIdentity& client, bool stopAtFirstFound,
                                  uint64_t maxFileSize, const std::string& tempFolder);

#endif  // SENTAUR_FRONTEND_PATH_SCAN_H_
