/*
 * Turns the engine's version word and database record into text and times. ReadVdbInfo prepares
 * the record and calls the entry. VdbStoredTime unpacks the packed date and time fields. The
 * helpers turn these into UTC seconds or local time. DescribeCurrentEngine combines them for the
 * current engine, and a missing entry gives empty text or false.
 */
#include "engine/engine_info.h"

#include <time.h>

#include <cstring>

#include "engine/e8_table.h"
#include "engine/engine_ref.h"
#include "engine/scan_e8.h"
#include "support/format.h"

namespace {

// Days from 1970-01-01 to the given date of the Gregorian calendar (leap
// years divisible by 4 and not by 100, or by 400). Days past the end of the
// month carry on into the next.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Counts years from March, so a leap day ends its year. For 1970-01-01 the year becomes 1969,
  // era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080, and 4 * 146097 + 135080 - 719468
  // gives 0.
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int64_t SecondsSinceEpoch(const VdbTime& time) {
  return DaysFromCivil(time.year, time.month, time.day) * 86400 + time.hour * 3600 + time.minute * 60 +
         time.second;
}

bool ValidDate(const VdbTime& time) {
  return time.year >= 1601 && time.year <= 5000 && time.month >= 1 && time.month <= 12 &&
         time.day != 0;
}

}  // namespace

void FormatEngineVersion(E8GetVersionFn getVersion, char* text) {
  if (getVersion == nullptr) {
    text[0] = 0;
    return;
  }
  uint32_t version = getVersion();
  unsigned major = version >> 24;
  unsigned minor = (version >> 16) & 0xFF;
  unsigned patch = (version >> 8) & 0xFF;
  // The patch is shown only when it is non-zero, and the build byte never is. For example,
  // 0x01020300 gives "1.02.03" and 0x01020000 gives "1.02".
  char suffix[8] = "";
  if (patch != 0) FormatToBuffer(suffix, sizeof suffix, ".%02u", patch);
  FormatToBuffer(text, kEngineVersionTextSize, "%u.%02u%s", major, minor, suffix);
}

bool ReadVdbInfo(E8GetVdbInfoFn getVdbInfo, E8VdbInfo* info) {
  memset(info, 0, sizeof *info);
  info->size = sizeof *info;
  return getVdbInfo != nullptr && getVdbInfo(0, info) == 0;
}

bool FormatVdbInfo(E8GetVdbInfoFn getVdbInfo, char* text) {
  E8VdbInfo info;
  if (!ReadVdbInfo(getVdbInfo, &info)) return false;
  // A null text only checks that the record can be read.
  if (text == nullptr) return true;
  VdbTime time = VdbStoredTime(info);
  FormatToBuffer(text, kVdbInfoTextSize, "VDB: %.2d.%.2d.%.4d %.2d:%.2d:%.2d (Build: %u)",
                 static_cast<int>(time.day), static_cast<int>(time.month),
                 static_cast<int>(time.year), static_cast<int>(time.hour),
                 static_cast<int>(time.minute), static_cast<int>(time.second), info.build);
  return true;
}

VdbTime VdbStoredTime(const E8VdbInfo& info) {
  return VdbTime{info.date >> 16,         (info.date >> 8) & 0xFF, info.date & 0xFF,
                 (info.time >> 16) & 0xFF, (info.time >> 8) & 0xFF, info.time & 0xFF};
}

VdbTime VdbLocalTime(const E8VdbInfo& info) {
  VdbTime stored = VdbStoredTime(info);
  // A year outside 1601 to 5000, a month out of range or day 0 is returned unconverted, still in
  // UTC.
  if (!ValidDate(stored)) return stored;
  time_t seconds = static_cast<time_t>(SecondsSinceEpoch(stored));
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return stored;
  return VdbTime{static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                 static_cast<unsigned>(local.tm_mday),        static_cast<unsigned>(local.tm_hour),
                 static_cast<unsigned>(local.tm_min),         static_cast<unsigned>(local.tm_sec)};
}

bool VdbUtcSeconds(const E8VdbInfo& info, int64_t* seconds) {
  const VdbTime stored = VdbStoredTime(info);
  // Any day up to 31 passes whatever the month. A day past the month's end carries on into the
  // next month, so 31 April counts as 1 May.
  if (stored.month < 1 || stored.month > 12 || stored.day < 1 || stored.day > 31) return false;
  *seconds = SecondsSinceEpoch(stored);
  return true;
}

bool DescribeCurrentEngine(EngineSummary* summary) {
  EngineRef engine = CurrentEngine();
  if (!engine) return false;
  char version[kEngineVersionTextSize];
  FormatEngineVersion(engine->Entry<E8GetVersionFn>(kE8GetVersion), version);
  summary->version = version;
  E8VdbInfo info;
  // An unreadable record still returns true with the version set, and the other fields are left as
  // they were.
  if (!ReadVdbInfo(engine->Entry<E8GetVdbInfoFn>(kE8GetVdbInfo), &info)) return true;
  summary->signatures = info.signatureCount;
  int64_t seconds;
  // Build and time are set only together, but signatures are set even when the stored date is
  // rejected.
  if (VdbUtcSeconds(info, &seconds)) {
    summary->databaseBuild = info.build;
    summary->databaseTime = seconds;
  }
  return true;
}
