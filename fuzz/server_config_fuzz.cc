// Fuzzes the configuration loader: arbitrary text as the configuration,
// parsed and applied to a fresh settings record.
//
// Applying a configuration sets up the log channels, which create log files
// and resolve syslog targets. So that a run touches nothing but its own
// temporary base folder, texts that name a log path leaving that folder or
// any syslog host are skipped, and standard output (the console copy of the
// logs and the loader's messages) goes to /dev/null.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/json.h"
#include "config/process_flags.h"
#include "config/server_config.h"

namespace {

std::string g_base;

void RemoveBase() { std::filesystem::remove_all(g_base); }

// A relative path of plain names, so the log folder stays below the base.
bool IsContainedPath(const JsonValue& value) {
  const char* path = value.GetString();
  size_t length = value.GetStringLength();
  if (length == 0 || length > 32 || path[0] == '/' || strstr(path, "..") != nullptr) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = path[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/';
    if (!plain) return false;
  }
  return true;
}

// False when any member anywhere could make the log set-up reach outside.
bool IsHarmless(const JsonValue& value) {
  if (value.IsArray()) {
    for (const JsonValue& element : value.GetArray()) {
      if (!IsHarmless(element)) return false;
    }
    return true;
  }
  if (!value.IsObject()) return true;
  for (const auto& member : value.GetObject()) {
    const char* name = member.name.GetString();
    if (strcmp(name, "syslog_host") == 0 && member.value.IsString()) return false;
    if (strcmp(name, "path") == 0 && member.value.IsString() && !IsContainedPath(member.value)) return false;
    if (!IsHarmless(member.value)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/server_config_fuzz.XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  g_base = std::string(pattern) + "/";
  atexit(RemoveBase);
  int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, 1) < 0) abort();
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  JsonDocument probe;
  if (JsonParse(text.c_str(), &probe).ok() && !IsHarmless(probe)) return 0;

  g_serverConfig = ServerConfig{};
  g_serverConfig.base_dir = g_base;
  g_serverConfig.config_text = std::move(text);
  g_processFlags = ProcessFlags{};
  // Odd sizes take the path of the version queries.
  g_processFlags.version = size % 2 == 1;
  int zero = 0;
  try {
    LoadServerConfig(zero, nullptr);
  } catch (int) {
  }
  return 0;
}
