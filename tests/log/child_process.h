// Runs a piece of a test in a forked child process, for what must not touch
// the test process itself: a private mount namespace, a redirected standard
// output. The child's standard output comes back as text.
#ifndef SENTAUR_TESTS_LOG_CHILD_PROCESS_H_
#define SENTAUR_TESTS_LOG_CHILD_PROCESS_H_

#include <functional>
#include <string>

struct ChildResult {
  bool started = false;  // false: the private mount namespace was refused
  int status = -1;       // exit status, or 128 + signal
  std::string output;    // what the child wrote to its standard output
};

// Forks; the child runs body with its standard output on a pipe, flushes it
// and ends with status 0. With privateMounts the child first moves into a
// mount namespace of its own with every mount private, so mounts it makes
// vanish with it.
ChildResult RunInChild(bool privateMounts, const std::function<void()>& body);

#endif  // SENTAUR_TESTS_LOG_CHILD_PROCESS_H_
