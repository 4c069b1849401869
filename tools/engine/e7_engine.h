// libE7_fbsdx64.so: the reference scanning engine.
//
// The library exports one symbol, the data table E8_Functions (E7Functions
// below): its size in bytes (336), then the entry addresses at byte offset
// 8 * k. It keeps one engine per process, instance 0; a second
// initialisation is refused until E8Exit. It detects the signatures of its
// database (tools/engine/vdb_format.h, format version 1 or 2) in buffers
// handed to E8Scan: body signatures in one pass of a compiled matcher, hash
// signatures by the SHA-256 of contents of their size
// (tools/engine/sig_matcher.h). When the database has the matcher's stored
// form beside it (its name with ".matcher" appended) made for it, the engine
// loads that; otherwise, or when that file is damaged or made elsewhere, it
// compiles the signatures itself.
//
// Settings text (JSON object, UTF-8) read by the initialisation entries:
//   "vdb"            string, the database file; missing or null: e7sigs.vdb
//                    in the folder the library was loaded from
//   "max_file_size"  unsigned number: E8Scan refuses larger buffers; missing
//                    or null: no limit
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
// Thread safety: E8Scan, E8GetVdbInfo, E8CheckVdbUpdate, E8AbortScan and the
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

// What E8Scan found. The caller sets size to sizeof(E7ScanResult).
// When several signatures match, the first of them in the database counts.
struct E7ScanResult {
  uint32_t size;
  uint32_t detected;  // 1 when a signature matched
  char name[64];      // its name, zero-terminated; empty when clean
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
  void* reserved192[18];                                                      // 192-328
};
static_assert(sizeof(E7Functions) == 336);
static_assert(offsetof(E7Functions, abortScan) == 136);
static_assert(offsetof(E7Functions, sigQAFlush) == 152);
static_assert(offsetof(E7Functions, initWithSettings) == 184);

#endif  // SENTAUR_TOOLS_ENGINE_E7_ENGINE_H_
