// Serving requests: the part of the run loop that runs the request front end
// (frontend/front_end.h) when the configuration turns serve_requests on.
//
// ServeUntilStopped raises the descriptor limit to what max_connections
// needs (up to the hard limit; it logs when it cannot), starts the front end
// with settings taken from the configuration, logs one line per listener and
// then waits for the requests noted in core/serve_requests.h: a reload calls
// reload on this (the run loop's) thread and serving goes on; a stop stops
// the front end, which announces the stop for lame_duck_ms while it goes on
// serving, then lets the requests in progress finish for up to
// drain_timeout_ms. A listener that cannot be opened, or a temporary folder
// PrepareTemporaryFolder refuses, is logged with its reason at LOG_ERROR and
// nothing is served.
//
// Thread safety: called on the main thread only, once the engine is current.
#ifndef SENTAUR_CORE_REQUEST_SERVING_H_
#define SENTAUR_CORE_REQUEST_SERVING_H_

#include <cstdint>
#include <functional>
#include <string>

#include "config/server_config.h"
#include "frontend/front_end.h"

// The front end's settings: the clamd listener on clam_iface:clam_port (none
// for port 0) and the clam_socket path, the HTTP listener on iface:port (none
// for port 0), and for both the limits, time-outs, temporary folder and
// reload policy of config, with its worker threads; lame_duck_ms, and the
// agent check on clam_iface:agent_port (none for port 0).
FrontEndSettings FrontEndSettingsFrom(const ServerConfig& config);

// The descriptors a run of config needs: max_connections for each protocol
// that listens, and a reserve for listeners, logs, the engine and the
// temporary files of the scans in progress.
uint64_t DescriptorsNeeded(const ServerConfig& config);

// Makes the folder for request content that does not fit in memory (a
// missing one with mode 0700) and checks that it is the service's own: a
// folder another user owns, one others may write in (unless it is sticky,
// as /tmp is: the content's files have no names there) or a link to a folder
// gives false with the reason in *error, and nothing is to be served. One of
// the service's that others may read or enter is narrowed to 0700. A folder
// that cannot be made or opened gives true with the reason in *error: only
// the requests whose content needs it fail.
bool PrepareTemporaryFolder(const std::string& folder, std::string* error);

// Serves until a stop is requested. False when the front end could not be
// started (the reason is logged); true after a stop.
bool ServeUntilStopped(const std::function<void()>& reload);

#endif  // SENTAUR_CORE_REQUEST_SERVING_H_
