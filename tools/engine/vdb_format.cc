/*
 * Validates and decodes the signature database bytes laid out in vdb_format.h, and matches the
 * parsed signatures against content. ParseVdb checks the header with ParseVdbHeader, bounds the
 * announced count by the body size, verifies the CRC over the body, then walks the records with
 * ParseSignature. ParseSignature reads the kind byte (from version 2) and the name, then hands the
 * rest of the record to one reader per kind. Every reader stores pointers into the input rather
 * than copies, so the input must outlive the database. MatchSignature and AllowedByDatabase then
 * work on the parsed entries one at a time.
 */
#include "tools/engine/vdb_format.h"

#include <sodium.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/engine/body_pattern.h"
#include "tools/engine/content_digest.h"

namespace {

uint32_t ReadU32(const uint8_t* p) {
  // Assembles a little-endian value byte by byte, so the result depends neither on host byte order
  // nor on p being aligned.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Low word first: bytes 0-3 form bits 0-31 and bytes 4-7 form bits 32-63.
uint64_t ReadU64(const uint8_t* p) { return ReadU32(p) | static_cast<uint64_t>(ReadU32(p + 4)) << 32; }

bool ValidDate(uint32_t date) {
  // The year sits in the upper 16 bits, the month in bits 8-15 and the day in bits 0-7; each field
  // is range-checked on its own.
  uint32_t year = date >> 16;
  uint32_t month = (date >> 8) & 0xFF;
  uint32_t day = date & 0xFF;
  return year >= 1601 && year <= 5000 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool ValidTime(uint32_t time) {
  // The top byte must be zero too, so the only accepted shape is hour, minute and second packed in
  // the low three bytes.
  return (time >> 24) == 0 && ((time >> 16) & 0xFF) < 24 && ((time >> 8) & 0xFF) < 60 &&
         (time & 0xFF) < 60;
}

bool ValidName(const uint8_t* name, size_t length) {
  // Refuses an empty name and any name over 63 bytes; only bytes 0x21 to 0x7E pass, so spaces and
  // control bytes are refused.
  if (length == 0 || length > kVdbMaxNameLength) return false;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] < 0x21 || name[i] > 0x7E) return false;
  }
  return true;
}

// Reads the name at data + at and moves past it.
VdbStatus ParseName(const uint8_t* data, size_t size, size_t* at, VdbSignature* signature) {
  // Callers keep *at <= size, so size - *at cannot wrap; comparing the remaining bytes this way
  // also avoids overflow in *at + n.
  if (size - *at < 1) return kVdbTruncated;
  size_t nameLength = data[*at];
  // The first byte is the name length: with at = 10, size = 14 and a length of 5, only 3 bytes
  // remain, so the record is truncated.
  if (size - *at - 1 < nameLength) return kVdbTruncated;
  if (!ValidName(data + *at + 1, nameLength)) return kVdbBadRecord;
  // Points into data rather than copying; the name is not zero-terminated, so it is only usable
  // together with nameLength.
  signature->name = reinterpret_cast<const char*>(data + *at + 1);
  signature->nameLength = static_cast<uint8_t>(nameLength);
  *at += 1 + nameLength;
  return kVdbOk;
}

// Reads anchor, pattern length and pattern at data + at and moves past them.
VdbStatus ParseBody(const uint8_t* data, size_t size, size_t* at, VdbSignature* signature) {
  // Six fixed bytes: a u32 anchor, then a u16 pattern length.
  if (size - *at < 6) return kVdbTruncated;
  signature->kind = kVdbBody;
  signature->anchor = ReadU32(data + *at);
  size_t patternLength = ReadU16(data + *at + 4);
  *at += 6;
  // The length is range-checked before any bytes are looked for, so an out-of-range length is a
  // bad record even when the file is also short.
  if (patternLength == 0 || patternLength > kVdbMaxPatternLength) return kVdbBadRecord;
  if (size - *at < patternLength) return kVdbTruncated;
  signature->pattern = data + *at;
  signature->patternLength = static_cast<uint16_t>(patternLength);
  *at += patternLength;
  return kVdbOk;
}

// Reads content size and SHA-256 at data + at and moves past them.
VdbStatus ParseHash(const uint8_t* data, size_t size, size_t* at, VdbSignature* signature) {
  // A hash record is a fixed 40 bytes: a u64 size and a 32-byte SHA-256.
  if (size - *at < 8 + kVdbHashSize) return kVdbTruncated;
  signature->kind = kVdbHash;
  signature->anchor = kVdbAnywhere;
  signature->contentSize = ReadU64(data + *at);
  // Unlike digest records, a size of 0 is refused here, so every hash entry names one exact size.
  if (signature->contentSize == 0 || signature->contentSize > kVdbMaxContentSize) return kVdbBadRecord;
  signature->pattern = data + *at + 8;
  signature->patternLength = kVdbHashSize;
  *at += 8 + kVdbHashSize;
  return kVdbOk;
}

// Reads algorithm, content size and digest at data + at and moves past them.
VdbStatus ParseDigest(const uint8_t* data, size_t size, size_t* at, VdbSignature* signature) {
  if (size - *at < 1 + 8) return kVdbTruncated;
  signature->algorithm = data[*at];
  signature->contentSize = ReadU64(data + *at + 1);
  size_t digestSize = VdbDigestSize(signature->algorithm);
  // The algorithm byte fixes the digest length through VdbDigestSize; an unknown algorithm gives 0
  // and a bad record. A contentSize of 0 is accepted and means any size.
  if (digestSize == 0 || signature->contentSize > kVdbMaxContentSize) return kVdbBadRecord;
  *at += 1 + 8;
  if (size - *at < digestSize) return kVdbTruncated;
  signature->anchor = kVdbAnywhere;
  signature->pattern = data + *at;
  signature->patternLength = static_cast<uint16_t>(digestSize);
  *at += digestSize;
  return kVdbOk;
}

// Reads target, offset and pattern text at data + at and moves past them;
// the text must parse.
VdbStatus ParsePatternRecord(const uint8_t* data, size_t size, size_t* at, VdbSignature* signature) {
  // Twelve fixed bytes: target, offset kind, u32 offset, u32 window and u16 text length.
  if (size - *at < 1 + 1 + 4 + 4 + 2) return kVdbTruncated;
  signature->target = data[*at];
  signature->offsetKind = data[*at + 1];
  signature->anchor = ReadU32(data + *at + 2);
  signature->window = ReadU32(data + *at + 6);
  size_t textLength = ReadU16(data + *at + 10);
  *at += 12;
  // An anywhere offset must carry zero offset and zero window, and offset kinds above
  // kOffsetFromEnd are refused.
  if (!SupportedTarget(signature->target) || signature->offsetKind > kOffsetFromEnd ||
      (signature->offsetKind == kOffsetAnywhere && (signature->anchor != 0 || signature->window != 0)) ||
      textLength == 0 || textLength > kVdbMaxPatternTextLength) {
    return kVdbBadRecord;
  }
  if (size - *at < textLength) return kVdbTruncated;
  BodyPattern pattern;
  std::string reason;
  // The text is parsed only to refuse records the matcher could not use. The parsed pattern is
  // dropped, and the signature keeps a pointer to the raw text, which MatchSignature parses again.
  if (!ParseBodyPattern(std::string(reinterpret_cast<const char*>(data + *at), textLength), &pattern, &reason)) {
    return kVdbBadRecord;
  }
  signature->pattern = data + *at;
  signature->patternLength = static_cast<uint16_t>(textLength);
  *at += textLength;
  return kVdbOk;
}

// Reads one signature of the given format version at *offset and moves past it.
VdbStatus ParseSignature(const uint8_t* data, size_t size, uint32_t version, size_t* offset,
                         VdbSignature* signature) {
  // Works on a copy of the cursor and writes it back only on success, so a failed record leaves
  // *offset at the record's start.
  size_t at = *offset;
  uint8_t kind = kVdbBody;
  // Version 1 records have no kind byte and are all body signatures; version 2 allows kinds up to
  // hash, and version 3 up to pattern.
  if (version >= 2) {
    if (size - at < 1) return kVdbTruncated;
    kind = data[at++];
    uint8_t newest = version >= 3 ? kVdbPattern : kVdbHash;
    if (kind < kVdbBody || kind > newest) return kVdbBadRecord;
  }
  VdbStatus status = ParseName(data, size, &at, signature);
  if (status != kVdbOk) return status;
  switch (kind) {
    case kVdbBody: status = ParseBody(data, size, &at, signature); break;
    case kVdbHash:
      status = ParseHash(data, size, &at, signature);
      signature->algorithm = kVdbSha256;
      break;
    case kVdbDigest:
    case kVdbAllow: status = ParseDigest(data, size, &at, signature); break;
    default: status = ParsePatternRecord(data, size, &at, signature); break;
  }
  // Set after the switch because ParseDigest and ParsePatternRecord do not set the kind; digest
  // and allow share one reader and differ only here.
  signature->kind = static_cast<VdbKind>(kind);
  if (status != kVdbOk) return status;
  *offset = at;
  return kVdbOk;
}

}  // namespace

uint32_t VdbCrc32(uint32_t crc, const uint8_t* data, size_t size) {
  // zlib's CRC-32 is this checksum (polynomial 0xEDB88320, inverted before
  // and after), computed several times faster than a loop over tables.
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}

VdbStatus ParseVdbHeader(const uint8_t* data, size_t size, VdbHeader* header) {
  // The magic is compared before any field is read. The fields are stored before the version and
  // date checks, so *header is filled even when those checks fail.
  if (size < kVdbHeaderSize) return kVdbTruncated;
  if (memcmp(data, kVdbMagic, sizeof kVdbMagic) != 0) return kVdbBadMagic;
  header->version = ReadU32(data + 8);
  header->date = ReadU32(data + 12);
  header->time = ReadU32(data + 16);
  header->build = ReadU32(data + 20);
  header->count = ReadU32(data + 24);
  header->checksum = ReadU32(data + 28);
  if (header->version < 1 || header->version > kVdbFormatVersion) return kVdbBadVersion;
  if (!ValidDate(header->date) || !ValidTime(header->time)) return kVdbBadDate;
  return kVdbOk;
}

VdbStatus ParseVdb(const uint8_t* data, size_t size, VdbDatabase* database) {
  *database = VdbDatabase{};
  VdbHeader header;
  VdbStatus status = ParseVdbHeader(data, size, &header);
  if (status != kVdbOk) return status;
  size_t body = size - kVdbHeaderSize;
  // Every record takes at least kVdbMinRecordSize bytes, one more with the kind byte, so body /
  // minRecordSize caps the count. For example, 90 body bytes in version 2 allow at most 9
  // signatures, which keeps the calloc below bounded by the file size.
  size_t minRecordSize = kVdbMinRecordSize + (header.version >= 2 ? 1 : 0);
  if (header.count > body / minRecordSize) return kVdbBadCount;
  // The CRC covers the whole body and is checked before any record is parsed.
  if (VdbCrc32(0, data + kVdbHeaderSize, body) != header.checksum) return kVdbBadChecksum;

  VdbSignature* signatures = nullptr;
  if (header.count != 0) {
    signatures = static_cast<VdbSignature*>(calloc(header.count, sizeof *signatures));
    if (signatures == nullptr) return kVdbNoMemory;
  }
  size_t offset = kVdbHeaderSize;
  // Stops at the first failing record; its status is returned after the array is freed.
  for (uint32_t i = 0; i < header.count && status == kVdbOk; ++i) {
    status = ParseSignature(data, size, header.version, &offset, &signatures[i]);
  }
  // Every byte must belong to a record, so data after the announced count is refused.
  if (status == kVdbOk && offset != size) status = kVdbTrailingBytes;
  if (status != kVdbOk) {
    free(signatures);
    return status;
  }
  // *database is filled only on success; on failure it stays the empty value set at the top.
  database->header = header;
  database->signatures = signatures;
  return kVdbOk;
}

void FreeVdb(VdbDatabase* database) {
  // free of a null array does nothing, and the reset afterwards leaves a null array, so a second
  // FreeVdb call frees nothing.
  free(database->signatures);
  *database = VdbDatabase{};
}

size_t VdbDigestSize(uint8_t algorithm) {
  switch (algorithm) {
    case kVdbMd5: return 16;
    case kVdbSha1: return 20;
    case kVdbSha256: return 32;
  }
  // Unknown algorithm values give 0, which ParseDigest treats as a bad record.
  return 0;
}

bool MatchSignature(const VdbSignature& signature, const uint8_t* data, size_t size) {
  if (signature.kind == kVdbHash) {
    // A hash entry matches only content of exactly its size; the size is checked first, so content
    // of any other size is never hashed.
    if (size != signature.contentSize) return false;
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data, size);
    return memcmp(digest, signature.pattern, sizeof digest) == 0;
  }
  if (signature.kind == kVdbDigest || signature.kind == kVdbAllow) {
    // A contentSize of 0 matches any size. Only patternLength bytes of the selected digest are
    // compared, which is the length the algorithm fixed at parse time.
    if (signature.contentSize != 0 && size != signature.contentSize) return false;
    ContentDigests digests;
    return ComputeDigests(data, size, DigestBit(signature.algorithm), &digests) &&
           memcmp(digests.Of(signature.algorithm), signature.pattern, signature.patternLength) == 0;
  }
  if (signature.kind == kVdbPattern) {
    BodyPattern pattern;
    std::string reason;
    // The pattern text is parsed again on each call; text that does not parse matches nothing.
    if (!ParseBodyPattern(std::string(reinterpret_cast<const char*>(signature.pattern), signature.patternLength),
                          &pattern, &reason)) {
      return false;
    }
    PatternOffset offset{static_cast<PatternOffsetKind>(signature.offsetKind), signature.anchor, signature.window};
    // Both the content's target type and the pattern at its allowed offset must match.
    return ContentIsTarget(signature.target, data, size) && MatchBodyPattern(pattern, offset, data, size);
  }
  if (signature.anchor != kVdbAnywhere) {
    // The check is written as size - anchor to avoid overflow: anchor 10, size 12 and a 3-byte
    // pattern leave 2 bytes, so there is no match.
    return signature.anchor <= size && size - signature.anchor >= signature.patternLength &&
           memcmp(data + signature.anchor, signature.pattern, signature.patternLength) == 0;
  }
  // Empty content never matches an anywhere pattern; memmem searches the whole of data.
  return size != 0 && memmem(data, size, signature.pattern, signature.patternLength) != nullptr;
}

bool AllowedByDatabase(const VdbDatabase& database, const uint8_t* data, size_t size) {
  for (uint32_t i = 0; i < database.header.count; ++i) {
    // One matching allow entry is enough; entries of other kinds are skipped without being
    // matched.
    if (database.signatures[i].kind == kVdbAllow && MatchSignature(database.signatures[i], data, size)) return true;
  }
  return false;
}

const char* VdbStatusText(VdbStatus status) {
  switch (status) {
    case kVdbOk: return "valid";
    case kVdbTruncated: return "truncated";
    case kVdbBadMagic: return "not a signature database";
    case kVdbBadVersion: return "unsupported format version";
    case kVdbBadDate: return "date or time out of range";
    case kVdbBadChecksum: return "checksum mismatch";
    case kVdbBadCount: return "signature count larger than the file";
    case kVdbBadRecord: return "malformed signature";
    case kVdbTrailingBytes: return "bytes after the last signature";
    case kVdbNoMemory: return "out of memory";
  }
  // Reached only for values outside the enumerators.
  return "unknown status";
}
