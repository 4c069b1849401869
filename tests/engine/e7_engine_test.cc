// The reference engine library on its own, loaded straight from the stage.
#include "tools/engine/e7_engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/antivirus_test_file.h"
#include "tests/common/run_program.h"
#include "tests/engine/archive_builder.h"
#include "tools/engine/sig_matcher.h"
#include "tools/engine/vdb_writer.h"

namespace {

// The engine is loaded from the stage folder by path, so each test runs against the built library
// and not one linked into this binary.
const std::string kStagedEngine = std::string(SENTAUR_STAGE_DIR) + "/quorvae7/libE7_fbsdx64.so";

// Builds a hash entry whose pattern is the SHA-256 digest of content and whose contentSize is
// content's length; the hash cases below show both must agree before it is reported, so a
// same-sized content with another digest, or the same bytes plus one, is not a hash match.
VdbEntry HashEntry(const std::string& name, const std::string& content) {
  VdbEntry entry;
  entry.name = name;
  entry.kind = kVdbHash;
  entry.contentSize = content.size();
  entry.pattern.resize(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(entry.pattern.data()),
                     reinterpret_cast<const unsigned char*>(content.data()), content.size());
  return entry;
}

// A two-signature source that differs only by build, which lets the reload tests tell one load
// from another through getVdbInfo. Date and time each pack three fields by shifting them 16, 8 and
// 0 bits. Offset 0 ties "ANCHOR" to the start of the content, while the entry with 0xFFFFFFFF
// matches "needle" anywhere, as the cases with "the ANCHOR" and "a needle" show.
VdbSource Source(uint32_t build) {
  VdbSource source;
  source.date = 2024u << 16 | 3u << 8 | 5u;
  source.time = 10u << 16 | 20u << 8 | 30u;
  source.build = build;
  source.entries = {{"Test-Anchored", 0, "ANCHOR"}, {"Test-Anywhere", 0xFFFFFFFF, "needle"}};
  return source;
}

// Each test gets a freshly loaded library and a database file written from Source(1) into its own
// temporary folder; databasePath_ names that file for tests that need a valid database.
class ReferenceEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here with dlerror's
    // text rather than later inside a call.
    library_ = dlopen(kStagedEngine.c_str(), RTLD_NOW);
    ASSERT_NE(library_, nullptr) << dlerror();
    // The function table is exported under this symbol name and read through the E7Functions
    // layout; every other entry point is reached only through it.
    engine_ = static_cast<const E7Functions*>(dlsym(library_, "E8_Functions"));
    ASSERT_NE(engine_, nullptr);
    databasePath_ = folder_.Write("db.vdb", EncodeVdb(Source(1)));
  }
  // Exiting instance 0 before dlclose leaves no engine loaded when the library is unmapped; exit
  // on an engine that was never initialised is harmless, as OneEngineUntilExit shows with a second
  // exit.
  void TearDown() override {
    if (engine_ != nullptr) engine_->exit(0, 1);
    if (library_ != nullptr) dlclose(library_);
  }

  static std::string SettingsFor(const std::string& path) { return "{\"vdb\":\"" + path + "\"}"; }
  // The two trailing zeros are passed the same way by every call in this file.
  int32_t Init(const std::string& settings) { return engine_->initWithSettings(settings.c_str(), 0, 0); }
  int32_t InitWith(const std::string& path) { return Init(SettingsFor(path)); }

  // The result is zeroed and its size set to the whole struct, so the engine may fill every field
  // it knows; tests that need an older, smaller host set size themselves and call engine_->scan
  // directly.
  int32_t Scan(const std::string& data, E8ScanResult* result) {
    *result = E8ScanResult{};
    result->size = sizeof *result;
    return engine_->scan(0, data.data(), data.size(), result);
  }

  TempFolder folder_;
  void* library_ = nullptr;
  const E7Functions* engine_ = nullptr;
  std::string databasePath_;
};

TEST_F(ReferenceEngineTest, TableHasItsEntriesInPlace) {
  // The table's declared size and the placement of scanAll are part of the contract with hosts: a
  // host that indexes the table by byte offset must find the same pointers.
  EXPECT_EQ(engine_->size, 336u);
  EXPECT_NE(engine_->init, nullptr);
  EXPECT_NE(engine_->initWithSettings, nullptr);
  EXPECT_NE(engine_->exit, nullptr);
  EXPECT_NE(engine_->sigQAFlush, nullptr);
  EXPECT_EQ(engine_->getVersion(), kE7Version);
  EXPECT_NE(engine_->scanAll, nullptr);
  // Reads the table as 64-bit words; word 24 is byte offset 192, where the scanAll pointer must
  // sit.
  const auto* words = reinterpret_cast<const uint64_t*>(engine_);
  EXPECT_EQ(words[192 / 8], reinterpret_cast<uint64_t>(engine_->scanAll));
  // Reserved slots must stay null so a host can test for entries a later table might add.
  for (void* reserved : engine_->reserved200) EXPECT_EQ(reserved, nullptr);
  // Nothing else is exported.
  EXPECT_EQ(dlsym(library_, "E8Init"), nullptr);
}

TEST_F(ReferenceEngineTest, InitialisationCodes) {
  // Flipping the last byte must make the file unreadable to the engine, which reports it as
  // corrupt rather than loading it.
  std::string corrupt = EncodeVdb(Source(1));
  corrupt[corrupt.size() - 1] ^= 1;
  std::string newer = EncodeVdb(Source(1));
  // Byte 8 is set to 4, a value the engine must refuse as unsupported rather than as corrupt.
  newer[8] = 4;
  VdbSource withHash = Source(1);
  withHash.entries.push_back(HashEntry("Test-Hash", "content"));
  // A version-two database cut by one byte, so the hash section is short.
  std::string hashCut = EncodeVdb(withHash);
  hashCut.resize(hashCut.size() - 1);
  std::string badMagic = EncodeVdb(Source(1));
  badMagic[0] = 'e';
  const struct {
    std::string settings;
    int32_t expected;
  } cases[] = {
      {"not json", kE7BadJson},
      {"[1]", kE7BadJson},
      {"{\"vdb\":", kE7BadJson},
      {"", kE7BadJson},
      {"{\"vdb\": 5}", kE7BadSetting},
      {"{\"vdb\": \"\"}", kE7BadSetting},
      {"{\"vdb\": \"a\\u0000b\"}", kE7BadSetting},
      {"{\"vdb\": \"" + std::string(5000, 'a') + "\"}", kE7BadSetting},
      {"{\"max_file_size\": -1, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"max_file_size\": 0, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"max_file_size\": \"10\", \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": 1, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": {\"enabled\": 1}, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": {\"max_scan_size\": 0}, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": {\"max_member_size\": -5}, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": {\"max_recursion\": 65}, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": {\"max_files\": 4294967296}, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": {\"limit_detects\": \"yes\"}, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": {\"unscannable_detects\": 1}, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": {\"max_scan_time\": 0}, \"vdb\": \"" + databasePath_ + "\"}", kE7BadSetting},
      {"{\"archive\": {\"max_recursion\": 64, \"max_ratio\": 0, \"max_files\": null,"
       " \"encrypted_detects\": true, \"unscannable_detects\": false, \"max_scan_time\": 18446744073709551615},"
       " \"vdb\": \"" + databasePath_ + "\"}", kE7Ok},
      {SettingsFor(folder_.path() + "/missing.vdb"), kE7VdbMissing},
      {SettingsFor(folder_.path()), kE7VdbMissing},
      {SettingsFor(folder_.Write("empty.vdb", "")), kE7VdbCorrupt},
      {SettingsFor(folder_.Write("corrupt.vdb", corrupt)), kE7VdbCorrupt},
      {SettingsFor(folder_.Write("magic.vdb", badMagic)), kE7VdbCorrupt},
      {SettingsFor(folder_.Write("short.vdb", EncodeVdb(Source(1)).substr(0, 40))), kE7VdbCorrupt},
      {SettingsFor(folder_.Write("newer.vdb", newer)), kE7VdbUnsupported},
      {SettingsFor(folder_.Write("hash-cut.vdb", hashCut)), kE7VdbCorrupt},
      {SettingsFor(folder_.Write("version2.vdb", EncodeVdb(withHash))), kE7Ok},
      {SettingsFor(databasePath_), kE7Ok},
      {"// comments and trailing commas are accepted\n{\"tmp_path\": \"/tmp/scan\", \"_threads\": 4,"
       " \"sigqa\": {\"enabled\": false}, \"max_file_size\": null,"
       " \"vdb\": \"" + databasePath_ + "\",}",
       kE7Ok},
  };
  // Exit after every case, because a success would otherwise make the next Init report
  // AlreadyInitialised; the cases show that a failed Init leaves nothing to exit.
  for (const auto& test : cases) {
    EXPECT_EQ(Init(test.settings), test.expected) << test.settings.substr(0, 200);
    engine_->exit(0, 1);
  }
  // A null settings pointer has its own code, distinct from an empty string, which is bad JSON.
  EXPECT_EQ(engine_->initWithSettings(nullptr, 0, 0), kE7NoSettings);
}

TEST_F(ReferenceEngineTest, OneEngineUntilExit) {
  E8VdbInfo info = {};
  info.size = sizeof info;
  // Before Init, queries fail with NotInitialised rather than reading an empty database.
  EXPECT_EQ(engine_->getVdbInfo(0, &info), kE7NotInitialised);
  ASSERT_EQ(InitWith(databasePath_), kE7Ok);
  // A second Init, through either entry point, is refused while the first engine is live, and the
  // first engine keeps working.
  EXPECT_EQ(InitWith(databasePath_), kE7AlreadyInitialised);
  EXPECT_EQ(engine_->init(SettingsFor(databasePath_).c_str()), kE7AlreadyInitialised);
  // Only instance 0 exists, so exiting instance 1 must leave the live engine alone, as the
  // following getVdbInfo shows.
  engine_->exit(1, 1);  // not an instance of this engine
  EXPECT_EQ(engine_->getVdbInfo(0, &info), kE7Ok);
  engine_->exit(0, 1);
  // A second exit is a no-op, and after it init works again: one engine at a time, until exit.
  engine_->exit(0, 1);
  EXPECT_EQ(engine_->getVdbInfo(0, &info), kE7NotInitialised);
  EXPECT_EQ(engine_->init(SettingsFor(databasePath_).c_str()), kE7Ok);
}

TEST_F(ReferenceEngineTest, StagedDatabaseDetectsTheTestFile) {
  // Without "vdb" the engine reads e7sigs.vdb beside itself.
  ASSERT_EQ(Init("{}"), kE7Ok);
  E8VdbInfo info = {};
  info.size = sizeof info;
  ASSERT_EQ(engine_->getVdbInfo(0, &info), kE7Ok);
  // These must equal the staged database's header fields, packed the same way as in Source.
  EXPECT_EQ(info.date, 2025u << 16 | 1u << 8 | 15u);
  EXPECT_EQ(info.time, 8u << 16 | 30u << 8);
  EXPECT_EQ(info.build, 42u);
  EXPECT_EQ(info.signatureCount, 2u);

  const std::string testFile = AntivirusTestFile();
  const struct {
    std::string data;
    const char* detected;
  } cases[] = {
      {testFile, "Standard-Test-File"},
      {testFile + "\r\n   ", "Standard-Test-File"},
      {" " + testFile, ""},  // the test file counts only at the start
      {testFile.substr(0, testFile.size() - 1), ""},
      {"header SENTAUR-E7-TEST-MARKER trailer", "Sentaur-E7-Test-Marker"},
      {"clean data", ""},
      {"", ""},
  };
  // detected must be 1 exactly when a name is expected, and name must be empty when nothing
  // matched, for the empty content too.
  for (const auto& test : cases) {
    E8ScanResult result;
    ASSERT_EQ(Scan(test.data, &result), kE7Ok);
    EXPECT_EQ(result.detected, test.detected[0] != 0 ? 1u : 0u) << test.data;
    EXPECT_STREQ(result.name, test.detected);
  }
}

TEST_F(ReferenceEngineTest, ScanArgumentsAndLimits) {
  E8ScanResult result;
  // Scanning before Init fails without touching the result's verdict.
  EXPECT_EQ(Scan("ANCHOR", &result), kE7NotInitialised);
  // max_file_size of 8 bytes: "ANCHOR" (6) passes, "ANCHOR123" (9) exceeds it and is refused
  // before scanning.
  ASSERT_EQ(Init("{\"max_file_size\": 8, \"vdb\": \"" + databasePath_ + "\"}"), kE7Ok);

  EXPECT_EQ(Scan("ANCHOR", &result), kE7Ok);
  EXPECT_STREQ(result.name, "Test-Anchored");
  EXPECT_EQ(Scan("ANCHOR123", &result), kE7TooLarge);
  EXPECT_EQ(engine_->scan(0, "x", 1, nullptr), kE7BadArgument);
  EXPECT_EQ(engine_->scan(0, nullptr, 1, &result), kE7BadArgument);
  // A result size of 8 is below the smallest layout the engine accepts, so the call is refused
  // rather than writing past what the host owns.
  result.size = 8;
  EXPECT_EQ(engine_->scan(0, "x", 1, &result), kE7BadArgument);
  // Empty content is a valid scan with no verdict.
  EXPECT_EQ(Scan("", &result), kE7Ok);

  // An abort ends the scans running at that moment, not later ones.
  EXPECT_EQ(engine_->abortScan(0), kE7Ok);
  // The scan after abortScan still completes and finds the anywhere pattern.
  EXPECT_EQ(Scan("a needle", &result), kE7Ok);
  EXPECT_STREQ(result.name, "Test-Anywhere");
}

TEST_F(ReferenceEngineTest, DatabaseRecordAndVersion) {
  ASSERT_EQ(InitWith(databasePath_), kE7Ok);
  E8VdbInfo info = {};
  // A size of 16 asks for only the first 16 bytes of the record; signatureCount lies beyond them
  // and must keep the caller's 0xABCD marker.
  info.size = 16;
  info.signatureCount = 0xABCD;
  ASSERT_EQ(engine_->getVdbInfo(0, &info), kE7Ok);
  EXPECT_EQ(info.date, Source(1).date);
  EXPECT_EQ(info.time, Source(1).time);
  EXPECT_EQ(info.build, 1u);
  EXPECT_EQ(info.signatureCount, 0xABCDu);  // beyond the size the caller gave
  // 15 bytes is one short of that smallest accepted record, so the call is refused.
  info.size = 15;
  EXPECT_EQ(engine_->getVdbInfo(0, &info), kE7BadArgument);
  EXPECT_EQ(engine_->getVdbInfo(0, nullptr), kE7BadArgument);
  // getVersion needs no engine and returns a fixed constant.
  EXPECT_EQ(engine_->getVersion(), 0x01020005u);
}

TEST_F(ReferenceEngineTest, ReloadTakesANewBuildAndKeepsTheOldOnFailure) {
  ASSERT_EQ(InitWith(databasePath_), kE7Ok);
  // checkVdbUpdate returns 0 while the file on disk holds the loaded build, 1 when it holds
  // another build, and -1 when it cannot be read or no engine is loaded.
  EXPECT_EQ(engine_->checkVdbUpdate(0), 0);

  folder_.Write("db.vdb", EncodeVdb(Source(2)));
  EXPECT_EQ(engine_->checkVdbUpdate(0), 1);
  // After a successful reload the loaded build is the one on disk, so the check falls back to 0.
  EXPECT_EQ(engine_->reloadVdb(0), kE7Ok);
  EXPECT_EQ(engine_->checkVdbUpdate(0), 0);
  E8VdbInfo info = {};
  info.size = sizeof info;
  ASSERT_EQ(engine_->getVdbInfo(0, &info), kE7Ok);
  EXPECT_EQ(info.build, 2u);

  // An unreadable file must neither replace the loaded build nor stop scans: build 2 stays and
  // "ANCHOR" is still detected.
  folder_.Write("db.vdb", "garbage");
  EXPECT_EQ(engine_->checkVdbUpdate(0), -1);
  EXPECT_EQ(engine_->reloadVdb(0), kE7VdbCorrupt);
  ASSERT_EQ(engine_->getVdbInfo(0, &info), kE7Ok);
  EXPECT_EQ(info.build, 2u);
  E8ScanResult result;
  EXPECT_EQ(Scan("ANCHOR", &result), kE7Ok);
  EXPECT_EQ(result.detected, 1u);

  engine_->exit(0, 1);
  // After exit neither reload nor update check has a database to compare with.
  EXPECT_EQ(engine_->reloadVdb(0), kE7NotInitialised);
  EXPECT_EQ(engine_->checkVdbUpdate(0), -1);
}

TEST_F(ReferenceEngineTest, EveryTruncatedDatabaseIsRefused) {
  VdbSource withHash = Source(1);
  withHash.entries.push_back(HashEntry("Test-Hash", "content"));
  for (const std::string& whole : {EncodeVdb(Source(1)), EncodeVdb(withHash)}) {
    // Every proper prefix, including the empty file, must be refused as corrupt; only the whole
    // file loads.
    for (size_t length = 0; length < whole.size(); ++length) {
      folder_.Write("cut.vdb", whole.substr(0, length));
      EXPECT_EQ(InitWith(folder_.path() + "/cut.vdb"), kE7VdbCorrupt) << length;
    }
    folder_.Write("cut.vdb", whole);
    EXPECT_EQ(InitWith(folder_.path() + "/cut.vdb"), kE7Ok);
    // Exit before the next database so its first Init does not report AlreadyInitialised.
    engine_->exit(0, 1);
  }
}

TEST_F(ReferenceEngineTest, HashAndBodySignaturesOfVersionTwo) {
  VdbSource source = Source(1);
  // Inserting the hash at the front makes it the first entry in the database, ahead of both body
  // signatures; the late hash goes after them.
  source.entries.insert(source.entries.begin(), HashEntry("Test-Hash", "a needle in here"));
  source.entries.push_back(HashEntry("Test-Hash-Late", "the ANCHOR"));
  // Any hash entry makes the writer choose format version two.
  ASSERT_EQ(VdbVersionFor(source), 2u);
  ASSERT_EQ(InitWith(folder_.Write("v2.vdb", EncodeVdb(source))), kE7Ok);
  const struct {
    std::string data;
    const char* detected;
  } cases[] = {
      {"a needle in here", "Test-Hash"},       // hit, and first in the database before the body match
      {"a needle in hera", "Test-Anywhere"},   // same size, another hash: only the body signature
      {"a needle in here!", "Test-Anywhere"},  // another size
      {"a noodle in here", ""},                // same size, nothing
      {"the ANCHOR", "Test-Hash-Late"},        // the hash matches, the anchored pattern does not
      {"ANCHOR and a needle", "Test-Anchored"},  // two body matches: the first in the database counts
      {"", ""},
  };
  for (const auto& test : cases) {
    E8ScanResult result;
    ASSERT_EQ(Scan(test.data, &result), kE7Ok);
    EXPECT_EQ(result.detected, test.detected[0] != 0 ? 1u : 0u) << test.data;
    EXPECT_STREQ(result.name, test.detected) << test.data;
  }

  // A reload keeps the loaded database when the new one is cut short.
  std::string cut = EncodeVdb(source);
  // Five bytes short is enough to make the new file corrupt; the reload must fail and keep the
  // loaded version-two database.
  folder_.Write("v2.vdb", cut.substr(0, cut.size() - 5));
  EXPECT_EQ(engine_->reloadVdb(0), kE7VdbCorrupt);
  E8ScanResult result;
  ASSERT_EQ(Scan("a needle in here", &result), kE7Ok);
  EXPECT_STREQ(result.name, "Test-Hash");
}

TEST_F(ReferenceEngineTest, ScansOnManyThreadsWhileTheDatabaseIsReloaded) {
  ASSERT_EQ(InitWith(databasePath_), kE7Ok);
  // Counts scans that failed or got the wrong verdict; it is atomic because four threads add to it
  // while the main thread reloads.
  std::atomic<int> wrong{0};
  std::vector<std::thread> scanners;
  for (int t = 0; t < 4; ++t) {
    scanners.emplace_back([&] {
      // Long contents, so that scans on different threads overlap.
      const std::string padding(256 << 10, 'x');
      for (int i = 0; i < 400; ++i) {
        E8ScanResult result = {};
        result.size = sizeof result;
        const std::string data = padding + (i % 2 == 0 ? "a needle" : "no match");
        if (engine_->scan(0, data.data(), data.size(), &result) != kE7Ok ||
            result.detected != (i % 2 == 0 ? 1u : 0u)) {
          ++wrong;
        }
      }
    });
  }
  // Ten reloads of builds 2 to 11 while the scanners run; every build carries the same entries, so
  // a correct engine gives each scan the same verdict whichever build serves it.
  for (uint32_t build = 2; build < 12; ++build) {
    folder_.Write("db.vdb", EncodeVdb(Source(build)));
    EXPECT_EQ(engine_->reloadVdb(0), kE7Ok);
  }
  for (std::thread& scanner : scanners) scanner.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The stored matcher of databaseBytes, its header turned to claim the
// database claimedBytes.
std::string StoredMatcherClaiming(const std::string& databaseBytes, const std::string& claimedBytes) {
  // Parses the bytes into a database and returns whether the parse succeeded.
  auto parse = [](const std::string& bytes, VdbDatabase* database) {
    return ParseVdb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), database) == kVdbOk;
  };
  VdbDatabase database, claimed;
  // An empty string tells the caller that either input failed to parse.
  if (!parse(databaseBytes, &database) || !parse(claimedBytes, &claimed)) return "";
  std::unique_ptr<SignatureMatcher> matcher;
  std::string stored;
  if (SignatureMatcher::Compile(database, &matcher) == kE7Ok) matcher->Store(&stored);
  matcher.reset();
  // Bytes 12 to 35 of the stored matcher are overwritten with bytes 8 to 31 of the claimed
  // database, so the stored form names the claimed database in its header while its compiled
  // patterns stay those of databaseBytes.
  stored.replace(12, 24, claimedBytes.substr(8, 24));
  FreeVdb(&database);
  FreeVdb(&claimed);
  return stored;
}

TEST_F(ReferenceEngineTest, StoredMatcherIsUsedOnlyWhenItBelongsToTheDatabase) {
  // Both databases have the same kinds in the same places; only the
  // patterns differ, so a matcher of the one taken for the other reports
  // its own patterns under the other's names.
  VdbSource source = Source(1);
  VdbSource other = Source(1);
  // Only the anywhere pattern changes, from "needle" to "pin", so "a pin" is found only by the
  // other database's matcher, reported as "Test-Anywhere".
  other.entries[1].pattern = "pin";
  const std::string database = EncodeVdb(source);
  const std::string storedForOther = StoredMatcherClaiming(EncodeVdb(other), database);
  ASSERT_FALSE(storedForOther.empty());
  std::string damaged = storedForOther;
  // One flipped bit in the middle of the stored form must make the engine compile the database
  // itself.
  damaged[damaged.size() / 2] ^= 1;
  std::string ownStored = StoredMatcherClaiming(database, database);

  const struct {
    const char* what;
    std::string stored;  // "-" for none
    bool otherPatterns;
  } cases[] = {
      {"a stored form claiming this database is taken", storedForOther, true},
      {"a damaged one is compiled instead", damaged, false},
      {"one of another database is compiled instead", StoredMatcherClaiming(EncodeVdb(other), EncodeVdb(other)), false},
      {"not a stored form", "garbage", false},
      {"none", "-", false},
      {"its own", ownStored, false},
  };
  for (const auto& test : cases) {
    std::string path = folder_.Write("stored.vdb", database);
    // Remove any stored matcher left by the previous case, so each case sees only its own file or
    // none.
    std::remove((path + kStoredMatcherSuffix).c_str());
    if (test.stored != "-") folder_.Write(std::string("stored.vdb") + kStoredMatcherSuffix, test.stored);
    ASSERT_EQ(InitWith(path), kE7Ok) << test.what;
    E8ScanResult result;
    ASSERT_EQ(Scan("a pin", &result), kE7Ok);
    // With the other database's matcher in use "a pin" is reported and "a needle" is not; with a
    // compiled or matching stored matcher it is the reverse.
    EXPECT_STREQ(result.name, test.otherPatterns ? "Test-Anywhere" : "") << test.what;
    ASSERT_EQ(Scan("a needle", &result), kE7Ok);
    EXPECT_STREQ(result.name, test.otherPatterns ? "" : "Test-Anywhere") << test.what;
    // Exit so the next case's Init loads its stored matcher afresh.
    engine_->exit(0, 1);
  }
}

TEST_F(ReferenceEngineTest, FileTypesAndSigQAEntries) {
  const struct {
    std::string data;
    int32_t type;
    int32_t mzOrArchive;
  } cases[] = {
      {"MZ\x90", kE7TypeMz, 1},
      {std::string("PK\x03\x04", 4), kE7TypeZip, 1},
      {"\x1F\x8B\x08", kE7TypeGzip, 1},
      {"\x7F" "ELF\x02", kE7TypeElf, 0},
      {"M", kE7TypeUnknown, 0},
      {"plain text", kE7TypeUnknown, 0},
      {"", kE7TypeUnknown, 0},
  };
  for (const auto& test : cases) {
    // The three checks read only the leading bytes and need no engine: a single "M" is too short
    // to be taken as an MZ header, and ELF is typed but not counted by isMzPEOrArchive.
    EXPECT_EQ(engine_->detectFileType(test.data.data(), test.data.size()), test.type) << test.data;
    EXPECT_EQ(engine_->scanBufferForKnownHeaders(0, test.data.data(), test.data.size()), test.type);
    EXPECT_EQ(engine_->isMzPEOrArchive(test.data.data(), test.data.size()), test.mzOrArchive);
  }
  // A null buffer with a nonzero length gives Unknown rather than a read.
  EXPECT_EQ(engine_->detectFileType(nullptr, 4), kE7TypeUnknown);

  ASSERT_EQ(InitWith(databasePath_), kE7Ok);
  EXPECT_EQ(engine_->sigQAInit(0), kE7Ok);
  EXPECT_EQ(engine_->sigQAUpdate(0), kE7Ok);
  // sigQAFlush returns nothing, so only the calls around it are checked.
  engine_->sigQAFlush(0, 11, 120000);
  EXPECT_EQ(engine_->sigQAExit(0, 0), kE7Ok);
}

using archive_builder::Compressed;
using archive_builder::Make;
using archive_builder::Zip;

TEST_F(ReferenceEngineTest, TestFileIsFoundInsideArchivesWithItsMemberPath) {
  // The staged database with default archive settings, so nested members are opened.
  ASSERT_EQ(Init("{}"), kE7Ok);
  const std::string testFile = AntivirusTestFile();
  const std::string tgz = Make("tar", "gzip", {{"readme.txt", "clean"}, {"docs/test.txt", testFile}});
  // path is the member path of the match: names of nested members are joined with '>', and a
  // decoded stream with no member name shows its format in brackets.
  const struct {
    const char* what;
    std::string content;
    const char* name;
    const char* path;
  } cases[] = {
      {"the content itself", testFile, "Standard-Test-File", ""},
      {"a zip", Zip({{"test.txt", testFile}}), "Standard-Test-File", "test.txt"},
      {"a member past the first", Zip({{"a.txt", "clean"}, {"b.txt", "clean"}, {"c.txt", testFile}}),
       "Standard-Test-File", "c.txt"},
      {"a tar.gz inside a zip", Zip({{"first.txt", "clean"}, {"inner.tar.gz", tgz}}), "Standard-Test-File",
       "inner.tar.gz>docs/test.txt"},
      {"a 7z", Make("7z", "", {{"x/test.txt", testFile}}), "Standard-Test-File", "x/test.txt"},
      {"a tar.bz2", Make("tar", "bzip2", {{"t", testFile}}), "Standard-Test-File", "t"},
      {"an xz stream", Compressed("xz", testFile), "Standard-Test-File", "[xz]"},
      {"a cpio", Make("newc", "", {{"c/test.txt", testFile}}), "Standard-Test-File", "c/test.txt"},
      {"an ISO 9660 image", Make("iso9660", "", {{"test.txt", testFile}}), "Standard-Test-File", "test.txt"},
      {"a cabinet", archive_builder::Cab({{"test.txt", testFile}}), "Standard-Test-File", "test.txt"},
      {"an LHA archive", archive_builder::Lha({{"test.txt", testFile}}), "Standard-Test-File", "test.txt"},
      {"a tar.zst in a zip", Zip({{"t.tar.zst", Make("tar", "zstd", {{"t", testFile}})}}), "Standard-Test-File",
       "t.tar.zst>t"},
      {"a uuencoded lz4 stream", Compressed("lz4,uuencode", testFile), "Standard-Test-File", "[lz4]"},
      {"an lzma stream", Compressed("lzma", testFile), "Standard-Test-File", "[lzma]"},
      {"a compress (.Z) stream", Compressed("compress", testFile), "Standard-Test-File", "[compress (.Z)]"},
      {"a gzip stream in a zip", Zip({{"t.gz", Compressed("gzip", testFile)}}), "Standard-Test-File", "t.gz>[gzip]"},
      {"the content's own match comes before its members'",
       "SENTAUR-E7-TEST-MARKER" + Zip({{"test.txt", testFile}}), "Sentaur-E7-Test-Marker", ""},
      {"a path-traversal name is only shown", Zip({{"../../../escaped.txt", testFile}}), "Standard-Test-File",
       "../../../escaped.txt"},
      {"the test file not at a member's start", Zip({{"t.txt", " " + testFile}}), "", ""},
  };
  // A clean or unmatched content leaves flags at 0 and path empty, as the last case shows.
  for (const auto& test : cases) {
    E8ScanResult result;
    ASSERT_EQ(Scan(test.content, &result), kE7Ok) << test.what;
    EXPECT_STREQ(result.name, test.name) << test.what;
    EXPECT_EQ(result.detected, test.name[0] != 0 ? 1u : 0u) << test.what;
    EXPECT_STREQ(result.path, test.path) << test.what;
    EXPECT_EQ(result.flags, 0u) << test.what;
  }
  // Nothing was written for the traversal name, relative to the working
  // folder or anywhere near it.
  for (const char* path : {"escaped.txt", "../escaped.txt", "../../escaped.txt", "../../../escaped.txt"}) {
    // access must fail for each of these paths relative to the working folder, showing the member
    // was only read in memory.
    EXPECT_NE(access(path, F_OK), 0) << path;
  }

  // A host that knows only the first fields gets those and no byte more.
  E8ScanResult old;
  // The 0x5A fill shows which bytes the engine writes: with the base size set, flags and path must
  // stay filler while name is filled.
  memset(&old, 0x5A, sizeof old);
  old.size = kE8ScanResultBaseSize;
  const std::string zip = Zip({{"test.txt", testFile}});
  ASSERT_EQ(engine_->scan(0, zip.data(), zip.size(), &old), kE7Ok);
  EXPECT_STREQ(old.name, "Standard-Test-File");
  EXPECT_EQ(old.flags, 0x5A5A5A5Au);
  EXPECT_EQ(old.path[0], 0x5A);
  // One byte below the base size is refused.
  old.size = kE8ScanResultBaseSize - 1;
  EXPECT_EQ(engine_->scan(0, zip.data(), zip.size(), &old), kE7BadArgument);
}

TEST_F(ReferenceEngineTest, ArchiveSettingsDecideWhatALimitOrAnEncryptedMemberIs) {
  const std::string testFile = AntivirusTestFile();
  // A zip three levels deep: l1.zip holds l2.zip, which holds the test file.
  const std::string deep = Zip({{"l1.zip", Zip({{"l2.zip", Zip({{"test.txt", testFile}})}})}});
  const std::string encrypted = Make("zip", "", {{"secret.txt", testFile}, {"open.txt", "clean"}},
                                     "zip:encryption=zipcrypt", "password");
  const std::string damaged = Make("tar", "gzip", {{"a.txt", std::string(5000, 'a')}, {"b.txt", testFile}});
  // The first member is written with method 9, which the cases below name deflate64 and which the
  // engine reports as unsupported.
  const std::string unsupported = archive_builder::ZipWithFirstMethod({{"old.bin", testFile}, {"new.txt", "new"}}, 9);
  const struct {
    const char* what;
    std::string archive;  // the "archive" settings
    std::string content;
    const char* name;
    uint32_t flags;
    const char* path;
  } cases[] = {
      {"defaults reach the bottom", "{}", deep, "Standard-Test-File", 0, "l1.zip>l2.zip>test.txt"},
      {"a depth limit ends the branch", "{\"max_recursion\": 2}", deep, "", kE8FlagRecursionLimit, "l1.zip>l2.zip"},
      {"and may count as a detection", "{\"max_recursion\": 2, \"limit_detects\": true}", deep,
       kE7LimitDetectionName, kE8FlagRecursionLimit, "l1.zip>l2.zip"},
      {"archives off", "{\"enabled\": false, \"limit_detects\": true}", deep, "", 0, ""},
      {"an encrypted member is reported", "{}", encrypted, "", kE8FlagEncrypted, "secret.txt"},
      {"and may count as a detection", "{\"encrypted_detects\": true}", encrypted, kE7EncryptedDetectionName,
       kE8FlagEncrypted, "secret.txt"},
      {"a cut archive says so", "{\"limit_detects\": true}", damaged.substr(0, damaged.size() / 2), "",
       kE8FlagDamaged, ""},
      {"and may count as a detection", "{\"unscannable_detects\": true}", damaged.substr(0, damaged.size() / 2),
       kE7UnscannableDetectionName, kE8FlagDamaged, ""},
      {"a member packed with deflate64 is reported", "{\"limit_detects\": true, \"encrypted_detects\": true}",
       unsupported, "", kE8FlagUnsupported, "old.bin"},
      {"and may count as a detection", "{\"unscannable_detects\": true}", unsupported, kE7UnscannableDetectionName,
       kE8FlagUnsupported, "old.bin"},
      {"a signature found elsewhere comes first", "{\"unscannable_detects\": true}",
       Zip({{"old.zip", unsupported}, {"t.txt", testFile}}), "Standard-Test-File", kE8FlagUnsupported, "t.txt"},
  };
  for (const auto& test : cases) {
    // Only the "archive" object changes per case; it is wrapped into full settings and loaded with
    // the staged database.
    ASSERT_EQ(Init("{\"archive\": " + test.archive + "}"), kE7Ok) << test.what;
    E8ScanResult result;
    ASSERT_EQ(Scan(test.content, &result), kE7Ok) << test.what;
    EXPECT_STREQ(result.name, test.name) << test.what;
    EXPECT_EQ(result.flags, test.flags) << test.what;
    // For the cut archive the path is not compared.
    if (test.flags != kE8FlagDamaged) {
      EXPECT_STREQ(result.path, test.path) << test.what;
    }
    // Exit so the next case's settings are applied by a fresh Init.
    engine_->exit(0, 1);
  }
}

TEST_F(ReferenceEngineTest, EveryPlaceNotSeenIntoIsListedForAHostThatHasRoom) {
  // A depth limit of 2 makes deep.zip>l2.zip the place where the branch ends, beside the
  // unsupported and encrypted members.
  ASSERT_EQ(Init("{\"archive\": {\"max_recursion\": 2}}"), kE7Ok);
  const std::string testFile = AntivirusTestFile();
  const std::string content =
      Zip({{"old.zip", archive_builder::ZipWithFirstMethod({{"a.bin", "x"}, {"b.txt", "b"}}, 6)},
           {"deep.zip", Zip({{"l2.zip", Zip({{"t", testFile}})}})},
           {"locked.zip", Make("zip", "", {{"s", "s"}}, "zip:encryption=zipcrypt", "password")}});
  E8ScanResult result;
  // Filled with 0x5A so the test can see which fields the engine writes.
  memset(&result, 0x5A, sizeof result);
  result.size = sizeof result;
  ASSERT_EQ(engine_->scan(0, content.data(), content.size(), &result), kE7Ok);
  EXPECT_EQ(result.detected, 0u);
  // flags is the bitwise OR of every reason found, while path is the first unscanned place in walk
  // order.
  EXPECT_EQ(result.flags, kE8FlagUnsupported | kE8FlagRecursionLimit | kE8FlagEncrypted);
  EXPECT_STREQ(result.path, "old.zip>a.bin");
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {kE8FlagUnsupported, "old.zip>a.bin"}, {kE8FlagRecursionLimit, "deep.zip>l2.zip"},
      {kE8FlagEncrypted, "locked.zip>s"}};
  // unscanned lists each place with its one flag, in the order the walk met them.
  ASSERT_EQ(result.unscannedCount, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result.unscanned[i].flag, expected[i].first) << i;
    EXPECT_STREQ(result.unscanned[i].path, expected[i].second.c_str()) << i;
  }

  // A host that knows the fields up to path gets those and no byte more.
  memset(&result, 0x5A, sizeof result);
  // A host whose layout ends after path gets no list: unscannedCount keeps its filler.
  result.size = kE8ScanResultPathSize;
  ASSERT_EQ(engine_->scan(0, content.data(), content.size(), &result), kE7Ok);
  EXPECT_STREQ(result.path, "old.zip>a.bin");
  EXPECT_EQ(result.unscannedCount, 0x5A5A5A5Au);
}

TEST_F(ReferenceEngineTest, ScanAllReportsEveryMatch) {
  // max_files 4 stops the walk before late.txt, which limit_detects turns into a match under the
  // limit detection name.
  ASSERT_EQ(Init("{\"archive\": {\"max_files\": 4, \"limit_detects\": true}}"), kE7Ok);
  const std::string testFile = AntivirusTestFile();
  const std::string marker = "SENTAUR-E7-TEST-MARKER";
  // The marker at the front is the content's own match; both.txt holds two matches; in.zip>m is a
  // nested match.
  const std::string content =
      marker + Zip({{"both.txt", testFile + marker}, {"clean.txt", "clean"}, {"in.zip", Zip({{"m", marker}})},
                          {"late.txt", testFile}});
  E8ScanResult result = {};
  result.size = sizeof result;
  E8Match matches[8];
  uint32_t count = 0;
  ASSERT_EQ(engine_->scanAll(0, content.data(), content.size(), &result, matches, 8, &count), kE7Ok);
  // Matches come in walk order, and within one member in database order: the test file before the
  // marker in both.txt.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Sentaur-E7-Test-Marker", ""},
      {"Standard-Test-File", "both.txt"},
      {"Sentaur-E7-Test-Marker", "both.txt"},
      {"Sentaur-E7-Test-Marker", "in.zip>m"},
      {kE7LimitDetectionName, "late.txt"},
  };
  ASSERT_EQ(count, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(matches[i].name, expected[i].first) << i;
    EXPECT_EQ(matches[i].path, expected[i].second) << i;
  }
  // result still reports the first match, as scan would, and flags records the files limit.
  EXPECT_STREQ(result.name, "Sentaur-E7-Test-Marker");
  EXPECT_EQ(result.flags, static_cast<uint32_t>(kE8FlagFilesLimit));

  // Fewer places than matches: the first ones and the whole count.
  memset(matches, 0, sizeof matches);
  // With room for two, only the first two slots are written and count still gives all five; the
  // third slot stays zero.
  ASSERT_EQ(engine_->scanAll(0, content.data(), content.size(), &result, matches, 2, &count), kE7Ok);
  EXPECT_EQ(count, expected.size());
  EXPECT_STREQ(matches[1].path, "both.txt");
  EXPECT_STREQ(matches[2].name, "");
  // Null matches are accepted only with a capacity of 0; a null count is always refused.
  ASSERT_EQ(engine_->scanAll(0, "clean", 5, &result, nullptr, 0, &count), kE7Ok);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(engine_->scanAll(0, "clean", 5, &result, nullptr, 1, &count), kE7BadArgument);
  EXPECT_EQ(engine_->scanAll(0, "clean", 5, &result, matches, 1, nullptr), kE7BadArgument);
}

}  // namespace
