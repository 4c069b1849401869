/*
 * Parses and checks a mirror's manifest text into a Manifest, writes a Manifest back as compact
 * JSON, and wraps the libsodium calls the updater needs for Ed25519 checks, base64 keys, hex
 * digests and hashing a file. ParseManifest checks the root members and hands each "files" item to
 * ParseEntry, using Find to refuse a name seen twice before the entry is appended. ManifestText
 * writes the same members ParseManifest requires, in the same order, and picks version or build by
 * name just as ParseEntry does. VerifyManifest relies on InitCrypto having succeeded first; the
 * other functions keep no state between calls.
 */
#include "tools/updater/manifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "support/json_depth.h"

namespace {

// A version text: one to four numbers of at most five digits, dot-separated.
bool IsVersionText(const std::string& text) {
  int parts = 1;
  size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      // A dot needs a number before it, and the dot that would start a fifth number is refused.
      if (digits == 0 || ++parts > 4) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 5) return false;
    } else {
      return false;
    }
  }
  // The last number must have at least one digit.
  return digits != 0;
}

// Fills *entry from one "files" item and stops at the first problem with *error set; entry may
// then hold the fields read before it.
bool ParseEntry(const rapidjson::Value& item, ManifestEntry* entry, std::string* error) {
  if (!item.IsObject()) {
    *error = "a file entry is not an object";
    return false;
  }
  auto name = item.FindMember("name");
  if (name == item.MemberEnd() || !name->value.IsString()) {
    *error = "a file entry has no name";
    return false;
  }
  entry->name.assign(name->value.GetString(), name->value.GetStringLength());
  // Only the two known names pass, so a name can never carry a path or any other file.
  bool engine = entry->name == kEngineFileName;
  if (!engine && entry->name != kDatabaseFileName) {
    *error = "unknown file name \"" + entry->name.substr(0, 80) + "\"";
    return false;
  }
  auto size = item.FindMember("size");
  // IsUint64 refuses negative and fractional numbers; a size above kMaxMirrorFileBytes is refused
  // before any download is sized from it.
  if (size == item.MemberEnd() || !size->value.IsUint64() || size->value.GetUint64() > kMaxMirrorFileBytes) {
    *error = entry->name + ": missing or impossible size";
    return false;
  }
  entry->size = size->value.GetUint64();
  auto digest = item.FindMember("sha256");
  if (digest == item.MemberEnd() || !digest->value.IsString() ||
      !ParseDigestHex(digest->value.GetString(), entry->sha256)) {
    *error = entry->name + ": missing or malformed sha256";
    return false;
  }
  // An engine entry needs a version and leaves build at 0; a database entry needs a build and
  // leaves version empty.
  if (engine) {
    auto version = item.FindMember("version");
    if (version == item.MemberEnd() || !version->value.IsString() ||
        !IsVersionText(version->value.GetString())) {
      *error = entry->name + ": missing or malformed version";
      return false;
    }
    entry->version = version->value.GetString();
    return true;
  }
  auto build = item.FindMember("build");
  // IsUint accepts only a whole number from 0 to 2^32-1, the range of entry->build.
  if (build == item.MemberEnd() || !build->value.IsUint()) {
    *error = entry->name + ": missing or malformed build";
    return false;
  }
  entry->build = build->value.GetUint();
  return true;
}

}  // namespace

// A linear search is enough: a parsed manifest holds at most two entries. Returns the first match.
const ManifestEntry* Manifest::Find(const char* name) const {
  for (const ManifestEntry& entry : files) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool ParseManifest(const std::string& text, Manifest* manifest, std::string* error) {
  // Cleared first so nothing from an earlier parse mixes in; on failure the fields may still hold
  // what was read before the problem.
  manifest->serial = 0;
  manifest->files.clear();
  rapidjson::Document document;
  // kParseValidateEncodingFlag makes rapidjson refuse text that is not valid UTF-8.
  rapidjson::ParseResult parsed =
      ParseJsonLimited<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size(), &document);
  if (parsed.IsError()) {
    *error = std::string("not JSON: ") + rapidjson::GetParseError_En(parsed.Code()) + " at offset " +
             std::to_string(parsed.Offset());
    return false;
  }
  if (!document.IsObject()) {
    *error = "not a JSON object";
    return false;
  }
  // Read through a const view: its iterators compare without the
  // ambiguity C++20 finds in the mutable ones.
  const rapidjson::Value& root = document;
  auto format = root.FindMember("format");
  // Only the exact kManifestFormat is accepted, so a manifest of another format is refused rather
  // than half understood.
  if (format == root.MemberEnd() || !format->value.IsUint() || format->value.GetUint() != kManifestFormat) {
    *error = "missing or unsupported format";
    return false;
  }
  auto serial = root.FindMember("serial");
  if (serial == root.MemberEnd() || !serial->value.IsUint64()) {
    *error = "missing or malformed serial";
    return false;
  }
  manifest->serial = serial->value.GetUint64();
  auto files = root.FindMember("files");
  // One or two items, together with the name check and the duplicate check, means at most one
  // engine entry and one database entry.
  if (files == root.MemberEnd() || !files->value.IsArray() || files->value.Empty() ||
      files->value.Size() > 2) {
    *error = "\"files\" must list one or two files";
    return false;
  }
  for (const rapidjson::Value& item : files->value.GetArray()) {
    ManifestEntry entry;
    if (!ParseEntry(item, &entry, error)) return false;
    // Checked before the push, so the second copy of a name is caught against the first.
    if (manifest->Find(entry.name.c_str()) != nullptr) {
      *error = entry.name + " is listed twice";
      return false;
    }
    manifest->files.push_back(entry);
  }
  return true;
}

std::string ManifestText(const Manifest& manifest) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("format");
  writer.Uint(kManifestFormat);
  writer.Key("serial");
  writer.Uint64(manifest.serial);
  writer.Key("files");
  writer.StartArray();
  for (const ManifestEntry& entry : manifest.files) {
    writer.StartObject();
    writer.Key("name");
    writer.String(entry.name.c_str());
    writer.Key("size");
    writer.Uint64(entry.size);
    writer.Key("sha256");
    writer.String(DigestHex(entry.sha256).c_str());
    if (entry.name == kEngineFileName) {
      writer.Key("version");
      writer.String(entry.version.c_str());
    } else {
      writer.Key("build");
      writer.Uint(entry.build);
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  // GetSize gives the byte length of the JSON; a newline is added after it.
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// sodium_init returns 0 on first success and 1 when already set up, so repeated calls also count
// as success; only -1 fails.
bool InitCrypto() { return sodium_init() >= 0; }

bool VerifyManifest(const std::string& text, const std::string& signature, const uint8_t* publicKey) {
  // crypto_sign_verify_detached reads exactly 64 signature bytes, so a shorter or longer signature
  // is refused here first.
  if (signature.size() != kSignatureBytes) return false;
  // The signature covers text byte for byte, so any change of the stored manifest, even of
  // whitespace, fails the check.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                     publicKey) == 0;
}

bool DecodePublicKey(const std::string& text, uint8_t* key) {
  // One byte of room beyond the key: text that decodes to 33 bytes still decodes, and the length
  // check below refuses it.
  uint8_t decoded[kPublicKeyBytes + 1];
  size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored; end receives where decoding stopped, since with end given a decode
  // that stops early still reports success.
  if (sodium_base642bin(decoded, sizeof decoded, text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Trailing characters left after decoding, or a length other than 32 bytes, refuse the key; the
  // 44-character padded form of 32 bytes passes.
  if (end != text.data() + text.size() || length != kPublicKeyBytes) return false;
  memcpy(key, decoded, kPublicKeyBytes);
  return true;
}

std::string EncodePublicKey(const uint8_t* key) {
  // The encoded length includes the terminating NUL: 32 bytes give 44 characters plus one.
  char text[sodium_base64_ENCODED_LEN(kPublicKeyBytes, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, key, kPublicKeyBytes, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

std::string DigestHex(const uint8_t* digest) {
  // 64 lowercase hex digits and the terminating NUL that sodium_bin2hex writes.
  char text[kDigestBytes * 2 + 1];
  sodium_bin2hex(text, sizeof text, digest, kDigestBytes);
  return text;
}

bool ParseDigestHex(const std::string& text, uint8_t* digest) {
  if (text.size() != kDigestBytes * 2) return false;
  // Each character is checked up front, accepting upper- and lowercase digits alike.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  size_t length = 0;
  // length confirms that all 32 bytes were written.
  return sodium_hex2bin(digest, kDigestBytes, text.data(), text.size(), nullptr, &length, nullptr) == 0 &&
         length == kDigestBytes;
}

bool DigestFile(const std::string& path, uint8_t* digest, uint64_t* size) {
  // O_CLOEXEC keeps the descriptor from passing into a program started with exec.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  uint8_t buffer[65536];
  uint64_t total = 0;
  ssize_t n;
  // The file is hashed in 64 KiB pieces, so memory use does not grow with its size; total counts
  // the bytes actually read.
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    crypto_hash_sha256_update(&state, buffer, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  close(fd);
  // On a read error the digest is not finished and *size is left as it was.
  if (n < 0) return false;
  crypto_hash_sha256_final(&state, digest);
  *size = total;
  return true;
}
