// The reference engine's view into archives: a content and, recursively, the
// members of the archives and compressed streams it is, each handed to a
// visitor in memory.
//
// Formats: zip, tar (every variant libarchive reads), 7z, cpio, cab, ISO 9660,
// LHA, and content compressed with gzip, bzip2, xz, lzma, zstd, lz4 or
// compress (.Z), or uuencoded (a compressed tar is one archive; a compressed
// stream that is no archive is one member). The content itself is
// visited first with the path "", then each member right after it is read and
// before the members inside it: depth first, in archive order. A member path
// is the member names from the outside in, joined by kArchivePathSeparator;
// the decompressed content of a bare compressed stream is named after its
// compression as libarchive names it ("[gzip]", "[bzip2]", "[xz]", "[zstd]",
// "[uu]" ...). Bytes below 0x20 and 0x7F in names are shown as '?'. Names are only shown: nothing is ever written to
// disk, so a name such as "../../x" or "/etc/x" is harmless.
//
// Limits (ArchiveLimits) keep a hostile content from costing unbounded time or
// memory; reaching one ends that branch and sets its flag (kE8Flag* in
// engine/e8_interface.h):
//   maxScanSize    bytes unpacked in the whole walk; the walk ends
//   maxMemberSize  bytes of one member: a member whose stated size is larger
//                  is passed over when its archive can skip it without
//                  unpacking (zip, tar without compression); a member found
//                  larger while it is read ends the reading of its archive
//   maxRecursion   archive depth: a member at this depth is visited but not
//                  opened as an archive
//   maxFiles       entries of all archives taken together; the walk ends. A
//                  zip whose end record states more entries than the walk
//                  has left is not opened at all (its central directory is
//                  never read)
//   maxRatio       bytes unpacked from one archive may not pass this many
//                  times the archive's own size once they exceed
//                  kRatioFloor: the rest of that archive is left; nor may
//                  the bytes unpacked in the whole walk pass this many times
//                  the content's size once they exceed kRatioFloor: the walk
//                  ends (0: no limit)
//   maxDecoderMemory  bytes the decoders of the archives open at once (on
//                  the path from the content down) may need, by what their
//                  headers state (tools/engine/decoder_memory.h): an archive
//                  that would pass it is not opened (kE8FlagDecoderMemoryLimit)
//   maxScanTimeMs  milliseconds from the walk's start (the visitor's clock),
//                  checked between entries and between blocks of a member;
//                  the walk ends (kE8FlagTimeLimit)
// Encrypted members are not read: kE8FlagEncrypted. A member packed with a
// method libarchive cannot unpack (zip's deflate64 or implode) sets
// kE8FlagUnsupported and the walk goes on with the archive's next member. An
// archive that cannot be read to its end (cut short, damaged) sets
// kE8FlagDamaged; the members read before the damage, and the part of a
// member read before it, are visited.
//
// Memory: at most the bytes of the members on the current path from the
// content down (each below maxMemberSize, together below maxScanSize), plus
// the decoders of each open level (together below maxDecoderMemory) and
// libarchive's small fixed state for each.
//
// Thread safety: WalkContent shares no state; run it on any threads at once.
#ifndef SENTAUR_TOOLS_ENGINE_ARCHIVE_WALKER_H_
#define SENTAUR_TOOLS_ENGINE_ARCHIVE_WALKER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr char kArchivePathSeparator = '>';
// Bytes an archive may unpack before its compression ratio is checked.
constexpr uint64_t kRatioFloor = 10u << 20;

struct ArchiveLimits {
  bool enabled = true;  // false: only the content itself is visited
  uint64_t maxScanSize = 400u << 20;
  uint64_t maxMemberSize = 100u << 20;
  uint32_t maxRecursion = 17;
  uint32_t maxFiles = 10000;
  uint32_t maxRatio = 250;
  uint64_t maxScanTimeMs = 120000;
  uint64_t maxDecoderMemory = 64u << 20;
};

// The largest maxRecursion accepted: each level holds a reader and a stack
// frame.
constexpr uint32_t kMaxArchiveRecursion = 64;

class ContentVisitor {
 public:
  virtual ~ContentVisitor() = default;
  // Called for the content and every member read; path is "" for the
  // content itself. False ends the walk.
  virtual bool Visit(const std::string& path, const uint8_t* data, size_t size) = 0;
  // Asked between blocks while members are unpacked; true ends the walk.
  virtual bool Cancelled() { return false; }
  // The clock maxScanTimeMs is measured by.
  virtual std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
};

// A place the walk could not see into, and why.
struct UnscannedPlace {
  uint32_t flag;             // one kE8Flag* bit
  std::string path;          // the member ("" for the content itself)
};

struct WalkOutcome {
  uint32_t flags = 0;        // kE8Flag* bits of engine/e8_interface.h
  std::string flagPath;      // the member where the first flag was set
  // Each flag set with its place, in walk order: the first kE8MaxUnscanned
  // of them, and how many there were.
  std::vector<UnscannedPlace> unscanned;
  uint32_t unscannedCount = 0;
  uint64_t bytesUnpacked = 0;
  uint32_t entries = 0;      // archive entries seen
  uint32_t deepest = 0;      // the deepest archive level opened
  bool stopped = false;      // the visitor ended the walk or was cancelled
  bool noMemory = false;     // a member could not be held in memory
};

// Visits data and the members inside it as described above.
WalkOutcome WalkContent(const uint8_t* data, size_t size, const ArchiveLimits& limits,
                        ContentVisitor* visitor);

#endif  // SENTAUR_TOOLS_ENGINE_ARCHIVE_WALKER_H_
