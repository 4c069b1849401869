// The updater's settings, read from the service's JSON configuration.
//
// The base folder is found as the service finds it, from the updater's own
// location: when the executable lies in a folder ending in "/bin/" (case
// ignored), its parent; otherwise, when "<folder>../../sentaur_workdir" is a
// folder, that; otherwise the executable's folder. The configuration is the
// -jsoncfg file when one is named, else conf/sentaur.json in the base
// folder (the legacy key/value configuration is not read: it cannot hold
// the settings below). Comments and trailing commas are allowed as in the
// service's configuration, and so is the nesting limit (support/
// json_depth.h).
//
// Settings, in srv_config/autoupdate (the service takes that object as a
// whole and ignores what it does not know):
//   "mirror"      string, required: "http://..." or "https://..." (the
//                 mirror folder's URL), or a folder, relative paths taken
//                 from the base folder
//   "public_key"  string, required: the base64 form of the 32-byte Ed25519
//                 key that signs the mirror's manifest (tools/updater/
//                 manifest.h); no key is built into the program
//   "log"         string, optional: the folder of the updater's log
//                 (relative paths from the base folder; the empty text
//                 names no folder)
//   "timeout"     unsigned, optional: seconds one download may take, 300
//                 when missing (connecting alone may take 30)
// The engine files are installed in quorvae7/ in the base folder.
//
// Thread safety: no shared state.
#ifndef SENTAUR_TOOLS_UPDATER_SETTINGS_H_
#define SENTAUR_TOOLS_UPDATER_SETTINGS_H_

#include <cstdint>
#include <string>

#include "tools/updater/manifest.h"

struct UpdaterSettings {
  std::string baseDir;     // ends with '/'
  std::string configPath;  // the configuration file read
  std::string mirror;      // URL, or absolute folder
  bool mirrorIsHttp = false;
  uint8_t publicKey[kPublicKeyBytes] = {};
  std::string logDir;  // absolute; empty when not configured
  uint32_t timeoutSeconds = 300;
  std::string EngineFolder() const { return baseDir + "quorvae7/"; }
};

enum class SettingsStatus {
  kOk,
  kBadConfiguration,  // no base folder, unreadable or invalid file, no or bad mirror
  kBadKey,            // public key missing or malformed
};

// Finds the base folder (ending with '/'). False when the executable's
// path is unknown.
bool FindBaseFolder(std::string* baseDir);

// Reads the settings. configFile is the -jsoncfg file or null. On failure
// *error tells why; the fields read before the failure (the log folder comes
// first) stay filled, so the failure can be logged there.
SettingsStatus LoadUpdaterSettings(const char* configFile, UpdaterSettings* settings, std::string* error);

#endif  // SENTAUR_TOOLS_UPDATER_SETTINGS_H_
