// vdbtool: builds a signature database of the reference engine from its
// text source (format in tools/engine/vdb_writer.h).
//
//   vdbtool SOURCE OUTPUT
//
// The database is written to OUTPUT.tmp, checked by parsing it back, and
// renamed to OUTPUT; on any failure the partial file is deleted, the old
// OUTPUT is kept and the exit status is 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: vdbtool SOURCE OUTPUT\n");
    return 1;
  }
  std::string text;
  if (!ReadText(argv[1], &text)) {
    fprintf(stderr, "vdbtool: cannot read %s\n", argv[1]);
    return 1;
  }
  VdbSource source;
  std::string error;
  if (!ParseVdbSource(text, &source, &error)) {
    fprintf(stderr, "vdbtool: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::string bytes = EncodeVdb(source);
  VdbDatabase database;
  VdbStatus status = ParseVdb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &database);
  if (status != kVdbOk) {
    fprintf(stderr, "vdbtool: %s: the database would be %s\n", argv[1], VdbStatusText(status));
    return 1;
  }
  FreeVdb(&database);
  if (!WriteFileAtomically(argv[2], bytes)) {
    fprintf(stderr, "vdbtool: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
