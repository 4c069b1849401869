/*
 * Formats what the front end logs about its requests. ScanLogLine builds one key=value line from a
 * ScanRecord; ReportScan writes it to the scan log and repeats failures in the global log.
 * ReportRequest and ReportRequestError write one-line sentences there. Any text that may come from
 * a client passes through AppendValue or Sentence, which escape control bytes so that one record
 * cannot be split into two lines. ClientText names a socket's peer for these lines.
 */
#include "frontend/scan_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include "log/log_channel.h"

namespace {

// Bytes below 0x20 and DEL. Bytes of 0x80 and above pass through, so UTF-8 names stay readable.
bool IsControl(unsigned char c) { return c < ' ' || c == 0x7F; }

void AppendHexEscape(std::string* text, unsigned char c) {
  // Four characters, such as \x1B, plus the terminating NUL.
  char escaped[5];
  snprintf(escaped, sizeof escaped, "\\x%02X", c);
  text->append(escaped);
}

bool NeedsQuotes(std::string_view value) {
  // An empty value is written as "" so that a key never stands without a value.
  if (value.empty()) return true;
  for (unsigned char c : value) {
    // An unquoted space or '=' would read as a field boundary, and a quote or backslash as the
    // start of quoting or an escape.
    if (c == ' ' || c == '"' || c == '\\' || c == '=' || IsControl(c)) return true;
  }
  return false;
}

void AppendValue(std::string* line, std::string_view value) {
  if (!NeedsQuotes(value)) {
    line->append(value);
    return;
  }
  line->push_back('"');
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        line->append("\\\"");
        break;
      case '\\':
        line->append("\\\\");
        break;
      case '\n':
        line->append("\\n");
        break;
      case '\r':
        line->append("\\r");
        break;
      case '\t':
        line->append("\\t");
        break;
      default:
        // Controls without a short escape, such as 0x00 or 0x7F, become \x00 and \x7F.
        if (IsControl(c)) {
          AppendHexEscape(line, c);
        } else {
          line->push_back(static_cast<char>(c));
        }
    }
  }
  line->push_back('"');
}

void AppendField(std::string* line, std::string_view key, std::string_view value) {
  // Only later fields get a separating space, so a line never starts with one.
  if (!line->empty()) line->push_back(' ');
  line->append(key);
  line->push_back('=');
  AppendValue(line, value);
}

std::string_view ResultText(ScanVerdict::Kind kind) {
  switch (kind) {
    case ScanVerdict::Kind::kClean:
      return "OK";
    case ScanVerdict::Kind::kFound:
      return "FOUND";
    case ScanVerdict::Kind::kError:
      // Falls out of the switch, so any kind other than clean or found reads ERROR.
      break;
  }
  return "ERROR";
}

// A sentence for the global log; control characters a client sent are
// escaped, so its text cannot start a line of its own.
std::string Sentence(std::string_view protocol, std::string_view client, std::string_view joint,
                     std::string_view what) {
  std::string text(protocol);
  text += " request from ";
  text += client;
  text += joint;
  // Only control bytes are escaped here; quotes and backslashes pass through. protocol and client
  // are copied as given.
  for (unsigned char c : what) {
    if (IsControl(c)) {
      AppendHexEscape(&text, c);
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  return text;
}

}  // namespace

std::string ScanLogLine(const ScanRecord& record) {
  const ScanVerdict& verdict = *record.verdict;
  std::string line;
  AppendField(&line, "client", record.client);
  AppendField(&line, "protocol", record.protocol);
  AppendField(&line, "command", record.command);
  if (!record.file.empty()) AppendField(&line, "file", record.file);
  // size is written for every scan, 0 included.
  AppendField(&line, "size", std::to_string(record.size));
  AppendField(&line, "result", ResultText(verdict.kind));
  if (verdict.kind == ScanVerdict::Kind::kFound) {
    AppendField(&line, "name", verdict.signature);
    if (!verdict.member.empty()) AppendField(&line, "member", verdict.member);
  }
  if (verdict.flags != 0) AppendField(&line, "limits", ScanFlagsText(verdict.flags));
  for (const ScanUnscanned& place : verdict.unscanned) {
    // An empty member gives "reason:", which marks the content itself.
    AppendField(&line, "unscanned", place.reason + ":" + place.member);
  }
  if (verdict.kind == ScanVerdict::Kind::kError) AppendField(&line, "error", verdict.error);
  char duration[32];
  // Milliseconds with three decimals: 412000 ns gives 0.412.
  snprintf(duration, sizeof duration, "%.3f", std::chrono::duration<double, std::milli>(record.took).count());
  AppendField(&line, "duration_ms", duration);
  return line;
}

void ReportScan(const ScanRecord& record) {
  ScanLogWrite("%s", ScanLogLine(record).c_str());
  // Clean and found verdicts stop here; only errors reach the global log.
  if (record.verdict->kind != ScanVerdict::Kind::kError) return;
  // Joins the command, the file when there is one, and the error, for example "INSTREAM: "
  // followed by the error for a stream.
  std::string what(record.command);
  if (!record.file.empty()) {
    what += ' ';
    what += record.file;
  }
  what += ": ";
  what += record.verdict->error;
  ReportRequestError(record.protocol, record.client, what);
}

void ReportRequestError(std::string_view protocol, std::string_view client, std::string_view what) {
  LogWrite(LOG_ERROR, "%s", Sentence(protocol, client, " failed: ", what).c_str());
}

void ReportRequest(std::string_view protocol, std::string_view client, std::string_view what,
                   std::string_view detail) {
  if (!GlobalLog().Wants(LOG_DEBUG)) return;  // every request passes here
  std::string text(what);
  if (!detail.empty()) text.append(" ").append(detail);
  LogWrite(LOG_DEBUG, "%s", Sentence(protocol, client, ": ", text).c_str());
}

std::string ClientText(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // getpeername fails, for example, on a socket that is no longer connected; the peer is then
  // named unknown.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
  // Room for the longest IPv6 text plus brackets, a colon and a five-digit port.
  char text[INET6_ADDRSTRLEN + 16];
  char host[INET6_ADDRSTRLEN];
  switch (address.ss_family) {
    // All Unix-socket peers are named the same, whatever address they have.
    case AF_UNIX:
      return "local";
    case AF_INET: {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
      if (inet_ntop(AF_INET, &in->sin_addr, host, sizeof host) == nullptr) return "unknown";
      snprintf(text, sizeof text, "%s:%u", host, ntohs(in->sin_port));
      return text;
    }
    case AF_INET6: {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host) == nullptr) return "unknown";
      snprintf(text, sizeof text, "[%s]:%u", host, ntohs(in6->sin6_port));
      return text;
    }
    default:
      return "unknown";
  }
}
