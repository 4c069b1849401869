// The import of the signature files kept for clamd on arbitrary bytes. The
// first byte picks the kind of file; a container gets a header whose MD5
// fits the rest, so the fuzzer reaches the archive inside it. Whatever the
// import takes must make a valid database.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/engine/content_digest.h"
#include "tools/engine/vdb_format.h"
#include "tools/engine/vdb_writer.h"
#include "tools/vdbtool/clamav_import.h"

namespace {

const char* const kNames[] = {"x.hdb", "x.hsb", "x.hsu", "x.fp", "x.sfp", "x.ndb", "x.ndu", "x.ign2",
                              "x.ldb", "x.mdb", "x.cbc", "x.cvd", "x.cld", "x.cud", "x.bin", "x.ign"};

std::string Md5Hex(const std::string& bytes) {
  ContentDigests digests;
  ComputeDigests(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), DigestBit(kVdbMd5), &digests);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digests.md5) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string kind = ClamavImporter::KindOf(name);
  if ((kind == "cvd" || kind == "cud") && (data[0] & 0x80) != 0) {
    std::string header = "ClamAV-VDB:13 Dec 2026 10-00 +0000:5:1:90:" + Md5Hex(bytes) + ":X:fuzz:1797156000";
    header.resize(512, ' ');
    bytes = header + bytes;
  }
  ClamavImporter importer;
  std::string error;
  // A second file of ignore entries makes the ignore path reachable.
  importer.AddFile("local.ign2", "Name-1\nName-2:0123456789abcdef0123456789abcdef\n", &error);
  if (!importer.AddFile(name, bytes, &error)) return 0;
  VdbSource source;
  ImportReport report;
  importer.Finish(1797156000, &source, &report);
  std::string database = EncodeVdb(source);
  VdbDatabase parsed;
  if (ParseVdb(reinterpret_cast<const uint8_t*>(database.data()), database.size(), &parsed) != kVdbOk) abort();
  FreeVdb(&parsed);
  return 0;
}
