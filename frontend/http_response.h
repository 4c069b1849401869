// HTTP responses and the JSON bodies the service answers with.
//
// FormatResponse writes a whole response (status line, headers, body) into
// one text, ready to be sent. The status line is always HTTP/1.1, which a
// 1.0 client accepts; every response carries Content-Length and an explicit
// Connection header (keep-alive or close), so a 1.0 client that asked to
// keep the connection sees that it is kept.
//
// The JSON builders escape every text they are given, since scan results
// name files and signatures that come from outside: quote, backslash and
// control characters are escaped, and bytes that are not well-formed UTF-8
// (overlong forms, surrogates, code points past U+10FFFF, stray or missing
// continuation bytes) become U+FFFD, so the body is always valid JSON in
// UTF-8. U+2028 and U+2029 are escaped too, for readers that embed the text
// in a script.
//
// Thread safety: pure functions.
#ifndef SENTAUR_FRONTEND_HTTP_RESPONSE_H_
#define SENTAUR_FRONTEND_HTTP_RESPONSE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The interim answer to "Expect: 100-continue".
constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::string_view kJsonType = "application/json";

struct HttpResponse {
  int status = 200;
  std::string_view contentType;  // "" for none
  std::string body;
  const char* allow = nullptr;   // the Allow header (405); null for none
  bool keepAlive = true;
  // The answer to a HEAD request: the headers of the full answer, Content-Length
  // included, without the body.
  bool headOnly = false;
};

// The reason phrase of a status the service uses; "Unknown" for others.
std::string_view ReasonPhrase(int status);

std::string FormatResponse(const HttpResponse& response);

// An error answer with the body {"error":"<message>"}.
HttpResponse ErrorResponse(int status, std::string_view message, bool keepAlive);

// Appends text to out as a JSON string, quotes included (see above).
void AppendJsonString(std::string* out, std::string_view text);

// A member the engine could not see into, and why ("encrypted",
// "unsupported-method" ...).
struct UnscannedMember {
  std::string member;
  std::string reason;
};

// The outcome of scanning one content.
struct ScanOutcome {
  enum class Kind { kClean, kInfected, kError };
  Kind kind = Kind::kClean;
  uint64_t size = 0;
  std::string name;    // the signature found (kInfected)
  std::string member;  // the archive member it was found in; empty: the content itself
  std::string limits;  // what the engine met ("ratio-limit,encrypted"); empty: nothing
  std::vector<UnscannedMember> unscanned;  // where it met each of those
  std::string error;   // why the scan failed (kError)
};

// {"result":"clean","size":N}, {"result":"infected","name":"...","size":N}
// or {"error":"..."}; "member":"..." follows name and "limits":"..." the
// size when they are not empty, and then
// "unscanned":[{"member":"...","reason":"..."}, ...] when it is not empty.
std::string ScanResultJson(const ScanOutcome& outcome);

struct FileOutcome {
  std::string_view filename;
  ScanOutcome outcome;
};

// {"results":[{"filename":"...",<the members of ScanResultJson>}, ...]}
std::string MultipartResultsJson(const std::vector<FileOutcome>& files);

// {"error":"..."}
std::string ErrorJson(std::string_view message);

// {"status":"ok"}
std::string StatusOkJson();
// {"status":"draining"}
std::string StatusDrainingJson();

struct VersionReport {
  std::string_view version;     // the program's, e.g. "6.05.05"
  std::string_view engine;      // the engine's version line
  int64_t databaseTime = 0;     // the database's date, seconds since 1970 UTC
  uint64_t databaseBuild = 0;
  uint64_t signatures = 0;
};

// {"version":"...","engine":"...","vdb":{"date":"2025-01-15T08:30:00Z",
// "build":42,"signatures":N}}
std::string VersionJson(const VersionReport& report);

#endif  // SENTAUR_FRONTEND_HTTP_RESPONSE_H_
