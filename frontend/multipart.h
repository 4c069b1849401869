// The file parts of a multipart/form-data body.
//
// SplitMultipart reads a whole body (the caller holds it in memory or maps
// it from a temporary file) and lists its file parts, those whose
// Content-Disposition names a filename, in order. Every text it returns
// points into the body: nothing is copied, so the results are valid as long
// as the body is. Parts without a filename (plain form fields) are checked
// and skipped.
//
// The body is read as browsers and curl write it: an optional preamble, then
// "--" boundary before each part, CRLF line ends, part header lines, a blank
// line, the content, and "--" boundary "--" after the last part; spaces and
// tabs may follow a delimiter before its CRLF, and whatever follows the last
// delimiter is ignored. A quoted parameter value runs to the next double
// quote and is returned as sent: browsers and curl send a double quote in a
// filename as %22 and a backslash as itself, so a backslash is no escape.
//
// The body is malformed (400) when the first delimiter, a part's blank line
// or the last delimiter is missing, when a delimiter is followed by anything
// but padding and CRLF or "--", when a part header line is not `name: value`
// (folded lines included), or when a part has no Content-Disposition of
// type form-data or one with a repeated or unterminated parameter. More than
// kMaxMultipartParts parts (file parts or not) are refused as too large
// (413), so that a body of tiny parts cannot make the list outgrow the body.
//
// Thread safety: a pure function.
#ifndef SENTAUR_FRONTEND_MULTIPART_H_
#define SENTAUR_FRONTEND_MULTIPART_H_

#include <cstddef>
#include <string_view>
#include <vector>

constexpr size_t kMaxMultipartParts = 1000;

struct MultipartFile {
  std::string_view name;         // the form field's name; "" when the part names none
  std::string_view filename;     // as sent; may be "" (a form field left without a file)
  std::string_view contentType;  // the part's Content-Type value; "" when it has none
  std::string_view content;      // the part's bytes
};

enum class MultipartStatus { kOk, kMalformed, kTooManyParts };

// Lists the file parts of body into files (cleared first). boundary is the
// Content-Type's boundary parameter (see ParseContentType). On failure files
// holds what was listed before the fault and is not to be used.
MultipartStatus SplitMultipart(std::string_view body, std::string_view boundary,
                               std::vector<MultipartFile>* files);

#endif  // SENTAUR_FRONTEND_MULTIPART_H_
