// The clamd command parser on arbitrary bytes. Each decision must describe
// the input exactly (a complete command is rebuilt byte for byte from its
// form, verb and path), must not depend on how much of the input has
// arrived (a shorter buffer is undecided or decides the same), and must not
// change with where the input ends once taken; where a read or the input
// ends, only an unprefixed command without a newline is ended, by the whole
// input, and at the end of the input every unprefixed buffer is decided.
// Walking a buffer of pipelined commands through a session numbers its
// requests one by one. Every reply built from a parsed path ends with its
// delimiter and holds no other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frontend/clamd_protocol.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SameDecision(const ClamdCommand& a, const ClamdCommand& b) {
  if (a.status != b.status || a.form != b.form) return false;
  if (a.status != ClamdParse::kComplete) return true;
  return a.verb == b.verb && a.size == b.size && a.path.data() == b.path.data() && a.path.size() == b.path.size();
}

// The command as its form, verb and path say it was written.
void CheckComplete(std::string_view input, const ClamdCommand& command) {
  Check(command.size >= 2 && command.size <= kClamdMaxCommandSize && command.size <= input.size());
  Check(!input.empty());
  std::string_view bytes = input.substr(0, command.size);
  std::string rebuilt;
  if (command.form == ClamdForm::kNul) rebuilt += 'z';
  if (command.form == ClamdForm::kNewline) rebuilt += 'n';
  // SHUTDOWN may come under its old name.
  const std::string_view quit = "QUIT";
  const bool oldName = command.verb == ClamdVerb::kShutdown && bytes.substr(rebuilt.size(), quit.size()) == quit;
  rebuilt += oldName ? quit : ClamdVerbName(command.verb);
  Check(ClamdVerbTakesPath(command.verb) == !command.path.empty());
  if (!command.path.empty()) {
    Check(command.path.data() > input.data() && command.path.data() + command.path.size() <= bytes.end());
    rebuilt += ' ';
    rebuilt += command.path;
  }
  char delimiter = ClamdDelimiter(command.form);
  // Ended by the end of the input rather than a terminator: unprefixed,
  // no newline anywhere, the whole input.
  const bool unterminated = bytes.back() != delimiter;
  if (unterminated) {
    Check(command.form == ClamdForm::kPlain && command.size == input.size());
    Check(input.find('\n') == std::string_view::npos);
  }
  const size_t terminatorBytes = unterminated ? 0 : 1;
  if (bytes.size() == rebuilt.size() + terminatorBytes + 1) rebuilt += '\r';
  if (!unterminated) rebuilt += delimiter;
  Check(bytes == rebuilt);
  Check(command.form != ClamdForm::kNul || (input[0] == 'z' && bytes.find('\0') == bytes.size() - 1));
  Check(command.form == ClamdForm::kNul || bytes.find('\0') == std::string_view::npos);

  std::string reply;
  AppendClamdReply(&reply, command.form, 7, ClamdFoundText(command.path, command.path));
  Check(reply.find(delimiter) == reply.size() - 1);
}

// Decisions on growing parts of input: undecided, then one decision for good.
void CheckPrefixes(std::string_view input, const ClamdCommand& whole) {
  size_t sizes[96];
  size_t count = 0;
  for (size_t size = 0; size < input.size() && size < 64; ++size) sizes[count++] = size;
  for (size_t step = input.size() / 32 + 1, size = 64; size < input.size() && count < 96; size += step) {
    sizes[count++] = size;
  }
  bool decided = false;
  for (size_t i = 0; i < count; ++i) {
    ClamdCommand part = ParseClamdCommand(input.substr(0, sizes[i]));
    if (part.status == ClamdParse::kNeedMore) {
      Check(!decided);
      continue;
    }
    decided = true;
    Check(SameDecision(part, whole));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ClamdCommand whole = ParseClamdCommand(input);
  if (whole.status == ClamdParse::kComplete) CheckComplete(input, whole);
  if (whole.status == ClamdParse::kNeedMore) Check(size < kClamdMaxCommandSize);
  CheckPrefixes(input, whole);

  // Where the input ends.
  for (ClamdInputEnd end : {ClamdInputEnd::kReadEnd, ClamdInputEnd::kEndOfFile}) {
    ClamdCommand ended = ParseClamdCommand(input, end);
    if (whole.status != ClamdParse::kNeedMore) {
      Check(SameDecision(ended, whole));
      continue;
    }
    Check(ended.form == whole.form);
    if (ended.status == ClamdParse::kComplete) CheckComplete(input, ended);
    if (end == ClamdInputEnd::kEndOfFile && whole.form == ClamdForm::kPlain && !input.empty()) {
      Check(ended.status != ClamdParse::kNeedMore);
    }
    if (whole.form != ClamdForm::kPlain) Check(ended.status == ClamdParse::kNeedMore);
  }

  // The buffer as pipelined commands on one connection (INSTREAM data and
  // FILDES bytes are not skipped: what follows is parsed as the next command).
  ClamdSession session;
  uint64_t lastRequest = 0;
  while (!input.empty()) {
    ClamdCommand command = ParseClamdCommand(input, ClamdInputEnd::kReadEnd);
    if (command.status == ClamdParse::kNeedMore) break;
    bool wasInSession = session.inSession();
    ClamdTurn turn = session.Accept(command);
    if (turn.request != 0) {
      Check(wasInSession && turn.request == lastRequest + 1);
      lastRequest = turn.request;
    }
    if (turn.step == ClamdStep::kRun || turn.step == ClamdStep::kStartSession) {
      Check(command.status == ClamdParse::kComplete);
    }
    if (!turn.readMore) break;
    input.remove_prefix(command.size);
  }
  return 0;
}
