/*
 * Computes MD5, SHA-1 and SHA-256 through OpenSSL's EVP interface: ComputeDigests opens one
 * context per wanted algorithm, feeds each the same slice before moving on, and finishes each into
 * its ContentDigests field, marking it in computed; Of and DigestHex read results back only
 * through that mask.
 */
#include "tools/engine/content_digest.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {

// The content goes through the digests in slices that stay in the cache
// between them.
constexpr size_t kSlice = 64 * 1024;

const EVP_MD* Method(uint8_t algorithm) {
  switch (algorithm) {
    case kVdbMd5: return EVP_md5();
    case kVdbSha1: return EVP_sha1();
    case kVdbSha256: return EVP_sha256();
  }
  return nullptr;
}

}  // namespace

const uint8_t* ContentDigests::Of(uint8_t algorithm) const {
  if ((computed & DigestBit(algorithm)) == 0) return nullptr;
  switch (algorithm) {
    case kVdbMd5: return md5;
    case kVdbSha1: return sha1;
    case kVdbSha256: return sha256;
  }
  return nullptr;
}

bool ComputeDigests(const uint8_t* data, size_t size, unsigned wanted, ContentDigests* digests) {
  digests->computed = 0;
  // Indexed by the algorithm's value; a null slot is skipped by the update and final loops.
  EVP_MD_CTX* contexts[4] = {};
  bool ok = true;
  for (uint8_t algorithm : {kVdbMd5, kVdbSha1, kVdbSha256}) {
    if ((wanted & DigestBit(algorithm)) == 0) continue;
    contexts[algorithm] = EVP_MD_CTX_new();
    ok = ok && contexts[algorithm] != nullptr && EVP_DigestInit_ex(contexts[algorithm], Method(algorithm), nullptr) == 1;
  }
  // Empty data runs no update, so each digest finished is that of empty input.
  for (size_t at = 0; ok && at < size; at += kSlice) {
    size_t length = std::min(kSlice, size - at);
    for (EVP_MD_CTX* context : contexts) {
      if (context != nullptr) ok = ok && EVP_DigestUpdate(context, data + at, length) == 1;
    }
  }
  for (uint8_t algorithm : {kVdbMd5, kVdbSha1, kVdbSha256}) {
    EVP_MD_CTX* context = contexts[algorithm];
    if (context == nullptr) continue;
    uint8_t* out = algorithm == kVdbMd5 ? digests->md5 : algorithm == kVdbSha1 ? digests->sha1 : digests->sha256;
    // After any failure no digest is finished or marked, yet every context is still freed.
    if (ok && EVP_DigestFinal_ex(context, out, nullptr) == 1) digests->computed |= DigestBit(algorithm);
    EVP_MD_CTX_free(context);
  }
  // Bits in wanted outside the three algorithms are ignored rather than failing.
  return ok && digests->computed == (wanted & (DigestBit(kVdbMd5) | DigestBit(kVdbSha1) | DigestBit(kVdbSha256)));
}

std::string DigestHex(const std::string& bytes, uint8_t algorithm) {
  ContentDigests digests;
  if (!ComputeDigests(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), DigestBit(algorithm), &digests)) {
    return std::string();
  }
  static const char kDigits[] = "0123456789abcdef";
  // Not null here: success means the asked digest was marked computed.
  const uint8_t* digest = digests.Of(algorithm);
  std::string out;
  for (size_t i = 0; i < VdbDigestSize(algorithm); ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 15]);
  }
  return out;
}
