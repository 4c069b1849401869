// Fuzzes the legacy configuration reader: arbitrary bytes as the content of
// a configuration file, read through a file stream into a tree, then every
// key of the conversion looked up and every value reader applied.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "config/legacy_config.h"
#include "support/stream.h"

namespace {

std::string g_file;

void RemoveFile() { unlink(g_file.c_str()); }

const char* const kPaths[] = {"tmppath",
                              "ignore100cont",
                              "scanner/fastdiff/enable",
                              "scanner/fastdiff/server",
                              "usesigqa",
                              "scanner/num_threads",
                              "http_server/listen",
                              "clamd_server/listen",
                              "log/log_global/path",
                              "log/log_scan/path",
                              "log/log_debug/enable",
                              "autoupdate/enableautoupdate"};
const char* const kFlatKeys[] = {"log/log_global/maxsize", "log/log_global/maxdirsize", "log/log_scan/maxsize",
                                 "log/log_scan/maxdirsize"};

void ReadEveryWay(const char* value) {
  if (value == nullptr) return;
  ReadYesNo(value, true);
  ReadCount(value, 10);
  ReadSize(value);
  ReadListenAddress(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A memory file system when there is one: rewriting a file on a disk file
  // system thousands of times a second waits for the disk.
  char pattern[] = "/dev/shm/legacy_config_fuzz.XXXXXX";
  char fallback[] = "/tmp/legacy_config_fuzz.XXXXXX";
  int fd = mkstemp(pattern);
  g_file = pattern;
  if (fd < 0) {
    fd = mkstemp(fallback);
    g_file = fallback;
  }
  if (fd < 0) abort();
  close(fd);
  atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = open(g_file.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) abort();
  if (write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);

  streams::handle file;
  if (!file.Open(streams::handle::kReadOnly, g_file.c_str())) abort();
  CCfgTree tree;
  ParseConfig(tree, file);
  for (const char* path : kPaths) ReadEveryWay(LookupPath(tree, path));
  for (const char* key : kFlatKeys) ReadEveryWay(LookupKey(tree, key));

  // The input itself as a path, a key and a value.
  std::string text(reinterpret_cast<const char*>(data), size);
  ReadEveryWay(LookupPath(tree, text.c_str()));
  ReadEveryWay(LookupKey(tree, text.c_str()));
  ReadEveryWay(text.c_str());
  return 0;
}
