// What the front end writes about the requests it serves: the scan log's
// line per scan, request errors in the global log, and request details
// there at LOG_DEBUG (kept only when the configuration asks for debug lines).
//
// A scan log line is key=value pairs, in this order:
//
//   client=127.0.0.1:40312 protocol=clamd command=INSTREAM size=68
//   result=FOUND name=Eicar-Test-Signature member="a.zip>eicar.com"
//   duration_ms=0.412
//
// client is "<address>:<port>" ("[<address>]:<port>" for IPv6) or "local"
// for the Unix socket; result is OK, FOUND or ERROR; name, member (the
// archive member a signature was found in), file (the path or part name
// scanned), limits (what the engine met: scan-size-limit, encrypted ...),
// unscanned (once for each place the engine could not see into,
// "<reason>:<member>", the reason one name of limits, the member as member's
// is, empty for the content itself) and error appear only when they have a
// value. A value with a space, a quote, a
// backslash, an '=' or a control character is quoted, with backslash
// escapes (\", \\, \n, \r, \t, \xHH), so one scan is always one line and
// text from a client cannot forge another.
//
// Thread safety: any thread.
#ifndef SENTAUR_FRONTEND_SCAN_REPORT_H_
#define SENTAUR_FRONTEND_SCAN_REPORT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "frontend/scanner.h"

struct ScanRecord {
  std::string_view client;
  std::string_view protocol;  // "clamd" or "HTTP"
  std::string_view command;   // "INSTREAM", "SCAN", "POST /scan" ...
  std::string_view file;      // the path or part name; empty for a stream
  uint64_t size = 0;
  const ScanVerdict* verdict = nullptr;
  std::chrono::nanoseconds took{0};
};

// The scan log line of record (without the time stamp the log adds).
std::string ScanLogLine(const ScanRecord& record);

// Writes record's line to the scan log; a failed scan goes to the global log
// at LOG_ERROR too.
void ReportScan(const ScanRecord& record);

// A request the service could not serve, or refused: "<protocol> request
// from <client> failed: <what>" at LOG_ERROR in the global log.
void ReportRequestError(std::string_view protocol, std::string_view client, std::string_view what);

// A request as it arrives: "<protocol> request from <client>: <what>", with
// " <detail>" when there is one (a command's path), at LOG_DEBUG in the
// global log; nothing is built when that level is not logged.
void ReportRequest(std::string_view protocol, std::string_view client, std::string_view what,
                   std::string_view detail = {});

// The client of a connected socket as the log names it; "unknown" when it
// cannot be read.
std::string ClientText(int fd);

#endif  // SENTAUR_FRONTEND_SCAN_REPORT_H_
