/*
 * Tests the server settings loader through the global g_serverConfig and g_processFlags records.
 * Each fixture test writes JSON into conf/sentaur.json under its own base folder, runs
 * LoadServerConfig on an argument vector, then checks four things: the int the loader threw, what
 * it printed to standard output, the arguments it left and the fields it filled. A file that
 * cannot be opened or resolved throws 2, and bad JSON or bad settings throw 4. Keys the loader
 * does not take are echoed in an "Unrecognized options in srv_config" report. The last test drives
 * InitServerConfig, which derives base_dir and bin_layout from an executable path.
 */
#include "config/server_config.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/process_flags.h"
#include "tests/config/config_test_base.h"
#include "log/log_channel.h"
#include "support/format.h"

namespace {

// True when text has the shape: '#' stands for a decimal digit, '%' for an
// upper-case hexadecimal digit, any other character for itself.
bool MatchesShape(const std::string& text, const std::string& shape) {
  // The lengths must agree first, so the loop below never indexes past shape. A candidate one
  // character longer than kStamp's 21 fails here.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool digit = c >= '0' && c <= '9';
    // '%' accepts 0-9 and A-F only, so '7F' matches "%%" but '7f' does not.
    bool ok = shape[i] == '#' ? digit : shape[i] == '%' ? digit || (c >= 'A' && c <= 'F') : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The time stamp each log line starts with. Tests append the rest of the expected line to it and
// compare with MatchesShape.
const char kStamp[] = "[##.##.#### ##:##:##]";

// text with every '@' replaced by base.
std::string Expand(const std::string& text, const std::string& base) {
  // Builds a new string because each '@' grows into the whole base path. "@logs" with base "/b/"
  // gives "/b/logs", and text without '@' comes back unchanged.
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += base;
    } else {
      out += c;
    }
  }
  return out;
}

bool Exists(const std::string& path) {
  // stat also succeeds for a directory, so this reports any existing entry, not only regular
  // files.
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// What one load did: the raised code (0 for none), what it printed, and the
// arguments it left.
struct LoadResult {
  // Stays 0 when LoadServerConfig returns normally; otherwise it holds the int that was thrown.
  int code = 0;
  std::string output;
  // Read back after the call, so it shows what the loader took out, such as -jsoncfg and its file
  // name.
  std::vector<std::string> arguments;
};

// A base folder of its own for every test, with a fresh settings record and
// fresh process flags.
class ServerConfigTest : public ConfigTestBase {
 protected:
  ServerConfigTest() : ConfigTestBase(false) {}

  // Without -jsoncfg the loader reads this file under base_, so writing it is how most tests hand
  // it their settings.
  void WriteConfig(const std::string& text) { WriteFile(base_ + "conf/sentaur.json", text); }

  // Runs the loader on the argument vector (program path first).
  LoadResult Load(std::vector<std::string> arguments = {"sentaur"}) {
    // The loader takes a C-style argv. The pointers point into the by-value arguments copy, which
    // lives until Load returns and so outlives the call.
    std::vector<char*> vector;
    for (std::string& argument : arguments) vector.push_back(argument.data());
    // A trailing null ends the vector as in a real argv; count does not include it.
    vector.push_back(nullptr);
    int count = static_cast<int>(arguments.size());
    LoadResult result;
    // Output is captured because the loader reports bad settings and unknown keys by printing
    // them.
    testing::internal::CaptureStdout();
    try {
      LoadServerConfig(count, vector.data());
    } catch (int code) {
      result.code = code;
    }
    result.output = testing::internal::GetCapturedStdout();
    // Uses count as it stands after the call. Expectations such as four arguments becoming two
    // hold only if the loader lowered it and closed up the vector.
    for (int i = 0; i < count; ++i) result.arguments.push_back(vector[i]);
    return result;
  }

  LoadResult LoadText(const std::string& text) {
    WriteConfig(text);
    return Load();
  }

  // The last line that LogWrite put into the global log file.
  std::string LogLine(const std::string& file, unsigned level) {
    // A fresh "probe" entry is written first, so the line read back is the one produced at the
    // given level.
    LogWrite(level, "probe");
    std::string content = ReadFile(file);
    // The search starts two characters before the end to skip the final newline. For "a\nb\n" it
    // starts at index 2, finds '\n' at 1 and returns "b\n"; content with no earlier newline comes
    // back whole.
    size_t start = content.rfind('\n', content.size() >= 2 ? content.size() - 2 : 0);
    return start == std::string::npos ? content : content.substr(start + 1);
  }

  // The vdb path the expected engine texts carry when init_config sets none.
  std::string VdbDefault() const { return base_ + "quorvae7/e7sigs.vdb"; }
};

TEST_F(ServerConfigTest, NoConfigurationLeavesEverythingAsItWas) {
  // With no settings file and no -jsoncfg the loader neither throws nor prints. The fields below
  // keep their fresh ServerConfig defaults, 2147483648 being 2 GiB for the global log folder.
  LoadResult result = Load();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_FALSE(ConsoleEnabled());
  EXPECT_EQ(g_serverConfig.config_text, "");
  EXPECT_EQ(g_serverConfig.scan_config_text, "");
  EXPECT_EQ(g_serverConfig.threads, 1u);
  EXPECT_EQ(g_serverConfig.iface, "0.0.0.0");
  EXPECT_TRUE(g_serverConfig.binaryupdate);
  EXPECT_TRUE(g_serverConfig.watchdog_enabled);
  EXPECT_EQ(g_serverConfig.global_log_maxdirsize, 2147483648ULL);
}

TEST_F(ServerConfigTest, ConvertedTextIsUsedOnlyWhileNoFileOpens) {
  // When no settings file opens, the text in config_text is parsed. Load({}) passes no arguments
  // at all, so count is 0.
  g_serverConfig.config_text = R"({"srv_config":{"port":8080}})";
  EXPECT_EQ(Load({}).code, 0);
  EXPECT_EQ(g_serverConfig.port, 8080);

  // An empty conf/sentaur.json still opens, so its empty content replaces
  // the converted text and the loader returns at once.
  g_serverConfig = ServerConfig{};
  // base_dir is set again after the reset because the loader looks for conf/sentaur.json under it.
  g_serverConfig.base_dir = base_;
  g_serverConfig.config_text = R"({"srv_config":{"port":8080}})";
  WriteConfig("");
  EXPECT_EQ(Load({}).code, 0);
  EXPECT_EQ(g_serverConfig.config_text, "");
  // Port 0 shows nothing was parsed: empty content makes the loader return before any JSON
  // parsing.
  EXPECT_EQ(g_serverConfig.port, 0);

  // A directory in place of the file does not open.
  std::filesystem::remove(base_ + "conf/sentaur.json");
  // A directory at the file's name cannot be opened as a file, so the loader falls back to
  // config_text and takes port 8081.
  ASSERT_EQ(mkdir((base_ + "conf/sentaur.json").c_str(), 0755), 0);
  g_serverConfig.config_text = R"({"srv_config":{"port":8081}})";
  EXPECT_EQ(Load({}).code, 0);
  EXPECT_EQ(g_serverConfig.port, 8081);
}

TEST_F(ServerConfigTest, RootWithoutServiceSettingsIsIgnored) {
  // Each text parses but has no srv_config object: an array, an object with only init_config, a
  // bare string, and an empty object behind a // comment, which shows comments are accepted.
  for (const char* text : {"[1,2]", R"({"init_config":{"vdb":"x"}})", "\"text\"", "// only\n{}"}) {
    SCOPED_TRACE(text);
    // Cleared each round so a scan text from an earlier round cannot hide one produced now.
    g_serverConfig.scan_config_text.clear();
    LoadResult result = LoadText(text);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(g_serverConfig.scan_config_text, "");
    EXPECT_EQ(g_serverConfig.server_tmp_dir, "");
    // The console ends up on in each of these rounds, unlike the no-file case above where it stays
    // off.
    EXPECT_TRUE(ConsoleEnabled());
  }
}

TEST_F(ServerConfigTest, ConfigurationsThatFailTheLoad) {
  struct Case {
    std::string text;
    const char* output;
    bool versionQuery = false;
  };
  // The number after a parse message is the character offset of the error. In {"a":1,,} the second
  // comma sits at index 7, and the 14-character prefix plus 256 brackets gives 270.
  const Case cases[] = {
      {R"({"a":1,,})", "JSON parse error: Missing a name for object member. (7)\n"},
      // The 256th '[' opens the 257th level, one more than the parser takes.
      {R"({"srv_config":)" + std::string(300000, '['), "JSON parse error: Unspecific syntax error. (270)\n"},
      {R"({"srv_config":5})", "Server config bad!\n"},
      {R"({"srv_config":null})", "Server config bad!\n"},
      {R"({"srv_config":{}})", "Server config bad!\n"},
      {R"({"srv_config":{"port":8080,"threads":0}})", "Server config bad!\n"},
      {R"({"srv_config":{"port":65536}})", "Port bad!\n"},
      {R"({"srv_config":{"port":1,"clam_port":65536}})", "Clam Port bad!\n"},
      {R"({"srv_config":{"port":1,"agent_port":65536}})", "Agent Port bad!\n"},
      {R"({"srv_config":{"port":8080.0}})", "Server config bad!\n"},
      {R"({"srv_config":{"port":-1}})", "Server config bad!\n"},
      {R"({"srv_config":{"port":"8080"}})", "Server config bad!\n"},
      // A version query adds srv_config with automatic update off, and no port.
      {R"({"init_config":{}})", "Server config bad!\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Globals are reset per case so a port left by an earlier case cannot turn a failing text into
    // a passing one.
    g_serverConfig = ServerConfig{};
    g_serverConfig.base_dir = base_;
    // Only the last case sets this. There the loader adds srv_config itself, without a port, and
    // the load fails.
    g_processFlags.databaseVersion = c.versionQuery;
    LoadResult result = LoadText(c.text);
    EXPECT_EQ(result.code, 4);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(ServerConfigTest, ErrorsAreShownEvenWhereTheConsoleStaysOff) {
  // In service mode the unknown key is not reported and the console stays off. A bad port still
  // prints its message and throws 4.
  g_processFlags.service = true;
  LoadResult quiet = LoadText(R"({"srv_config":{"port":1,"unknown":2}})");
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.output, "");
  EXPECT_FALSE(ConsoleEnabled());

  LoadResult failed = LoadText(R"({"srv_config":{"port":65536}})");
  EXPECT_EQ(failed.code, 4);
  EXPECT_EQ(failed.output, "Port bad!\n");
}

TEST_F(ServerConfigTest, OnePortIsEnough) {
  struct Case {
    const char* settings;
    uint16_t port;
    uint16_t clamPort;
    const char* output;
  };
  // Either port or clam_port alone passes the check that fails for an empty srv_config, and
  // threads defaults to 1 in each case.
  const Case cases[] = {
      {R"("port":8080)", 8080, 0, ""},
      {R"("clam_port":3310)", 0, 3310, ""},
      // A port of the wrong kind is reported and the other port carries the load.
      {R"("port":8080.0,"clam_port":3310)", 0, 3310, "Unrecognized options in srv_config:\n{\"port\":8080.0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ResetSettings();
    LoadResult result = LoadText(std::string(R"({"srv_config":{)") + c.settings + "}}");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(g_serverConfig.port, c.port);
    EXPECT_EQ(g_serverConfig.clam_port, c.clamPort);
    EXPECT_EQ(g_serverConfig.threads, 1u);
  }
}

TEST_F(ServerConfigTest, ServiceKeysAreTakenOnlyWithTheirKind) {
  // clam_port, iface, block_remote_reload and default_scan_config are taken. clam_iface as a
  // number and threads as a string are left and reported. The switches ignore100cont and
  // disable_watchdog are consumed although their values leave the defaults in place.
  LoadResult result = LoadText(R"({"srv_config":{
      "clam_port":3310, "iface":"10.0.0.1", "clam_iface":7, "ignore100cont":"yes",
      "block_remote_reload":true, "default_scan_config":{"a" : [1, 2]}, "threads":"4",
      "disable_watchdog":1}})");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(g_serverConfig.clam_port, 3310);
  EXPECT_EQ(g_serverConfig.iface, "10.0.0.1");
  EXPECT_EQ(g_serverConfig.clam_iface, "0.0.0.0");
  EXPECT_FALSE(g_serverConfig.ignore100cont);
  EXPECT_TRUE(g_serverConfig.block_remote_reload);
  // default_scan_config is kept as compact JSON text, so the spaces of the input are gone.
  EXPECT_EQ(g_serverConfig.default_scan_config, R"({"a":[1,2]})");
  EXPECT_EQ(g_serverConfig.threads, 1u);
  EXPECT_TRUE(g_serverConfig.watchdog_enabled);
  // Switches are consumed whatever their value; the others stay when not taken.
  EXPECT_EQ(result.output, "Unrecognized options in srv_config:\n{\"clam_iface\":7,\"threads\":\"4\"}\n");
}

// The request front end's keys: each taken only with its kind, else reported
// and left at its default; serve_requests is on only for true and always
// consumed.
TEST_F(ServerConfigTest, ServingKeysTakeTheirKindAndKeepTheirDefaults) {
  // The second row shows max_stream_size taking 5000000000, which needs more than 32 bits. The
  // last row shows max_connections refusing 4294967296, one past the largest 32-bit value.
  // Negative, fractional, string, null and array values are all refused and reported together.
  const struct {
    const char* settings;
    bool serve;
    const char* socket;  // "@" stands for the base folder
    uint64_t maxStream;
    uint32_t maxConnections, commandMs, idleMs, readMs, drainMs, lameDuckMs;
    uint16_t agentPort;
    const char* unrecognised;
  } cases[] = {
      {"", false, "", 104857600, 1000, 30000, 30000, 120000, 30000, 3000, 0, ""},
      {R"("serve_requests":true,"clam_socket":"/run/s.sock","max_stream_size":5000000000,"max_connections":7,)"
       R"("command_timeout_ms":1,"idle_timeout_ms":2,"read_timeout_ms":3,"drain_timeout_ms":0,)"
       R"("lame_duck_ms":0,"agent_port":3311,)",
       true, "/run/s.sock", 5000000000ULL, 7, 1, 2, 3, 0, 0, 3311, ""},
      {R"("serve_requests":"true","clam_socket":"run/s.sock",)", false, "@run/s.sock", 104857600, 1000, 30000, 30000,
       120000, 30000, 3000, 0, ""},
      {R"("serve_requests":1,"clam_socket":"",)", false, "", 104857600, 1000, 30000, 30000, 120000, 30000, 3000, 0,
       ""},
      {R"("clam_socket":5,"max_stream_size":-1,"max_connections":4294967296,"command_timeout_ms":"1",)"
       R"("idle_timeout_ms":1.5,"read_timeout_ms":null,"drain_timeout_ms":[1],"lame_duck_ms":-1,)"
       R"("agent_port":"3311",)",
       false, "", 104857600, 1000, 30000, 30000, 120000, 30000, 3000, 0,
       R"({"clam_socket":5,"max_stream_size":-1,"max_connections":4294967296,"command_timeout_ms":"1",)"
       R"("idle_timeout_ms":1.5,"read_timeout_ms":null,"drain_timeout_ms":[1],"lame_duck_ms":-1,)"
       R"("agent_port":"3311"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    ResetSettings();
    // Each case's keys end in a comma, so port 1 can follow them and every case passes the port
    // check.
    LoadResult result = LoadText(std::string(R"({"srv_config":{)") + c.settings + R"("port":1}})");
    EXPECT_EQ(result.code, 0);
    // An empty unrecognised field means no report at all; otherwise the refused members follow the
    // header line as one JSON object.
    std::string report = *c.unrecognised == '\0' ? "" : std::string("Unrecognized options in srv_config:\n") +
                                                            c.unrecognised + "\n";
    EXPECT_EQ(result.output, report);
    EXPECT_EQ(g_serverConfig.serve_requests, c.serve);
    std::string socket = c.socket;
    // A relative clam_socket is stored under the base folder, as the third row shows for
    // "run/s.sock".
    if (!socket.empty() && socket[0] == '@') socket = base_ + socket.substr(1);
    EXPECT_EQ(g_serverConfig.clam_socket, socket);
    EXPECT_EQ(g_serverConfig.max_stream_size, c.maxStream);
    EXPECT_EQ(g_serverConfig.max_connections, c.maxConnections);
    EXPECT_EQ(g_serverConfig.command_timeout_ms, c.commandMs);
    EXPECT_EQ(g_serverConfig.idle_timeout_ms, c.idleMs);
    EXPECT_EQ(g_serverConfig.read_timeout_ms, c.readMs);
    EXPECT_EQ(g_serverConfig.drain_timeout_ms, c.drainMs);
    EXPECT_EQ(g_serverConfig.lame_duck_ms, c.lameDuckMs);
    EXPECT_EQ(g_serverConfig.agent_port, c.agentPort);
  }
}

// The clamd VERSION style takes its two names only; anything else is
// reported and leaves our own style.
TEST_F(ServerConfigTest, ClamdVersionStyleTakesItsTwoNamesOnly) {
  // The match is exact and case-sensitive: "ClamAV" and the empty string are refused, and so is a
  // number.
  const struct {
    const char* value;
    const char* style;
    bool reported;
  } cases[] = {
      {R"("clamav")", "clamav", false}, {R"("sentaur")", "sentaur", false}, {R"("ClamAV")", "sentaur", true},
      {R"("")", "sentaur", true},       {"1", "sentaur", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ResetSettings();
    LoadResult result = LoadText(std::string(R"({"srv_config":{"port":1,"clamd_version_style":)") + c.value + "}}");
    EXPECT_EQ(result.code, 0);
    // A refused value is echoed exactly as written in the input.
    EXPECT_EQ(result.output, c.reported ? std::string("Unrecognized options in srv_config:\n{\"clamd_version_style\":") +
                                              c.value + "}\n"
                                        : "");
    EXPECT_EQ(g_serverConfig.clamd_version_style, c.style);
  }
}

// The Unix socket's group is any non-empty text (resolved when the socket
// is made); its mode is octal digits as text, at most 0777.
TEST_F(ServerConfigTest, ClamSocketGroupAndModeTakeTheirFormsOnly) {
  // Mode text is read as octal, so "666" and "0660" give the same value. "0778" has a non-octal
  // digit and "1777" exceeds 0777, so both keep the default 0660. Numbers and empty strings are
  // refused for both keys.
  const struct {
    const char* settings;
    const char* group;
    uint32_t mode;
    const char* unrecognised;
  } cases[] = {
      {R"("clam_socket_group":"squid","clam_socket_mode":"0660")", "squid", 0660, ""},
      {R"("clam_socket_group":"65534","clam_socket_mode":"666")", "65534", 0666, ""},
      {R"("clam_socket_mode":"0")", "", 0, ""},
      {R"("clam_socket_group":"","clam_socket_mode":"0778")", "", 0660,
       R"({"clam_socket_mode":"0778","clam_socket_group":""})"},
      {R"("clam_socket_group":7,"clam_socket_mode":432)", "", 0660, R"({"clam_socket_mode":432,"clam_socket_group":7})"},
      {R"("clam_socket_mode":"1777")", "", 0660, R"({"clam_socket_mode":"1777"})"},
      {R"("clam_socket_mode":"")", "", 0660, R"({"clam_socket_mode":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    ResetSettings();
    LoadResult result = LoadText(std::string(R"({"srv_config":{"port":1,)") + c.settings + "}}");
    EXPECT_EQ(result.code, 0);
    // Where both keys are refused, the report lists mode before group even though the input has
    // them the other way round. This is the removal reordering shown by the report-order test.
    EXPECT_EQ(result.output, *c.unrecognised == '\0' ? "" : std::string("Unrecognized options in srv_config:\n") +
                                                              c.unrecognised + "\n");
    EXPECT_EQ(g_serverConfig.clam_socket_group, c.group);
    EXPECT_EQ(g_serverConfig.clam_socket_mode, c.mode);
  }
}

TEST_F(ServerConfigTest, WatchdogIsDisabledOnlyByTrue) {
  const struct {
    const char* value;
    bool enabled;
  } cases[] = {{"true", false}, {"false", true}, {"1", true}, {"\"true\"", true}, {"null", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ResetSettings();
    // Every value, even a string or null, is consumed without a report. Only the JSON literal true
    // turns the watchdog off.
    EXPECT_EQ(LoadText(std::string(R"({"srv_config":{"port":1,"disable_watchdog":)") + c.value + "}}").output, "");
    EXPECT_EQ(g_serverConfig.watchdog_enabled, c.enabled);
  }
}

TEST_F(ServerConfigTest, ReportListsMembersInTheirOrderAfterRemovals) {
  // threads goes first (c takes its place), then port (c moves again).
  LoadResult result = LoadText(R"({"srv_config":{"a":1,"port":8080,"b":2,"threads":4,"c":3}})");
  EXPECT_EQ(result.code, 0);
  // A removed member's slot is taken by the last member. Removing threads from a,port,b,threads,c
  // gives a,port,b,c, and removing port then gives a,c,b.
  EXPECT_EQ(result.output, "Unrecognized options in srv_config:\n{\"a\":1,\"c\":3,\"b\":2}\n");
}

TEST_F(ServerConfigTest, AutoUpdateObjectIsConsumedWhole) {
  struct Case {
    const char* autoupdate;
    bool enabled;
    bool binaryUpdate;
    uint64_t logMaxDirSize = 2147483648ULL;
  };
  // enabled counts only as the literal true. binaryupdate turns off for false or "NO", but not for
  // 0 or "false". log_maxdirsize 4096 is taken, while 4294967296 keeps the 2 GiB default. Nothing
  // is reported, not even "extra" or a bare 7, because the whole autoupdate member is consumed.
  const Case cases[] = {
      {R"({"enabled":true,"binaryupdate":"NO","extra":1})", true, false},
      {R"({"enabled":1,"binaryupdate":false})", false, false},
      {R"({"enabled":"true","binaryupdate":0})", false, true},
      {R"({"binaryupdate":"false"})", false, true},
      {R"({"log_maxdirsize":4096})", false, true, 4096},
      {R"({"log_maxdirsize":4294967296})", false, true},
      {R"({})", false, true},
      {R"(7)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.autoupdate);
    g_serverConfig = ServerConfig{};
    g_serverConfig.base_dir = base_;
    LoadResult result = LoadText(std::string(R"({"srv_config":{"port":1,"autoupdate":)") + c.autoupdate + "}}");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(g_serverConfig.autoupdate_enabled, c.enabled);
    EXPECT_EQ(g_serverConfig.binaryupdate, c.binaryUpdate);
    EXPECT_EQ(g_serverConfig.update_log_maxdirsize, c.logMaxDirSize);
  }
}

// The folders the trimming thread works in, and the updater's log folder,
// never depend on the folder the service was started from.
TEST_F(ServerConfigTest, LogFoldersAreTakenFromTheBaseFolder) {
  struct Case {
    std::string log;     // srv_config's log object
    std::string update;  // autoupdate/log
    std::string globalDir, scanDir, updateDir;  // with @ for the base folder
  };
  // Relative folders get the base folder put in front without normalising, so "./upd/" becomes
  // "@./upd/". Absolute ones are kept as given.
  const Case cases[] = {
      {R"({"global":{"path":"logs"},"scan":{"path":"scan/"}})", "upd", "@logs", "@scan/", "@upd"},
      {R"({"global":{"path":"logs/"}})", "./upd/", "@logs/", "", "@./upd/"},
      {R"({"global":{"path":"@g"},"scan":{"path":"@s"}})", "@u/", "@g", "@s", "@u/"},
      // An empty update folder names none (it is not the base folder).
      {R"({})", "", "", "", ""},
  };
  // The working directory is moved to an empty temporary folder. Any path resolved against it
  // instead of base_ would then show up as a mismatch or as files created there.
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  TempFolder elsewhere;
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log + " " + c.update);
    ResetSettings();
    // Each '@' is replaced by base_ before the text is written, so the third case feeds absolute
    // paths.
    std::string text = R"({"srv_config":{"port":1,"log":)" + Expand(c.log, base_) + R"(,"autoupdate":{"log":")" +
                       Expand(c.update, base_) + R"("}}})";
    EXPECT_EQ(LoadText(text).code, 0);
    EXPECT_EQ(g_serverConfig.global_log_dir, Expand(c.globalDir, base_));
    EXPECT_EQ(g_serverConfig.scan_log_dir, Expand(c.scanDir, base_));
    EXPECT_EQ(g_serverConfig.update_log_dir, Expand(c.updateDir, base_));
    if (!c.globalDir.empty()) {
      // The global log file is created as soon as its folder is set.
      EXPECT_TRUE(Exists(Expand(c.globalDir, base_) + "/splogfile.log"));
    }
  }
  ASSERT_EQ(chdir(previous), 0);
  // The temporary folder must still be empty after all cases, so nothing was written relative to
  // the working directory.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(ServerConfigTest, VersionQueriesSwitchUpdatesAndEngineExtrasOff) {
  // With the version flag set, the loader turns autoupdate off and sets enabled to false in
  // init_config's sigqa and fastdiff. It still adds the derived folders and the vdb path a normal
  // load adds.
  g_processFlags.version = true;
  LoadResult result =
      LoadText(R"({"srv_config":{"port":1,"autoupdate":{"enabled":true}},)"
               R"("init_config":{"tmp_path":"/t","sigqa":{"enabled":true},"fastdiff":{"enabled":true}}})");
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(g_serverConfig.autoupdate_enabled);
  EXPECT_EQ(g_serverConfig.scan_config_text,
            R"({"tmp_path":"/t","sigqa":{"enabled":false,"req_folder":"/t/sigqa"},"fastdiff":{"enabled":false},)"
            R"("crashdump_path":"/t/crash","vdb":")" +
                VdbDefault() + "\"}");
}

// The engine's settings text for a given srv_config and init_config.
struct ScanConfigCase {
  const char* name;
  const char* settings;   // srv_config members besides port
  const char* engine;     // init_config, or null for none
  const char* expected;   // with @ for the base folder
  const char* serverTmp;  // server_tmp_dir, with @ for the base folder
  // The expected vdb_path, empty where init_config's vdb is not text or init_config is not an
  // object.
  const char* vdbPath = "@quorvae7/e7sigs.vdb";
};

TEST_F(ServerConfigTest, ScanConfigurationText) {
  // A server tmp_path wins and is made absolute under base_, with backslashes turned to slashes
  // and a trailing slash dropped, giving "@work/tmp/srv". Without one, the engine's tmp_path is
  // used as written. "$auto" and a non-object engine text fall back to /tmp, and an empty one to
  // the root. crashdump_path and sigqa's req_folder hang off that folder. Null members are
  // replaced where they stand, and added members go at the end.
  const ScanConfigCase cases[] = {
      {"auto temporary folder", "", R"({"tmp_path":"$auto"})",
       R"({"tmp_path":"$auto","crashdump_path":"/tmp/crash","sigqa":{"req_folder":"/tmp/sigqa"},)"
       R"("vdb":"@quorvae7/e7sigs.vdb"})",
       "/tmp/srv"},
      {"relative server folder with a backslash", R"("tmp_path":"work\\tmp",)", nullptr,
       R"({"tmp_path":"@work/tmp/scan","crashdump_path":"@work/tmp/crash","sigqa":{"req_folder":"@work/tmp/sigqa"},)"
       R"("vdb":"@quorvae7/e7sigs.vdb"})",
       "@work/tmp/srv"},
      {"absolute server folder wins over the engine's", R"("tmp_path":"/srv/t/",)", R"({"tmp_path":"/e"})",
       R"({"tmp_path":"/e","crashdump_path":"/srv/t/crash","sigqa":{"req_folder":"/srv/t/sigqa"},)"
       R"("vdb":"@quorvae7/e7sigs.vdb"})",
       "/srv/t/srv"},
      {"engine folder as written", "", R"({"tmp_path":"rel","crashdump_path":null,"vdb":null})",
       R"({"tmp_path":"rel","crashdump_path":"rel/crash","vdb":"@quorvae7/e7sigs.vdb","sigqa":{"req_folder":"rel/sigqa"}})",
       "rel/srv"},
      {"sigqa enabled", "", R"({"tmp_path":"/t","sigqa":{"enabled":true,"binary_name":"x"}})",
       R"({"tmp_path":"/t","sigqa":{"enabled":true,"req_folder":"/t/sigqa","binary_name":"sentaur_fbsdx64",)"
       R"("binary_version":6005005,"max_files":300},"crashdump_path":"/t/crash","vdb":"@quorvae7/e7sigs.vdb"})",
       "/t/srv"},
      {"sigqa keeps its own limit and folder", "",
       R"({"tmp_path":"/t","sigqa":{"max_files":5,"enabled":true,"req_folder":"q","update_version":1}})",
       R"({"tmp_path":"/t","sigqa":{"max_files":5,"enabled":true,"req_folder":"q","binary_name":"sentaur_fbsdx64",)"
       R"("binary_version":6005005},"crashdump_path":"/t/crash","vdb":"@quorvae7/e7sigs.vdb"})",
       "/t/srv"},
      {"sigqa not a boolean true", "", R"({"tmp_path":"/t","sigqa":{"enabled":1,"binary_version":3}})",
       R"({"tmp_path":"/t","sigqa":{"enabled":1,"req_folder":"/t/sigqa"},"crashdump_path":"/t/crash",)"
       R"("vdb":"@quorvae7/e7sigs.vdb"})",
       "/t/srv"},
      {"fastdiff with only app_type goes", "", R"({"tmp_path":"/t","fastdiff":{"app_type":1},"x":0})",
       R"({"tmp_path":"/t","x":0,"crashdump_path":"/t/crash","sigqa":{"req_folder":"/t/sigqa"},)"
       R"("vdb":"@quorvae7/e7sigs.vdb"})",
       "/t/srv"},
      {"vdb of another kind stays", "", R"({"tmp_path":"/t","sigqa":5,"vdb":7})",
       R"({"tmp_path":"/t","sigqa":5,"vdb":7,"crashdump_path":"/t/crash"})", "/t/srv", ""},
      {"threads copied", R"("threads":4,)", R"({"tmp_path":"/t","vdb":"/v.vdb"})",
       R"({"tmp_path":"/t","vdb":"/v.vdb","crashdump_path":"/t/crash","sigqa":{"req_folder":"/t/sigqa"},"_threads":4})",
       "/t/srv", "/v.vdb"},
      {"empty folder becomes the root", "", R"({"tmp_path":""})",
       R"({"tmp_path":"","crashdump_path":"/crash","sigqa":{"req_folder":"/sigqa"},"vdb":"@quorvae7/e7sigs.vdb"})",
       "/srv"},
      {"engine settings that are no object", "", R"([1])", R"([1])", "/tmp/srv", ""},
  };
  // A sigqa whose enabled is exactly true gets the fixed binary name and version, overwriting "x",
  // and max_files 300 unless it has its own; it loses update_version. Any other sigqa object only
  // gains req_folder and loses binary_version. Members of the wrong kind, such as sigqa 5 or vdb
  // 7, are left alone. threads is copied as _threads, and a fastdiff holding only app_type is
  // dropped.
  for (const ScanConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_serverConfig = ServerConfig{};
    g_serverConfig.base_dir = base_;
    std::string text = std::string(R"({"srv_config":{)") + c.settings + R"("port":1})";
    // init_config is added only when the case sets one, so the null row tests a file with
    // srv_config alone.
    if (c.engine != nullptr) text += std::string(R"(,"init_config":)") + c.engine;
    LoadResult result = LoadText(text + "}");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(g_serverConfig.scan_config_text, Expand(c.expected, base_));
    EXPECT_EQ(g_serverConfig.server_tmp_dir, Expand(c.serverTmp, base_));
    EXPECT_EQ(g_serverConfig.vdb_path, Expand(c.vdbPath, base_));
  }
}

TEST_F(ServerConfigTest, GlobalLogFileAndReport) {
  LoadResult result = LoadText(R"({"srv_config":{"port":8080,"log":{"global":{"path":"logs","extra":1}}}})");
  EXPECT_EQ(result.code, 0);
  // Only the unknown member remains in the report, still nested under its parents, because path
  // was consumed from the same object.
  EXPECT_EQ(result.output, "Unrecognized options in srv_config:\n{\"log\":{\"global\":{\"extra\":1}}}\n");
  EXPECT_EQ(g_serverConfig.global_log_dir, base_ + "logs");
  EXPECT_TRUE(Exists(base_ + "logs/splogfile.log"));
  // A descriptor other than -1 means the global log file is open. Scan logging stays off when log
  // has no scan member.
  EXPECT_NE(GlobalLog().fileDescriptor(), -1);
  EXPECT_FALSE(g_serverConfig.scan_log_enabled);
}

TEST_F(ServerConfigTest, LogKeysAreConsumedAndEmptiedObjectsGo) {
  // Every listed key is consumed, including ones whose effect is not checked here such as maxsize
  // and syslog_type. So nothing is reported, and the emptied objects disappear from the report.
  LoadResult result = LoadText(R"({"srv_config":{"port":8080,"log":{"debug":false,"global":{
      "path":")" + base_ + R"(abs","maxsize":1,"maxdirsize":2,"syslog_type":3,"log_to_output":false},
      "scan":{"path":"s","maxsize":1,"maxdirsize":5,"syslog_type":1,"log_to_output":0}}}})");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(g_serverConfig.global_log_dir, base_ + "abs");
  EXPECT_TRUE(Exists(base_ + "abs/splogfile.log"));
  EXPECT_EQ(g_serverConfig.global_log_maxdirsize, 2u);
  EXPECT_EQ(g_serverConfig.scan_log_dir, base_ + "s");
  EXPECT_EQ(g_serverConfig.scan_log_maxdirsize, 5u);
  EXPECT_TRUE(Exists(base_ + "s/sentaur.log"));
  // A scan member with a path turns scan logging on and creates sentaur.log in that folder.
  EXPECT_TRUE(g_serverConfig.scan_log_enabled);
}

// The scan log lists every client's paths and verdicts: the service and the
// configured group read it, nobody else.
TEST_F(ServerConfigTest, ScanLogIsReadableByTheServiceAndItsGroupOnly) {
  // Both a group name and a numeric id are accepted. An unknown name leaves the file with the
  // process's effective group, the same as having no key.
  const struct {
    const char* group;  // the JSON value of log/scan/group; null: no key
    gid_t expected;
  } cases[] = {{nullptr, getegid()}, {"\"nogroup\"", 65534}, {"65534", 65534}, {"\"no-such-group\"", getegid()}};
  for (const auto& c : cases) {
    if (c.expected != getegid() && geteuid() != 0) continue;  // only root gives files away
    // Each case gets its own folder, scan-0 to scan-3, named by its index in the table, so a file
    // from an earlier case cannot satisfy a later one.
    const std::string folder = "scan-" + std::to_string(&c - cases);
    const std::string group = c.group == nullptr ? "" : std::string(",\"group\":") + c.group;
    LoadResult result = LoadText(R"({"srv_config":{"port":8080,"log":{"scan":{"path":")" + folder + "\"" + group + "}}}}");
    EXPECT_EQ(result.code, 0) << result.output;
    struct stat status;
    ASSERT_EQ(stat((base_ + folder + "/sentaur.log").c_str(), &status), 0) << folder;
    // 0640 lets the owner read and write and the group read, and gives others nothing. The 07777
    // mask keeps the setuid, setgid and sticky bits in the comparison.
    EXPECT_EQ(status.st_mode & 07777, 0640u) << folder;
    EXPECT_EQ(status.st_gid, c.expected) << folder;
  }
}

TEST_F(ServerConfigTest, EmptyGlobalLogObjectMeansNoFile) {
  LoadResult result = LoadText(R"({"srv_config":{"port":8080,"log_to_output":true,"log":{"global":{}}}})");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.output, "");
  // An empty global object gives no folder and no open file. Because of the top-level
  // log_to_output, LogWrite still prints to standard output.
  EXPECT_EQ(GlobalLog().fileDescriptor(), -1);
  EXPECT_EQ(g_serverConfig.global_log_dir, "");
  testing::internal::CaptureStdout();
  LogWrite(LOG_INFO, "to the console");
  // Console lines carry the time stamp, then a space, then the text.
  EXPECT_TRUE(MatchesShape(testing::internal::GetCapturedStdout(), kStamp + std::string(" to the console\n")));
}

TEST_F(ServerConfigTest, ConsoleCopyOfTheLogs) {
  struct Case {
    const char* top;
    const char* global;
    const char* scan;
    bool globalToConsole;
    bool scanEnabled;
  };
  // The global log's own log_to_output overrides the top-level one either way. A top-level value
  // other than true, such as 1, counts as off. Scan logging turns on only when scan's
  // log_to_output is the literal true.
  const Case cases[] = {
      {"true", nullptr, nullptr, true, false},  {"true", "false", nullptr, false, false},
      {"false", "true", nullptr, true, false},  {"1", nullptr, "true", false, true},
      {"true", "true", "\"yes\"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.top << " " << (c.global ? c.global : "-") << " " << (c.scan ? c.scan : "-"));
    g_serverConfig = ServerConfig{};
    g_serverConfig.base_dir = base_;
    // The console descriptor is cleared before each case so a copy switched on by an earlier case
    // cannot carry over.
    GlobalLog().SetConsoleFd(-1);
    std::string global = c.global ? std::string(R"("log_to_output":)") + c.global : "";
    std::string scan = c.scan ? std::string(R"("log_to_output":)") + c.scan : "";
    LoadResult result = LoadText(std::string(R"({"srv_config":{"port":1,"log_to_output":)") + c.top +
                                 R"(,"log":{"global":{)" + global + R"(},"scan":{)" + scan + "}}}}");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(g_serverConfig.scan_log_enabled, c.scanEnabled);
    testing::internal::CaptureStdout();
    // Only whether "probe" reached the console is checked, not the shape of the line.
    LogWrite(LOG_ERROR, "probe");
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("probe") != std::string::npos, c.globalToConsole);
  }
}

TEST_F(ServerConfigTest, ScanLogIsEnabledByASyslogTarget) {
  // A syslog_host alone turns scan logging on, yet no scan file is opened, as the descriptor of -1
  // shows.
  EXPECT_EQ(LoadText(R"({"srv_config":{"port":1,"log":{"scan":{"syslog_host":"127.0.0.1"}}}})").code, 0);
  EXPECT_TRUE(g_serverConfig.scan_log_enabled);
  EXPECT_EQ(ScanLog().fileDescriptor(), -1);
}

TEST_F(ServerConfigTest, ThreadsAndDebugShapeTheLogLines) {
  const std::string file = base_ + "logs/splogfile.log";
  EXPECT_EQ(LoadText(R"({"srv_config":{"port":1,"threads":4,"log":{"debug":true,"global":{"path":"logs"}}}})").code, 0);
  EXPECT_EQ(g_serverConfig.threads, 4u);
  EXPECT_TRUE(g_serverConfig.debug);
  // With threads 4 and debug on, debug lines reach the file and carry a four-character upper-case
  // hex field in brackets after the stamp.
  EXPECT_TRUE(MatchesShape(LogLine(file, LOG_DEBUG), kStamp + std::string("[%%%%] probe\n")));

  g_serverConfig = ServerConfig{};
  g_serverConfig.base_dir = base_;
  // The file is removed so the second load starts a fresh file, and the "hidden" check cannot see
  // lines from the first part.
  std::filesystem::remove(file);
  EXPECT_EQ(LoadText(R"({"srv_config":{"port":1,"threads":1,"log":{"global":{"path":"logs"}}}})").code, 0);
  EXPECT_FALSE(g_serverConfig.debug);
  LogWrite(LOG_DEBUG, "hidden");
  // With threads 1 and debug off, the line has no bracketed field and the debug line before it was
  // dropped.
  EXPECT_TRUE(MatchesShape(LogLine(file, LOG_INFO), kStamp + std::string(" probe\n")));
  EXPECT_EQ(ReadFile(file).find("hidden"), std::string::npos);
}

// -jsoncfg <file>.
TEST_F(ServerConfigTest, ExplicitFileIsTakenOutOfTheArguments) {
  const std::string file = base_ + "other.json";
  WriteFile(file, R"({"srv_config":{"port":2}})");
  WriteConfig(R"({"srv_config":{"port":1}})");
  struct Case {
    std::vector<std::string> arguments;
    bool service;
    int port;
    std::vector<std::string> left;
  };
  // The option is taken with a leading '-' or '/' in any letter case, and it and its file name are
  // removed wherever they stand. With no file name after it, in service mode, or without the
  // prefix, nothing is taken and conf/sentaur.json (port 1) loads.
  const Case cases[] = {
      {{"sentaur", "-run", "-jsoncfg", file}, false, 2, {"sentaur", "-run"}},
      {{"sentaur", "/JsonCfg", file, "-run"}, false, 2, {"sentaur", "-run"}},
      {{"sentaur", "-jsoncfg", file}, false, 2, {"sentaur"}},
      {{"sentaur", "-run", "-jsoncfg"}, false, 1, {"sentaur", "-run", "-jsoncfg"}},
      {{"sentaur", "-service", "-jsoncfg", file}, true, 1, {"sentaur", "-service", "-jsoncfg", file}},
      {{"sentaur", "jsoncfg", file}, false, 1, {"sentaur", "jsoncfg", file}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    g_serverConfig = ServerConfig{};
    g_serverConfig.base_dir = base_;
    g_processFlags.service = c.service;
    LoadResult result = Load(c.arguments);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(g_serverConfig.port, c.port);
    EXPECT_EQ(result.arguments, c.left);
    // config_path is set only when the explicit file was used.
    EXPECT_EQ(g_serverConfig.config_path, c.port == 2 ? file : "");
  }
}

TEST_F(ServerConfigTest, ExplicitFileNameIsMadeAbsolute) {
  WriteFile(base_ + "other.json", R"({"srv_config":{"port":2}})");
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir((base_ + "conf").c_str()), 0);
  // From the conf folder, ".", doubled slashes and ".." all collapse to other.json in the base
  // folder.
  LoadResult result = Load({"sentaur", "-jsoncfg", ".//../conf/..//other.json"});
  // The old working directory is restored before the checks, so a failing check cannot leave later
  // tests in conf.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(result.code, 0);
  // The comparison uses realpath of base_, since config_path is fully resolved and base_ need not
  // be.
  char* real = realpath(base_.c_str(), nullptr);
  EXPECT_EQ(g_serverConfig.config_path, std::string(real) + "/other.json");
  free(real);
}

TEST_F(ServerConfigTest, ExplicitFileFailures) {
  // A file that opens but whose absolute name does not fit 259 characters.
  std::string deep = base_;
  // Adds 14-character levels until the path passes 300 characters. The file still opens, but its
  // absolute name cannot fit within 259 characters.
  while (deep.size() < 300) {
    deep += "deeper-folder/";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  WriteFile(deep + "c.json", R"({"srv_config":{"port":2}})");
  WriteFile(base_ + "empty.json", "");
  struct Case {
    std::string file;
    int code;
    std::string output;
  };
  // Files that cannot be opened, and a path too long to resolve within the limit, throw 2. An
  // empty file opens but fails to parse and throws 4. In every case -jsoncfg and its file are
  // still removed from the arguments.
  const Case cases[] = {
      {base_ + "missing.json", 2, "Error opening input file " + base_ + "missing.json\n"},
      {base_ + "conf", 2, "Error opening input file " + base_ + "conf\n"},
      {deep + "c.json", 2, "Error resolving the file path " + deep + "c.json\n"},
      {base_ + "empty.json", 4, "JSON parse error: The document is empty. (0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The console is off before each load, so the expected messages show these errors print
    // anyway.
    SetConsoleEnabled(false);
    LoadResult result = Load({"sentaur", "-jsoncfg", c.file, "-run"});
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.arguments, (std::vector<std::string>{"sentaur", "-run"}));
  }
}

// The base folder from the executable's location.
TEST(InitServerConfigTest, BaseFolderFromTheExecutablePath) {
  TempFolder folder;
  const std::string& root = folder.path();
  std::filesystem::create_directories(root + "/work/a/b");
  std::filesystem::create_directories(root + "/sentaur_workdir");

  struct Case {
    std::string executable;
    std::string baseDir;
    bool binLayout;
  };
  // A last folder named bin in any letter case is dropped and sets bin_layout. The folder "my "
  // ending in a space is dropped too, while backslashes do not separate folders. A bare "sentaur"
  // gives an empty base. A sentaur_workdir two levels up is used when it exists.
  const Case cases[] = {
      {"/opt/sentaur/bin/sentaur", "/opt/sentaur/", true},
      {"/opt/sentaur/BiN/sentaur", "/opt/sentaur/", true},
      {"/bin/sentaur", "/", true},
      {"/opt/sentaur/sentaur", "/opt/sentaur/", false},
      {"/opt/my bin/sentaur", "/opt/my bin/", false},
      {"/opt/my /sentaur", "/opt/", false},
      {"/opt/x\\sentaur", "/opt/x\\", false},
      {"/opt/bin\\sentaur", "/opt/bin\\", false},
      {root + "/work/a/sentaur", root + "/work/a/../../sentaur_workdir/", false},
      {root + "/work/a/b/sentaur", root + "/work/a/b/", false},
      {"sentaur", "", false},
      // Long paths are taken whole, up to the longest path the system has.
      {"/long/" + std::string(600, 'x') + "/bin/sentaur", "/long/" + std::string(600, 'x') + "/", true},
      {"/" + std::string(PATH_MAX - 20, 'y') + "/bin/sentaur", "/" + std::string(PATH_MAX - 20, 'y') + "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    // port is set to 5 first to show InitServerConfig resets the settings: port comes back 0 and
    // the update log limit 2 GiB.
    g_serverConfig.port = 5;
    InitServerConfig(c.executable.c_str());
    EXPECT_EQ(g_serverConfig.base_dir, c.baseDir);
    EXPECT_EQ(g_serverConfig.bin_layout, c.binLayout);
    EXPECT_EQ(g_serverConfig.port, 0);
    EXPECT_EQ(g_serverConfig.update_log_maxdirsize, 2147483648ULL);
  }
  // This test has no fixture, so it resets the global itself for the tests that follow.
  g_serverConfig = ServerConfig{};
}

}  // namespace
