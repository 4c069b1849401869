// vdbtool: builds and shows signature databases of the reference engine.
//
//   vdbtool build SOURCE OUTPUT
//     Reads the text source (format in tools/engine/vdb_writer.h), writes
//     the database to OUTPUT and its compiled matcher to OUTPUT.matcher
//     (tools/engine/sig_matcher.h), so the engine need not compile the
//     signatures when it loads them. Each file is written to a temporary
//     name, checked and renamed; on any failure the partial file is
//     deleted, the old file is kept and the exit status is 1. A source
//     without hash signatures gives a database of format version 1.
//   vdbtool import OUTPUT INPUT...
//     Reads the signature files and containers kept for clamd (files or
//     folders; tools/vdbtool/clamav_import.h says what is taken and what is
//     skipped) and writes their database and its matcher as build does. It
//     prints what it read, then one line per kind taken or skipped with its
//     count. Signatures the matcher cannot compile are left out and counted.
//     A damaged container or an input that cannot be read ends it with
//     status 1 and nothing written.
//   vdbtool list DATABASE
//     Prints the database's header and its signatures in the source's form,
//     and whether the stored matcher beside it belongs to it.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/engine/sig_matcher.h"
#include "tools/engine/vdb_format.h"
#include "tools/engine/vdb_writer.h"
#include "tools/vdbtool/clamav_import.h"

namespace {

bool ReadText(const char* path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  *text = content.str();
  return !file.bad();
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes bytes to path through a temporary file and a rename.
bool WriteFileAtomically(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = WriteAll(fd, bytes);
  bool closed = close(fd) == 0;
  if (written && closed && rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

int Usage() {
  fprintf(stderr,
          "usage: vdbtool build SOURCE OUTPUT\n       vdbtool import OUTPUT INPUT...\n"
          "       vdbtool list DATABASE\n");
  return 1;
}

// The database bytes of source and its stored matcher; false with the
// reason in *error.
bool MakeDatabase(const VdbSource& source, std::string* bytes, std::string* stored, std::string* error) {
  *bytes = EncodeVdb(source);
  VdbDatabase database;
  VdbStatus status = ParseVdb(Bytes(*bytes), bytes->size(), &database);
  if (status != kVdbOk) {
    *error = std::string("the database would be ") + VdbStatusText(status);
    return false;
  }
  std::unique_ptr<SignatureMatcher> matcher;
  E7Code code = SignatureMatcher::Compile(database, &matcher);
  bool storable = code == kE7Ok && matcher->Store(stored);
  matcher.reset();
  FreeVdb(&database);
  if (!storable) *error = "the signatures cannot be compiled (code " + std::to_string(code) + ")";
  return storable;
}

// Writes the database and its matcher beside it.
bool WriteDatabase(const std::string& outputPath, const std::string& bytes, const std::string& stored) {
  // The matcher first: until the database is replaced it belongs to none,
  // and the engine compiles for the old database as it would without it.
  std::string matcherPath = outputPath + kStoredMatcherSuffix;
  if (!WriteFileAtomically(matcherPath, stored)) {
    fprintf(stderr, "vdbtool: cannot write %s\n", matcherPath.c_str());
    return false;
  }
  if (!WriteFileAtomically(outputPath, bytes)) {
    fprintf(stderr, "vdbtool: cannot write %s\n", outputPath.c_str());
    return false;
  }
  return true;
}

int Build(const char* sourcePath, const std::string& outputPath) {
  std::string text;
  if (!ReadText(sourcePath, &text)) {
    fprintf(stderr, "vdbtool: cannot read %s\n", sourcePath);
    return 1;
  }
  VdbSource source;
  std::string error;
  if (!ParseVdbSource(text, &source, &error)) {
    fprintf(stderr, "vdbtool: %s: %s\n", sourcePath, error.c_str());
    return 1;
  }
  std::string bytes, stored;
  if (!MakeDatabase(source, &bytes, &stored, &error)) {
    fprintf(stderr, "vdbtool: %s: %s\n", sourcePath, error.c_str());
    return 1;
  }
  return WriteDatabase(outputPath, bytes, stored) ? 0 : 1;
}

// Leaves out the pattern signatures the matcher refuses on their own; for
// when it refuses them all together.
void DropUncompilable(VdbSource* source, ImportReport* report) {
  std::string bytes, stored, error;
  std::vector<VdbEntry> kept;
  for (VdbEntry& entry : source->entries) {
    VdbSource alone = *source;
    alone.entries = {entry};
    if (entry.kind == kVdbPattern && !MakeDatabase(alone, &bytes, &stored, &error)) {
      ++report->skipped["body signatures the matcher cannot compile"];
      --report->taken["body signatures (.ndb/.ndu)"];
      continue;
    }
    kept.push_back(std::move(entry));
  }
  source->entries = std::move(kept);
}

int Import(const std::string& outputPath, const std::vector<std::string>& inputs) {
  ClamavImporter importer;
  std::string error;
  for (const std::string& input : inputs) {
    if (!importer.AddPath(input, &error)) {
      fprintf(stderr, "vdbtool: %s\n", error.c_str());
      return 1;
    }
  }
  VdbSource source;
  ImportReport report;
  importer.Finish(static_cast<int64_t>(time(nullptr)), &source, &report);
  std::string bytes, stored;
  bool made = MakeDatabase(source, &bytes, &stored, &error);
  if (!made) {
    DropUncompilable(&source, &report);
    made = MakeDatabase(source, &bytes, &stored, &error);
  }
  for (const std::string& note : report.notes) printf("%s\n", note.c_str());
  for (const auto& [kind, count] : report.taken) printf("took %" PRIu64 " %s\n", count, kind.c_str());
  for (const auto& [kind, count] : report.skipped) printf("skipped %" PRIu64 " %s\n", count, kind.c_str());
  if (!made) {
    fprintf(stderr, "vdbtool: %s\n", error.c_str());
    return 1;
  }
  if (!WriteDatabase(outputPath, bytes, stored)) return 1;
  printf("wrote %s: %zu signatures, build %" PRIu32 "\n", outputPath.c_str(), source.entries.size(), source.build);
  return fflush(stdout) == 0 ? 0 : 1;
}

int List(const std::string& path) {
  std::string bytes;
  if (!ReadText(path.c_str(), &bytes)) {
    fprintf(stderr, "vdbtool: cannot read %s\n", path.c_str());
    return 1;
  }
  VdbDatabase database;
  VdbStatus status = ParseVdb(Bytes(bytes), bytes.size(), &database);
  if (status != kVdbOk) {
    fprintf(stderr, "vdbtool: %s: %s\n", path.c_str(), VdbStatusText(status));
    return 1;
  }
  std::string listing = ListVdb(database);
  std::string stored;
  const char* matcherState = "none";
  if (ReadText((path + kStoredMatcherSuffix).c_str(), &stored)) {
    std::unique_ptr<SignatureMatcher> matcher;
    matcherState = SignatureMatcher::Load(database, Bytes(stored), stored.size(), &matcher)
                       ? "stored, made for this database"
                       : "stored, refused (another database, damaged, or made elsewhere)";
  }
  FreeVdb(&database);
  fwrite(listing.data(), 1, listing.size(), stdout);
  printf("matcher: %s\n", matcherState);
  return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "build") == 0) return Build(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "list") == 0) return List(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "import") == 0) return Import(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  return Usage();
}
