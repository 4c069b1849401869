// The engine's version and the date and build of its signature database,
// read through the E8 entries and turned into the texts the service prints.
//
// Thread safety: the functions share no state; each calls into the engine
// once, and the caller keeps the engine alive (an EngineRef) meanwhile.
#ifndef SENTAUR_ENGINE_ENGINE_INFO_H_
#define SENTAUR_ENGINE_ENGINE_INFO_H_

#include <cstddef>

#include "engine/e8_table.h"

// Sizes, with the terminator, of the texts below.
constexpr size_t kEngineVersionTextSize = 30;
constexpr size_t kVdbInfoTextSize = 50;

// Writes the engine version, "<major>.<minor two digits>" and ".<patch two
// digits>" when the patch byte is not 0 (5.02, 5.02.03); the build byte never
// shows. A null entry gives the empty text.
// REQUIRES: text holds kEngineVersionTextSize bytes.
void FormatEngineVersion(E8GetVersionFn getVersion, char* text);

// Clears *info, sets its size and calls getVdbInfo(0, info). True when the
// entry exists and returned 0.
bool ReadVdbInfo(E8GetVdbInfoFn getVdbInfo, E8VdbInfo* info);

// Reads the database record; when that works and text is not null, writes
// "VDB: dd.mm.yyyy hh:mm:ss (Build: n)" with the date and time as stored
// (UTC). Otherwise text is left unchanged. Returns whether the record was read.
// REQUIRES: text is null or holds kVdbInfoTextSize bytes.
bool FormatVdbInfo(E8GetVdbInfoFn getVdbInfo, char* text);

// A date and time split into its fields.
struct VdbTime {
  unsigned year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
  unsigned second;
};

// The fields of the record's date and time as stored (UTC).
VdbTime VdbStoredTime(const E8VdbInfo& info);

// The record's date and time in local time: the UTC offset in effect at that
// instant is applied. A date outside years 1601 to 5000, months 1 to 12, or
// with day 0 is not converted: the stored fields are returned. Hours, minutes
// and seconds past their range carry into the next unit.
VdbTime VdbLocalTime(const E8VdbInfo& info);

#endif  // SENTAUR_ENGINE_ENGINE_INFO_H_
