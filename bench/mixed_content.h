// Content and signature sets for the scanning benchmarks, made from fixed
// seeds, so figures of different benchmarks describe the same bytes.
//
// Content: blocks of 4 KiB of log text, random bytes, zero runs and small
// binary records. Signatures: random byte patterns of 8 to 32 bytes, every
// hundredth anchored at an offset below 4096.
#ifndef SENTAUR_BENCH_MIXED_CONTENT_H_
#define SENTAUR_BENCH_MIXED_CONTENT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/engine/vdb_writer.h"

inline uint64_t NextRandom(uint64_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  return *state;
}

inline std::string RandomBytes(size_t length, uint64_t* state) {
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(NextRandom(state));
  return bytes;
}

inline std::string MakeMixedContent(size_t size) {
  static const char* const kWords[] = {"scan ", "request ", "engine ", "GET /index.html ", "clean\n",
                                       "<html><body>", "MZ", "PK\x03\x04", "\x7f" "ELF", "archive "};
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::string content;
  content.reserve(size + 4096);
  while (content.size() < size) {
    size_t start = content.size();
    switch (NextRandom(&state) % 4) {
      case 0:
        while (content.size() - start < 4096) content += kWords[NextRandom(&state) % 10];
        break;
      case 1: content += RandomBytes(4096, &state); break;
      case 2: content.append(4096, '\0'); break;
      default:
        while (content.size() - start < 4096) {
          uint32_t record[4] = {0x1000, static_cast<uint32_t>(NextRandom(&state) % 256), 0, 0xFFFFFFFF};
          content.append(reinterpret_cast<const char*>(record), sizeof record);
        }
    }
  }
  content.resize(size);
  return content;
}

// count signatures named Bench-<i>.
inline VdbSource MakeSignatureSource(size_t count) {
  uint64_t state = 0xD1B54A32D192ED03ULL ^ count;
  VdbSource source;
  source.date = 2025u << 16 | 1u << 8 | 15u;
  source.build = 1;
  for (size_t i = 0; i < count; ++i) {
    VdbEntry entry;
    entry.name = "Bench-" + std::to_string(i);
    entry.pattern = RandomBytes(8 + NextRandom(&state) % 25, &state);
    if (i % 100 == 99) entry.anchor = static_cast<uint32_t>(NextRandom(&state) % 4096);
    source.entries.push_back(entry);
  }
  return source;
}

// The first signature of source (never an anchored one) written into the
// last 4 KiB of content: a scan that stops at its first detection still
// reads nearly all of the content, and one that misses it shows.
inline void PlantSignatureAtEnd(const VdbSource& source, std::string* content) {
  const std::string& pattern = source.entries.front().pattern;
  content->replace(content->size() - 4096, pattern.size(), pattern);
}

#endif  // SENTAUR_BENCH_MIXED_CONTENT_H_
