#include "tools/engine/vdb_writer.h"

#include <cstdio>
#include <sstream>

namespace {

void PutU32(std::string* out, uint32_t value) {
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

// Reads "sig NAME HEX [@OFFSET]" after its keyword.
bool ParseSignatureLine(std::istringstream& line, VdbEntry* entry) {
  std::string hex;
  if (!(line >> entry->name >> hex)) return false;
  if (entry->name.size() > kVdbMaxNameLength) return false;
  if (!DecodeHex(hex, &entry->pattern) || entry->pattern.size() > kVdbMaxPatternLength) return false;
  std::string anchor;
  if (line >> anchor) {
    unsigned long offset = 0;
    char extra = 0;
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
  if (keyword == "date" && sscanf(value.c_str(), "%u-%u-%u%c", &a, &b, &c, &extra) == 3) {
    source->date = a << 16 | b << 8 | c;
    *seen |= 1;
    return a >= 1601 && a <= 5000 && b >= 1 && b <= 12 && c >= 1 && c <= 31;
  }
  if (keyword == "time" && sscanf(value.c_str(), "%u:%u:%u%c", &a, &b, &c, &extra) == 3) {
    source->time = a << 16 | b << 8 | c;
    *seen |= 2;
    return a < 24 && b < 60 && c < 60;
  }
  if (keyword == "build" && sscanf(value.c_str(), "%u%c", &a, &extra) == 1) {
    source->build = a;
    *seen |= 4;
    return true;
  }
  return false;
}

}  // namespace

std::string EncodeVdb(const VdbSource& source) {
  std::string body;
  for (const VdbEntry& entry : source.entries) {
    size_t nameLength = entry.name.size() < 255 ? entry.name.size() : 255;
    size_t patternLength = entry.pattern.size() < 65535 ? entry.pattern.size() : 65535;
    body.push_back(static_cast<char>(nameLength));
    body.append(entry.name, 0, nameLength);
    PutU32(&body, entry.anchor);
    PutU16(&body, static_cast<uint16_t>(patternLength));
    body.append(entry.pattern, 0, patternLength);
  }
  std::string out(kVdbMagic, sizeof kVdbMagic);
  PutU32(&out, kVdbFormatVersion);
  PutU32(&out, source.date);
  PutU32(&out, source.time);
  PutU32(&out, source.build);
  PutU32(&out, static_cast<uint32_t>(source.entries.size()));
  PutU32(&out, VdbCrc32(0, reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  return out + body;
}

bool ParseVdbSource(const std::string& text, VdbSource* source, std::string* error) {
  *source = VdbSource{};
  std::istringstream lines(text);
  std::string line;
  unsigned seen = 0;
  for (unsigned number = 1; std::getline(lines, line); ++number) {
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword) || keyword[0] == '#') continue;
    if (!ParseStatement(keyword, words, source, &seen)) {
      *error = "line " + std::to_string(number) + ": cannot read \"" + line + "\"";
      return false;
    }
  }
  if (seen != 7) {
    *error = "date, time and build must all be given";
    return false;
  }
  return true;
}
