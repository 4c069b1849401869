// Runs both UTF-8 cleaning variants on copies of the input and aborts when
// they differ in the returned length or in any byte of the buffer. The first
// input byte chooses where the copy starts relative to a 32-byte boundary;
// each copy ends right at its terminator, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/clean_utf8.h"

namespace {

// A zero-terminated copy of text placed offset bytes after a 32-byte
// boundary, in a block of exactly the size it needs.
char* PlacedCopy(const uint8_t* text, size_t size, size_t offset, void** block) {
  if (posix_memalign(block, 32, offset + size + 1) != 0) std::abort();
  char* copy = static_cast<char*>(*block) + offset;
  if (size != 0) std::memcpy(copy, text, size);
  copy[size] = 0;
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t offset = data[0] % 32;
  ++data;
  --size;
  void* bytesBlock = nullptr;
  void* fastBlock = nullptr;
  char* bytes = PlacedCopy(data, size, offset, &bytesBlock);
  char* fast = PlacedCopy(data, size, offset, &fastBlock);
  size_t bytesLength = CleanUtf8Bytes(bytes);
  size_t fastLength = CpuHasAvx2() ? CleanUtf8Avx2(fast) : CleanUtf8(fast);
  if (bytesLength != fastLength || std::memcmp(bytes, fast, size + 1) != 0) std::abort();
  // The cleaned text is clean: a second pass keeps it as it is.
  if (CleanUtf8Bytes(bytes) != bytesLength) std::abort();
  std::free(bytesBlock);
  std::free(fastBlock);
  return 0;
}
