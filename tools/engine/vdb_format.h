// The signature database of the reference engine, e7sigs.vdb: its format,
// the parser the engine reads it with, and the signature match.
//
// Format. All integers are little-endian.
//
//   Header, 32 bytes:
//     0   8 bytes  magic "E7SIGVDB"
//     8   u32      format version, 1, 2 or 3
//     12  u32      date (UTC): bits 0-7 day, 8-15 month, 16-31 year
//     16  u32      time (UTC): bits 0-7 second, 8-15 minute, 16-23 hour
//     20  u32      build number of the database
//     24  u32      number of signatures that follow
//     28  u32      CRC-32 (the IEEE polynomial, as zlib and gzip compute it)
//                  of every byte after the header
//   Signatures of version 1, one after another, all body signatures:
//     u8           name length N, 1 to 63
//     N bytes      name: printable ASCII without blanks (0x21 to 0x7E)
//     u32          anchor: the offset the pattern must start at in the
//                  scanned data, or 0xFFFFFFFF for anywhere
//     u16          pattern length P, 1 to 4096
//     P bytes      pattern, compared byte for byte
//   Signatures of versions 2 and 3 start with their kind, then name as above:
//     u8           kind: 1 body, 2 hash; version 3 adds 3 digest, 4 allow,
//                  5 pattern
//     u8, N bytes  name length and name
//     body:  u32 anchor, u16 pattern length, pattern (as in version 1)
//     hash:  u64 size of the whole content, 1 to 2^63 - 1
//            32 bytes SHA-256 of the whole content
//     digest, allow:
//            u8 algorithm: 1 MD5, 2 SHA-1, 3 SHA-256
//            u64 size of the whole content, 0 for any size, else as hash
//            the digest: 16, 20 or 32 bytes by the algorithm
//     pattern:
//            u8 target type (body_pattern.h: ContentTarget)
//            u8 offset kind (PatternOffsetKind), u32 offset, u32 window
//            (both 0 for anywhere)
//            u16 text length T, 1 to 32768; T bytes: the pattern in the hex
//            syntax of tools/engine/body_pattern.h
//   The file ends right after the last signature.
//
// A digest signature matches a content of its size (any for 0) and digest.
// An allow entry matches the same way, but is no detection: a content it
// matches is reported clean whatever else matches it. A pattern signature
// matches a content of its target type where its pattern occurs at a start
// its offset allows.
//
// The date must lie in years 1601 to 5000 with a real month and day; the time
// must be a real time of day. A database without signatures is valid.
//
// Ownership: a parsed database points into the bytes it was parsed from; the
// caller keeps them alive as long as the database and frees the database's
// signature array with FreeVdb.
//
// Thread safety: the functions share no state; a parsed database may be read
// by several threads at once.
#ifndef SENTAUR_TOOLS_ENGINE_VDB_FORMAT_H_
#define SENTAUR_TOOLS_ENGINE_VDB_FORMAT_H_

#include <cstddef>
#include <cstdint>

constexpr char kVdbMagic[8] = {'E', '7', 'S', 'I', 'G', 'V', 'D', 'B'};
// The newest format version this code reads and writes; 1 and 2 are read too.
constexpr uint32_t kVdbFormatVersion = 3;
constexpr size_t kVdbHeaderSize = 32;
constexpr size_t kVdbMaxNameLength = 63;
constexpr size_t kVdbMaxPatternLength = 4096;
constexpr uint32_t kVdbAnywhere = 0xFFFFFFFF;
constexpr size_t kVdbHashSize = 32;
constexpr size_t kVdbMaxPatternTextLength = 32768;
constexpr uint64_t kVdbMaxContentSize = (uint64_t{1} << 63) - 1;
// The smallest signature of version 1: a one-byte name and a one-byte
// pattern; version 2 adds the kind byte.
constexpr size_t kVdbMinRecordSize = 1 + 1 + 4 + 2 + 1;

enum VdbKind : uint8_t {
  kVdbBody = 1,     // a byte pattern, anywhere or at a fixed offset
  kVdbHash = 2,     // the SHA-256 and size of the whole content
  kVdbDigest = 3,   // a digest of the whole content and its size or any size
  kVdbAllow = 4,    // as kVdbDigest, for contents that are never detected
  kVdbPattern = 5,  // a pattern with wildcards, offset and target type
};

enum VdbAlgorithm : uint8_t {
  kVdbMd5 = 1,
  kVdbSha1 = 2,
  kVdbSha256 = 3,
};

// The digest length of an algorithm; 0 for none.
size_t VdbDigestSize(uint8_t algorithm);

// Why a database was refused.
enum VdbStatus {
  kVdbOk = 0,
  kVdbTruncated,      // shorter than its header or its last signature
  kVdbBadMagic,       // not a signature database
  kVdbBadVersion,     // another format version
  kVdbBadDate,        // date or time out of range
  kVdbBadChecksum,    // the bytes after the header do not match the CRC
  kVdbBadCount,       // more signatures announced than the bytes can hold
  kVdbBadRecord,      // a kind, name or pattern length, size or name byte out of range
  kVdbTrailingBytes,  // bytes after the last signature
  kVdbNoMemory,
};

struct VdbHeader {
  uint32_t version;
  uint32_t date;
  uint32_t time;
  uint32_t build;
  uint32_t count;
  uint32_t checksum;
};

struct VdbSignature {
  const char* name;  // not zero-terminated
  uint8_t nameLength;
  uint32_t anchor;          // body: kVdbAnywhere or the offset; pattern: the offset
  const uint8_t* pattern;   // body: the pattern; hash, digest, allow: the
                            // digest; pattern: its text
  uint16_t patternLength;   // its length in bytes
  VdbKind kind = kVdbBody;
  uint64_t contentSize = 0;  // hash, digest, allow: the size of the content
                             // (0 for any)
  uint8_t algorithm = 0;     // hash, digest, allow: VdbAlgorithm
  uint8_t target = 0;        // pattern: ContentTarget
  uint8_t offsetKind = 0;    // pattern: PatternOffsetKind
  uint32_t window = 0;       // pattern: offset window
};

struct VdbDatabase {
  VdbHeader header;
  VdbSignature* signatures;  // malloc'ed array of header.count entries, or null
};

// CRC-32 of size bytes, continuing from crc (0 to start).
uint32_t VdbCrc32(uint32_t crc, const uint8_t* data, size_t size);

// Reads and checks the header only (magic, version 1 to 3, date and time).
VdbStatus ParseVdbHeader(const uint8_t* data, size_t size, VdbHeader* header);

// Parses and checks a whole database. On kVdbOk *database holds the
// signatures (pointing into data); on any other status it is left empty.
VdbStatus ParseVdb(const uint8_t* data, size_t size, VdbDatabase* database);

// Frees the signature array and leaves the database empty.
void FreeVdb(VdbDatabase* database);

// True when the signature's pattern occurs in data (at its anchor, or
// anywhere for kVdbAnywhere), for a hash, digest or allow entry when data
// has its size and digest, for a pattern signature as the format says. The
// simple rule: the engine's matcher is tested against it.
bool MatchSignature(const VdbSignature& signature, const uint8_t* data, size_t size);

// True when an allow entry of database matches data.
bool AllowedByDatabase(const VdbDatabase& database, const uint8_t* data, size_t size);

// Calls onMatch with the index of every signature of database that matches
// data, in database order, by MatchSignature one signature after another;
// stops early when onMatch returns false. Nothing is reported for data an
// allow entry matches.
template <typename OnMatch>
void MatchEverySignature(const VdbDatabase& database, const uint8_t* data, size_t size, OnMatch onMatch) {
  if (AllowedByDatabase(database, data, size)) return;
  for (uint32_t i = 0; i < database.header.count; ++i) {
    if (database.signatures[i].kind == kVdbAllow) continue;
    if (MatchSignature(database.signatures[i], data, size) && !onMatch(i)) return;
  }
}

// Text for a status, for the database builder's messages.
const char* VdbStatusText(VdbStatus status);

#endif  // SENTAUR_TOOLS_ENGINE_VDB_FORMAT_H_
