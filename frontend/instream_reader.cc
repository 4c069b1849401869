/*
 * Feed alternates two phases. Between chunks it shifts length bytes into length_ one at a time;
 * inside a chunk it forwards up to remaining_ bytes, capped by room, to the sink.
 */
#include "frontend/instream_reader.h"

#include <algorithm>

size_t InstreamReader::Feed(std::string_view input, const InstreamSink& sink, uint64_t room) {
  size_t used = 0;
  while (state_ == State::kReading && used < input.size()) {
    if (remaining_ != 0) {
      size_t take = std::min<size_t>(remaining_, input.size() - used);
      if (take > room) take = static_cast<size_t>(room);
      if (take == 0) break;
      room -= take;
      std::string_view piece = input.substr(used, take);
      used += take;
      remaining_ -= static_cast<uint32_t>(take);
      total_ += take;
      if (!sink(piece)) state_ = State::kSinkStopped;
      continue;
    }
    length_ = (length_ << 8) | static_cast<unsigned char>(input[used]);
    ++used;
    if (++lengthBytes_ < 4) continue;
    lengthBytes_ = 0;
    if (length_ == 0) {
      state_ = State::kDone;
    } else if (length_ > maxSize_ - std::min(total_, maxSize_)) {
      state_ = State::kSizeLimitExceeded;
    } else {
      remaining_ = length_;
    }
    length_ = 0;
  }
  return used;
}
