// The standard antivirus test file, which the staged database detects as
// "Standard-Test-File". Kept as hex so no test source is itself a test file.
#ifndef SENTAUR_TESTS_COMMON_ANTIVIRUS_TEST_FILE_H_
#define SENTAUR_TESTS_COMMON_ANTIVIRUS_TEST_FILE_H_

#include <cstddef>
#include <string>

inline std::string AntivirusTestFile() {
  const char hex[] =
      "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d41"
      "4e544956495255532d544553542d46494c452124482b482a";
  std::string bytes;
  for (size_t i = 0; hex[i] != 0; i += 2) bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return bytes;
}

#endif  // SENTAUR_TESTS_COMMON_ANTIVIRUS_TEST_FILE_H_
