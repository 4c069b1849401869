#include "config/server_config.h"

#include <dirent.h>
#include <grp.h>
#include <strings.h>

#include <string_view>


#include "config/json.h"
#include "config/process_flags.h"
#include "config/program_version.h"
#include "log/log_channel.h"
#include "support/command_line.h"
#include "support/format.h"
#include "support/paths.h"
#include "support/stream.h"
#include "support/base_folder.h"
#include "support/text.h"

ServerConfig g_serverConfig;

namespace {

constexpr uint64_t kDefaultLogFileSize = 1048576;


// Reads the whole file into *text; false when it does not open for reading
// (a directory does not).
bool ReadWholeFile(const std::string& path, std::string* text) {
  streams::handle file;
  if (!file.Open(streams::handle::kReadOnly, path.c_str())) return false;
  char* content = nullptr;
  size_t length = file.ReadAll(&content);
  text->assign(content, length);
  FreeText(&content);
  return true;
}

// A path of the configuration: absolute as written, else below base_dir.
std::string BasePath(const char* path) {
  if (path[0] == '/') return path;
  return g_serverConfig.base_dir + path;
}

[[noreturn]] void Fail(int code, const char* message) {
  SetConsoleEnabled(true);
  ConsolePrint("%s", message);
  throw code;
}

// Finds the configuration text: the -jsoncfg file (taken out of the
// arguments and made absolute in config_path), else conf/sentaur.json in the
// base folder, else what config_text already holds. False when there is
// none.
bool ReadConfigText(int& count, char** vector) {
  int option = 0;
  if (!g_processFlags.service && count >= 3) option = FindOptionWithValue(count, vector, "jsoncfg");
  if (option == 0) {
    ReadWholeFile(g_serverConfig.base_dir + "conf/sentaur.json", &g_serverConfig.config_text);
    if (g_serverConfig.config_text.empty()) return false;
    if (!g_processFlags.service) SetConsoleEnabled(true);
    return true;
  }
  std::string fileName = vector[option + 1];
  RemoveArguments(count, vector, option, 2);
  SetConsoleEnabled(true);
  std::string text;
  if (!ReadWholeFile(fileName, &text)) {
    ConsolePrint("Error opening input file %s\n", fileName.c_str());
    throw 2;
  }
  char absolute[kMaxPath];
  if (FullPath(fileName.c_str(), sizeof absolute, absolute) == 0) {
    ConsolePrint("Error resolving the file path %s\n", fileName.c_str());
    throw 2;
  }
  g_serverConfig.config_path = absolute;
  g_serverConfig.config_text = std::move(text);
  return true;
}

// Takes the automatic-update settings and consumes the autoupdate object
// whole, whatever else it holds (the updater reads its own keys from it).
void TakeAutoUpdate(JsonValue& settings) {
  g_serverConfig.autoupdate_enabled = JsonGet(settings, "autoupdate/enabled").IsTrue();
  const JsonValue& binaryUpdate = JsonGet(settings, "autoupdate/binaryupdate");
  g_serverConfig.binaryupdate =
      !(binaryUpdate.IsFalse() || (binaryUpdate.IsString() && strcasecmp(binaryUpdate.GetString(), "no") == 0));
  // The updater writes its log into this folder and the trimming thread
  // trims it, so both must take a relative folder from the base folder; the
  // working directory is whatever folder the service was started from.
  const JsonValue& log = JsonGet(settings, "autoupdate/log");
  if (log.IsString()) g_serverConfig.update_log_dir = PathFromBase(g_serverConfig.base_dir, log.GetString());
  const JsonValue& maxDirSize = JsonGet(settings, "autoupdate/log_maxdirsize");
  if (maxDirSize.IsUint()) g_serverConfig.update_log_maxdirsize = maxDirSize.GetUint();
  JsonRemove(settings, "autoupdate");
}

// The temporary folder, before normalisation: srv_config's tmp_path (from
// the base folder when relative, consumed), else the engine's own tmp_path
// unless it is a placeholder starting with '$', else the first system
// temporary folder that exists.
std::string TemporaryFolder(JsonValue& settings, const JsonValue& engine) {
  const JsonValue& serverPath = JsonGet(settings, "tmp_path");
  if (serverPath.IsString()) {
    std::string folder = BasePath(serverPath.GetString());
    JsonRemove(settings, "tmp_path");
    return folder;
  }
  const JsonValue& enginePath = JsonGet(engine, "tmp_path");
  if (enginePath.IsString() && enginePath.GetString()[0] != '$') return enginePath.GetString();
  for (const char* candidate : {"/tmp/", "/var/tmp/", "/usr/tmp/"}) {
    if (IsDirectory(candidate)) return candidate;
  }
  Fail(3, "Can't get Temp Folder!");
}

void SetIfNull(JsonDocument& engine, const char* path, const std::string& text) {
  if (JsonGet(engine, path).IsNull()) JsonSet(engine, path, text, engine.GetAllocator());
}

// The engine's settings: a copy of init_config without the keys only the
// service may set, with the temporary folders, the SigQA identity, the
// database path and the thread count filled in, becomes scan_config_text.
void BuildScanConfig(const JsonValue& root, JsonValue& settings) {
  JsonDocument engine;
  JsonAllocator& allocator = engine.GetAllocator();
  if (root.HasMember("init_config")) {
    engine.CopyFrom(root["init_config"], allocator);
  } else {
    engine.SetObject();
  }
  std::string folder = TemporaryFolder(settings, engine);
  for (const char* path : {"sigqa/binary_name", "sigqa/binary_version", "sigqa/update_version", "fastdiff/app_type",
                           "fastdiff/app_sub_type"}) {
    JsonRemove(engine, path);
  }
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  if (folder.empty() || folder.back() != '/') folder += '/';

  SetIfNull(engine, "tmp_path", folder + "scan");
  SetIfNull(engine, "crashdump_path", folder + "crash");
  SetIfNull(engine, "sigqa/req_folder", folder + "sigqa");
  g_serverConfig.server_tmp_dir = folder + "srv";

  if (JsonGet(engine, "sigqa/enabled").IsTrue()) {
    JsonSet(engine, "sigqa/enabled", true, allocator);
    JsonSet(engine, "sigqa/binary_name", "sentaur_fbsdx64", allocator);
    JsonSet(engine, "sigqa/binary_version", kProgramVersionNumber, allocator);
    if (JsonGet(engine, "sigqa/max_files").IsNull()) JsonSet(engine, "sigqa/max_files", int32_t{300}, allocator);
  }
  SetIfNull(engine, "vdb", g_serverConfig.base_dir + "quorvae7/e7sigs.vdb");
  const JsonValue& vdb = JsonGet(engine, "vdb");
  if (vdb.IsString()) g_serverConfig.vdb_path = vdb.GetString();
  const JsonValue& threads = JsonGet(settings, "threads");
  if (threads.IsUint()) JsonSet(engine, "_threads", threads.GetUint(), allocator);
  g_serverConfig.scan_config_text += JsonToText(engine);
}

// Takes a port key; false when it is not an unsigned integer.
bool TakePort(JsonValue& settings, const char* key, uint16_t* port, const char* badMessage) {
  const JsonValue& value = JsonGet(settings, key);
  if (!value.IsUint()) return false;
  if (value.GetUint() > 65535) Fail(4, badMessage);
  *port = static_cast<uint16_t>(value.GetUint());
  JsonRemove(settings, key);
  return true;
}

void TakeText(JsonValue& settings, const char* key, std::string* field) {
  const JsonValue& value = JsonGet(settings, key);
  if (!value.IsString()) return;
  *field = value.GetString();
  JsonRemove(settings, key);
}

// Takes a switch that is on only for the literal true; always consumed.
bool TakeSwitch(JsonValue& settings, const char* key) {
  bool on = JsonGet(settings, key).IsTrue();
  JsonRemove(settings, key);
  return on;
}

// Takes an unsigned 32-bit number; another kind, or a larger number, stays
// for the report.
void TakeUint(JsonValue& settings, const char* key, uint32_t* field) {
  const JsonValue& value = JsonGet(settings, key);
  if (!value.IsUint()) return;
  *field = value.GetUint();
  JsonRemove(settings, key);
}

// Takes the keys of the request front end.
void TakeServingKeys(JsonValue& settings) {
  g_serverConfig.serve_requests = TakeSwitch(settings, "serve_requests");
  const JsonValue& socket = JsonGet(settings, "clam_socket");
  if (socket.IsString()) {
    g_serverConfig.clam_socket = PathFromBase(g_serverConfig.base_dir, socket.GetString());
    JsonRemove(settings, "clam_socket");
  }
  const JsonValue& maxStreamSize = JsonGet(settings, "max_stream_size");
  if (maxStreamSize.IsUint64()) {
    g_serverConfig.max_stream_size = maxStreamSize.GetUint64();
    JsonRemove(settings, "max_stream_size");
  }
  TakeUint(settings, "max_connections", &g_serverConfig.max_connections);
  for (auto [key, field] : {std::pair{"max_buffered_memory", &g_serverConfig.max_buffered_memory},
                            std::pair{"max_buffered_disk", &g_serverConfig.max_buffered_disk},
                            std::pair{"min_stream_rate", &g_serverConfig.min_stream_rate}}) {
    const JsonValue& value = JsonGet(settings, key);
    if (value.IsUint64()) {
      *field = value.GetUint64();
      JsonRemove(settings, key);
    }
  }
  TakeUint(settings, "command_timeout_ms", &g_serverConfig.command_timeout_ms);
  TakeUint(settings, "idle_timeout_ms", &g_serverConfig.idle_timeout_ms);
  TakeUint(settings, "read_timeout_ms", &g_serverConfig.read_timeout_ms);
  TakeUint(settings, "drain_timeout_ms", &g_serverConfig.drain_timeout_ms);
  TakeUint(settings, "lame_duck_ms", &g_serverConfig.lame_duck_ms);
  TakePort(settings, "agent_port", &g_serverConfig.agent_port, "Agent Port bad!\n");
  const JsonValue& group = JsonGet(settings, "clam_socket_group");
  if (group.IsString() && *group.GetString() != '\0') {
    g_serverConfig.clam_socket_group = group.GetString();
    JsonRemove(settings, "clam_socket_group");
  }
  // Octal digits as text, like a file mode ("0660"); anything else stays
  // for the report.
  const JsonValue& mode = JsonGet(settings, "clam_socket_mode");
  if (mode.IsString()) {
    const std::string_view digits = mode.GetString();
    if (!digits.empty() && digits.size() <= 4 && digits.find_first_not_of("01234567") == std::string_view::npos) {
      uint32_t bits = 0;
      for (char digit : digits) bits = bits * 8 + static_cast<uint32_t>(digit - '0');
      if (bits <= 0777) {
        g_serverConfig.clam_socket_mode = bits;
        JsonRemove(settings, "clam_socket_mode");
      }
    }
  }
  // One of the known styles; anything else stays for the report.
  const JsonValue& versionStyle = JsonGet(settings, "clamd_version_style");
  if (versionStyle.IsString() && (std::string_view(versionStyle.GetString()) == "sentaur" ||
                                  std::string_view(versionStyle.GetString()) == "clamav")) {
    g_serverConfig.clamd_version_style = versionStyle.GetString();
    JsonRemove(settings, "clamd_version_style");
  }
}

// Takes the service keys of srv_config, each only with the JSON kind it
// must have. Returns the top-level console setting (log_to_output).
bool TakeServiceKeys(JsonValue& settings) {
  const JsonValue& threads = JsonGet(settings, "threads");
  if (threads.IsUint()) {
    g_serverConfig.threads = threads.GetUint();
    JsonRemove(settings, "threads");
  }
  g_serverConfig.ignore100cont = TakeSwitch(settings, "ignore100cont");
  TakePort(settings, "port", &g_serverConfig.port, "Port bad!\n");
  TakeText(settings, "iface", &g_serverConfig.iface);
  g_serverConfig.block_remote_reload = TakeSwitch(settings, "block_remote_reload");
  TakePort(settings, "clam_port", &g_serverConfig.clam_port, "Clam Port bad!\n");
  TakeText(settings, "clam_iface", &g_serverConfig.clam_iface);
  const JsonValue& defaultScanConfig = JsonGet(settings, "default_scan_config");
  if (defaultScanConfig.IsObject()) {
    g_serverConfig.default_scan_config = JsonToText(defaultScanConfig);
    JsonRemove(settings, "default_scan_config");
  }
  TakeServingKeys(settings);
  return TakeSwitch(settings, "log_to_output");
}

// What one log object of srv_config asks of its channel.
struct ChannelSettings {
  CLogChannel* channel;
  const char* fileName;  // appended to the folder, with its leading '/'
  std::string* folder;
  uint64_t* maxDirSize;
};

// Sets the channel up from the log object; returns whether it has a file or a
// syslog target.
bool SetUpChannel(const JsonValue& log, const ChannelSettings& target, uint32_t levelMask, uint32_t flags) {
  target.channel->SetIdent("e7sentaur");
  const JsonValue& path = JsonGet(log, "path");
  std::string file;
  if (path.IsString()) {
    *target.folder = BasePath(path.GetString());
    file = *target.folder + target.fileName;
  } else {
    flags |= LOGF_NO_FILE;
  }
  const JsonValue& maxSize = JsonGet(log, "maxsize");
  const JsonValue& syslogHost = JsonGet(log, "syslog_host");
  const JsonValue& syslogType = JsonGet(log, "syslog_type");
  target.channel->Setup(levelMask, flags, file.c_str(), maxSize.IsUint64() ? maxSize.GetUint64() : kDefaultLogFileSize,
                        syslogHost.IsString() ? syslogHost.GetString() : nullptr,
                        syslogType.IsUint() ? static_cast<int32_t>(syslogType.GetUint()) : 1);
  const JsonValue& maxDirSize = JsonGet(log, "maxdirsize");
  if (maxDirSize.IsUint64()) *target.maxDirSize = maxDirSize.GetUint64();
  return path.IsString() || syslogHost.IsString();
}

// Scan log files hold the paths and verdicts of every client's scans: the
// service and one group read them, nobody else.
constexpr mode_t kScanLogMode = 0640;

// The group log/scan/group names (a name or a number); -1, logged, for a
// name the group database does not know; -1 without the key.
gid_t ScanLogGroup(const JsonValue& group) {
  if (group.IsUint()) return static_cast<gid_t>(group.GetUint());
  if (!group.IsString()) return static_cast<gid_t>(-1);
  struct group entry;
  struct group* found = nullptr;
  char buffer[16384];
  if (getgrnam_r(group.GetString(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  LogWrite(LOG_ERROR, "log/scan/group: no group named \"%s\"; the scan log keeps the service's group",
           group.GetString());
  return static_cast<gid_t>(-1);
}

// Sets the global and scan log channels up from srv_config's log object and
// consumes the keys it took, so that only unknown members stay for the
// report.
void SetUpLogs(JsonValue& settings, bool consoleByDefault) {
  uint32_t flags = LOGF_ROTATE | LOGF_SYSLOG_PID;
  if (g_serverConfig.threads >= 2) flags |= LOGF_THREAD_ID;
  uint32_t levelMask = 0x0FFF;
  if (JsonGet(settings, "log/debug").IsTrue()) {
    g_serverConfig.debug = true;
    levelMask = 0xFFFF;
  }
  JsonRemove(settings, "log/debug");

  const JsonValue& global = JsonGet(settings, "log/global");
  if (global.IsObject()) {
    const JsonValue& console = JsonGet(global, "log_to_output");
    bool toConsole = console.IsBool() ? console.IsTrue() : consoleByDefault;
    SetUpChannel(
        global, {&GlobalLog(), "/splogfile.log", &g_serverConfig.global_log_dir, &g_serverConfig.global_log_maxdirsize},
        levelMask, flags);
    if (toConsole) GlobalLog().SetConsoleFd(1);
  }
  const JsonValue& scan = JsonGet(settings, "log/scan");
  if (scan.IsObject()) {
    bool toConsole = JsonGet(scan, "log_to_output").IsTrue();
    ScanLog().SetFileAccess(kScanLogMode, ScanLogGroup(JsonGet(scan, "group")));
    bool hasOutput = SetUpChannel(
        scan, {&ScanLog(), "/sentaur.log", &g_serverConfig.scan_log_dir, &g_serverConfig.scan_log_maxdirsize},
        levelMask, flags);
    if (toConsole) ScanLog().SetConsoleFd(1);
    g_serverConfig.scan_log_enabled = toConsole || hasOutput;
  }
  for (const char* path :
       {"log/global/path", "log/global/maxsize", "log/global/maxdirsize", "log/global/syslog_host",
        "log/global/syslog_type", "log/global/log_to_output", "log/scan/path", "log/scan/maxsize",
        "log/scan/maxdirsize", "log/scan/syslog_host", "log/scan/syslog_type", "log/scan/log_to_output", "log/scan/group"}) {
    JsonRemove(settings, path);
  }
}

}  // namespace

void InitServerConfig(const char* executablePath) {
  g_serverConfig = ServerConfig{};
  BaseFolder base = BaseFolderOf(executablePath);
  g_serverConfig.base_dir = base.path;
  g_serverConfig.bin_layout = base.binLayout;
}

void LoadServerConfig(int& count, char** vector) {
  if (!ReadConfigText(count, vector)) return;

  JsonDocument root;
  JsonParseResult parsed = JsonParse(g_serverConfig.config_text.c_str(), &root);
  if (!parsed.ok()) {
    SetConsoleEnabled(true);
    ConsolePrint("JSON parse error: %s (%u)\n", parsed.message, static_cast<unsigned>(parsed.offset));
    throw 4;
  }
  if ((g_processFlags.version || g_processFlags.databaseVersion) && root.IsObject()) {
    JsonSet(root, "srv_config/autoupdate/enabled", false, root.GetAllocator());
    JsonSet(root, "init_config/sigqa/enabled", false, root.GetAllocator());
    JsonSet(root, "init_config/fastdiff/enabled", false, root.GetAllocator());
  }
  if (!root.IsObject() || !root.HasMember("srv_config")) return;
  JsonValue& settings = root["srv_config"];

  TakeAutoUpdate(settings);
  BuildScanConfig(root, settings);
  bool consoleByDefault = TakeServiceKeys(settings);
  SetUpLogs(settings, consoleByDefault);
  g_serverConfig.watchdog_enabled = !TakeSwitch(settings, "disable_watchdog");

  if (g_serverConfig.threads == 0 || (g_serverConfig.port == 0 && g_serverConfig.clam_port == 0)) {
    Fail(4, "Server config bad!\n");
  }
  if (settings.IsObject() && settings.MemberCount() > 0) {
    ConsolePrint("Unrecognized options in srv_config:\n%s\n", JsonToText(settings).c_str());
  }
}
