// sentupd_fbsdx64: installs signed engine and database updates from a
// mirror.
//
//   sentupd_fbsdx64 -update [-dontreload] [-jsoncfg <file>]
//
// Options start with '-' or '/', case ignored. Settings: tools/updater/
// settings.h; mirror and manifest: tools/updater/manifest.h; what an update
// does and the exit codes: tools/updater/installer.h. Without -dontreload,
// a replaced file is followed by a reload request to the running service
// (tools/updater/reload.h).
#include <cstdio>
#include <string>

#include "support/command_line.h"
#include "tools/updater/installer.h"
#include "tools/updater/mirror.h"
#include "tools/updater/reload.h"
#include "tools/updater/settings.h"
#include "tools/updater/update_log.h"

namespace {

const char kUsage[] =
    "usage: sentupd_fbsdx64 -update [-dontreload] [-jsoncfg <file>]\n"
    "  -update      install what the configured mirror offers\n"
    "  -dontreload  do not ask the running service to reload afterwards\n"
    "  -jsoncfg     the configuration file (default: conf/sentaur.json)\n";

const char* Outcome(UpdateCode code) {
  switch (code) {
    case kUpToDate:
      return "nothing to install";
    case kEngineReplaced:
      return "engine library replaced";
    case kDatabaseReplaced:
      return "signature database replaced";
    default:
      return "failed";
  }
}

int Update(const char* configFile, bool reload) {
  UpdaterSettings settings;
  std::string error;
  SettingsStatus status = LoadUpdaterSettings(configFile, &settings, &error);
  if (!settings.logDir.empty() && !OpenUpdateLog(settings.logDir)) {
    UpdateLog("Cannot create the log folder %s", settings.logDir.c_str());
  }
  if (status != SettingsStatus::kOk) {
    UpdateLog("Update not started: %s", error.c_str());
    return status == SettingsStatus::kBadKey ? kBadKey : kBadConfiguration;
  }
  if (!InitCrypto()) {
    UpdateLog("Update not started: libsodium cannot be used");
    return kBadKey;
  }
  UpdateLog("Update from %s into %s", settings.mirror.c_str(), settings.EngineFolder().c_str());
  Mirror mirror(settings.mirror, settings.mirrorIsHttp, settings.timeoutSeconds);
  UpdateCode code = RunUpdate(settings, mirror);
  UpdateLog("Update ended with %d (%s)", static_cast<int>(code), Outcome(code));
  if (reload && (code == kEngineReplaced || code == kDatabaseReplaced)) {
    RequestServiceReload(configFile != nullptr ? configFile : "");
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc;
  const char* configFile = nullptr;
  int at = FindOptionWithValue(count, argv, "jsoncfg");
  if (at != 0) {
    configFile = argv[at + 1];
    RemoveArguments(count, argv, at, 2);
  }
  bool update = FindOption(count, argv, "-update", true);
  bool reload = !FindOption(count, argv, "-dontreload", true);
  if (!update || count != 1) {
    fputs(kUsage, stdout);
    return kBadCommandLine;
  }
  return Update(configFile, reload);
}
