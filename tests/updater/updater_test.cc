// Whole-program tests of sentupd_fbsdx64 against mirrors that mkmirror
// builds, read from a folder and over HTTP.
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/expect_in_order.h"
#include "tests/common/loopback_port.h"
#include "tests/updater/update_site.h"
#include "tools/updater/manifest.h"

namespace {

using Files = std::map<std::string, std::string>;

// Each parameterized test runs twice: once reading the mirror as a folder, once over HTTP.
enum class MirrorKind { kFolder, kHttp };

// The engine folder expected after an update: both files with the given contents.
Files Installed(const std::string& engine, const std::string& database) {
  return {{"libE7_fbsdx64.so", engine}, {"e7sigs.vdb", database}};
}

// Where the updater records the serial of the manifest it installed from.
const char kSerialRecord[] = "manifest.serial";

// The engine folder without the serial record, which tests check apart.
Files EngineFiles(const UpdateSite& site) {
  // The serial record is removed so comparisons cover only the engine files.
  Files files = site.EngineFolder();
  files.erase(kSerialRecord);
  return files;
}

std::string RecordedSerial(const UpdateSite& site) {
  return ReadFile(site.BaseFile(std::string("quorvae7/") + kSerialRecord));
}

// The record is expected as the decimal serial and a newline: serial 12345 gives "12345\n".
std::string PublishedSerial(const UpdateSite& site) {
  Manifest manifest;
  std::string error;
  EXPECT_TRUE(ParseManifest(ReadFile(site.MirrorFile("manifest.json")), &manifest, &error)) << error;
  return std::to_string(manifest.serial) + "\n";
}

// A site whose engine folder holds the reference files, serving its mirror
// the way the test's parameter says.
class UpdaterTest : public testing::TestWithParam<MirrorKind> {
 public:
  // The folder and the mirror hold the same files, so a first update has nothing to install. The
  // HTTP server has to be running before WriteConfig, which needs its URL.
  void SetUp() override {
    site_.Install("libE7_fbsdx64.so", ReferenceEngineBytes());
    site_.Install("e7sigs.vdb", ReferenceDatabaseBytes());
    site_.Publish(ReferenceEngineBytes(), ReferenceDatabaseBytes());
    if (GetParam() == MirrorKind::kHttp) {
      server_ = std::make_unique<MirrorServer>(site_.MirrorFolder());
      ASSERT_FALSE(server_->url().empty()) << "the HTTP server did not start";
    }
    site_.WriteConfig(MirrorSetting(), site_.PublicKey());
  }

  std::string MirrorSetting() const { return server_ ? server_->url() : site_.MirrorFolder(); }
  // For HTTP, a port FreeLoopbackPort hands out; for a folder, a sibling path that is never
  // created.
  std::string UnreachableMirror() const {
    if (server_) return "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";
    return site_.MirrorFolder() + "-missing";
  }

  UpdateSite site_;
  std::unique_ptr<MirrorServer> server_;
};

// Codes by step: 0 when nothing differs, 4 for a new database only, 3 for a new engine. The last
// step brings the engine back to the reference bytes, a change too, and with the database also new
// the engine's 3 wins.
TEST_P(UpdaterTest, InstallsWhatChangedAndReportsWhat) {
  struct Step {
    const char* what;
    std::string engine;
    std::string database;
    int code;
  };
  uint32_t build = ReferenceDatabaseBuild();
  const Step steps[] = {
      {"the installed files", ReferenceEngineBytes(), ReferenceDatabaseBytes(), 0},
      {"a new database", ReferenceEngineBytes(), DatabaseWithBuild(build + 1), 4},
      {"a new engine", NewEngineBytes(), DatabaseWithBuild(build + 1), 3},
      {"both new: the engine's code", ReferenceEngineBytes(), DatabaseWithBuild(build + 2), 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    site_.Publish(step.engine, step.database);
    ProgramResult result = site_.Update();
    // UpdateCode reads the status as a signed byte, so negative codes compare as negatives.
    EXPECT_EQ(UpdateCode(result), step.code) << result.output;
    EXPECT_EQ(EngineFiles(site_), Installed(step.engine, step.database));
    // Each install must record the serial of the manifest it installed from.
    EXPECT_EQ(RecordedSerial(site_), PublishedSerial(site_));
    // The service runs the updater again after 3 and 4: now nothing is left.
    result = site_.Update();
    EXPECT_EQ(UpdateCode(result), 0) << result.output;
    EXPECT_TRUE(Contains(result.output, "Everything is up to date")) << result.output;
  }
  std::string log = site_.UpdateLogText();
  EXPECT_TRUE(Contains(log, "e7sigs.vdb: installed (build " + std::to_string(build + 1) + ")")) << log;
  EXPECT_TRUE(Contains(log, "libE7_fbsdx64.so: installed (version 1.2.0.5)")) << log;
  struct stat info;
  ASSERT_EQ(stat(site_.BaseFile("quorvae7/libE7_fbsdx64.so").c_str(), &info), 0);
  // A replaced engine must end up with mode 0755.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_P(UpdaterTest, NeverRollsBackTheDatabase) {
  uint32_t build = ReferenceDatabaseBuild();
  // The installed database is five builds ahead of the mirror's, so the update must keep it,
  // report 0 and say why.
  site_.Install("e7sigs.vdb", DatabaseWithBuild(build + 5));
  ProgramResult result = site_.Update();
  EXPECT_EQ(UpdateCode(result), 0) << result.output;
  EXPECT_TRUE(Contains(result.output, "older than the installed build " + std::to_string(build + 5))) << result.output;
  EXPECT_EQ(EngineFiles(site_), Installed(ReferenceEngineBytes(), DatabaseWithBuild(build + 5)));
}

// A signed manifest stays valid for ever: served again after a newer one
// was installed, it is refused, although its database build is as new as
// the installed one, and nothing changes. The newer one is still taken.
TEST_P(UpdaterTest, RefusesAnOlderManifestServedAgain) {
  uint32_t build = ReferenceDatabaseBuild();
  site_.Publish(ReferenceEngineBytes(), DatabaseWithBuild(build + 1));
  ProgramResult result = site_.Update();
  ASSERT_EQ(UpdateCode(result), 4) << result.output;
  // Keeps a copy of the mirror whose serial is now the installed one, to serve again once a newer
  // manifest has been installed.
  std::string old = site_.MirrorFolder() + "-old";
  std::filesystem::copy(site_.MirrorFolder(), old);

  site_.Publish(NewEngineBytes(), DatabaseWithBuild(build + 1));
  result = site_.Update();
  ASSERT_EQ(UpdateCode(result), 3) << result.output;
  Files newer = site_.EngineFolder();

  // Puts back the older manifest, its still-valid signature and its files over the newer mirror.
  std::filesystem::copy(old, site_.MirrorFolder(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  result = site_.Update();
  // -6 is a refused manifest; the folder, serial record included, must be unchanged.
  EXPECT_EQ(UpdateCode(result), -6) << result.output;
  EXPECT_TRUE(Contains(site_.UpdateLogText(), "Manifest rejected: serial ")) << site_.UpdateLogText();
  EXPECT_TRUE(Contains(site_.UpdateLogText(), "older than the installed serial")) << site_.UpdateLogText();
  EXPECT_EQ(site_.EngineFolder(), newer);

  // A fresh build gets a serial past the installed one, so the reference engine is taken again,
  // with code 3.
  site_.Publish(ReferenceEngineBytes(), DatabaseWithBuild(build + 1));
  result = site_.Update();
  EXPECT_EQ(UpdateCode(result), 3) << result.output;
  EXPECT_EQ(EngineFiles(site_), Installed(ReferenceEngineBytes(), DatabaseWithBuild(build + 1)));
}

// Every fault leaves the engine folder as it was, however much the mirror
// offers, and says why.
TEST_P(UpdaterTest, RefusesAFaultyMirrorAndChangesNothing) {
  struct Fault {
    const char* what;
    std::function<void(UpdaterTest&)> apply;
    int code;
    const char* reason;
  };
  // Returns a fault that reads a mirror file, changes the bytes and writes the result in place of
  // the file.
  auto replaceInMirror = [](const std::string& name, const std::function<void(std::string&)>& change) {
    return [name, change](UpdaterTest& test) {
      std::string bytes = ReadFile(test.site_.MirrorFile(name));
      change(bytes);
      std::filesystem::remove(test.site_.MirrorFile(name));
      FILE* file = fopen(test.site_.MirrorFile(name).c_str(), "wb");
      fwrite(bytes.data(), 1, bytes.size(), file);
      fclose(file);
    };
  };
  uint32_t build = ReferenceDatabaseBuild();
  // Codes: -5 for a bad signature, -7 for a downloaded file that does not match its entry, and -4
  // for an unreachable mirror, which includes a missing signature file.
  const Fault faults[] = {
      {"tampered manifest",
       replaceInMirror("manifest.json",
                       [build](std::string& text) {
                         // mkmirror writes "build": with no space before the number. With build +
                         // 1 = 43, the ten characters "build":43 become "build":999999, and the
                         // signature no longer matches.
                         size_t at = text.find("\"build\":" + std::to_string(build + 1));
                         text.replace(at, 8 + std::to_string(build + 1).size(), "\"build\":999999");
                       }),
       -5, "bad signature"},
      {"wrong key",
       [](UpdaterTest& test) { test.site_.WriteConfig(test.MirrorSetting(), test.site_.OtherPublicKey()); }, -5,
       "bad signature"},
      {"truncated download", replaceInMirror("e7sigs.vdb", [](std::string& bytes) { bytes.resize(bytes.size() / 2); }),
       -7, "(truncated)"},
      {"hash mismatch",
       replaceInMirror("e7sigs.vdb", [build](std::string& bytes) { bytes = DatabaseWithBuild(build + 7); }), -7,
       "does not match the listed"},
      {"longer than listed", replaceInMirror("libE7_fbsdx64.so", [](std::string& bytes) { bytes += "more"; }), -7,
       "larger than the expected"},
      {"no signature", [](UpdaterTest& test) { std::filesystem::remove(test.site_.MirrorFile("manifest.json.sig")); },
       -4, "Mirror unreachable"},
      {"unreachable mirror",
       [](UpdaterTest& test) { test.site_.WriteConfig(test.UnreachableMirror(), test.site_.PublicKey()); }, -4,
       "Mirror unreachable"},
  };
  // Each fault starts from the right settings and a fresh build with a new engine and database, so
  // every fault has files to offer; the snapshot is taken after the fault is applied.
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    site_.WriteConfig(MirrorSetting(), site_.PublicKey());
    site_.Publish(NewEngineBytes(), DatabaseWithBuild(build + 1));
    fault.apply(*this);
    Files before = site_.EngineFolder();
    ProgramResult result = site_.Update();
    EXPECT_EQ(UpdateCode(result), fault.code) << result.output;
    EXPECT_TRUE(Contains(site_.UpdateLogText(), fault.reason)) << site_.UpdateLogText();
    EXPECT_EQ(site_.EngineFolder(), before);
  }
}

// Names the instances with Folder or Http suffixes.
INSTANTIATE_TEST_SUITE_P(Mirrors, UpdaterTest, testing::Values(MirrorKind::kFolder, MirrorKind::kHttp),
                         [](const testing::TestParamInfo<MirrorKind>& info) {
                           return info.param == MirrorKind::kHttp ? "Http" : "Folder";
                         });

TEST(UpdaterHttpTest, ATransferCutShortInstallsNothing) {
  UpdateSite site;
  site.Install("e7sigs.vdb", ReferenceDatabaseBytes());
  site.Publish(ReferenceEngineBytes(), DatabaseWithBuild(ReferenceDatabaseBuild() + 1));
  // The server cuts the engine in half while announcing its full length.
  MirrorServer server(site.MirrorFolder(), "libE7_fbsdx64.so");
  ASSERT_FALSE(server.url().empty());
  site.WriteConfig(server.url(), site.PublicKey());
  ProgramResult result = site.Update();
  EXPECT_LT(UpdateCode(result), 0) << result.output;
  EXPECT_TRUE(Contains(site.UpdateLogText(), "libE7_fbsdx64.so: download failed")) << site.UpdateLogText();
  // The database, newer and intact, must not be installed either: the folder keeps only the
  // reference database.
  EXPECT_EQ(site.EngineFolder(), (Files{{"e7sigs.vdb", ReferenceDatabaseBytes()}}));
}

// A manifest signed with the right key that names a path is still refused.
TEST(UpdaterProgramTest, ASignedManifestNamingAPathIsRefused) {
  UpdateSite site;
  site.Publish(ReferenceEngineBytes(), ReferenceDatabaseBytes());
  std::string manifest = ReadFile(site.MirrorFile("manifest.json"));
  // Twelve characters: the ten of e7sigs.vdb and two quotes, replaced by a path that reaches the
  // configuration.
  size_t at = manifest.find("\"e7sigs.vdb\"");
  ASSERT_NE(at, std::string::npos);
  manifest.replace(at, 12, "\"../conf/sentaur.json\"");
  ASSERT_TRUE(InitCrypto());
  std::string secret = ReadFile(site.SecretKeyFile());
  ASSERT_EQ(secret.size(), static_cast<size_t>(crypto_sign_SECRETKEYBYTES));
  unsigned char signature[crypto_sign_BYTES];
  // Signed with the mirror's own secret key, so the signature is valid and only the name check can
  // refuse it.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                       reinterpret_cast<const unsigned char*>(secret.data()));
  FILE* file = fopen(site.MirrorFile("manifest.json").c_str(), "wb");
  fwrite(manifest.data(), 1, manifest.size(), file);
  fclose(file);
  file = fopen(site.MirrorFile("manifest.json.sig").c_str(), "wb");
  fwrite(signature, 1, sizeof signature, file);
  fclose(file);
  site.WriteConfig(site.MirrorFolder(), site.PublicKey());
  std::string config = ReadFile(site.BaseFile("conf/sentaur.json"));

  ProgramResult result = site.Update();
  EXPECT_EQ(UpdateCode(result), -6) << result.output;
  EXPECT_TRUE(Contains(site.UpdateLogText(), "unknown file name")) << site.UpdateLogText();
  EXPECT_TRUE(site.EngineFolder().empty());
  // The configuration the path named must be byte for byte as before.
  EXPECT_EQ(ReadFile(site.BaseFile("conf/sentaur.json")), config);
}

TEST(UpdaterProgramTest, RefusesToStartWithoutUsableSettings) {
  struct Case {
    const char* what;
    std::function<void(UpdateSite&)> configure;
    int code;
    const char* reason;
  };
  // Codes: -2 for a missing or unreadable configuration or mirror setting, -3 for a missing or
  // malformed key.
  const Case cases[] = {
      {"no configuration", [](UpdateSite&) {}, -2, "cannot read the configuration"},
      {"configuration not JSON",
       [](UpdateSite& site) {
         std::filesystem::create_directories(site.BaseFile("conf"));
         FILE* file = fopen(site.BaseFile("conf/sentaur.json").c_str(), "wb");
         fputs("{\"srv_config\": ", file);
         fclose(file);
       },
       -2, "is not JSON"},
      {"no mirror", [](UpdateSite& site) { site.WriteConfig("", site.PublicKey()); }, -2, "mirror is missing"},
      {"another scheme", [](UpdateSite& site) { site.WriteConfig("ftp://127.0.0.1/m", site.PublicKey()); }, -2,
       "only http://, https:// or a folder"},
      {"no key", [](UpdateSite& site) { site.WriteConfig(site.MirrorFolder(), ""); }, -3, "public_key is missing"},
      {"malformed key", [](UpdateSite& site) { site.WriteConfig(site.MirrorFolder(), "c2VjcmV0"); }, -3,
       "not the base64 form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateSite site;
    // Each site has a valid mirror, so only the settings can stop the update.
    site.Publish(NewEngineBytes(), ReferenceDatabaseBytes());
    c.configure(site);
    ProgramResult result = site.Update();
    EXPECT_EQ(UpdateCode(result), c.code) << result.output;
    EXPECT_TRUE(Contains(result.output, c.reason)) << result.output;
    EXPECT_TRUE(site.EngineFolder().empty());
  }
}

TEST(UpdaterProgramTest, ReadsTheConfigurationNamedOnTheCommandLine) {
  UpdateSite site;
  site.Publish("", ReferenceDatabaseBytes());
  site.WriteConfig(site.MirrorFolder(), site.PublicKey());
  std::string elsewhere = site.BaseFile("conf/other.json");
  std::filesystem::rename(site.BaseFile("conf/sentaur.json"), elsewhere);
  // The default configuration path no longer exists, so a 4 shows -jsoncfg was read.
  ProgramResult result = site.Update({"-update", "-dontreload", "-jsoncfg", elsewhere});
  EXPECT_EQ(UpdateCode(result), 4) << result.output;
  EXPECT_EQ(EngineFiles(site), (Files{{"e7sigs.vdb", ReferenceDatabaseBytes()}}));
}

// A run that was ended midway (the service sends SIGTERM when it stops)
// leaves its temporary files; the next run deletes them and nothing else.
TEST(UpdaterProgramTest, RemovesTheTemporaryFilesOfAnEndedRun) {
  UpdateSite site;
  site.Publish("", ReferenceDatabaseBytes());
  site.WriteConfig(site.MirrorFolder(), site.PublicKey());
  site.Install(".libE7_fbsdx64.so.a1B2c3", "part of an engine");
  site.Install(".e7sigs.vdb.Zz9Yy8", "part of a database");
  site.Install(".e7sigs.vdb.keep", "not ours");
  site.Install(".manifest.serial.Qq1Ww2", "12");
  ProgramResult result = site.Update();
  EXPECT_EQ(UpdateCode(result), 4) << result.output;
  EXPECT_EQ(EngineFiles(site),
            (Files{{"e7sigs.vdb", ReferenceDatabaseBytes()}, {".e7sigs.vdb.keep", "not ours"}}));
}

// The database is put in place before the library. When the library's
// rename fails after that, the exit code says that the database was
// replaced (the service then runs the updater again at once, and that run
// tries the library again), not that nothing was.
TEST(UpdaterProgramTest, ALibraryThatCannotBePutInPlaceAfterTheDatabaseReportsTheDatabase) {
  UpdateSite site;
  site.Install("e7sigs.vdb", ReferenceDatabaseBytes());
  // A folder where the library belongs: a file cannot be renamed over it.
  std::filesystem::create_directories(site.BaseFile("quorvae7/libE7_fbsdx64.so/in-the-way"));
  uint32_t build = ReferenceDatabaseBuild() + 1;
  site.Publish(ReferenceEngineBytes(), DatabaseWithBuild(build));
  site.WriteConfig(site.MirrorFolder(), site.PublicKey());

  ProgramResult result = site.Update();
  // The engine is offered too, but only the database made it, so the code is the database's 4.
  EXPECT_EQ(UpdateCode(result), 4) << result.output;
  ExpectInOrder(result.output, {"e7sigs.vdb: installed", "libE7_fbsdx64.so: cannot put the download in place",
                                "Update incomplete", "Update ended with 4"});
  EXPECT_EQ(ReadFile(site.BaseFile("quorvae7/e7sigs.vdb")), DatabaseWithBuild(build));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(site.BaseFile("quorvae7"))) {
    names.insert(entry.path().filename().string());
  }
  // No temporary file is left, and the serial record is still written.
  EXPECT_EQ(names, (std::set<std::string>{"e7sigs.vdb", "libE7_fbsdx64.so", kSerialRecord}));

  // With the folder gone, the next run installs the library and reports 3.
  std::filesystem::remove_all(site.BaseFile("quorvae7/libE7_fbsdx64.so"));
  result = site.Update();
  EXPECT_EQ(UpdateCode(result), 3) << result.output;
  EXPECT_EQ(EngineFiles(site), Installed(ReferenceEngineBytes(), DatabaseWithBuild(build)));
}

TEST(UpdaterProgramTest, CommandLineWithoutUpdateShowsTheUsage) {
  UpdateSite site;
  site.Publish("", ReferenceDatabaseBytes());
  site.WriteConfig(site.MirrorFolder(), site.PublicKey());
  // No arguments, only -dontreload, or an extra argument after -update each give -1 and the usage
  // line, and install nothing.
  for (const auto& arguments : {std::vector<std::string>{}, {"-dontreload"}, {"-update", "extra"}}) {
    ProgramResult result = site.Update(arguments);
    EXPECT_EQ(UpdateCode(result), -1) << result.output;
    EXPECT_TRUE(Contains(result.output, "usage: sentupd_fbsdx64 -update")) << result.output;
  }
  EXPECT_TRUE(site.EngineFolder().empty());
}

// Without -dontreload a replaced file is followed by the service's own
// reload command, whose answer is logged; with it, no reload is asked for.
TEST(UpdaterProgramTest, AsksTheServiceToReloadUnlessToldNotTo) {
  UpdateSite site;
  site.WriteConfig(site.MirrorFolder(), site.PublicKey());
  site.Publish("", ReferenceDatabaseBytes());
  // The folder starts empty, so publishing the database gives a replaced file and code 4 without a
  // reload request.
  ProgramResult quiet = site.Update({"-update", "-dontreload"});
  EXPECT_EQ(UpdateCode(quiet), 4) << quiet.output;
  EXPECT_FALSE(Contains(quiet.output, "Reload request")) << quiet.output;

  // A newer build gives a second replacement, this time without -dontreload.
  site.Publish("", DatabaseWithBuild(ReferenceDatabaseBuild() + 1));
  ProgramResult result = site.Update({"-update"});
  EXPECT_EQ(UpdateCode(result), 4) << result.output;
  EXPECT_TRUE(Contains(result.output, "Reload request")) << result.output;
  EXPECT_FALSE(Contains(result.output, "not sent")) << result.output;

  // Nothing changed, so no reload is asked for even without -dontreload.
  ProgramResult nothing = site.Update({"-update"});
  EXPECT_EQ(UpdateCode(nothing), 0) << nothing.output;
  EXPECT_FALSE(Contains(nothing.output, "Reload request")) << nothing.output;
}

}  // namespace
