/*
 * Splits header and .info lines at a separator and reads their decimal fields within a limit.
 */
#include "tools/vdbtool/signature_fields.h"

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

bool ParseDecimal(const std::string& text, uint64_t limit, uint64_t* value) {
  // Nineteen digits always stay below 2^64, so stoull cannot overflow and only the limit decides.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoull(text);
  return *value <= limit;
}
