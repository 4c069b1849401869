/*
 * Tests the binary signature database format from both ends. EncodeVdb turns a VdbSource into
 * bytes, ParseVdb reads them into a VdbDatabase that FreeVdb must release, and MatchSignature
 * checks one parsed signature against a buffer. ParseVdbSource, VdbVersionFor and ListVdb cover
 * the text source and the listing. The damage tables edit fixed offsets of the encoded samples:
 * version at 8, date at 12, time at 16, count at 24, a little-endian CRC at 28 to 31, and records
 * from 32. They therefore depend on the header layout and on the order and lengths of the sample
 * entries. Parse is the shared check that a refused file leaves nothing allocated.
 */
#include "tools/engine/vdb_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tools/engine/vdb_writer.h"

namespace {

// Three body signatures in source order: one anchored at offset 0, one found anywhere, and one
// anchored at offset 4. With no hash entry and no version set, this encodes as format 1.
VdbSource SampleSource() {
  VdbSource source;
  // Date packs year << 16 | month << 8 | day, so 2024-03-05 is 0x07E80305. Time packs hour, minute
  // and second the same way, and the source parser test expects exactly these two values.
  source.date = 2024u << 16 | 3u << 8 | 5u;
  source.time = 10u << 16 | 20u << 8 | 30u;
  source.build = 123;
  source.entries = {{"Anchored", 0, "MZ-sample"}, {"Anywhere", kVdbAnywhere, "needle"},
                    {"Later", 4, "xyz"}};
  return source;
}

// Views a string's bytes as the unsigned input that ParseVdb and MatchSignature take. The pointer
// is only good while the string lives.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }
const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Version 2: a hash signature between the body signatures.
VdbSource SampleSourceV2() {
  // The hash entry is inserted at index 1, between "Anchored" and "Anywhere". That places its
  // record right after the first record, at the offset the version 2 damage table computes.
  VdbSource source = SampleSource();
  VdbEntry hash;
  hash.name = "Hashed";
  hash.kind = kVdbHash;
  hash.contentSize = 3;
  // For a hash entry, the pattern holds the 32 digest bytes and contentSize holds the exact
  // content length a match needs.
  hash.pattern = std::string(32, '\x5A');
  source.entries.insert(source.entries.begin() + 1, hash);
  return source;
}

// Frees the database on success. On any failure it expects signatures to be null, so every refusal
// case also checks that ParseVdb left nothing to free.
VdbStatus Parse(const std::string& bytes) {
  VdbDatabase database;
  VdbStatus status = ParseVdb(Bytes(bytes), bytes.size(), &database);
  if (status == kVdbOk) {
    FreeVdb(&database);
  } else {
    EXPECT_EQ(database.signatures, nullptr);
  }
  return status;
}

// Rewrites the header's checksum to match the body.
void FixChecksum(std::string* bytes) {
  // The CRC covers only the body, from kVdbHeaderSize to the end. Header edits such as the version
  // or count need no fix. Body edits need one so that they get past the checksum to the record
  // checks.
  uint32_t crc = VdbCrc32(0, Bytes(*bytes) + kVdbHeaderSize, bytes->size() - kVdbHeaderSize);
  for (int i = 0; i < 4; ++i) (*bytes)[28 + i] = static_cast<char>(crc >> (8 * i));
}

// Writes a little-endian 32-bit value in place. The four bytes must already lie inside the string.
void PutU32(std::string* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(VdbFormat, RoundTrip) {
  std::string bytes = EncodeVdb(SampleSource());
  VdbDatabase database;
  ASSERT_EQ(ParseVdb(Bytes(bytes), bytes.size(), &database), kVdbOk);
  EXPECT_EQ(database.header.date, SampleSource().date);
  EXPECT_EQ(database.header.time, SampleSource().time);
  EXPECT_EQ(database.header.build, 123u);
  ASSERT_EQ(database.header.count, 3u);
  // Index 1 is "Anywhere", the second entry of the source, so records keep the order of the
  // source.
  const VdbSignature& second = database.signatures[1];
  EXPECT_EQ(std::string(second.name, second.nameLength), "Anywhere");
  EXPECT_EQ(second.anchor, kVdbAnywhere);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.pattern), second.patternLength), "needle");
  FreeVdb(&database);
  // FreeVdb resets the pointer as well as releasing the records.
  EXPECT_EQ(database.signatures, nullptr);

  // A database with zero signatures still encodes and parses as valid.
  VdbSource empty = SampleSource();
  empty.entries.clear();
  EXPECT_EQ(Parse(EncodeVdb(empty)), kVdbOk);
  // The checksum is the common CRC-32.
  EXPECT_EQ(VdbCrc32(0, Bytes("123456789"), 9), 0xCBF43926u);
}

// Each case damages a fresh copy in one way and names the status ParseVdb must give. Where two
// checks could both fire, the expected status shows which comes first. A 31-byte file is one byte
// short of a header, so it is a truncation. A cut last byte is a checksum failure, not a
// truncation, so the checksum is checked before any record is read. A count of 0xFFFFFFFF is
// refused as a count before the records are walked, while 4 runs out of bytes and 2 leaves a
// record unread.
TEST(VdbFormat, DamageIsNamed) {
  const std::string good = EncodeVdb(SampleSource());
  const struct {
    const char* what;
    std::function<void(std::string*)> damage;
    VdbStatus expected;
  } cases[] = {
      {"empty file", [](std::string* b) { b->clear(); }, kVdbTruncated},
      {"header cut", [](std::string* b) { b->resize(31); }, kVdbTruncated},
      {"magic", [](std::string* b) { (*b)[0] = 'X'; }, kVdbBadMagic},
      {"version 4", [](std::string* b) { PutU32(b, 8, 4); }, kVdbBadVersion},
      {"version 0", [](std::string* b) { PutU32(b, 8, 0); }, kVdbBadVersion},
      {"year 1600", [](std::string* b) { PutU32(b, 12, 1600u << 16 | 1u << 8 | 1u); }, kVdbBadDate},
      {"month 13", [](std::string* b) { PutU32(b, 12, 2024u << 16 | 13u << 8 | 1u); }, kVdbBadDate},
      {"day 0", [](std::string* b) { PutU32(b, 12, 2024u << 16 | 1u << 8); }, kVdbBadDate},
      {"hour 24", [](std::string* b) { PutU32(b, 16, 24u << 16); }, kVdbBadDate},
      {"body byte", [](std::string* b) { (*b)[40] ^= 1; }, kVdbBadChecksum},
      {"last byte cut", [](std::string* b) { b->pop_back(); }, kVdbBadChecksum},
      {"huge count", [](std::string* b) { PutU32(b, 24, 0xFFFFFFFF); }, kVdbBadCount},
      {"count one more", [](std::string* b) { PutU32(b, 24, 4); }, kVdbTruncated},
      {"count one less", [](std::string* b) { PutU32(b, 24, 2); }, kVdbTrailingBytes},
      {"name length 0",
       [](std::string* b) {
         (*b)[32] = 0;
         // A version 1 record has no kind byte. It is a 1-byte name length at 32, the name
         // "Anchored" at 33 to 40, a 4-byte anchor at 41 to 44, then a 2-byte pattern length at 45
         // and 46. Zeroing the name length is a bad record once the checksum matches again.
         FixChecksum(b);
       },
       kVdbBadRecord},
      {"blank in name",
       [](std::string* b) {
         (*b)[34] = ' ';
         // Offset 34 is the second letter of "Anchored". A blank there makes the name unprintable
         // for the record check.
         FixChecksum(b);
       },
       kVdbBadRecord},
      {"pattern length 0",
       [](std::string* b) {
         (*b)[32 + 1 + 8 + 4] = 0;
         (*b)[32 + 1 + 8 + 5] = 0;
         // Both bytes of the first pattern length are cleared above, giving a zero-length pattern.
         FixChecksum(b);
       },
       kVdbBadRecord},
      {"last pattern cut",
       [](std::string* b) {
         // With the checksum matching, the last record is now one byte short of its declared
         // pattern length, so the records themselves report the truncation.
         b->pop_back();
         FixChecksum(b);
       },
       kVdbTruncated},
      {"extra byte",
       [](std::string* b) {
         // A byte after the last of the three records, under a matching checksum, is reported as
         // trailing bytes rather than as a bad record.
         b->push_back('!');
         FixChecksum(b);
       },
       kVdbTrailingBytes},
  };
  // Every case starts from an untouched copy of good, so damages never add up.
  for (const auto& test : cases) {
    std::string bytes = good;
    test.damage(&bytes);
    EXPECT_EQ(Parse(bytes), test.expected) << test.what;
  }
  // The original still parses, so no case changed the shared file.
  EXPECT_EQ(Parse(good), kVdbOk);
}

TEST(VdbFormat, VersionTwoCarriesBothKinds) {
  const std::string bytes = EncodeVdb(SampleSourceV2());
  // Byte 8 is the low byte of the little-endian version. A hash entry makes the writer choose 2.
  EXPECT_EQ(bytes[8], 2);
  VdbDatabase database;
  ASSERT_EQ(ParseVdb(Bytes(bytes), bytes.size(), &database), kVdbOk);
  ASSERT_EQ(database.header.count, 4u);
  // The hash keeps its inserted position at index 1, ahead of the body records that follow it.
  const VdbSignature& hash = database.signatures[1];
  EXPECT_EQ(hash.kind, kVdbHash);
  EXPECT_EQ(std::string(hash.name, hash.nameLength), "Hashed");
  EXPECT_EQ(hash.contentSize, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hash.pattern), hash.patternLength), std::string(32, '\x5A'));
  EXPECT_EQ(database.signatures[2].kind, kVdbBody);
  // Index 3 is "Later", whose anchor 4 is still read correctly behind the hash record.
  EXPECT_EQ(database.signatures[3].anchor, 4u);
  FreeVdb(&database);

  // Body signatures alone are written as version 1 unless 2 is asked for;
  // both read the same.
  EXPECT_EQ(EncodeVdb(SampleSource())[8], 1);
  // Asking for version 2 with only body signatures writes each record with a kind byte, and the
  // result must parse to the same entries.
  VdbSource asked = SampleSource();
  asked.version = 2;
  const std::string version2 = EncodeVdb(asked);
  EXPECT_EQ(version2[8], 2);
  ASSERT_EQ(ParseVdb(Bytes(version2), version2.size(), &database), kVdbOk);
  EXPECT_EQ(database.signatures[2].anchor, 4u);
  EXPECT_EQ(database.signatures[2].kind, kVdbBody);
  FreeVdb(&database);

  // Offsets in the first record: 32 kind, 33 name length, 34 name "Anchored".
  const size_t hashAt = 32 + 1 + 1 + 8 + 4 + 2 + 9;  // kind of "Hashed"
  // After kind, name length and the 6 name bytes comes the 8-byte little-endian content size at
  // 65. Zeroing 65 turns size 3 into 0. Setting byte 72 to 0x80 raises the size to at least 2^63.
  // Both are bad records, as are kind 0 and kind 3.
  const size_t sizeAt = hashAt + 1 + 1 + 6;
  const struct {
    const char* what;
    std::function<void(std::string*)> damage;
    VdbStatus expected;
  } cases[] = {
      {"kind 0", [](std::string* b) { (*b)[32] = 0; }, kVdbBadRecord},
      {"kind 3", [&](std::string* b) { (*b)[hashAt] = 3; }, kVdbBadRecord},
      {"hash of size 0", [&](std::string* b) { (*b)[sizeAt] = 0; }, kVdbBadRecord},
      {"hash of size 2^63", [&](std::string* b) { (*b)[sizeAt + 7] = static_cast<char>(0x80); }, kVdbBadRecord},
      {"a hash read as a body", [&](std::string* b) { (*b)[hashAt] = kVdbBody; }, kVdbBadRecord},
      {"read as version 1", [](std::string* b) { PutU32(b, 8, 1); }, kVdbBadRecord},
  };
  // Every damage is followed by FixChecksum, so the record checks must refuse it. A hash read as a
  // body and version 2 records read as version 1 both fail as bad records, not as misread
  // signatures.
  for (const auto& test : cases) {
    std::string damaged = bytes;
    test.damage(&damaged);
    FixChecksum(&damaged);
    EXPECT_EQ(Parse(damaged), test.expected) << test.what;
  }
}

// Feeds both sample files, one per format, through every shorter length and every single-bit flip.
// Each prefix must be refused with and without a matching checksum. Flip results are not compared,
// but each still runs through Parse, which expects a refused file to leave signatures null.
TEST(VdbFormat, EveryTruncationAndBitFlipIsRefusedSafely) {
  for (const std::string& good : {EncodeVdb(SampleSource()), EncodeVdb(SampleSourceV2())}) {
  // The length stops one short of the full size, so the whole file is never expected to fail here.
  for (size_t length = 0; length < good.size(); ++length) {
    std::string cut = good.substr(0, length);
    EXPECT_NE(Parse(cut), kVdbOk) << length;
    // With a matching checksum the records themselves must catch the cut.
    if (length >= kVdbHeaderSize) {
      // FixChecksum needs a full header, because it hashes from kVdbHeaderSize and writes offsets
      // 28 to 31.
      FixChecksum(&cut);
      EXPECT_NE(Parse(cut), kVdbOk) << length;
    }
  }
  for (size_t at = 0; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = good;
      flipped[at] ^= static_cast<char>(1 << bit);
      Parse(flipped);
      // Flips inside the body are parsed a second time with the checksum fixed, so the record
      // parser sees them rather than the CRC check.
      if (at >= kVdbHeaderSize) {
        FixChecksum(&flipped);
        Parse(flipped);
      }
    }
  }
  }
}

TEST(VdbFormat, AnchoredAndUnanchoredMatches) {
  // Positional fields are name, name length, anchor, pattern and pattern length. Anchor 2 needs
  // "cd" to start exactly at offset 2: "abcd" and "abcde" match, "cdab" has it at 0, and "abc"
  // ends before offset 4. The anywhere signature matches at any position, such as 3 in "xxxcd",
  // and empty data matches neither.
  VdbSignature anchored = {"a", 1, 2, Bytes("cd"), 2};
  VdbSignature anywhere = {"b", 1, kVdbAnywhere, Bytes("cd"), 2};
  const struct {
    std::string data;
    bool anchoredMatch;
    bool anywhereMatch;
  } cases[] = {
      {"abcd", true, true}, {"abcde", true, true}, {"cdab", false, true}, {"abc", false, false},
      {"ab", false, false}, {"", false, false},    {"xxxcd", false, true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(MatchSignature(anchored, Bytes(test.data), test.data.size()), test.anchoredMatch) << test.data;
    EXPECT_EQ(MatchSignature(anywhere, Bytes(test.data), test.data.size()), test.anywhereMatch) << test.data;
  }
  // 0xFFFFFFFE is the largest anchor the source format accepts. Far past the 4 bytes given, it
  // must not match, even though 0xFFFFFFFE + 2 taken in 32 bits would come to 0.
  VdbSignature farAnchor = {"c", 1, 0xFFFFFFFE, Bytes("cd"), 2};
  EXPECT_FALSE(MatchSignature(farAnchor, Bytes("abcd"), 4));
}

TEST(VdbFormat, HashMatchesTheWholeContentOfItsSize) {
  // SHA-256 of "abc".
  const uint8_t abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                           0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                           0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  // The positional fields go on with kind and content size. A hash matches only data whose length
  // is exactly 3 and whose digest equals the pattern. "abcd" and "xabc" contain "abc" but fail,
  // and so does the shorter "ab".
  VdbSignature hash = {"h", 1, kVdbAnywhere, abc, 32, kVdbHash, 3};
  const struct {
    std::string data;
    bool match;
  } cases[] = {
      {"abc", true}, {"abd", false}, {"abcd", false}, {"ab", false}, {"xabc", false}, {"", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(MatchSignature(hash, Bytes(test.data), test.data.size()), test.match) << test.data;
  }
}

TEST(VdbSource, StatementsAndTheirFaults) {
  VdbSource source;
  std::string error;
  ASSERT_TRUE(ParseVdbSource("# header\n\ndate 2024-03-05\ntime 10:20:30\nbuild 123\n"
                             "sig First 4d5a @0\n  sig Second 6e6565646c65\n",
                             &source, &error))
      << error;
  EXPECT_EQ(source.date, SampleSource().date);
  EXPECT_EQ(source.time, SampleSource().time);
  EXPECT_EQ(source.build, 123u);
  ASSERT_EQ(source.entries.size(), 2u);
  EXPECT_EQ(source.entries[0].name, "First");
  EXPECT_EQ(source.entries[0].anchor, 0u);
  // Hex is decoded to raw bytes. A sig without '@' gets kVdbAnywhere.
  EXPECT_EQ(source.entries[0].pattern, "MZ");
  EXPECT_EQ(source.entries[1].anchor, kVdbAnywhere);
  EXPECT_EQ(source.entries[1].pattern, "needle");

  const std::string header = "date 2024-03-05\ntime 10:20:30\nbuild 1\n";
  const struct {
    std::string text;
    std::string error;
  } faults[] = {
      {"time 10:20:30\nbuild 1\n", "date, time and build must all be given"},
      {header + "sig Odd 4d5\n", "line 4: cannot read \"sig Odd 4d5\""},
      {header + "sig Bad 4g\n", "line 4: cannot read \"sig Bad 4g\""},
      {header + "sig Anchor 4d5a 0\n", "line 4: cannot read \"sig Anchor 4d5a 0\""},
      {header + "sig Anchor 4d5a @x\n", "line 4: cannot read \"sig Anchor 4d5a @x\""},
      {header + "sig Extra 4d5a @0 more\n", "line 4: cannot read \"sig Extra 4d5a @0 more\""},
      {header + "sig " + std::string(64, 'n') + " 4d5a\n", "line 4: cannot read \"sig " + std::string(64, 'n') + " 4d5a\""},
      {"date 2024-13-05\n", "line 1: cannot read \"date 2024-13-05\""},
      {"time 24:00:00\n", "line 1: cannot read \"time 24:00:00\""},
      {"build x\n", "line 1: cannot read \"build x\""},
      {"signature x 00\n", "line 1: cannot read \"signature x 00\""},
      {header + "X body * 4d5a extra\n",
       "line 4: cannot read \"X body * 4d5a extra\": a signature is NAME KIND OFFSET-OR-SIZE HEX"},
      {header + "X body 0\n", "line 4: cannot read \"X body 0\": a signature is NAME KIND OFFSET-OR-SIZE HEX"},
      {header + "X body -1 4d5a\n",
       "line 4: cannot read \"X body -1 4d5a\": the offset is '*' or a whole number below 4294967295"},
      {header + "X body 4294967295 4d5a\n",
       "line 4: cannot read \"X body 4294967295 4d5a\": the offset is '*' or a whole number below 4294967295"},
      {header + "X body * 4d5\n",
       "line 4: cannot read \"X body * 4d5\": a pattern is 1 to 4096 bytes as pairs of hex digits"},
      {header + "X body * " + std::string(8194, 'a') + "\n",
       "line 4: cannot read \"X body * " + std::string(8194, 'a') + "\": a pattern is 1 to 4096 bytes as pairs of hex digits"},
      {header + "X hash 0 " + std::string(64, 'a') + "\n",
       "line 4: cannot read \"X hash 0 " + std::string(64, 'a') + "\": the size is '*' or a whole number of bytes above 0"},
      {header + "X hash 9223372036854775808 " + std::string(64, 'a') + "\n",
       "line 4: cannot read \"X hash 9223372036854775808 " + std::string(64, 'a') +
           "\": the size is '*' or a whole number of bytes above 0"},
      {header + "X hash 3 " + std::string(62, 'a') + "\n",
       "line 4: cannot read \"X hash 3 " + std::string(62, 'a') + "\": a digest is 32 (MD5), 40 (SHA-1) or 64 (SHA-256) hex digits"},
      {header + "X hash 3 " + std::string(63, 'a') + "g\n",
       "line 4: cannot read \"X hash 3 " + std::string(63, 'a') + "g\": a digest is 32 (MD5), 40 (SHA-1) or 64 (SHA-256) hex digits"},
      {header + std::string(64, 'n') + " body * 4d5a\n",
       "line 4: cannot read \"" + std::string(64, 'n') + " body * 4d5a\": a name is 1 to 63 printable characters"},
  };
  // Each fault must fail with exactly its message. Bad sig, date, time and build lines give only
  // the line number and text, while the NAME KIND form adds the rule it broke. A missing date,
  // time or build is reported with no line. The edges are one past each limit: offset 4294967295
  // is not below itself, 8194 hex digits make 4097 bytes, and a 64-character name is one past 63.
  for (const auto& test : faults) {
    EXPECT_FALSE(ParseVdbSource(test.text, &source, &error)) << test.text;
    EXPECT_EQ(error, test.error);
  }
}

TEST(VdbSource, SignatureLinesOfBothKindsAndTheirListing) {
  // Fields may be separated by tabs and repeated spaces, hex is read in either case, and '*' as
  // the offset means anywhere.
  const std::string text =
      "date 2025-01-15\ntime 08:30:00\nbuild 42\n"
      "# body signatures\n"
      "Anywhere body * 6e6565646c65\n"
      "\tAnchored  body 4294967294   4D5a\n"
      "Hashed hash 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
      "Short sig-less 00\n";
  VdbSource source;
  std::string error;
  // "Short sig-less 00" is neither form.
  EXPECT_FALSE(ParseVdbSource(text, &source, &error));
  EXPECT_EQ(error, "line 8: cannot read \"Short sig-less 00\"");

  // Cutting at the last "Short" drops only the last line, leaving the three valid signatures.
  ASSERT_TRUE(ParseVdbSource(text.substr(0, text.rfind("Short")), &source, &error)) << error;
  ASSERT_EQ(source.entries.size(), 3u);
  EXPECT_EQ(source.entries[0].anchor, kVdbAnywhere);
  EXPECT_EQ(source.entries[0].pattern, "needle");
  EXPECT_EQ(source.entries[1].anchor, 0xFFFFFFFEu);
  EXPECT_EQ(source.entries[1].pattern, "MZ");
  EXPECT_EQ(source.entries[2].kind, kVdbHash);
  EXPECT_EQ(source.entries[2].contentSize, 3u);
  // One hash entry is enough for VdbVersionFor to pick format 2.
  EXPECT_EQ(VdbVersionFor(source), 2u);

  const std::string bytes = EncodeVdb(source);
  VdbDatabase database;
  ASSERT_EQ(ParseVdb(Bytes(bytes), bytes.size(), &database), kVdbOk);
  // The listing normalizes each entry: single spaces, lowercase hex, the anchor as a number or
  // '*', and a hash as size and digest. The first line gives the format, the UTC date and time,
  // the build and the count.
  EXPECT_EQ(ListVdb(database),
            "format 2, date 2025-01-15 08:30:00 UTC, build 42, 3 signatures\n"
            "Anywhere body * 6e6565646c65\n"
            "Anchored body 4294967294 4d5a\n"
            "Hashed hash 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
  FreeVdb(&database);
}

}  // namespace
