// Archives made in memory for the tests with libarchive's writer, so no test
// needs an archive from outside.
#ifndef SENTAUR_TESTS_ENGINE_ARCHIVE_BUILDER_H_
#define SENTAUR_TESTS_ENGINE_ARCHIVE_BUILDER_H_

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace archive_builder {

struct Member {
  std::string name;
  std::string data;
};

// format: "zip", "tar", "7z", "raw" (one member, no name: a bare
// compressed stream) or another name libarchive's writer knows ("cpio",
// "iso9660" ...); filter: "" or libarchive filter names joined by ','
// ("gzip", "bzip2", "xz", "zstd", "gzip,uuencode" ...); options and passphrase as libarchive's
// writer takes them.
inline std::string Make(const std::string& format, const std::string& filter, const std::vector<Member>& members,
                        const char* options = nullptr, const char* passphrase = nullptr) {
  std::string out;
  archive* a = archive_write_new();
  int status = format == "zip"   ? archive_write_set_format_zip(a)
               : format == "7z"  ? archive_write_set_format_7zip(a)
               : format == "raw" ? archive_write_set_format_raw(a)
               : format == "tar" ? archive_write_set_format_pax_restricted(a)
                                 : archive_write_set_format_by_name(a, format.c_str());
  // Several filters, comma-separated, apply in that order from the format out.
  for (size_t start = 0; status == ARCHIVE_OK && start < filter.size();) {
    const size_t comma = std::min(filter.find(',', start), filter.size());
    status = archive_write_add_filter_by_name(a, filter.substr(start, comma - start).c_str());
    start = comma + 1;
  }
  if (status == ARCHIVE_OK && options != nullptr) status = archive_write_set_options(a, options);
  if (status == ARCHIVE_OK && passphrase != nullptr) status = archive_write_set_passphrase(a, passphrase);
  if (status == ARCHIVE_OK) status = archive_write_set_bytes_in_last_block(a, 1);
  auto append = [](archive*, void* context, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(context)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  if (status == ARCHIVE_OK) status = archive_write_open(a, &out, nullptr, append, nullptr);
  for (const Member& member : members) {
    if (status != ARCHIVE_OK) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    status = archive_write_header(a, entry);
    archive_entry_free(entry);
    if (status == ARCHIVE_OK &&
        archive_write_data(a, member.data.data(), member.data.size()) != static_cast<la_ssize_t>(member.data.size())) {
      status = ARCHIVE_FATAL;
    }
  }
  std::string error = status != ARCHIVE_OK && archive_error_string(a) != nullptr ? archive_error_string(a) : "";
  if (archive_write_close(a) != ARCHIVE_OK && status == ARCHIVE_OK) status = ARCHIVE_FATAL;
  archive_write_free(a);
  if (status != ARCHIVE_OK) throw std::runtime_error("cannot build the " + format + " archive: " + error);
  return out;
}

inline std::string Zip(const std::vector<Member>& members) { return Make("zip", "", members); }

// A zip of members whose first one claims the compression method given
// (9 deflate64, 6 implode ...) in its local and central headers; its data
// stays as the writer made it.
inline std::string ZipWithFirstMethod(const std::vector<Member>& members, uint16_t method) {
  std::string zip = Zip(members);
  const size_t central = zip.find(std::string("PK\x01\x02", 4));
  if (zip.compare(0, 4, "PK\x03\x04") != 0 || central == std::string::npos) {
    throw std::runtime_error("cannot find the zip's first headers");
  }
  for (size_t at : {size_t{8}, central + 10}) {
    zip[at] = static_cast<char>(method & 0xFF);
    zip[at + 1] = static_cast<char>(method >> 8);
  }
  return zip;
}
inline std::string Compressed(const std::string& filter, const std::string& data) {
  return Make("raw", filter, {{"data", data}});
}

namespace detail {
inline void Put(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
}  // namespace detail

// A cabinet of one folder stored without compression (libarchive writes no
// cabinets); members together below 32 KiB.
inline std::string Cab(const std::vector<Member>& members) {
  using detail::Put;
  std::string files, data;
  for (const Member& member : members) {
    Put(&files, member.data.size(), 4);
    Put(&files, data.size(), 4);  // offset in the folder
    Put(&files, 0, 2);            // folder 0
    Put(&files, 0x5A21, 2);       // date 2025-01-01
    Put(&files, 0, 2);            // time
    Put(&files, 0x20, 2);         // archive attribute
    files += member.name;
    files.push_back('\0');
    data += member.data;
  }
  if (data.size() > 32768) throw std::runtime_error("cabinet members too large");
  const size_t filesAt = 36 + 8;
  const size_t dataAt = filesAt + files.size();
  std::string out = "MSCF";
  Put(&out, 0, 4);
  Put(&out, dataAt + 8 + data.size(), 4);  // cabinet size
  Put(&out, 0, 4);
  Put(&out, filesAt, 4);
  Put(&out, 0, 4);
  out.push_back(3);  // version 1.3
  out.push_back(1);
  Put(&out, 1, 2);  // folders
  Put(&out, members.size(), 2);
  Put(&out, 0, 2);  // flags
  Put(&out, 0, 2);  // set
  Put(&out, 0, 2);  // index in set
  Put(&out, dataAt, 4);  // the folder: its first data block, one block, stored
  Put(&out, 1, 2);
  Put(&out, 0, 2);
  out += files;
  Put(&out, 0, 4);  // no checksum
  Put(&out, data.size(), 2);
  Put(&out, data.size(), 2);
  return out + data;
}

// An LHA archive of members stored (-lh0-) with level 0 headers (no writer
// is at hand for LHA).
inline std::string Lha(const std::vector<Member>& members) {
  using detail::Put;
  auto crc16 = [](const std::string& data) {
    unsigned crc = 0;
    for (unsigned char c : data) {
      crc ^= c;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
  };
  std::string out;
  for (const Member& member : members) {
    std::string header = "-lh0-";
    Put(&header, member.data.size(), 4);  // packed
    Put(&header, member.data.size(), 4);  // original
    Put(&header, 0x5A210000, 4);          // MS-DOS time
    header.push_back(0x20);               // attribute
    header.push_back(0);                  // level 0
    header.push_back(static_cast<char>(member.name.size()));
    header += member.name;
    Put(&header, crc16(member.data), 2);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    out.push_back(static_cast<char>(header.size()));
    out.push_back(static_cast<char>(sum & 0xFF));
    out += header + member.data;
  }
  out.push_back('\0');
  return out;
}

}  // namespace archive_builder

#endif  // SENTAUR_TESTS_ENGINE_ARCHIVE_BUILDER_H_
