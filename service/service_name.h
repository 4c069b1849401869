// The service name: where it comes from and what it may be.
//
// The name names files under /etc and /var/run and goes into command lines
// and process titles, so only names that cannot change a path or a command
// are accepted: 1 to 64 bytes, no '/', no whitespace or control characters,
// not "." or "..".
//
// Thread safety: stateless; ReadServiceNameFile reads the file each call.
#ifndef SENTAUR_SERVICE_SERVICE_NAME_H_
#define SENTAUR_SERVICE_SERVICE_NAME_H_

#include <string>

constexpr const char kDefaultServiceName[] = "sentaur";
constexpr const char kServiceNameFile[] = "/etc/qv-sentaur-servicename";
constexpr size_t kMaxServiceNameLength = 64;

bool IsValidServiceName(const std::string& name);

// The service name as the service-name file sets it: the default when the
// file cannot be opened, otherwise its whole content with blanks, tabs,
// carriage returns and line feeds removed from both ends (possibly empty).
std::string ReadServiceNameFile(const char* path = kServiceNameFile);

#endif  // SENTAUR_SERVICE_SERVICE_NAME_H_
