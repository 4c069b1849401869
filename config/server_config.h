// The process-wide settings record and its loader.
//
// g_serverConfig takes its defaults and finds the base folder when the
// program starts: main() calls InitServerConfig with the executable's path
// before the process entry runs. The member initialisers are the defaults,
// so ServerConfig{} is a record in its start-up state apart from base_dir
// and bin_layout (tests reset the record that way and set base_dir to a
// folder of their own). LoadServerConfig then reads the JSON
// configuration (conf/sentaur.json in the base folder, the -jsoncfg file, or
// the text that the legacy conversion stored in config_text), takes the
// service settings from srv_config, derives the engine's settings text from
// init_config, sets up the global and scan log channels and reports the keys
// of srv_config it did not recognise. Nothing is written back to the file.
//
// Failures print their message with ConsolePrint (switching the console on
// first) and raise the exit code as a plain int (throw 4;), the way every
// start-up failure reaches the process entry: 2 the file cannot be opened or
// its path resolved, 3 no temporary folder, 4 invalid configuration.
//
// Thread safety: written only on the main thread before any background
// thread starts; read-only afterwards.
#ifndef SENTAUR_CONFIG_SERVER_CONFIG_H_
#define SENTAUR_CONFIG_SERVER_CONFIG_H_

#include <cstdint>
#include <string>

struct ServerConfig {
  std::string base_dir;  // ends in '/'
  bool bin_layout = false;
  std::string config_text;
  std::string config_path;
  std::string scan_config_text;
  std::string default_scan_config;
  std::string vdb_path;
  std::string server_tmp_dir;
  bool autoupdate_enabled = false;
  bool binaryupdate = true;
  std::string update_log_dir;  // absolute (relative settings from base_dir), or empty
  uint64_t update_log_maxdirsize = 2147483648ULL;
  uint32_t threads = 1;
  uint16_t port = 0;
  uint16_t clam_port = 0;
  std::string iface = "0.0.0.0";
  std::string clam_iface = "0.0.0.0";
  bool ignore100cont = false;
  bool block_remote_reload = false;
  bool watchdog_enabled = true;
  // Serving requests: on only for the JSON value true.
  bool serve_requests = false;
  std::string clam_socket;  // the clamd Unix socket (absolute, or from base_dir); empty: none
  std::string clam_socket_group;    // the socket's group (name or number); empty: the service's
  uint32_t clam_socket_mode = 0660;  // the socket's permission bits
  uint64_t max_stream_size = 104857600;
  uint32_t max_connections = 1000;
  // Request content held by the whole service, in memory and in temporary files.
  uint64_t max_buffered_memory = 268435456;
  uint64_t max_buffered_disk = 4294967296ULL;
  uint64_t min_stream_rate = 1024;  // bytes/s over a 30 s window; 0: no floor
  uint32_t command_timeout_ms = 30000;  // a whole command must arrive within it
  uint32_t idle_timeout_ms = 30000;     // an idle connection is closed after it
  uint32_t read_timeout_ms = 120000;    // a stream that stalls this long is dropped
  uint32_t drain_timeout_ms = 30000;    // requests in progress at a stop get this long
  uint32_t lame_duck_ms = 3000;         // a stop announces itself and goes on serving this long
  uint16_t agent_port = 0;              // the load balancer's agent check on clam_iface; 0: none
  // How the clamd VERSION reply names the server: "sentaur" or "clamav" (the peer's form).
  std::string clamd_version_style = "sentaur";
  bool debug = false;
  std::string global_log_dir;
  uint64_t global_log_maxdirsize = 2147483648ULL;
  std::string scan_log_dir;
  uint64_t scan_log_maxdirsize = 2147483648ULL;
  bool scan_log_enabled = false;
};

extern ServerConfig g_serverConfig;

// Sets every field to its default and finds base_dir and bin_layout from the
// location of the executable (executablePath, taken whole, up to PATH_MAX
// bytes). The executable's folder is the path up to its last '\'
// or its last '/' that does not follow a space or tab (the first character
// never counts; without such a separator the folder is empty). A folder
// ending in "/bin/" (ASCII case ignored) gives its parent and bin_layout;
// otherwise the folder followed by "../../sentaur_workdir/" when that names
// a directory, the ".." kept in the text; otherwise the folder itself.
void InitServerConfig(const char* executablePath);

// The configuration loader. count is the argument count, which shrinks by 2
// when -jsoncfg <file> is taken out of vector (looked for among the
// arguments that have a successor, unless the service flag is set). A second
// call with count 0 and no vector loads the text the legacy conversion put
// in config_text, unless conf/sentaur.json opens and replaces it. Returns at
// once, changing nothing, when there is no configuration text; ignores a
// root without srv_config. Otherwise fills the fields, sets
// scan_config_text, sets up GlobalLog() and ScanLog() (their files are
// created) and prints the srv_config keys it did not recognise.
// Raises (throws) an int code on failure.
void LoadServerConfig(int& count, char** vector);

#endif  // SENTAUR_CONFIG_SERVER_CONFIG_H_
