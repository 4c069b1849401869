#include "tools/engine/vdb_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tools/engine/vdb_writer.h"

namespace {

VdbSource SampleSource() {
  VdbSource source;
  source.date = 2024u << 16 | 3u << 8 | 5u;
  source.time = 10u << 16 | 20u << 8 | 30u;
  source.build = 123;
  source.entries = {{"Anchored", 0, "MZ-sample"}, {"Anywhere", kVdbAnywhere, "needle"},
                    {"Later", 4, "xyz"}};
  return source;
}

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }
const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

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
  uint32_t crc = VdbCrc32(0, Bytes(*bytes) + kVdbHeaderSize, bytes->size() - kVdbHeaderSize);
  for (int i = 0; i < 4; ++i) (*bytes)[28 + i] = static_cast<char>(crc >> (8 * i));
}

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
  const VdbSignature& second = database.signatures[1];
  EXPECT_EQ(std::string(second.name, second.nameLength), "Anywhere");
  EXPECT_EQ(second.anchor, kVdbAnywhere);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.pattern), second.patternLength), "needle");
  FreeVdb(&database);
  EXPECT_EQ(database.signatures, nullptr);

  VdbSource empty = SampleSource();
  empty.entries.clear();
  EXPECT_EQ(Parse(EncodeVdb(empty)), kVdbOk);
  // The checksum is the common CRC-32.
  EXPECT_EQ(VdbCrc32(0, Bytes("123456789"), 9), 0xCBF43926u);
}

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
      {"version 2", [](std::string* b) { PutU32(b, 8, 2); }, kVdbBadVersion},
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
         FixChecksum(b);
       },
       kVdbBadRecord},
      {"blank in name",
       [](std::string* b) {
         (*b)[34] = ' ';
         FixChecksum(b);
       },
       kVdbBadRecord},
      {"pattern length 0",
       [](std::string* b) {
         (*b)[32 + 1 + 8 + 4] = 0;
         (*b)[32 + 1 + 8 + 5] = 0;
         FixChecksum(b);
       },
       kVdbBadRecord},
      {"last pattern cut",
       [](std::string* b) {
         b->pop_back();
         FixChecksum(b);
       },
       kVdbTruncated},
      {"extra byte",
       [](std::string* b) {
         b->push_back('!');
         FixChecksum(b);
       },
       kVdbTrailingBytes},
  };
  for (const auto& test : cases) {
    std::string bytes = good;
    test.damage(&bytes);
    EXPECT_EQ(Parse(bytes), test.expected) << test.what;
  }
  EXPECT_EQ(Parse(good), kVdbOk);
}

TEST(VdbFormat, EveryTruncationAndBitFlipIsRefusedSafely) {
  const std::string good = EncodeVdb(SampleSource());
  for (size_t length = 0; length < good.size(); ++length) {
    std::string cut = good.substr(0, length);
    EXPECT_NE(Parse(cut), kVdbOk) << length;
    // With a matching checksum the records themselves must catch the cut.
    if (length >= kVdbHeaderSize) {
      FixChecksum(&cut);
      EXPECT_NE(Parse(cut), kVdbOk) << length;
    }
  }
  for (size_t at = 0; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = good;
      flipped[at] ^= static_cast<char>(1 << bit);
      Parse(flipped);
      if (at >= kVdbHeaderSize) {
        FixChecksum(&flipped);
        Parse(flipped);
      }
    }
  }
}

TEST(VdbFormat, AnchoredAndUnanchoredMatches) {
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
  VdbSignature farAnchor = {"c", 1, 0xFFFFFFFE, Bytes("cd"), 2};
  EXPECT_FALSE(MatchSignature(farAnchor, Bytes("abcd"), 4));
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
  };
  for (const auto& test : faults) {
    EXPECT_FALSE(ParseVdbSource(test.text, &source, &error)) << test.text;
    EXPECT_EQ(error, test.error);
  }
}

}  // namespace
