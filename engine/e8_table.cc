/*
 * Gives each table offset the name its entry is exported under. When a library has no table, these
 * names are used to look the entries up. E8EntryName finds an offset by a linear scan of a fixed
 * list.
 */
#include "engine/e8_table.h"

namespace {

struct NamedEntry {
  size_t offset;
  const char* name;
};

// Lists twenty offsets. The size word, kE8InitWithSettings, kE8ScanAll and every offset not listed
// here get null from E8EntryName.
constexpr NamedEntry kNamedEntries[] = {
    {kE8Init, "E8Init"},
    {kE8Exit, "E8Exit"},
    {kE8SigQAInit, "E8SigQAInit"},
    {kE8SigQAExit, "E8SigQAExit"},
    {kE8SigQAUpdate, "E8SigQAUpdate"},
    {kE8GetSigQAConfiguration, "E8GetSigQAConfiguration"},
    {kE8Scan, "E8Scan"},
    {kE8ScanBufferForKnownHeaders, "E8ScanBufferForKnownHeaders"},
    {kE8IsMzPEOrArchive, "E8IsMzPEOrArchive"},
    {kE8GetVersion, "E8GetVersion"},
    {kE8GetVdbInfo, "E8GetVdbInfo"},
    {kE8CheckVdbUpdate, "E8CheckVdbUpdate"},
    {kE8ReloadVdb, "E8ReloadVdb"},
    {kE8SigQAReportCleanCacheHitChecksums, "E8SigQAReportCleanCacheHitChecksums"},
    {kE8GetWhitelistedChecksums, "E8GetWhitelistedChecksums"},
    {kE8IsChecksumWhitelisted, "E8IsChecksumWhitelisted"},
    {kE8AbortScan, "E8AbortScan"},
    {kE8DetectFileType, "E8DetectFileType"},
    {kE8SigQAFlush, "E8SigQAFlush"},
    {kE8SigQAReportCleanCacheHitChecksumsEx, "E8SigQAReportCleanCacheHitChecksumsEx"},
};

}  // namespace

const char* E8EntryName(size_t offset) {
  for (const NamedEntry& entry : kNamedEntries) {
    if (entry.offset == offset) return entry.name;
  }
  return nullptr;
}
