// HTTP/1.x requests read from a connection's bytes, and what to do with them.
//
// HttpRequestParser takes the bytes of one connection as they arrive, in
// pieces of any size, and reports the requests on it one after the other
// (pipelined requests in one buffer included). The syntax is checked by
// libhttp-parser; this component adds the bounds, the fields the service
// reads, and stops at the two points where the caller must decide before the
// parse may go on:
//   - kHead: the request head is complete and head() describes it. No byte of
//     the body has been consumed, so the caller can still answer 413 or 404
//     without reading it, or send "100 Continue" first (see PlanRequest).
//   - kMessageEnd: the body is complete. The next call starts the next
//     request on the connection; the caller answers this one first, so
//     responses go out in the order of the requests.
// Between the two, the body is handed to the sink given at construction, in
// order and de-chunked, in pieces that point into the caller's buffer (the
// parser copies no body byte and keeps none). The parser's own memory is the
// head's fields, bounded by kMaxHeadBytes.
//
// Feed consumes a prefix of the bytes it is given and says how many. The
// caller keeps the rest and gives it again, followed by whatever arrived
// since, at the next call; it calls Feed until it answers kNeedMore (which
// means every byte was consumed), then waits for input. A call with no bytes
// answers kNeedMore (kError after a failure).
//
// Bounds and errors. The head (request line, header lines and the blank line
// that ends them, and any empty lines before the request line) may take at
// most kMaxHeadBytes; past that the parse fails with kHeadTooLarge (431).
// A body past limits.maxBody fails with kBodyTooLarge (413) as soon as that
// shows: body bytes are counted as they arrive, and a chunk whose declared
// size passes the limit fails at its size line. A sink that answers false
// fails the parse with kSinkFailed (500), a version other than HTTP/1.x with
// kVersion (505). kMalformed (400) covers the rest: anything the library
// rejects (among them, against request smuggling, Content-Length together
// with chunked coding, a repeated Content-Length, and a transfer coding other
// than a final "chunked"), a blank before a header's colon, a second
// Content-Type, and a multipart/form-data Content-Type without a usable
// boundary. A failure is final: every later call answers kError and consumes
// nothing; the caller answers ErrorStatus(error()) if it can and closes the
// connection. The trailer lines of a chunked body are read and dropped
// (bounded by the library's own limit of 80 KiB).
//
// Keep-alive follows HTTP/1.1: a 1.1 request keeps the connection unless it
// says "Connection: close", a 1.0 request closes it unless it says
// "Connection: keep-alive". A request that asks for a protocol upgrade (or
// CONNECT) closes it too: the service speaks HTTP only, and what follows such
// a head is not HTTP. After a request that closes the connection the parser
// accepts no further bytes (kMalformed).
//
// Thread safety: an HttpRequestParser belongs to one connection and is used
// by one thread at a time. The free functions are pure.
#ifndef SENTAUR_FRONTEND_HTTP_REQUEST_H_
#define SENTAUR_FRONTEND_HTTP_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct http_parser;

// The largest request head accepted, in bytes.
constexpr size_t kMaxHeadBytes = 16384;

// What the service needs to know of a request, complete at kHead.
struct HttpRequestHead {
  std::string method;      // as sent: "GET", "POST", ...
  std::string target;      // the request target as sent
  std::string path;        // its path, without query; "" when it has none
  int versionMinor = 1;    // HTTP/1.<versionMinor>
  bool hasContentLength = false;
  uint64_t contentLength = 0;  // declared length; 0 unless hasContentLength
  bool chunked = false;        // Transfer-Encoding: chunked
  bool expectContinue = false; // Expect: 100-continue
  std::string contentType;     // media type in lower case, without parameters
  std::string boundary;        // multipart boundary; "" unless multipart/form-data
  bool keepAlive = true;       // the connection stays open after the response

  // True when a body follows the head (a declared length above 0, or chunked).
  bool HasBody() const { return chunked || contentLength > 0; }
};

enum class HttpError {
  kNone,
  kMalformed,      // 400
  kHeadTooLarge,   // 431
  kBodyTooLarge,   // 413
  kVersion,        // 505
  kSinkFailed,     // 500
};

// The status that answers a failed parse.
int ErrorStatus(HttpError error);

struct HttpLimits {
  uint64_t maxBody = 104857600;     // largest body accepted, in bytes
  bool ignoreContinue = false;      // never send "100 Continue"
};

class HttpRequestParser {
 public:
  enum class Event { kNeedMore, kHead, kMessageEnd, kError };
  struct Result {
    Event event;
    size_t consumed;  // bytes of the input used; the rest is to be given again
  };
  // Takes one piece of the body; false stops the parse with kSinkFailed.
  using BodySink = std::function<bool(const char* data, size_t size)>;

  HttpRequestParser(const HttpLimits& limits, BodySink sink);
  ~HttpRequestParser();
  HttpRequestParser(const HttpRequestParser&) = delete;
  HttpRequestParser& operator=(const HttpRequestParser&) = delete;

  Result Feed(const char* data, size_t size);

  // The current request's head; valid from kHead until the next request starts.
  const HttpRequestHead& head() const { return head_; }
  // Body bytes handed to the sink for the current request.
  uint64_t bodyBytes() const { return bodyBytes_; }
  HttpError error() const { return error_; }
  // True when no byte of a next request has been consumed: a connection that
  // ends now ends cleanly, between requests.
  bool idle() const { return phase_ == Phase::kHead && headBytes_ == 0; }

 private:
  enum class Phase { kHead, kBody, kError };

  static int OnMessageBegin(http_parser* parser);
  static int OnUrl(http_parser* parser, const char* at, size_t length);
  static int OnHeaderField(http_parser* parser, const char* at, size_t length);
  static int OnHeaderValue(http_parser* parser, const char* at, size_t length);
  static int OnHeadersComplete(http_parser* parser);
  static int OnChunkHeader(http_parser* parser);
  static int OnBody(http_parser* parser, const char* at, size_t length);
  static int OnMessageComplete(http_parser* parser);

  bool FinishHeader();
  bool ReadHeader();
  bool FinishHead();
  Result Fail(HttpError error, size_t consumed);

  HttpLimits limits_;
  BodySink sink_;
  std::unique_ptr<http_parser> parser_;
  Phase phase_ = Phase::kHead;
  HttpError error_ = HttpError::kNone;
  // Set by the callbacks during one execution of the library.
  HttpError callbackError_ = HttpError::kNone;
  bool headDone_ = false;
  bool messageDone_ = false;
  size_t headBytes_ = 0;
  uint64_t bodyBytes_ = 0;
  HttpRequestHead head_;
  // The header line being read: name and value arrive in pieces.
  std::string field_;
  std::string value_;
  bool inValue_ = false;
  bool sawContentType_ = false;
  // The last request closed the connection: no further request may follow.
  bool closed_ = false;
};

// A Content-Type value split into its media type (lower case) and, for
// multipart/form-data, its boundary parameter (quoted or not). False when
// the value is malformed or a multipart/form-data type has no boundary of 1
// to 70 characters of the set multipart bodies allow.
bool ParseContentType(std::string_view value, std::string* mediaType, std::string* boundary);

// The service's endpoints.
enum class HttpEndpoint { kNone, kScan, kVersion, kHealth, kReload, kMetrics };

struct HttpRoute {
  HttpEndpoint endpoint;  // kNone unless status is 200
  int status;             // 200, 404 (unknown path) or 405 (method not allowed)
  const char* allow;      // for 405: the methods the path takes, as the Allow header; else null
};

// Routing by method and path alone: POST or PUT /scan, GET /version,
// GET /health, POST /reload, GET /metrics (HEAD wherever GET is). Paths are
// compared exactly, as sent (no decoding, no trailing slash).
HttpRoute RouteRequest(std::string_view method, std::string_view path);

// What to do right after the head, before any body byte is read.
struct HttpPlan {
  HttpRoute route;
  // 0: go on. Else the answer is this status (404, 405, 413), and the body
  // is never read: with a body the connection closes after the answer (see
  // keepAlive), without one Feed goes on to kMessageEnd as usual.
  int rejectStatus;
  // Send "100 Continue" before reading the body: the client asked for it
  // (HTTP/1.1 and later only), a body follows, the request is not rejected
  // and the limits do not ignore it.
  bool sendContinue;
  // The connection stays open after the answer: the head asks for it, and
  // no unread body is left behind a rejection.
  bool keepAlive;
};

// Route first, then the declared length against limits.maxBody (413).
HttpPlan PlanRequest(const HttpRequestHead& head, const HttpLimits& limits);

#endif  // SENTAUR_FRONTEND_HTTP_REQUEST_H_
