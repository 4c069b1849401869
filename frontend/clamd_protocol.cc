/*
 * Parses clamd commands from the bytes a connection has received, decides what each parsed command
 * does to the connection's session, and builds the reply texts. One table of verb rules drives all
 * of it: FindVerb and BeginsSomeVerb filter it by form while parsing, RuleOf maps a verb back to
 * its own row for its name and session checks, and VERSIONCOMMANDS lists its rows in order.
 * ParseClamdCommand picks the form from the first byte and looks for the terminator within the
 * size window. If it finds one, it hands the body to ParseBody; if not, CanContinue says whether
 * waiting could still help. ClamdSession::Accept holds the only mutable state: whether a session
 * is open and the last request number.
 */
#include "frontend/clamd_protocol.h"

#include <cstdio>

namespace {

// One row per wire name, so QUIT and SHUTDOWN are two rows that share kShutdown.
struct VerbRule {
  std::string_view name;
  ClamdVerb verb;
  bool takesPath;
  bool plainForm;   // may be sent without a prefix
  bool inSession;   // may be sent inside IDSESSION
  bool oldName;     // another name of a verb listed under its own name too
};

// In the order VERSIONCOMMANDS lists them.
constexpr VerbRule kVerbRules[] = {
    {"SCAN", ClamdVerb::kScan, true, true, true, false},
    {"QUIT", ClamdVerb::kShutdown, false, true, false, true},
    {"RELOAD", ClamdVerb::kReload, false, true, false, false},
    {"PING", ClamdVerb::kPing, false, true, true, false},
    {"CONTSCAN", ClamdVerb::kContScan, true, true, false, false},
    {"VERSIONCOMMANDS", ClamdVerb::kVersionCommands, false, false, true, false},
    {"VERSION", ClamdVerb::kVersion, false, true, true, false},
    {"END", ClamdVerb::kEnd, false, false, false, false},
    {"SHUTDOWN", ClamdVerb::kShutdown, false, true, false, false},
    {"MULTISCAN", ClamdVerb::kMultiScan, true, true, false, false},
    {"FILDES", ClamdVerb::kFildes, false, true, true, false},
    {"STATS", ClamdVerb::kStats, false, true, true, false},
    {"IDSESSION", ClamdVerb::kIdSession, false, false, false, false},
    {"INSTREAM", ClamdVerb::kInstream, false, false, true, false},
    {"ALLMATCHSCAN", ClamdVerb::kAllMatchScan, true, false, false, false},
};

// Skips rows marked oldName, so kShutdown yields the SHUTDOWN row even though QUIT comes first in
// the table.
const VerbRule& RuleOf(ClamdVerb verb) {
  for (const VerbRule& rule : kVerbRules) {
    if (rule.verb == verb && !rule.oldName) return rule;
  }
  return kVerbRules[0];  // unreachable: every verb has a rule
}

// Only the plain form restricts verbs; "zINSTREAM" passes here and "INSTREAM" does not.
bool AllowedInForm(const VerbRule& rule, ClamdForm form) {
  return form != ClamdForm::kPlain || rule.plainForm;
}

// The rule of the verb named word that may be sent in form, or null.
const VerbRule* FindVerb(std::string_view word, ClamdForm form) {
  // The comparison is exact, so "VERSION" never matches the VERSIONCOMMANDS row, and "ping" or
  // "PING " matches no row.
  for (const VerbRule& rule : kVerbRules) {
    if (rule.name == word && AllowedInForm(rule, form)) return &rule;
  }
  return nullptr;
}

// True when some verb that may be sent in form starts with word.
bool BeginsSomeVerb(std::string_view word, ClamdForm form) {
  for (const VerbRule& rule : kVerbRules) {
    // The name's substr clamps to its own length, so a word longer than every name matches
    // nothing, while an empty word matches any allowed verb and lets an empty body wait.
    if (AllowedInForm(rule, form) && rule.name.substr(0, word.size()) == word) return true;
  }
  return false;
}

// Keeps the form, so the UNKNOWN COMMAND reply ends with the client's delimiter; verb, size and
// path stay at their defaults.
ClamdCommand Malformed(ClamdForm form) {
  ClamdCommand command;
  command.status = ClamdParse::kMalformed;
  command.form = form;
  return command;
}

// body without one carriage return at its end.
std::string_view WithoutReturn(std::string_view body) {
  // Only one carriage return goes: "PING\r\r" keeps one and then matches no verb.
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  return body;
}

// The decision on body, the bytes after the prefix with the terminator and a
// dropped carriage return removed.
ClamdCommand ParseBody(std::string_view body, ClamdForm form, size_t size) {
  // In the z form the terminator search already stopped at the first NUL, so only the newline
  // forms need this check.
  if (form != ClamdForm::kNul && body.find('\0') != std::string_view::npos) return Malformed(form);
  // With no space, substr(0, npos) takes the whole body as the verb.
  size_t space = body.find(' ');
  const VerbRule* rule = FindVerb(body.substr(0, space), form);
  if (rule == nullptr) return Malformed(form);
  // A path verb needs a space and any other verb must have none, so both "PING /x" and a bare
  // "SCAN" are malformed.
  if (rule->takesPath != (space != std::string_view::npos)) return Malformed(form);
  ClamdCommand command;
  if (rule->takesPath) {
    // Everything after the first space, so "SCAN  /x" gives the path " /x"; it points into the
    // caller's input.
    command.path = body.substr(space + 1);
    if (command.path.empty()) return Malformed(form);
  }
  command.status = ClamdParse::kComplete;
  command.form = form;
  command.verb = rule->verb;
  command.size = size;
  return command;
}

// Whether an unterminated body can still become a valid command.
bool CanContinue(std::string_view body, ClamdForm form) {
  // The same NUL rule as ParseBody, so the outcome does not depend on where the bytes were split.
  if (form != ClamdForm::kNul && body.find('\0') != std::string_view::npos) return false;
  size_t space = body.find(' ');
  // Once a space has arrived the verb is fixed, and only a path verb can still become valid.
  if (space != std::string_view::npos) {
    const VerbRule* rule = FindVerb(body.substr(0, space), form);
    return rule != nullptr && rule->takesPath;
  }
  // A carriage return is dropped only right before the newline, where it may
  // end a verb that stands alone.
  if (form != ClamdForm::kNul && !body.empty() && body.back() == '\r') {
    // "PING\r" can still end with its newline, but "SCAN\r" cannot, because a path verb needs a
    // space first.
    const VerbRule* rule = FindVerb(body.substr(0, body.size() - 1), form);
    return rule != nullptr && !rule->takesPath;
  }
  return BeginsSomeVerb(body, form);
}

// Writes the name, build and both slashes before trying the date, so a time that cannot be broken
// down leaves "name/build/". The English day and month names come from fixed tables, which keeps
// the locale out of it.
void AppendVersion(std::string* out, std::string_view version, uint64_t databaseBuild, time_t databaseTime,
                   ClamdVersionStyle style) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  *out += ClamdVersionName(version, style);
  *out += '/';
  *out += std::to_string(databaseBuild);
  *out += '/';
  char text[64];
  struct tm parts;
  if (gmtime_r(&databaseTime, &parts) == nullptr) return;
  // Guards the table indexes.
  if (parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 || parts.tm_mon > 11) return;
  // %3d pads the day, giving "Wed Jan  5"; tm_year counts from 1900, so 125 prints 2025.
  int length = std::snprintf(text, sizeof text, "%s %s%3d %02d:%02d:%02d %lld", kDays[parts.tm_wday],
                         kMonths[parts.tm_mon], parts.tm_mday, parts.tm_hour, parts.tm_min,
                         parts.tm_sec, 1900LL + parts.tm_year);
  out->append(text, static_cast<size_t>(length));
}

}  // namespace

char ClamdDelimiter(ClamdForm form) {
  return form == ClamdForm::kNul ? '\0' : '\n';
}

std::string_view ClamdVerbName(ClamdVerb verb) {
  return RuleOf(verb).name;
}

bool ClamdVerbTakesPath(ClamdVerb verb) {
  return RuleOf(verb).takesPath;
}

// Empty input returns kNeedMore in the plain form.
ClamdCommand ParseClamdCommand(std::string_view input, ClamdInputEnd end) {
  if (input.empty()) return ClamdCommand();
  ClamdForm form = ClamdForm::kPlain;
  size_t start = 0;
  // Any other first byte means the plain form, and that byte is part of the verb.
  if (input[0] == 'z') {
    form = ClamdForm::kNul;
    start = 1;
  } else if (input[0] == 'n') {
    form = ClamdForm::kNewline;
    start = 1;
  }
  // Only the first kClamdMaxCommandSize bytes may hold the terminator.
  std::string_view window = input.substr(0, kClamdMaxCommandSize);
  // The search starts after the prefix, so the prefix byte itself never counts as a terminator.
  size_t terminator = window.find(ClamdDelimiter(form), start);
  if (terminator == std::string_view::npos) {
    // A full window with no terminator can never complete within the limit.
    if (window.size() == kClamdMaxCommandSize) return Malformed(form);
    // Only the plain form may end without its newline; prefixed forms always wait.
    if (form == ClamdForm::kPlain && end != ClamdInputEnd::kOpen) {
      // Everything received is the command, when it makes one.
      ClamdCommand whole = ParseBody(WithoutReturn(window), form, window.size());
      // At kReadEnd a failed whole-input parse falls through to the kOpen rule, so "PIN" still
      // waits; at end of file the parse result is final.
      if (whole.status == ClamdParse::kComplete || end == ClamdInputEnd::kEndOfFile) return whole;
    }
    // Sees only the bytes after the prefix.
    if (!CanContinue(window.substr(start), form)) return Malformed(form);
    ClamdCommand command;
    command.form = form;
    return command;
  }
  // "nPING\r\n" has its terminator at 6, giving the body "PING\r" and then "PING", with size 7.
  std::string_view body = window.substr(start, terminator - start);
  if (form != ClamdForm::kNul) body = WithoutReturn(body);
  return ParseBody(body, form, terminator + 1);
}

// Outside a session, a malformed command or END gets kUnknown with request 0 and readMore false,
// so the connection closes. Any other command runs once without reading more, unless it is
// IDSESSION.
ClamdTurn ClamdSession::Accept(const ClamdCommand& command) {
  ClamdTurn turn;
  if (!inSession_) {
    if (command.status != ClamdParse::kComplete || command.verb == ClamdVerb::kEnd) return turn;
    if (command.verb == ClamdVerb::kIdSession) {
      inSession_ = true;
      turn.step = ClamdStep::kStartSession;
      turn.readMore = true;
      return turn;
    }
    turn.step = ClamdStep::kRun;
    return turn;
  }
  // END is not numbered, and readMore stays false, so nothing after it is parsed.
  if (command.status == ClamdParse::kComplete && command.verb == ClamdVerb::kEnd) {
    inSession_ = false;
    turn.step = ClamdStep::kEndSession;
    return turn;
  }
  // Each command inside a session takes the next number, malformed ones included, so their UNKNOWN
  // COMMAND replies are numbered; the first gets 1.
  turn.request = ++lastRequest_;
  // A malformed command keeps kUnknown with readMore false.
  if (command.status != ClamdParse::kComplete) return turn;
  if (command.form == ClamdForm::kPlain || !RuleOf(command.verb).inSession) {
    turn.step = ClamdStep::kInvalidInSession;
    return turn;
  }
  turn.step = ClamdStep::kRun;
  turn.readMore = true;
  return turn;
}

std::string ClamdVersionName(std::string_view version, ClamdVersionStyle style) {
  std::string text(style == ClamdVersionStyle::kClamav ? "ClamAV " : "sentaur ");
  text += version;
  return text;
}

std::string ClamdVersionText(std::string_view version, uint64_t databaseBuild, time_t databaseTime,
                             ClamdVersionStyle style) {
  std::string text;
  AppendVersion(&text, version, databaseBuild, databaseTime, style);
  return text;
}

// Lists every row in table order, QUIT included.
std::string ClamdVersionCommandsText(std::string_view version, uint64_t databaseBuild, time_t databaseTime,
                                     ClamdVersionStyle style) {
  std::string text;
  AppendVersion(&text, version, databaseBuild, databaseTime, style);
  text += "| COMMANDS:";
  for (const VerbRule& rule : kVerbRules) {
    text += ' ';
    text += rule.name;
  }
  return text;
}

std::string ClamdFdSubject(int descriptor) {
  return "fd[" + std::to_string(descriptor) + "]";
}

std::string ClamdOkText(std::string_view subject) {
  std::string text(subject);
  text += ": OK";
  return text;
}

std::string ClamdFoundText(std::string_view subject, std::string_view signature) {
  std::string text(subject);
  text += ": ";
  text += signature;
  text += " FOUND";
  return text;
}

std::string ClamdErrorText(std::string_view subject, std::string_view reason) {
  std::string text(subject);
  text += ": ";
  text += reason;
  text += " ERROR";
  return text;
}

// Request 0 means no numeric prefix.
void AppendClamdReply(std::string* out, ClamdForm form, uint64_t request, std::string_view text) {
  char delimiter = ClamdDelimiter(form);
  if (request != 0) {
    *out += std::to_string(request);
    *out += ": ";
  }
  // The scan starts where the text begins, so earlier replies already in out and the number prefix
  // are left untouched; in the z form a NUL inside a signature becomes '?'.
  size_t first = out->size();
  out->append(text);
  for (size_t i = first; i < out->size(); ++i) {
    if ((*out)[i] == delimiter) (*out)[i] = '?';
  }
  *out += delimiter;
}
