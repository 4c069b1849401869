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
//   vdbtool list DATABASE
//     Prints the database's header and its signatures in the source's form,
//     and whether the stored matcher beside it belongs to it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/engine/sig_matcher.h"
#include "tools/engine/vdb_format.h"
#include "tools/engine/vdb_writer.h"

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
  fprintf(stderr, "usage: vdbtool build SOURCE OUTPUT\n       vdbtool list DATABASE\n");
  return 1;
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
  std::string bytes = EncodeVdb(source);
  VdbDatabase database;
  VdbStatus status = ParseVdb(Bytes(bytes), bytes.size(), &database);
  if (status != kVdbOk) {
    fprintf(stderr, "vdbtool: %s: the database would be %s\n", sourcePath, VdbStatusText(status));
    return 1;
  }
  std::unique_ptr<SignatureMatcher> matcher;
  E7Code code = SignatureMatcher::Compile(database, &matcher);
  std::string stored;
  bool storable = code == kE7Ok && matcher->Store(&stored);
  matcher.reset();
  FreeVdb(&database);
  if (!storable) {
    fprintf(stderr, "vdbtool: %s: the signatures cannot be compiled (code %d)\n", sourcePath, code);
    return 1;
  }
  // The matcher first: until the database is replaced it belongs to none,
  // and the engine compiles for the old database as it would without it.
  std::string matcherPath = outputPath + kStoredMatcherSuffix;
  if (!WriteFileAtomically(matcherPath, stored)) {
    fprintf(stderr, "vdbtool: cannot write %s\n", matcherPath.c_str());
    return 1;
  }
  if (!WriteFileAtomically(outputPath, bytes)) {
    fprintf(stderr, "vdbtool: cannot write %s\n", outputPath.c_str());
    return 1;
  }
  return 0;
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
  return Usage();
}
