// The E8 interface: the function table a scanning engine library exports,
// the calls the service makes through it, and the database record it fills.
//
// The library exports the data symbol E8_Functions: an unsigned 64-bit word
// holding the table's size in bytes, then function addresses, entry k (k
// from 1) at byte offset 8 * k. The service keeps the first 336 bytes (the
// size word and 41 entries); a shorter table leaves the rest empty. A library
// without that symbol exports the named entries instead, and the binder looks
// them up by name (see E8EntryName).
//
// Only the entries the service calls have types here; the others are bound
// and kept, never called.
//
// Thread safety: the table is plain data; the functions below only read it.
#ifndef SENTAUR_ENGINE_E8_TABLE_H_
#define SENTAUR_ENGINE_E8_TABLE_H_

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

// Size of the table the service keeps: the size word and 41 entries.
constexpr size_t kE8TableBytes = 336;
constexpr size_t kE8TableWords = kE8TableBytes / 8;

// The table as the service keeps it; all zero means nothing bound.
struct E8Table {
  uint64_t words[kE8TableWords];

  void* Entry(size_t offset) const { return reinterpret_cast<void*>(words[offset / 8]); }
  void SetEntry(size_t offset, void* function) { words[offset / 8] = reinterpret_cast<uint64_t>(function); }
};
static_assert(sizeof(E8Table) == kE8TableBytes);

// The database information record filled by E8GetVdbInfo. The caller clears
// it and sets size to sizeof(E8VdbInfo) before the call. Date and time are
// UTC.
struct E8VdbInfo {
  uint32_t size;
  uint32_t date;   // bits 0-7 day, 8-15 month, 16-31 year
  uint32_t time;   // bits 0-7 second, 8-15 minute, 16-23 hour
  uint32_t build;  // build number of the database
  uint8_t engineSpecific[88];
};
static_assert(sizeof(E8VdbInfo) == 104);

// The entries the service calls.
//   settings: UTF-8 JSON, zero-terminated; the two further arguments are 0.
//   Returns 0 when the engine is ready, else the engine's reason code.
using E8InitWithSettingsFn = int32_t (*)(const char* settings, int64_t reserved1, int64_t reserved2);
//   instance: the value the service holds (0); mode: 1 at the service's end.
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

// The exported name of the entry at offset, or null for an entry without one.
const char* E8EntryName(size_t offset);

#endif  // SENTAUR_ENGINE_E8_TABLE_H_
