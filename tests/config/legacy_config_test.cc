/*
 * Tests the reader of the older line-based configuration format and its conversion into JSON
 * settings. ParseConfig builds a CCfgTree from a file. LookupPath walks sections by "/" or "\",
 * and LookupKey treats its whole text as one top-level key. The Read helpers turn value strings
 * into counts, sizes, yes/no flags and listen addresses. ConvertLegacyConfig reads conf/local.conf
 * and conf/sentaur.conf, builds config_text and fills g_serverConfig, raising an int code on
 * failure. Its messages reach stdout only while the console switch is on, which this fixture turns
 * on for each test.
 */
#include "config/legacy_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/process_flags.h"
#include "config/server_config.h"
#include "log/log_channel.h"
#include "support/format.h"
#include "support/stream.h"
#include "tests/config/config_test_base.h"

namespace {

// A folder of its own for every test; the configuration files go into its
// conf/ and the settings record starts afresh with it as the base folder.
class LegacyConfigTest : public ConfigTestBase {
 protected:
  LegacyConfigTest() : ConfigTestBase(true) {}

  // Parses text as a configuration file into tree.
  bool Parse(CCfgTree& tree, const std::string& text) {
    // Each call overwrites parsed.conf in the test's base folder before reading it back.
    std::string path = base_ + "parsed.conf";
    WriteFile(path, text);
    streams::handle file;
    EXPECT_TRUE(file.Open(streams::handle::kReadOnly, path.c_str()));
    return ParseConfig(tree, file);
  }

  // Runs the conversion; returns the raised code (0 for none) and what it
  // printed.
  int Convert(std::string* output) {
    // ConvertLegacyConfig reports failure by throwing an int. Catching it here lets the capture be
    // ended and both the code and the printed text be checked.
    int code = 0;
    testing::internal::CaptureStdout();
    try {
      ConvertLegacyConfig();
    } catch (int raised) {
      code = raised;
    }
    *output = testing::internal::GetCapturedStdout();
    return code;
  }

  std::string MainPath() const { return base_ + "conf/sentaur.conf"; }
  std::string LocalPath() const { return base_ + "conf/local.conf"; }
};

TEST_F(LegacyConfigTest, LineFormat) {
  CCfgTree tree;
  // One line of each shape the reader accepts: comments, trimmed values with inner blanks kept,
  // quoted keys, a bare key, tabs, CRLF, duplicate keys in another case, nested and reopened
  // sections, a closing tag with another name, and a key with slashes.
  ASSERT_TRUE(Parse(tree,
                    "# a comment\n"
                    "   # an indented comment\n"
                    "\n"
                    "  plain   value with  blanks \t\n"
                    "\"quoted key\"   v \"x\" # kept\n"
                    "\"open quote key\n"
                    "lonely\n"
                    "tabbed\t\tvalue\t\n"
                    "crlf value\r\n"
                    "Dup first\n"
                    "dup second\n"
                    "<Section> the rest is ignored\n"
                    "  inner 1\n"
                    "  <deeper>\n"
                    "    leaf x\n"
                    "  </deeper>\n"
                    "</anything>\n"
                    "<section>\n"
                    "  inner 2\n"
                    "  more 3\n"
                    "</section>\n"
                    "SECTION shadowed by the section\n"
                    "flat/key/with/slashes 9\n"));
  struct Case {
    const char* path;
    const char* value;  // null: nothing
  };
  // Keys and section names match case-insensitively, and the first duplicate wins. A key whose
  // quote never closes takes the rest of the line and an empty value. The second <section> adds to
  // the first, so "SECTION/More" finds 3. Sections carry no value, and a later key of the same
  // name is shadowed. "\" separates like "/".
  const Case cases[] = {
      {"plain", "value with  blanks"},
      {"quoted key", "v \"x\" # kept"},
      {"open quote key", ""},
      {"lonely", ""},
      {"tabbed", "value"},
      {"crlf", "value"},
      {"DUP", "first"},
      {"section/inner", "1"},
      {"SECTION/More", "3"},
      {"section\\deeper/leaf", "x"},
      {"section", nullptr},
      {"section/deeper", nullptr},
      {"plain/x", nullptr},
      {"section/missing", nullptr},
      {"missing/inner", nullptr},
      {"#", nullptr},
      {"flat/key/with/slashes", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* value = LookupPath(tree, c.path);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
  }
  // LookupKey does not split on "/", so only it reaches the slashed key. It finds neither a
  // section nor anything inside one.
  EXPECT_STREQ(LookupKey(tree, "FLAT/key/with/slashes"), "9");
  EXPECT_STREQ(LookupKey(tree, "plain"), "value with  blanks");
  EXPECT_EQ(LookupKey(tree, "section"), nullptr);
  EXPECT_EQ(LookupKey(tree, "section/inner"), nullptr);
}

// A tag line without ">" fails, as does a section named like an existing key; lines read before
// the failure stay in the tree. A closing tag at the top stops reading successfully, so later
// lines are lost. Sections left open at the end are accepted, and "<>" makes an empty-named
// section reached by "/k".
TEST_F(LegacyConfigTest, ParseOutcomes) {
  struct Case {
    const char* text;
    bool parsed;
    const char* path;   // looked up afterwards
    const char* value;  // null: nothing
  };
  const Case cases[] = {
      {"a 1\n<open\nb 2\n", false, "a", "1"},  {"a 1\n<a>\nb 2\n", false, "a", "1"},
      {"<s>\n<a 1\n", false, "s", nullptr},    {"x 1\n</top>\ny 2\n", true, "y", nullptr},
      {"<a>\n<b>\nc 1\n", true, "a/b/c", "1"}, {"<a>\n</a>\n</a>\nc 1\n", true, "c", nullptr},
      {"<>\nk v\n</>\n", true, "/k", "v"},     {"", true, "a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CCfgTree tree;
    EXPECT_EQ(Parse(tree, c.text), c.parsed);
    const char* value = LookupPath(tree, c.path);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      EXPECT_STREQ(value, c.value);
    }
  }
}

TEST_F(LegacyConfigTest, LongLineIsReadInPiecesAndLongPartsAreNotLookedUp) {
  CCfgTree tree;
  std::string rest(811, 'v');
  // "k " plus 8189 bytes makes the first piece 8191 bytes long, so its value is exactly the w run.
  ASSERT_TRUE(Parse(tree, "k " + std::string(8189, 'w') + rest + "\n"));
  EXPECT_EQ(std::string(LookupKey(tree, "k")), std::string(8189, 'w'));
  // The second piece is a line of its own: a key without value.
  ASSERT_NE(LookupKey(tree, rest.c_str()), nullptr);
  // The split-off key is 811 bytes, so LookupKey finds it but LookupPath does not.
  EXPECT_EQ(LookupPath(tree, rest.c_str()), nullptr);

  std::string key255(255, 'k');
  std::string key256(256, 'k');
  // Path parts of 255 bytes are found, while a 256-byte part is not, though LookupKey still finds
  // that key.
  ASSERT_TRUE(Parse(tree, key255 + " a\n" + key256 + " b\n"));
  EXPECT_STREQ(LookupPath(tree, key255.c_str()), "a");
  EXPECT_EQ(LookupPath(tree, key256.c_str()), nullptr);
  EXPECT_STREQ(LookupKey(tree, key256.c_str()), "b");
}

// 200000 nested sections are parsed and looked up. "a/a/a" names a section, which has no value.
TEST_F(LegacyConfigTest, DeepNestingNeedsNoRecursion) {
  std::string text;
  std::string path;
  for (int i = 0; i < 200000; ++i) {
    text += "<a>\n";
    path += "a/";
  }
  text += "leaf 1\n";
  CCfgTree tree;
  EXPECT_TRUE(Parse(tree, text));
  EXPECT_STREQ(LookupPath(tree, (path + "leaf").c_str()), "1");
  EXPECT_EQ(LookupPath(tree, "a/a/a"), nullptr);
}

// ReadCount takes decimal or 0x hex after an optional "+" and reads only the leading digits, so
// "12abc" gives 12 and "010" gives 10. The fallback, here 10, comes back for a missing or empty
// value, no digits, "-", "+-" or a leading blank. Overflow wraps modulo 2^32, so 4294967296 gives
// 0. "0x" with no hex digit gives 0.
TEST(LegacyValueTest, Count) {
  struct Case {
    const char* value;
    uint32_t count;
  };
  const Case cases[] = {
      {"4", 4},      {"0x1F", 31}, {"0x1f", 31},  {"+7", 7},   {"-3", 10},        {"abc", 10},
      {"12abc", 12}, {"", 10},     {nullptr, 10}, {"010", 10}, {"4294967296", 0}, {"0x100000001", 1},
      {"0x", 0},     {"+-1", 10},  {" 5", 10},    {"0xg", 0},  {"+0x10", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    EXPECT_EQ(ReadCount(c.value, 10), c.count);
  }
}

// ReadSize multiplies by 1024 per step of k, m, g or t in either case and ignores what follows the
// suffix, so "7kb" gives 7168. An unknown suffix is ignored. No digits or a "+" gives 0. "-"
// wraps: "-2K" gives 2^64 − 2048 = 18446744073709549568, and 2^64 itself wraps to 0.
TEST(LegacyValueTest, Size) {
  struct Case {
    const char* value;
    uint64_t size;
  };
  const Case cases[] = {
      {"10m", 10485760ULL},
      {"10M", 10485760ULL},
      {"2k", 2048},
      {"3G", 3221225472ULL},
      {"1t", 1099511627776ULL},
      {"7kb", 7168},
      {"5x", 5},
      {"0K", 0},
      {"", 0},
      {nullptr, 0},
      {"m", 0},
      {"+5", 0},
      {"-1", 18446744073709551615ULL},
      {"-2K", 18446744073709549568ULL},
      {"18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    EXPECT_EQ(ReadSize(c.value), c.size);
  }
}

// Only "yes" and "no", in any case, are read. Anything else, including "y", "ye", a trailing
// blank, empty or missing, gives the fallback.
TEST(LegacyValueTest, YesNo) {
  struct Case {
    const char* value;
    bool fallback;
    bool result;
  };
  const Case cases[] = {
      {"yes", false, true}, {"YES", false, true},  {"y", false, false},    {"No", true, false},  {"no", true, false},
      {"", true, true},     {nullptr, true, true}, {"yes ", false, false}, {"nO", false, false}, {"ye", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    EXPECT_EQ(ReadYesNo(c.value, c.fallback), c.result);
  }
}

// The host is the text before the first ":". Without a colon the whole value is the host and no
// port is set. The port is read after the colon up to a non-digit, so ":x" gives 0, "h:1:2" gives
// 1, and " -5" gives -5.
TEST(LegacyValueTest, ListenAddress) {
  struct Case {
    const char* value;
    bool present;
    const char* host;
    bool hasPort;
    int32_t port;
  };
  const Case cases[] = {
      {"0.0.0.0:8080", true, "0.0.0.0", true, 8080},
      {"8080", true, "8080", false, 0},
      {":x", true, "", true, 0},
      {"h:1:2", true, "h", true, 1},
      {"h: -5", true, "h", true, -5},
      {"", false, "", false, 0},
      {nullptr, false, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    ListenAddress address = ReadListenAddress(c.value);
    EXPECT_EQ(address.present, c.present);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.hasPort, c.hasPort);
    EXPECT_EQ(address.port, c.port);
  }
}

// Setting only threads and listen is enough for the result to be accepted, with code 0 and nothing
// printed. fastdiff appears enabled although the file never mentions it.
TEST_F(LegacyConfigTest, SectionsGiveThreadsPortAndInterface) {
  WriteFile(MainPath(),
            "<scanner>\n  num_threads 4\n</scanner>\n<http_server>\n  listen 0.0.0.0:8080\n</http_server>\n");
  std::string output;
  EXPECT_EQ(Convert(&output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(
      g_serverConfig.config_text,
      R"({"init_config":{"fastdiff":{"enabled":true}},"srv_config":{"threads":4,"port":8080,"iface":"0.0.0.0"}})");
  EXPECT_EQ(g_serverConfig.threads, 4u);
  EXPECT_EQ(g_serverConfig.port, 8080);
  EXPECT_EQ(g_serverConfig.iface, "0.0.0.0");
  EXPECT_EQ(g_serverConfig.default_scan_config,
            " {\"max_file_size\" : 536870912, \"stream_timeout\": 60, \"global_timeout\": 120} ");
}

// The slashed top-level size keys are the ones converted: 10m wins over the 5k inside <log>, and
// 0K leaves maxsize out of scan. 0x1F gives 31 threads, -1 gives UINT64_MAX, and the server temp
// folder is tmp_path plus "/srv".
TEST_F(LegacyConfigTest, EveryKeyIsConverted) {
  WriteFile(MainPath(),
            "tmppath /t\n"
            "ignore100cont yes\n"
            "usesigqa YES\n"
            "log/log_global/maxsize 10m\n"
            "log/log_global/maxdirsize 1G\n"
            "log/log_scan/maxsize 0K\n"
            "log/log_scan/maxdirsize -1\n"
            "<scanner>\n  num_threads 0x1F\n"
            "  <fastdiff>\n    enable yes\n    server fd.example:99\n  </fastdiff>\n</scanner>\n"
            "<http_server>\n  listen h:80\n</http_server>\n"
            "<clamd_server>\n  listen c:3310\n</clamd_server>\n"
            "<log>\n"
            "  <log_global>\n    path g\n    maxsize 5k\n  </log_global>\n"
            "  <log_scan>\n    path s\n  </log_scan>\n"
            "  <log_debug>\n    enable yes\n  </log_debug>\n"
            "</log>\n"
            "<autoupdate>\n  enableautoupdate yes\n</autoupdate>\n");
  std::string output;
  EXPECT_EQ(Convert(&output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(g_serverConfig.config_text,
            R"({"srv_config":{"tmp_path":"/t","ignore100cont":true,"threads":31,"port":80,"iface":"h",)"
            R"("clam_port":3310,"clam_iface":"c","log":{"global":{"path":"g","maxsize":10485760,)"
            R"("maxdirsize":1073741824},"scan":{"path":"s","maxdirsize":18446744073709551615},"debug":true},)"
            R"("autoupdate":{"enabled":true}},)"
            R"("init_config":{"fastdiff":{"enabled":true,"server":"fd.example:99"},"sigqa":{"enabled":true}}})");
  EXPECT_EQ(g_serverConfig.threads, 31u);
  EXPECT_EQ(g_serverConfig.clam_port, 3310);
  EXPECT_TRUE(g_serverConfig.ignore100cont);
  EXPECT_TRUE(g_serverConfig.debug);
  EXPECT_TRUE(g_serverConfig.autoupdate_enabled);
  EXPECT_EQ(g_serverConfig.global_log_maxdirsize, 1073741824u);
  EXPECT_EQ(g_serverConfig.scan_log_maxdirsize, UINT64_MAX);
  EXPECT_EQ(g_serverConfig.server_tmp_dir, "/t/srv");
}

TEST_F(LegacyConfigTest, ConvertedText) {
  struct Case {
    const char* name;
    const char* local;  // null: no conf/local.conf
    const char* main;
    const char* text;  // the JSON text produced
  };
  const Case cases[] = {
      {"empty file", nullptr, "", R"({"init_config":{"fastdiff":{"enabled":true}},"srv_config":{"threads":10}})"},
      {"fastdiff off drops the server", nullptr,
       "<scanner>\n<fastdiff>\nenable NO\nserver x\n</fastdiff>\n</scanner>\nusesigqa y\n",
       R"({"srv_config":{"threads":10}})"},
      {"unreadable counts", nullptr, "<scanner>\nnum_threads -3\n</scanner>\n",
       R"({"init_config":{"fastdiff":{"enabled":true}},"srv_config":{"threads":10}})"},
      {"listen without colon", nullptr, "<http_server>\nlisten 8080\n</http_server>\n",
       R"({"init_config":{"fastdiff":{"enabled":true}},"srv_config":{"threads":10,"iface":"8080"}})"},
      {"empty texts", nullptr, "tmppath\n<log>\n<log_global>\npath\n</log_global>\n</log>\n",
       R"({"srv_config":{"tmp_path":"","threads":10},"init_config":{"fastdiff":{"enabled":true}}})"},
      {"sizes inside sections are not found", nullptr,
       "<log>\n<log_global>\nmaxsize 10m\n</log_global>\n</log>\nlog/log_scan/maxsize 3\n",
       R"({"init_config":{"fastdiff":{"enabled":true}},"srv_config":{"threads":10,"log":{"scan":{"maxsize":3}}}})"},
      {"local values win", "usesigqa no\n<scanner>\nnum_threads 2\n</scanner>\n",
       "usesigqa yes\n<scanner>\nnum_threads 3\n</scanner>\n",
       R"({"init_config":{"fastdiff":{"enabled":true}},"srv_config":{"threads":2}})"},
      {"first line wins within a file", nullptr, "<scanner>\nnum_threads 3\nnum_threads 4\n</scanner>\n",
       R"({"init_config":{"fastdiff":{"enabled":true}},"srv_config":{"threads":3}})"},
      {"closing tag at the top ends the file", nullptr, "</x>\nusesigqa yes\n",
       R"({"init_config":{"fastdiff":{"enabled":true}},"srv_config":{"threads":10}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings and local.conf are reset for each case, so one case's values cannot carry into the
    // next.
    ResetSettings();
    std::filesystem::remove(LocalPath());
    if (c.local != nullptr) WriteFile(LocalPath(), c.local);
    WriteFile(MainPath(), c.main);
    std::string output;
    // None of these sets a port, so the loader refuses the result.
    EXPECT_EQ(Convert(&output), 4);
    EXPECT_EQ(output, "Server config bad!\n");
    // 10 threads is the fallback count. Turning fastdiff off drops init_config with its server,
    // and "y" is not a yes. Local values are read first and win, so local's "usesigqa no" drops
    // sigqa. A top-level closing tag ends reading before usesigqa.
    EXPECT_EQ(g_serverConfig.config_text, c.text);
  }
}

TEST_F(LegacyConfigTest, MainFileMissingOrMalformed) {
  const std::string message = "Failed to parse config-file '" + MainPath() + "'";
  std::string output;
  // No main file yet. The code is 3 and the message has no trailing newline.
  EXPECT_EQ(Convert(&output), 3);
  EXPECT_EQ(output, message);

  // "<a>" after key "a" makes the parse fail, and config_text stays empty.
  WriteFile(MainPath(), "a 1\n<a>\n");
  EXPECT_EQ(Convert(&output), 3);
  EXPECT_EQ(output, message);
  EXPECT_EQ(g_serverConfig.config_text, "");

  std::filesystem::remove(MainPath());
  // A folder in place of the file fails the same way.
  ASSERT_EQ(mkdir(MainPath().c_str(), 0755), 0);
  EXPECT_EQ(Convert(&output), 3);
  EXPECT_EQ(output, message);
}

// A broken local file is reported but does not stop the conversion. Its lines before the bad one
// are kept (sigqa) and those after it are lost (ignore100cont). ":8080" gives an empty interface.
TEST_F(LegacyConfigTest, MalformedLocalFileKeepsWhatWasRead) {
  WriteFile(LocalPath(), "usesigqa yes\n<broken\nignore100cont yes\n");
  WriteFile(MainPath(), "<http_server>\nlisten :8080\n</http_server>\n");
  std::string output;
  EXPECT_EQ(Convert(&output), 0);
  EXPECT_EQ(output, "Failed to parse config-file '" + LocalPath() + "'");
  EXPECT_EQ(g_serverConfig.config_text, R"({"init_config":{"fastdiff":{"enabled":true},"sigqa":{"enabled":true}},)"
                                        R"("srv_config":{"threads":10,"port":8080,"iface":""}})");
  EXPECT_FALSE(g_serverConfig.ignore100cont);
}

TEST_F(LegacyConfigTest, MessagesNeedTheConsole) {
  SetConsoleEnabled(false);
  std::string output;
  // Conversion still fails with code 3, since there is no main file, but nothing is printed.
  EXPECT_EQ(Convert(&output), 3);
  EXPECT_EQ(output, "");
}

TEST_F(LegacyConfigTest, EmptyJsonFileStillReplacesTheConvertedText) {
  // An existing conf/sentaur.json, even an empty one, replaces the converted text. The port read
  // from the old file is then not kept, yet the code is 0.
  WriteFile(MainPath(), "<http_server>\nlisten 0.0.0.0:8080\n</http_server>\n");
  WriteFile(base_ + "conf/sentaur.json", "");
  std::string output;
  EXPECT_EQ(Convert(&output), 0);
  EXPECT_EQ(g_serverConfig.config_text, "");
  EXPECT_EQ(g_serverConfig.port, 0);
}

}  // namespace
