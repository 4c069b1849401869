/*
 * Installs an update into the engine folder: RunUpdate fetches the manifest and its detached
 * signature, verifies and parses them, locks the folder, deletes temporary files of an interrupted
 * run and refuses a manifest whose serial is below the recorded one. Each listed file that is not
 * current is downloaded into a temporary file beside its target, hashed while written and checked
 * by size and SHA-256. Only after every download passes and the serial is recorded does Commit
 * rename the downloads into place, database first. The Download list carries each temporary name
 * until it is renamed or deleted.
 */
#include "tools/updater/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/paths.h"
#include "tools/updater/update_log.h"

namespace {

// The database header: magic at 0, build number (little-endian) at 20.
constexpr char kVdbMagic[8] = {'E', '7', 'S', 'I', 'G', 'V', 'D', 'B'};
// The header is read as 32 bytes; the build lies at bytes 20 to 23 inside it.
constexpr size_t kVdbBuildOffset = 20;
constexpr size_t kVdbHeaderBytes = 32;
// The suffix mkstemp fills in.
constexpr char kTempSuffix[] = ".XXXXXX";

// A file to be replaced: its manifest entry and its checked download.
struct Download {
  const ManifestEntry* entry;
  std::string target;
  // Empty when there is nothing to delete: before the download, after a failed one, or once
  // renamed into place.
  std::string temp;
};

// The engine folder, locked for as long as the object lives.
class FolderLock {
 public:
  // flock with LOCK_EX waits while another process holds the lock; a failed open or lock leaves
  // fd_ at -1, which held() reports.
  explicit FolderLock(const std::string& folder) {
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Syncs the folder itself so renames done under the lock reach the disk.
  bool Sync() const { return fsync(fd_) == 0; }

 private:
  int fd_ = -1;
};

// Matches '.' + file + '.' + six characters, the shape mkstemp gives kTempSuffix: for file "db",
// ".db.a1B2c3" matches and ".db.a1" does not.
bool IsTempName(const char* name, const char* file) {
  size_t length = strlen(file);
  return name[0] == '.' && strncmp(name + 1, file, length) == 0 && name[1 + length] == '.' &&
         strlen(name + 2 + length) == sizeof kTempSuffix - 2;
}

// Deletes the temporary files of an updater run that was ended midway.
void RemoveLeftovers(const std::string& folder) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  while (struct dirent* item = readdir(listing)) {
    if (!IsTempName(item->d_name, kEngineFileName) && !IsTempName(item->d_name, kDatabaseFileName) &&
        !IsTempName(item->d_name, kSerialFileName)) {
      continue;
    }
    if (unlink((folder + item->d_name).c_str()) == 0) UpdateLog("Removed the leftover %s", item->d_name);
  }
  closedir(listing);
}

// The build number in the header of the installed database; false when
// there is no readable database header.
bool InstalledBuild(const std::string& path, uint32_t* build) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t header[kVdbHeaderBytes];
  bool read = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  close(fd);
  // A short file or a wrong magic counts as no header, so IsCurrent goes on to replace the file.
  if (!read || memcmp(header, kVdbMagic, sizeof kVdbMagic) != 0) return false;
  // Little-endian; the top byte is cast before its shift so it cannot shift into the sign bit of
  // an int.
  const uint8_t* bytes = header + kVdbBuildOffset;
  *build = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

// What the entry carries, for log lines.
std::string Carries(const ManifestEntry& entry) {
  if (entry.name == kEngineFileName) return "version " + entry.version;
  return "build " + std::to_string(entry.build);
}

// True when the installed file need not be replaced.
bool IsCurrent(const ManifestEntry& entry, const std::string& target) {
  // The installed file is kept in two cases: same size and SHA-256 as listed, or a database whose
  // header build is higher than the listed one. An equal build with a different digest is
  // replaced.
  uint8_t digest[kDigestBytes];
  uint64_t size = 0;
  if (DigestFile(target, digest, &size) && size == entry.size && memcmp(digest, entry.sha256, kDigestBytes) == 0) {
    UpdateLog("%s is up to date (%s)", entry.name.c_str(), Carries(entry).c_str());
    return true;
  }
  uint32_t build = 0;
  if (entry.name == kDatabaseFileName && InstalledBuild(target, &build) && build > entry.build) {
    UpdateLog("%s: the mirror offers build %u, older than the installed build %u; kept", entry.name.c_str(),
              entry.build, build);
    return true;
  }
  return false;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The recorded serial; 0 when there is none. A record that cannot be read
// as a serial is logged and counts as none: only someone who may write the
// engine folder can spoil it, and they could replace the files themselves.
uint64_t RecordedSerial(const std::string& folder) {
  std::string path = folder + kSerialFileName;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) UpdateLog("Cannot read %s: %s; taken as no record", path.c_str(), strerror(errno));
    return 0;
  }
  char text[32];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  uint64_t serial = 0;
  // Needs one or more digits and a newline within the 31 bytes read; an empty file, a read error
  // or a longer text fails. The bound keeps serial * 10 + digit within 64 bits; 42 and a newline
  // gives n 3 and serial 42.
  bool digits = n > 1 && text[n - 1] == '\n';
  for (ssize_t i = 0; digits && i < n - 1; ++i) {
    unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    digits = digit <= 9 && serial <= (UINT64_MAX - digit) / 10;
    serial = serial * 10 + digit;
  }
  if (digits) return serial;
  UpdateLog("%s holds no serial; taken as no record", path.c_str());
  return 0;
}

// Replaces the record with serial, through a synced temporary file.
bool RecordSerial(const std::string& folder, uint64_t serial) {
  std::string text = std::to_string(serial) + "\n";
  // The temporary name has the form RemoveLeftovers deletes and lies in the folder, so rename
  // replaces the record in one step.
  std::string temp = folder + "." + kSerialFileName + kTempSuffix;
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    UpdateLog("Cannot record the serial in %s%s: %s", folder.c_str(), kSerialFileName, strerror(errno));
    return false;
  }
  bool written = WriteAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()) && fchmod(fd, 0644) == 0 &&
                 fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (written && rename(temp.c_str(), (folder + kSerialFileName).c_str()) == 0) return true;
  UpdateLog("Cannot record the serial in %s%s: %s", folder.c_str(), kSerialFileName, strerror(errno));
  unlink(temp.c_str());
  return false;
}

// A size over the limit counts as a bad download, a rejected fetch as an install failure, every
// other status as an unreachable mirror.
UpdateCode FetchFailure(FetchStatus status) {
  switch (status) {
    case FetchStatus::kTooLarge:
      return kBadDownload;
    case FetchStatus::kRejected:
      return kInstallFailed;
    default:
      return kMirrorUnreachable;
  }
}

// Downloads the entry's file into download->temp and checks it. On failure
// the temporary file is gone and the reason logged.
UpdateCode DownloadChecked(const Mirror& mirror, const std::string& folder, Download* download) {
  const ManifestEntry& entry = *download->entry;
  // Hidden name beside the target, in the form RemoveLeftovers deletes, so the later rename stays
  // within one folder.
  std::string pattern = folder + "." + entry.name + kTempSuffix;
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    UpdateLog("%s: cannot create a temporary file in %s: %s", entry.name.c_str(), folder.c_str(), strerror(errno));
    return kInstallFailed;
  }
  download->temp = pattern;
  bool engine = entry.name == kEngineFileName;
  UpdateLog("%s: downloading %s (%llu bytes, %s)", entry.name.c_str(), mirror.Where(entry.name.c_str()).c_str(),
            static_cast<unsigned long long>(entry.size), Carries(entry).c_str());

  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  uint64_t received = 0;
  // Hashes and counts each chunk as it is written, so the file is never read back to be checked.
  Mirror::Sink store = [&](const uint8_t* data, size_t size) {
    crypto_hash_sha256_update(&state, data, size);
    received += size;
    return WriteAll(fd, data, size);
  };
  std::string error;
  FetchStatus status = mirror.Fetch(entry.name.c_str(), entry.size, store, &error);
  uint8_t digest[kDigestBytes];
  // Finished even after a failed fetch; the digest is compared only when the fetch succeeded and
  // the size matched.
  crypto_hash_sha256_final(&state, digest);

  UpdateCode code = kUpToDate;
  if (status != FetchStatus::kOk) {
    UpdateLog("%s: download failed: %s", entry.name.c_str(), error.c_str());
    code = FetchFailure(status);
  } else if (received != entry.size) {
    UpdateLog("%s: download rejected: %llu bytes instead of the listed %llu (truncated)", entry.name.c_str(),
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(entry.size));
    code = kBadDownload;
  } else if (memcmp(digest, entry.sha256, kDigestBytes) != 0) {
    UpdateLog("%s: download rejected: SHA-256 %s does not match the listed %s", entry.name.c_str(),
              DigestHex(digest).c_str(), DigestHex(entry.sha256).c_str());
    code = kBadDownload;
  } else if (fchmod(fd, engine ? 0755 : 0644) != 0 || fsync(fd) != 0) {
    UpdateLog("%s: cannot store the download: %s", entry.name.c_str(), strerror(errno));
    code = kInstallFailed;
  }
  if (close(fd) != 0 && code == kUpToDate) {
    UpdateLog("%s: cannot store the download: %s", entry.name.c_str(), strerror(errno));
    code = kInstallFailed;
  }
  // Any failure deletes the temporary file and clears temp so RemoveTemps does not unlink that
  // name again.
  if (code != kUpToDate) {
    unlink(download->temp.c_str());
    download->temp.clear();
  }
  return code;
}

void RemoveTemps(const std::vector<Download>& downloads) {
  for (const Download& download : downloads) {
    if (!download.temp.empty()) unlink(download.temp.c_str());
  }
}

// Fetches, verifies and parses the manifest.
UpdateCode ReadManifest(const UpdaterSettings& settings, const Mirror& mirror, Manifest* manifest) {
  std::string text;
  std::string signature;
  std::string error;
  FetchStatus status = mirror.FetchText(kManifestName, kMaxManifestBytes, &text, &error);
  if (status == FetchStatus::kOk) status = mirror.FetchText(kSignatureName, kSignatureBytes, &signature, &error);
  // Either file over its limit makes the manifest bad; any other failure counts as an unreachable
  // mirror.
  if (status == FetchStatus::kTooLarge) {
    UpdateLog("Manifest rejected: %s; nothing installed", error.c_str());
    return kBadManifest;
  }
  if (status != FetchStatus::kOk) {
    UpdateLog("Mirror unreachable: %s", error.c_str());
    return kMirrorUnreachable;
  }
  // The signature is checked on the raw text before parsing, so unsigned text is never parsed.
  if (!VerifyManifest(text, signature, settings.publicKey)) {
    UpdateLog("Manifest rejected: bad signature (%s is not signed by the configured key, or was altered); "
              "nothing installed",
              mirror.Where(kManifestName).c_str());
    return kBadSignature;
  }
  if (!ParseManifest(text, manifest, &error)) {
    UpdateLog("Manifest rejected: %s; nothing installed", error.c_str());
    return kBadManifest;
  }
  return kUpToDate;
}

// Puts the checked downloads in place, the database first. A failed rename
// ends the commit: the downloads not yet in place are deleted, and the
// result says what was put in place before it (nothing, or the database).
UpdateCode Commit(std::vector<Download>& downloads, const FolderLock& lock) {
  // Moves database downloads ahead and keeps the rest in order: [engine, database] becomes
  // [database, engine], so if the engine rename then fails the database is already in place.
  std::stable_partition(downloads.begin(), downloads.end(),
                        [](const Download& download) { return download.entry->name == kDatabaseFileName; });
  bool engineInstalled = false;
  const Download* installed = nullptr;
  const Download* failed = nullptr;
  for (Download& download : downloads) {
    if (rename(download.temp.c_str(), download.target.c_str()) != 0) {
      failed = &download;
      UpdateLog("%s: cannot put the download in place: %s", download.entry->name.c_str(), strerror(errno));
      // Deletes the failed download's temporary file and those after it; renamed ones have an
      // empty temp and are skipped.
      RemoveTemps(downloads);
      break;
    }
    download.temp.clear();
    installed = &download;
    engineInstalled = engineInstalled || download.entry->name == kEngineFileName;
    UpdateLog("%s: installed (%s)", download.entry->name.c_str(), Carries(*download.entry).c_str());
  }
  if (installed != nullptr && !lock.Sync()) UpdateLog("Cannot sync the engine folder: %s", strerror(errno));
  if (failed == nullptr) return engineInstalled ? kEngineReplaced : kDatabaseReplaced;
  if (installed == nullptr) {
    UpdateLog("Update failed; nothing installed");
    return kInstallFailed;
  }
  UpdateLog("Update incomplete: %s was installed, %s was not", installed->entry->name.c_str(),
            failed->entry->name.c_str());
  // Something was put in place before the failure; the result reports it as a database
  // replacement.
  return kDatabaseReplaced;
}

}  // namespace

UpdateCode RunUpdate(const UpdaterSettings& settings, const Mirror& mirror) {
  Manifest manifest;
  UpdateCode code = ReadManifest(settings, mirror, &manifest);
  if (code != kUpToDate) return code;

  std::string folder = settings.EngineFolder();
  CreateDirectories(folder.c_str());
  FolderLock lock(folder);
  if (!lock.held()) {
    UpdateLog("Cannot lock the engine folder %s: %s", folder.c_str(), strerror(errno));
    return kInstallFailed;
  }
  // Runs only once the lock is held, when no other locked run can be writing its temporary files.
  RemoveLeftovers(folder);
  uint64_t recorded = RecordedSerial(folder);
  // An equal serial passes, so the same manifest can be installed again; only a lower one is
  // refused. With no record, recorded is 0 and every serial passes.
  if (manifest.serial < recorded) {
    UpdateLog("Manifest rejected: serial %llu is older than the installed serial %llu (an old manifest served "
              "again); nothing installed",
              static_cast<unsigned long long>(manifest.serial), static_cast<unsigned long long>(recorded));
    return kBadManifest;
  }

  std::vector<Download> downloads;
  for (const ManifestEntry& entry : manifest.files) {
    std::string target = folder + entry.name;
    if (!IsCurrent(entry, target)) downloads.push_back({&entry, target, ""});
  }
  if (downloads.empty()) {
    // The serial is raised even when no file changes; a failed write is logged by RecordSerial and
    // otherwise ignored.
    if (manifest.serial > recorded) RecordSerial(folder, manifest.serial);
    UpdateLog("Everything is up to date");
    return kUpToDate;
  }
  // Every download finishes and passes before any rename, so one failure leaves all installed
  // files untouched.
  for (Download& download : downloads) {
    code = DownloadChecked(mirror, folder, &download);
    if (code != kUpToDate) {
      RemoveTemps(downloads);
      UpdateLog("Update failed; nothing installed");
      return code;
    }
  }
  // Recorded before the renames: a record failure installs nothing, and a failed commit still
  // leaves the new serial, so an older manifest stays refused.
  if (manifest.serial > recorded && !RecordSerial(folder, manifest.serial)) {
    RemoveTemps(downloads);
    UpdateLog("Update failed; nothing installed");
    return kInstallFailed;
  }
  return Commit(downloads, lock);
}
