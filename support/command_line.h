// Option matching on the process's argument vector, and the one-line
// outcome with which commands end the process.
//
// Argument 0 is the program path; options follow. An argument matches an
// option name when its first character is '-' or '/' and the rest equals the
// name ignoring ASCII case. Removing an argument moves the later ones down
// and shrinks the count, so later steps see the edited vector.
//
// Thread safety: operates on the caller's vector; no shared state.
#ifndef SENTAUR_SUPPORT_COMMAND_LINE_H_
#define SENTAUR_SUPPORT_COMMAND_LINE_H_

// True when argument is '-' or '/' followed by name (ASCII case ignored).
bool MatchesOption(const char* argument, const char* name);

// Searches the arguments after the program path. A name beginning with '-'
// matches as MatchesOption does (the name's '-' stands for '-' or '/'), and a
// found argument starting with '/' is rewritten to start with '-'; any other
// name must equal the whole argument ignoring case. With remove set the found
// argument is taken out. False at once when count < 2.
bool FindOption(int& count, char** vector, const char* name, bool remove);

// Searches for -name followed by a value (only arguments that have a
// successor are looked at). Returns the index of the option, or 0 when not
// found; a found '/' is rewritten to '-'.
int FindOptionWithValue(int count, char** vector, const char* name);

// Removes n arguments starting at index.
void RemoveArguments(int& count, char** vector, int index, int n);

// Formats the message (at most 999 characters) to standard output, adds a
// line end unless it ends with one, and ends the process with status.
[[noreturn]] void ExitWithMessage(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // SENTAUR_SUPPORT_COMMAND_LINE_H_
