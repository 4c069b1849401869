// Syslog output of log channels: the local system logger, or BSD-style
// datagrams over UDP to a remote receiver (IPv4 only).
//
// A channel's syslog_host setting is read once, by InterpretSyslogHost when
// the channel is set up:
//   null or empty           no syslog output
//   "local" (any case)      the local system logger (OpenLocalSyslog)
//   "[host]" or "[host]:p"  host between the brackets (the ']' within the
//                           first 257 characters), port p or 514
//   text with exactly 1 or 8 ':'
//                           host before the last ':', port after it
//                           (host at most 256 characters)
//   any other text          the whole text is the host, port 514
// Ports are read with atoi and kept to 16 bits. A host is a dotted quad of
// 1-3 decimal digits or "0x" hex parts up to 255 each (taken as it is),
// "localhost" (any case, 127.0.0.1), or a name looked up with getaddrinfo,
// of which the first IPv4 result counts. A host that yields no IPv4 address,
// or 0.0.0.0, means no syslog output.
//
// A remote message is one datagram, cut to 989 characters (the message
// shortens; header and tag stay whole):
//   "<%u>%s %2u %.2u:%.2u:%.2u " priority (facility * 8 + severity), month
//   abbreviation, day, hour, minute, second; then the first 32 characters of
//   ident and ": " unless ident is empty; then the message.
// Each send uses a socket of its own, closed right after; failures lose that
// one message silently.
//
// This interface deliberately does not use the log level names of
// log_channel.h: its implementation includes <syslog.h>, whose macros have
// the same names. Levels are passed as their bit masks.
//
// Thread safety: all functions may be called from any thread; nothing here
// keeps state besides the C library's local logger connection.
#ifndef SENTAUR_LOG_SYSLOG_OUTPUT_H_
#define SENTAUR_LOG_SYSLOG_OUTPUT_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

enum class SyslogMode { kNone, kLocal, kRemote };

// Longest datagram sent to a remote receiver.
constexpr size_t kSyslogDatagramLimit = 989;
// Characters of ident that the datagram's tag keeps.
constexpr size_t kSyslogTagLimit = 32;

// Severity of a log level (the masks of log_channel.h), by the first nibble
// it has: error 1 (alert), warning 4, info 6, debug only 7; none of these 6.
constexpr unsigned SyslogSeverity(unsigned level) {
  if (level & 0x000F) return 1;
  if (level & 0x00F0) return 4;
  if (level & 0x0F00) return 6;
  if (level & 0xF000) return 7;
  return 6;
}

// Reads a syslog_host setting. For kRemote, *target receives the IPv4
// address and port (network byte order); otherwise it is zeroed.
SyslogMode InterpretSyslogHost(const char* host, sockaddr_in* target);

// Opens the local system logger as the daemon facility with console
// fallback, adding the process id when withPid is true. The logger keeps
// the ident pointer: REQUIRES that it stays valid while the logger is used.
void OpenLocalSyslog(const char* ident, bool withPid);

// Sends message to the local system logger with the severity of level.
void WriteLocalSyslog(unsigned level, const char* message);

// Builds the remote datagram into out (at least kSyslogDatagramLimit bytes;
// not zero-terminated) and returns its length. time is the local time of
// the log line; ident may be null.
size_t BuildSyslogDatagram(char* out, int32_t facility, unsigned level, const tm& time,
                           const char* ident, const char* message);

// Sends one datagram to target over a socket of its own.
void SendSyslogDatagram(const sockaddr_in& target, const char* datagram, size_t length);

#endif  // SENTAUR_LOG_SYSLOG_OUTPUT_H_
