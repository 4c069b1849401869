// The engine's version and the date and build of its signature database,
// read through the E8 entries and turned into the texts the service prints.
//
// Thread safety: the functions share no state. Those given an entry call
// into the engine once, and the caller keeps the engine alive (an
// EngineRef) meanwhile; DescribeCurrentEngine takes its own reference.
#ifndef SENTAUR_ENGINE_ENGINE_INFO_H_
#define SENTAUR_ENGINE_ENGINE_INFO_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/e8_interface.h"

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

// The record's date and time as seconds since 1970-01-01 00:00:00 UTC.
// False, *seconds unchanged, for a month outside 1 to 12 or a day outside 1
// to 31; a day past the end of its month carries into the next.
bool VdbUtcSeconds(const E8VdbInfo& info, int64_t* seconds);

// What the service tells clients of the current engine.
struct EngineSummary {
  std::string version;       // FormatEngineVersion's text, "5.02"
  uint64_t databaseBuild = 0;
  int64_t databaseTime = 0;  // VdbUtcSeconds; 0 when unknown
  uint64_t signatures = 0;   // E8VdbInfo.signatureCount; 0 when unknown
};

// Fills *summary from the current engine (engine/engine_ref.h). False, and
// *summary unchanged, when no engine is ready; the database fields stay as
// they were when its record cannot be read.
bool DescribeCurrentEngine(EngineSummary* summary);

#endif  // SENTAUR_ENGINE_ENGINE_INFO_H_
