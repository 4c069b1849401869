/*
 * Reads one named file of a mirror, over HTTP(S) with libcurl or from a local folder, handing its
 * bytes to a Sink piece by piece under a byte limit. Fetch builds the location with Where and
 * picks the path by isHttp_; FetchText is Fetch with a sink that appends to a string. Both paths
 * stop with kTooLarge when the next piece would pass the limit and with kRejected when the sink
 * returns false, setting *error on every failure. libcurl's global set-up runs once, at the first
 * HTTP fetch.
 */
#include "tools/updater/mirror.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;

// One transfer's state, shared with libcurl's write callback.
struct Transfer {
  const Mirror::Sink* sink;
  uint64_t limit;
  // Receive never lets received exceed limit, so limit - received never wraps.
  uint64_t received = 0;
  bool tooLarge = false;
  bool rejected = false;
};

// libcurl's write callback; returning anything but the byte count aborts the transfer with a write
// error.
size_t Receive(char* data, size_t size, size_t count, void* context) {
  Transfer* transfer = static_cast<Transfer*>(context);
  size_t bytes = size * count;
  // Comparing with the room left, rather than received + bytes with limit, cannot overflow. Limit
  // 100, received 90, a 20-byte piece: 20 > 10, refused before the sink sees it.
  if (bytes > transfer->limit - transfer->received) {
    transfer->tooLarge = true;
    return 0;
  }
  transfer->received += bytes;
  if (!(*transfer->sink)(reinterpret_cast<const uint8_t*>(data), bytes)) {
    transfer->rejected = true;
    return 0;
  }
  return bytes;
}

bool CurlReady() {
  // A function-local static is set up once; a failed set-up is remembered and not retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::string TooLargeText(uint64_t limit) { return "larger than the expected " + std::to_string(limit) + " bytes"; }

}  // namespace

Mirror::Mirror(std::string location, bool isHttp, uint32_t timeoutSeconds)
    : location_(std::move(location)), isHttp_(isHttp), timeoutSeconds_(timeoutSeconds) {}

std::string Mirror::Where(const char* name) const {
  if (!location_.empty() && location_.back() == '/') return location_ + name;
  return location_ + "/" + name;
}

FetchStatus Mirror::Fetch(const char* name, uint64_t limit, const Sink& sink, std::string* error) const {
  return isHttp_ ? FetchHttp(Where(name), limit, sink, error) : FetchFolder(Where(name), limit, sink, error);
}

FetchStatus Mirror::FetchText(const char* name, size_t limit, std::string* text, std::string* error) const {
  text->clear();
  Sink append = [text](const uint8_t* data, size_t size) {
    text->append(reinterpret_cast<const char*>(data), size);
    return true;
  };
  return Fetch(name, limit, append, error);
}

FetchStatus Mirror::FetchHttp(const std::string& url, uint64_t limit, const Sink& sink, std::string* error) const {
  if (!CurlReady()) {
    *error = "libcurl cannot be set up";
    return FetchStatus::kUnreachable;
  }
  // The handle is cleaned up on every return path.
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    *error = "libcurl cannot be set up";
    return FetchStatus::kUnreachable;
  }
  Transfer transfer{&sink, limit};
  char curlError[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Both the first URL and every redirect are held to http and https.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Makes an HTTP status of 400 or more a failed transfer instead of a body handed to the sink.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  // libcurl uses no signals, which a single-threaded program with time-outs needs.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds_));
  // libcurl refuses a file whose announced length passes the limit before any body arrives;
  // Receive covers files with no announced length.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Receive);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, curlError);
  CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_OK) return FetchStatus::kOk;
  // An error page may be refused for its length before its status is seen.
  long httpStatus = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &httpStatus);
  if (httpStatus >= 400) {
    *error = url + ": HTTP status " + std::to_string(httpStatus);
    return FetchStatus::kUnreachable;
  }
  // Either Receive hit the limit or libcurl refused the announced length.
  if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    *error = url + ": " + TooLargeText(limit);
    return FetchStatus::kTooLarge;
  }
  if (transfer.rejected) {
    *error = url + ": the download cannot be stored";
    return FetchStatus::kRejected;
  }
  *error = url + ": " + (curlError[0] != 0 ? curlError : curl_easy_strerror(result));
  return FetchStatus::kUnreachable;
}

FetchStatus Mirror::FetchFolder(const std::string& path, uint64_t limit, const Sink& sink,
                                std::string* error) const {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer; fstat then refuses anything not a
  // regular file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = path + ": " + (fd < 0 ? strerror(errno) : "not a regular file");
    if (fd >= 0) close(fd);
    return FetchStatus::kUnreachable;
  }
  uint64_t received = 0;
  uint8_t buffer[65536];
  FetchStatus status = FetchStatus::kOk;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + strerror(errno);
      status = FetchStatus::kUnreachable;
      break;
    }
    if (n == 0) break;
    size_t bytes = static_cast<size_t>(n);
    // The same room check as Receive, so a file growing past the limit while it is read is still
    // stopped.
    if (bytes > limit - received) {
      *error = path + ": " + TooLargeText(limit);
      status = FetchStatus::kTooLarge;
      break;
    }
    received += bytes;
    if (!sink(buffer, bytes)) {
      *error = path + ": the copy cannot be stored";
      status = FetchStatus::kRejected;
      break;
    }
  }
  close(fd);
  return status;
}
