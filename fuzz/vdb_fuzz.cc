// The reference engine's signature database parser on arbitrary bytes. Half
// of the inputs get a matching checksum written into their header, so the
// fuzzer reaches the signature records behind it; every signature parsed is
// then matched against the input itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/engine/vdb_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= kVdbHeaderSize && (data[size - 1] & 1) != 0) {
    uint32_t crc = VdbCrc32(0, bytes.data() + kVdbHeaderSize, size - kVdbHeaderSize);
    for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  VdbDatabase database;
  if (ParseVdb(bytes.data(), bytes.size(), &database) != kVdbOk) return 0;
  for (uint32_t i = 0; i < database.header.count; ++i) {
    MatchSignature(database.signatures[i], data, size);
  }
  FreeVdb(&database);
  return 0;
}
