// The updater's log: time-stamped lines, each copied to standard output.
//
// With a folder set, the lines are appended to sentupd-YYYY-MM-DD.log in it
// (local date at the time of the line), one file a day, so that the
// service's log trimming keeps the folder in check by compressing and
// deleting whole old days. A line is
//   "[dd.mm.yyyy hh:mm:ss] message\n"
// built in one buffer (at most 8191 characters) and written with one call.
// Without a folder, or when the file cannot be opened, lines go to standard
// output only.
//
// Thread safety: one process-wide log used by the updater's single thread.
#ifndef SENTAUR_TOOLS_UPDATER_UPDATE_LOG_H_
#define SENTAUR_TOOLS_UPDATER_UPDATE_LOG_H_

#include <string>

// Sets the folder the log files go to (created when missing). False, with
// lines still going to standard output, when it cannot be created.
bool OpenUpdateLog(const std::string& folder);

// Writes one line. Never pass outside text as the format.
void UpdateLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // SENTAUR_TOOLS_UPDATER_UPDATE_LOG_H_
