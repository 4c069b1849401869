// The small text rules of HTTP header values, shared by the request parser
// and the multipart reader: tokens (RFC 9110's tchar), optional white space
// (blanks and tabs), and names compared without regard to ASCII case.
//
// Pure functions over string views; nothing is copied or kept.
#ifndef SENTAUR_FRONTEND_HEADER_TEXT_H_
#define SENTAUR_FRONTEND_HEADER_TEXT_H_

#include <string_view>

// c with an ASCII capital letter made small; any other byte as it is.
char AsciiLower(char c);

// Whether a and b are equal but for the case of ASCII letters.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Whether c may stand in a token.
bool IsTokenChar(char c);

// Whether c is optional white space: a blank or a tab.
bool IsSpace(char c);

// text without the optional white space at its ends.
std::string_view Trim(std::string_view text);

// Takes the token at the front of *text off it and returns it; empty when
// *text does not start with a token character.
std::string_view TakeToken(std::string_view* text);

#endif  // SENTAUR_FRONTEND_HEADER_TEXT_H_
