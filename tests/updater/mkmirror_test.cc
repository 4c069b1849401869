// mkmirror as a program: the key files it writes and what it refuses.
#include <sodium.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/updater/update_site.h"
#include "tools/updater/manifest.h"

namespace {

// Puts the program path in front as argv[0] and runs mkmirror with default ProgramOptions and a
// 120-second limit.
ProgramResult Mkmirror(const std::vector<std::string>& arguments) {
  std::vector<std::string> line = arguments;
  line.insert(line.begin(), MKMIRROR_PATH);
  return RunProgramSteps(MKMIRROR_PATH, line, {}, {}, 120);
}

// Keeps the permission and special bits (07777), or returns 0 when stat fails, so a missing file
// never compares equal to 0600.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(MkmirrorTest, KeygenWritesAPrivateSecretKeyAndPrintsOnlyThePublicOne) {
  ASSERT_TRUE(InitCrypto());
  TempFolder folder;
  std::string secretFile = folder.path() + "/mirror.key";
  std::string publicFile = folder.path() + "/mirror.pub";
  ProgramResult result = Mkmirror({"keygen", secretFile, publicFile});
  ASSERT_EQ(result.status, 0) << result.output;

  EXPECT_EQ(ModeOf(secretFile), 0600u);
  std::string secret = ReadFile(secretFile);
  ASSERT_EQ(secret.size(), kSecretKeyBytes);
  std::string publicText = ReadFile(publicFile);
  ASSERT_FALSE(publicText.empty());
  // Drops the trailing newline, which DecodePublicKey would refuse.
  publicText.pop_back();
  uint8_t publicKey[kPublicKeyBytes];
  ASSERT_TRUE(DecodePublicKey(publicText, publicKey));
  // The secret key file holds the pair: its second half is the public key.
  EXPECT_EQ(secret.substr(32), std::string(reinterpret_cast<char*>(publicKey), kPublicKeyBytes));
  EXPECT_EQ(result.output, "public key: " + publicText + "\n");

  // An existing key is never overwritten.
  ProgramResult again = Mkmirror({"keygen", secretFile, folder.path() + "/other.pub"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(ReadFile(secretFile), secret);
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/other.pub"));
}

// Each case must make build fail: a key with group or other permission bits, a database three
// bytes short next to a valid engine, or a release folder with no files at all.
TEST(MkmirrorTest, BuildWritesNothingForAnExposedKeyABrokenDatabaseOrAnEmptyRelease) {
  struct Case {
    const char* what;
    std::string database;
    mode_t keyMode;
    bool withEngine;
  };
  std::string database = ReferenceDatabaseBytes();
  const Case cases[] = {
      {"key readable by others", database, 0644, true},
      {"key readable by the group", database, 0640, false},
      {"truncated database beside a good engine", database.substr(0, database.size() - 3), 0600, true},
      {"nothing to publish", "", 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    std::string key = folder.path() + "/mirror.key";
    ASSERT_EQ(Mkmirror({"keygen", key, folder.path() + "/mirror.pub"}).status, 0);
    // Loosens the 0600 mode that keygen gave the key, so only the mode differs from a working
    // build.
    chmod(key.c_str(), c.keyMode);
    std::filesystem::create_directories(folder.path() + "/release");
    // An empty database string means the file is left out of the release.
    if (!c.database.empty()) folder.Write("release/e7sigs.vdb", c.database);
    if (c.withEngine) folder.Write("release/libE7_fbsdx64.so", ReferenceEngineBytes());
    ProgramResult result = Mkmirror({"build", folder.path() + "/release", folder.path() + "/mirror", key});
    EXPECT_EQ(result.status, 1) << result.output;
    // Nothing at all is written: not even the good files are copied.
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/mirror"));
  }
}

TEST(MkmirrorTest, BuildSignsAManifestOfWhatTheReleaseHolds) {
  ASSERT_TRUE(InitCrypto());
  UpdateSite site;
  // The database differs from the reference only in its build, three higher, which the manifest
  // must report.
  site.Publish(NewEngineBytes(), DatabaseWithBuild(ReferenceDatabaseBuild() + 3));
  std::string text = ReadFile(site.MirrorFile("manifest.json"));
  uint8_t publicKey[kPublicKeyBytes];
  ASSERT_TRUE(DecodePublicKey(site.PublicKey(), publicKey));
  EXPECT_TRUE(VerifyManifest(text, ReadFile(site.MirrorFile("manifest.json.sig")), publicKey));
  Manifest manifest;
  std::string error;
  ASSERT_TRUE(ParseManifest(text, &manifest, &error)) << error;
  // Each listed file in the mirror must match its entry by size and by SHA-256 computed here with
  // libsodium.
  for (const ManifestEntry& entry : manifest.files) {
    SCOPED_TRACE(entry.name);
    std::string bytes = ReadFile(site.MirrorFile(entry.name));
    uint8_t digest[kDigestBytes];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(entry.size, bytes.size());
    EXPECT_EQ(DigestHex(entry.sha256), DigestHex(digest));
  }
  ASSERT_NE(manifest.Find(kEngineFileName), nullptr);
  EXPECT_EQ(manifest.Find(kEngineFileName)->version, "1.2.0.5");
  ASSERT_NE(manifest.Find(kDatabaseFileName), nullptr);
  EXPECT_EQ(manifest.Find(kDatabaseFileName)->build, ReferenceDatabaseBuild() + 3);
  EXPECT_EQ(ReadFile(site.MirrorFile("libE7_fbsdx64.so")), NewEngineBytes());
}

// Reads the published serial; a parse failure is recorded with EXPECT, so the test goes on.
uint64_t SerialOf(const UpdateSite& site) {
  Manifest manifest;
  std::string error;
  EXPECT_TRUE(ParseManifest(ReadFile(site.MirrorFile("manifest.json")), &manifest, &error)) << error;
  return manifest.serial;
}

// The serial is the time of the build, and grows from build to build of a
// folder even when the clock does not: within one second, or behind the
// serial already published.
TEST(MkmirrorTest, EveryBuildOfAFolderGetsALargerSerial) {
  // Taken before the first build, so the first serial can be bounded by the clock on both sides.
  uint64_t started = static_cast<uint64_t>(time(nullptr));
  UpdateSite site;
  site.Publish("", ReferenceDatabaseBytes());
  uint64_t first = SerialOf(site);
  EXPECT_GE(first, started);
  EXPECT_LE(first, static_cast<uint64_t>(time(nullptr)));
  site.Publish("", ReferenceDatabaseBytes());
  uint64_t second = SerialOf(site);
  // Two builds usually fall in the same second, so the strict increase cannot come from the clock
  // alone.
  EXPECT_GT(second, first);

  Manifest ahead;
  std::string error;
  ASSERT_TRUE(ParseManifest(ReadFile(site.MirrorFile("manifest.json")), &ahead, &error)) << error;
  // Puts the published serial far ahead of the clock. The rewritten file no longer matches its
  // signature, and build still reads its serial: the next one must be that plus one, not the time.
  ahead.serial = started + 1000000;
  TempFolder scratch;
  std::filesystem::copy_file(scratch.Write("manifest.json", ManifestText(ahead)), site.MirrorFile("manifest.json"),
                             std::filesystem::copy_options::overwrite_existing);
  site.Publish("", ReferenceDatabaseBytes());
  EXPECT_EQ(SerialOf(site), started + 1000001);
}

}  // namespace
