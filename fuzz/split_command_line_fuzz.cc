// Splitting arbitrary text into a command line's arguments must not crash,
// and every argument it produces must be a non-empty text inside the input's
// own bytes, in order and without overlap. Splitting only ever turns blanks,
// tabs and double quotes into terminators. A text without double quotes must
// split exactly like a plain split at blanks and tabs. The input is taken up
// to its first zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/child_process.h"

namespace {

// Plain split at blanks and tabs; empty pieces count towards the limit.
std::vector<std::string> PlainSplit(const std::string& text) {
  std::vector<std::string> pieces;
  size_t made = 1;
  std::string current;
  for (char c : text) {
    if (c != ' ' && c != '\t') {
      current += c;
      continue;
    }
    if (!current.empty()) pieces.push_back(current);
    current.clear();
    if (made == kCommandLineSlots - 1) return pieces;
    ++made;
  }
  if (!current.empty()) pieces.push_back(current);
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string original(reinterpret_cast<const char*>(data), size);
  original = original.c_str();
  size_t length = original.size();

  // An exact-size heap copy, so that a read or write past the terminator is caught.
  char* text = static_cast<char*>(malloc(length + 1));
  memcpy(text, original.c_str(), length + 1);
  char* vector[kCommandLineSlots];
  size_t count = SplitCommandLine(vector, text);

  if (count >= kCommandLineSlots) abort();
  for (size_t i = count; i < kCommandLineSlots; ++i) {
    if (vector[i] != nullptr) abort();
  }
  const char* end = text + length;
  const char* previousEnd = text;
  for (size_t i = 0; i < count; ++i) {
    const char* piece = vector[i];
    if (piece < previousEnd || piece >= end) abort();
    size_t pieceLength = strnlen(piece, static_cast<size_t>(end - piece));
    if (pieceLength == 0 || piece + pieceLength > end) abort();
    if (memcmp(piece, original.data() + (piece - text), pieceLength) != 0) abort();
    previousEnd = piece + pieceLength;
  }
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == original[i]) continue;
    char was = original[i];
    if (text[i] != '\0' || (was != ' ' && was != '\t' && was != '"')) abort();
  }
  if (original.find('"') == std::string::npos) {
    std::vector<std::string> expected = PlainSplit(original);
    if (expected.size() != count) abort();
    for (size_t i = 0; i < count; ++i) {
      if (expected[i] != vector[i]) abort();
    }
  }
  free(text);
  return 0;
}
