// Turning the signature files operators keep for clamd into a database of
// the reference engine (tools/engine/vdb_writer.h's VdbSource).
//
// Taken:
//   .hdb .hsb .hdu .hsu  hash:size:name[:level[:level]] with an MD5, SHA-1 or
//                        SHA-256 of the whole content, size or '*'
//   .fp .sfp             the same form: allow entries (a content they match
//                        is never detected)
//   .ndb .ndu            name:target:offset:pattern[:level[:level]] body
//                        signatures (tools/engine/body_pattern.h) for the
//                        targets told by magic, offsets '*', n, n,m, EOF-n
//   .ign .ign2           names never to take: "name", "name:md5-of-line" or
//                        "file:line:name"; read before everything else, from
//                        every input
//   .cvd .cld .cud       containers (tools/vdbtool/cvd_container.h) of such
//                        files; a folder holding any of these
// Everything else is skipped and counted by kind: PE section and import
// hashes, logical signatures (those with regular expressions apart),
// container metadata, bytecode, phishing lists, rule files, the other
// formats, lines whose target type, offset or pattern syntax the engine
// cannot decide, lines for another functionality level than 216 (the one
// whose files these are read as), names the database cannot hold (blanks,
// more than 63 characters), and malformed lines (each named in a note, up
// to five a file). A malformed line skips that line only.
//
// The database's build and date are those of the newest container read
// (its version and build time); without containers, the time of the import
// (the build is its Unix time, so that every import differs).
// Names are kept as written.
//
// Thread safety: an importer is used by one thread at a time.
#ifndef SENTAUR_TOOLS_VDBTOOL_CLAMAV_IMPORT_H_
#define SENTAUR_TOOLS_VDBTOOL_CLAMAV_IMPORT_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/engine/vdb_writer.h"

// What an import took and skipped. Keys are the kinds as printed.
struct ImportReport {
  std::map<std::string, uint64_t> taken;
  std::map<std::string, uint64_t> skipped;
  std::vector<std::string> notes;  // containers read, malformed lines
};

class ClamavImporter {
 public:
  // Adds a file or every file of a folder (not its subfolders). False with
  // *error when it cannot be read or is a damaged container.
  bool AddPath(const std::string& path, std::string* error);

  // Adds one file's bytes; name (its last path component) tells its kind.
  bool AddFile(const std::string& name, const std::string& bytes, std::string* error);

  // Reads every file added into source and report. now is the time of the
  // import, in Unix seconds.
  void Finish(int64_t now, VdbSource* source, ImportReport* report);

  // The extension of name that selects its kind: lowercase, without the dot.
  static std::string KindOf(const std::string& name);

 private:
  struct File {
    std::string name;
    std::string bytes;
    std::string container;  // the container it came from, or empty
  };
  struct Container {
    uint32_t version;
    int64_t buildTime;
    bool hasBuildTime;
  };

  void ReadIgnoreFile(const File& file, ImportReport* report);
  void ReadFile(const File& file, VdbSource* source, ImportReport* report);
  bool ReadLine(const File& file, const std::string& kind, const std::string& line, VdbEntry* entry,
                std::string* skip, std::string* malformed) const;
  bool Ignored(const std::string& name, const std::string& line) const;

  std::vector<File> files_;
  std::map<std::string, Container> containers_;  // by name without extension
  std::vector<std::string> notes_;
  std::set<std::string> ignoredNames_;
  std::map<std::string, std::set<std::string>> ignoredLines_;  // name: MD5s of lines
};

#endif  // SENTAUR_TOOLS_VDBTOOL_CLAMAV_IMPORT_H_
