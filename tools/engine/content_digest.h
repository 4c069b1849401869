// The digests hash signatures and allow entries compare: MD5, SHA-1 and
// SHA-256 of a whole content, as many of them as asked for in one pass over
// its bytes.
//
// Thread safety: the functions share no state.
#ifndef SENTAUR_TOOLS_ENGINE_CONTENT_DIGEST_H_
#define SENTAUR_TOOLS_ENGINE_CONTENT_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/engine/vdb_format.h"

struct ContentDigests {
  uint8_t md5[16];
  uint8_t sha1[20];
  uint8_t sha256[32];
  unsigned computed = 0;  // bit (1 << algorithm) per digest filled in

  // The digest of algorithm, or null when it was not computed.
  const uint8_t* Of(uint8_t algorithm) const;
};

// The bit of an algorithm in a set of them.
constexpr unsigned DigestBit(uint8_t algorithm) { return 1u << algorithm; }

// Computes the digests whose bits are set in wanted (VdbAlgorithm bits),
// reading data once. False when the digest library fails (out of memory).
bool ComputeDigests(const uint8_t* data, size_t size, unsigned wanted, ContentDigests* digests);

// The digest of algorithm over bytes in lower-case hex, as signature files
// write it; empty when the digest library fails.
std::string DigestHex(const std::string& bytes, uint8_t algorithm);

#endif  // SENTAUR_TOOLS_ENGINE_CONTENT_DIGEST_H_
