/*
 * Turns the service settings into front-end settings and runs the request front end until it is
 * told to stop. ServeUntilStopped raises the descriptor limit to what DescriptorsNeeded derives,
 * checks the temporary folder, sets the content budgets and starts the front end. The front end's
 * callbacks only note reload and stop requests, and each noted reload then runs on the calling
 * thread. Every clamd limit is copied to the HTTP side too, so both protocols share one set of
 * limits.
 */
#include "core/request_serving.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>

#include "config/program_version.h"
#include "core/serve_requests.h"
#include "frontend/content_buffer.h"
#include "log/log_channel.h"
#include "support/format.h"
#include "support/paths.h"

namespace {

// Descriptors kept apart from the connections: listeners, the event loop and
// its wake-ups, log files, the engine library and its database.
constexpr uint64_t kReservedDescriptors = 64;

// Example: version 2, 5, 1 gives 2.05.01, the same form as the banner.
std::string ProgramVersionText() {
  char version[32];
  FormatToBuffer(version, sizeof version, "%u.%02u.%02u", kProgramVersionMajor, kProgramVersionMinor,
                 kProgramVersionPatch);
  return version;
}

// An address and port as a client writes them: IPv6 addresses in brackets.
std::string Endpoint(const std::string& address, uint16_t port) {
  char text[128];
  const char* format = address.find(':') != std::string::npos ? "[%s]:%u" : "%s:%u";
  FormatToBuffer(text, sizeof text, format, address.c_str(), static_cast<unsigned>(port));
  return text;
}

// Raises the soft descriptor limit to needed, or as far as the hard limit
// lets it; logs when the limit stays below what is needed.
void RaiseDescriptorLimit(uint64_t needed) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A soft limit that is unlimited or already large enough is left as it is.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return;
  if (limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t wanted = needed;
  // Never asks for more than the hard limit. Example: needed 2068, soft 1024 and hard 1500 set the
  // limit to 1500, and the log then says 1500 is below 2068.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) wanted = limit.rlim_max;
  if (wanted > limit.rlim_cur) {
    struct rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  if (limit.rlim_cur < needed) {
    LogWrite(LOG_ERROR, "Descriptor limit %llu is below the %llu that max_connections needs",
             static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(needed));
  }
}

// Logs one line per configured listener; the ports are read from the started front end, not from
// the settings.
void LogListeners(const FrontEndSettings& settings, const FrontEnd& frontEnd) {
  const ClamdSettings& clamd = settings.clamd;
  if (!clamd.tcpAddress.empty()) {
    LogWrite(LOG_INFO, "Listening on %s (clamd)", Endpoint(clamd.tcpAddress, frontEnd.clamdPort()).c_str());
  }
  if (!clamd.unixPath.empty()) LogWrite(LOG_INFO, "Listening on %s (clamd)", clamd.unixPath.c_str());
  if (!settings.http.address.empty()) {
    LogWrite(LOG_INFO, "Listening on %s (HTTP)", Endpoint(settings.http.address, frontEnd.httpPort()).c_str());
  }
  if (!settings.agentAddress.empty()) {
    LogWrite(LOG_INFO, "Listening on %s (agent check)", Endpoint(settings.agentAddress, frontEnd.agentPort()).c_str());
  }
}

// Fits uint32 times into an int: 4000000000 becomes 2147483647, and smaller values pass unchanged.
int ClampMs(uint32_t ms) { return static_cast<int>(ms > INT32_MAX ? INT32_MAX : ms); }

}  // namespace

FrontEndSettings FrontEndSettingsFrom(const ServerConfig& config) {
  FrontEndSettings settings;
  settings.threads = config.threads;
  settings.drainTimeoutMs = ClampMs(config.drain_timeout_ms);
  settings.lameDuckMs = ClampMs(config.lame_duck_ms);
  // The agent check shares clam_iface and is left out when agent_port is 0.
  if (config.agent_port != 0) {
    settings.agentAddress = config.clam_iface;
    settings.agentPort = config.agent_port;
  }
  ClamdSettings& clamd = settings.clamd;
  if (config.clam_port != 0) {
    clamd.tcpAddress = config.clam_iface;
    clamd.tcpPort = config.clam_port;
  }
  // Copied even when empty, unlike the TCP listener, which needs a non-zero clam_port.
  clamd.unixPath = config.clam_socket;
  clamd.unixAccess.group = config.clam_socket_group;
  clamd.unixAccess.mode = config.clam_socket_mode;
  clamd.maxConnections = config.max_connections;
  clamd.maxStreamSize = config.max_stream_size;
  clamd.commandTimeoutMs = ClampMs(config.command_timeout_ms);
  clamd.idleTimeoutMs = ClampMs(config.idle_timeout_ms);
  clamd.readTimeoutMs = ClampMs(config.read_timeout_ms);
  // An empty server_tmp_dir means /tmp.
  clamd.tempFolder = config.server_tmp_dir.empty() ? "/tmp" : config.server_tmp_dir;
  clamd.minStreamRate = config.min_stream_rate;
  clamd.programVersion = ProgramVersionText();
  clamd.blockRemoteReload = config.block_remote_reload;
  // Only the exact text clamav picks the peer's form; any other value gives the own form.
  clamd.versionStyle =
      config.clamd_version_style == "clamav" ? ClamdVersionStyle::kClamav : ClamdVersionStyle::kSentaur;

  HttpSettings& http = settings.http;
  if (config.port != 0) {
    http.address = config.iface;
    http.port = config.port;
  }
  // From here on the HTTP side takes the clamd values, so one setting governs both protocols.
  http.maxConnections = clamd.maxConnections;
  http.maxStreamSize = clamd.maxStreamSize;
  http.commandTimeoutMs = clamd.commandTimeoutMs;
  http.idleTimeoutMs = clamd.idleTimeoutMs;
  http.readTimeoutMs = clamd.readTimeoutMs;
  http.tempFolder = clamd.tempFolder;
  http.minStreamRate = clamd.minStreamRate;
  http.programVersion = clamd.programVersion;
  http.ignoreContinue = config.ignore100cont;
  http.blockRemoteReload = config.block_remote_reload;
  return settings;
}

uint64_t DescriptorsNeeded(const ServerConfig& config) {
  // The connection limit holds for each protocol on its own.
  uint64_t protocols = (config.port != 0 ? 1 : 0) + (config.clam_port != 0 || !config.clam_socket.empty() ? 1 : 0);
  return protocols * config.max_connections + config.threads + kReservedDescriptors;
}

bool PrepareTemporaryFolder(const std::string& folder, std::string* error) {
  error->clear();
  // A folder created here is narrowed to 0700; an existing one is judged below as it stands.
  if (!IsDirectory(folder.c_str()) && CreateDirectoryPath(folder.c_str())) chmod(folder.c_str(), 0700);
  // Checked through a descriptor, the folder itself and never a link to one.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    const int reason = errno;
    if (fd >= 0) close(fd);
    struct stat link;
    // O_NOFOLLOW fails with ELOOP on a link; the lstat catches a link that failed some other way.
    if (reason == ELOOP || (lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
      *error = "The temporary folder " + folder + " is a symbolic link: request content is not kept there";
      return false;
    }
    // Only content past what memory holds needs the folder: those requests fail.
    *error = "Cannot use the temporary folder " + folder + ": " + strerror(reason);
    // Returning true with an error makes ServeUntilStopped log a warning, and serving goes on.
    return true;
  }
  const mode_t mode = status.st_mode & 07777;
  const bool sticky = (mode & S_ISVTX) != 0;
  // Accepted only when the effective user owns the folder and it is either sticky or writable by
  // neither group nor others. Example: an owned 0755 folder is accepted and narrowed to 0700, an
  // owned 0775 one is rejected, and a root-owned 1777 folder is accepted only for a service
  // running as root.
  const bool own = status.st_uid == geteuid() && (sticky || (mode & 022) == 0);
  // A failed narrowing is reported only as a warning, since own stays true.
  if (own && !sticky && (mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    *error = "Cannot narrow the temporary folder " + folder + " to mode 0700: " + strerror(errno);
  }
  close(fd);
  if (!own) {
    char text[64];
    snprintf(text, sizeof text, "owner %u, mode %04o", static_cast<unsigned>(status.st_uid),
             static_cast<unsigned>(mode));
    *error = "The temporary folder " + folder + " (" + text +
             ") is not the service's own or may be written by others: request content is not kept there. "
             "Remove it, or give it to the service's user with mode 0700";
  }
  // True with no error means nothing to report, true with an error means a warning, and false
  // stops serving.
  return own;
}

bool ServeUntilStopped(const std::function<void()>& reload) {
  // Raised before any listener opens, so every connection counts against the new limit.
  RaiseDescriptorLimit(DescriptorsNeeded(g_serverConfig));
  FrontEndSettings settings = FrontEndSettingsFrom(g_serverConfig);
  // Content past what is kept in memory goes to unnamed files in this folder.
  std::string error;
  // Checked before the front end starts; an unusable folder ends serving with false, which the run
  // loop turns into result 3.
  const bool folderUsable = PrepareTemporaryFolder(settings.clamd.tempFolder, &error);
  if (!error.empty()) LogWrite(folderUsable ? LOG_WARNING : LOG_ERROR, "%s", error.c_str());
  if (!folderUsable) return false;
  // Set before the front end exists, so its first request already sees the budgets.
  ContentBuffer::SetBudgets(g_serverConfig.max_buffered_memory, g_serverConfig.max_buffered_disk);
  ClamdCallbacks callbacks;
  // The callbacks only note requests; the reload itself runs on this thread, in the loop that
  // follows.
  callbacks.reload = NoteReloadRequest;
  callbacks.shutdown = NoteStopRequest;
  FrontEnd frontEnd(settings, callbacks);
  if (!frontEnd.Start(&error)) {
    LogWrite(LOG_ERROR, "%s", error.c_str());
    return false;
  }
  LogListeners(settings, frontEnd);
  while (WaitForServeRequest() == ServeRequest::kReload) reload();
  // Reached on the first noted request that is not a reload; the front end stops, and true tells
  // the caller that this was an ordinary stop.
  frontEnd.Stop();
  return true;
}
