/*
 * Loads the updater's settings from the service's JSON configuration, which may hold comments and
 * trailing commas. The base folder comes from this program's own path; the configuration is the
 * given file, else conf/sentaur.json under that folder. From srv_config/autoupdate it takes log
 * and timeout when present and valid, and requires mirror and public_key, with a separate status
 * when the key is missing or malformed.
 */
#include "tools/updater/settings.h"

#include <dirent.h>
#include <limits.h>
#include <strings.h>

#include <cstring>

#include <fstream>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "support/base_folder.h"
#include "support/json_depth.h"
#include "support/paths.h"
#include "support/platform.h"

namespace {


bool ReadWhole(const std::string& path, std::string* text) {
  // A directory is refused before any attempt to read it.
  if (IsDirectory(path.c_str())) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  *text = content.str();
  // Only a read error fails; an empty file gives empty text.
  return !file.bad();
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// The mirror setting: an http(s) URL, or a folder; other URLs are refused.
bool TakeMirror(const rapidjson::Value& value, UpdaterSettings* settings, std::string* error) {
  if (!value.IsString() || value.GetStringLength() == 0) {
    *error = "srv_config/autoupdate/mirror is missing or not a text";
    return false;
  }
  std::string mirror = value.GetString();
  // The scheme is matched without regard to case; the URL is kept as written.
  if (StartsWithNoCase(mirror, "http://") || StartsWithNoCase(mirror, "https://")) {
    settings->mirror = mirror;
    settings->mirrorIsHttp = true;
    return true;
  }
  if (mirror.find("://") != std::string::npos) {
    *error = "srv_config/autoupdate/mirror: only http://, https:// or a folder";
    return false;
  }
  // A folder is resolved through PathFromBase against the base folder.
  settings->mirror = PathFromBase(settings->baseDir, mirror);
  return true;
}

}  // namespace

bool FindBaseFolder(std::string* baseDir) {
  char path[PATH_MAX];
  if (ExecutablePath(path, sizeof path) == 0) return false;
  *baseDir = BaseFolderOf(path).path;
  return !baseDir->empty();
}

SettingsStatus LoadUpdaterSettings(const char* configFile, UpdaterSettings* settings, std::string* error) {
  if (!FindBaseFolder(&settings->baseDir)) {
    *error = "cannot tell where this program lies";
    return SettingsStatus::kBadConfiguration;
  }
  settings->configPath = configFile != nullptr ? configFile : settings->baseDir + "conf/sentaur.json";
  std::string text;
  if (!ReadWhole(settings->configPath, &text)) {
    *error = "cannot read the configuration " + settings->configPath;
    return SettingsStatus::kBadConfiguration;
  }
  rapidjson::Document document;
  rapidjson::ParseResult parsed =
      ParseJsonLimited<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(text.data(), text.size(),
                                                                                          &document);
  if (parsed.IsError()) {
    *error = "configuration " + settings->configPath + " is not JSON: " + rapidjson::GetParseError_En(parsed.Code()) +
             " at offset " + std::to_string(parsed.Offset());
    return SettingsStatus::kBadConfiguration;
  }
  const rapidjson::Value* autoupdate = nullptr;
  // Each level is checked before indexing, since rapidjson's operator[] asserts on a missing
  // member.
  if (document.IsObject() && document.HasMember("srv_config") && document["srv_config"].IsObject() &&
      document["srv_config"].HasMember("autoupdate") && document["srv_config"]["autoupdate"].IsObject()) {
    autoupdate = &document["srv_config"]["autoupdate"];
  }
  if (autoupdate == nullptr) {
    *error = "configuration " + settings->configPath + " has no srv_config/autoupdate object";
    return SettingsStatus::kBadConfiguration;
  }
  // A null value returned for any absent member, so the type checks below simply fail for it.
  static const rapidjson::Value kMissing;
  auto member = [autoupdate](const char* name) -> const rapidjson::Value& {
    auto found = autoupdate->FindMember(name);
    return found != autoupdate->MemberEnd() ? found->value : kMissing;
  };

  if (member("log").IsString()) settings->logDir = PathFromBase(settings->baseDir, member("log").GetString());
  // A timeout of 0 or one that is not a whole number is ignored, and the value already in settings
  // stays.
  if (member("timeout").IsUint() && member("timeout").GetUint() > 0) {
    settings->timeoutSeconds = member("timeout").GetUint();
  }
  if (!TakeMirror(member("mirror"), settings, error)) return SettingsStatus::kBadConfiguration;
  const rapidjson::Value& key = member("public_key");
  // A missing key and a malformed one both give kBadKey, unlike the other settings'
  // kBadConfiguration.
  if (!key.IsString()) {
    *error = "srv_config/autoupdate/public_key is missing";
    return SettingsStatus::kBadKey;
  }
  if (!DecodePublicKey(key.GetString(), settings->publicKey)) {
    *error = "srv_config/autoupdate/public_key is not the base64 form of a 32-byte Ed25519 key";
    return SettingsStatus::kBadKey;
  }
  return SettingsStatus::kOk;
}
