/*
 * Binds the E8 entry table of a loaded engine library and starts and ends the engine. Load runs
 * the first binding pass right after the library loads, and BindTable runs the second. Both passes
 * use the exported table when there is one and otherwise look entries up by name, required ones
 * first. InitEngine then calls the initialisation entry, and the destructor ends the engine only
 * when that call succeeded.
 */
#include "engine/scan_e8.h"

#include <dlfcn.h>

#include <cstring>

#include "support/format.h"
#include "support/text.h"

namespace {

constexpr size_t kFirstPassRequired[] = {
    kE8Init, kE8Exit, kE8Scan, kE8GetVersion, kE8GetVdbInfo, kE8AbortScan, kE8ReloadVdb,
};
constexpr size_t kFirstPassOptional[] = {
    kE8SigQAInit,
    kE8SigQAExit,
    kE8SigQAFlush,
    kE8SigQAUpdate,
    kE8GetWhitelistedChecksums,
    kE8GetSigQAConfiguration,
    kE8SigQAReportCleanCacheHitChecksums,
    kE8SigQAReportCleanCacheHitChecksumsEx,
    kE8IsChecksumWhitelisted,
    kE8DetectFileType,
};
constexpr size_t kSecondPassRequired[] = {
    kE8Init,        kE8Exit,           kE8Scan,      kE8SigQAInit,  kE8SigQAExit,
    kE8SigQAUpdate, kE8ScanBufferForKnownHeaders,    kE8IsMzPEOrArchive,
    kE8GetVdbInfo,  kE8CheckVdbUpdate, kE8ReloadVdb, kE8AbortScan,  kE8GetVersion,
};
constexpr size_t kSecondPassOptional[] = {
    kE8GetSigQAConfiguration, kE8SigQAReportCleanCacheHitChecksums, kE8GetWhitelistedChecksums,
    kE8IsChecksumWhitelisted, kE8DetectFileType,
};

// Copies the exported table, when there is one, into table. The exported
// size word says how many bytes it has; at most the table's 336 are taken.
bool CopyExportedTable(void* library, E8Table* table) {
  const auto* exported = static_cast<const uint64_t*>(dlsym(library, "E8_Functions"));
  if (exported == nullptr) return false;
  // The size word itself is copied in as the table's first word. A size word of 400 copies 336
  // bytes; one of 100 copies 100 bytes and leaves the rest of the table as it was.
  size_t size = *exported < kE8TableBytes ? static_cast<size_t>(*exported) : kE8TableBytes;
  memcpy(table->words, exported, size);
  return true;
}

// Looks each entry up by its name. Required entries stop at the first one
// missing (false); optional ones stay empty when missing.
template <size_t N>
bool BindByName(void* library, const size_t (&offsets)[N], bool required, E8Table* table) {
  for (size_t offset : offsets) {
    void* function = dlsym(library, E8EntryName(offset));
    // A missing required entry returns at once, leaving the entries bound before it in the table.
    if (function == nullptr && required) return false;
    if (function != nullptr) table->SetEntry(offset, function);
  }
  return true;
}

}  // namespace

bool CQvE8::ExitHook(uint32_t reason) {
  auto sigQAExit = Entry<E8SigQAExitFn>(kE8SigQAExit);
  if (sigQAExit != nullptr) sigQAExit(instance, reason);
  return true;
}

CQvE8::~CQvE8() {
  auto exit = Entry<E8ExitFn>(kE8Exit);
  // Runs before CQvModule's destructor closes the library, so the exit entry is still mapped when
  // it is called.
  if (instance != -1 && exit != nullptr) exit(instance, 1);
}

bool CQvE8::BindTable() {
  if (handle == nullptr) return false;
  // An exported table is copied over the one the first pass bound, without clearing it first.
  if (CopyExportedTable(handle, &table)) return true;
  if (!BindByName(handle, kSecondPassRequired, true, &table)) {
    FormatAllocW(&lastError, L"can't load function pointer");
    return false;
  }
  BindByName(handle, kSecondPassOptional, false, &table);
  return true;
}

bool CScanE8::Load() {
  if (!CQvModule::Load()) return false;
  // Cleared so that an exported table shorter than 336 bytes leaves the remaining entries empty.
  table = {};
  if (CopyExportedTable(handle, &table)) return true;
  if (!BindByName(handle, kFirstPassRequired, true, &table)) return false;
  BindByName(handle, kFirstPassOptional, false, &table);
  return true;
}

bool InitEngine(const EngineRef& engine, wchar_t** error, const char* settings) {
  CScanE8* target = engine.get();
  if (target == nullptr) {
    FormatAllocW(error, L"invalid module handle");
    return false;
  }
  auto init = target->Entry<E8InitWithSettingsFn>(kE8InitWithSettings);
  if (init == nullptr) {
    FormatAllocW(&target->lastError, L"can't init E8: no initialisation entry");
  } else {
    int32_t result = init(settings, 0, 0);
    if (result == 0) {
      // Setting instance to 0 is what lets the destructor call E8Exit.
      target->instance = 0;
      return true;
    }
    FormatAllocW(&target->lastError, L"can't init E8 (%d)", result);
  }
  // Both failure paths reach here with the reason in lastError, which is copied into *error.
  FormatAllocW(error, L"%s", target->lastError);
  return false;
}
