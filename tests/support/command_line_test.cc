/*
 * Tests the command-line helpers on a real, editable argv. FindOption matches an option given with
 * '-' or '/' in any letter case and rewrites the '/' to '-'. When asked, it also removes the first
 * match and lowers the count. FindOptionWithValue needs an argument after the option.
 * ExitWithMessage runs in a forked child that writes into a pipe.
 */
#include "support/command_line.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An editable argument vector as the process receives it.
class Arguments {
 public:
  // Each pointer aims into a string held by words_, which is never resized afterwards, so edits
  // made in place by the helpers land in these strings.
  explicit Arguments(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
    count = static_cast<int>(words_.size());
  }
  char** vector() { return pointers_.data(); }
  // Copies only the first count entries, so it shows the vector as the helper left it after
  // removals and rewrites.
  std::vector<std::string> Remaining() const {
    return std::vector<std::string>(pointers_.begin(), pointers_.begin() + count);
  }
  int count;

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

struct FindCase {
  std::vector<std::string> arguments;
  const char* name;
  bool remove;
  bool found;
  std::vector<std::string> after;
};

TEST(FindOptionTest, MatchesAndEditsTheVector) {
  const FindCase cases[] = {
      {{"p", "-run"}, "-run", false, true, {"p", "-run"}},
      {{"p", "/RUN"}, "-run", false, true, {"p", "-RUN"}},
      {{"p", "/Run", "x"}, "-run", true, true, {"p", "x"}},
      {{"p", "run"}, "-run", false, false, {"p", "run"}},
      {{"p", "-runner"}, "-run", false, false, {"p", "-runner"}},
      {{"p", "--run"}, "-run", false, false, {"p", "--run"}},
      // A name without a dash must equal the whole argument.
      {{"p", "START"}, "start", true, true, {"p"}},
      {{"p", "-start"}, "start", false, false, {"p", "-start"}},
      // Argument 0 is never looked at.
      {{"-run"}, "-run", true, false, {"-run"}},
      {{"p", "-a", "-b", "-a"}, "-a", true, true, {"p", "-b", "-a"}},
  };
  for (const FindCase& c : cases) {
    Arguments arguments(c.arguments);
    SCOPED_TRACE(c.arguments.back() + " / " + c.name);
    EXPECT_EQ(FindOption(arguments.count, arguments.vector(), c.name, c.remove), c.found);
    EXPECT_EQ(arguments.Remaining(), c.after);
    EXPECT_EQ(arguments.vector()[arguments.count], nullptr);
  }
}

TEST(FindOptionTest, OptionWithValueNeedsASuccessor) {
  Arguments last({"p", "-x", "-jsoncfg"});
  // -jsoncfg is the last argument and has nothing after it to serve as its value, so 0 comes back.
  EXPECT_EQ(FindOptionWithValue(last.count, last.vector(), "jsoncfg"), 0);
  Arguments middle({"p", "/JsonCfg", "file", "-run"});
  EXPECT_EQ(FindOptionWithValue(middle.count, middle.vector(), "jsoncfg"), 1);
  EXPECT_STREQ(middle.vector()[1], "-JsonCfg");
  RemoveArguments(middle.count, middle.vector(), 1, 2);
  EXPECT_EQ(middle.Remaining(), (std::vector<std::string>{"p", "-run"}));
}

// Runs ExitWithMessage in a child and returns its status and output.
std::pair<int, std::string> ExitOutput(int status, const char* text) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  // Stdio is flushed before forking so that parent and child do not both write the same buffered
  // output.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    ExitWithMessage(status, "%s", text);
  }
  // Closing the parent's write end lets read see end of file once the child exits.
  close(fds[1]);
  std::string output;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return {WEXITSTATUS(wstatus), output};
}

TEST(ExitWithMessageTest, AddsALineEndOnlyWhenMissing) {
  EXPECT_EQ(ExitOutput(3, "no line end"), std::make_pair(3, std::string("no line end\n")));
  EXPECT_EQ(ExitOutput(0, "line end\n"), std::make_pair(0, std::string("line end\n")));
  // The exit status keeps only its low eight bits, so -3 arrives as 253.
  EXPECT_EQ(ExitOutput(-3, ""), std::make_pair(253, std::string("\n")));
  std::string longText(2000, 'x');
  // A 2000-character text is cut to 999 characters before the line end is added.
  EXPECT_EQ(ExitOutput(1, longText.c_str()).second, std::string(999, 'x') + "\n");
}

}  // namespace
