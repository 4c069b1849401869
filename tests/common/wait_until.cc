/*
 * Runs a step repeatedly on a steady clock until a condition holds or a deadline passes. WaitUntil
 * uses a 5 ms sleep as that step, and WaitForAnotherProcess builds its condition from a single
 * call to find per try.
 */
#include "tests/common/wait_until.h"

#include <chrono>
#include <thread>

bool RepeatUntil(const std::function<void()>& step, const std::function<bool()>& condition,
                 int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    step();
  }
  return condition();
}

bool WaitUntil(const std::function<bool()>& condition, int seconds) {
  return RepeatUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, condition,
                     seconds);
}

bool WaitForAnotherProcess(const std::function<pid_t()>& find, pid_t before, int seconds) {
  return WaitUntil(
      [&] {
        const pid_t now = find();
        // A find result of 0 counts as no process.
        return now != 0 && now != before;
      },
      seconds);
}
