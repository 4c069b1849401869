// Building signature databases (format in tools/engine/vdb_format.h) from
// their text source, for the database builder and for tests.
//
// Source text, one statement a line; blank lines and lines starting with '#'
// are ignored:
//   date YYYY-MM-DD            date of the database (UTC)
//   time hh:mm:ss              time of the database (UTC)
//   build N                    build number
//   sig NAME HEX [@OFFSET]     a signature: its name, its pattern as pairs of
//                              hex digits, and the offset it is anchored at
//                              (anywhere without one)
// date, time and build must be given; a later line replaces an earlier one.
//
// Thread safety: the functions share no state.
#ifndef SENTAUR_TOOLS_ENGINE_VDB_WRITER_H_
#define SENTAUR_TOOLS_ENGINE_VDB_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/engine/vdb_format.h"

struct VdbEntry {
  std::string name;
  uint32_t anchor = kVdbAnywhere;
  std::string pattern;
};

struct VdbSource {
  uint32_t date = 0;   // packed as in the header
  uint32_t time = 0;
  uint32_t build = 0;
  std::vector<VdbEntry> entries;
};

// The database bytes for source: header with count and checksum, then the
// entries in their order. Names and patterns are written as given (a test
// may build malformed records on purpose); lengths are cut to their fields.
std::string EncodeVdb(const VdbSource& source);

// Reads the source text. False with *error naming the line and the fault.
bool ParseVdbSource(const std::string& text, VdbSource* source, std::string* error);

#endif  // SENTAUR_TOOLS_ENGINE_VDB_WRITER_H_
