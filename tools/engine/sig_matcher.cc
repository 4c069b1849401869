/*
 * Builds and runs the engine's signature matcher. Compile turns body and pattern signatures into
 * up to two Hyperscan block-mode databases (anywhere and anchored), while Load and LoadInPlace
 * rebuild the same databases from a stored form that Store writes. Both paths end in Prepare,
 * which fills the sorted hash and allow tables, finds the furthest anchored end and makes the
 * prototype scratch area. Scan runs the hash tables and then the compiled databases, passing
 * matches through OnCompiledMatch to the caller's MatchFn, and holds matches back while allow
 * entries exist. Scans share the matcher read-only, except for the scratch pool guarded by
 * scratchLock_.
 */
#include "tools/engine/sig_matcher.h"

#include <hs/hs.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/engine/body_pattern.h"
#include "tools/engine/content_digest.h"

namespace {

constexpr uint32_t kStoredMatcherVersion = 2;
// The image's head: Hyperscan's header lies in it.
constexpr size_t kImageHeadSize = 4096;
// Hyperscan's header alone is shorter; the smallest database is longer.
constexpr size_t kMinImageSize = 256;

// Little-endian: p[0] is the lowest byte, as the stored form lays out its integers.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The low word comes first, so each u64 length reads as two little-endian u32 halves, the way
// Store writes them.
uint64_t ReadU64(const uint8_t* p) { return ReadU32(p) | static_cast<uint64_t>(ReadU32(p + 4)) << 32; }

void PutU32(std::string* out, uint32_t value) {
  // Appends the four bytes lowest first, the inverse of ReadU32.
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

// The header words a stored form copies, in their order in the database.
void PutDatabaseHeader(std::string* out, const VdbHeader& header) {
  // Six words, 24 bytes, fill byte offsets 12 to 35 of the stored form; LoadStored compares these
  // bytes against its own database's header.
  for (uint32_t word : {header.version, header.date, header.time, header.build, header.count, header.checksum}) {
    PutU32(out, word);
  }
}

// A pattern as a Hyperscan expression: every byte escaped, so the
// expression is the literal bytes and nothing else.
std::string LiteralExpression(const uint8_t* pattern, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string expression;
  // Each byte becomes four characters: a backslash, an x and two lowercase hex digits. For
  // example, byte 0x4A gives \x4a.
  expression.reserve(4 * length);
  for (size_t i = 0; i < length; ++i) {
    expression += "\\x";
    expression.push_back(kDigits[pattern[i] >> 4]);
    expression.push_back(kDigits[pattern[i] & 0xF]);
  }
  return expression;
}

// size rounded up to a multiple of kStoredMatcherAlignment, as
// aligned_alloc wants it.
size_t RoundUp(size_t size) {
  // Example with alignment 64: 1000 becomes 1024, 1024 stays 1024, and 0 stays 0, so an empty
  // image takes no padding.
  return (size + kStoredMatcherAlignment - 1) / kStoredMatcherAlignment * kStoredMatcherAlignment;
}

bool Compiles(const VdbSignature& signature) {
  // Only body and pattern signatures go to Hyperscan; hash, digest and allow kinds go to the
  // sorted tables that Prepare builds.
  return signature.kind == kVdbBody || signature.kind == kVdbPattern;
}

// Which database a body or pattern signature is compiled into.
int SetOf(const VdbSignature& signature) {
  // A pattern signature always joins the anywhere set, whatever its anchor, because
  // OnCompiledMatch rechecks it with MatchSignature on the whole content. Only body signatures
  // with a fixed anchor go to the anchored set.
  return signature.kind == kVdbPattern || signature.anchor == kVdbAnywhere ? SignatureMatcher::kAnywhere
                                                                           : SignatureMatcher::kAnchored;
}

bool HashBefore(uint64_t sizeA, uint8_t algorithmA, const uint8_t* digestA, uint64_t sizeB, uint8_t algorithmB,
                const uint8_t* digestB) {
  // Order is content size, then algorithm, then digest bytes. The digest length comes from
  // algorithmA, which equals algorithmB once the algorithms compare equal.
  if (sizeA != sizeB) return sizeA < sizeB;
  if (algorithmA != algorithmB) return algorithmA < algorithmB;
  return memcmp(digestA, digestB, VdbDigestSize(algorithmA)) < 0;
}

// The in-memory image of compiled as Hyperscan lays it out at an address
// that is a multiple of kStoredMatcherAlignment. Made in zeroed memory, so
// that the bytes it skips to align its compiled bytes are the same every
// time.
bool MakeImage(const hs_database_t* compiled, std::string* image) {
  char* serialised = nullptr;
  size_t serialisedSize = 0;
  // Serialising and then deserialising at a chosen address yields Hyperscan's in-memory layout,
  // which the stored form holds so that LoadInPlace can use the bytes directly.
  if (hs_serialize_database(compiled, &serialised, &serialisedSize) != HS_SUCCESS) return false;
  size_t length = 0;
  void* block = nullptr;
  bool made = hs_serialized_database_size(serialised, serialisedSize, &length) == HS_SUCCESS &&
              (block = aligned_alloc(kStoredMatcherAlignment, RoundUp(length))) != nullptr;
  if (made) {
    memset(block, 0, RoundUp(length));
    made = hs_deserialize_database_at(serialised, serialisedSize, static_cast<hs_database_t*>(block)) == HS_SUCCESS;
    if (made) image->assign(static_cast<const char*>(block), length);
  }
  // Both buffers are released on every path, and free of a null pointer does nothing.
  free(block);
  free(serialised);
  return made;
}

struct ScanContext {
  SignatureMatcher::MatchFn onMatch;
  void* context;
  const VdbSignature* signatures;
  const uint8_t* data;
  size_t size;
};

// id is the signature's database index, because CompileSet passes those indices as the Hyperscan
// ids.
int OnCompiledMatch(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
  auto* scan = static_cast<ScanContext*>(context);
  // A pattern's expression may match more than the pattern: the rule decides.
  const VdbSignature& signature = scan->signatures[id];
  if (signature.kind == kVdbPattern && !MatchSignature(signature, scan->data, scan->size)) return 0;
  // The caller's false becomes 1, which makes hs_scan stop with HS_SCAN_TERMINATED; true continues
  // the scan.
  return scan->onMatch(id, scan->context) ? 0 : 1;
}

}  // namespace

SignatureMatcher::SignatureMatcher(const VdbDatabase& database) : database_(database) {}

SignatureMatcher::~SignatureMatcher() {
  // Every pooled scratch area and the prototype are freed. Compiled databases are freed only when
  // Compile made them, since loaded ones lie inside the stored bytes or imageCopy_.
  for (hs_scratch_t* scratch : scratches_) hs_free_scratch(scratch);
  hs_free_scratch(prototype_);
  for (hs_database_t* compiled : compiled_) {
    if (ownsCompiled_) hs_free_database(compiled);
  }
  free(imageCopy_);
}

E7Code SignatureMatcher::Compile(const VdbDatabase& database, std::unique_ptr<SignatureMatcher>* matcher) {
  // *matcher is emptied first, so every failure return leaves it empty, and made is then freed by
  // its unique_ptr.
  matcher->reset();
  std::unique_ptr<SignatureMatcher> made(new SignatureMatcher(database));
  // Marks the databases as Hyperscan allocations that the destructor must free, unlike loaded
  // ones.
  made->ownsCompiled_ = true;
  for (int set : {kAnywhere, kAnchored}) {
    // A set with no signatures leaves compiled_[set] null, which is not an error.
    E7Code code = made->CompileSet(set);
    if (code != kE7Ok) return code;
  }
  E7Code code = made->Prepare();
  if (code == kE7Ok) *matcher = std::move(made);
  return code;
}

E7Code SignatureMatcher::CompileSet(int set) {
  std::vector<std::string> expressions;
  std::vector<unsigned> ids;
  std::vector<hs_expr_ext_t> anchors;
  // For each signature of this set, this collects its expression, its database index as id and its
  // offset extension, at matching positions in the three vectors.
  for (uint32_t i = 0; i < database_.header.count; ++i) {
    const VdbSignature& signature = database_.signatures[i];
    if (!Compiles(signature) || SetOf(signature) != set) continue;
    ids.push_back(i);
    if (signature.kind == kVdbPattern) {
      BodyPattern pattern;
      std::string reason;
      if (!ParseBodyPattern(std::string(reinterpret_cast<const char*>(signature.pattern), signature.patternLength),
                            &pattern, &reason)) {
        // A pattern that fails to parse fails the whole compile; reason is not passed on.
        return kE7CompileFailed;
      }
      expressions.push_back(PatternExpression(pattern));
    } else {
      expressions.push_back(LiteralExpression(signature.pattern, signature.patternLength));
    }
    hs_expr_ext_t anchor = {};
    if (set == kAnchored) {
      anchor.flags = HS_EXT_FLAG_MIN_OFFSET | HS_EXT_FLAG_MAX_OFFSET;
      // Both bounds equal the end offset, so the match must end exactly there. Example: anchor 10
      // and a 4-byte pattern give offset 14, a match over bytes 10 to 13.
      anchor.min_offset = anchor.max_offset = uint64_t{signature.anchor} + signature.patternLength;
    }
    anchors.push_back(anchor);
  }
  // With no signatures of this kind, compiled_[set] stays null, and ScanContent and Store skip it.
  if (expressions.empty()) return kE7Ok;
  std::vector<const char*> texts;
  std::vector<const hs_expr_ext_t*> extensions;
  for (size_t i = 0; i < expressions.size(); ++i) {
    texts.push_back(expressions[i].c_str());
    // The anywhere set passes null extensions, so its expressions carry no offset bounds.
    extensions.push_back(set == kAnchored ? &anchors[i] : nullptr);
  }
  std::vector<unsigned> flags;
  for (unsigned id : ids) {
    bool pattern = database_.signatures[id].kind == kVdbPattern;
    // SINGLEMATCH reports each id at most once per scan. Patterns add DOTALL so that wildcards
    // span any byte, and PREFILTER lets Hyperscan accept a wider expression, which OnCompiledMatch
    // then narrows.
    flags.push_back(HS_FLAG_SINGLEMATCH | (pattern ? HS_FLAG_DOTALL | HS_FLAG_PREFILTER : 0u));
  }
  hs_compile_error_t* error = nullptr;
  hs_error_t status =
      hs_compile_ext_multi(texts.data(), flags.data(), ids.data(), extensions.data(),
                           static_cast<unsigned>(texts.size()), HS_MODE_BLOCK, nullptr, &compiled_[set], &error);
  hs_free_compile_error(error);
  if (status == HS_NOMEM) return kE7NoMemory;
  return status == HS_SUCCESS ? kE7Ok : kE7CompileFailed;
}

bool SignatureMatcher::Load(const VdbDatabase& database, const uint8_t* bytes, size_t size,
                            std::unique_ptr<SignatureMatcher>* matcher) {
  return LoadStored(database, bytes, size, false, matcher);
}

bool SignatureMatcher::LoadInPlace(const VdbDatabase& database, const uint8_t* bytes, size_t size,
                                   std::unique_ptr<SignatureMatcher>* matcher) {
  return LoadStored(database, bytes, size, true, matcher);
}

bool SignatureMatcher::LoadStored(const VdbDatabase& database, const uint8_t* bytes, size_t size, bool inPlace,
                                  std::unique_ptr<SignatureMatcher>* matcher) {
  matcher->reset();
  // An in-place load needs the bytes on a 64-byte boundary, because the images are used as
  // Hyperscan databases where they lie.
  if (inPlace && reinterpret_cast<uintptr_t>(bytes) % kStoredMatcherAlignment != 0) return false;
  // The size check comes first so that the fixed header reads below stay inside the bytes: the
  // magic, then version 2 at offset 8.
  if (size < kStoredMatcherHeaderSize || memcmp(bytes, kStoredMatcherMagic, sizeof kStoredMatcherMagic) != 0 ||
      ReadU32(bytes + 8) != kStoredMatcherVersion) {
    return false;
  }
  std::string header;
  PutDatabaseHeader(&header, database.header);
  // Bytes 12 to 35 must equal this database's header, which ties the stored form to one database.
  if (memcmp(bytes + 12, header.data(), header.size()) != 0) return false;
  // Bytes 56 to 63 are reserved and must be zero, as Store writes them.
  for (size_t i = 56; i < kStoredMatcherHeaderSize; ++i) {
    if (bytes[i] != 0) return false;
  }
  const uint64_t lengths[kSets] = {ReadU64(bytes + 40), ReadU64(bytes + 48)};
  const size_t images = size - kStoredMatcherHeaderSize;
  // Each length must fit in the image bytes before the exact total is compared. Example: L1 1000
  // and L2 300 need 1024 + 300 = 1324 bytes after the header.
  if (lengths[kAnywhere] > images || lengths[kAnchored] > images ||
      RoundUp(lengths[kAnywhere]) + lengths[kAnchored] != images) {
    return false;
  }
  // The anchored image starts after the first image rounded up to 64, at 64 + 1024 = 1088 in that
  // example, so both starts are 64-aligned whenever bytes is.
  const uint8_t* image[kSets] = {bytes + kStoredMatcherHeaderSize,
                                 bytes + kStoredMatcherHeaderSize + RoundUp(lengths[kAnywhere])};
  uint32_t headsCrc = 0;
  for (int set : {kAnywhere, kAnchored}) {
    // This uses the same order and limits as Store: the anywhere head first, each cut at 4096
    // bytes, and an empty image adding nothing.
    headsCrc = VdbCrc32(headsCrc, image[set], std::min<uint64_t>(lengths[set], kImageHeadSize));
  }
  if (headsCrc != ReadU32(bytes + 36)) return false;

  bool hasSet[kSets] = {};
  for (uint32_t i = 0; i < database.header.count; ++i) {
    if (Compiles(database.signatures[i])) hasSet[SetOf(database.signatures[i])] = true;
  }
  for (int set : {kAnywhere, kAnchored}) {
    // An image must be present exactly when the database has signatures of that set, and a present
    // one must be at least kMinImageSize long.
    if (hasSet[set] ? lengths[set] < kMinImageSize : lengths[set] != 0) return false;
  }
  std::unique_ptr<SignatureMatcher> made(new SignatureMatcher(database));
  if (!inPlace && images != 0) {
    // The copy keeps the layout, padding included, in one aligned block that the matcher owns as
    // imageCopy_.
    made->imageCopy_ = aligned_alloc(kStoredMatcherAlignment, RoundUp(images));
    if (made->imageCopy_ == nullptr) return false;
    memcpy(made->imageCopy_, image[kAnywhere], images);
    // This is rebased before image[kAnywhere] changes, because its offset is computed from the old
    // start.
    image[kAnchored] = static_cast<const uint8_t*>(made->imageCopy_) + (image[kAnchored] - image[kAnywhere]);
    image[kAnywhere] = static_cast<const uint8_t*>(made->imageCopy_);
  }
  for (int set : {kAnywhere, kAnchored}) {
    if (!hasSet[set]) continue;
    // Hyperscan's header, checked by the heads' checksum, says how long the
    // image is; the scratch area is made only for an image whose compiled
    // bytes match their checksum.
    made->compiled_[set] = reinterpret_cast<hs_database_t*>(const_cast<uint8_t*>(image[set]));
    size_t imageSize = 0;
    // The length Hyperscan reads from the image's own header must equal the stored length.
    if (hs_database_size(made->compiled_[set], &imageSize) != HS_SUCCESS || imageSize != lengths[set]) return false;
  }
  // ownsCompiled_ stays false here, since the databases live in the caller's bytes or in
  // imageCopy_.
  if (made->Prepare() != kE7Ok) return false;
  *matcher = std::move(made);
  return true;
}

bool SignatureMatcher::Store(std::string* bytes) const {
  std::string images[kSets];
  for (int set : {kAnywhere, kAnchored}) {
    // A null database leaves its image empty, and it is written with length 0.
    if (compiled_[set] != nullptr && !MakeImage(compiled_[set], &images[set])) return false;
  }
  uint32_t headsCrc = 0;
  for (const std::string& image : images) {
    headsCrc = VdbCrc32(headsCrc, reinterpret_cast<const uint8_t*>(image.data()), std::min(image.size(), kImageHeadSize));
  }
  // Writes the magic, the version, the header copy and the heads' checksum, then each length as a
  // low u32 followed by a high u32.
  bytes->assign(kStoredMatcherMagic, sizeof kStoredMatcherMagic);
  PutU32(bytes, kStoredMatcherVersion);
  PutDatabaseHeader(bytes, database_.header);
  PutU32(bytes, headsCrc);
  for (const std::string& image : images) {
    PutU32(bytes, static_cast<uint32_t>(image.size()));
    PutU32(bytes, static_cast<uint32_t>(uint64_t{image.size()} >> 32));
  }
  // Zero-fills bytes 56 to 63, completing the 64-byte header.
  bytes->resize(kStoredMatcherHeaderSize, '\0');
  bytes->append(images[kAnywhere]);
  // Pads the first image with zeros to a multiple of 64, which is where LoadStored expects the
  // anchored image to start.
  bytes->resize(kStoredMatcherHeaderSize + RoundUp(images[kAnywhere].size()), '\0');
  bytes->append(images[kAnchored]);
  return true;
}

E7Code SignatureMatcher::Prepare() {
  for (uint32_t i = 0; i < database_.header.count; ++i) {
    const VdbSignature& signature = database_.signatures[i];
    // For hash, digest and allow kinds the digest lies in the pattern field, so each entry points
    // into the database's bytes.
    HashEntry entry = {signature.contentSize, signature.pattern, i, signature.algorithm};
    if (signature.kind == kVdbHash || signature.kind == kVdbDigest) hashes_.push_back(entry);
    if (signature.kind == kVdbAllow) allows_.push_back(entry);
    // Only anchored body signatures extend the end, since pattern signatures never fall in the
    // anchored set.
    if (signature.kind == kVdbBody && SetOf(signature) == kAnchored) {
      anchoredEnd_ = std::max(anchoredEnd_, uint64_t{signature.anchor} + signature.patternLength);
    }
  }
  for (HashTable* table : {&hashes_, &allows_}) {
    // Ties on size, algorithm and digest fall back to the signature index, so entries with equal
    // keys report in database order.
    std::sort(table->begin(), table->end(), [](const HashEntry& a, const HashEntry& b) {
      if (HashBefore(a.contentSize, a.algorithm, a.digest, b.contentSize, b.algorithm, b.digest)) return true;
      if (HashBefore(b.contentSize, b.algorithm, b.digest, a.contentSize, a.algorithm, a.digest)) return false;
      return a.index < b.index;
    });
  }
  // One scratch area serves both databases: made for the one, grown for
  // the other.
  for (hs_database_t* compiled : compiled_) {
    if (compiled == nullptr) continue;
    // With a non-null prototype_, hs_alloc_scratch grows it to suit this database too. When no set
    // is compiled, prototype_ stays null, and ScanContent never takes a scratch area.
    hs_error_t status = hs_alloc_scratch(compiled, &prototype_);
    if (status == HS_NOMEM) return kE7NoMemory;
    if (status != HS_SUCCESS) return kE7CompileFailed;
  }
  return kE7Ok;
}

hs_scratch_t* SignatureMatcher::TakeScratch() const {
  {
    std::lock_guard<std::mutex> lock(scratchLock_);
    // Reuses an idle scratch area under the lock; the pool grows to the largest number of scans
    // run at once and is freed by the destructor.
    if (!scratches_.empty()) {
      hs_scratch_t* scratch = scratches_.back();
      scratches_.pop_back();
      return scratch;
    }
  }
  hs_scratch_t* scratch = nullptr;
  // Cloning happens outside the lock and only reads prototype_. A failed clone gives null, which
  // makes ScanContent return false.
  return hs_clone_scratch(prototype_, &scratch) == HS_SUCCESS ? scratch : nullptr;
}

void SignatureMatcher::ReturnScratch(hs_scratch_t* scratch) const {
  std::lock_guard<std::mutex> lock(scratchLock_);
  scratches_.push_back(scratch);
}

SignatureMatcher::HashRange SignatureMatcher::EntriesFor(const HashTable& table, uint64_t size, uint8_t algorithm,
                                                        const uint8_t* digest) {
  // Without a digest the key takes each entry's own, so only size and
  // algorithm decide.
  auto before = [](const HashEntry& entry, const HashEntry& key) {
    return HashBefore(entry.contentSize, entry.algorithm, entry.digest, key.contentSize, key.algorithm,
                      key.digest == nullptr ? entry.digest : key.digest);
  };
  auto after = [](const HashEntry& key, const HashEntry& entry) {
    return HashBefore(key.contentSize, key.algorithm, key.digest == nullptr ? entry.digest : key.digest,
                      entry.contentSize, entry.algorithm, entry.digest);
  };
  HashEntry key = {size, digest, 0, algorithm};
  // lower_bound and upper_bound rely on Prepare's sort by size, algorithm and digest. Example: a
  // key of size 100, MD5 and no digest returns every size-100 MD5 entry.
  auto first = std::lower_bound(table.begin(), table.end(), key, before);
  return {first, std::upper_bound(first, table.end(), key, after)};
}

bool SignatureMatcher::ScanHashes(const HashTable& table, const uint8_t* data, size_t size, MatchFn onMatch,
                                  void* context) const {
  if (table.empty()) return true;
  // The entries of this size and of any size (0), by algorithm: which
  // digests the content needs. An empty content looks once.
  unsigned wanted = 0;
  // Pass 0 looks up entries of this exact size and pass 1 those of size 0, meaning any size, so
  // content of size 100 checks both. This first round only learns which digests to compute.
  for (int pass = size == 0 ? 1 : 0; pass < 2; ++pass) {
    const uint64_t contentSize = pass == 0 ? size : 0;
    for (uint8_t algorithm : {kVdbMd5, kVdbSha1, kVdbSha256}) {
      auto range = EntriesFor(table, contentSize, algorithm, nullptr);
      if (range.first != range.second) wanted |= DigestBit(algorithm);
    }
  }
  if (wanted == 0) return true;
  ContentDigests digests;
  if (!ComputeDigests(data, size, wanted, &digests)) return true;
  for (int pass = size == 0 ? 1 : 0; pass < 2; ++pass) {
    const uint64_t contentSize = pass == 0 ? size : 0;
    for (uint8_t algorithm : {kVdbMd5, kVdbSha1, kVdbSha256}) {
      if ((wanted & DigestBit(algorithm)) == 0) continue;
      auto range = EntriesFor(table, contentSize, algorithm, digests.Of(algorithm));
      for (auto entry = range.first; entry != range.second; ++entry) {
        // A false from onMatch stops all passes and is returned, which makes ScanContent skip the
        // compiled scan.
        if (!onMatch(entry->index, context)) return false;
      }
    }
  }
  return true;
}

bool SignatureMatcher::Allowed(const uint8_t* data, size_t size) const {
  bool allowed = false;
  // The callback records a hit and returns false, so the first matching allow entry ends the
  // search.
  ScanHashes(allows_, data, size, [](uint32_t, void* context) { return !(*static_cast<bool*>(context) = true); },
             &allowed);
  return allowed;
}

bool SignatureMatcher::Scan(const uint8_t* data, size_t size, MatchFn onMatch, void* context) const {
  // Without allow entries, matches go straight to the caller.
  if (allows_.empty()) return ScanContent(data, size, onMatch, context);
  std::vector<uint32_t> found;
  bool scanned = ScanContent(data, size, [](uint32_t index, void* list) {
    static_cast<std::vector<uint32_t>*>(list)->push_back(index);
    return true;
  }, &found);
  // Matches are reported only when the scan ran, found something and the content is not allowed.
  // An allowed content reports nothing and still returns true.
  if (!scanned || found.empty() || Allowed(data, size)) return scanned;
  for (uint32_t index : found) {
    if (!onMatch(index, context)) break;
  }
  return true;
}

bool SignatureMatcher::ScanContent(const uint8_t* data, size_t size, MatchFn onMatch, void* context) const {
  // Hash signatures run first. If onMatch stopped there, or nothing is compiled, the scan is done.
  if (!ScanHashes(hashes_, data, size, onMatch, context) ||
      (compiled_[kAnywhere] == nullptr && compiled_[kAnchored] == nullptr)) {
    return true;
  }
  // hs_scan takes an unsigned length, so longer content is checked signature by signature with
  // MatchSignature.
  if (size > UINT_MAX) {
    for (uint32_t i = 0; i < database_.header.count; ++i) {
      const VdbSignature& signature = database_.signatures[i];
      if (Compiles(signature) && MatchSignature(signature, data, size) && !onMatch(i, context)) break;
    }
    return true;
  }
  hs_scratch_t* scratch = TakeScratch();
  if (scratch == nullptr) return false;
  ScanContext scan = {onMatch, context, database_.signatures, data, size};
  static const char kEmpty[1] = {};
  // Empty content is passed as a one-byte static array, so hs_scan always receives a real address.
  const char* bytes = size != 0 ? reinterpret_cast<const char*>(data) : kEmpty;
  // Anchored signatures can only match within the first anchoredEnd_ bytes.
  const size_t lengths[kSets] = {size, static_cast<size_t>(std::min<uint64_t>(size, anchoredEnd_))};
  hs_error_t status = HS_SUCCESS;
  for (int set : {kAnywhere, kAnchored}) {
    if (compiled_[set] == nullptr || status != HS_SUCCESS) continue;
    // The anywhere set runs first; after a failure, or a stop by the callback, the anchored set is
    // skipped.
    status = hs_scan(compiled_[set], bytes, static_cast<unsigned>(lengths[set]), 0, scratch, OnCompiledMatch, &scan);
  }
  // The scratch area goes back to the pool on both success and failure.
  ReturnScratch(scratch);
  // HS_SCAN_TERMINATED means the callback stopped the scan, which still counts as a scan that ran.
  return status == HS_SUCCESS || status == HS_SCAN_TERMINATED;
}
