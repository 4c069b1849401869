/*
 * Tests the engine info helpers by passing fake entry functions that answer from file-level
 * variables and record what they were given. The fakes share that global state, so each test sets
 * the variables it relies on before calling. FormatEngineVersion and FormatVdbInfo are checked on
 * success, failure and null input. VdbLocalTime is checked under fixed TZ zones, and VdbUtcSeconds
 * against known seconds since 1970. LocalTimeTest saves and restores TZ around each test so a zone
 * change does not leak into later tests.
 */
#include "engine/engine_info.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace {

// Stand-ins for the engine's entries, answering from these variables.
uint32_t versionWord = 0;
// Returned as the fake's status; zero leads the helpers to report success and a nonzero value to
// report failure.
int32_t vdbResult = 0;
uint32_t vdbDate = 0;
uint32_t vdbTime = 0;
uint32_t vdbBuild = 0;
uint32_t seenSize = 0;
int64_t seenInstance = -1;
bool seenCleared = false;

uint32_t FakeGetVersion() { return versionWord; }

int32_t FakeGetVdbInfo(int64_t instance, E8VdbInfo* info) {
  seenInstance = instance;
  seenSize = info->size;
  // True only if every field the fake reads, each engineSpecific byte included, was zero on entry,
  // so the test can check that the caller zero-fills the record.
  seenCleared = info->date == 0 && info->time == 0 && info->build == 0;
  for (uint8_t byte : info->engineSpecific) seenCleared = seenCleared && byte == 0;
  info->date = vdbDate;
  info->time = vdbTime;
  info->build = vdbBuild;
  return vdbResult;
}

// Year goes in the high 16 bits, then month and day one byte each, e.g. Date(2024, 3, 5) is
// 0x07E80305; Time packs hour, minute and second the same way.
uint32_t Date(unsigned year, unsigned month, unsigned day) { return year << 16 | month << 8 | day; }
uint32_t Time(unsigned hour, unsigned minute, unsigned second) { return hour << 16 | minute << 8 | second; }

TEST(FormatEngineVersion, MajorMinorAndPatchWhenSet) {
  const struct {
    uint32_t word;
    const char* expected;
  } cases[] = {
      {0x06050000, "6.05"},       {0x06050100, "6.05.01"},     {0x050203FF, "5.02.03"},
      {0x00000000, "0.00"},       {0x0A0B0C0D, "10.11.12"},    {0xFFFFFFFF, "255.255.255"},
  };
  // The low byte never shows and the third field appears only when nonzero: 0x06050100 gives
  // "6.05.01" but 0x050203FF gives "5.02.03".
  for (const auto& test : cases) {
    versionWord = test.word;
    char text[kEngineVersionTextSize];
    FormatEngineVersion(FakeGetVersion, text);
    EXPECT_STREQ(text, test.expected) << std::hex << test.word;
  }
  char text[kEngineVersionTextSize] = "unchanged";
  // With no getter the buffer is set to an empty string rather than left as it was.
  FormatEngineVersion(nullptr, text);
  EXPECT_STREQ(text, "");
}

TEST(FormatVdbInfo, DateTimeAndBuildAsStored) {
  vdbResult = 0;
  vdbDate = Date(2024, 3, 5);
  vdbTime = Time(10, 20, 30);
  vdbBuild = 123;
  char text[kVdbInfoTextSize];
  ASSERT_TRUE(FormatVdbInfo(FakeGetVdbInfo, text));
  EXPECT_STREQ(text, "VDB: 05.03.2024 10:20:30 (Build: 123)");
  EXPECT_EQ(seenInstance, 0);
  // The caller must set the record's size field before the call.
  EXPECT_EQ(seenSize, 104u);
  EXPECT_TRUE(seenCleared);

  // The widest fields are cut to the 50-byte buffer.
  vdbDate = 0xFFFFFFFF;
  vdbTime = 0xFFFFFFFF;
  vdbBuild = 4294967295u;
  ASSERT_TRUE(FormatVdbInfo(FakeGetVdbInfo, text));
  // Day and month are one byte each and the year takes 16 bits, so all-ones fields print as
  // 255.255.65535.
  EXPECT_STREQ(text, "VDB: 255.255.65535 255:255:255 (Build: 4294967295");

  // Without a buffer the record is still read.
  EXPECT_TRUE(FormatVdbInfo(FakeGetVdbInfo, nullptr));
}

TEST(FormatVdbInfo, FailureLeavesTheTextUnchanged) {
  // Any nonzero status makes FormatVdbInfo return false without writing the buffer.
  vdbResult = 6;
  char text[kVdbInfoTextSize] = "previous";
  EXPECT_FALSE(FormatVdbInfo(FakeGetVdbInfo, text));
  EXPECT_STREQ(text, "previous");
  EXPECT_FALSE(FormatVdbInfo(nullptr, text));
  EXPECT_STREQ(text, "previous");
  E8VdbInfo info;
  EXPECT_FALSE(ReadVdbInfo(nullptr, &info));
}

// Sets the time zone for one test and restores the previous one.
class LocalTimeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a std::string because the pointer from getenv may not stay valid after a later
    // setenv.
    const char* previous = getenv("TZ");
    hadZone_ = previous != nullptr;
    if (hadZone_) previousZone_ = previous;
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", previousZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes later local-time conversions read the restored zone.
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  static VdbTime Local(uint32_t date, uint32_t time) {
    // Zero-filled so only date and time can affect the conversion.
    E8VdbInfo info = {};
    info.date = date;
    info.time = time;
    return VdbLocalTime(info);
  }

 private:
  bool hadZone_ = false;
  std::string previousZone_;
};

void ExpectTime(const VdbTime& time, unsigned year, unsigned month, unsigned day, unsigned hour,
                unsigned minute, unsigned second) {
  EXPECT_EQ(time.year, year);
  EXPECT_EQ(time.month, month);
  EXPECT_EQ(time.day, day);
  EXPECT_EQ(time.hour, hour);
  EXPECT_EQ(time.minute, minute);
  EXPECT_EQ(time.second, second);
}

TEST_F(LocalTimeTest, OffsetInEffectAtThatInstantIsApplied) {
  // Two hours east of UTC, three in summer (last Sunday of March to last of October).
  UseZone("EET-2EEST,M3.5.0/3,M10.5.0/4");
  // 5 March is before the last Sunday of March, so the offset is +2 and 10:20:30 UTC becomes
  // 12:20:30; in July it is +3.
  ExpectTime(Local(Date(2024, 3, 5), Time(10, 20, 30)), 2024, 3, 5, 12, 20, 30);
  ExpectTime(Local(Date(2024, 7, 1), Time(10, 0, 0)), 2024, 7, 1, 13, 0, 0);
  ExpectTime(Local(Date(2024, 12, 31), Time(23, 30, 0)), 2025, 1, 1, 1, 30, 0);
  // 2024 is a leap year, so 23:00 UTC plus two hours lands on 29 February; 2100 is not, so it
  // lands on 1 March.
  ExpectTime(Local(Date(2024, 2, 28), Time(23, 0, 0)), 2024, 2, 29, 1, 0, 0);
  ExpectTime(Local(Date(2100, 2, 28), Time(23, 0, 0)), 2100, 3, 1, 1, 0, 0);

  UseZone("UTC0");
  // 1601 and 5000 are the edge years still converted; 1600 and 5001 are rejected below.
  ExpectTime(Local(Date(1601, 1, 1), Time(0, 0, 0)), 1601, 1, 1, 0, 0, 0);
  ExpectTime(Local(Date(5000, 12, 31), Time(23, 59, 59)), 5000, 12, 31, 23, 59, 59);
  ExpectTime(Local(Date(2000, 2, 29), Time(12, 0, 0)), 2000, 2, 29, 12, 0, 0);
  // Fields past their range carry over.
  ExpectTime(Local(Date(2024, 1, 31), Time(24, 0, 61)), 2024, 2, 1, 0, 1, 1);
}

TEST_F(LocalTimeTest, InvalidDatesAreNotConverted) {
  UseZone("EET-2EEST,M3.5.0/3,M10.5.0/4");
  const uint32_t invalid[] = {Date(1600, 12, 31), Date(5001, 1, 1), Date(2024, 0, 5),
                              Date(2024, 13, 5), Date(2024, 3, 0)};
  for (uint32_t date : invalid) {
    // A rejected date comes back field for field with no zone offset added.
    ExpectTime(Local(date, Time(10, 20, 30)), date >> 16, (date >> 8) & 0xFF, date & 0xFF, 10, 20, 30);
  }
}

TEST(VdbUtcSeconds, SecondsSince1970WhenMonthAndDayAreInRange) {
  const struct {
    uint32_t date;
    uint32_t time;
    bool valid;
    int64_t seconds;
  } cases[] = {
      {Date(1970, 1, 1), Time(0, 0, 0), true, 0},
      {Date(2025, 1, 15), Time(8, 30, 0), true, 1736929800},
      {Date(2000, 2, 29), Time(23, 59, 59), true, 951868799},
      {Date(2100, 3, 1), Time(0, 0, 0), true, 4107542400},
      {Date(1969, 12, 31), Time(23, 59, 59), true, -1},
      {Date(2023, 2, 31), Time(0, 0, 0), true, 1677801600},  // carries into March
      {Date(2024, 0, 5), Time(0, 0, 0), false, 0},
      {Date(2024, 13, 5), Time(0, 0, 0), false, 0},
      {Date(2024, 3, 0), Time(0, 0, 0), false, 0},
      {Date(2024, 3, 32), Time(0, 0, 0), false, 0},
  };
  for (const auto& test : cases) {
    E8VdbInfo info = {};
    info.date = test.date;
    info.time = test.time;
    // A sentinel that must survive unchanged when the date is rejected.
    int64_t seconds = 12345;
    EXPECT_EQ(VdbUtcSeconds(info, &seconds), test.valid) << std::hex << test.date;
    EXPECT_EQ(seconds, test.valid ? test.seconds : 12345) << std::hex << test.date;
  }
}

}  // namespace
