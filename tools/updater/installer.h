// One update: the signed manifest is fetched and checked, the engine files
// that differ from the installed ones are downloaded, checked and put in
// place.
//
// Steps:
//   1. Read manifest.json (at most kMaxManifestBytes) and manifest.json.sig
//      from the mirror; verify the signature with the configured public key
//      before anything in the manifest is looked at; parse it.
//   2. Take an exclusive lock on the engine folder (quorvae7/, created when
//      missing), so that two updaters never install at once, and delete
//      temporary files that an ended run left behind.
//   3. Refuse a manifest whose serial is smaller than the one recorded in
//      kSerialFileName: a signed manifest stays valid for ever, so a mirror
//      (or whoever stands between it and us) could otherwise serve an old
//      one again and roll the installed files back.
//   4. A listed file is current when the installed file has the manifest's
//      size and SHA-256. A database whose installed build is newer than the
//      manifest's is kept (a mirror that lags behind never rolls it back).
//   5. Every file that is not current is downloaded into a temporary file
//      (".<name>.XXXXXX") in the engine folder, at most its listed size,
//      then its size and SHA-256 are checked and it is synced to disk.
//   6. Only when every download passed is the manifest's serial recorded
//      and are the downloads renamed into place (the database first, then
//      the library) and the folder synced. On any failure before the first
//      rename every temporary file is deleted and no file is replaced.
//      Recording the serial first means a failure after it still refuses
//      older manifests, and the next run installs the same files again.
// A manifest with nothing to install records its serial too (a failure to
// do so is only logged). Each step and each failure, with its reason, is
// logged (update_log.h).
//
// Result, the updater's exit code (UpdateCode): 0 nothing to do; 3 the
// engine library was replaced (also when the database was replaced with it:
// loading a new engine loads the database too); 4 only the database was
// replaced, also when the library was to be replaced as well but its
// rename failed (logged; the next run tries the library again); a negative
// code for a failure, which leaves every installed file as it was.
//
// Thread safety: runs on the updater's single thread.
#ifndef SENTAUR_TOOLS_UPDATER_INSTALLER_H_
#define SENTAUR_TOOLS_UPDATER_INSTALLER_H_

#include "tools/updater/mirror.h"
#include "tools/updater/settings.h"

enum UpdateCode : int {
  kUpToDate = 0,
  kEngineReplaced = 3,
  kDatabaseReplaced = 4,
  kBadCommandLine = -1,
  kBadConfiguration = -2,  // configuration missing, unreadable or incomplete
  kBadKey = -3,            // no usable public key
  kMirrorUnreachable = -4,  // a file of the mirror cannot be read
  kBadSignature = -5,      // the manifest is not signed by the configured key
  kBadManifest = -6,       // signed, but not a usable manifest, or older than the installed one
  kBadDownload = -7,       // a download has the wrong size or SHA-256
  kInstallFailed = -8,     // the engine folder cannot be written
};

// The record, in the engine folder, of the serial of the newest manifest
// whose files were installed: its decimal digits and a newline.
constexpr char kSerialFileName[] = "manifest.serial";

UpdateCode RunUpdate(const UpdaterSettings& settings, const Mirror& mirror);

#endif  // SENTAUR_TOOLS_UPDATER_INSTALLER_H_
