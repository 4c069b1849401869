// libE7_fbsdx64.so: the reference scanning engine.
//
// The library exports one symbol, the data table E8_Functions (E7Functions
// below): its size in bytes (336), then the entry addresses at byte offset
// 8 * k. It keeps one engine per process, instance 0; a second
// initialisation is refused until E8Exit. It detects the signatures of its
// database (tools/engine/vdb_format.h, format version 1 to 3) in buffers
// handed to E8Scan: body and pattern signatures in one pass of a compiled
// matcher, hash signatures by the digests of contents of their size
// (tools/engine/sig_matcher.h), in the content itself and in the members of
// the archives and compressed streams inside it, unpacked in memory within
// limits the settings may change (tools/engine/archive_walker.h); nothing is
// ever written to disk. A content an allow entry of the database matches is
// clean, and so are the members inside it. When the database has the matcher's stored
// form beside it (its name with ".matcher" appended) made for it, the engine
// loads that; otherwise, or when that file is damaged or made elsewhere, it
// compiles the signatures itself.
//
// Settings text (JSON object, UTF-8) read by the initialisation entries:
//   "vdb"            string, the database file; missing or null: e7sigs.vdb
//                    in the folder the library was loaded from
//   "max_file_size"  unsigned number: E8Scan refuses larger buffers; missing
//                    or null: no limit
//   "archive"        object, the archive walk (tools/engine/archive_walker.h);
//                    each member may be missing or null for its default:
//     "enabled"          boolean, true: look inside archives
//     "max_scan_size"    bytes unpacked in one scan, 419430400 (400 MiB)
//     "max_member_size"  bytes of one member, 104857600 (100 MiB)
//     "max_recursion"    archive depth, 17 (at most 64)
//     "max_files"        archive entries in one scan, 10000
//     "max_ratio"        unpacked bytes per byte of an archive, 250 (0: none)
//     "limit_detects"    boolean, false: a reached limit is a detection
//                        (named kE7LimitDetectionName)
//     "encrypted_detects" boolean, false: an encrypted member is a detection
//                        (named kE7EncryptedDetectionName)
//                    Sizes and counts are numbers above 0 except max_ratio.
// Other members (temporary folders, thread count, SigQA settings) are
// accepted and not used.
//
// Result codes of the initialisation entries and E8ReloadVdb (E7Code):
//   0 ready; 1 already initialised; 2 no settings text; 3 the settings are
//   not JSON or not an object; 4 a setting has the wrong kind or is empty;
//   5 the database cannot be read; 6 the database is corrupt or truncated;
//   7 the database has another format version; 8 out of memory; 13 the
//   signatures cannot be compiled (the matcher refuses this processor).
//
// The SigQA entries (quality reports to the maker) have nothing to do in
// this engine: they accept their calls and report success.
//
// Thread safety: E8Scan, E8ScanAll, E8GetVdbInfo, E8CheckVdbUpdate, E8AbortScan and the
// file-type entries may run on any threads at once. E8ReloadVdb and E8Exit
// wait for running scans and exclude new ones while they work.
#ifndef SENTAUR_TOOLS_ENGINE_E7_ENGINE_H_
#define SENTAUR_TOOLS_ENGINE_E7_ENGINE_H_

#include <cstddef>
#include <cstdint>

// Version word: major 1, minor 2, patch 0, build 5.
constexpr uint32_t kE7Version = 0x01020005;

enum E7Code : int32_t {
  kE7Ok = 0,
  kE7AlreadyInitialised = 1,
  kE7NoSettings = 2,
  kE7BadJson = 3,
  kE7BadSetting = 4,
  kE7VdbMissing = 5,
  kE7VdbCorrupt = 6,
  kE7VdbUnsupported = 7,
  kE7NoMemory = 8,
  // Codes of the other entries.
  kE7NotInitialised = 9,
  kE7BadArgument = 10,
  kE7TooLarge = 11,
  kE7Aborted = 12,
  // Initialisation and E8ReloadVdb again.
  kE7CompileFailed = 13,
};

// File types told by E8ScanBufferForKnownHeaders and E8DetectFileType.
enum E7FileType : int32_t {
  kE7TypeUnknown = 0,
  kE7TypeMz = 1,    // MZ executable (DOS or PE)
  kE7TypeZip = 2,
  kE7TypeGzip = 3,
  kE7TypeElf = 4,
};

// What a scan met besides signatures (E7ScanResult.flags): a limit of the
// archive walk that ended a branch (tools/engine/archive_walker.h), an
// encrypted member that was not read, an archive that could not be read to
// its end.
enum E7ScanFlag : uint32_t {
  kE7FlagScanSizeLimit = 1u << 0,
  kE7FlagMemberSizeLimit = 1u << 1,
  kE7FlagRecursionLimit = 1u << 2,
  kE7FlagFilesLimit = 1u << 3,
  kE7FlagRatioLimit = 1u << 4,
  kE7FlagEncrypted = 1u << 8,
  kE7FlagDamaged = 1u << 9,
};
constexpr uint32_t kE7FlagLimits = kE7FlagScanSizeLimit | kE7FlagMemberSizeLimit |
                                   kE7FlagRecursionLimit | kE7FlagFilesLimit | kE7FlagRatioLimit;

// Names reported when the settings make a reached limit or an encrypted
// member count as a detection.
constexpr char kE7LimitDetectionName[] = "E7-Archive-Limit-Reached";
constexpr char kE7EncryptedDetectionName[] = "E7-Archive-Encrypted";

constexpr size_t kE7MaxMemberPath = 1024;

// What E8Scan found. The caller sets size to sizeof(E7ScanResult), or to
// kE7ScanResultBaseSize when it knows only detected and name: the engine
// writes no byte past size.
//
// The content itself is scanned first, then the members of the archives in
// it (tools/engine/archive_walker.h). The first content with a match counts,
// and within it the first of its matching signatures in the database.
struct E7ScanResult {
  uint32_t size;
  uint32_t detected;  // 1 when a signature matched (or a limit or an
                      // encrypted member counts as a detection)
  char name[64];      // its name, zero-terminated; empty when clean
  // From here on written only when size covers them.
  uint32_t flags;     // kE7Flag* bits, whether detected or not
  uint32_t unused;
  // The member the name was found in, its archive path from the outside in
  // joined by '>', zero-terminated and cut to fit; empty for the content
  // itself. When nothing is detected: the member where the first flag was
  // set, or empty.
  char path[kE7MaxMemberPath];
};
constexpr uint32_t kE7ScanResultBaseSize = 72;
static_assert(offsetof(E7ScanResult, flags) == kE7ScanResultBaseSize);

// One match reported by E8ScanAll.
struct E7Match {
  char name[64];                // signature name, zero-terminated
  char path[kE7MaxMemberPath];  // as E7ScanResult.path
};

// The database record filled by E8GetVdbInfo: size (set by the caller, at
// least 16), date, time and build of the database header, then the number
// of signatures when size is at least 20.
struct E7VdbInfo {
  uint32_t size;
  uint32_t date;
  uint32_t time;
  uint32_t build;
  uint32_t signatureCount;
  uint8_t unused[84];
};
static_assert(sizeof(E7VdbInfo) == 104);

// The exported table, entries in their positions.
struct E7Functions {
  uint64_t size;
  int32_t (*init)(const char* settings);                                      // 8
  void (*exit)(int64_t instance, int32_t mode);                               // 16
  int32_t (*sigQAInit)(int64_t instance);                                     // 24
  int32_t (*sigQAExit)(int64_t instance, uint32_t reason);                    // 32
  int32_t (*sigQAUpdate)(int64_t instance);                                   // 40
  void* getSigQAConfiguration;                                                // 48
  int32_t (*scan)(int64_t instance, const void* data, uint64_t size, E7ScanResult* result);  // 56
  int32_t (*scanBufferForKnownHeaders)(int64_t instance, const void* data, uint64_t size);   // 64
  int32_t (*isMzPEOrArchive)(const void* data, uint64_t size);                // 72
  uint32_t (*getVersion)();                                                   // 80
  int32_t (*getVdbInfo)(int64_t instance, E7VdbInfo* info);                   // 88
  // 1 when the database file holds another build than the one loaded, 0
  // when the same, -1 when it cannot be read or nothing is loaded.
  int32_t (*checkVdbUpdate)(int64_t instance);                                // 96
  int32_t (*reloadVdb)(int64_t instance);                                     // 104
  void* reserved112[3];                                                       // 112-128
  // Makes the scans running now end with kE7Aborted.
  int32_t (*abortScan)(int64_t instance);                                     // 136
  int32_t (*detectFileType)(const void* data, uint64_t size);                 // 144
  void (*sigQAFlush)(int64_t instance, uint32_t reason, uint32_t timeoutMs);  // 152
  void* reserved160[3];                                                       // 160-176
  int32_t (*initWithSettings)(const char* settings, int64_t, int64_t);        // 184
  // E8ScanAll, for hosts that report every match (a clamd ALLMATCHSCAN);
  // optional for a host, which without it reports E8Scan's first match.
  // Scans as E8Scan does but goes on past matches: every signature that
  // matches the content or a member, the content's matches first in
  // database order, then the members' in walk order. Writes the first
  // min(*count, capacity) of them to matches, the total to *count, and the
  // summary to result as E8Scan would (result->size set by the caller as
  // there). A reached limit or an encrypted member that the settings make a
  // detection is one more match at the end. matches may be null when
  // capacity is 0. Codes as E8Scan's.
  int32_t (*scanAll)(int64_t instance, const void* data, uint64_t size, E7ScanResult* result,
                     E7Match* matches, uint32_t capacity, uint32_t* count);   // 192
  void* reserved200[17];                                                      // 200-328
};
static_assert(sizeof(E7Functions) == 336);
static_assert(offsetof(E7Functions, scanAll) == 192);
static_assert(offsetof(E7Functions, abortScan) == 136);
static_assert(offsetof(E7Functions, sigQAFlush) == 152);
static_assert(offsetof(E7Functions, initWithSettings) == 184);

#endif  // SENTAUR_TOOLS_ENGINE_E7_ENGINE_H_
