/*
 * Scans backward from the last offset where the 22-byte record fits, so the record nearest the end
 * wins, then lets an in-bounds zip64 record named by a locator override the plain record's
 * little-endian fields.
 */
#include "tools/engine/zip_end.h"

#include <cstring>

namespace {

uint64_t ReadLe(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

bool FindZipEnd(const uint8_t* data, size_t size, ZipEnd* end) {
  constexpr size_t kEndSize = 22;
  constexpr size_t kLocatorSize = 20;
  constexpr size_t kEnd64Size = 56;
  if (data == nullptr || size < kEndSize) return false;
  const bool startsAsZip = memcmp(data, "PK\x03\x04", 4) == 0;
  // The record starts no more than 0xFFFF comment bytes before the last possible spot: for size
  // 70000 the scan runs from 69978 down to 4443.
  const size_t lowest = size - kEndSize > 0xFFFF ? size - kEndSize - 0xFFFF : 0;
  for (size_t at = size - kEndSize + 1; at-- > lowest;) {
    if (memcmp(data + at, "PK\x05\x06", 4) != 0) continue;
    // Unless data opens with a local header, the stated comment length at offset 20 must end the
    // record exactly at size.
    if (!startsAsZip && at + kEndSize + ReadLe(data + at + 20, 2) != size) continue;
    end->entries = ReadLe(data + at + 10, 2);
    end->directorySize = ReadLe(data + at + 12, 4);
    end->directoryOffset = ReadLe(data + at + 16, 4);
    end->directoryEnd = at;
    if (at >= kLocatorSize && memcmp(data + at - kLocatorSize, "PK\x06\x07", 4) == 0) {
      const uint64_t end64 = ReadLe(data + at - kLocatorSize + 8, 8);
      if (size >= kEnd64Size && end64 <= size - kEnd64Size && memcmp(data + end64, "PK\x06\x06", 4) == 0) {
        end->entries = ReadLe(data + end64 + 32, 8);
        end->directorySize = ReadLe(data + end64 + 40, 8);
        end->directoryOffset = ReadLe(data + end64 + 48, 8);
        end->directoryEnd = static_cast<size_t>(end64);
      }
    }
    return true;
  }
  return false;
}
