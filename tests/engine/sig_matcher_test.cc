// The compiled signature matcher held to the simple rule of vdb_format.h,
// and its stored form.
#include "tools/engine/sig_matcher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/engine/body_pattern.h"
#include "tools/engine/content_digest.h"
#include "tools/engine/vdb_writer.h"

namespace {

// Views the string's storage as unsigned bytes without copying, so the string must outlive the
// pointer.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

std::string Sha256(const std::string& content) {
  // Holds the raw crypto_hash_sha256_BYTES digest, not hex. Hash stores this form as its pattern.
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), Bytes(content), content.size());
  return digest;
}

// A body entry leaves kind at its default. The anchor is kVdbAnywhere unless one is given, and the
// name shows the anchor in failure output.
VdbEntry Body(const std::string& pattern, uint32_t anchor = kVdbAnywhere) {
  VdbEntry entry;
  entry.name = "Body-" + std::to_string(anchor);
  entry.anchor = anchor;
  entry.pattern = pattern;
  return entry;
}

// A hash entry stores the content's size and its SHA-256 digest, not the content itself.
VdbEntry Hash(const std::string& content) {
  VdbEntry entry;
  entry.name = "Hash";
  entry.kind = kVdbHash;
  entry.contentSize = content.size();
  entry.pattern = Sha256(content);
  return entry;
}

// A database parsed from the encoded source, kept with its bytes.
class Database {
 public:
  // Encodes the entries with EncodeVdb and parses the bytes back, so each test reads a database
  // the way a stored one is read.
  explicit Database(std::vector<VdbEntry> entries, uint32_t build = 1) {
    VdbSource source;
    source.date = 2025u << 16 | 1u << 8 | 15u;
    source.build = build;
    source.entries = std::move(entries);
    bytes_ = EncodeVdb(source);
    // A failed parse is left for the tests to check through status() before they use vdb().
    status_ = ParseVdb(Bytes(bytes_), bytes_.size(), &vdb_);
  }
  ~Database() { FreeVdb(&vdb_); }
  // Copying is deleted so that FreeVdb runs only once for vdb_.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  VdbStatus status() const { return status_; }
  const VdbDatabase& vdb() const { return vdb_; }

 private:
  std::string bytes_;
  VdbStatus status_;
  VdbDatabase vdb_ = {};
};

// The expected answer: every index MatchEverySignature reports, with the callback returning true
// so the walk goes on.
std::vector<uint32_t> ByRule(const VdbDatabase& vdb, const std::string& content) {
  std::vector<uint32_t> found;
  MatchEverySignature(vdb, Bytes(content), content.size(), [&](uint32_t index) {
    found.push_back(index);
    return true;
  });
  return found;
}

// Every index the matcher reports, sorted; a signature reported twice shows
// as a duplicate.
std::vector<uint32_t> ByMatcher(const SignatureMatcher& matcher, const std::string& content) {
  std::vector<uint32_t> found;
  // Scan must report success for every content used in these tests.
  EXPECT_TRUE(matcher.Scan(Bytes(content), content.size(), [&](uint32_t index) {
    found.push_back(index);
    return true;
  }));
  // Sorting takes the matcher's report order out of the comparison but keeps duplicates.
  std::sort(found.begin(), found.end());
  return found;
}

std::unique_ptr<SignatureMatcher> Compiled(const VdbDatabase& vdb) {
  std::unique_ptr<SignatureMatcher> matcher;
  // EXPECT rather than ASSERT: a failed compile returns null, and callers then stop on their
  // ASSERT_NE.
  EXPECT_EQ(SignatureMatcher::Compile(vdb, &matcher), kE7Ok);
  return matcher;
}

// Round trip through Store and Load. stored is destroyed on return, so the returned matcher must
// not need those bytes.
std::unique_ptr<SignatureMatcher> Reloaded(const SignatureMatcher& matcher, const VdbDatabase& vdb) {
  std::string stored;
  EXPECT_TRUE(matcher.Store(&stored));
  std::unique_ptr<SignatureMatcher> loaded;
  EXPECT_TRUE(SignatureMatcher::Load(vdb, Bytes(stored), stored.size(), &loaded));
  return loaded;
}

TEST(SignatureMatcher, CraftedCasesAgreeWithTheRule) {
  // Bytes an expression would read as syntax, and a zero byte inside.
  const std::string text("abcabcab\x00\xff.*(x", 14);
  // In "abcabcab", Body("b", 7) must find the last byte and Body("ab", 6) the last two. In
  // "abcabca" anchor 7 lies past the end. Body("ab", 3) must be found at 3 although "ab" first
  // occurs at 0. Body("a", 4096) fits the last byte of the 4097-byte content, but anchor
  // 0xFFFFFFFE fits no content.
  const struct {
    const char* what;
    std::vector<VdbEntry> entries;
    std::vector<std::string> contents;
  } cases[] = {
      {"overlapping patterns",
       {Body("ab"), Body("abc"), Body("bca"), Body("b"), Body("cabcab"), Body("abcabd")},
       {"abcabcab", "xxabcx", "b", ""}},
      {"first and last bytes",
       {Body("a", 0), Body("b", 7), Body("ab", 6), Body("abcabcab", 0), Body("abcabcab"), Body("abcabcabc")},
       {"abcabcab", "abcabca", "babcabcab"}},
      {"an anchored pattern seen first elsewhere",
       {Body("ab", 3), Body("ab", 4), Body("abc", 6), Body("b", 1)},
       {"abcabcab", "ababab", "xxxabxxx"}},
      {"anchors beyond the content",
       {Body("a", 8), Body("ab", 7), Body("a", 0xFFFFFFFE), Body("a", 4096)},
       {"abcabcab", "", std::string(4097, 'a')}},
      {"bytes an expression would read as syntax",
       {Body(std::string("\x00\xff", 2)), Body(".*"), Body("("), Body("\\"), Body("$"), Body("^a", 0), Body(".")},
       {text, "abc", "a.b", "^a$", std::string(1, '\0')}},
      {"the same pattern anywhere and anchored",
       {Body("cab", 2), Body("cab"), Body("cab", 5)},
       {"abcabcab", "cab", "xxcab"}},
      {"hash and body signatures together",
       {Hash("abcabcab"), Body("abc"), Hash("abcabcax"), Hash("abc"), Hash("abcabcab")},
       {"abcabcab", "abcabcax", "abc", "abcabca"}},
  };
  // Each case checks both the compiled matcher and its stored-and-reloaded form against the rule,
  // for every content.
  for (const auto& test : cases) {
    Database database(test.entries);
    ASSERT_EQ(database.status(), kVdbOk) << test.what;
    std::unique_ptr<SignatureMatcher> compiled = Compiled(database.vdb());
    ASSERT_NE(compiled, nullptr) << test.what;
    std::unique_ptr<SignatureMatcher> loaded = Reloaded(*compiled, database.vdb());
    ASSERT_NE(loaded, nullptr) << test.what;
    for (const std::string& content : test.contents) {
      std::vector<uint32_t> expected = ByRule(database.vdb(), content);
      EXPECT_EQ(ByMatcher(*compiled, content), expected) << test.what << ": " << content;
      EXPECT_EQ(ByMatcher(*loaded, content), expected) << test.what << " (stored form): " << content;
    }
  }
}

TEST(SignatureMatcher, RandomSignatureSetsAgreeWithTheRule) {
  // A fixed seed makes a failing round repeat the same way.
  std::mt19937 random(20250115);
  auto bytes = [&](size_t length, int alphabet) {
    std::string text(length, '\0');
    for (char& c : text) c = static_cast<char>('a' + random() % alphabet);
    return text;
  };
  for (int round = 0; round < 60; ++round) {
    // The alphabet cycles through 2 to 5 letters over the rounds.
    const int alphabet = 2 + round % 4;  // few letters: many overlaps
    std::vector<std::string> contents;
    for (int i = 0; i < 12; ++i) contents.push_back(bytes(random() % 40, alphabet));
    std::vector<VdbEntry> entries;
    // Rounds use 1 to 30 entries, cycling with the round number.
    for (int i = 0; i < 1 + round % 30; ++i) {
      const std::string& from = contents[random() % contents.size()];
      std::string pattern = bytes(1 + random() % 5, alphabet);
      if (!from.empty() && random() % 2 == 0) {
        // A piece of a content, so that matches are common.
        size_t at = random() % from.size();
        // at is below from.size(), so a length of 1 to size minus at keeps the piece inside from.
        pattern = from.substr(at, 1 + random() % (from.size() - at));
      }
      // Of four draws, one makes an anchored body at 0 to 39, one a hash and two unanchored
      // bodies. Contents are shorter than 40, so some anchors fall past the end.
      switch (random() % 4) {
        case 0: entries.push_back(Body(pattern, random() % 40)); break;
        // The condition reads as (!from.empty() && random() % 2). An empty from always gets the
        // "x", and no content contains an x, so such hashes should never match.
        case 1: entries.push_back(Hash(!from.empty() && random() % 2 ? from : from + "x")); break;
        default: entries.push_back(Body(pattern)); break;
      }
    }
    Database database(entries);
    ASSERT_EQ(database.status(), kVdbOk);
    std::unique_ptr<SignatureMatcher> matcher = Compiled(database.vdb());
    ASSERT_NE(matcher, nullptr);
    for (const std::string& content : contents) {
      EXPECT_EQ(ByMatcher(*matcher, content), ByRule(database.vdb(), content))
          << "round " << round << ": " << content;
    }
  }
}

// The offset text is split by ParsePatternOffset into kind, anchor and window. A parse failure
// shows as a test failure but still returns an entry.
VdbEntry Pattern(const std::string& text, const std::string& offsetText = "*", uint8_t target = kTargetAny) {
  VdbEntry entry;
  entry.name = "Pattern";
  entry.kind = kVdbPattern;
  entry.pattern = text;
  entry.target = target;
  PatternOffset offset;
  EXPECT_TRUE(ParsePatternOffset(offsetText, &offset)) << offsetText;
  entry.offsetKind = offset.kind;
  entry.anchor = offset.offset;
  entry.window = offset.window;
  return entry;
}

// Stores the raw digest of content for one algorithm. anySize stores size 0 in place of the
// content's size, and allow makes it an allow entry.
VdbEntry Digest(const std::string& content, uint8_t algorithm, bool anySize, bool allow = false) {
  ContentDigests digests;
  EXPECT_TRUE(ComputeDigests(Bytes(content), content.size(), DigestBit(algorithm), &digests));
  VdbEntry entry;
  entry.name = allow ? "Allow" : "Digest";
  entry.kind = allow ? kVdbAllow : kVdbDigest;
  entry.algorithm = algorithm;
  entry.contentSize = anySize ? 0 : content.size();
  entry.pattern.assign(reinterpret_cast<const char*>(digests.Of(algorithm)), VdbDigestSize(algorithm));
  return entry;
}

// A random pattern over the bytes 'a' to 'c' (61 to 63) that keeps the
// rules: every piece between cuts opens with two literal bytes.
std::string RandomPattern(std::mt19937& random) {
  auto literal = [&] { return std::string("6") + static_cast<char>('1' + random() % 3); };
  std::string text = literal() + literal();
  int elements = 1 + static_cast<int>(random() % 6);
  for (int i = 0; i < elements; ++i) {
    // Draws 0 to 12 pick the forms below, and 13 falls to the default of one more literal.
    switch (random() % 14) {
      case 0: text += "??"; break;
      case 1: text += "6?"; break;
      case 2: text += "?" + std::string(1, static_cast<char>('1' + random() % 3)); break;
      // Every element that cuts the pattern (gaps, ranges, * and brackets) is followed by two
      // literals, so the next piece opens as the rule above requires.
      case 3: text += "{" + std::to_string(random() % 3) + "}" + literal() + literal(); break;
      case 4: text += "{" + std::to_string(random() % 2) + "-" + std::to_string(2 + random() % 3) + "}" + literal() + literal(); break;
      case 5: text += "{-" + std::to_string(random() % 4) + "}" + literal() + literal(); break;
      case 6: text += "{" + std::to_string(random() % 3) + "-}" + literal() + literal(); break;
      case 7: text += "*" + literal() + literal(); break;
      case 8: text += "(" + literal() + "|" + literal() + ")"; break;
      case 9: text += "!(" + literal() + "|" + literal() + ")"; break;
      case 10: text += "(" + literal() + literal() + "|" + literal() + ")"; break;
      case 11: text += "!(" + literal() + literal() + "|" + literal() + literal() + ")"; break;
      case 12: text += "[" + std::to_string(random() % 2) + "-" + std::to_string(2 + random() % 2) + "]" + literal() + literal(); break;
      default: text += literal(); break;
    }
  }
  return text;
}

TEST(SignatureMatcher, PatternsDigestsAndAllowEntriesAgreeWithTheRule) {
  // Digests of a known content, read from the source form.
  VdbSource source;
  std::string error;
  ASSERT_TRUE(ParseVdbSource("date 2025-01-15\ntime 00:00:00\nbuild 1\n"
                             "Md5 hash 3 900150983cd24fb0d6963f7d28e17f72\n"
                             "Sha1 hash * a9993e364706816aba3e25717850c26c9cd0d89d\n"
                             "Sha256 hash * ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n",
                             &source, &error))
      << error;
  Database known(source.entries);
  ASSERT_EQ(known.status(), kVdbOk);
  std::unique_ptr<SignatureMatcher> knownMatcher = Compiled(known.vdb());
  ASSERT_NE(knownMatcher, nullptr);
  // All three entries match "abc" and none match "abd". The source form's digests and sizes are
  // therefore read the way the matcher applies them.
  EXPECT_EQ(ByMatcher(*knownMatcher, "abc"), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(ByMatcher(*knownMatcher, "abd").empty());

  std::mt19937 random(20261213);
  auto content = [&](size_t length) {
    std::string text(length, '\0');
    // Contents use the same three bytes as RandomPattern, so patterns often match.
    for (char& c : text) c = static_cast<char>('a' + random() % 3);
    return text;
  };
  // "*" is listed twice, so unanchored offsets are drawn twice as often.
  const char* offsets[] = {"*", "*", "0", "2", "1,3", "EOF-8", "EOF-12,4"};
  for (int round = 0; round < 80; ++round) {
    std::vector<std::string> contents;
    for (int i = 0; i < 10; ++i) contents.push_back(content(random() % 48));
    std::vector<VdbEntry> entries;
    for (int i = 0; i < 1 + round % 20; ++i) {
      const std::string& from = contents[random() % contents.size()];
      switch (random() % 8) {
        // Picks one of three algorithm codes starting at kVdbMd5, and random() % 2 decides
        // anySize.
        case 0: entries.push_back(Digest(from, static_cast<uint8_t>(kVdbMd5 + random() % 3), random() % 2)); break;
        // from + "x" never equals a content, since contents hold only a to c.
        case 1: entries.push_back(Digest(from + "x", kVdbMd5, false)); break;
        case 2:
          // Allow entries appear only every third round, so the other rounds test reports with no
          // allow entry.
          if (round % 3 == 0) entries.push_back(Digest(from, kVdbSha1, random() % 2, true));
          break;
        default: entries.push_back(Pattern(RandomPattern(random), offsets[random() % 7])); break;
      }
    }
    Database database(entries);
    ASSERT_EQ(database.status(), kVdbOk) << "round " << round;
    std::unique_ptr<SignatureMatcher> compiled = Compiled(database.vdb());
    ASSERT_NE(compiled, nullptr) << "round " << round;
    std::unique_ptr<SignatureMatcher> loaded = Reloaded(*compiled, database.vdb());
    ASSERT_NE(loaded, nullptr);
    for (const std::string& text : contents) {
      std::vector<uint32_t> expected = ByRule(database.vdb(), text);
      EXPECT_EQ(ByMatcher(*compiled, text), expected) << "round " << round << ": " << text;
      EXPECT_EQ(ByMatcher(*loaded, text), expected) << "round " << round << " (stored form): " << text;
    }
  }
}

TEST(SignatureMatcher, TargetTypesAndAllowEntriesDecide) {
  // The literal is split because \x7fELF would read E and F as further hex digits of the escape.
  const std::string elf = "\x7f" "ELF payload-marker";
  const std::string text = "plain payload-marker";
  Database database({Pattern("7061796c6f6164", "*", kTargetElf), Pattern("6d61726b6572", "EOF-6", kTargetAny),
                     Digest(text, kVdbMd5, true, true)});
  ASSERT_EQ(database.status(), kVdbOk);
  std::unique_ptr<SignatureMatcher> matcher = Compiled(database.vdb());
  ASSERT_NE(matcher, nullptr);
  // Both entries report in the ELF content.
  EXPECT_EQ(ByMatcher(*matcher, elf), (std::vector<uint32_t>{0, 1}));
  // Its MD5 matches the allow entry, so no index is reported even though entry 1 would match.
  EXPECT_TRUE(ByMatcher(*matcher, text).empty()) << "allowed by its MD5";
  // One trailing byte changes the MD5, so the allow entry no longer applies, yet neither pattern
  // entry reports this content.
  EXPECT_EQ(ByMatcher(*matcher, text + " "), (std::vector<uint32_t>{}));
  // Entry 0 is limited to kTargetElf, so content without the ELF start reports only entry 1.
  EXPECT_EQ(ByMatcher(*matcher, "other payload-marker"), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(matcher->Allowed(Bytes(text), text.size()));
  EXPECT_FALSE(matcher->Allowed(Bytes(elf), elf.size()));
}

TEST(SignatureMatcher, AFalseFromTheCallbackStopsTheScan) {
  Database database({Body("a"), Body("b"), Body("c"), Hash("abc")});
  std::unique_ptr<SignatureMatcher> matcher = Compiled(database.vdb());
  ASSERT_NE(matcher, nullptr);
  int calls = 0;
  // Returning false after the first report ends the scan. Scan still returns true, so stopping
  // early is not an error.
  EXPECT_TRUE(matcher->Scan(Bytes("abc"), 3, [&](uint32_t) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);

  // No signatures at all: nothing to compile, nothing found.
  Database empty({});
  // A database with no signatures still compiles to a non-null matcher that finds nothing and
  // survives Store and Load.
  std::unique_ptr<SignatureMatcher> none = Compiled(empty.vdb());
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(ByMatcher(*none, "abc").empty());
  EXPECT_NE(Reloaded(*none, empty.vdb()), nullptr);
}

using AlignedBlock = std::unique_ptr<uint8_t, decltype(&free)>;

// bytes copied to offset in a block that starts at a multiple of
// kStoredMatcherAlignment.
AlignedBlock AlignedCopy(const std::string& bytes, size_t offset) {
  // Rounds offset plus length down to a multiple of the alignment and adds one more unit. For an
  // alignment of 64, offset 16 and 100 bytes give 64 + 64 = 128. The size is never zero, even for
  // the empty case.
  size_t size = (offset + bytes.size()) / kStoredMatcherAlignment * kStoredMatcherAlignment + kStoredMatcherAlignment;
  AlignedBlock block(static_cast<uint8_t*>(aligned_alloc(kStoredMatcherAlignment, size)), free);
  if (block == nullptr) abort();
  memcpy(block.get() + offset, bytes.data(), bytes.size());
  return block;
}

TEST(SignatureMatcher, StoredFormBelongsToItsDatabaseOnly) {
  // The same entries under builds 7 and 8, the same build with one pattern byte changed, and a
  // database of hashes only.
  Database database({Body("needle"), Body("MZ", 0), Hash("abc")}, 7);
  Database otherBuild({Body("needle"), Body("MZ", 0), Hash("abc")}, 8);
  Database otherPatterns({Body("needlf"), Body("MZ", 0), Hash("abc")}, 7);
  Database hashesOnly({Hash("abc")}, 7);
  std::unique_ptr<SignatureMatcher> matcher = Compiled(database.vdb());
  ASSERT_NE(matcher, nullptr);
  std::string good;
  ASSERT_TRUE(matcher->Store(&good));
  std::unique_ptr<SignatureMatcher> hashMatcher = Compiled(hashesOnly.vdb());
  std::string hashesStored;
  ASSERT_TRUE(hashMatcher->Store(&hashesStored));

  // Returns a copy of good with the byte at at set to value.
  auto changed = [&](size_t at, char value) {
    std::string bytes = good;
    bytes[at] = value;
    return bytes;
  };
  // Every case but the first must be refused, by both Load and LoadInPlace.
  const struct {
    const char* what;
    const Database* database;
    std::string stored;
    bool loads;
  } cases[] = {
      {"its own database", &database, good, true},
      {"another build", &otherBuild, good, false},
      {"other patterns, same build", &otherPatterns, good, false},
      {"empty", &database, "", false},
      {"header only", &database, good.substr(0, kStoredMatcherHeaderSize), false},
      {"cut by one byte", &database, good.substr(0, good.size() - 1), false},
      {"one byte more", &database, good + "x", false},
      {"magic", &database, changed(0, 'e'), false},
      {"an older stored-form version", &database, changed(8, 1), false},
      {"a newer stored-form version", &database, changed(8, 3), false},
      {"compiled bytes", &database, changed(good.size() / 2, static_cast<char>(good[good.size() / 2] ^ 1)), false},
      {"Hyperscan's header", &database, changed(kStoredMatcherHeaderSize + 8, 0x7f), false},
      {"checksum of the image's head", &database, changed(36, static_cast<char>(good[36] ^ 1)), false},
      {"padding after the header", &database, changed(60, 1), false},
      {"length of the second image", &database, changed(48, static_cast<char>(good[48] ^ 1)), false},
      {"without compiled bytes for body signatures", &database, [&] {
         std::string bytes = hashesStored;
         // Copies 24 bytes from offset 12 of good into the hashes-only form, and the result must
         // still be refused.
         bytes.replace(12, 24, good.substr(12, 24));
         return bytes;
       }(), false},
  };
  // Each case copied and in place.
  for (const auto& test : cases) {
    for (bool inPlace : {false, true}) {
      // Offset 0 puts the bytes at the aligned start, so only the case itself decides LoadInPlace.
      AlignedBlock block = AlignedCopy(test.stored, 0);
      std::unique_ptr<SignatureMatcher> loaded;
      bool loads = inPlace ? SignatureMatcher::LoadInPlace(test.database->vdb(), block.get(), test.stored.size(), &loaded)
                           : SignatureMatcher::Load(test.database->vdb(), block.get(), test.stored.size(), &loaded);
      // After a copying Load the block is freed at once, so the loaded matcher is scanned without
      // those bytes. In place, loaded is declared after block and is destroyed first.
      if (!inPlace) block.reset();
      EXPECT_EQ(loads, test.loads) << test.what << (inPlace ? " in place" : "");
      ASSERT_EQ(loaded != nullptr, test.loads) << test.what << (inPlace ? " in place" : "");
      if (loaded != nullptr) {
        // Only Body("needle") matches. "MZ" is not at offset 0, and the content is not "abc".
        EXPECT_EQ(ByMatcher(*loaded, "a needle MZ"), (std::vector<uint32_t>{0})) << test.what;
      }
    }
  }

  // In place, the bytes must lie at an aligned address.
  AlignedBlock block = AlignedCopy(good, 16);
  std::unique_ptr<SignatureMatcher> loaded;
  // LoadInPlace refuses bytes 16 past an aligned start, while the copying Load accepts the same
  // bytes.
  EXPECT_FALSE(SignatureMatcher::LoadInPlace(database.vdb(), block.get() + 16, good.size(), &loaded));
  EXPECT_TRUE(SignatureMatcher::Load(database.vdb(), block.get() + 16, good.size(), &loaded));
}

}  // namespace
