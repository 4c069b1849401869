/*
 * Wraps the http_parser library in a reader that can be fed in pieces and stops the library at the
 * end of each head and each message. Feed runs the library once over the bytes it may take. The
 * static callbacks find their owner through the library record's data pointer, record what
 * happened in headDone_, messageDone_ and callbackError_, and pause the library. Feed then turns
 * those flags and the library's error code into an Event and the next phase. Header names and
 * values pile up across callback pieces and are checked when the next name or the end of the head
 * arrives. PlanRequest chains two free functions: RouteRequest, which reads a fixed table, and a
 * length check.
 */
#include "frontend/http_request.h"

#include <http_parser.h>

#include <algorithm>
#include <cstring>

#include "frontend/header_text.h"

namespace {

// The characters a multipart boundary may hold.
bool IsBoundaryChar(char c) {
  // The c != 0 test is needed because strchr also finds the string's terminating NUL when asked
  // for '\0'.
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("'()+_,-./:=? ", c) != nullptr;
}

// Reads a quoted string (with its backslash escapes) from the front of text,
// which starts with the opening quote. False when it is not closed.
bool TakeQuoted(std::string_view* text, std::string* out) {
  // Scanning starts at index 1 to skip the opening quote. For example, text "a\"b";x yields out
  // a"b and leaves text as ;x.
  out->clear();
  for (size_t i = 1; i < text->size(); ++i) {
    char c = (*text)[i];
    if (c == '"') {
      text->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // A backslash as the last character leaves the string unclosed.
      if (++i == text->size()) return false;
      c = (*text)[i];
    }
    // Control characters other than tab are refused even when escaped.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    out->push_back(c);
  }
  return false;
}

bool ValidBoundary(std::string_view boundary) {
  // A boundary needs 1 to 70 allowed characters and may not end in a space.
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
  return std::all_of(boundary.begin(), boundary.end(), IsBoundaryChar);
}

// One callback table for every parser; each parser's record points back to
// its owner through http_parser::data.
http_parser_settings MakeSettings(http_cb begin, http_data_cb url, http_data_cb field,
                                  http_data_cb value, http_cb headers, http_data_cb body,
                                  http_cb complete, http_cb chunk) {
  // http_parser_settings_init leaves every callback not set below empty.
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_message_begin = begin;
  settings.on_url = url;
  settings.on_header_field = field;
  settings.on_header_value = value;
  settings.on_headers_complete = headers;
  settings.on_body = body;
  settings.on_message_complete = complete;
  settings.on_chunk_header = chunk;
  return settings;
}

}  // namespace

// Values outside the enum fall through to 400.
int ErrorStatus(HttpError error) {
  switch (error) {
    case HttpError::kNone:
      return 200;
    case HttpError::kMalformed:
      return 400;
    case HttpError::kHeadTooLarge:
      return 431;
    case HttpError::kBodyTooLarge:
      return 413;
    case HttpError::kVersion:
      return 505;
    case HttpError::kSinkFailed:
      return 500;
  }
  return 400;
}

HttpRequestParser::HttpRequestParser(const HttpLimits& limits, BodySink sink)
    : limits_(limits), sink_(std::move(sink)), parser_(std::make_unique<http_parser>()) {
  // data is set so the static callbacks can reach this object. The library record lives on the
  // heap so the header only has to declare it.
  http_parser_init(parser_.get(), HTTP_REQUEST);
  parser_->data = this;
}

HttpRequestParser::~HttpRequestParser() = default;

HttpRequestParser::Result HttpRequestParser::Feed(const char* data, size_t size) {
  // Built on the first Feed and shared by every parser afterwards.
  static const http_parser_settings settings =
      MakeSettings(OnMessageBegin, OnUrl, OnHeaderField, OnHeaderValue, OnHeadersComplete,
                   OnBody, OnMessageComplete, OnChunkHeader);
  if (phase_ == Phase::kError) return {Event::kError, 0};
  // A size of 0 would tell the library that the connection ended.
  if (size == 0) return {Event::kNeedMore, 0};
  if (closed_) return Fail(HttpError::kMalformed, 0);

  size_t offered = size;
  bool readingHead = phase_ == Phase::kHead;
  if (readingHead) {
    // For example, with headBytes_ at 16000 and 1000 bytes given, only 384 are offered. If the
    // head does not end within them, the check after execution fails with kHeadTooLarge.
    size_t allowance = kMaxHeadBytes - headBytes_;
    if (allowance == 0) return Fail(HttpError::kHeadTooLarge, 0);
    offered = std::min(size, allowance);
  }
  // A pause left by the previous call's head or message end must be lifted before the library
  // takes more bytes.
  if (HTTP_PARSER_ERRNO(parser_.get()) == HPE_PAUSED) http_parser_pause(parser_.get(), 0);
  // These flags describe one execution only, so they are cleared before each one.
  headDone_ = false;
  messageDone_ = false;
  callbackError_ = HttpError::kNone;
  size_t used = http_parser_execute(parser_.get(), &settings, data, offered);
  if (readingHead) headBytes_ += used;

  // A callback's own reason takes precedence over the library's generic callback-failure code.
  if (callbackError_ != HttpError::kNone) return Fail(callbackError_, used);
  http_errno status = HTTP_PARSER_ERRNO(parser_.get());
  if (status == HPE_PAUSED && headDone_) {
    phase_ = Phase::kBody;
    return {Event::kHead, used};
  }
  // The keep-alive decision of the finished request is carried into closed_, so bytes after a
  // closing request fail at the next call.
  if (status == HPE_PAUSED && messageDone_) {
    phase_ = Phase::kHead;
    headBytes_ = 0;
    closed_ = !head_.keepAlive;
    return {Event::kMessageEnd, used};
  }
  // This is the library's own header-size limit, the one that bounds chunked trailers.
  if (status == HPE_HEADER_OVERFLOW) return Fail(HttpError::kHeadTooLarge, used);
  if (status != HPE_OK) return Fail(HttpError::kMalformed, used);
  // The head goes on past the bytes it may take.
  if (readingHead && offered < size) return Fail(HttpError::kHeadTooLarge, used);
  return {Event::kNeedMore, used};
}

HttpRequestParser::Result HttpRequestParser::Fail(HttpError error, size_t consumed) {
  phase_ = Phase::kError;
  error_ = error;
  return {Event::kError, consumed};
}

int HttpRequestParser::OnMessageBegin(http_parser* parser) {
  auto* self = static_cast<HttpRequestParser*>(parser->data);
  // Each new request starts from an empty head, so no field of the previous pipelined request
  // carries over.
  self->head_ = HttpRequestHead();
  self->bodyBytes_ = 0;
  self->field_.clear();
  self->value_.clear();
  self->inValue_ = false;
  self->sawContentType_ = false;
  return 0;
}

int HttpRequestParser::OnUrl(http_parser* parser, const char* at, size_t length) {
  // The target can arrive split across several Feed calls, so pieces are appended.
  static_cast<HttpRequestParser*>(parser->data)->head_.target.append(at, length);
  return 0;
}

int HttpRequestParser::OnHeaderField(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<HttpRequestParser*>(parser->data);
  // A name piece that follows a value means the previous header line has ended. Returning -1 stops
  // the library, and callbackError_ holds the reason.
  if (self->inValue_ && !self->FinishHeader()) return -1;
  self->field_.append(at, length);
  return 0;
}

int HttpRequestParser::OnHeaderValue(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<HttpRequestParser*>(parser->data);
  self->inValue_ = true;
  self->value_.append(at, length);
  return 0;
}

// The header line just read is complete: keeps what the service reads of it.
// Header lines of a chunked body's trailer are read and dropped.
bool HttpRequestParser::FinishHeader() {
  // The buffers are cleared even when the line is refused.
  bool ok = ReadHeader();
  field_.clear();
  value_.clear();
  inValue_ = false;
  if (!ok) callbackError_ = HttpError::kMalformed;
  return ok;
}

bool HttpRequestParser::ReadHeader() {
  // The library lets blanks stand before the colon, which would hide a
  // header from every rule that reads it by name.
  if (!std::all_of(field_.begin(), field_.end(), IsTokenChar)) return false;
  // Trailer lines arrive in the body phase, so only their name's syntax is checked.
  if (phase_ != Phase::kHead) return true;
  std::string_view value = Trim(value_);
  if (EqualsNoCase(field_, "content-type")) {
    // A second Content-Type is refused even when it repeats the first.
    if (sawContentType_) return false;
    sawContentType_ = true;
    return value.empty() || ParseContentType(value, &head_.contentType, &head_.boundary);
  }
  // Any other Expect value is ignored.
  if (EqualsNoCase(field_, "expect") && EqualsNoCase(value, "100-continue")) head_.expectContinue = true;
  return true;
}

int HttpRequestParser::OnHeadersComplete(http_parser* parser) {
  auto* self = static_cast<HttpRequestParser*>(parser->data);
  // The last header line has no following name, so it is finished here.
  if (self->inValue_ && !self->FinishHeader()) return -1;
  if (!self->FinishHead()) return -1;
  self->headDone_ = true;
  // Pausing here stops the execution before any body byte is consumed or reaches the sink, so the
  // caller can plan first.
  http_parser_pause(parser, 1);
  return 0;
}

bool HttpRequestParser::FinishHead() {
  http_parser* parser = parser_.get();
  // Any major version other than 1 answers 505.
  if (parser->http_major != 1) {
    callbackError_ = HttpError::kVersion;
    return false;
  }
  head_.versionMinor = parser->http_minor;
  head_.method = http_method_str(static_cast<http_method>(parser->method));
  http_parser_url url;
  http_parser_url_init(&url);
  // CONNECT targets are parsed in authority form. A target without a path, such as "*", leaves
  // path empty, and routing then answers 404.
  if (http_parser_parse_url(head_.target.data(), head_.target.size(),
                            parser->method == HTTP_CONNECT, &url) == 0 &&
      (url.field_set & (1u << UF_PATH)) != 0) {
    head_.path = head_.target.substr(url.field_data[UF_PATH].off, url.field_data[UF_PATH].len);
  }
  head_.chunked = (parser->flags & F_CHUNKED) != 0;
  head_.hasContentLength = (parser->flags & F_CONTENTLENGTH) != 0;
  head_.contentLength = head_.hasContentLength ? parser->content_length : 0;
  // A request asking for an upgrade never keeps the connection.
  head_.keepAlive = http_should_keep_alive(parser) != 0 && parser->upgrade == 0;
  return true;
}

// The library holds the size of the chunk that starts in content_length.
int HttpRequestParser::OnChunkHeader(http_parser* parser) {
  auto* self = static_cast<HttpRequestParser*>(parser->data);
  // bodyBytes_ never exceeds maxBody, so the subtraction cannot wrap. With maxBody 100, 90 bytes
  // read and a chunk declaring 20, the parse fails at the size line, before any of that chunk's
  // data.
  if (parser->content_length > self->limits_.maxBody - self->bodyBytes_) {
    self->callbackError_ = HttpError::kBodyTooLarge;
    return -1;
  }
  return 0;
}

int HttpRequestParser::OnBody(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<HttpRequestParser*>(parser->data);
  // The same bound applies to each piece, whether the body is chunked or has a declared length.
  if (length > self->limits_.maxBody - self->bodyBytes_) {
    self->callbackError_ = HttpError::kBodyTooLarge;
    return -1;
  }
  // The piece is counted before the sink sees it, so it still counts when the sink refuses it.
  self->bodyBytes_ += length;
  if (!self->sink_(at, length)) {
    self->callbackError_ = HttpError::kSinkFailed;
    return -1;
  }
  return 0;
}

int HttpRequestParser::OnMessageComplete(http_parser* parser) {
  auto* self = static_cast<HttpRequestParser*>(parser->data);
  self->messageDone_ = true;
  // Pausing keeps the next pipelined request unparsed until the caller has answered this one.
  http_parser_pause(parser, 1);
  return 0;
}

bool ParseContentType(std::string_view value, std::string* mediaType, std::string* boundary) {
  mediaType->clear();
  boundary->clear();
  std::string_view rest = Trim(value);
  std::string_view type = TakeToken(&rest);
  // For example, "Text/Plain; charset=utf-8" yields the media type text/plain and an empty
  // boundary.
  if (type.empty() || rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  std::string_view subtype = TakeToken(&rest);
  if (subtype.empty()) return false;
  for (char c : type) mediaType->push_back(AsciiLower(c));
  mediaType->push_back('/');
  for (char c : subtype) mediaType->push_back(AsciiLower(c));

  bool sawBoundary = false;
  std::string parameterValue;
  for (;;) {
    rest = Trim(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return false;
    rest = Trim(rest.substr(1));
    // Empty parameters such as ";;" and a trailing ";" are tolerated.
    if (rest.empty() || rest.front() == ';') continue;
    std::string_view name = TakeToken(&rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return false;
    rest.remove_prefix(1);
    // Every parameter's syntax is checked, although only boundary is kept.
    if (!rest.empty() && rest.front() == '"') {
      if (!TakeQuoted(&rest, &parameterValue)) return false;
    } else {
      std::string_view token = TakeToken(&rest);
      if (token.empty()) return false;
      parameterValue.assign(token);
    }
    if (EqualsNoCase(name, "boundary")) {
      // A repeated boundary fails the value whatever the media type is.
      if (sawBoundary) return false;
      sawBoundary = true;
      *boundary = parameterValue;
    }
  }
  // Other media types drop the boundary without checking it.
  if (*mediaType != "multipart/form-data") {
    boundary->clear();
    return true;
  }
  // For example, boundary="a b" passes, while a boundary ending in a space or longer than 70
  // characters fails.
  return ValidBoundary(*boundary);
}

namespace {

// methods holds up to two names padded with null; allow is the matching Allow header text.
struct RouteEntry {
  const char* path;
  HttpEndpoint endpoint;
  const char* methods[3];
  const char* allow;
};

constexpr RouteEntry kRoutes[] = {
    {"/scan", HttpEndpoint::kScan, {"POST", "PUT", nullptr}, "POST, PUT"},
    {"/version", HttpEndpoint::kVersion, {"GET", "HEAD", nullptr}, "GET, HEAD"},
    {"/health", HttpEndpoint::kHealth, {"GET", "HEAD", nullptr}, "GET, HEAD"},
    {"/reload", HttpEndpoint::kReload, {"POST", nullptr, nullptr}, "POST"},
    {"/metrics", HttpEndpoint::kMetrics, {"GET", "HEAD", nullptr}, "GET, HEAD"},
};

}  // namespace

// The first entry whose path matches decides. For example, GET /scan answers 405 with "POST, PUT",
// and POST /scan/ answers 404.
HttpRoute RouteRequest(std::string_view method, std::string_view path) {
  for (const RouteEntry& route : kRoutes) {
    if (path != route.path) continue;
    for (const char* allowed : route.methods) {
      if (allowed != nullptr && method == allowed) return {route.endpoint, 200, nullptr};
    }
    return {HttpEndpoint::kNone, 405, route.allow};
  }
  return {HttpEndpoint::kNone, 404, nullptr};
}

HttpPlan PlanRequest(const HttpRequestHead& head, const HttpLimits& limits) {
  HttpPlan plan{RouteRequest(head.method, head.path), 0, false, head.keepAlive};
  if (plan.route.status != 200) {
    plan.rejectStatus = plan.route.status;
  } else if (head.hasContentLength && head.contentLength > limits.maxBody) {
    plan.rejectStatus = 413;
  }
  if (plan.rejectStatus != 0) {
    // A rejected head with a body closes the connection, since its body stays unread. Without a
    // body, the head's keep-alive stands.
    if (head.HasBody()) plan.keepAlive = false;
    return plan;
  }
  // An HTTP/1.0 request never gets "100 Continue".
  plan.sendContinue = head.HasBody() && head.expectContinue && head.versionMinor >= 1 &&
                      !limits.ignoreContinue;
  return plan;
}
