// The fields of a line of the signature files kept for clamd: split at a
// separator, and decimal numbers within a limit.
#ifndef SENTAUR_TOOLS_VDBTOOL_SIGNATURE_FIELDS_H_
#define SENTAUR_TOOLS_VDBTOOL_SIGNATURE_FIELDS_H_

#include <cstdint>
#include <string>
#include <vector>

// The pieces of text between separators; empty pieces are kept, so a line
// of n separators gives n + 1 fields.
std::vector<std::string> Split(const std::string& text, char separator);

// Reads text as a decimal number of at most limit: digits only, no sign,
// no spaces. False, and value unspecified, for anything else.
bool ParseDecimal(const std::string& text, uint64_t limit, uint64_t* value);

#endif  // SENTAUR_TOOLS_VDBTOOL_SIGNATURE_FIELDS_H_
