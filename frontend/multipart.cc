/*
 * Splits a multipart/form-data body into its parts without copying anything. SplitMultipart walks
 * the body from delimiter to delimiter, cuts out each part's header block and content, and passes
 * the header lines to ParsePartHeaders, which reads Content-Disposition with ParseDisposition.
 * Find wraps memmem so that delimiters are found in binary content, NUL bytes included. Every view
 * stored in a MultipartFile points into the body passed in, so the body must outlive the list. The
 * first fault ends the walk and is returned as a status.
 */
#include "frontend/multipart.h"

#include <string.h>

#include <string>

#include "frontend/header_text.h"

namespace {

constexpr std::string_view kCrlf = "\r\n";

// The offset of the first needle in text at or after from; npos when none.
size_t Find(std::string_view text, std::string_view needle, size_t from) {
  // Guards the subtraction below: a from past the end would wrap text.size() - from to a huge
  // length.
  if (from > text.size()) return std::string_view::npos;
  const void* found = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(found) - text.data());
}

// The parameters of a Content-Disposition value the service reads.
struct Disposition {
  bool hasName = false;
  bool hasFilename = false;
  std::string_view name;
  std::string_view filename;
};

// Wants "form-data", then any number of ';'-separated name=value parameters; a trailing ';' is
// accepted. For example `form-data; name="f"; filename=a.txt` gives name f and filename a.txt.
bool ParseDisposition(std::string_view value, Disposition* out) {
  std::string_view rest = Trim(value);
  if (!EqualsNoCase(TakeToken(&rest), "form-data")) return false;
  for (;;) {
    rest = Trim(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest = Trim(rest.substr(1));
    if (rest.empty()) return true;
    std::string_view name = TakeToken(&rest);
    rest = Trim(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return false;
    rest = Trim(rest.substr(1));
    std::string_view parameter;
    if (!rest.empty() && rest.front() == '"') {
      // No escape is honoured. The value ends at the very next quote, so `"a\"b"` yields `a\` and
      // leaves `b"`, which then fails the ';' check.
      size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return false;
      parameter = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
    } else {
      parameter = TakeToken(&rest);
      if (parameter.empty()) return false;
    }
    bool* seen = nullptr;
    std::string_view* target = nullptr;
    if (EqualsNoCase(name, "name")) {
      seen = &out->hasName;
      target = &out->name;
    } else if (EqualsNoCase(name, "filename")) {
      seen = &out->hasFilename;
      target = &out->filename;
    }
    // Parameters other than name and filename must still be well formed, but are dropped. A second
    // name or filename makes the header malformed; it does not replace the first.
    if (seen == nullptr) continue;
    if (*seen) return false;
    *seen = true;
    *target = parameter;
  }
}

// Reads the header lines of one part (each ended by CRLF, the blank line
// excluded) into file; false when one is malformed or the part has no
// form-data disposition.
bool ParsePartHeaders(std::string_view lines, MultipartFile* file, bool* isFile) {
  bool sawDisposition = false;
  Disposition disposition;
  while (!lines.empty()) {
    // Precondition: lines is empty or ends with CRLF, as SplitMultipart cuts it, so end is never
    // npos here.
    size_t end = lines.find(kCrlf);
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + kCrlf.size());
    std::string_view rest = line;
    std::string_view name = TakeToken(&rest);
    // The token must be followed directly by ':'. A line starting with whitespace (a folded
    // continuation) or "name :" is malformed.
    if (name.empty() || rest.empty() || rest.front() != ':') return false;
    std::string_view value = Trim(rest.substr(1));
    if (EqualsNoCase(name, "content-disposition")) {
      if (sawDisposition || !ParseDisposition(value, &disposition)) return false;
      sawDisposition = true;
    } else if (EqualsNoCase(name, "content-type")) {
      // A repeated Content-Type is not refused; the last one wins.
      file->contentType = value;
    }
  }
  // A part with no header lines at all also ends here, because lines is then empty.
  if (!sawDisposition) return false;
  file->name = disposition.name;
  file->filename = disposition.filename;
  *isFile = disposition.hasFilename;
  return true;
}

}  // namespace

MultipartStatus SplitMultipart(std::string_view body, std::string_view boundary,
                               std::vector<MultipartFile>* files) {
  files->clear();
  // With an empty boundary, every CRLF "--" would count as a delimiter.
  if (boundary.empty()) return MultipartStatus::kMalformed;
  // Every delimiter but a first one at the very start is CRLF "--" boundary.
  std::string delimiter = "\r\n--";
  delimiter.append(boundary);
  std::string_view dashBoundary = std::string_view(delimiter).substr(kCrlf.size());

  size_t pos;
  // A body that opens with "--" boundary has no preamble and no CRLF before its first delimiter.
  // Otherwise the preamble must end with a CRLF before the delimiter.
  if (body.substr(0, dashBoundary.size()) == dashBoundary) {
    pos = dashBoundary.size();
  } else {
    size_t found = Find(body, delimiter, 0);
    if (found == std::string_view::npos) return MultipartStatus::kMalformed;
    pos = found + delimiter.size();
  }

  size_t parts = 0;
  for (;;) {
    // Close delimiter: whatever follows it is ignored. A body cut off right after a delimiter
    // fails the CRLF check below instead.
    if (body.substr(pos, 2) == "--") return MultipartStatus::kOk;
    while (pos < body.size() && IsSpace(body[pos])) ++pos;
    if (body.substr(pos, kCrlf.size()) != kCrlf) return MultipartStatus::kMalformed;
    pos += kCrlf.size();

    size_t contentStart;
    std::string_view headerLines;
    // A CRLF right after the delimiter line means the part has no header lines. ParsePartHeaders
    // then rejects it, because it has no disposition.
    if (body.substr(pos, kCrlf.size()) == kCrlf) {
      contentStart = pos + kCrlf.size();
    } else {
      size_t blank = Find(body, "\r\n\r\n", pos);
      if (blank == std::string_view::npos) return MultipartStatus::kMalformed;
      // The header block keeps the CRLF of its last line (the first half of the blank line), so
      // every line ParsePartHeaders reads ends with CRLF.
      headerLines = body.substr(pos, blank + kCrlf.size() - pos);
      contentStart = blank + 2 * kCrlf.size();
    }
    // A part may end with its header lines: the CRLF after the last line is
    // then the one that opens the next delimiter.
    size_t next = Find(body, delimiter, contentStart - kCrlf.size());
    if (next == std::string_view::npos) return MultipartStatus::kMalformed;
    // Example: header `H\r\n` followed at once by `--b`. The "\r\n\r\n" found spans the header end
    // and the delimiter's CRLF, so contentStart lands on `--b`. The delimiter is found two bytes
    // earlier, and the content comes out empty.
    if (next < contentStart) contentStart = next;

    // Counted before the headers are parsed, over all parts, plain fields included. The 1001st
    // part fails even when the rest of the body is valid.
    if (++parts > kMaxMultipartParts) return MultipartStatus::kTooManyParts;
    MultipartFile file;
    bool isFile = false;
    if (!ParsePartHeaders(headerLines, &file, &isFile)) return MultipartStatus::kMalformed;
    file.content = body.substr(contentStart, next - contentStart);
    // Only parts with a filename parameter are kept, even when that filename is empty.
    if (isFile) files->push_back(file);
    pos = next + delimiter.size();
  }
}
