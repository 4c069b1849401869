// The syslog host setting and the datagram builder on arbitrary text.
//
// Host names would be resolved through the system's resolver; this target
// answers every look-up itself (the executable's getaddrinfo comes before
// the C library's), so fuzzing never sends a query anywhere.
#include <netdb.h>
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/syslog_output.h"

extern "C" int getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
  *result = nullptr;
  return EAI_NONAME;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  sockaddr_in target;
  memset(&target, 0xAB, sizeof target);
  SyslogMode mode = InterpretSyslogHost(text.c_str(), &target);
  if (mode == SyslogMode::kRemote && target.sin_family != AF_INET) abort();

  // The same text as ident and message, and its first bytes as facility
  // and level.
  uint32_t numbers = 0;
  memcpy(&numbers, data, size < sizeof numbers ? size : sizeof numbers);
  tm time{};
  time.tm_mon = static_cast<int>(numbers % 12);
  time.tm_mday = static_cast<int>(numbers % 31) + 1;
  char datagram[kSyslogDatagramLimit + 64];
  size_t length = BuildSyslogDatagram(datagram, static_cast<int32_t>(numbers >> 8), 1u << (numbers % 16),
                                      time, text.c_str(), text.c_str());
  if (length > kSyslogDatagramLimit) abort();
  return 0;
}
