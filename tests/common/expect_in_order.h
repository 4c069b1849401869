// A check for whole-program tests: texts that must appear in a program's
// output or log in a given order.
#ifndef SENTAUR_TESTS_COMMON_EXPECT_IN_ORDER_H_
#define SENTAUR_TESTS_COMMON_EXPECT_IN_ORDER_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Expects the texts in text in this order (each after the previous one).
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& expected) {
  size_t from = 0;
  for (const std::string& piece : expected) {
    size_t at = text.find(piece, from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "missing, or out of order: \"" << piece << "\" in:\n" << text;
      return;
    }
    from = at + piece.size();
  }
}

#endif  // SENTAUR_TESTS_COMMON_EXPECT_IN_ORDER_H_
