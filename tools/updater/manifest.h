// The manifest of an update mirror: which engine files the mirror offers,
// with their sizes, SHA-256 digests and what they carry. The updater
// (sentupd_fbsdx64) reads it, mkmirror writes it.
//
// A mirror is a folder, served over HTTP(S) or read directly, holding
//   manifest.json      the manifest (below)
//   manifest.json.sig  the detached Ed25519 signature of manifest.json's
//                      bytes exactly as stored: 64 raw bytes
//   libE7_fbsdx64.so   and/or e7sigs.vdb, the files the manifest lists
//
// manifest.json is a UTF-8 JSON object:
//   {"format": 1, "serial": 1718031600,
//    "files": [
//      {"name": "libE7_fbsdx64.so", "size": 80312,
//       "sha256": "<64 lowercase hex digits>", "version": "1.2.0.5"},
//      {"name": "e7sigs.vdb", "size": 412,
//       "sha256": "<64 lowercase hex digits>", "build": 7}]}
// "files" lists one or both of the two known files, each at most once and
// by its bare name (never a path). The engine entry carries the engine's
// version as text (up to four dot-separated numbers), the database entry
// the build number of the database header. "serial" numbers the mirror's
// builds: each build of a mirror gets a larger one than the build before
// (mkmirror takes the time of the build in seconds, or one more than the
// serial it replaces when that is not smaller), so that the updater can
// refuse an older manifest that a mirror replays. Other members are
// ignored, so a later publisher may add some; another "format" is refused.
//
// Keys: the public key is written as the standard base64 form (with
// padding, 44 characters) of the 32-byte Ed25519 public key.
//
// Thread safety: the functions share no state.
#ifndef SENTAUR_TOOLS_UPDATER_MANIFEST_H_
#define SENTAUR_TOOLS_UPDATER_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr char kEngineFileName[] = "libE7_fbsdx64.so";
constexpr char kDatabaseFileName[] = "e7sigs.vdb";
constexpr char kManifestName[] = "manifest.json";
constexpr char kSignatureName[] = "manifest.json.sig";

constexpr uint32_t kManifestFormat = 1;
// The largest manifest the updater reads.
constexpr size_t kMaxManifestBytes = 1 << 20;
// The largest file a manifest may announce.
constexpr uint64_t kMaxMirrorFileBytes = uint64_t{1} << 30;
constexpr size_t kSignatureBytes = 64;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSecretKeyBytes = 64;
constexpr size_t kDigestBytes = 32;

struct ManifestEntry {
  std::string name;  // kEngineFileName or kDatabaseFileName
  uint64_t size = 0;
  uint8_t sha256[kDigestBytes] = {};
  std::string version;  // engine entry: its version text
  uint32_t build = 0;   // database entry: its build number
};

struct Manifest {
  uint64_t serial = 0;
  std::vector<ManifestEntry> files;
  // The entry of the given name, or null when the manifest has none.
  const ManifestEntry* Find(const char* name) const;
};

// Parses and checks a manifest text. False, with *error telling why (one
// line), when it is not a manifest as described above.
bool ParseManifest(const std::string& text, Manifest* manifest, std::string* error);

// The manifest as mkmirror stores it (compact JSON, in the order of files).
std::string ManifestText(const Manifest& manifest);

// True when signature (kSignatureBytes) is publicKey's Ed25519 signature of
// text. REQUIRES: InitCrypto has succeeded.
bool VerifyManifest(const std::string& text, const std::string& signature, const uint8_t* publicKey);

// Prepares libsodium; false when it cannot be used.
bool InitCrypto();

// Decodes the base64 text of a public key into key (kPublicKeyBytes).
// False when it is not exactly the base64 form of 32 bytes.
bool DecodePublicKey(const std::string& text, uint8_t* key);
// The base64 text of a public key.
std::string EncodePublicKey(const uint8_t* key);

// Lowercase hex of a digest, and back (false unless 64 hex digits).
std::string DigestHex(const uint8_t* digest);
bool ParseDigestHex(const std::string& text, uint8_t* digest);

// SHA-256 of the file at path, and its size. False when it cannot be read.
bool DigestFile(const std::string& path, uint8_t* digest, uint64_t* size);

#endif  // SENTAUR_TOOLS_UPDATER_MANIFEST_H_
