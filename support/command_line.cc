/*
 * Matches options in an argument vector, removes them in place, and ends commands with one
 * formatted line on standard output. FindOption and FindOptionWithValue rewrite a leading '/' of a
 * found option to '-', so later steps see a single form.
 */
#include "support/command_line.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/format.h"

bool MatchesOption(const char* argument, const char* name) {
  if (argument[0] != '-' && argument[0] != '/') return false;
  return strcasecmp(argument + 1, name) == 0;
}

void RemoveArguments(int& count, char** vector, int index, int n) {
  // Shifting stops n entries before the old count. The slot at the new count is then set to null,
  // so the vector stays null-terminated like argv.
  for (int i = index; i + n < count; ++i) vector[i] = vector[i + n];
  count -= n;
  vector[count] = nullptr;
}

bool FindOption(int& count, char** vector, const char* name, bool remove) {
  if (count < 2) return false;
  for (int i = 1; i < count; ++i) {
    bool found = name[0] == '-' ? MatchesOption(vector[i], name + 1) : strcasecmp(vector[i], name) == 0;
    if (!found) continue;
    if (name[0] == '-' && vector[i][0] == '/') vector[i][0] = '-';
    if (remove) RemoveArguments(count, vector, i, 1);
    return true;
  }
  return false;
}

int FindOptionWithValue(int count, char** vector, const char* name) {
  for (int i = 1; i + 1 < count; ++i) {
    if (!MatchesOption(vector[i], name)) continue;
    // Only the option at i is rewritten; its value sits at i + 1 and the caller reads it from
    // there.
    vector[i][0] = '-';
    return i;
  }
  return 0;
}

void ExitWithMessage(int status, const char* format, ...) {
  char message[1000];
  va_list args;
  va_start(args, format);
  FormatToBufferV(message, sizeof message, false, format, args);
  va_end(args);
  size_t length = strlen(message);
  fputs(message, stdout);
  if (length == 0 || message[length - 1] != '\n') fputc('\n', stdout);
  fflush(stdout);
  exit(status);
}
