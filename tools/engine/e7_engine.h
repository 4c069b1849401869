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
//     "max_ratio"        unpacked bytes per byte of an archive, and of the
//                        whole content, 250 (0: none)
//     "max_scan_time"    milliseconds one scan may spend in the archive
//                        walk, 120000
//     "max_decoder_memory" bytes the decoders of the archives open at once
//                        may need, 67108864 (64 MiB)
//     "limit_detects"    boolean, false: a reached limit is a detection
//                        (named kE7LimitDetectionName)
//     "encrypted_detects" boolean, false: an encrypted member is a detection
//                        (named kE7EncryptedDetectionName)
//     "unscannable_detects" boolean, false: a member that cannot be read,
//                        damaged or packed with a method the engine cannot
//                        unpack, is a detection (named
//                        kE7UnscannableDetectionName)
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
// The records, flags and entry offsets are the host's interface
// (engine/e8_interface.h); the table below places this engine's entries there.
//
// Thread safety: E8Scan, E8ScanAll, E8GetVdbInfo, E8CheckVdbUpdate, E8AbortScan and the
// file-type entries may run on any threads at once. E8ReloadVdb and E8Exit
// wait for running scans and exclude new ones while they work.
#ifndef SENTAUR_TOOLS_ENGINE_E7_ENGINE_H_
#define SENTAUR_TOOLS_ENGINE_E7_ENGINE_H_

#include <cstddef>
#include <cstdint>

#include "engine/e8_interface.h"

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

// The scan flags (kE8Flag*, engine/e8_interface.h) this engine sets: a
// limit of the archive walk that ended a branch (tools/engine/
// archive_walker.h), an encrypted member that was not read, an archive that
// could not be read to its end, a member packed with a method the engine
// cannot unpack. Names reported when the settings make a reached limit, an
// encrypted member or an unreadable one count as a detection:
constexpr char kE7LimitDetectionName[] = "E7-Archive-Limit-Reached";
constexpr char kE7EncryptedDetectionName[] = "E7-Archive-Encrypted";
constexpr char kE7UnscannableDetectionName[] = "E7-Archive-Unscannable";

// The exported table, entries in their positions.
struct E7Functions {
  uint64_t size;
  int32_t (*init)(const char* settings);                                      // 8
  void (*exit)(int64_t instance, int32_t mode);                               // 16
  int32_t (*sigQAInit)(int64_t instance);                                     // 24
  int32_t (*sigQAExit)(int64_t instance, uint32_t reason);                    // 32
  int32_t (*sigQAUpdate)(int64_t instance);                                   // 40
  void* getSigQAConfiguration;                                                // 48
  E8ScanFn scan;                                                              // 56
  int32_t (*scanBufferForKnownHeaders)(int64_t instance, const void* data, uint64_t size);   // 64
  int32_t (*isMzPEOrArchive)(const void* data, uint64_t size);                // 72
  uint32_t (*getVersion)();                                                   // 80
  E8GetVdbInfoFn getVdbInfo;                                                  // 88
  // 1 when the database file holds another build than the one loaded, 0
  // when the same, -1 when it cannot be read or nothing is loaded.
  int32_t (*checkVdbUpdate)(int64_t instance);                                // 96
  int32_t (*reloadVdb)(int64_t instance);                                     // 104
  void* reserved112[3];                                                       // 112-128
  // Makes the scans running now end with kE7Aborted.
  E8AbortScanFn abortScan;                                                    // 136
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
  E8ScanAllFn scanAll;                                                        // 192
  void* reserved200[17];                                                      // 200-328
};
static_assert(sizeof(E7Functions) == kE8TableBytes);
static_assert(offsetof(E7Functions, scan) == kE8Scan);
static_assert(offsetof(E7Functions, getVdbInfo) == kE8GetVdbInfo);
static_assert(offsetof(E7Functions, abortScan) == kE8AbortScan);
static_assert(offsetof(E7Functions, sigQAFlush) == kE8SigQAFlush);
static_assert(offsetof(E7Functions, initWithSettings) == kE8InitWithSettings);
static_assert(offsetof(E7Functions, scanAll) == kE8ScanAll);

#endif  // SENTAUR_TOOLS_ENGINE_E7_ENGINE_H_
