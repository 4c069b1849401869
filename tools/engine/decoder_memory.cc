#include "tools/engine/decoder_memory.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/engine/zip_end.h"

namespace {

uint64_t ReadLe(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t length) {
  return size >= length && memcmp(data, magic, length) == 0;
}

// liblzma's own figure for decoding with one filter of these properties; 0
// when the properties are not valid.
uint64_t LzmaFilterMemory(lzma_vli id, const uint8_t* properties, size_t size) {
  lzma_filter filters[2] = {{id, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, properties, size) != LZMA_OK) return 0;
  const uint64_t need = lzma_raw_decoder_memusage(filters);
  free(filters[0].options);
  return need == UINT64_MAX ? 0 : need;
}

// A bzip2 stream's decoder: four bytes per byte of its largest block (the
// level digit of "BZh1" to "BZh9" in hundreds of kB), and its tables.
uint64_t Bzip2Memory(const uint8_t* data, size_t size) {
  if (!StartsWith(data, size, "BZh", 3) || size < 4 || data[3] < '1' || data[3] > '9') return 0;
  return static_cast<uint64_t>(data[3] - '0') * 400000 + 65536;
}

// Every block of every stream of an xz file, by the streams' indexes read
// from the end, as liblzma would decode them.
uint64_t XzMemory(const uint8_t* data, size_t size) {
  constexpr size_t kHeaderSize = LZMA_STREAM_HEADER_SIZE;
  if (!StartsWith(data, size, "\xFD" "7zXZ\x00", 6)) return 0;
  uint64_t most = 0;
  size_t end = size;
  while (end >= 2 * kHeaderSize) {
    // Stream padding: zero bytes in fours.
    while (end >= 4 && ReadLe(data + end - 4, 4) == 0) end -= 4;
    if (end < 2 * kHeaderSize) break;
    lzma_stream_flags footer;
    if (lzma_stream_footer_decode(&footer, data + end - kHeaderSize) != LZMA_OK) break;
    if (footer.backward_size > end - 2 * kHeaderSize) break;
    const size_t indexStart = end - kHeaderSize - static_cast<size_t>(footer.backward_size);
    lzma_index* index = nullptr;
    uint64_t indexLimit = 64u << 20;
    size_t position = 0;
    if (lzma_index_buffer_decode(&index, &indexLimit, nullptr, data + indexStart, &position,
                                 static_cast<size_t>(footer.backward_size)) != LZMA_OK) {
      break;
    }
    const uint64_t streamSize = lzma_index_stream_size(index);
    if (streamSize > end) {
      lzma_index_end(index, nullptr);
      break;
    }
    const size_t streamStart = end - static_cast<size_t>(streamSize);
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
      const uint64_t at = streamStart + iter.block.compressed_stream_offset;
      if (at >= end) break;
      lzma_filter filters[LZMA_FILTERS_MAX + 1];
      lzma_block block = {};
      block.version = 1;
      block.check = footer.check;
      block.filters = filters;
      block.header_size = lzma_block_header_size_decode(data[at]);
      if (at + block.header_size > end || lzma_block_header_decode(&block, nullptr, data + at) != LZMA_OK) continue;
      const uint64_t need = lzma_raw_decoder_memusage(filters);
      for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) free(filters[i].options);
      if (need != UINT64_MAX) most = std::max(most, need);
    }
    lzma_index_end(index, nullptr);
    end = streamStart;
  }
  return most;
}

// Every frame of a zstd stream: its window (the decoder's history), as the
// frame header states it; skippable frames are passed over.
uint64_t ZstdMemory(const uint8_t* data, size_t size) {
  uint64_t most = 0;
  size_t at = 0;
  while (at + 8 <= size) {
    const uint64_t magic = ReadLe(data + at, 4);
    if ((magic & 0xFFFFFFF0) == 0x184D2A50) {  // skippable frame
      at += 8 + static_cast<size_t>(std::min<uint64_t>(ReadLe(data + at + 4, 4), size));
      continue;
    }
    if (magic != 0xFD2FB528) break;
    const uint8_t descriptor = data[at + 4];
    const bool singleSegment = (descriptor & 0x20) != 0;
    const size_t dictionaryIdSize = (descriptor & 3) == 3 ? 4 : (descriptor & 3);
    const int sizeCode = descriptor >> 6;
    const size_t contentSizeSize = sizeCode == 0 ? (singleSegment ? 1 : 0) : (size_t{1} << sizeCode);
    size_t position = at + 5;
    uint64_t window = 0;
    if (!singleSegment) {
      if (position >= size) break;
      const uint8_t windowDescriptor = data[position++];
      const uint64_t base = uint64_t{1} << (10 + (windowDescriptor >> 3));
      window = base + (base / 8) * (windowDescriptor & 7);
    }
    position += dictionaryIdSize;
    if (position + contentSizeSize > size) break;
    if (singleSegment) {
      window = ReadLe(data + position, static_cast<int>(contentSizeSize));
      if (contentSizeSize == 2) window += 256;
    }
    most = std::max(most, window);
    position += contentSizeSize;
    // The blocks, to the next frame.
    for (;;) {
      if (position + 3 > size) return most;
      const uint64_t block = ReadLe(data + position, 3);
      const uint64_t type = (block >> 1) & 3;
      const uint64_t length = type == 1 ? 1 : block >> 3;
      if (type == 3 || length > size - position - 3) return most;
      position += 3 + static_cast<size_t>(length);
      if ((block & 1) != 0) break;
    }
    if ((descriptor & 0x04) != 0) position += 4;  // content checksum
    at = position;
  }
  return most;
}

// An LZMA stream of the old format (.lzma): properties and dictionary in
// its first five bytes. Only a start that libarchive would take for one
// counts (a dictionary of 2^n or 2^n + 2^(n-1) bytes, a size that is
// unknown or below 2^40), so plain content is not mistaken for one.
uint64_t LzmaAloneMemory(const uint8_t* data, size_t size) {
  if (size < 13 || data[0] > (4 * 5 + 4) * 9 + 8) return 0;
  const uint64_t dictionary = ReadLe(data + 1, 4);
  if (dictionary < 4096) return 0;
  const int top = 63 - __builtin_clzll(dictionary);
  const uint64_t low = dictionary - (uint64_t{1} << top);
  if (low != 0 && (top == 0 || low != (uint64_t{1} << (top - 1)))) return 0;
  const uint64_t unpacked = ReadLe(data + 5, 8);
  if (unpacked != UINT64_MAX && unpacked >= (uint64_t{1} << 40)) return 0;
  return LzmaFilterMemory(LZMA_FILTER_LZMA1, data, 5);
}

// The properties in front of a zip member's data, by its method.
uint64_t ZipMemberMemory(uint16_t method, const uint8_t* data, size_t size) {
  switch (method) {
    case 12:  // bzip2
      return Bzip2Memory(data, size);
    case 14:  // LZMA: version (2 bytes), properties size (2), properties
      if (size < 9 || ReadLe(data + 2, 2) != 5) return 0;
      return LzmaFilterMemory(LZMA_FILTER_LZMA1, data + 4, 5);
    case 95:  // xz
      return XzMemory(data, size);
    case 98:  // PPMd: bits 4-11 of the first word are the model's MiB less one
      if (size < 2) return 0;
      return (((ReadLe(data, 2) >> 4) & 0xFF) + 1) << 20;
  }
  return 0;
}

// Every member of a zip, through its central directory (tools/engine/
// zip_end.h; a prefix before the zip shifts every offset alike, as
// libarchive allows).
uint64_t ZipMemory(const uint8_t* data, size_t size) {
  ZipEnd end;
  if (!FindZipEnd(data, size, &end)) return 0;
  const uint64_t directorySize = end.directorySize;
  const uint64_t directoryOffset = end.directoryOffset;
  const size_t directoryEnd = end.directoryEnd;
  if (directorySize > directoryEnd) return 0;
  const size_t directoryStart = directoryEnd - static_cast<size_t>(directorySize);
  if (directoryOffset > directoryStart) return 0;
  const size_t prefix = directoryStart - static_cast<size_t>(directoryOffset);
  uint64_t most = 0;
  for (size_t at = directoryStart; at + 46 <= directoryEnd && memcmp(data + at, "PK\x01\x02", 4) == 0;) {
    const auto method = static_cast<uint16_t>(ReadLe(data + at + 10, 2));
    uint64_t packed = ReadLe(data + at + 20, 4);
    const size_t nameLength = ReadLe(data + at + 28, 2);
    const size_t extraLength = ReadLe(data + at + 30, 2);
    const size_t commentLength = ReadLe(data + at + 32, 2);
    uint64_t local = ReadLe(data + at + 42, 4);
    // Sizes and offset past 32 bits sit in the zip64 extra field, in order.
    const size_t extraStart = at + 46 + nameLength;
    for (size_t field = extraStart; field + 4 <= extraStart + extraLength && field + 4 <= directoryEnd;) {
      const uint64_t tag = ReadLe(data + field, 2);
      const size_t length = ReadLe(data + field + 2, 2);
      if (tag == 1) {
        size_t next = field + 4;
        auto take = [&](uint64_t* value) {
          if (*value != 0xFFFFFFFF || next + 8 > field + 4 + length || next + 8 > directoryEnd) return;
          *value = ReadLe(data + next, 8);
          next += 8;
        };
        uint64_t unpacked = ReadLe(data + at + 24, 4);
        take(&unpacked);
        take(&packed);
        take(&local);
      }
      field += 4 + length;
    }
    at = extraStart + extraLength + commentLength;
    if (local > size - prefix || prefix + local + 30 > size) continue;
    const size_t header = prefix + static_cast<size_t>(local);
    if (memcmp(data + header, "PK\x03\x04", 4) != 0) continue;
    const size_t start = header + 30 + ReadLe(data + header + 26, 2) + ReadLe(data + header + 28, 2);
    if (start > size) continue;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(packed, size - start));
    most = std::max(most, ZipMemberMemory(method, data + start, length));
  }
  return most;
}

// The parts of a 7z header this reader needs: the folders and where their
// packed streams lie.
class SevenZipReader {
 public:
  struct Coder {
    std::vector<uint8_t> id;
    std::vector<uint8_t> properties;
  };
  struct Folder {
    std::vector<Coder> coders;
    uint64_t outStreams = 0;
    std::vector<uint64_t> unpackSizes;
  };
  struct StreamsInfo {
    uint64_t packPosition = 0;
    std::vector<uint64_t> packSizes;
    std::vector<Folder> folders;
  };

  SevenZipReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }

  uint64_t Number() {
    const uint8_t first = Byte();
    uint64_t value = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) return value | (static_cast<uint64_t>(first & (mask - 1)) << (8 * i));
      value |= static_cast<uint64_t>(Byte()) << (8 * i);
      mask >>= 1;
    }
    return value;
  }

  // A streams-info record up to its folders and their unpacked sizes; what
  // follows (sub-streams) is not read.
  bool ReadStreamsInfo(StreamsInfo* info) {
    for (;;) {
      const uint64_t id = Number();
      if (!ok_) return false;
      if (id == 0x00 || id == 0x08) return true;
      if (id == 0x06) {
        if (!ReadPackInfo(info)) return false;
      } else if (id == 0x07) {
        return ReadUnpackInfo(info);
      } else {
        return false;
      }
    }
  }

 private:
  uint8_t Byte() {
    if (position_ >= size_) {
      ok_ = false;
      return 0;
    }
    return data_[position_++];
  }
  size_t Left() const { return size_ - position_; }
  bool Skip(uint64_t count) {
    if (count > Left()) return ok_ = false;
    position_ += static_cast<size_t>(count);
    return true;
  }

  bool SkipDigests(uint64_t count) {
    if (count > Left() * 8) return ok_ = false;
    uint64_t defined = count;
    if (Byte() == 0) {
      defined = 0;
      for (uint64_t i = 0; i < count; i += 8) {
        const uint8_t bits = Byte();
        for (int bit = 0; bit < 8; ++bit) defined += (bits >> bit) & 1;
      }
    }
    return ok_ && Skip(defined * 4);
  }

  bool ReadPackInfo(StreamsInfo* info) {
    info->packPosition = Number();
    const uint64_t count = Number();
    if (!ok_ || count > Left()) return ok_ = false;
    for (;;) {
      const uint64_t id = Number();
      if (!ok_) return false;
      if (id == 0x00) return true;
      if (id == 0x09) {
        for (uint64_t i = 0; i < count && ok_; ++i) info->packSizes.push_back(Number());
      } else if (id == 0x0A) {
        if (!SkipDigests(count)) return false;
      } else {
        return ok_ = false;
      }
    }
  }

  bool ReadFolder(Folder* folder) {
    const uint64_t coders = Number();
    if (!ok_ || coders == 0 || coders > 64) return ok_ = false;
    uint64_t inStreams = 0;
    for (uint64_t i = 0; i < coders; ++i) {
      const uint8_t flags = Byte();
      Coder coder;
      for (int k = 0; k < (flags & 0x0F); ++k) coder.id.push_back(Byte());
      uint64_t in = 1, out = 1;
      if ((flags & 0x10) != 0) {
        in = Number();
        out = Number();
      }
      if ((flags & 0x20) != 0) {
        const uint64_t length = Number();
        if (!ok_ || length > Left()) return ok_ = false;
        coder.properties.assign(data_ + position_, data_ + position_ + length);
        position_ += static_cast<size_t>(length);
      }
      if (!ok_ || in > 64 || out > 64) return ok_ = false;
      inStreams += in;
      folder->outStreams += out;
      folder->coders.push_back(std::move(coder));
    }
    // Every count below is held to what is left to read, so a stated count
    // cannot make the loops long.
    if (folder->outStreams == 0 || inStreams < folder->outStreams - 1) return ok_ = false;
    const uint64_t bindPairs = folder->outStreams - 1;
    for (uint64_t i = 0; i < bindPairs && ok_; ++i) {
      Number();
      Number();
    }
    const uint64_t packed = inStreams - bindPairs;
    if (packed > 1) {
      for (uint64_t i = 0; i < packed && ok_; ++i) Number();
    }
    return ok_;
  }

  bool ReadUnpackInfo(StreamsInfo* info) {
    if (Number() != 0x0B) return ok_ = false;
    const uint64_t count = Number();
    if (!ok_ || count > Left() || Byte() != 0) return ok_ = false;  // folders inline only
    info->folders.resize(static_cast<size_t>(count));
    for (Folder& folder : info->folders) {
      if (!ReadFolder(&folder)) return false;
    }
    if (Number() != 0x0C) return ok_ = false;
    for (Folder& folder : info->folders) {
      for (uint64_t i = 0; i < folder.outStreams && ok_; ++i) folder.unpackSizes.push_back(Number());
    }
    return ok_;
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool ok_ = true;
};

bool CoderIs(const SevenZipReader::Coder& coder, std::initializer_list<uint8_t> id) {
  return coder.id.size() == id.size() && std::equal(id.begin(), id.end(), coder.id.begin());
}

uint64_t CoderMemory(const SevenZipReader::Coder& coder) {
  const std::vector<uint8_t>& properties = coder.properties;
  if (CoderIs(coder, {0x03, 0x01, 0x01})) {
    return properties.size() == 5 ? LzmaFilterMemory(LZMA_FILTER_LZMA1, properties.data(), 5) : 0;
  }
  if (CoderIs(coder, {0x21})) {
    return properties.size() == 1 ? LzmaFilterMemory(LZMA_FILTER_LZMA2, properties.data(), 1) : 0;
  }
  if (CoderIs(coder, {0x03, 0x04, 0x01})) {  // PPMd: order, then the model's size
    return properties.size() == 5 ? ReadLe(properties.data() + 1, 4) : 0;
  }
  if (CoderIs(coder, {0x04, 0x02, 0x02})) return 9 * 400000 + 65536;  // BZip2 at its largest blocks
  return 0;
}

uint64_t FolderMemory(const SevenZipReader::Folder& folder) {
  uint64_t sum = 0;
  for (const auto& coder : folder.coders) sum += CoderMemory(coder);
  return sum;
}

uint64_t SevenZipMemory(const uint8_t* data, size_t size, uint64_t budget) {
  constexpr size_t kStartSize = 32;
  if (!StartsWith(data, size, "7z\xBC\xAF\x27\x1C", 6) || size < kStartSize) return 0;
  const uint64_t nextOffset = ReadLe(data + 12, 8);
  uint64_t nextSize = ReadLe(data + 20, 8);
  if (nextOffset > size - kStartSize || nextSize > size - kStartSize - nextOffset) return 0;
  const uint8_t* header = data + kStartSize + nextOffset;
  std::vector<uint8_t> unpacked;
  uint64_t most = 0;
  // A packed header holds the header, which may itself be packed again.
  for (int round = 0; round < 4; ++round) {
    SevenZipReader reader(header, static_cast<size_t>(nextSize));
    const uint64_t id = reader.Number();
    SevenZipReader::StreamsInfo info;
    if (id == 0x01) {
      uint64_t next = reader.Number();
      if (next == 0x04 && reader.ReadStreamsInfo(&info)) {
        for (const auto& folder : info.folders) most = std::max(most, FolderMemory(folder));
      }
      // Anything else (extra streams, which libarchive refuses, or no
      // streams at all) needs no decoder.
      return most;
    }
    if (id != 0x17 || !reader.ReadStreamsInfo(&info) || info.folders.size() != 1) return most;
    const SevenZipReader::Folder& folder = info.folders.front();
    most = std::max(most, FolderMemory(folder));
    if (most > budget) return most;
    // Unpacked here only when one LZMA or LZMA2 coder packed it, as the
    // usual writers do; a header packed otherwise (encrypted) is not read.
    if (folder.coders.size() != 1 || info.packSizes.size() != 1 || folder.unpackSizes.size() != 1) return most;
    const SevenZipReader::Coder& coder = folder.coders.front();
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (CoderIs(coder, {0x21})) filters[0].id = LZMA_FILTER_LZMA2;
    else if (!CoderIs(coder, {0x03, 0x01, 0x01})) return most;
    const uint64_t packStart = kStartSize + info.packPosition;
    const uint64_t packSize = info.packSizes.front();
    const uint64_t unpackSize = folder.unpackSizes.front();
    if (packStart > size || packSize > size - packStart || unpackSize > budget || unpackSize == 0) return most;
    if (lzma_properties_decode(&filters[0], nullptr, coder.properties.data(), coder.properties.size()) != LZMA_OK) {
      return most;
    }
    std::vector<uint8_t> next;
    next.resize(static_cast<size_t>(unpackSize));
    size_t inPosition = 0, outPosition = 0;
    const lzma_ret decoded = lzma_raw_buffer_decode(filters, nullptr, data + packStart, &inPosition,
                                                    static_cast<size_t>(packSize), next.data(), &outPosition,
                                                    next.size());
    free(filters[0].options);
    // A packed header has no end mark: it is whole when it fills its size.
    (void)decoded;
    if (outPosition != next.size()) return most;
    unpacked = std::move(next);
    header = unpacked.data();
    nextSize = outPosition;
  }
  return most;
}

}  // namespace

uint64_t DecoderMemoryNeeded(const uint8_t* data, size_t size, uint64_t budget) {
  if (data == nullptr) return 0;
  if (StartsWith(data, size, "7z\xBC\xAF\x27\x1C", 6)) return SevenZipMemory(data, size, budget);
  if (StartsWith(data, size, "\xFD" "7zXZ\x00", 6)) return XzMemory(data, size);
  if (StartsWith(data, size, "BZh", 3)) return Bzip2Memory(data, size);
  if (StartsWith(data, size, "\x28\xB5\x2F\xFD", 4)) return ZstdMemory(data, size);
  const uint64_t zip = ZipMemory(data, size);
  return zip != 0 ? zip : LzmaAloneMemory(data, size);
}
