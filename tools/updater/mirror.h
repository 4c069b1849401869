// Reading files from an update mirror: over HTTP or HTTPS through libcurl,
// or directly from a local folder.
//
// HTTP(S): the server's certificate is verified (libcurl's defaults),
// redirects are followed only to http:// and https:// (at most 5), an HTTP
// status of 400 or more is a failure, connecting may take 30 seconds and a
// whole transfer the configured time-out. A local folder: the file must be
// a regular file.
//
// Every read has a size limit: a file that turns out larger is refused as
// soon as that shows (from an announced length, or once the bytes pass the
// limit), so a hostile mirror cannot fill the disk or the memory.
//
// Thread safety: a Mirror is used by one thread. CURL's global set-up is
// done once by the first Mirror (the updater is single-threaded).
#ifndef SENTAUR_TOOLS_UPDATER_MIRROR_H_
#define SENTAUR_TOOLS_UPDATER_MIRROR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

enum class FetchStatus {
  kOk,
  kTooLarge,     // more bytes than the limit
  kUnreachable,  // no connection, an HTTP error, a missing or unreadable file
  kRejected,     // the sink refused the bytes (for example a failed write)
};

class Mirror {
 public:
  // location: a URL when isHttp, else an absolute folder.
  Mirror(std::string location, bool isHttp, uint32_t timeoutSeconds);

  // Receives the bytes of a file piece by piece; false stops the read.
  using Sink = std::function<bool(const uint8_t* data, size_t size)>;

  // Reads the named file of the mirror into sink, at most limit bytes. On
  // failure *error tells why, in one line.
  FetchStatus Fetch(const char* name, uint64_t limit, const Sink& sink, std::string* error) const;

  // Reads the named file whole into *text.
  FetchStatus FetchText(const char* name, size_t limit, std::string* text, std::string* error) const;

  // Where the named file is read from (for log lines).
  std::string Where(const char* name) const;

 private:
  FetchStatus FetchHttp(const std::string& url, uint64_t limit, const Sink& sink, std::string* error) const;
  FetchStatus FetchFolder(const std::string& path, uint64_t limit, const Sink& sink, std::string* error) const;

  std::string location_;
  bool isHttp_;
  uint32_t timeoutSeconds_;
};

#endif  // SENTAUR_TOOLS_UPDATER_MIRROR_H_
