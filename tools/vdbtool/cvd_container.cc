/*
 * Turns the bytes of a signature container into its header and its database members.
 * ReadCvdContainer first parses the 512-byte header with ParseCvdHeader and compares the header's
 * MD5 with the payload's. It then gunzips the payload unless it is already a plain tar. ReadTar
 * splits the tar into members, and CheckInfo holds them to the .info list and drops the members
 * that are not databases. Each step stops at its first problem and leaves the reason in *error.
 */
#include "tools/vdbtool/cvd_container.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <sstream>

#include "tools/engine/content_digest.h"
#include "tools/vdbtool/signature_fields.h"

namespace {

// Tar headers and member data both take whole 512-byte blocks.
constexpr size_t kTarBlock = 512;

// Inflates a gzip stream of at most kMaxContainerPayload bytes.
bool Gunzip(const char* data, size_t size, std::string* out, std::string* error) {
  z_stream stream = {};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper rather than a bare zlib stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    *error = "cannot start decompressing";
    return false;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  // avail_in is 32 bits wide, so larger input is handed over in pieces, and fed counts the bytes
  // handed over so far.
  stream.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
  size_t fed = stream.avail_in;
  out->clear();
  char buffer[1 << 16];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // zlib moves next_in on by itself, so a refill only has to set avail_in to the size of the
    // next piece.
    if (stream.avail_in == 0 && fed < size) {
      stream.avail_in = static_cast<uInt>(std::min<size_t>(size - fed, UINT32_MAX));
      fed += stream.avail_in;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    // Input used up before the stream's end gives Z_BUF_ERROR: cut short.
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    // Each pass keeps only what inflate wrote into the 64 KiB buffer, which may be less than the
    // whole buffer.
    out->append(buffer, sizeof buffer - stream.avail_out);
    // The size is checked after each append, so output can pass the limit by up to one buffer
    // before it is refused.
    if (out->size() > kMaxContainerPayload) {
      inflateEnd(&stream);
      *error = "the unpacked archive is larger than 1 GiB";
      return false;
    }
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) {
    *error = "the compressed archive is damaged or cut short";
    return false;
  }
  return true;
}

// Reads a tar number field: optional leading blanks, octal digits, then only blanks or NULs up to
// length. For "0000644\0" the value is 6*64+4*8+4 = 420. A field with no digits, with any other
// character, or too large for 64 bits gives false.
bool ReadOctal(const char* field, size_t length, uint64_t* value) {
  *value = 0;
  size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  size_t digits = 0;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Above UINT64_MAX >> 3, the next shift by three would lose high bits.
    if (*value > (UINT64_MAX >> 3)) return false;
    *value = *value << 3 | static_cast<uint64_t>(field[i] - '0');
  }
  for (; i < length; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return false;
  }
  return digits != 0;
}

// Reads one member per header block: the name ends at the first NUL within 100 bytes, the size is
// at offset 124 and the type flag is at offset 156. Reading stops successfully at a block that
// starts with NUL or exactly at the end of the data.
bool ReadTar(const std::string& tar, std::vector<ContainerMember>* members, std::string* error) {
  size_t at = 0;
  while (true) {
    // at never passes tar.size(), so this subtraction cannot wrap.
    if (tar.size() - at < kTarBlock) {
      if (at == tar.size()) return true;  // no end blocks: what is there is whole
      *error = "the archive is cut short";
      return false;
    }
    const char* block = tar.data() + at;
    if (block[0] == '\0') return true;
    std::string name(block, strnlen(block, 100));
    uint64_t size = 0;
    if (!ReadOctal(block + 124, 12, &size)) {
      *error = "an archive member has no readable size";
      return false;
    }
    char type = block[156];
    // A type of '0' or NUL is a regular file, so links, folders and names with a path are refused.
    if ((type != '0' && type != '\0') || name.find('/') != std::string::npos || name.empty()) {
      *error = "the archive holds something other than plain files (\"" + name + "\")";
      return false;
    }
    at += kTarBlock;
    if (size > tar.size() - at) {
      *error = "the archive member \"" + name + "\" is cut short";
      return false;
    }
    members->push_back({name, tar.substr(at, size)});
    // Data is padded to whole blocks, so a 1000-byte member moves at on by 1024.
    at += (size + kTarBlock - 1) / kTarBlock * kTarBlock;
    // When the last member's padding is missing, at lands on the end, and the next pass takes that
    // as a whole archive.
    if (at > tar.size()) at = tar.size();
  }
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Holds the members to the .info list, when there is one, and removes the
// members that are not databases.
bool CheckInfo(const CvdHeader& header, std::vector<ContainerMember>* members, std::string* error) {
  // If several members end in .info, the last one is used.
  const ContainerMember* info = nullptr;
  for (const ContainerMember& member : *members) {
    if (EndsWith(member.name, ".info")) info = &member;
  }
  std::map<std::string, std::pair<uint64_t, std::string>> listed;
  if (info != nullptr) {
    std::istringstream lines(info->bytes);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      // The first line has the header's form, and its third field must equal the header's version.
      if (first) {
        std::vector<std::string> fields = Split(line, ':');
        uint64_t version = 0;
        if (fields.size() < 3 || fields[0] != "ClamAV-VDB" || !ParseDecimal(fields[2], UINT32_MAX, &version) ||
            version != header.version) {
          *error = "the .info member does not repeat the header's version";
          return false;
        }
        first = false;
        continue;
      }
      // Blank lines and the DSIG line do not name members.
      if (line.empty() || line.compare(0, 5, "DSIG:") == 0) continue;
      std::vector<std::string> fields = Split(line, ':');
      uint64_t size = 0;
      if (fields.size() != 3 || !ParseDecimal(fields[1], UINT64_MAX >> 1, &size)) {
        *error = "the .info member has an unreadable line";
        return false;
      }
      // Each remaining line is name:size:SHA-256 hex; when a name is listed twice, its last entry
      // wins.
      listed[fields[0]] = {size, fields[2]};
    }
  }
  std::vector<ContainerMember> databases;
  for (ContainerMember& member : *members) {
    // COPYING and .info members are dropped without being looked up in the list.
    if (member.name == "COPYING" || EndsWith(member.name, ".info")) continue;
    if (info != nullptr) {
      auto entry = listed.find(member.name);
      // Each kept member must be listed with its exact size and digest, but listed names with no
      // member are never looked for.
      if (entry == listed.end() || entry->second.first != member.bytes.size() ||
          entry->second.second != DigestHex(member.bytes, kVdbSha256)) {
        *error = "the member \"" + member.name + "\" is not the one the .info list names";
        return false;
      }
    }
    databases.push_back(std::move(member));
  }
  *members = std::move(databases);
  return true;
}

}  // namespace

bool ParseCvdHeader(const std::string& bytes, CvdHeader* header, std::string* error) {
  *header = CvdHeader{};
  if (bytes.size() < kCvdHeaderSize) {
    *error = "shorter than a container header";
    return false;
  }
  std::string text = bytes.substr(0, kCvdHeaderSize);
  // Only the first 512 bytes count: the text stops at the first CR or LF, and trailing blanks are
  // removed before splitting on ':'.
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::vector<std::string> fields = Split(text, ':');
  uint64_t version = 0, count = 0, level = 0, time = 0;
  // At least eight fields are needed; a ninth, when there is one, is the build time, and any
  // fields after it are ignored.
  if (fields.size() < 8 || fields[0] != "ClamAV-VDB") {
    *error = "not a signature container";
    return false;
  }
  // The UINT32_MAX limits mean the casts below lose nothing.
  if (!ParseDecimal(fields[2], UINT32_MAX, &version) || !ParseDecimal(fields[3], UINT32_MAX, &count) ||
      !ParseDecimal(fields[4], UINT32_MAX, &level) ||
      (fields.size() > 8 && !ParseDecimal(fields[8], INT64_MAX, &time))) {
    *error = "the container header has a field that is not a number";
    return false;
  }
  header->builtText = fields[1];
  header->version = static_cast<uint32_t>(version);
  header->signatureCount = static_cast<uint32_t>(count);
  header->level = static_cast<uint32_t>(level);
  // The MD5 is kept as written, and ReadCvdContainer lowercases a copy to compare it.
  header->md5 = fields[5];
  header->hasBuildTime = fields.size() > 8;
  header->buildTime = static_cast<int64_t>(time);
  return true;
}

bool ReadCvdContainer(const std::string& bytes, bool strictMd5, CvdHeader* header,
                      std::vector<ContainerMember>* members, bool* md5Matches, std::string* error) {
  members->clear();
  if (!ParseCvdHeader(bytes, header, error)) return false;
  // The MD5 covers every byte after the header.
  const std::string payload = bytes.substr(kCvdHeaderSize);
  std::string lower = header->md5;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  *md5Matches = lower == DigestHex(payload, kVdbMd5);
  if (strictMd5 && !*md5Matches) {
    *error = "the MD5 in the header is not that of the content";
    return false;
  }
  std::string tar;
  // A payload that starts with COPYING is taken as an uncompressed tar whose first member is
  // COPYING; any other payload must be gzip.
  if (payload.compare(0, 7, "COPYING") == 0) {
    tar = payload;
  } else if (!Gunzip(payload.data(), payload.size(), &tar, error)) {
    return false;
  }
  // CheckInfo runs only when the whole tar was read.
  return ReadTar(tar, members, error) && CheckInfo(*header, members, error);
}
