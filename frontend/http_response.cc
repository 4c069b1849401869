/*
 * Builds response bytes and JSON bodies by appending to strings. FormatResponse writes the status
 * line and headers, always with a Content-Length taken from the body and an explicit Connection
 * header. It leaves the body out for head-only answers. All the JSON builders pass text through
 * AppendJsonString, which checks UTF-8 one sequence at a time, so engine-supplied names and errors
 * still give valid JSON.
 */
#include "frontend/http_response.h"

#include <time.h>

#include <cstdio>

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of text (1 to
// 4), or 0 when it does not start with one. The ranges of the second byte
// exclude overlong forms, surrogates and code points past U+10FFFF.
size_t SequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // An ASCII byte is a sequence of its own.
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads C0, C1 and F5 and above never start a valid sequence.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // These bounds on the second byte refuse overlong forms after E0 and F0, surrogates after ED,
    // and code points past U+10FFFF after F4. For example, ED A0 80 gives 0.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off at the end of the text counts as invalid.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(byte(i))) return 0;
  }
  return length;
}

void AppendUnicodeEscape(std::string* out, unsigned code) {
  char escape[8];
  // Six characters and the terminator fit the buffer for any code up to 0xFFFF.
  snprintf(escape, sizeof escape, "\\u%04x", code);
  out->append(escape);
}

void AppendMember(std::string* out, std::string_view name, std::string_view value) {
  AppendJsonString(out, name);
  out->push_back(':');
  AppendJsonString(out, value);
}

// Numbers are written without quotes.
void AppendMember(std::string* out, std::string_view name, uint64_t value) {
  AppendJsonString(out, name);
  out->push_back(':');
  out->append(std::to_string(value));
}

// The members of a scan outcome, without the braces.
void AppendOutcome(std::string* out, const ScanOutcome& outcome) {
  switch (outcome.kind) {
    case ScanOutcome::Kind::kClean:
      AppendMember(out, "result", "clean");
      break;
    case ScanOutcome::Kind::kInfected:
      AppendMember(out, "result", "infected");
      out->push_back(',');
      AppendMember(out, "name", outcome.name);
      if (!outcome.member.empty()) {
        out->push_back(',');
        AppendMember(out, "member", outcome.member);
      }
      break;
    case ScanOutcome::Kind::kError:
      AppendMember(out, "error", outcome.error);
      // An error outcome carries only its message, with no size or limits.
      return;
  }
  out->push_back(',');
  AppendMember(out, "size", outcome.size);
  if (!outcome.limits.empty()) {
    out->push_back(',');
    AppendMember(out, "limits", outcome.limits);
  }
  if (outcome.unscanned.empty()) return;
  out->append(",\"unscanned\":[");
  for (size_t i = 0; i < outcome.unscanned.size(); ++i) {
    if (i != 0) out->push_back(',');
    out->push_back('{');
    AppendMember(out, "member", outcome.unscanned[i].member);
    out->push_back(',');
    AppendMember(out, "reason", outcome.unscanned[i].reason);
    out->push_back('}');
  }
  out->push_back(']');
}

}  // namespace

// Any status not listed gets "Unknown".
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "Unknown";
}

std::string FormatResponse(const HttpResponse& response) {
  std::string out = "HTTP/1.1 ";
  out.append(std::to_string(response.status));
  out.push_back(' ');
  out.append(ReasonPhrase(response.status));
  out.append("\r\n");
  if (!response.contentType.empty()) {
    out.append("Content-Type: ");
    out.append(response.contentType);
    out.append("\r\n");
  }
  out.append("Content-Length: ");
  // The length is the body's even when the body is left out, so a HEAD answer gives the length a
  // GET would.
  out.append(std::to_string(response.body.size()));
  out.append("\r\n");
  if (response.allow != nullptr) {
    out.append("Allow: ");
    out.append(response.allow);
    out.append("\r\n");
  }
  out.append(response.keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
  out.append("\r\n");
  if (!response.headOnly) out.append(response.body);
  return out;
}

HttpResponse ErrorResponse(int status, std::string_view message, bool keepAlive) {
  HttpResponse response;
  response.status = status;
  response.contentType = kJsonType;
  response.body = ErrorJson(message);
  response.keepAlive = keepAlive;
  return response;
}

void AppendJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    size_t length = SequenceLength(text);
    if (length == 0) {
      // An invalid byte becomes U+FFFD and only that byte is skipped, so valid text after it is
      // kept.
      out->append("\\ufffd");
      text.remove_prefix(1);
      continue;
    }
    // The line and paragraph separators are escaped even though JSON allows them raw, since
    // JavaScript string literals have treated them as line ends.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80 &&
        (static_cast<unsigned char>(text[2]) == 0xA8 || static_cast<unsigned char>(text[2]) == 0xA9)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(text[2]) == 0xA8 ? 0x2028 : 0x2029);
    } else if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      AppendUnicodeEscape(out, c);
    } else {
      // A valid sequence of several bytes is copied whole.
      out->append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out->push_back('"');
}

std::string ScanResultJson(const ScanOutcome& outcome) {
  std::string out = "{";
  AppendOutcome(&out, outcome);
  out.push_back('}');
  return out;
}

std::string MultipartResultsJson(const std::vector<FileOutcome>& files) {
  std::string out = "{\"results\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('{');
    AppendMember(&out, "filename", files[i].filename);
    out.push_back(',');
    AppendOutcome(&out, files[i].outcome);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

std::string ErrorJson(std::string_view message) {
  std::string out = "{";
  AppendMember(&out, "error", message);
  out.push_back('}');
  return out;
}

std::string StatusOkJson() { return "{\"status\":\"ok\"}"; }

std::string StatusDrainingJson() { return "{\"status\":\"draining\"}"; }

std::string VersionJson(const VersionReport& report) {
  // databaseTime is read as seconds since the Unix epoch. If gmtime_r fails, date stays empty and
  // an empty string is emitted.
  time_t seconds = static_cast<time_t>(report.databaseTime);
  struct tm utc = {};
  char date[40] = "";
  if (gmtime_r(&seconds, &utc) != nullptr) {
    // The date is written in ISO 8601 form, in UTC.
    snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  }
  std::string out = "{";
  AppendMember(&out, "version", report.version);
  out.push_back(',');
  AppendMember(&out, "engine", report.engine);
  out.append(",\"vdb\":{");
  AppendMember(&out, "date", date);
  out.push_back(',');
  AppendMember(&out, "build", report.databaseBuild);
  out.push_back(',');
  AppendMember(&out, "signatures", report.signatures);
  out.append("}}");
  return out;
}
