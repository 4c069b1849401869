/*
 * Checks service names against the name rule and reads the configured name from a file, trimming
 * blanks from both ends.
 */
#include "service/service_name.h"

#include "support/stream.h"
#include "support/text.h"

bool IsValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxServiceNameLength) return false;
  if (name == "." || name == ".." || name[0] == '-') return false;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '@' && c != '-') return false;
  }
  return true;
}

std::string ReadServiceNameFile(const char* path) {
  streams::handle file;
  if (!file.Open(streams::handle::kReadOnly, path)) return kDefaultServiceName;
  char* content = nullptr;
  file.ReadAll(&content);
  std::string name = content;
  FreeText(&content);
  const char* blanks = " \t\r\n";
  size_t first = name.find_first_not_of(blanks);
  // An all-blank file yields the empty string, not the default name.
  if (first == std::string::npos) return "";
  size_t last = name.find_last_not_of(blanks);
  // For " \tsentaur\n", first is 2 and last is 8, so substr(2, 7) gives "sentaur".
  return name.substr(first, last - first + 1);
}
