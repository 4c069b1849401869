// This file includes <syslog.h>, so it must never see log/log_channel.h,
// whose level constants share names with that header's macros.
#include "log/syslog_output.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "support/format.h"
#include "support/socket_shim.h"

namespace {

constexpr uint16_t kSyslogPort = 514;
// Longest host text taken from a setting.
constexpr size_t kHostLimit = 256;
// A bracketed host's ']' must lie within this many characters.
constexpr size_t kBracketLimit = 257;

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Copies length characters of text into host (kHostLimit + 1 bytes); false
// when they do not fit.
bool CopyHost(char* host, const char* text, size_t length) {
  if (length > kHostLimit) return false;
  memcpy(host, text, length);
  host[length] = 0;
  return true;
}

uint16_t ReadPort(const char* text) { return static_cast<uint16_t>(atoi(text) & 0xFFFF); }

// Splits a setting into host and port. False when the host is too long.
bool SplitHostAndPort(const char* text, char* host, uint16_t* port) {
  *port = kSyslogPort;
  const char* close = text[0] == '[' ? strchr(text, ']') : nullptr;
  if (close != nullptr) {
    if (static_cast<size_t>(close - text) >= kBracketLimit) return false;
    const char* colon = strchr(close, ':');
    if (colon != nullptr) *port = ReadPort(colon + 1);
    return CopyHost(host, text + 1, static_cast<size_t>(close - text - 1));
  }

  size_t colons = 0;
  for (const char* p = text; *p != 0; ++p) colons += *p == ':';
  if (colons != 1 && colons != 8) return CopyHost(host, text, strlen(text));
  const char* last = strrchr(text, ':');
  *port = ReadPort(last + 1);
  return CopyHost(host, text, static_cast<size_t>(last - text));
}

// Reads one part of a dotted quad: 1-3 decimal digits (leading zeros stay
// decimal) or "0x" and hex digits, at most 255. Advances *text past it.
bool ReadQuadPart(const char** text, uint32_t* value) {
  const char* p = *text;
  uint32_t result = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    while (isxdigit(static_cast<unsigned char>(*p))) {
      char c = static_cast<char>(tolower(static_cast<unsigned char>(*p++)));
      result = result * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      if (result > 255) return false;
    }
  } else {
    int digits = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      if (++digits > 3) return false;
      result = result * 10 + static_cast<uint32_t>(*p++ - '0');
    }
    if (digits == 0 || result > 255) return false;
  }
  *text = p;
  *value = result;
  return true;
}

// A dotted quad taken without a lookup; *address in host byte order.
bool ParseDottedQuad(const char* text, uint32_t* address) {
  uint32_t result = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *text++ != '.') return false;
    uint32_t value;
    if (!ReadQuadPart(&text, &value)) return false;
    result = (result << 8) | value;
  }
  if (*text != 0) return false;
  *address = result;
  return true;
}

// The IPv4 address of host in network byte order; 0 when there is none.
in_addr_t ResolveHost(const char* host) {
  uint32_t address;
  if (ParseDottedQuad(host, &address)) return htonl(address);
  if (strcasecmp(host, "localhost") == 0) return htonl(INADDR_LOOPBACK);

  addrinfo* results = nullptr;
  if (getaddrinfo(host, nullptr, nullptr, &results) != 0) return 0;
  in_addr_t found = 0;
  for (addrinfo* r = results; r != nullptr; r = r->ai_next) {
    if (r->ai_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr;
    break;
  }
  freeaddrinfo(results);
  return found;
}

}  // namespace

SyslogMode InterpretSyslogHost(const char* text, sockaddr_in* target) {
  memset(target, 0, sizeof(*target));
  if (text == nullptr || text[0] == 0) return SyslogMode::kNone;
  if (strcasecmp(text, "local") == 0) return SyslogMode::kLocal;

  char host[kHostLimit + 1];
  uint16_t port;
  if (!SplitHostAndPort(text, host, &port)) return SyslogMode::kNone;
  in_addr_t address = ResolveHost(host);
  if (address == 0) return SyslogMode::kNone;

  target->sin_family = AF_INET;
  target->sin_port = htons(port);
  target->sin_addr.s_addr = address;
  return SyslogMode::kRemote;
}

void OpenLocalSyslog(const char* ident, bool withPid) {
  openlog(ident, LOG_CONS | (withPid ? LOG_PID : 0), LOG_DAEMON);
}

void WriteLocalSyslog(unsigned level, const char* message) {
  syslog(static_cast<int>(SyslogSeverity(level)), "%s", message);
}

size_t BuildSyslogDatagram(char* out, int32_t facility, unsigned level, const tm& time,
                           const char* ident, const char* message) {
  unsigned priority = static_cast<unsigned>(facility) * 8 + SyslogSeverity(level);
  const char* month = time.tm_mon >= 0 && time.tm_mon < 12 ? kMonths[time.tm_mon] : "???";
  char header[64];
  FormatToBuffer(header, sizeof(header), "<%u>%s %2u %.2u:%.2u:%.2u ", priority, month,
                 static_cast<unsigned>(time.tm_mday), static_cast<unsigned>(time.tm_hour),
                 static_cast<unsigned>(time.tm_min), static_cast<unsigned>(time.tm_sec));
  size_t length = strlen(header);
  memcpy(out, header, length);

  if (ident != nullptr && ident[0] != 0) {
    size_t tag = strnlen(ident, kSyslogTagLimit);
    memcpy(out + length, ident, tag);
    length += tag;
    memcpy(out + length, ": ", 2);
    length += 2;
  }

  size_t text = strnlen(message, kSyslogDatagramLimit - length);
  memcpy(out + length, message, text);
  return length + text;
}

void SendSyslogDatagram(const sockaddr_in& target, const char* datagram, size_t length) {
  int fd = CreateSocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return;
  sendto(fd, datagram, length, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
  close(fd);
}
