// An update site for whole-program tests of the updater: a temporary base
// folder with copies of the staged programs (<tmp>/base/bin/sentupd_fbsdx64
// and sentaur), its engine folder and configuration, a signing key made by
// mkmirror, a release folder that mkmirror builds the mirror (<tmp>/mirror)
// from, and an HTTP server for that mirror on 127.0.0.1.
#ifndef SENTAUR_TESTS_UPDATER_UPDATE_SITE_H_
#define SENTAUR_TESTS_UPDATER_UPDATE_SITE_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/common/run_program.h"

// The staged reference engine and database, and variants that differ from
// them: the engine with bytes appended (it still loads), the database with
// another build number in its header (still valid: the checksum covers only
// what follows the header).
std::string ReferenceEngineBytes();
std::string ReferenceDatabaseBytes();
std::string NewEngineBytes();
std::string DatabaseWithBuild(uint32_t build);
uint32_t ReferenceDatabaseBuild();

// The updater's exit status read as the service reads it (a signed byte).
inline int UpdateCode(const ProgramResult& result) { return static_cast<int8_t>(result.status); }

class UpdateSite {
 public:
  UpdateSite();

  std::string BaseFile(const std::string& relative) const { return folder_.path() + "/base/" + relative; }
  std::string MirrorFile(const std::string& relative) const { return folder_.path() + "/mirror/" + relative; }
  std::string MirrorFolder() const { return folder_.path() + "/mirror"; }
  std::string SecretKeyFile() const { return folder_.path() + "/keys/mirror.key"; }
  const std::string& PublicKey() const { return publicKey_; }
  // A second key pair's public key: one that did not sign the mirror.
  std::string OtherPublicKey();

  // Publishes the given files (empty: not offered) with mkmirror build.
  void Publish(const std::string& engine, const std::string& database);
  // Puts a file into the base folder's engine folder.
  void Install(const std::string& name, const std::string& bytes);

  // Writes conf/sentaur.json: port 8080, the global log in log/ with debug
  // lines, and an autoupdate object with the given mirror and key (omitted
  // when empty) and the updater log in updlog/.
  void WriteConfig(const std::string& mirror, const std::string& key, bool autoupdate = false);

  // Runs the updater with the arguments (default: -update -dontreload).
  ProgramResult Update(const std::vector<std::string>& arguments = {"-update", "-dontreload"});
  // Runs the service program with the arguments, in UTC.
  ProgramResult Service(const std::vector<std::string>& arguments);

  // Name -> content of every entry in the engine folder.
  std::map<std::string, std::string> EngineFolder() const;
  // The updater's log files and the service's log.
  std::string UpdateLogText() const;
  std::string ServiceLogText() const;

 private:
  TempFolder folder_;
  std::string publicKey_;
  int otherKeys_ = 0;
};

// A mirror folder served over HTTP by python3 on 127.0.0.1 (a free port the
// server binds itself). The named file, when given, is served cut in half
// after announcing its full length: a truncated download.
class MirrorServer {
 public:
  explicit MirrorServer(const std::string& folder, const std::string& truncated = "");
  ~MirrorServer();
  MirrorServer(const MirrorServer&) = delete;
  MirrorServer& operator=(const MirrorServer&) = delete;
  // "http://127.0.0.1:<port>/", or "" when the server did not start.
  const std::string& url() const { return url_; }

 private:
  TempFolder scratch_;
  pid_t pid_ = -1;
  std::string url_;
};

bool Contains(const std::string& text, const std::string& piece);

#endif  // SENTAUR_TESTS_UPDATER_UPDATE_SITE_H_
