// Waiting in tests for something another thread or process does: the one
// deadline loop of the test suite. Tests never assert how long a thing took;
// they wait for its effect with a generous deadline, so a slow machine only
// makes them slower, never red.
#ifndef SENTAUR_TESTS_COMMON_WAIT_UNTIL_H_
#define SENTAUR_TESTS_COMMON_WAIT_UNTIL_H_

#include <sys/types.h>

#include <functional>

// Runs step until condition holds or seconds have passed; true when it held
// (it is checked once more at the deadline). For a test that must keep
// working, for example publishing engines, while it waits for an effect.
bool RepeatUntil(const std::function<void()>& step, const std::function<bool()>& condition,
                 int seconds = 60);

// Polls condition every few milliseconds until it holds or seconds have
// passed; true when it held.
bool WaitUntil(const std::function<bool()>& condition, int seconds = 60);

// Waits until find names a process other than before (one started again);
// true when it did. Each try asks once: asking twice could see the old
// process while it ends and then none, and take that for a new one.
bool WaitForAnotherProcess(const std::function<pid_t()>& find, pid_t before, int seconds = 60);

#endif  // SENTAUR_TESTS_COMMON_WAIT_UNTIL_H_
