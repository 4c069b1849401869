// Scanning content with the current engine, and what the clients are told
// about that engine.
//
// Each call takes its own reference to the current engine (engine/
// engine_ref.h), so an engine replaced meanwhile finishes the scans already
// running on it and goes when the last of them drops its reference.
//
// Thread safety: any thread; the engine's scan entry may run on many threads
// at once.
#ifndef SENTAUR_FRONTEND_SCANNER_H_
#define SENTAUR_FRONTEND_SCANNER_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

struct ScanVerdict {
  enum class Kind : uint8_t { kClean, kFound, kError };
  Kind kind = Kind::kError;
  std::string signature;  // kFound: the signature's name
  std::string error;      // kError: why no result could be had
};

// Scans content with the current engine's scan entry. No engine, an engine
// without a scan entry, or a non-zero result code give kError.
ScanVerdict ScanContent(std::string_view content);

// Scans what the descriptor fd reads: a regular file is mapped, anything
// else (a pipe, a socket) is read to its end into a ContentBuffer in
// tempFolder. More than maxSize bytes give kError. fd is not closed.
ScanVerdict ScanDescriptor(int fd, uint64_t maxSize, const std::string& tempFolder);

// The database build and its date and time (UTC) of the current engine.
// False when there is no engine or it cannot tell.
bool CurrentDatabase(uint64_t* build, time_t* when);

#endif  // SENTAUR_FRONTEND_SCANNER_H_
