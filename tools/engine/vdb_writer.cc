/*
 * Turns a line-based text source into the binary database described in vdb_format.h, and lists a
 * parsed database back as text. ParseVdbSource reads each line as a signature in NAME KIND form, a
 * 'sig' line, or a date, time or build statement, and fills a VdbSource whose entries hold decoded
 * bytes or pattern text. VdbVersionFor picks the smallest format version that can hold every entry
 * kind, unless the source names one. EncodeVdb writes each entry in that version's record layout
 * before it builds the header, because the header CRC covers the encoded records. ListVdb prints a
 * database's header and then each signature in the KIND word form.
 */
#include "tools/engine/vdb_writer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "tools/engine/body_pattern.h"

namespace {

void PutU32(std::string* out, uint32_t value) {
  // Little-endian: the low byte goes first, from four pushes of value shifted by 0, 8, 16 and 24.
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

void PutU16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value));
  out->push_back(static_cast<char>(value >> 8));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits make one byte, high nibble first, so '0aFF' gives the bytes 0x0a and 0xff. Empty
// or odd-length text is refused, so a decoded pattern is never empty.
bool DecodeHex(const std::string& hex, std::string* out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigit(hex[i]);
    int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// A decimal number without sign; false for anything else or above limit.
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value) {
  // More than 20 digits cannot fit a uint64_t, so longer text is refused before the loop.
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Refuses before result * 10 + digit could exceed limit. With limit 255, '255' passes because
    // 25 is not above (255 - 5) / 10 = 25, while '256' fails because 25 is above (255 - 6) / 10 =
    // 24.
    if (result > (limit - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

bool ValidName(const std::string& name) {
  // Same length and byte range as the reader's name check in vdb_format.cc.
  if (name.empty() || name.size() > kVdbMaxNameLength) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Reads "SIZE DIGEST" of a hash or allow entry.
bool ParseDigestWords(const std::string& place, const std::string& hex, bool allow, VdbEntry* entry,
                      std::string* reason) {
  uint64_t number = 0;
  // '*' leaves number at 0, the any-size value; a written number must be from 1 up to
  // kVdbMaxContentSize.
  if (place != "*" && (!ParseUnsigned(place, kVdbMaxContentSize, &number) || number == 0)) {
    *reason = "the size is '*' or a whole number of bytes above 0";
    return false;
  }
  entry->contentSize = number;
  if (!DecodeHex(hex, &entry->pattern) ||
      (entry->pattern.size() != 16 && entry->pattern.size() != 20 && entry->pattern.size() != 32)) {
    *reason = "a digest is 32 (MD5), 40 (SHA-1) or 64 (SHA-256) hex digits";
    return false;
  }
  // The digest's byte length names its algorithm: 16 is MD5, 20 is SHA-1 and 32 is SHA-256.
  entry->algorithm = entry->pattern.size() == 16 ? kVdbMd5 : entry->pattern.size() == 20 ? kVdbSha1 : kVdbSha256;
  // The SHA-256 of a content of known size keeps the older record.
  entry->kind = allow ? kVdbAllow : entry->algorithm == kVdbSha256 && number != 0 ? kVdbHash : kVdbDigest;
  return true;
}

// Reads "TARGET OFFSET PATTERN" of a pattern signature.
bool ParsePatternWords(const std::string& target, const std::string& place, const std::string& text,
                       VdbEntry* entry, std::string* reason) {
  uint64_t number = 0;
  // Limited to 255 first because the target is stored in one byte, then checked against the
  // supported targets.
  if (!ParseUnsigned(target, 255, &number) || !SupportedTarget(static_cast<uint32_t>(number))) {
    *reason = "the target is one of 0, 1, 5, 6, 9 and 10";
    return false;
  }
  PatternOffset offset;
  if (!ParsePatternOffset(place, &offset)) {
    *reason = "the offset is '*', 'n', 'n,m', 'EOF-n' or 'EOF-n,m'";
    return false;
  }
  BodyPattern pattern;
  // The length is tested first, so over-long text is never parsed; the reason from
  // ParseBodyPattern is replaced only in that case.
  if (text.size() > kVdbMaxPatternTextLength || !ParseBodyPattern(text, &pattern, reason)) {
    if (text.size() > kVdbMaxPatternTextLength) *reason = "a pattern is at most 32768 characters";
    return false;
  }
  entry->kind = kVdbPattern;
  entry->target = static_cast<uint8_t>(number);
  entry->offsetKind = offset.kind;
  entry->anchor = offset.offset;
  entry->window = offset.window;
  // The pattern text is kept as written; EncodeVdb stores it as text, and the reader parses it
  // again.
  entry->pattern = text;
  return true;
}

// Reads "NAME KIND ..." into entry; false with *reason.
bool ParseSignatureWords(std::istringstream& line, VdbEntry* entry, std::string* reason) {
  std::string kind, place, hex, extra, rest;
  // Every kind needs these four words; a pattern signature needs a fifth.
  if (!(line >> entry->name >> kind >> place >> hex)) {
    *reason = "a signature is NAME KIND OFFSET-OR-SIZE HEX";
    return false;
  }
  if (kind == "pattern" && !(line >> extra)) {
    *reason = "a pattern signature is NAME pattern TARGET OFFSET PATTERN";
    return false;
  }
  // Any word after the expected ones makes the line invalid.
  if (line >> rest) {
    *reason = "a signature is NAME KIND OFFSET-OR-SIZE HEX";
    return false;
  }
  if (!ValidName(entry->name)) {
    *reason = "a name is 1 to 63 printable characters";
    return false;
  }
  if (kind == "hash" || kind == "allow") return ParseDigestWords(place, hex, kind == "allow", entry, reason);
  // For pattern lines the words shift: place holds the target, hex holds the offset and extra
  // holds the pattern text.
  if (kind == "pattern") return ParsePatternWords(place, hex, extra, entry, reason);
  uint64_t number = 0;
  entry->kind = kVdbBody;
  if (place == "*") {
    entry->anchor = kVdbAnywhere;
  } else if (ParseUnsigned(place, kVdbAnywhere - 1, &number)) {
    entry->anchor = static_cast<uint32_t>(number);
  } else {
    *reason = "the offset is '*' or a whole number below 4294967295";
    return false;
  }
  // DecodeHex already refuses empty text, so a body pattern is 1 to kVdbMaxPatternLength bytes.
  if (!DecodeHex(hex, &entry->pattern) || entry->pattern.size() > kVdbMaxPatternLength) {
    *reason = "a pattern is 1 to 4096 bytes as pairs of hex digits";
    return false;
  }
  return true;
}

// True when the line is a signature in the NAME KIND ... form (not a
// comment that happens to read like one).
bool IsSignatureLine(const std::string& line) {
  std::istringstream words(line);
  std::string name, kind;
  // A first word starting with '#' makes the line a comment, even when its second word is a kind.
  return (words >> name >> kind) && name[0] != '#' &&
         (kind == "body" || kind == "hash" || kind == "allow" || kind == "pattern");
}

// Reads "sig NAME HEX [@OFFSET]" after its keyword.
bool ParseSignatureLine(std::istringstream& line, VdbEntry* entry) {
  std::string hex;
  // Reads NAME HEX and an optional @OFFSET; entry->anchor is set only when an offset is given.
  if (!(line >> entry->name >> hex)) return false;
  if (!ValidName(entry->name)) return false;
  if (!DecodeHex(hex, &entry->pattern) || entry->pattern.size() > kVdbMaxPatternLength) return false;
  std::string anchor;
  if (line >> anchor) {
    unsigned long offset = 0;
    char extra = 0;
    // sscanf returns 1 only when %c finds nothing after the digits, so '@12x' is refused; the
    // offset must also lie below kVdbAnywhere.
    if (anchor[0] != '@' || sscanf(anchor.c_str() + 1, "%lu%c", &offset, &extra) != 1 ||
        offset >= kVdbAnywhere) {
      return false;
    }
    entry->anchor = static_cast<uint32_t>(offset);
  }
  std::string rest;
  return !(line >> rest);
}

bool ParseStatement(const std::string& keyword, std::istringstream& line, VdbSource* source,
                    unsigned* seen) {
  std::string value;
  unsigned a = 0, b = 0, c = 0;
  char extra = 0;
  if (keyword == "sig") {
    VdbEntry entry;
    if (!ParseSignatureLine(line, &entry)) return false;
    source->entries.push_back(entry);
    return true;
  }
  if (!(line >> value)) return false;
  // The trailing %c refuses extra characters after the value. The date is packed as year << 16 |
  // month << 8 | day, which is the header's layout.
  if (keyword == "date" && sscanf(value.c_str(), "%u-%u-%u%c", &a, &b, &c, &extra) == 3) {
    source->date = a << 16 | b << 8 | c;
    *seen |= 1;
    return a >= 1601 && a <= 5000 && b >= 1 && b <= 12 && c >= 1 && c <= 31;
  }
  if (keyword == "time" && sscanf(value.c_str(), "%u:%u:%u%c", &a, &b, &c, &extra) == 3) {
    source->time = a << 16 | b << 8 | c;
    *seen |= 2;
    // Hour, minute and second pack into bits 16-23, 8-15 and 0-7.
    return a < 24 && b < 60 && c < 60;
  }
  if (keyword == "build" && sscanf(value.c_str(), "%u%c", &a, &extra) == 1) {
    source->build = a;
    *seen |= 4;
    return true;
  }
  // Unknown keywords are errors, and so are known ones whose value does not scan.
  return false;
}

}  // namespace

uint32_t VdbVersionFor(const VdbSource& source) {
  // A version set in the source wins, and its entries are not checked against it.
  if (source.version != 0) return source.version;
  uint32_t version = 1;
  for (const VdbEntry& entry : source.entries) {
    if (entry.kind == kVdbHash) version = std::max(version, 2u);
    // A body entry and a digest entry give 3, a body entry and a hash entry give 2, and body
    // entries alone give 1.
    if (entry.kind > kVdbHash) version = 3;
  }
  return version;
}

std::string EncodeVdb(const VdbSource& source) {
  const uint32_t version = VdbVersionFor(source);
  // Records are encoded first because the header's CRC covers exactly these bytes.
  std::string body;
  for (const VdbEntry& entry : source.entries) {
    // Lengths are capped at what their length fields can hold, so each written length matches the
    // bytes appended after it.
    size_t nameLength = entry.name.size() < 255 ? entry.name.size() : 255;
    // Version 1 has no kind byte, and every entry of version 1 falls through to the body layout at
    // the end of the loop.
    if (version >= 2) body.push_back(static_cast<char>(entry.kind));
    body.push_back(static_cast<char>(nameLength));
    body.append(entry.name, 0, nameLength);
    if (version >= 2 && entry.kind == kVdbHash) {
      // The u64 content size is written as two u32 halves, low half first, which gives the
      // little-endian u64 the reader expects.
      PutU32(&body, static_cast<uint32_t>(entry.contentSize));
      PutU32(&body, static_cast<uint32_t>(entry.contentSize >> 32));
      body.append(entry.pattern, 0, kVdbHashSize);
      continue;
    }
    if (version >= 3 && (entry.kind == kVdbDigest || entry.kind == kVdbAllow)) {
      body.push_back(static_cast<char>(entry.algorithm));
      PutU32(&body, static_cast<uint32_t>(entry.contentSize));
      PutU32(&body, static_cast<uint32_t>(entry.contentSize >> 32));
      body.append(entry.pattern);
      continue;
    }
    if (version >= 3 && entry.kind == kVdbPattern) {
      body.push_back(static_cast<char>(entry.target));
      body.push_back(static_cast<char>(entry.offsetKind));
      PutU32(&body, entry.anchor);
      PutU32(&body, entry.window);
      size_t textLength = std::min<size_t>(entry.pattern.size(), 65535);
      PutU16(&body, static_cast<uint16_t>(textLength));
      body.append(entry.pattern, 0, textLength);
      continue;
    }
    // Body layout, which every entry of version 1 also takes: u32 anchor, u16 length and the
    // pattern bytes.
    size_t patternLength = entry.pattern.size() < 65535 ? entry.pattern.size() : 65535;
    PutU32(&body, entry.anchor);
    PutU16(&body, static_cast<uint16_t>(patternLength));
    body.append(entry.pattern, 0, patternLength);
  }
  std::string out(kVdbMagic, sizeof kVdbMagic);
  PutU32(&out, version);
  PutU32(&out, source.date);
  PutU32(&out, source.time);
  PutU32(&out, source.build);
  // The count is the number of entries encoded above.
  PutU32(&out, static_cast<uint32_t>(source.entries.size()));
  PutU32(&out, VdbCrc32(0, reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  return out + body;
}

bool ParseVdbSource(const std::string& text, VdbSource* source, std::string* error) {
  *source = VdbSource{};
  std::istringstream lines(text);
  std::string line;
  unsigned seen = 0;
  // Lines are numbered from 1 for the error messages.
  for (unsigned number = 1; std::getline(lines, line); ++number) {
    std::istringstream words(line);
    // Signature lines are tried before statements, so a line such as 'date body * 00' is a
    // signature named date.
    if (IsSignatureLine(line)) {
      VdbEntry entry;
      std::string reason;
      if (!ParseSignatureWords(words, &entry, &reason)) {
        *error = "line " + std::to_string(number) + ": cannot read \"" + line + "\": " + reason;
        return false;
      }
      source->entries.push_back(entry);
      continue;
    }
    std::string keyword;
    // Blank lines and lines whose first word starts with '#' are skipped.
    if (!(words >> keyword) || keyword[0] == '#') continue;
    if (!ParseStatement(keyword, words, source, &seen)) {
      *error = "line " + std::to_string(number) + ": cannot read \"" + line + "\"";
      return false;
    }
  }
  // Each of date, time and build sets one bit in seen, and all three together make 7.
  if (seen != 7) {
    *error = "date, time and build must all be given";
    return false;
  }
  return true;
}

std::string ListVdb(const VdbDatabase& database) {
  const VdbHeader& header = database.header;
  char line[160];
  // The packed date and time are split back into fields: the year is the upper 16 bits, and month,
  // day, hour, minute and second take one byte each.
  snprintf(line, sizeof line,
           "format %" PRIu32 ", date %04" PRIu32 "-%02" PRIu32 "-%02" PRIu32 " %02" PRIu32 ":%02" PRIu32
           ":%02" PRIu32 " UTC, build %" PRIu32 ", %" PRIu32 " signatures\n",
           header.version, header.date >> 16, header.date >> 8 & 0xFF, header.date & 0xFF, header.time >> 16 & 0xFF,
           header.time >> 8 & 0xFF, header.time & 0xFF, header.build, header.count);
  std::string out = line;
  static const char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < header.count; ++i) {
    const VdbSignature& signature = database.signatures[i];
    out.append(signature.name, signature.nameLength);
    // Pattern signatures print the target, the offset as FormatPatternOffset writes it, and the
    // raw pattern text.
    if (signature.kind == kVdbPattern) {
      PatternOffset offset{static_cast<PatternOffsetKind>(signature.offsetKind), signature.anchor, signature.window};
      out += " pattern " + std::to_string(signature.target) + " " + FormatPatternOffset(offset) + " ";
      out.append(reinterpret_cast<const char*>(signature.pattern), signature.patternLength);
      out.push_back('\n');
      continue;
    }
    if (signature.kind != kVdbBody) {
      // Every kind except body, pattern and allow prints as hash, with '*' for a size of 0;
      // ParseDigestWords maps the word hash to a hash or a digest entry by digest length and size.
      out += signature.kind == kVdbAllow ? " allow " : " hash ";
      out += signature.contentSize == 0 ? "*" : std::to_string(signature.contentSize);
      out += " ";
    } else {
      out += " body ";
      out += signature.anchor == kVdbAnywhere ? "*" : std::to_string(signature.anchor);
      out += " ";
    }
    // Each byte prints as two lowercase hex digits, high nibble first.
    for (size_t k = 0; k < signature.patternLength; ++k) {
      out.push_back(kDigits[signature.pattern[k] >> 4]);
      out.push_back(kDigits[signature.pattern[k] & 0xF]);
    }
    out.push_back('\n');
  }
  return out;
}
