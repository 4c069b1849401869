/*
 * Unit tests of the manifest code: ParseManifest on texts built from JSON fragments, ManifestText
 * as its inverse, the base64 public key codec, and VerifyManifest against detached signatures made
 * with libsodium. Entry, EngineEntry, DatabaseEntry and WithFiles build a valid manifest, so each
 * refused case changes one thing from a text that would pass. Entries share a fixed size and
 * digest and differ only in the field passed in as extra. The crypto tests assert InitCrypto first
 * and then make or encode keys.
 */
#include "tools/updater/manifest.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sixty-four hex characters, the length of a SHA-256 digest in hex; every entry carries it, and
// DigestHex of a parsed entry must give back exactly this lowercase text.
const std::string kDigest(64, 'a');

// Builds one file entry; extra is pasted right after the digest, so it must start with a comma
// when not empty. Entry("x", "") gives {"name": "x", "size": 10, "sha256": "aa…a"}.
std::string Entry(const std::string& name, const std::string& extra) {
  return R"({"name": ")" + name + R"(", "size": 10, "sha256": ")" + kDigest + "\"" + extra + "}";
}
std::string EngineEntry(const std::string& extra = R"(, "version": "1.2.0.5")") {
  return Entry("libE7_fbsdx64.so", extra);
}
std::string DatabaseEntry(const std::string& extra = R"(, "build": 42)") { return Entry("e7sigs.vdb", extra); }
// The serial is pasted as raw JSON, not quoted, so cases can pass -1, 7.5, "7" in quotes or a
// number past 64 bits and see what the parser makes of it.
std::string WithFiles(const std::string& files, const std::string& serial = "7") {
  return R"({"format": 1, "serial": )" + serial + R"(, "files": [)" + files + "]}";
}

TEST(ManifestTest, AcceptsTheKnownFilesWithWhatTheyCarry) {
  Manifest manifest;
  std::string error;
  // The engine entry carries an extra key "x" that must be ignored, not refused; the database
  // comes first, so Find must look up by name rather than by position.
  ASSERT_TRUE(ParseManifest(WithFiles(DatabaseEntry() + ", " + EngineEntry(R"(, "version": "1.2.0.5", "x": 1)")),
                            &manifest, &error))
      << error;
  ASSERT_EQ(manifest.files.size(), 2u);
  const ManifestEntry* engine = manifest.Find(kEngineFileName);
  const ManifestEntry* database = manifest.Find(kDatabaseFileName);
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(engine->version, "1.2.0.5");
  EXPECT_EQ(database->build, 42u);
  EXPECT_EQ(database->size, 10u);
  EXPECT_EQ(DigestHex(database->sha256), kDigest);
  EXPECT_EQ(manifest.serial, 7u);

  // Printing the parsed manifest and parsing that text again must give the same text, so
  // ManifestText keeps every field the parser reads.
  Manifest again;
  ASSERT_TRUE(ParseManifest(ManifestText(manifest), &again, &error)) << error;
  EXPECT_EQ(ManifestText(again), ManifestText(manifest));

  // The serial takes the whole unsigned 64-bit range, through the text too.
  ASSERT_TRUE(ParseManifest(WithFiles(DatabaseEntry(), "18446744073709551615"), &manifest, &error)) << error;
  EXPECT_EQ(manifest.serial, UINT64_MAX);
  ASSERT_TRUE(ParseManifest(ManifestText(manifest), &again, &error)) << error;
  EXPECT_EQ(again.serial, UINT64_MAX);
}

TEST(ManifestTest, RefusesWhatIsNotAManifestOfTheKnownFiles) {
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  // Each case is one step away from a valid manifest; reason is a piece the error text must
  // contain, so the check shows which rule refused it, not only that parsing failed.
  const Case cases[] = {
      {"not JSON", "{\"format\": 1,", "not JSON"},
      {"text after the object", WithFiles(EngineEntry()) + " x", "not JSON"},
      {"nested too deep", std::string(300000, '['), "not JSON"},
      {"an array", "[1]", "not a JSON object"},
      {"another format", R"({"format": 2, "serial": 7, "files": [)" + EngineEntry() + "]}", "format"},
      {"no serial", R"({"format": 1, "files": [)" + EngineEntry() + "]}", "serial"},
      {"negative serial", WithFiles(EngineEntry(), "-1"), "serial"},
      {"serial as text", WithFiles(EngineEntry(), "\"7\""), "serial"},
      {"fractional serial", WithFiles(EngineEntry(), "7.5"), "serial"},
      {"serial past 64 bits", WithFiles(EngineEntry(), "18446744073709551616"), "serial"},
      {"no files", WithFiles(""), "one or two"},
      {"three files", WithFiles(EngineEntry() + "," + DatabaseEntry() + "," + DatabaseEntry()), "one or two"},
      {"a file twice", WithFiles(DatabaseEntry() + "," + DatabaseEntry()), "listed twice"},
      {"a path upwards", WithFiles(Entry("../libE7_fbsdx64.so", R"(, "version": "1")")), "unknown file name"},
      {"a path into a folder", WithFiles(Entry("quorvae7/e7sigs.vdb", R"(, "build": 1)")), "unknown file name"},
      {"an absolute path", WithFiles(Entry("/etc/passwd", "")), "unknown file name"},
      {"another file", WithFiles(Entry("libother.so", "")), "unknown file name"},
      {"no name", WithFiles(R"({"size": 1})"), "no name"},
      {"size as text", WithFiles(R"({"name": "e7sigs.vdb", "size": "10", "build": 1})"), "size"},
      {"negative size", WithFiles(R"({"name": "e7sigs.vdb", "size": -1, "build": 1})"), "size"},
      {"size over the limit", WithFiles(R"({"name": "e7sigs.vdb", "size": 99999999999, "build": 1})"), "size"},
      {"short digest",
       WithFiles(R"({"name": "e7sigs.vdb", "size": 1, "build": 1, "sha256": ")" + std::string(63, 'a') + "\"}"),
       "sha256"},
      {"digest not hex",
       WithFiles(R"({"name": "e7sigs.vdb", "size": 1, "build": 1, "sha256": ")" + std::string(64, 'g') + "\"}"),
       "sha256"},
      {"engine without version", WithFiles(EngineEntry("")), "version"},
      {"version not numbers", WithFiles(EngineEntry(R"(, "version": "1.2.x")")), "version"},
      {"version with five parts", WithFiles(EngineEntry(R"(, "version": "1.2.3.4.5")")), "version"},
      {"database without build", WithFiles(DatabaseEntry("")), "build"},
      {"negative build", WithFiles(DatabaseEntry(R"(, "build": -3)")), "build"},
  };
  // SCOPED_TRACE names the case in any failure, and each case parses into a fresh Manifest and
  // error string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest manifest;
    std::string error;
    EXPECT_FALSE(ParseManifest(c.text, &manifest, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// Thirty-two bytes make eleven groups of three (the last one short), and each group gives four
// base64 characters: 44 in all. The key bytes i * 7 make every byte different, so a swapped or
// shifted byte would fail the memcmp.
TEST(ManifestTest, PublicKeyIsExactlyTheBase64FormOf32Bytes) {
  ASSERT_TRUE(InitCrypto());
  uint8_t key[kPublicKeyBytes];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 7);
  std::string text = EncodePublicKey(key);
  EXPECT_EQ(text.size(), 44u);
  uint8_t decoded[kPublicKeyBytes];
  ASSERT_TRUE(DecodePublicKey(text, decoded));
  EXPECT_EQ(memcmp(decoded, key, sizeof key), 0);

  // Cut, padded with whitespace, extended by four more characters or written in hex, each text
  // must be refused: only the exact 44-character form decodes.
  const std::string refused[] = {
      "", text.substr(0, 43), text.substr(0, 40), text + "\n", " " + text, text + "AAAA",
      std::string(64, 'a'),  // the hex form of a key is not the setting's form
  };
  for (const std::string& bad : refused) EXPECT_FALSE(DecodePublicKey(bad, decoded)) << '"' << bad << '"';
}

// Signs the exact text with a fresh key pair, then checks that one changed digit, one appended
// space, a signature one byte short or one flipped bit each fail verification.
TEST(ManifestTest, SignatureCoversEveryByte) {
  ASSERT_TRUE(InitCrypto());
  uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
  uint8_t secretKey[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(publicKey, secretKey);
  std::string text = WithFiles(DatabaseEntry());
  std::string signature(kSignatureBytes, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(), secretKey);
  EXPECT_TRUE(VerifyManifest(text, signature, publicKey));

  std::string altered = text;
  // The first "42" in the text is the database build (serial is 7, size 10, the digest all 'a'),
  // so it becomes 92.
  altered[altered.find("42")] = '9';
  EXPECT_FALSE(VerifyManifest(altered, signature, publicKey));
  EXPECT_FALSE(VerifyManifest(text + " ", signature, publicKey));
  EXPECT_FALSE(VerifyManifest(text, signature.substr(0, 63), publicKey));
  std::string flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifyManifest(text, flipped, publicKey));
}

}  // namespace
