// Archives made in memory for the tests with libarchive's writer, so no test
// needs an archive from outside.
#ifndef SENTAUR_TESTS_ENGINE_ARCHIVE_BUILDER_H_
#define SENTAUR_TESTS_ENGINE_ARCHIVE_BUILDER_H_

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace archive_builder {

struct Member {
  std::string name;
  std::string data;
};

// format: "zip", "tar", "7z" or "raw" (one member, no name: a bare
// compressed stream); filter: "" or a libarchive filter name ("gzip",
// "bzip2", "xz"); options and passphrase as libarchive's writer takes them.
inline std::string Make(const std::string& format, const std::string& filter, const std::vector<Member>& members,
                        const char* options = nullptr, const char* passphrase = nullptr) {
  std::string out;
  archive* a = archive_write_new();
  int status = format == "zip"   ? archive_write_set_format_zip(a)
               : format == "7z"  ? archive_write_set_format_7zip(a)
               : format == "raw" ? archive_write_set_format_raw(a)
                                 : archive_write_set_format_pax_restricted(a);
  if (status == ARCHIVE_OK && !filter.empty()) status = archive_write_add_filter_by_name(a, filter.c_str());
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

}  // namespace archive_builder

#endif  // SENTAUR_TESTS_ENGINE_ARCHIVE_BUILDER_H_
