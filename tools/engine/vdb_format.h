// The signature database of the reference engine, e7sigs.vdb: its format,
// the parser the engine reads it with, and the signature match.
//
// Format. All integers are little-endian.
//
//   Header, 32 bytes:
//     0   8 bytes  magic "E7SIGVDB"
//     8   u32      format version, 1 or 2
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
//   Signatures of version 2 start with their kind, then name as above:
//     u8           kind: 1 body, 2 hash
//     u8, N bytes  name length and name
//     body:  u32 anchor, u16 pattern length, pattern (as in version 1)
//     hash:  u64 size of the whole content, 1 to 2^63 - 1
//            32 bytes SHA-256 of the whole content
//   The file ends right after the last signature.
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
// The newest format version this code reads and writes; 1 is read too.
constexpr uint32_t kVdbFormatVersion = 2;
constexpr size_t kVdbHeaderSize = 32;
constexpr size_t kVdbMaxNameLength = 63;
constexpr size_t kVdbMaxPatternLength = 4096;
constexpr uint32_t kVdbAnywhere = 0xFFFFFFFF;
constexpr size_t kVdbHashSize = 32;
constexpr uint64_t kVdbMaxContentSize = (uint64_t{1} << 63) - 1;
// The smallest signature of version 1: a one-byte name and a one-byte
// pattern; version 2 adds the kind byte.
constexpr size_t kVdbMinRecordSize = 1 + 1 + 4 + 2 + 1;

enum VdbKind : uint8_t {
  kVdbBody = 1,  // a byte pattern, anywhere or at a fixed offset
  kVdbHash = 2,  // the SHA-256 and size of the whole content
};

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
  uint32_t anchor;          // body: kVdbAnywhere or the offset
  const uint8_t* pattern;   // body: the pattern; hash: the 32-byte SHA-256
  uint16_t patternLength;   // body: its length; hash: kVdbHashSize
  VdbKind kind = kVdbBody;
  uint64_t contentSize = 0;  // hash: the size of the content
};

struct VdbDatabase {
  VdbHeader header;
  VdbSignature* signatures;  // malloc'ed array of header.count entries, or null
};

// CRC-32 of size bytes, continuing from crc (0 to start).
uint32_t VdbCrc32(uint32_t crc, const uint8_t* data, size_t size);

// Reads and checks the header only (magic, version 1 or 2, date and time).
VdbStatus ParseVdbHeader(const uint8_t* data, size_t size, VdbHeader* header);

// Parses and checks a whole database. On kVdbOk *database holds the
// signatures (pointing into data); on any other status it is left empty.
VdbStatus ParseVdb(const uint8_t* data, size_t size, VdbDatabase* database);

// Frees the signature array and leaves the database empty.
void FreeVdb(VdbDatabase* database);

// True when the signature's pattern occurs in data (at its anchor, or
// anywhere for kVdbAnywhere), or for a hash signature when data has its size
// and SHA-256. The simple rule: the engine's matcher is tested against it.
bool MatchSignature(const VdbSignature& signature, const uint8_t* data, size_t size);

// Calls onMatch with the index of every signature of database that matches
// data, in database order, by MatchSignature one signature after another;
// stops early when onMatch returns false.
template <typename OnMatch>
void MatchEverySignature(const VdbDatabase& database, const uint8_t* data, size_t size, OnMatch onMatch) {
  for (uint32_t i = 0; i < database.header.count; ++i) {
    if (MatchSignature(database.signatures[i], data, size) && !onMatch(i)) return;
  }
}

// Text for a status, for the database builder's messages.
const char* VdbStatusText(VdbStatus status);

#endif  // SENTAUR_TOOLS_ENGINE_VDB_FORMAT_H_
