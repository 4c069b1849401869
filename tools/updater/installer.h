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
//   3. A listed file is current when the installed file has the manifest's
//      size and SHA-256. A database whose installed build is newer than the
//      manifest's is kept (a mirror that lags behind never rolls it back).
//   4. Every file that is not current is downloaded into a temporary file
//      (".<name>.XXXXXX") in the engine folder, at most its listed size,
//      then its size and SHA-256 are checked and it is synced to disk.
//   5. Only when every download passed are they renamed into place (the
//      database first, then the library) and the folder synced. On any
//      failure every temporary file is deleted and no file is replaced.
// Each step and each failure, with its reason, is logged (update_log.h).
//
// Result, the updater's exit code (UpdateCode): 0 nothing to do; 3 the
// engine library was replaced (also when the database was replaced with it:
// loading a new engine loads the database too); 4 only the database was
// replaced; a negative code for a failure, which leaves every installed
// file as it was.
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
  kBadManifest = -6,       // signed, but not a usable manifest
  kBadDownload = -7,       // a download has the wrong size or SHA-256
  kInstallFailed = -8,     // the engine folder cannot be written
};

UpdateCode RunUpdate(const UpdaterSettings& settings, const Mirror& mirror);

#endif  // SENTAUR_TOOLS_UPDATER_INSTALLER_H_
