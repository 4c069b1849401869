// Building signature databases (format in tools/engine/vdb_format.h) from
// their text source, for the database builder and for tests.
//
// Source text, one statement a line; blank lines and lines starting with '#'
// are ignored, words are separated by blanks:
//   date YYYY-MM-DD            date of the database (UTC)
//   time hh:mm:ss              time of the database (UTC)
//   build N                    build number
//   NAME body OFFSET HEX       a body signature: its name, the offset it is
//                              anchored at ('*' for anywhere) and its pattern
//                              as pairs of hex digits (1 to 4096 bytes)
//   NAME hash SIZE DIGEST      a hash signature: the size of the whole
//                              content in bytes ('*' for any size) and its
//                              MD5, SHA-1 or SHA-256 as 32, 40 or 64 hex
//                              digits
//   NAME allow SIZE DIGEST     an allow entry of the same form: contents it
//                              matches are never detected
//   NAME pattern TARGET OFFSET PATTERN
//                              a body signature with wildcards
//                              (tools/engine/body_pattern.h): the target type
//                              number, the offset ('*', 'n', 'n,m', 'EOF-n'
//                              or 'EOF-n,m') and the pattern
//   sig NAME HEX [@OFFSET]     the older short form of a body signature
// Names are 1 to 63 printable ASCII characters without blanks. date, time
// and build must be given; a later line replaces an earlier one.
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
  uint32_t anchor = kVdbAnywhere;  // body: as VdbSignature; pattern: the offset
  std::string pattern;       // body: the pattern; hash, digest, allow: the
                             // digest; pattern: its text
  VdbKind kind = kVdbBody;
  uint64_t contentSize = 0;  // hash, digest, allow: the size of the content
  uint8_t algorithm = 0;     // digest, allow: VdbAlgorithm
  uint8_t target = 0;        // pattern: as VdbSignature
  uint8_t offsetKind = 0;
  uint32_t window = 0;
};

struct VdbSource {
  uint32_t date = 0;   // packed as in the header
  uint32_t time = 0;
  uint32_t build = 0;
  std::vector<VdbEntry> entries;
  // Format version to write; 0 for the oldest that carries the entries (1
  // with body signatures only, 2 with SHA-256 hash signatures of a size,
  // so engines that read only an older version still take the database).
  uint32_t version = 0;
};

// The format version EncodeVdb writes for source.
uint32_t VdbVersionFor(const VdbSource& source);

// The database bytes for source: header with count and checksum, then the
// entries in their order. Names and patterns are written as given (a test
// may build malformed records on purpose); lengths are cut to their fields.
// Version 1 has no place for a kind: every entry is written as a body.
std::string EncodeVdb(const VdbSource& source);

// A listing of a parsed database for people: a header line with format
// version, date, time, build and count, then one line per signature in the
// source's own form.
std::string ListVdb(const VdbDatabase& database);

// Reads the source text. False with *error naming the line and the fault.
bool ParseVdbSource(const std::string& text, VdbSource* source, std::string* error);

#endif  // SENTAUR_TOOLS_ENGINE_VDB_WRITER_H_
