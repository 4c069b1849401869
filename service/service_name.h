// The service name: where it comes from and what it may be.
//
// The name names files under /etc and /var/run and goes into command lines,
// an init script, a systemd unit and process titles, so only names that
// cannot change a path, a command or a script are accepted: the characters
// of systemd unit names (ASCII letters, digits, '.', '_', '@' and '-'), 1 to
// 64 of them, not beginning with '-' (which a system tool would take for an
// option), and not "." or "..".
//
// Thread safety: stateless; ReadServiceNameFile reads the file each call.
#ifndef SENTAUR_SERVICE_SERVICE_NAME_H_
#define SENTAUR_SERVICE_SERVICE_NAME_H_

#include <string>

constexpr const char kDefaultServiceName[] = "sentaur";
constexpr const char kServiceNameFile[] = "/etc/qv-sentaur-servicename";
constexpr size_t kMaxServiceNameLength = 64;
// The rule as the refusal messages state it.
constexpr const char kServiceNameRule[] =
    "it must be 1 to 64 letters, digits, '.', '_', '@' or '-' (the characters of systemd unit names), "
    "must not begin with '-', and must not be '.' or '..'";
static_assert(kMaxServiceNameLength == 64, "kServiceNameRule states the length");

bool IsValidServiceName(const std::string& name);

// The service name as the service-name file sets it: the default when the
// file cannot be opened, otherwise its whole content with blanks, tabs,
// carriage returns and line feeds removed from both ends (possibly empty).
std::string ReadServiceNameFile(const char* path = kServiceNameFile);

#endif  // SENTAUR_SERVICE_SERVICE_NAME_H_
