/*
 * Tests the daemon command protocol. ParseClamdCommand decides the command at the front of a
 * buffer as complete, malformed or in need of more bytes, and reports its verb, form, path and
 * size. ClamdSession turns each complete command into a ClamdTurn with a step, a request number
 * and whether to keep reading. AppendClamdReply frames a reply text for the command's form and
 * request number. The Connection class joins these with InstreamReader the way a server loop
 * would, and its transcript must be the same however the input is split. The verb and form tables
 * are written out by hand and drive the per-verb tests.
 */
#include "frontend/clamd_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frontend/instream_reader.h"

namespace {

using namespace std::string_literals;

constexpr time_t kDatabaseTime = 1736929800;  // Wed Jan 15 08:30:00 2025 UTC
// The expected version line: a name, the engine version, the build and the database date as
// asctime prints it, joined by '/'.
const std::string kVersion = "sentaur 6.05.05/42/Wed Jan 15 08:30:00 2025";

// Escapes NUL, CR and newline, and any other byte outside 0x20 to 0x7e becomes two lowercase hex
// digits, for example 0x1b as "\x1b". This lets failure output show exactly which terminator a
// reply or command carried.
std::string Printable(std::string_view bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c == 0) {
      text += "\\0";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      static const char kDigits[] = "0123456789abcdef";
      text += "\\x";
      text += kDigits[c >> 4];
      text += kDigits[c & 15];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// An INSTREAM chunk is the data length as 4 big-endian bytes followed by the data. For example,
// "hello" becomes 00 00 00 05 and then its five bytes.
std::string Chunk(const std::string& data) {
  uint32_t n = static_cast<uint32_t>(data.size());
  std::string chunk = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  return chunk + data;
}

// A zero-length chunk ends a stream. The length 4 is given explicitly because the literal is all
// NULs.
const std::string kEndChunk("\0\0\0\0", 4);

// One decision on a buffer, as text, so decisions compare in one EXPECT.
std::string Decision(const ClamdCommand& command) {
  // A malformed command still reports the form it was read in, which decides the delimiter of the
  // error reply.
  switch (command.status) {
    case ClamdParse::kNeedMore:
      return "need more";
    case ClamdParse::kMalformed:
      return "malformed, reply delimiter " + Printable(std::string(1, ClamdDelimiter(command.form)));
    case ClamdParse::kComplete:
      break;
  }
  return std::string(ClamdVerbName(command.verb)) + " size " + std::to_string(command.size) + " path [" +
         Printable(command.path) + "] delimiter " + Printable(std::string(1, ClamdDelimiter(command.form)));
}

// Every verb with the rules a client relies on, written out here rather than
// taken from the parser's table.
struct VerbCase {
  // Which enum value the name must parse to. ClamdVerbName must also return the name for that
  // value.
  ClamdVerb verb;
  const char* name;
  // takesPath means the verb needs a path after one space. plainForm means it is accepted without
  // a z or n prefix.
  bool takesPath;
  bool plainForm;
};
const VerbCase kVerbs[] = {
    {ClamdVerb::kPing, "PING", false, true},
    {ClamdVerb::kVersion, "VERSION", false, true},
    {ClamdVerb::kVersionCommands, "VERSIONCOMMANDS", false, false},
    {ClamdVerb::kReload, "RELOAD", false, true},
    {ClamdVerb::kShutdown, "SHUTDOWN", false, true},
    {ClamdVerb::kInstream, "INSTREAM", false, false},
    {ClamdVerb::kScan, "SCAN", true, true},
    {ClamdVerb::kContScan, "CONTSCAN", true, true},
    {ClamdVerb::kMultiScan, "MULTISCAN", true, true},
    {ClamdVerb::kAllMatchScan, "ALLMATCHSCAN", true, false},
    {ClamdVerb::kFildes, "FILDES", false, true},
    {ClamdVerb::kStats, "STATS", false, true},
    {ClamdVerb::kIdSession, "IDSESSION", false, false},
    {ClamdVerb::kEnd, "END", false, false},
};

struct FormCase {
  const char* prefix;
  char delimiter;
  ClamdForm form;
};
// The empty prefix is the plain form, ended by a newline just like the n form.
const FormCase kForms[] = {
    {"z", '\0', ClamdForm::kNul}, {"n", '\n', ClamdForm::kNewline}, {"", '\n', ClamdForm::kPlain}};

// Each prefix with each verb, with a path where the verb takes one and a
// pipelined command behind it that must not be taken.
TEST(ClamdCommandTest, EachFormWithEachVerb) {
  // The path contains a space to show that it is taken whole.
  const std::string path = "/srv/in box/a.txt";
  for (const FormCase& form : kForms) {
    for (const VerbCase& verb : kVerbs) {
      std::string command = std::string(form.prefix) + verb.name;
      if (verb.takesPath) command += " " + path;
      command += form.delimiter;
      SCOPED_TRACE(Printable(command));
      // A second command follows each one, so the parser must stop at the first terminator and
      // report only its size.
      const std::string buffer = command + "zPING\0"s;
      ClamdCommand parsed = ParseClamdCommand(buffer);
      // The form is known even when the command is refused, so the refusal can be framed.
      EXPECT_EQ(parsed.form, form.form);
      if (form.form == ClamdForm::kPlain && !verb.plainForm) {
        EXPECT_EQ(parsed.status, ClamdParse::kMalformed);
        continue;
      }
      ASSERT_EQ(parsed.status, ClamdParse::kComplete);
      EXPECT_EQ(parsed.verb, verb.verb);
      EXPECT_EQ(ClamdVerbName(parsed.verb), verb.name);
      // size counts prefix, verb, path and terminator, so a caller can drop exactly that many
      // bytes and parse on.
      EXPECT_EQ(parsed.size, command.size());
      EXPECT_EQ(parsed.path, verb.takesPath ? path : "");
      EXPECT_EQ(ClamdVerbTakesPath(parsed.verb), verb.takesPath);
    }
  }
}

// The argument rules of each verb in each form.
TEST(ClamdCommandTest, ArgumentsFollowTheVerb) {
  // For every verb, a lone space after it is refused. Path verbs refuse a missing path, and the
  // others refuse any argument, even one that looks like a path.
  for (const FormCase& form : kForms) {
    for (const VerbCase& verb : kVerbs) {
      if (form.form == ClamdForm::kPlain && !verb.plainForm) continue;
      std::string head = std::string(form.prefix) + verb.name;
      std::vector<std::string> bad = {head + " " + form.delimiter};
      if (verb.takesPath) {
        bad.push_back(head + form.delimiter);  // no path
      } else {
        bad.push_back(head + " x" + form.delimiter);
        bad.push_back(head + " /tmp" + form.delimiter);
      }
      for (const std::string& command : bad) {
        SCOPED_TRACE(Printable(command));
        EXPECT_EQ(ParseClamdCommand(command).status, ClamdParse::kMalformed);
      }
    }
  }
}

// Verbs and prefixes are case sensitive. An upper-case Z is no prefix, so "ZPING" is read in the
// plain form and refused with a newline reply. "zQUIT\0" is 6 bytes, because sizes count prefix
// and terminator. A path is everything after the first space, keeping extra spaces but not the CR
// before a newline. It may hold the other form's terminator, but never a NUL in the newline form.
TEST(ClamdCommandTest, DecidesEachBuffer) {
  const struct {
    std::string input;
    std::string decision;
  } cases[] = {
      // Case and prefixes.
      {"zping\0"s, "malformed, reply delimiter \\0"},
      {"Ping\n", "malformed, reply delimiter \\n"},
      {"ZPING\0"s, "malformed, reply delimiter \\n"},
      {"xPING\n", "malformed, reply delimiter \\n"},
      {"zFOO\0"s, "malformed, reply delimiter \\0"},
      {"nSESSION\n", "malformed, reply delimiter \\n"},
      {"zSTREAM\0"s, "malformed, reply delimiter \\0"},
      // QUIT is SHUTDOWN's old name.
      {"zQUIT\0"s, "SHUTDOWN size 6 path [] delimiter \\0"},
      {"QUIT\n", "SHUTDOWN size 5 path [] delimiter \\n"},
      {"z\0"s, "malformed, reply delimiter \\0"},
      {"\n", "malformed, reply delimiter \\n"},
      // The terminator of the form, and only one carriage return before a newline.
      {"nPING\r\n", "PING size 7 path [] delimiter \\n"},
      {"PING\r\n", "PING size 6 path [] delimiter \\n"},
      {"nPING\r\r\n", "malformed, reply delimiter \\n"},
      {"zPING\r\0"s, "malformed, reply delimiter \\0"},
      {"zPING\n", "malformed, reply delimiter \\0"},
      {"nPING\0\n"s, "malformed, reply delimiter \\n"},
      {"PING\0"s, "malformed, reply delimiter \\n"},
      {"nSCAN /a\0b\n"s, "malformed, reply delimiter \\n"},
      // The path is everything behind the first space.
      {"SCAN  /srv/a\n", "SCAN size 13 path [ /srv/a] delimiter \\n"},
      {"nSCAN /srv/a \r\n", "SCAN size 15 path [/srv/a ] delimiter \\n"},
      {"zSCAN /srv/a\nb\0"s, "SCAN size 15 path [/srv/a\\nb] delimiter \\0"},
      {"zSCAN relative\0"s, "SCAN size 15 path [relative] delimiter \\0"},
      {"nSCAN \r\n", "malformed, reply delimiter \\n"},
      // Undecided until the terminator, and refused as soon as no byte can save it.
      {"", "need more"},
      {"z", "need more"},
      {"zPI", "need more"},
      {"VERSION", "need more"},
      {"zSCAN /srv/a", "need more"},
      {"PING\r", "need more"},
      {"nSCAN /srv/a\r", "need more"},
      {"zPX", "malformed, reply delimiter \\0"},
      {"zPING ", "malformed, reply delimiter \\0"},
      {"VERSIONC", "malformed, reply delimiter \\n"},
      {"INS", "malformed, reply delimiter \\n"},
      {"SCAN\r", "malformed, reply delimiter \\n"},
      {"nPING\rx", "malformed, reply delimiter \\n"},
      {"nSCAN /a\0"s, "malformed, reply delimiter \\n"},
  };
  // A buffer is refused as soon as no later byte could make it valid. No verb starts with "PX",
  // PING takes no space, VERSIONCOMMANDS and INSTREAM have no plain form, and a CR must be
  // followed by a newline.
  for (const auto& c : cases) {
    EXPECT_EQ(Decision(ParseClamdCommand(c.input)), c.decision) << Printable(c.input);
  }
}

// A command that arrives one byte at a time: every prefix is undecided until
// the decision, and from there on every longer buffer gives the same one.
TEST(ClamdCommandTest, SameDecisionWhateverTheSplit) {
  const std::string inputs[] = {
      "zSCAN /srv/in box/a.txt\0zPING\0"s,
      "nVERSIONCOMMANDS\r\nnPING\n",
      "MULTISCAN /srv\nSCAN /x\n",
      "zINSTREAM\0\0\0\0\0"s,
      "nIDSESSION\nzEND\0"s,
      "zPINGPONG\0"s,
      "SCAN /a\0/b\n"s,
      "nSTATS \n",
      "zALLMATCHSCAN\0"s,
  };
  // Parses each input at every prefix length from 0 up. Once a prefix is decided, every longer
  // prefix must give the same decision, so bytes past the first command never change it.
  for (const std::string& input : inputs) {
    SCOPED_TRACE(Printable(input));
    std::string whole = Decision(ParseClamdCommand(input));
    // The whole input must be decided, or the loop below would check nothing.
    ASSERT_NE(whole, "need more");
    bool decided = false;
    for (size_t size = 0; size <= input.size(); ++size) {
      const std::string_view part = std::string_view(input).substr(0, size);
      std::string decision = Decision(ParseClamdCommand(part));
      if (decision == "need more") {
        EXPECT_FALSE(decided) << "undecided again at " << size;
      } else {
        EXPECT_EQ(decision, whole) << "at " << size;
        decided = true;
        // Where the input ends changes no decision already taken.
        EXPECT_EQ(Decision(ParseClamdCommand(part, ClamdInputEnd::kReadEnd)), whole) << "at " << size;
        EXPECT_EQ(Decision(ParseClamdCommand(part, ClamdInputEnd::kEndOfFile)), whole) << "at " << size;
      }
    }
  }
}

// An unprefixed command sent in one write without a newline ends with the
// read that brought it, once its bytes make a whole command, and at the end
// of the input; the prefixed forms wait for their terminator whatever comes.
TEST(ClamdCommandTest, UnprefixedCommandsEndWithTheReadOrTheInput) {
  using End = ClamdInputEnd;
  // kOpen waits. kReadEnd accepts a plain command once its bytes make a whole command, but still
  // waits where more bytes could extend it. kEndOfFile refuses what cannot be completed. With no
  // terminator, size counts only the bytes there: "PING" is 4, and "PING\r" is 5. Prefixed forms
  // wait for their terminator at any end.
  const struct {
    std::string input;
    End end;
    std::string decision;
  } cases[] = {
      {"PING", End::kOpen, "need more"},
      {"PING", End::kReadEnd, "PING size 4 path [] delimiter \\n"},
      {"PING", End::kEndOfFile, "PING size 4 path [] delimiter \\n"},
      {"PING\r", End::kReadEnd, "PING size 5 path [] delimiter \\n"},
      {"QUIT", End::kReadEnd, "SHUTDOWN size 4 path [] delimiter \\n"},
      {"SCAN /srv/in box", End::kReadEnd, "SCAN size 16 path [/srv/in box] delimiter \\n"},
      {"CONTSCAN /srv", End::kEndOfFile, "CONTSCAN size 13 path [/srv] delimiter \\n"},
      // Not yet a command: the newline or the end of the input decides.
      {"PI", End::kReadEnd, "need more"},
      {"PI", End::kEndOfFile, "malformed, reply delimiter \\n"},
      {"SCAN", End::kReadEnd, "need more"},
      {"SCAN ", End::kReadEnd, "need more"},
      {"SCAN ", End::kEndOfFile, "malformed, reply delimiter \\n"},
      {"ALLMATCHSCAN /srv", End::kReadEnd, "malformed, reply delimiter \\n"},  // never unprefixed
      {"PING\0"s, End::kReadEnd, "malformed, reply delimiter \\n"},
      {"", End::kEndOfFile, "need more"},
      // A newline in the bytes keeps the newline rule.
      {"PING\nVERSION", End::kReadEnd, "PING size 5 path [] delimiter \\n"},
      {"SCAN /srv\nx", End::kEndOfFile, "SCAN size 10 path [/srv] delimiter \\n"},
      // Prefixed forms are ended by their terminator only.
      {"zPING", End::kReadEnd, "need more"},
      {"zPING", End::kEndOfFile, "need more"},
      {"nSCAN /srv", End::kEndOfFile, "need more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decision(ParseClamdCommand(c.input, c.end)), c.decision)
        << Printable(c.input) << " end " << static_cast<int>(c.end);
  }
}

TEST(ClamdCommandTest, CommandsLongerThanTheBoundAreMalformed) {
  // Builds a NUL-form SCAN of exactly size bytes. It is the 7 bytes of "zSCAN /", size - 8 'a's
  // and the NUL, so the path is "/" plus the 'a's, size - 7 bytes.
  auto scan = [](size_t size) {
    std::string command = "zSCAN /";
    command.append(size - command.size() - 1, 'a');
    return command + '\0';
  };
  ClamdCommand longest = ParseClamdCommand(scan(kClamdMaxCommandSize));
  ASSERT_EQ(longest.status, ClamdParse::kComplete);
  EXPECT_EQ(longest.size, kClamdMaxCommandSize);
  EXPECT_EQ(longest.path.size(), kClamdMaxCommandSize - 7);
  EXPECT_EQ(ParseClamdCommand(scan(kClamdMaxCommandSize + 1)).status, ClamdParse::kMalformed);

  // open is exactly kClamdMaxCommandSize bytes with no terminator. One byte shorter, it could
  // still end within the bound. At the bound, any terminator would make it too long, so it is
  // refused without waiting, and much longer input is refused the same way.
  std::string open = scan(kClamdMaxCommandSize + 1);
  open.pop_back();
  EXPECT_EQ(ParseClamdCommand(open.substr(0, kClamdMaxCommandSize - 1)).status, ClamdParse::kNeedMore);
  EXPECT_EQ(ParseClamdCommand(open.substr(0, kClamdMaxCommandSize)).status, ClamdParse::kMalformed);
  EXPECT_EQ(ParseClamdCommand(open + std::string(100000, 'a')).status, ClamdParse::kMalformed);
}

// A connection as the event loop will run it, with the work done at once:
// the bytes arrive in the given pieces; it parses, follows its session,
// reads INSTREAM data and the FILDES byte, and answers as a server with a
// clean engine would. The result is what it sent, then "<close>" when it
// stopped reading commands.
class Connection {
 public:
  // maxStream is the INSTREAM size limit given to each new InstreamReader. The conversations below
  // use 16.
  explicit Connection(uint64_t maxStream) : maxStream_(maxStream) {}

  // Keeps unread bytes across calls and takes steps from the front until Advance needs more or the
  // connection closes. It then drops only the bytes taken, so a command split across calls is
  // parsed again whole.
  void Receive(std::string_view bytes) {
    pending_.append(bytes);
    size_t used = 0;
    while (!closed_) {
      size_t step = Advance(std::string_view(pending_).substr(used));
      if (step == 0) break;
      used += step;
    }
    pending_.erase(0, used);
  }

  std::string transcript() const { return sent_ + (closed_ ? "<close>" : ""); }

 private:
  // Bytes of input taken; 0 when it must wait for more (or has closed).
  size_t Advance(std::string_view input) {
    // While an INSTREAM is open, every byte goes to the reader before any command parsing.
    if (stream_) return ReadStream(input);
    if (fildesDue_) {
      if (input.empty()) return 0;
      // After FILDES, the next input supplies its data byte. The reply always names descriptor 9,
      // since no descriptor is passed here.
      Finish(ClamdOkText(ClamdFdSubject(9)));
      fildesDue_ = false;
      return kClamdFildesDataBytes;
    }
    ClamdCommand command = ParseClamdCommand(input);
    if (command.status == ClamdParse::kNeedMore) return 0;
    // turn_ and form_ are kept because INSTREAM and FILDES replies are sent from later calls.
    // Those replies must carry this command's request number and framing.
    turn_ = session_.Accept(command);
    form_ = command.form;
    switch (turn_.step) {
      case ClamdStep::kStartSession:
        // IDSESSION sends no reply. It only starts the numbering.
        return command.size;
      case ClamdStep::kEndSession:
        // END closes without a reply.
        closed_ = true;
        return command.size;
      case ClamdStep::kInvalidInSession:
        Finish(kClamdInvalidInSession);
        return command.size;
      case ClamdStep::kUnknown:
        Finish(kClamdUnknownCommand);
        // Takes no bytes, which ends the loop in Receive. The reply is sent through Finish with
        // this turn.
        return 0;
      case ClamdStep::kRun:
        break;
    }
    switch (command.verb) {
      case ClamdVerb::kInstream:
        // Each stream gets a fresh reader, and content from any earlier stream in the session is
        // dropped.
        stream_.emplace(maxStream_);
        content_.clear();
        break;
      case ClamdVerb::kFildes:
        fildesDue_ = true;
        break;
      case ClamdVerb::kPing:
        Finish(kClamdPong);
        break;
      case ClamdVerb::kVersion:
        Finish(ClamdVersionText("6.05.05", 42, kDatabaseTime));
        break;
      case ClamdVerb::kVersionCommands:
        Finish(ClamdVersionCommandsText("6.05.05", 42, kDatabaseTime));
        break;
      case ClamdVerb::kReload:
        Finish(kClamdReloading);
        break;
      default:
        // The remaining verbs answer as a clean engine would. Path verbs report "<path>: OK", and
        // the rest echo their own name, as STATS does in the transcripts.
        if (ClamdVerbTakesPath(command.verb)) {
          Finish(ClamdOkText(command.path));
        } else {
          Finish(ClamdVerbName(command.verb));
        }
        break;
    }
    // For INSTREAM, only the command is taken here. Its chunks are read by ReadStream on the
    // following Advance calls.
    return command.size;
  }

  size_t ReadStream(std::string_view input) {
    // The sink appends each piece of data and returns true to keep reading. The count Feed returns
    // is what Advance returns, so bytes after the end chunk are parsed as the next command.
    size_t used = stream_->Feed(input, [this](std::string_view piece) {
      content_.append(piece);
      return true;
    });
    switch (stream_->state()) {
      case InstreamReader::State::kReading:
        break;
      case InstreamReader::State::kDone:
        // A stream is found if "EICAR" appears anywhere in the joined content, even across chunks,
        // as with "xEIC" and "AR".
        Finish(content_.find("EICAR") == std::string::npos ? ClamdOkText(kClamdStreamSubject)
                                                            : ClamdFoundText(kClamdStreamSubject, "Test.Sig"));
        // Clearing the reader sends the next Advance back to command parsing.
        stream_.reset();
        break;
      case InstreamReader::State::kSizeLimitExceeded:
      case InstreamReader::State::kSinkStopped:
        // Both a too-large stream and a stopped sink give the size limit error and close, even
        // inside a session.
        Finish(kClamdSizeLimitExceeded);
        closed_ = true;
        break;
    }
    return used;
  }

  void Finish(std::string_view text) {
    // Every reply uses the current turn's form and request number. A turn that reads no more
    // closes right after its reply.
    AppendClamdReply(&sent_, form_, turn_.request, text);
    if (!turn_.readMore) closed_ = true;
  }

  uint64_t maxStream_;
  ClamdSession session_;
  ClamdTurn turn_;
  ClamdForm form_ = ClamdForm::kPlain;
  // Set while an INSTREAM command's chunks are being read.
  std::optional<InstreamReader> stream_;
  std::string content_;
  // Set by FILDES until its data byte arrives.
  bool fildesDue_ = false;
  // Once set, Receive ignores all further input.
  bool closed_ = false;
  // Bytes received but not yet taken by a completed step.
  std::string pending_;
  std::string sent_;
};

struct ConversationCase {
  const char* name;
  std::string input;
  std::string transcript;
};

// Whole conversations, each received in one piece, byte by byte and split
// in two at every position: the replies and the point of closing are the
// same every time.
TEST(ClamdConversationTest, RepliesAndClosing) {
  // The verb list that VERSIONCOMMANDS must append, in the order of the expected reply.
  const std::string commands = "SCAN QUIT RELOAD PING CONTSCAN VERSIONCOMMANDS VERSION END SHUTDOWN MULTISCAN "
                               "FILDES STATS IDSESSION INSTREAM ALLMATCHSCAN";
  // Session replies are numbered "N: " from 1, and IDSESSION itself gets none. A refused command
  // in a session ends the connection. With a limit of 16, chunks of 10 and 7 bytes reach 17 and
  // are refused. In "zFILDES\0\0", the byte after the terminator is the descriptor data. A session
  // left with half a command waits, so its transcript has no close.
  const ConversationCase cases[] = {
      {"one command, then closed", "zPING\0zPING\0"s, "PONG\0<close>"s},
      {"newline reply", "nVERSION\n", kVersion + "\n<close>"},
      {"plain reply", "RELOAD\n", "RELOADING\n<close>"},
      {"scan", "SCAN /srv/a b\n", "/srv/a b: OK\n<close>"},
      {"unknown", "zFOO\0"s, "UNKNOWN COMMAND\0<close>"s},
      {"END without a session", "zEND\0"s, "UNKNOWN COMMAND\0<close>"s},
      {"stream", "zINSTREAM\0"s + Chunk("hello") + Chunk(" world") + kEndChunk, "stream: OK\0<close>"s},
      {"stream found", "nINSTREAM\n" + Chunk("xEIC") + Chunk("AR") + kEndChunk, "stream: Test.Sig FOUND\n<close>"},
      {"empty stream", "zINSTREAM\0"s + kEndChunk, "stream: OK\0<close>"s},
      {"stream past the limit", "zINSTREAM\0"s + Chunk("0123456789") + Chunk("abcdefg") + kEndChunk,
       "INSTREAM size limit exceeded. ERROR\0<close>"s},
      {"session numbering with mixed forms",
       "zIDSESSION\0zPING\0nVERSION\r\nzSCAN /srv/a\0nSTATS\nzEND\0"s,
       "1: PONG\0"s + "2: " + kVersion + "\n" + "3: /srv/a: OK\0"s + "4: STATS\n<close>"},
      {"streams pipelined in a session",
       "zIDSESSION\0zINSTREAM\0"s + Chunk("a\n") + kEndChunk + "zINSTREAM\0"s + Chunk("EICAR") + kEndChunk +
           "nVERSIONCOMMANDS\nzEND\0"s,
       "1: stream: OK\0"s + "2: stream: Test.Sig FOUND\0"s + "3: " + kVersion + "| COMMANDS: " + commands +
           "\n<close>"},
      {"descriptors in a session", "zIDSESSION\0zFILDES\0\0zFILDES\0xzEND\0"s,
       "1: fd[9]: OK\0"s + "2: fd[9]: OK\0<close>"s},
      {"stream past the limit in a session", "zIDSESSION\0zPING\0zINSTREAM\0"s + Chunk("0123456789abcdef!"),
       "1: PONG\0"s + "2: INSTREAM size limit exceeded. ERROR\0<close>"s},
      {"command invalid in a session", "zIDSESSION\0zPING\0zCONTSCAN /srv\0zPING\0"s,
       "1: PONG\0"s + "2: Command invalid inside IDSESSION. ERROR\0<close>"s},
      {"unprefixed in a session", "nIDSESSION\nPING\n", "1: Command invalid inside IDSESSION. ERROR\n<close>"},
      {"nested session", "zIDSESSION\0zIDSESSION\0"s, "1: Command invalid inside IDSESSION. ERROR\0<close>"s},
      {"shutdown in a session", "zIDSESSION\0nSHUTDOWN\n"s, "1: Command invalid inside IDSESSION. ERROR\n<close>"},
      {"unknown in a session", "zIDSESSION\0zPING\0zping\0"s, "1: PONG\0"s + "2: UNKNOWN COMMAND\0<close>"s},
      {"session left open", "zIDSESSION\0zPING\0zVERS"s, "1: PONG\0"s},
  };
  for (const ConversationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs on fresh Connection objects three ways: whole, byte by byte, and in two parts
    // split at every inner position.
    Connection whole(16);
    whole.Receive(c.input);
    EXPECT_EQ(Printable(whole.transcript()), Printable(c.transcript));

    Connection bytes(16);
    for (char byte : c.input) bytes.Receive(std::string_view(&byte, 1));
    EXPECT_EQ(Printable(bytes.transcript()), Printable(c.transcript)) << "byte by byte";

    for (size_t split = 1; split < c.input.size(); ++split) {
      Connection two(16);
      two.Receive(std::string_view(c.input).substr(0, split));
      two.Receive(std::string_view(c.input).substr(split));
      ASSERT_EQ(Printable(two.transcript()), Printable(c.transcript)) << "split at " << split;
    }
  }
}

TEST(ClamdSessionTest, NumbersRequestsFromOneAndOnlyInsideTheSession) {
  ClamdSession session;
  // IDSESSION is request 0. The commands after it count from 1, here up to 1000 across both
  // prefixed forms, and END ends the session and stops reading.
  ClamdTurn start = session.Accept(ParseClamdCommand("zIDSESSION\0"s));
  EXPECT_EQ(start.step, ClamdStep::kStartSession);
  EXPECT_EQ(start.request, 0u);
  EXPECT_TRUE(start.readMore);
  EXPECT_TRUE(session.inSession());
  for (uint64_t n = 1; n <= 1000; ++n) {
    ClamdTurn turn = session.Accept(ParseClamdCommand(n % 2 ? "zPING\0"s : "nSCAN /a\n"s));
    ASSERT_EQ(turn.step, ClamdStep::kRun);
    ASSERT_EQ(turn.request, n);
    ASSERT_TRUE(turn.readMore);
  }
  ClamdTurn end = session.Accept(ParseClamdCommand("nEND\n"));
  EXPECT_EQ(end.step, ClamdStep::kEndSession);
  EXPECT_FALSE(end.readMore);
  EXPECT_FALSE(session.inSession());

  ClamdSession plain;
  // Outside a session, a command is request 0. SHUTDOWN stops reading after its reply.
  ClamdTurn one = plain.Accept(ParseClamdCommand("zSHUTDOWN\0"s));
  EXPECT_EQ(one.step, ClamdStep::kRun);
  EXPECT_EQ(one.request, 0u);
  EXPECT_FALSE(one.readMore);
}

// Which commands a session runs: the prefixed forms of the verbs allowed in
// it, nothing else.
TEST(ClamdSessionTest, AllowsOnlySessionCommands) {
  // A session runs only these verbs in a prefixed form.
  const std::set<ClamdVerb> allowed = {ClamdVerb::kScan,    ClamdVerb::kInstream,        ClamdVerb::kFildes,
                                       ClamdVerb::kVersion, ClamdVerb::kVersionCommands, ClamdVerb::kPing,
                                       ClamdVerb::kStats};
  for (const FormCase& form : kForms) {
    for (const VerbCase& verb : kVerbs) {
      // END is left out because it ends the session instead of running in it.
      if (verb.verb == ClamdVerb::kEnd) continue;
      std::string text = std::string(form.prefix) + verb.name + (verb.takesPath ? " /a" : "") + form.delimiter;
      ClamdCommand command = ParseClamdCommand(text);
      // Plain forms the parser already refuses never reach the session.
      if (command.status != ClamdParse::kComplete) continue;
      SCOPED_TRACE(Printable(text));
      ClamdSession session;
      session.Accept(ParseClamdCommand("zIDSESSION\0"s));
      ClamdTurn turn = session.Accept(command);
      // The plain form never runs in a session, even for an allowed verb.
      bool runs = form.form != ClamdForm::kPlain && allowed.count(verb.verb) != 0;
      EXPECT_EQ(turn.step, runs ? ClamdStep::kRun : ClamdStep::kInvalidInSession);
      // A refused command still takes request 1 and stops the reading.
      EXPECT_EQ(turn.request, 1u);
      EXPECT_EQ(turn.readMore, runs);
    }
  }
}

TEST(ClamdReplyTest, FramesEachReply) {
  // Request 0 gives no "N: " prefix. The terminator is a NUL for the z form and a newline for the
  // n and plain forms.
  const struct {
    ClamdForm form;
    uint64_t request;
    std::string text;
    std::string reply;
  } cases[] = {
      {ClamdForm::kNul, 0, "PONG", "PONG\0"s},
      {ClamdForm::kNewline, 0, "PONG", "PONG\n"},
      {ClamdForm::kPlain, 0, "PONG", "PONG\n"},
      {ClamdForm::kNul, 12, ClamdOkText(kClamdStreamSubject), "12: stream: OK\0"s},
      {ClamdForm::kNewline, 3, ClamdFoundText("/srv/a b", "Eicar-Test.Sig"), "3: /srv/a b: Eicar-Test.Sig FOUND\n"},
      {ClamdForm::kNul, 0, ClamdErrorText("/srv/x", "Access denied."), "/srv/x: Access denied. ERROR\0"s},
      {ClamdForm::kNul, 0, ClamdFoundText(ClamdFdSubject(17), "Sig"), "fd[17]: Sig FOUND\0"s},
      {ClamdForm::kNewline, 0, ClamdOkText(ClamdFdSubject(5)), "fd[5]: OK\n"},
      {ClamdForm::kNul, 0, std::string(kClamdSizeLimitExceeded), "INSTREAM size limit exceeded. ERROR\0"s},
      {ClamdForm::kNewline, 0, std::string(kClamdCommandUnavailable), "COMMAND UNAVAILABLE\n"},
      // A delimiter byte inside the text cannot end the reply early; the
      // other form's delimiter passes as it is.
      {ClamdForm::kNewline, 0, ClamdOkText("/srv/a\nb"), "/srv/a?b: OK\n"},
      {ClamdForm::kNul, 2, ClamdFoundText("/srv/a\nb", "x\0y"s), "2: /srv/a\nb: x?y FOUND\0"s},
  };
  for (const auto& c : cases) {
    std::string out = "before|";
    // Appends after what the buffer already holds rather than replacing it.
    AppendClamdReply(&out, c.form, c.request, c.text);
    EXPECT_EQ(Printable(out), Printable("before|" + c.reply)) << Printable(c.text);
  }
}

TEST(ClamdReplyTest, VersionTexts) {
  EXPECT_EQ(ClamdVersionText("6.05.05", 42, kDatabaseTime), kVersion);
  // asctime pads a one-digit day with a space.
  EXPECT_EQ(ClamdVersionText("6.05.05", 7, 1736065800), "sentaur 6.05.05/7/Sun Jan  5 08:30:00 2025");
  // Time 0 is the first second of 1970, again with the padded day.
  EXPECT_EQ(ClamdVersionText("6.05.05", 0, 0), "sentaur 6.05.05/0/Thu Jan  1 00:00:00 1970");
  // A leap day checks that the date handles 29 February.
  EXPECT_EQ(ClamdVersionText("6.05.05", 1, 951782400), "sentaur 6.05.05/1/Tue Feb 29 00:00:00 2000");
  EXPECT_EQ(ClamdVersionCommandsText("6.05.05", 42, kDatabaseTime),
            kVersion +
                "| COMMANDS: SCAN QUIT RELOAD PING CONTSCAN VERSIONCOMMANDS VERSION END SHUTDOWN MULTISCAN FILDES "
                "STATS IDSESSION INSTREAM ALLMATCHSCAN");
  // In the peer's style: what clients that parse "ClamAV <engine>/<build>/<date>" expect.
  const ClamdVersionStyle peer = ClamdVersionStyle::kClamav;
  // The peer style changes only the name before the first '/'. The rest of the line is built the
  // same way.
  EXPECT_EQ(ClamdVersionText("5.02", 42, kDatabaseTime, peer), "ClamAV 5.02/42/Wed Jan 15 08:30:00 2025");
  const std::string withCommands = "ClamAV 5.02/42/Wed Jan 15 08:30:00 2025| COMMANDS: SCAN QUIT ";
  EXPECT_EQ(ClamdVersionCommandsText("5.02", 42, kDatabaseTime, peer).substr(0, withCommands.size()), withCommands);
  EXPECT_EQ(ClamdVersionName("5.02", peer), "ClamAV 5.02");
  // Without a style argument, the default name is used.
  EXPECT_EQ(ClamdVersionName("6.05.05"), "sentaur 6.05.05");
}

// The date is asctime's for every month and weekday, whatever the locale
// says: compared with the C library over a spread of times.
TEST(ClamdReplyTest, DateMatchesAsctime) {
  // Each step adds 37 days and 3727 seconds, so weekday, month and time of day all vary, and the
  // range runs past 2^31 seconds to 4e9.
  for (time_t t = 0; t < 4000000000; t += 86400 * 37 + 3727) {
    struct tm parts;
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    // asctime writes 26 bytes counting its newline and NUL, so 32 is enough.
    char text[32];
    ASSERT_NE(asctime_r(&parts, text), nullptr);
    std::string expected = "sentaur v/1/" + std::string(text);
    expected.pop_back();  // asctime's newline
    ASSERT_EQ(ClamdVersionText("v", 1, t), expected);
  }
}

}  // namespace
