// The clamd protocol's commands and replies, as pure functions over the bytes
// a connection has received. No sockets, threads or engine here: the event
// loop feeds the parser what it has read, acts on the result, and sends what
// the reply functions build. INSTREAM's chunked data is read by
// InstreamReader (frontend/instream_reader.h).
//
// Commands. A command has one of three forms, told by its first byte:
//   z  "zPING\0"   ends with a NUL byte; its reply ends with a NUL byte
//   n  "nPING\n"   ends with a newline; its reply ends with a newline
//   -  "PING\n"    no prefix, ends with a newline, reply with a newline;
//                  or "PING" alone, ended by the end of the read that
//                  brought it or by the end of the input (see below)
// In the newline forms one carriage return right before the newline is
// dropped, and a NUL byte anywhere in the command makes it malformed. Verbs
// are upper case and matched exactly ("ping", "Ping" and "ZPING" are
// unknown); the prefixes are lower case. A verb that takes a path is followed
// by one space and the path, which is everything up to the terminator
// (spaces included, a second leading space kept as part of it) and must not
// be empty; it is not otherwise checked: the caller refuses a path that is
// not absolute or cannot be read with a "<path>: <reason> ERROR" reply. Any
// other verb stands alone: a trailing space or argument makes it malformed.
//
//   verb             path   unprefixed form   inside IDSESSION
//   PING VERSION     -      yes               yes
//   VERSIONCOMMANDS  -      no                yes
//   RELOAD SHUTDOWN  -      yes               no
//   QUIT             -      yes               no    (SHUTDOWN's old name)
//   SCAN             yes    yes               yes
//   CONTSCAN         yes    yes               no
//   MULTISCAN        yes    yes               no
//   ALLMATCHSCAN     yes    no                no
//   INSTREAM         -      no                yes
//   FILDES STATS     -      yes               yes
//   IDSESSION END    -      no                (END ends it)
//
// After INSTREAM the stream's chunks follow on the connection; after FILDES
// the client sends kClamdFildesDataBytes byte (any value) that carries the
// descriptor, possibly in the same packet. Both belong to the command: the
// caller takes them before it parses the next one.
//
// Incremental parsing: ParseClamdCommand looks at the bytes received so far
// from a command boundary and says "need more", "malformed" or "complete,
// N bytes". It decides "malformed" as soon as no continuation could make a
// valid command (an unknown verb is refused before its terminator arrives),
// and a command that is not complete within kClamdMaxCommandSize bytes is
// malformed. The answer never depends on how the bytes were split: a
// decided buffer gives the same decision whatever follows it. A call reads
// at most kClamdMaxCommandSize bytes and keeps nothing, so the caller parses
// again from the boundary when more bytes arrive.
//
// Unprefixed commands without a newline. Old clients send such a command in
// one write and wait for the reply, or close their sending side after it.
// So the caller says where its bytes end (ClamdInputEnd): where a read from
// the client ended, bytes with no newline that make a whole unprefixed
// command are that command (its size is the whole input); at the end of the
// input they are that command or malformed. Bytes that hold a newline follow
// the newline rule, prefixed forms always wait for their terminator, and
// with kOpen the decision is the split-independent one above. A decided
// buffer gets the same decision at every ClamdInputEnd.
//
// Sessions. Outside IDSESSION a connection carries one command: its reply is
// followed by closing the connection (clients read until the server closes).
// IDSESSION starts a session with no reply; every later command is numbered
// from 1 and its reply is prefixed "<n>: "; commands may be pipelined and
// replies may go out in any order. END ends the session with no reply, and
// the connection is closed once the replies still owed are sent. A command
// not allowed inside a session (the table above, or one without a prefix)
// gets "<n>: Command invalid inside IDSESSION. ERROR" and the connection is
// closed; an unknown or malformed command gets "UNKNOWN COMMAND" (numbered
// inside a session) and the connection is closed. ClamdSession keeps that
// state for one connection.
//
// Replies. Each reply is "<n>: " inside a session, its text, and the
// delimiter of the command's form. A delimiter byte inside a text (from a
// path or a signature name) is sent as '?', so a reply never ends early.
//
// Thread safety: the functions are pure; a ClamdSession belongs to one
// connection and is used by one thread at a time.
#ifndef SENTAUR_FRONTEND_CLAMD_PROTOCOL_H_
#define SENTAUR_FRONTEND_CLAMD_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The longest command, prefix and terminator included: room for a path of
// PATH_MAX (4096) bytes behind the longest verb, with some to spare.
constexpr size_t kClamdMaxCommandSize = 4096 + 64;

// Bytes that follow a FILDES command and carry the passed descriptor.
constexpr size_t kClamdFildesDataBytes = 1;

enum class ClamdForm : uint8_t {
  kNul,      // "z" prefix: NUL-terminated command and replies
  kNewline,  // "n" prefix: newline-terminated
  kPlain,    // no prefix: newline-terminated
};

// The byte that ends a command and its replies in form: '\0' or '\n'.
char ClamdDelimiter(ClamdForm form);

enum class ClamdVerb : uint8_t {
  kPing,
  kVersion,
  kVersionCommands,
  kReload,
  kShutdown,
  kInstream,
  kScan,
  kContScan,
  kMultiScan,
  kAllMatchScan,
  kFildes,
  kStats,
  kIdSession,
  kEnd,
};

// The verb as sent on the wire ("PING", "ALLMATCHSCAN", ...).
std::string_view ClamdVerbName(ClamdVerb verb);
// True for the verbs that take a path: SCAN, CONTSCAN, MULTISCAN, ALLMATCHSCAN.
bool ClamdVerbTakesPath(ClamdVerb verb);

enum class ClamdParse : uint8_t {
  kNeedMore,   // no decision yet: read more bytes and parse again
  kMalformed,  // unknown verb, bad argument, wrong form or too long
  kComplete,   // a whole command of `size` bytes
};

struct ClamdCommand {
  ClamdParse status = ClamdParse::kNeedMore;
  // Known from the first byte: the delimiter of every reply to this command,
  // including UNKNOWN COMMAND for a malformed one.
  ClamdForm form = ClamdForm::kPlain;
  // The rest is set only for a complete command.
  ClamdVerb verb = ClamdVerb::kPing;
  size_t size = 0;        // bytes the command took, prefix and terminator included
  std::string_view path;  // the path of a scan verb, else empty; points into the input
};

// Where the bytes given to the parser end.
enum class ClamdInputEnd : uint8_t {
  kOpen,       // more may follow at once: only a terminator ends a command
  kReadEnd,    // a read from the client ended here
  kEndOfFile,  // the client sends nothing more
};

// Parses the command at the start of input, the bytes received from a command
// boundary on (further bytes, such as pipelined commands, may follow it).
ClamdCommand ParseClamdCommand(std::string_view input, ClamdInputEnd end = ClamdInputEnd::kOpen);

// What a connection does with a parsed command.
enum class ClamdStep : uint8_t {
  kRun,               // carry the command out and reply to it
  kStartSession,      // IDSESSION: no reply
  kEndSession,        // END: no reply
  kInvalidInSession,  // reply kClamdInvalidInSession
  kUnknown,           // reply kClamdUnknownCommand
};

struct ClamdTurn {
  ClamdStep step = ClamdStep::kUnknown;
  // The reply's number: from 1 inside a session, 0 outside one (no prefix).
  uint64_t request = 0;
  // True when the connection parses another command after this one (and
  // after its INSTREAM data or FILDES byte). False: no further command is
  // read; the connection is closed once the replies owed are sent.
  bool readMore = false;
};

// The session state of one connection.
class ClamdSession {
 public:
  // Decides what to do with command and advances the state. REQUIRES:
  // command.status is not kNeedMore, and every earlier turn had readMore.
  ClamdTurn Accept(const ClamdCommand& command);

  bool inSession() const { return inSession_; }

 private:
  bool inSession_ = false;
  uint64_t lastRequest_ = 0;
};

// Reply texts that need no arguments.
inline constexpr std::string_view kClamdPong = "PONG";
inline constexpr std::string_view kClamdReloading = "RELOADING";
inline constexpr std::string_view kClamdUnknownCommand = "UNKNOWN COMMAND";
inline constexpr std::string_view kClamdCommandUnavailable = "COMMAND UNAVAILABLE";
inline constexpr std::string_view kClamdInvalidInSession = "Command invalid inside IDSESSION. ERROR";
inline constexpr std::string_view kClamdSizeLimitExceeded = "INSTREAM size limit exceeded. ERROR";
inline constexpr std::string_view kClamdBufferBudgetExceeded = "INSTREAM buffer budget exceeded. ERROR";
inline constexpr std::string_view kClamdNoBufferRoom = "INSTREAM no buffer room within the read time-out. ERROR";
inline constexpr std::string_view kClamdTooSlow = "INSTREAM stream slower than the rate floor. ERROR";
// The subject of an INSTREAM result.
inline constexpr std::string_view kClamdStreamSubject = "stream";

// How VERSION names the server. Some clients parse the reply as the peer
// writes it ("ClamAV <engine>/<build>/<date>") and rely on that prefix.
enum class ClamdVersionStyle : uint8_t {
  kSentaur,  // "sentaur <program>...", program the program's version
  kClamav,   // "ClamAV <engine>...", engine the engine's version
};

// "sentaur <version>" or "ClamAV <version>" after style: the VERSION text
// when no database can be told.
std::string ClamdVersionName(std::string_view version, ClamdVersionStyle style = ClamdVersionStyle::kSentaur);
// The name, then "/<build>/<date>": version is the program's version as the
// banner shows it ("6.05.05") or the engine's ("5.02") after style, the date
// databaseTime in UTC in asctime(3)'s form without its newline ("Wed Jan 15
// 08:30:00 2025", the day of the month padded with a space), in English
// whatever the locale. A time that cannot be broken down leaves the date
// empty.
std::string ClamdVersionText(std::string_view version, uint64_t databaseBuild, time_t databaseTime,
                             ClamdVersionStyle style = ClamdVersionStyle::kSentaur);
// The VERSION text, then "| COMMANDS: " and every verb, separated by spaces.
std::string ClamdVersionCommandsText(std::string_view version, uint64_t databaseBuild, time_t databaseTime,
                                     ClamdVersionStyle style = ClamdVersionStyle::kSentaur);

// "fd[<n>]", the subject of a FILDES result.
std::string ClamdFdSubject(int descriptor);
// Results of a scan, subject being a path, kClamdStreamSubject or an fd subject.
std::string ClamdOkText(std::string_view subject);                                 // "<subject>: OK"
std::string ClamdFoundText(std::string_view subject, std::string_view signature);  // "<subject>: <signature> FOUND"
std::string ClamdErrorText(std::string_view subject, std::string_view reason);     // "<subject>: <reason> ERROR"

// Appends one reply to out: "<request>: " when request is not 0, text (each
// delimiter byte in it sent as '?'), and the delimiter of form.
void AppendClamdReply(std::string* out, ClamdForm form, uint64_t request, std::string_view text);

#endif  // SENTAUR_FRONTEND_CLAMD_PROTOCOL_H_
