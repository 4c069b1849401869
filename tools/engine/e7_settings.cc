/*
 * Parses a JSON settings text into an E7Settings record, starting from a value-initialised record
 * so that absent or null keys keep their defaults. ReadE7Settings checks the top-level keys itself
 * and hands the "archive" object to ReadArchiveSettings, which reads each member through ReadBool
 * or the ReadNumber template. The first failing check ends the read with an error code, and fields
 * read before it stay written.
 */
#include "tools/engine/e7_settings.h"

#include <cstring>

#include <rapidjson/document.h>

namespace {

// Reads member key of object into *value when it is there and not null;
// false when it is there with the wrong kind or below minimum.
template <typename Number>
bool ReadNumber(const rapidjson::Value& object, const char* key, uint64_t minimum, uint64_t maximum,
                Number* value) {
  auto member = object.FindMember(key);
  // An absent or null member leaves *value untouched, so the caller's default stands.
  if (member == object.MemberEnd() || member->value.IsNull()) return true;
  // Negative, fractional and non-numeric values fail here; rapidjson's IsUint64 is true only for
  // integers from 0 to 2^64-1.
  if (!member->value.IsUint64()) return false;
  uint64_t number = member->value.GetUint64();
  // Example: 0 for a key whose minimum is 1, or a max_recursion above kMaxArchiveRecursion,
  // returns false.
  if (number < minimum || number > maximum) return false;
  *value = static_cast<Number>(number);
  return true;
}

bool ReadBool(const rapidjson::Value& object, const char* key, bool* value) {
  auto member = object.FindMember(key);
  if (member == object.MemberEnd() || member->value.IsNull()) return true;
  if (!member->value.IsBool()) return false;
  *value = member->value.GetBool();
  return true;
}

bool ReadArchiveSettings(const rapidjson::Value& archive, E7Settings* settings) {
  if (!archive.IsObject()) return false;
  ArchiveLimits& limits = settings->archive;
  // The && chain stops at the first member that fails. max_ratio alone accepts 0; every other
  // number needs at least 1. The three detect flags are read from the archive object but are
  // stored in E7Settings itself.
  return ReadBool(archive, "enabled", &limits.enabled) &&
         ReadNumber(archive, "max_scan_size", 1, UINT64_MAX, &limits.maxScanSize) &&
         ReadNumber(archive, "max_member_size", 1, UINT64_MAX, &limits.maxMemberSize) &&
         ReadNumber(archive, "max_recursion", 1, kMaxArchiveRecursion, &limits.maxRecursion) &&
         ReadNumber(archive, "max_files", 1, UINT32_MAX, &limits.maxFiles) &&
         ReadNumber(archive, "max_ratio", 0, UINT32_MAX, &limits.maxRatio) &&
         ReadNumber(archive, "max_scan_time", 1, UINT64_MAX, &limits.maxScanTimeMs) &&
         ReadNumber(archive, "max_decoder_memory", 1, UINT64_MAX, &limits.maxDecoderMemory) &&
         ReadBool(archive, "limit_detects", &settings->limitDetects) &&
         ReadBool(archive, "encrypted_detects", &settings->encryptedDetects) &&
         ReadBool(archive, "unscannable_detects", &settings->unscannableDetects);
}

}  // namespace

E7Code ReadE7Settings(const char* text, E7Settings* settings) {
  *settings = E7Settings{};
  // A null text gets its own code, distinct from bad JSON, and the record is already reset to
  // defaults.
  if (text == nullptr) return kE7NoSettings;
  rapidjson::Document document;
  // Comments and trailing commas are accepted on top of strict JSON.
  document.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(text);
  if (document.HasParseError() || !document.IsObject()) return kE7BadJson;
  // Const members: C++20 finds the library's comparison of a non-const
  // member iterator ambiguous with its reversed form.
  const rapidjson::Value& root = document;

  auto vdb = root.FindMember("vdb");
  if (vdb != root.MemberEnd() && !vdb->value.IsNull()) {
    if (!vdb->value.IsString()) return kE7BadSetting;
    size_t length = vdb->value.GetStringLength();
    const char* path = vdb->value.GetString();
    if (length == 0 || length >= sizeof settings->vdbPath || memchr(path, 0, length) != nullptr) {
      return kE7BadSetting;
    }
    // length + 1 also copies rapidjson's terminating NUL.
    memcpy(settings->vdbPath, path, length + 1);
  }

  auto maxFileSize = root.FindMember("max_file_size");
  if (maxFileSize != root.MemberEnd() && !maxFileSize->value.IsNull()) {
    // An explicit 0 is refused even though the record's 0 means no limit; leaving the key out or
    // null gives that.
    if (!maxFileSize->value.IsUint64() || maxFileSize->value.GetUint64() == 0) return kE7BadSetting;
    settings->maxFileSize = maxFileSize->value.GetUint64();
  }

  auto archive = root.FindMember("archive");
  if (archive != root.MemberEnd() && !archive->value.IsNull() &&
      !ReadArchiveSettings(archive->value, settings)) {
    return kE7BadSetting;
  }
  return kE7Ok;
}
