// The E8 interface: everything a scanning engine library and its host agree
// on. The entry offsets of the exported table, the records the entries fill
// (the database record, the scan result, the matches), the flags a scan
// reports and the types of the entries the host calls. The host (engine/,
// frontend/) and the reference engine (tools/engine/) both include this
// header and nothing of each other's.
//
// The library exports the data symbol E8_Functions: an unsigned 64-bit word
// holding the table's size in bytes, then function addresses, entry k (k
// from 1) at byte offset 8 * k (engine/e8_table.h keeps and binds it).
//
// Every record is plain data with a fixed layout; a record the caller hands
// in starts with its size, set by the caller, and the engine writes no byte
// past it.
#ifndef SENTAUR_ENGINE_E8_INTERFACE_H_
#define SENTAUR_ENGINE_E8_INTERFACE_H_

#include <cstddef>
#include <cstdint>

// Byte offsets of the entries in the table.
enum E8Offset : size_t {
  kE8TableSizeWord = 0,
  kE8Init = 8,
  kE8Exit = 16,
  kE8SigQAInit = 24,
  kE8SigQAExit = 32,
  kE8SigQAUpdate = 40,
  kE8GetSigQAConfiguration = 48,
  kE8Scan = 56,
  kE8ScanBufferForKnownHeaders = 64,
  kE8IsMzPEOrArchive = 72,
  kE8GetVersion = 80,
  kE8GetVdbInfo = 88,
  kE8CheckVdbUpdate = 96,
  kE8ReloadVdb = 104,
  kE8SigQAReportCleanCacheHitChecksums = 112,
  kE8GetWhitelistedChecksums = 120,
  kE8IsChecksumWhitelisted = 128,
  kE8AbortScan = 136,
  kE8DetectFileType = 144,
  kE8SigQAFlush = 152,
  kE8SigQAReportCleanCacheHitChecksumsEx = 168,
  // Initialisation with the settings text; this entry has no exported name.
  kE8InitWithSettings = 184,
  // Every match of a scan, for hosts that list them all; optional, and
  // without an exported name.
  kE8ScanAll = 192,
};

// Size of the table: the size word and 41 entries.
constexpr size_t kE8TableBytes = 336;

// The database information record filled by E8GetVdbInfo. The caller clears
// it and sets size to sizeof(E8VdbInfo) before the call. Date and time are
// UTC. An engine fills date, time and build whenever size is at least 16,
// and signatureCount when size is at least 20 (an engine that does not count
// its signatures leaves it 0).
struct E8VdbInfo {
  uint32_t size;
  uint32_t date;   // bits 0-7 day, 8-15 month, 16-31 year
  uint32_t time;   // bits 0-7 second, 8-15 minute, 16-23 hour
  uint32_t build;  // build number of the database
  uint32_t signatureCount;
  uint8_t engineSpecific[84];
};
static_assert(sizeof(E8VdbInfo) == 104);
static_assert(offsetof(E8VdbInfo, signatureCount) == 16);

// What a scan met besides signatures (E8ScanResult.flags). Each says that
// some content was not scanned, or not all of it: a limit of the archive
// walk that ended a branch, an encrypted member that was not read, an
// archive that could not be read to its end, a member packed with a method
// the engine cannot unpack.
enum E8ScanFlag : uint32_t {
  kE8FlagScanSizeLimit = 1u << 0,
  kE8FlagMemberSizeLimit = 1u << 1,
  kE8FlagRecursionLimit = 1u << 2,
  kE8FlagFilesLimit = 1u << 3,
  kE8FlagRatioLimit = 1u << 4,
  kE8FlagTimeLimit = 1u << 5,
  kE8FlagDecoderMemoryLimit = 1u << 6,
  kE8FlagEncrypted = 1u << 8,
  kE8FlagDamaged = 1u << 9,
  kE8FlagUnsupported = 1u << 10,
};
constexpr uint32_t kE8FlagLimits = kE8FlagScanSizeLimit | kE8FlagMemberSizeLimit | kE8FlagRecursionLimit |
                                   kE8FlagFilesLimit | kE8FlagRatioLimit | kE8FlagTimeLimit |
                                   kE8FlagDecoderMemoryLimit;
// A member that could not be read although no limit was reached.
constexpr uint32_t kE8FlagUnreadable = kE8FlagDamaged | kE8FlagUnsupported;

constexpr size_t kE8MaxMemberPath = 1024;

// One place the scan could not see into: the member (its archive path as
// E8ScanResult.path; empty for the content itself) and the one flag that
// says why.
struct E8Unscanned {
  uint32_t flag;  // one kE8Flag* bit
  uint32_t unused;
  char path[kE8MaxMemberPath];
};

// Places listed in one E8ScanResult at most.
constexpr uint32_t kE8MaxUnscanned = 16;

// What E8Scan found. The caller sets size to sizeof(E8ScanResult), or to
// kE8ScanResultPathSize when it knows the fields up to path, or to
// kE8ScanResultBaseSize when it knows only detected and name: the engine
// writes no byte past size.
//
// The content itself is scanned first, then the members of the archives in
// it. The first content with a match counts, and within it the first of its
// matching signatures in the database.
struct E8ScanResult {
  uint32_t size;
  uint32_t detected;  // 1 when a signature matched (or a flag counts as a
                      // detection by the engine's settings)
  char name[64];      // its name, zero-terminated; empty when clean
  // From here on written only when size covers them.
  uint32_t flags;     // kE8Flag* bits, whether detected or not
  uint32_t unused;
  // The member the name was found in, its archive path from the outside in
  // joined by '>', zero-terminated and cut to fit; empty for the content
  // itself. When nothing is detected: the member where the first flag was
  // set, or empty.
  char path[kE8MaxMemberPath];
  // Written only when size is sizeof(E8ScanResult): every place a flag was
  // set, in walk order, the first kE8MaxUnscanned of them in unscanned and
  // their number in unscannedCount (which may be larger).
  uint32_t unscannedCount;
  uint32_t unused2;
  E8Unscanned unscanned[kE8MaxUnscanned];
};
constexpr uint32_t kE8ScanResultBaseSize = 72;
constexpr uint32_t kE8ScanResultPathSize = 1104;
static_assert(offsetof(E8ScanResult, flags) == kE8ScanResultBaseSize);
static_assert(offsetof(E8ScanResult, unscannedCount) == kE8ScanResultPathSize);

// One match reported by E8ScanAll.
struct E8Match {
  char name[64];                // signature name, zero-terminated
  char path[kE8MaxMemberPath];  // as E8ScanResult.path
};

// The entries the host calls.
//   settings: UTF-8 JSON, zero-terminated; the two further arguments are 0.
//   Returns 0 when the engine is ready, else the engine's reason code.
using E8InitWithSettingsFn = int32_t (*)(const char* settings, int64_t reserved1, int64_t reserved2);
//   instance: the value the host holds (0); mode: 1 at the host's end.
using E8ExitFn = void (*)(int64_t instance, int32_t mode);
//   Returns the version word: bits 24-31 major, 16-23 minor, 8-15 patch, 0-7 build.
using E8GetVersionFn = uint32_t (*)();
//   Returns 0 when date, time and build of info are filled.
using E8GetVdbInfoFn = int32_t (*)(int64_t instance, E8VdbInfo* info);
//   Reads the database again into the running engine; 0 when it took the new
//   one, else the engine's reason code (the old database stays).
using E8ReloadVdbFn = int32_t (*)(int64_t instance);
//   Called once at shutdown with 0, 11, 120000: the reason and a time-out in milliseconds.
using E8SigQAFlushFn = void (*)(int64_t instance, uint32_t reason, uint32_t timeoutMs);
//   Reached only through CQvE8::ExitHook.
using E8SigQAExitFn = int32_t (*)(int64_t instance, uint32_t reason);
//   Scans size bytes at data and fills result (its size set by the caller).
//   0 when the scan ran to its end, whatever it found; else the engine's
//   reason code.
using E8ScanFn = int32_t (*)(int64_t instance, const void* data, uint64_t size, E8ScanResult* result);
//   Scans as E8Scan does but goes on past matches: every signature that
//   matches the content or a member, the content's matches first in
//   database order, then the members' in walk order. Writes the first
//   min(*count, capacity) of them to matches, the total to *count, and the
//   summary to result as E8Scan would. matches may be null when capacity is
//   0. Codes as E8Scan's.
using E8ScanAllFn = int32_t (*)(int64_t instance, const void* data, uint64_t size, E8ScanResult* result,
                                E8Match* matches, uint32_t capacity, uint32_t* count);
//   Makes the scans running now end with a non-zero code. 0 when asked.
using E8AbortScanFn = int32_t (*)(int64_t instance);

#endif  // SENTAUR_ENGINE_E8_INTERFACE_H_
