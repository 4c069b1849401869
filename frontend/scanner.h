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

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// One signature found, and where: the archive member it was found in, its
// path from the outside in joined by '>', empty for the content itself.
struct ScanMatch {
  std::string signature;
  std::string member;
};

// A place the engine could not see into: the member (as ScanMatch.member)
// and why, a ScanFlagsText name ("unsupported-method", "encrypted" ...).
struct ScanUnscanned {
  std::string member;
  std::string reason;
};

struct ScanVerdict {
  enum class Kind : uint8_t { kClean, kFound, kError };
  Kind kind = Kind::kError;
  std::string signature;  // kFound: the signature's name
  std::string member;     // kFound: where it was found (ScanMatch.member)
  // What the engine met besides signatures (the engine's kE8Flag* bits: an
  // archive limit reached, an encrypted, damaged or unsupported member),
  // found or not.
  uint32_t flags = 0;
  // Where each of those flags was set, in walk order; at most the engine's
  // list (kE8MaxUnscanned places). An engine that lists none gives one place
  // per flag at the member it reports, when it detected nothing.
  std::vector<ScanUnscanned> unscanned;
  // kFound by ScanMode::kAllMatches: every match, the first one included.
  std::vector<ScanMatch> matches;
  std::string error;      // kError: why no result could be had
};

enum class ScanMode : uint8_t {
  kFirstMatch,  // the engine's scan entry: the first match
  kAllMatches,  // its every-match entry; an engine without one gives the first
};

// Scans content with the current engine. No engine, an engine without a
// scan entry, or a non-zero result code give kError.
ScanVerdict ScanContent(std::string_view content, ScanMode mode = ScanMode::kFirstMatch);

// How ScanDescriptor reads. maxSize: more bytes than that give kError. A
// pipe, a socket or a device is read without ever blocking: one that gives
// nothing for stallTimeoutMs, or whose read is cancelled (checked at least
// every 100 ms), gives kError.
struct ReadLimits {
  uint64_t maxSize = 0;
  int stallTimeoutMs = 120000;
  const std::atomic<bool>* cancel = nullptr;  // may be null
};

// Scans what the descriptor fd reads: a file, a pipe or a socket is read to
// its end into a ContentBuffer in tempFolder (a client's file is never
// mapped, so one truncated during the scan is scanned as read instead of
// faulting). fd is not closed, and its flags are left as they were; *size
// (when given) gets the number of bytes scanned.
ScanVerdict ScanDescriptor(int fd, const ReadLimits& limits, const std::string& tempFolder,
                           ScanMode mode = ScanMode::kFirstMatch, uint64_t* size = nullptr);

// The text for a verdict's flags, for logs and answers: "" without any, else
// the names of the flags set, joined by ','
// ("scan-size-limit,member-size-limit,recursion-limit,files-limit,
// ratio-limit,time-limit,decoder-memory-limit,encrypted,damaged,
// unsupported-method"); unknown bits have no name.
std::string ScanFlagsText(uint32_t flags);

// Asks the current engine to end the scans running on it now; they end with
// an error. False when there is no engine or it cannot be asked.
bool AbortCurrentScans();

// The database build and its date and time (UTC) of the current engine.
// False when there is no engine or it cannot tell.
bool CurrentDatabase(uint64_t* build, time_t* when);

#endif  // SENTAUR_FRONTEND_SCANNER_H_
