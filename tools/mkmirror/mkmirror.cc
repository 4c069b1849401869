// mkmirror: makes the signing key of an update mirror and builds the mirror
// folder that sentupd_fbsdx64 installs from (format: tools/updater/
// manifest.h).
//
//   mkmirror keygen SECRET_KEY_FILE PUBLIC_KEY_FILE
//     Makes an Ed25519 key pair. The secret key (64 raw bytes) goes into a
//     new file of mode 0600 (an existing file is never overwritten); the
//     public key, in base64, into PUBLIC_KEY_FILE and onto standard output:
//     it is the updater's "public_key" setting. The secret key is never
//     printed.
//   mkmirror build ENGINE_FOLDER MIRROR_FOLDER SECRET_KEY_FILE
//     Copies libE7_fbsdx64.so and e7sigs.vdb, whichever ENGINE_FOLDER holds
//     (at least one), into MIRROR_FOLDER (created when missing), writes
//     manifest.json and signs it into manifest.json.sig. Nothing is written
//     until every file has been read and checked and the manifest signed. The database must
//     parse; its build number comes from its header. The engine's version
//     is read from the library's function table, so the library is loaded
//     (only ever load a library you built). The secret key file must not be
//     readable by group or others. The manifest's serial is the time of the
//     build in seconds since 1970, or one more than the serial of the
//     manifest the folder already holds when the clock is not past it (two
//     builds in one second, a clock set back): every build of a folder gets
//     a larger serial than the one before, and the updater refuses a
//     manifest older than the one it installed from.
//
// Every file is written to a temporary name in its folder and renamed into
// place; the signature last, so a mirror being rebuilt while served shows a
// mismatch at worst, which the updater refuses and retries later.
//
// Exit status: 0 done, 1 failed (with a message), 2 bad command line.
#include <dlfcn.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "tools/engine/vdb_format.h"
#include "tools/updater/manifest.h"

namespace {

const char kUsage[] =
    "usage: mkmirror keygen SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
    "       mkmirror build ENGINE_FOLDER MIRROR_FOLDER SECRET_KEY_FILE\n";

// Byte offset of the version entry in the engine's exported table.
constexpr size_t kVersionEntryOffset = 80;

bool Fail(const std::string& message) {
  fprintf(stderr, "mkmirror: %s\n", message.c_str());
  return false;
}

std::string SystemError(const std::string& what) { return what + ": " + strerror(errno); }

bool WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  *bytes = content.str();
  return !file.bad();
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Writes bytes to path through a temporary file in the same folder.
bool ReplaceFile(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return Fail(SystemError("cannot create a file beside " + path));
  bool written = WriteAll(fd, bytes.data(), bytes.size()) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (written && rename(temp.c_str(), path.c_str()) == 0) return true;
  int error = errno;
  unlink(temp.c_str());
  errno = error;
  return Fail(SystemError("cannot write " + path));
}

// Writes a new file of mode 0600; never replaces an existing one.
bool WriteSecretFile(const std::string& path, const void* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SystemError("cannot create " + path));
  bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, data, size) && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (written) return true;
  unlink(path.c_str());
  return Fail("cannot write " + path);
}

bool ReadSecretKey(const std::string& path, uint8_t* key) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError("cannot open the secret key " + path));
  struct stat info;
  bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == kSecretKeyBytes;
  bool privateToOwner = usable && (info.st_mode & 077) == 0;
  bool read = privateToOwner && pread(fd, key, kSecretKeyBytes, 0) == static_cast<ssize_t>(kSecretKeyBytes);
  close(fd);
  if (!usable) return Fail(path + " is not a secret key file");
  if (!privateToOwner) return Fail(path + " is readable by group or others; make it mode 0600");
  if (!read) return Fail(SystemError("cannot read " + path));
  return true;
}

int KeyGen(const std::string& secretPath, const std::string& publicPath) {
  uint8_t publicKey[kPublicKeyBytes];
  uint8_t secretKey[kSecretKeyBytes];
  crypto_sign_keypair(publicKey, secretKey);
  bool written = WriteSecretFile(secretPath, secretKey, sizeof secretKey);
  sodium_memzero(secretKey, sizeof secretKey);
  if (!written) return 1;
  std::string encoded = EncodePublicKey(publicKey);
  if (!ReplaceFile(publicPath, encoded + "\n")) return 1;
  printf("public key: %s\n", encoded.c_str());
  return 0;
}

// The engine's version text, from the version entry of its function table.
bool EngineVersion(const std::string& path, std::string* version) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail("cannot load " + path + ": " + dlerror());
  auto* table = static_cast<const uint64_t*>(dlsym(library, "E8_Functions"));
  using GetVersion = uint32_t (*)();
  GetVersion getVersion = nullptr;
  if (table != nullptr && table[0] >= kVersionEntryOffset + sizeof(void*)) {
    memcpy(&getVersion, reinterpret_cast<const char*>(table) + kVersionEntryOffset, sizeof getVersion);
  } else {
    getVersion = reinterpret_cast<GetVersion>(dlsym(library, "E8GetVersion"));
  }
  if (getVersion == nullptr) {
    dlclose(library);
    return Fail(path + " has no version entry");
  }
  uint32_t word = getVersion();
  dlclose(library);
  *version = std::to_string(word >> 24) + "." + std::to_string(word >> 16 & 0xFF) + "." +
             std::to_string(word >> 8 & 0xFF) + "." + std::to_string(word & 0xFF);
  return true;
}

bool DatabaseBuild(const std::string& bytes, const std::string& path, uint32_t* build) {
  VdbDatabase database;
  VdbStatus status = ParseVdb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &database);
  if (status != kVdbOk) {
    return Fail(path + " is not a valid signature database (status " + std::to_string(status) + ")");
  }
  *build = database.header.build;
  FreeVdb(&database);
  return true;
}

// Reads one engine file of the release and fills its manifest entry.
bool Describe(const std::string& engineFolder, const char* name, ManifestEntry* entry, std::string* bytes) {
  std::string source = engineFolder + name;
  if (!ReadWhole(source, bytes)) return Fail("cannot read " + source);
  entry->name = name;
  entry->size = bytes->size();
  crypto_hash_sha256(entry->sha256, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  return entry->name == kEngineFileName ? EngineVersion(source, &entry->version)
                                        : DatabaseBuild(*bytes, source, &entry->build);
}

// The serial of the new manifest: larger than that of the manifest the
// mirror folder holds, if any. False when no larger serial is left.
bool NextSerial(const std::string& mirrorFolder, uint64_t* serial) {
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  std::string text;
  Manifest previous;
  std::string error;
  if (!ReadWhole(mirrorFolder + kManifestName, &text) || !ParseManifest(text, &previous, &error) ||
      previous.serial < now) {
    *serial = now;
    return true;
  }
  if (previous.serial == UINT64_MAX) return Fail(mirrorFolder + kManifestName + " has the largest serial already");
  *serial = previous.serial + 1;
  return true;
}

std::string AsFolder(const std::string& path) {
  char absolute[kMaxPath];
  if (FullPath(path.c_str(), sizeof absolute, absolute) == 0) return "";
  std::string folder = absolute;
  if (folder.back() != '/') folder += '/';
  return folder;
}

int Build(const std::string& engineArgument, const std::string& mirrorArgument, const std::string& secretPath) {
  std::string engineFolder = AsFolder(engineArgument);
  std::string mirrorFolder = AsFolder(mirrorArgument);
  if (engineFolder.empty() || mirrorFolder.empty()) {
    Fail("folder names too long or not valid");
    return 1;
  }
  Manifest manifest;
  std::vector<std::string> contents;
  for (const char* name : {kEngineFileName, kDatabaseFileName}) {
    if (!Exists(engineFolder + name)) continue;
    manifest.files.emplace_back();
    contents.emplace_back();
    if (!Describe(engineFolder, name, &manifest.files.back(), &contents.back())) return 1;
  }
  if (manifest.files.empty()) {
    Fail(engineFolder + " holds no engine file");
    return 1;
  }
  if (!NextSerial(mirrorFolder, &manifest.serial)) return 1;
  std::string text = ManifestText(manifest);
  uint8_t secretKey[kSecretKeyBytes];
  if (!ReadSecretKey(secretPath, secretKey)) return 1;
  uint8_t signature[kSignatureBytes];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secretKey);
  sodium_memzero(secretKey, sizeof secretKey);

  if (!CreateDirectories(mirrorFolder.c_str())) {
    Fail("cannot create " + mirrorFolder);
    return 1;
  }
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    if (!ReplaceFile(mirrorFolder + manifest.files[i].name, contents[i])) return 1;
  }
  if (!ReplaceFile(mirrorFolder + kManifestName, text) ||
      !ReplaceFile(mirrorFolder + kSignatureName, std::string(reinterpret_cast<char*>(signature), sizeof signature))) {
    return 1;
  }
  for (const ManifestEntry& entry : manifest.files) {
    printf("%s: %llu bytes, sha256 %s, %s %s\n", entry.name.c_str(), static_cast<unsigned long long>(entry.size),
           DigestHex(entry.sha256).c_str(), entry.name == kEngineFileName ? "version" : "build",
           entry.name == kEngineFileName ? entry.version.c_str() : std::to_string(entry.build).c_str());
  }
  printf("manifest.json: serial %llu\n", static_cast<unsigned long long>(manifest.serial));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!InitCrypto()) {
    Fail("libsodium cannot be used");
    return 1;
  }
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "keygen" && argc == 4) return KeyGen(argv[2], argv[3]);
  if (command == "build" && argc == 5) return Build(argv[2], argv[3], argv[4]);
  fputs(kUsage, stderr);
  return 2;
}
