// Wildcard matching of arbitrary patterns and names must end, must not touch
// memory outside either text, and must agree with a plain table-filling
// reference matcher. The input is split at its first zero byte into the
// pattern and the name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/find_file.h"

namespace {

constexpr size_t kReferenceLimit = 600;  // longest texts the reference table takes on

unsigned char Fold(unsigned char c) {
  static const char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ\xC4\xD6\xDC";
  static const char kLower[] = "abcdefghijklmnopqrstuvwxyz\xE4\xF6\xFC";
  const char* at = c != 0 ? strchr(kUpper, c) : nullptr;
  return at != nullptr ? static_cast<unsigned char>(kLower[at - kUpper]) : c;
}

// matches[i][j]: pattern from i matches name from j.
bool ReferenceMatch(const std::string& pattern, const std::string& name) {
  size_t runs = 0;
  for (size_t i = 0; i < pattern.size(); ++i) runs += pattern[i] == '*' && (i == 0 || pattern[i - 1] != '*');
  if (runs > 256) return false;

  size_t columns = name.size() + 1;
  std::vector<char> matches((pattern.size() + 1) * columns, 0);
  auto at = [&](size_t i, size_t j) -> char& { return matches[i * columns + j]; };
  at(pattern.size(), name.size()) = 1;
  for (size_t i = pattern.size(); i-- > 0;) {
    for (size_t j = name.size() + 1; j-- > 0;) {
      unsigned char p = static_cast<unsigned char>(pattern[i]);
      if (p == '*') {
        at(i, j) = at(i + 1, j) || (j < name.size() && at(i, j + 1));
      } else if (j < name.size()) {
        unsigned char n = static_cast<unsigned char>(name[j]);
        at(i, j) = (p == '?' || Fold(p) == Fold(n)) && at(i + 1, j + 1);
      }
    }
  }
  return at(0, 0) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string pattern = input.substr(0, split);
  std::string name = split == std::string::npos ? std::string() : std::string(input.c_str() + split + 1);

  bool matched = WildcardMatch(pattern.c_str(), name.c_str());
  if (pattern.size() <= kReferenceLimit && name.size() <= kReferenceLimit && matched != ReferenceMatch(pattern, name)) {
    abort();
  }
  return 0;
}
