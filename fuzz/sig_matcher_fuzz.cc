// The reference engine's compiled matcher against the simple rule of
// vdb_format.h: the input describes a few signatures and the content they
// are matched against, and both must report the same signatures.
//
// Input: a count byte, then per signature a control byte (bits 0-1 the
// kind: 0 hash, 1 anchored body, else body anywhere; the upper bits the
// anchor), a length byte and the pattern; the rest is the content. A hash
// signature takes the content's own SHA-256 when the length byte is even,
// so hits are common.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/engine/sig_matcher.h"
#include "tools/engine/vdb_format.h"
#include "tools/engine/vdb_writer.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  bool Take(size_t count, const uint8_t** out) {
    if (size < count) return false;
    *out = data;
    data += count;
    size -= count;
    return true;
  }
};

std::vector<uint32_t> Sorted(std::vector<uint32_t> indices) {
  std::sort(indices.begin(), indices.end());
  return indices;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input = {data, size};
  const uint8_t* count;
  if (!input.Take(1, &count)) return 0;
  struct Raw {
    uint8_t control;
    uint8_t length;
    const uint8_t* pattern;
  };
  std::vector<Raw> raws;
  for (int i = 0; i < *count % 32; ++i) {
    const uint8_t* head;
    const uint8_t* pattern;
    if (!input.Take(2, &head) || !input.Take(head[1] % 16 + 1, &pattern)) break;
    raws.push_back({head[0], head[1], pattern});
  }
  const std::string content(reinterpret_cast<const char*>(input.data), input.size);

  VdbSource source;
  source.date = 2025u << 16 | 1u << 8 | 15u;
  for (const Raw& raw : raws) {
    VdbEntry entry;
    entry.name = "S" + std::to_string(source.entries.size());
    size_t length = raw.length % 16 + 1;
    entry.pattern.assign(reinterpret_cast<const char*>(raw.pattern), length);
    switch (raw.control & 3) {
      case 0: {
        if (content.empty()) continue;
        entry.kind = kVdbHash;
        entry.contentSize = content.size() + (raw.control >> 2 & 1);
        entry.pattern.resize(crypto_hash_sha256_BYTES);
        if (raw.length % 2 == 0) {
          crypto_hash_sha256(reinterpret_cast<unsigned char*>(entry.pattern.data()), input.data, input.size);
        }
        break;
      }
      case 1: entry.anchor = raw.control >> 2; break;
      default: break;
    }
    source.entries.push_back(entry);
  }
  const std::string bytes = EncodeVdb(source);
  VdbDatabase database;
  if (ParseVdb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &database) != kVdbOk) abort();

  std::vector<uint32_t> expected;
  MatchEverySignature(database, input.data, input.size, [&](uint32_t index) {
    expected.push_back(index);
    return true;
  });
  std::unique_ptr<SignatureMatcher> matcher;
  if (SignatureMatcher::Compile(database, &matcher) != kE7Ok) abort();
  if (*count & 0x80) {
    // Half of the inputs go through the stored form.
    std::string stored;
    if (!matcher->Store(&stored)) abort();
    matcher.reset();
    if (!SignatureMatcher::Load(database, reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), &matcher)) {
      abort();
    }
  }
  std::vector<uint32_t> found;
  matcher->Scan(input.data, input.size, [&](uint32_t index) {
    found.push_back(index);
    return true;
  });
  if (Sorted(found) != expected) abort();
  matcher.reset();
  FreeVdb(&database);
  return 0;
}
