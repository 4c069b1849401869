#include "tools/engine/archive_walker.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <memory>
#include <new>

#include "tools/engine/decoder_memory.h"
#include "tools/engine/e7_engine.h"
#include "tools/engine/zip_end.h"

namespace {

// Bytes asked of libarchive at a time; limits and cancellation are checked
// between blocks.
constexpr size_t kReadBlock = 64u << 10;

class ArchiveReader {
 public:
  ArchiveReader() : archive_(archive_read_new()) {}
  ~ArchiveReader() {
    if (archive_ != nullptr) archive_read_free(archive_);
  }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  archive* get() const { return archive_; }

 private:
  archive* archive_;
};

class Walk {
 public:
  Walk(const ArchiveLimits& limits, ContentVisitor* visitor, size_t contentSize)
      : limits_(limits),
        visitor_(visitor),
        contentSize_(contentSize),
        // Longer than any scan runs, and far from the clock's overflow.
        deadline_(visitor->Now() + std::chrono::milliseconds(std::min<uint64_t>(limits.maxScanTimeMs, 1ull << 40))) {}

  // Visits data at path, then opens it as an archive when depth allows.
  void VisitContent(const std::string& path, const uint8_t* data, size_t size, uint32_t depth) {
    if (Over()) return;
    if (!visitor_->Visit(path, data, size)) {
      outcome_.stopped = true;
      return;
    }
    if (!limits_.enabled || size == 0) return;
    if (depth >= limits_.maxRecursion) {
      // Only tell the limit when the member would have been unpacked.
      if (LooksLikeArchive(data, size)) Flag(kE8FlagRecursionLimit, path);
      return;
    }
    OpenArchive(path, data, size, depth + 1);
  }

  WalkOutcome outcome() const { return outcome_; }

 private:
  // True once the whole walk must end.
  bool Over() const { return outcome_.stopped || outcome_.noMemory || walkEnded_; }

  void Flag(uint32_t flag, const std::string& path) {
    if (outcome_.flags == 0) outcome_.flagPath = path;
    outcome_.flags |= flag;
    if (outcome_.unscanned.size() < kE8MaxUnscanned) outcome_.unscanned.push_back({flag, path});
    if (outcome_.unscannedCount < UINT32_MAX) ++outcome_.unscannedCount;
  }

  // The flag for a member that could not be read: a method this build of
  // libarchive does not unpack (zip's deflate64 or implode, a 7z coder it
  // lacks), else damage.
  static uint32_t ReadFailureFlag(archive* a) {
    const char* error = archive_error_string(a);
    if (error != nullptr && (strstr(error, "nsupported") != nullptr || strstr(error, "not supported") != nullptr ||
                             strstr(error, "Unknown codec") != nullptr)) {
      return kE8FlagUnsupported;
    }
    return kE8FlagDamaged;
  }

  // A reader of every format, or with rawOnly of compressed streams alone.
  static ArchiveReader* NewReader(bool rawOnly = false) {
    auto* reader = new (std::nothrow) ArchiveReader();
    if (reader == nullptr || reader->get() == nullptr) {
      delete reader;
      return nullptr;
    }
    archive* a = reader->get();
    if (!rawOnly) {
      archive_read_support_format_zip(a);
      archive_read_support_format_tar(a);
      archive_read_support_format_7zip(a);
      archive_read_support_format_cpio(a);
      archive_read_support_format_cab(a);
      archive_read_support_format_iso9660(a);
      archive_read_support_format_lha(a);
    }
    archive_read_support_format_raw(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_lz4(a);
    archive_read_support_filter_compress(a);
    archive_read_support_filter_uu(a);
    return reader;
  }

  // What the decoders of the archives open now leave of their budget.
  uint64_t DecoderRoom() const {
    return limits_.maxDecoderMemory - std::min(decoderMemory_, limits_.maxDecoderMemory);
  }

  // Whether libarchive would open data as an archive (for the recursion
  // flag only: a plain member at the deepest level is no limit reached).
  // Content whose decoders would pass the budget counts as one unopened:
  // libarchive starts a compressed stream's decoder as it opens it.
  bool LooksLikeArchive(const uint8_t* data, size_t size) const {
    if (DecoderMemoryNeeded(data, size, DecoderRoom()) > DecoderRoom()) return true;
    std::unique_ptr<ArchiveReader> reader(NewReader());
    if (reader == nullptr) return false;
    archive* a = reader->get();
    archive_entry* entry = nullptr;
    if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) return HasArchiveMagic(data, size);
    int status = archive_read_next_header(a, &entry);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return true;
    return !(archive_format(a) == ARCHIVE_FORMAT_RAW && archive_filter_code(a, 0) == ARCHIVE_FILTER_NONE);
  }

  // Whether data starts as a compressed stream, a zip or a 7z does: one that
  // libarchive then cannot open is damaged, not plain content.
  static bool HasArchiveMagic(const uint8_t* data, size_t size) {
    static const struct {
      const char* bytes;
      size_t length;
    } magics[] = {
        {"\x1F\x8B", 2},                    // gzip
        {"BZh", 3},                         // bzip2
        {"\xFD" "7zXZ\x00", 6},              // xz
        {"PK\x03\x04", 4},                  // zip
        {"7z\xBC\xAF\x27\x1C", 6},           // 7z
        {"\x28\xB5\x2F\xFD", 4},              // zstd
        {"\x04\x22\x4D\x18", 4},              // lz4
        {"\x1F\x9D", 2},                    // compress (.Z)
        {"MSCF\0\0\0\0", 8},                // cab
        {"070707", 6},                      // cpio, old portable
        {"07070", 5},                       // cpio, new
    };
    for (const auto& magic : magics) {
      if (size >= magic.length && memcmp(data, magic.bytes, magic.length) == 0) return true;
    }
    return false;
  }

  static std::string ShownName(archive* a, archive_entry* entry) {
    if (archive_format(a) == ARCHIVE_FORMAT_RAW) {
      return std::string("[") + archive_filter_name(a, 0) + "]";
    }
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    for (char& c : name) {
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return name;
  }

  // Whether the archive passes over an entry's data without unpacking it.
  static bool SkipsWithoutUnpacking(archive* a) {
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE) return false;
    int family = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    return family == ARCHIVE_FORMAT_ZIP || family == ARCHIVE_FORMAT_TAR;
  }

  // Uuencoded content whose "end" line is missing or cut: libarchive reads
  // it only whole, so it gets the lines that arrived whole and an end.
  // False for anything else.
  static bool CompleteUuencoded(const uint8_t* data, size_t size, std::string* completed) {
    constexpr size_t kBeginWithin = 8192;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t begin = text.rfind("begin ", 0) == 0 ? 0 : text.substr(0, kBeginWithin).find("\nbegin ");
    if (begin == std::string_view::npos) return false;
    if (begin != 0) ++begin;
    const std::string_view body = text.substr(begin);
    if (body.find("\nend\n") != std::string_view::npos || body.find("\nend\r\n") != std::string_view::npos ||
        (body.size() >= 4 && body.substr(body.size() - 4) == "\nend")) {
      return false;
    }
    const size_t lastLine = text.rfind('\n');
    if (lastLine == std::string_view::npos || lastLine < begin) return false;
    completed->assign(text.substr(0, lastLine + 1));
    // The zero-length line that closes the data, unless it arrived.
    const size_t lineStart = completed->rfind('\n', completed->size() - 2) + 1;
    const std::string_view last = std::string_view(*completed).substr(lineStart);
    if (last != "`\n" && last != " \n" && last != "`\r\n") completed->append("`\n");
    completed->append("end\n");
    return true;
  }

  void OpenArchive(const std::string& path, const uint8_t* data, size_t size, uint32_t depth,
                   bool rawOnly = false) {
    std::string completed;
    if (!rawOnly && CompleteUuencoded(data, size, &completed)) {
      data = reinterpret_cast<const uint8_t*>(completed.data());
      size = completed.size();
    }
    std::unique_ptr<ArchiveReader> reader(NewReader(rawOnly));
    if (reader == nullptr) {
      outcome_.noMemory = true;
      return;
    }
    archive* a = reader->get();
    // The decoders this archive needs, held while it is open.
    const uint64_t decoderRoom = DecoderRoom();
    const uint64_t decoderNeed = rawOnly ? 0 : DecoderMemoryNeeded(data, size, decoderRoom);
    if (decoderNeed > decoderRoom) {
      Flag(kE8FlagDecoderMemoryLimit, path);
      return;
    }
    decoderMemory_ += decoderNeed;
    struct Release {
      uint64_t* held;
      uint64_t amount;
      ~Release() { *held -= amount; }
    } release{&decoderMemory_, decoderNeed};
    ZipEnd zipEnd;
    if (FindZipEnd(data, size, &zipEnd) && zipEnd.entries > limits_.maxFiles - outcome_.entries) {
      // Refused before libarchive reads a central directory of that size.
      Flag(kE8FlagFilesLimit, path);
      walkEnded_ = true;
      return;
    }
    if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) {
      if (HasArchiveMagic(data, size)) Flag(kE8FlagDamaged, path);
      return;  // otherwise no archive
    }
    if (HasInnerVariableFilter(a)) {
      Flag(kE8FlagDecoderMemoryLimit, path);
      return;
    }
    const std::string prefix = path.empty() ? path : path + kArchivePathSeparator;
    uint64_t unpackedHere = 0;
    bool first = true;
    for (;;) {
      if (Over() || TimeIsUp(path)) return;
      archive_entry* entry = nullptr;
      int status = archive_read_next_header(a, &entry);
      if (status == ARCHIVE_EOF) {
        // A compressed stream that starts with two blocks of zeros reads as
        // an empty tar: read it as the stream it also is, so nothing can
        // hide behind such a start.
        if (first && !rawOnly && archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE) {
          reader.reset();
          OpenArchive(path, data, size, depth, true);
        }
        return;
      }
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        // Nothing read yet and not recognised: plain content, not damage.
        if (first && archive_format(a) == 0) return;
        Flag(archive_read_has_encrypted_entries(a) > 0 ? kE8FlagEncrypted : ReadFailureFlag(a), path);
        return;
      }
      if (first) {
        first = false;
        if (archive_format(a) == ARCHIVE_FORMAT_RAW && archive_filter_code(a, 0) == ARCHIVE_FILTER_NONE) {
          return;  // plain content: libarchive's raw reader takes anything
        }
        if (depth > outcome_.deepest) outcome_.deepest = depth;
      }
      const std::string memberPath = prefix + ShownName(a, entry);
      if (++outcome_.entries > limits_.maxFiles) {
        Flag(kE8FlagFilesLimit, memberPath);
        walkEnded_ = true;
        return;
      }
      int type = archive_entry_filetype(entry);
      if (type != AE_IFREG && type != 0) continue;
      if (archive_entry_is_data_encrypted(entry) || archive_entry_is_metadata_encrypted(entry)) {
        Flag(kE8FlagEncrypted, memberPath);
        continue;
      }
      if (archive_entry_size_is_set(entry) &&
          static_cast<uint64_t>(archive_entry_size(entry)) > limits_.maxMemberSize &&
          SkipsWithoutUnpacking(a)) {
        Flag(kE8FlagMemberSizeLimit, memberPath);
        continue;
      }
      std::string member;
      ReadResult read = ReadMember(a, size, &unpackedHere, &member, memberPath);
      if (read == ReadResult::kCancelled || read == ReadResult::kNoMemory) return;
      if (read == ReadResult::kOverLimit) return;  // the flag is set; this archive ends
      if (read == ReadResult::kEncrypted) {
        Flag(kE8FlagEncrypted, memberPath);
        continue;
      }
      // What was read of a member before its reading failed is scanned too.
      if (read == ReadResult::kWhole || !member.empty()) {
        VisitContent(memberPath, reinterpret_cast<const uint8_t*>(member.data()), member.size(), depth);
      }
      if (read == ReadResult::kSkipped) {
        Flag(ReadFailureFlag(a), memberPath);
        continue;  // the archive goes on with its next entry
      }
      if (read == ReadResult::kDamaged) {
        Flag(ReadFailureFlag(a), memberPath);
        return;
      }
    }
  }

  // kSkipped: this member cannot be read, the archive's next one may be
  // (libarchive's ARCHIVE_FAILED); kDamaged: the archive cannot go on.
  enum class ReadResult { kWhole, kSkipped, kDamaged, kEncrypted, kOverLimit, kCancelled, kNoMemory };

  // Reads the current entry's data into *member within the limits.
  ReadResult ReadMember(archive* a, size_t archiveSize, uint64_t* unpackedHere, std::string* member,
                        const std::string& memberPath) {
    for (;;) {
      if (visitor_->Cancelled()) {
        outcome_.stopped = true;
        return ReadResult::kCancelled;
      }
      const size_t had = member->size();
      try {
        member->resize(had + kReadBlock);
      } catch (const std::bad_alloc&) {
        outcome_.noMemory = true;
        return ReadResult::kNoMemory;
      }
      la_ssize_t got = archive_read_data(a, &(*member)[had], kReadBlock);
      member->resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
      if (got == 0) return ReadResult::kWhole;
      if (got < 0) {
        if (archive_read_has_encrypted_entries(a) > 0) return ReadResult::kEncrypted;
        return got == ARCHIVE_FAILED ? ReadResult::kSkipped : ReadResult::kDamaged;
      }
      const auto count = static_cast<uint64_t>(got);
      outcome_.bytesUnpacked += count;
      *unpackedHere += count;
      if (outcome_.bytesUnpacked > limits_.maxScanSize) {
        Flag(kE8FlagScanSizeLimit, memberPath);
        walkEnded_ = true;
        return ReadResult::kOverLimit;
      }
      if (limits_.maxRatio != 0 && outcome_.bytesUnpacked > kRatioFloor &&
          RatioPassed(outcome_.bytesUnpacked, contentSize_)) {
        Flag(kE8FlagRatioLimit, memberPath);
        walkEnded_ = true;
        return ReadResult::kOverLimit;
      }
      if (TimeIsUp(memberPath)) return ReadResult::kOverLimit;
      if (member->size() > limits_.maxMemberSize) {
        Flag(kE8FlagMemberSizeLimit, memberPath);
        return ReadResult::kOverLimit;
      }
      if (limits_.maxRatio != 0 && *unpackedHere > kRatioFloor && RatioPassed(*unpackedHere, archiveSize)) {
        Flag(kE8FlagRatioLimit, memberPath);
        return ReadResult::kOverLimit;
      }
    }
  }

  // libarchive stacks the filters of a compressed stream inside another
  // (an xz of an xz) in one reader; the outermost is what the headers of
  // data told about. Whether an inner one is xz or LZMA, whose decoder's
  // memory its own header states and which is not read before libarchive
  // starts it: such a stream is not decoded.
  static bool HasInnerVariableFilter(archive* a) {
    const int count = archive_filter_count(a);
    for (int i = 0; i + 2 < count; ++i) {
      const int code = archive_filter_code(a, i);
      if (code == ARCHIVE_FILTER_XZ || code == ARCHIVE_FILTER_LZMA || code == ARCHIVE_FILTER_LZIP) return true;
    }
    return false;
  }

  // Whether the walk's time is over; flags it and ends the walk when it is.
  bool TimeIsUp(const std::string& path) {
    if (visitor_->Now() < deadline_) return false;
    Flag(kE8FlagTimeLimit, path);
    walkEnded_ = true;
    return true;
  }

  // Whether unpacked exceeds maxRatio times archiveSize (above 0), without
  // overflowing the product.
  bool RatioPassed(uint64_t unpacked, uint64_t archiveSize) const {
    const uint64_t times = unpacked / archiveSize;
    return times > limits_.maxRatio || (times == limits_.maxRatio && unpacked % archiveSize != 0);
  }

  const ArchiveLimits& limits_;
  ContentVisitor* visitor_;
  const size_t contentSize_;  // of the content the walk started from
  const std::chrono::steady_clock::time_point deadline_;
  WalkOutcome outcome_;
  bool walkEnded_ = false;  // a limit of the whole walk was reached
  uint64_t decoderMemory_ = 0;  // what the decoders of the open archives need
};

}  // namespace

WalkOutcome WalkContent(const uint8_t* data, size_t size, const ArchiveLimits& limits,
                        ContentVisitor* visitor) {
  Walk walk(limits, visitor, size);
  walk.VisitContent("", data, size, 0);
  return walk.outcome();
}
