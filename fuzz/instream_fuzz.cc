// The INSTREAM chunk reader on arbitrary bytes, fed whole, in pieces of
// sizes the input chooses and one byte at a time, against a plain reference
// that decodes the whole buffer at once: the content, the end state, the
// total and the bytes consumed must agree every time, and the total never
// passes the limit. The first two input bytes choose the limit, the third
// the piece sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frontend/instream_reader.h"

namespace {

using State = InstreamReader::State;

struct Outcome {
  std::string content;
  State state = State::kReading;
  uint64_t total = 0;
  size_t consumed = 0;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

Outcome Reference(std::string_view input, uint64_t maxSize) {
  Outcome outcome;
  size_t at = 0;
  while (at + 4 <= input.size()) {
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(input[at + i]);
    at += 4;
    if (length == 0) {
      outcome.state = State::kDone;
      break;
    }
    if (outcome.content.size() + length > maxSize) {
      outcome.state = State::kSizeLimitExceeded;
      break;
    }
    size_t take = length < input.size() - at ? length : input.size() - at;
    outcome.content.append(input.substr(at, take));
    at += take;
  }
  if (outcome.state == State::kReading) at = input.size();
  outcome.total = outcome.content.size();
  outcome.consumed = at;
  return outcome;
}

// Feeds input in pieces whose sizes come from seed (0: one piece).
Outcome Read(std::string_view input, uint64_t maxSize, uint32_t seed, bool byteByByte) {
  InstreamReader reader(maxSize);
  Outcome outcome;
  InstreamSink sink = [&outcome](std::string_view piece) {
    Check(!piece.empty());
    outcome.content.append(piece);
    return true;
  };
  size_t offset = 0;
  while (offset < input.size()) {
    size_t size = input.size() - offset;
    if (byteByByte) {
      size = 1;
    } else if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      size = std::min<size_t>(size, (seed >> 16) % 23);
    }
    size_t used = reader.Feed(input.substr(offset, size), sink);
    Check(used <= size);
    outcome.consumed += used;
    offset += size;
    if (used < size) break;
  }
  outcome.state = reader.state();
  outcome.total = reader.total();
  return outcome;
}

bool Same(const Outcome& a, const Outcome& b) {
  return a.content == b.content && a.state == b.state && a.total == b.total && a.consumed == b.consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint64_t maxSize = (uint64_t{data[0]} << 8 | data[1]) * 7;
  uint32_t seed = data[2] | 1u;
  std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
  Outcome expected = Reference(input, maxSize);
  Check(expected.total <= maxSize);
  Check(Same(Read(input, maxSize, 0, false), expected));
  Check(Same(Read(input, maxSize, seed, false), expected));
  if (input.size() <= 4096) Check(Same(Read(input, maxSize, 0, true), expected));
  return 0;
}
