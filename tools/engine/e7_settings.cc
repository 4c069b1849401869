#include "tools/engine/e7_settings.h"

#include <cstring>

#include <rapidjson/document.h>

E7Code ReadE7Settings(const char* text, E7Settings* settings) {
  *settings = E7Settings{};
  if (text == nullptr) return kE7NoSettings;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(text);
  if (document.HasParseError() || !document.IsObject()) return kE7BadJson;

  auto vdb = document.FindMember("vdb");
  if (vdb != document.MemberEnd() && !vdb->value.IsNull()) {
    if (!vdb->value.IsString()) return kE7BadSetting;
    size_t length = vdb->value.GetStringLength();
    const char* path = vdb->value.GetString();
    if (length == 0 || length >= sizeof settings->vdbPath || memchr(path, 0, length) != nullptr) {
      return kE7BadSetting;
    }
    memcpy(settings->vdbPath, path, length + 1);
  }

  auto maxFileSize = document.FindMember("max_file_size");
  if (maxFileSize != document.MemberEnd() && !maxFileSize->value.IsNull()) {
    if (!maxFileSize->value.IsUint64() || maxFileSize->value.GetUint64() == 0) return kE7BadSetting;
    settings->maxFileSize = maxFileSize->value.GetUint64();
  }
  return kE7Ok;
}
