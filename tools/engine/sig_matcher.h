// The reference engine's matcher: every signature of a parsed database
// checked against a content in one pass over it.
//
// Body signatures are compiled into Hyperscan block-mode databases, each
// pattern a literal reported at most once per scan: one for the signatures
// matched anywhere, one for those anchored at an offset. An anchored
// signature carries its end offset (anchor + pattern length) as the only
// place it may match, so the matcher itself checks the anchor, and their
// database scans only the content's first bytes, up to the furthest end
// offset. Apart, the two are a third smaller than one database of both.
// Pattern signatures with wildcards (tools/engine/body_pattern.h) join the
// database of signatures matched anywhere as expressions Hyperscan may
// widen (prefilter mode); each one it reports is then decided by the simple
// rule, with its target type and offset, on the whole content.
// Hash signatures and allow entries sit in tables sorted by content size,
// algorithm and digest: a content's digests are computed, in one pass, only
// for the algorithms some entry of its size (or of any size) uses. When the
// database has allow entries, a content's matches are held back until the
// content is known not to be allowed.
// MatchEverySignature (vdb_format.h) is the simple rule this must agree with.
//
// Compiling many signatures takes seconds, so the compiled form can be
// stored beside the database and loaded instead. Loading must cost little
// more than reading the file, so the stored form holds Hyperscan's database
// as it lies in memory (an image made at a 64-byte boundary), which the
// matcher can use where it was read, without a copy. Stored form, integers
// little-endian:
//     0   8 bytes  magic "E7MATCHR"
//     8   u32      stored-form version, 2
//     12  24 bytes the database header from offset 8 (format version,
//                  date, time, build, count, CRC-32 of its signatures)
//     36  u32      CRC-32 of the images' heads: the first 4096 bytes of
//                  each (all of a shorter one), the first image's first
//     40  u64      length L1 of the image of the signatures matched anywhere
//     48  u64      length L2 of the image of the anchored signatures
//     56  8 bytes  zero
//     64  L1 bytes the first image, then zero bytes up to a multiple of 64
//         L2 bytes the second image
// An image is there when the database has signatures of its kind.
// A stored form belongs to a database when the header copy equals its
// header. An image's head holds Hyperscan's own header: the length and
// checksum of the compiled bytes behind it, which Hyperscan checks before
// it makes a scratch area, so a damaged image is refused whole. One of another
// database, damaged, or made for another Hyperscan version or processor
// is refused, and the caller compiles instead.
//
// Ownership: a matcher points into the signature array of the parsed
// database it was made for (and so into that database's bytes), and a
// loaded one into its stored form; the caller keeps these alive as long as
// the matcher, wherever its VdbDatabase record is copied to.
//
// Thread safety: Scan may run on any number of threads at once; each scan
// takes a scratch area of its own from the matcher's pool. Destroying the
// matcher requires that no scan runs.
#ifndef SENTAUR_TOOLS_ENGINE_SIG_MATCHER_H_
#define SENTAUR_TOOLS_ENGINE_SIG_MATCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/engine/e7_engine.h"
#include "tools/engine/vdb_format.h"

struct hs_database;
struct hs_scratch;

constexpr char kStoredMatcherMagic[8] = {'E', '7', 'M', 'A', 'T', 'C', 'H', 'R'};
constexpr size_t kStoredMatcherHeaderSize = 64;
// A stored form used in place starts at a multiple of this.
constexpr size_t kStoredMatcherAlignment = 64;
// The stored form's file name is the database's with this suffix.
constexpr char kStoredMatcherSuffix[] = ".matcher";

class SignatureMatcher {
 public:
  // The two databases of body signatures.
  enum Set { kAnywhere, kAnchored, kSets };

  // Called with the index of a matching signature; false stops the scan.
  using MatchFn = bool (*)(uint32_t index, void* context);

  ~SignatureMatcher();
  SignatureMatcher(const SignatureMatcher&) = delete;
  SignatureMatcher& operator=(const SignatureMatcher&) = delete;

  // Compiles the signatures of database. kE7Ok with *matcher set, kE7NoMemory,
  // or kE7CompileFailed when Hyperscan refuses them (or this processor).
  static E7Code Compile(const VdbDatabase& database, std::unique_ptr<SignatureMatcher>* matcher);

  // Takes a stored form of database, copying what it keeps. False (and
  // *matcher empty) when the bytes are not one, belong to another database,
  // are damaged or cannot be used with this Hyperscan library on this
  // processor.
  static bool Load(const VdbDatabase& database, const uint8_t* bytes, size_t size,
                   std::unique_ptr<SignatureMatcher>* matcher);

  // Load without the copy: the matcher uses the bytes where they lie, so
  // they must start at a multiple of kStoredMatcherAlignment (else refused)
  // and stay unchanged as long as the matcher.
  static bool LoadInPlace(const VdbDatabase& database, const uint8_t* bytes, size_t size,
                          std::unique_ptr<SignatureMatcher>* matcher);

  // The stored form of this matcher; false when it cannot be serialised.
  bool Store(std::string* bytes) const;

  // Calls onMatch once for every signature that matches data, in no
  // particular order, until it returns false. Content longer than a
  // Hyperscan scan takes (4 GiB) is matched by the simple rule instead.
  // False when the scan could not run (no scratch area to be had).
  bool Scan(const uint8_t* data, size_t size, MatchFn onMatch, void* context) const;

  // True when an allow entry matches data (the engine asks this of the
  // outer content when one of its members was detected).
  bool Allowed(const uint8_t* data, size_t size) const;

  // Scan with a callable (lambda) instead of a function and context.
  template <typename OnMatch>
  bool Scan(const uint8_t* data, size_t size, OnMatch onMatch) const {
    return Scan(data, size, [](uint32_t index, void* context) { return (*static_cast<OnMatch*>(context))(index); },
                &onMatch);
  }

 private:
  struct HashEntry {
    uint64_t contentSize;  // 0 for any size
    const uint8_t* digest;
    uint32_t index;
    uint8_t algorithm;
  };
  using HashTable = std::vector<HashEntry>;  // sorted by size, algorithm, digest, index
  using HashRange = std::pair<HashTable::const_iterator, HashTable::const_iterator>;

  // The entries of table for a content size and algorithm; with digest set,
  // only those with that digest.
  static HashRange EntriesFor(const HashTable& table, uint64_t size, uint8_t algorithm, const uint8_t* digest);

  explicit SignatureMatcher(const VdbDatabase& database);
  static bool LoadStored(const VdbDatabase& database, const uint8_t* bytes, size_t size, bool inPlace,
                         std::unique_ptr<SignatureMatcher>* matcher);
  E7Code CompileSet(int set);
  E7Code Prepare();  // the hash table, anchoredEnd_ and the first scratch area
  hs_scratch* TakeScratch() const;
  void ReturnScratch(hs_scratch* scratch) const;
  bool ScanHashes(const HashTable& table, const uint8_t* data, size_t size, MatchFn onMatch, void* context) const;
  bool ScanContent(const uint8_t* data, size_t size, MatchFn onMatch, void* context) const;

  const VdbDatabase database_;  // a copy: points to the owner's signatures
  hs_database* compiled_[kSets] = {};  // by Set; null without such signatures
  bool ownsCompiled_ = false;          // false when compiled_ lie in a stored form
  void* imageCopy_ = nullptr;          // the copied images compiled_ lie in, owned
  uint64_t anchoredEnd_ = 0;           // the furthest end of an anchored signature
  HashTable hashes_;  // hash and digest signatures
  HashTable allows_;  // allow entries
  mutable std::mutex scratchLock_;
  mutable std::vector<hs_scratch*> scratches_;  // idle scratch areas
  hs_scratch* prototype_ = nullptr;             // cloned for each further scan at once
};

#endif  // SENTAUR_TOOLS_ENGINE_SIG_MATCHER_H_
