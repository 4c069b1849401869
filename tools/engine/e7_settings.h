// The settings text of the reference engine (keys listed in
// tools/engine/e7_engine.h), read into a record.
//
// Thread safety: shares no state.
#ifndef SENTAUR_TOOLS_ENGINE_E7_SETTINGS_H_
#define SENTAUR_TOOLS_ENGINE_E7_SETTINGS_H_

#include <cstdint>

#include "tools/engine/archive_walker.h"
#include "tools/engine/e7_engine.h"

constexpr size_t kE7MaxPath = 4096;

struct E7Settings {
  char vdbPath[kE7MaxPath];  // empty: the database beside the library
  uint64_t maxFileSize;      // 0: no limit
  ArchiveLimits archive;
  bool limitDetects;         // a reached archive limit is a detection
  bool encryptedDetects;     // an encrypted member is a detection
  bool unscannableDetects;   // a damaged or unsupported member is a detection
};

// Reads text (a JSON object; comments and trailing commas are accepted).
// Returns kE7Ok, kE7NoSettings for a null text, kE7BadJson when it is not
// JSON or not an object, kE7BadSetting when "vdb" is not a non-empty string
// that fits, "max_file_size" is not an unsigned number above 0, or "archive"
// is not an object or one of its members has the wrong kind or range.
E7Code ReadE7Settings(const char* text, E7Settings* settings);

#endif  // SENTAUR_TOOLS_ENGINE_E7_SETTINGS_H_
