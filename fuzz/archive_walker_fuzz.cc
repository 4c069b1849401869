// The reference engine's archive walk on arbitrary bytes, with small limits
// so that a run stays fast: every member handed over must lie within the
// limits, and the walk must never unpack more than they allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/engine/archive_walker.h"

namespace {

constexpr uint64_t kMemberLimit = 1u << 20;
constexpr uint64_t kScanLimit = 4u << 20;
// libarchive hands out at most this much at once past a limit.
constexpr uint64_t kReadSlack = 64u << 10;

class CheckingVisitor : public ContentVisitor {
 public:
  bool Visit(const std::string& path, const uint8_t* data, size_t size) override {
    if (!path.empty() && size > kMemberLimit) abort();
    // Touch the first and last bytes so AddressSanitizer sees the extent.
    if (size != 0) sink_ ^= data[0] ^ data[size - 1];
    return true;
  }

 private:
  uint8_t sink_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArchiveLimits limits;
  limits.maxMemberSize = kMemberLimit;
  limits.maxScanSize = kScanLimit;
  limits.maxFiles = 1000;
  // Decoders stay small, so a run holds little whatever the input states.
  limits.maxDecoderMemory = 16u << 20;
  CheckingVisitor visitor;
  WalkOutcome outcome = WalkContent(data, size, limits, &visitor);
  if (outcome.bytesUnpacked > kScanLimit + kReadSlack) abort();
  if (outcome.deepest > limits.maxRecursion) abort();
  if (outcome.entries > limits.maxFiles + 1) abort();
  return 0;
}
