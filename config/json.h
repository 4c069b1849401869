// JSON documents: the document and value types, parsing with error report,
// the key-path operations through which configuration code reads, sets and
// consumes keys, and the compact text form.
//
// JsonDocument and JsonValue are the RapidJSON types. A document owns all its
// values and copied strings; they go when the document goes. Objects keep
// their members in the order they were parsed or added; names may repeat and
// a lookup finds the first member whose name is byte-for-byte equal.
//
// A key path is a text of member names separated by '/' ("log/global/path");
// the empty path names the starting value itself. Names are taken as they
// stand between the separators (case matters, nothing is trimmed).
//
// A lookup that finds nothing yields the shared null, one immutable null value
// for the whole process, so a missing key reads as null.
//
// Thread safety: a document and its values are used by one thread at a time.
// The shared null is created with thread-safe one-time initialisation and may
// be read from any thread.
#ifndef SENTAUR_CONFIG_JSON_H_
#define SENTAUR_CONFIG_JSON_H_

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;
using JsonAllocator = JsonDocument::AllocatorType;

// Outcome of JsonParse. code is the parser's error code (0 on success, see
// the table below); message is its English text, a static string never to be
// freed; offset is the number of bytes from the start of the text to where
// the parser stopped (0 on success).
//
//   0 No error.                          9 The surrogate pair in string is invalid.
//   1 The document is empty.            10 Invalid escape character in string.
//   2 The document root must not be     11 Missing a closing quotation mark in string.
//     followed by other values.         12 Invalid encoding in string.
//   3 Invalid value.                    13 Number too big to be stored in double.
//   4 Missing a name for object member. 14 Miss fraction part in number.
//   5 Missing a colon after a name of   15 Miss exponent in number.
//     object member.                    16 Terminate parsing due to Handler error.
//   6 Missing a comma or '}' after an   17 Unspecific syntax error.
//     object member.                    other: Unknown error.
//   7 Missing a comma or ']' after an array element.
//   8 Incorrect hex digit after \u escape in string.
//
// An unescaped byte below 0x20 inside a string is code 12, or code 11 when it
// is the terminating NUL. A comment left open, a '/' that starts no
// comment, or nesting deeper than 256 levels is code 17.
struct JsonParseResult {
  int code = 0;
  size_t offset = 0;
  const char* message = "No error.";

  bool ok() const { return code == 0; }
};

// Parses the zero-terminated UTF-8 text (it ends at its first NUL) into
// *document, replacing what it held. Accepted: standard JSON plus comments
// (/* */ and // to the end of the line) wherever whitespace may stand, and one
// trailing comma before a closing ']' or '}'. Refused: NaN, Infinity, single
// quotes, unquoted names, a second root value. Bytes from 0x80 up in strings
// are taken as they are. Arrays and objects may nest kMaxJsonDepth (256)
// levels deep (support/json_depth.h); a deeper text is refused with code 17
// at the offset just after the bracket that goes one level too deep, before
// the parser's recursion can exhaust the stack. On failure *document holds
// null.
// REQUIRES: text and document non-null.
JsonParseResult JsonParse(const char* text, JsonDocument* document);

// The shared null.
const JsonValue& JsonNull();

// The value at path below value: every name must be a member of an object;
// when a step fails (not an object, or no such member) the result is the
// shared null. The empty path yields value itself.
const JsonValue& JsonGet(const JsonValue& value, const char* path);

// Stores newValue at path below value, allocating from allocator (the
// allocator of the document holding value). For every name but the last the
// current value must be an object: a missing member is appended as an empty
// object, an existing member that is not an object ends the operation with
// no change. At the last name an existing member gets the new value in place
// (it keeps its position); otherwise the member is appended. Nothing happens
// when value is not an object or the path is empty. Returns true when the
// value was stored.
//
// Names of members created and string values are copied into the allocator.
bool JsonSet(JsonValue& value, const char* path, bool newValue, JsonAllocator& allocator);
bool JsonSet(JsonValue& value, const char* path, int32_t newValue, JsonAllocator& allocator);
bool JsonSet(JsonValue& value, const char* path, uint32_t newValue, JsonAllocator& allocator);
bool JsonSet(JsonValue& value, const char* path, uint64_t newValue, JsonAllocator& allocator);
bool JsonSet(JsonValue& value, const char* path, const char* newValue, JsonAllocator& allocator);
bool JsonSet(JsonValue& value, const char* path, std::string_view newValue,
             JsonAllocator& allocator);

// Consumes the key at path below value. When the parent of the last name is
// an object, its member of that name is removed with RemoveMember: the
// parent's last member moves into the freed place, so the order of the rest
// changes. Then, from the innermost parent outwards, every object on the path
// below value that is empty (made empty now or empty before, even when the
// named member did not exist) is removed from its own parent the same way.
// value itself is never removed. Nothing happens when value is not an object
// or the path is empty.
void JsonRemove(JsonValue& value, const char* path);

// The compact text of value: no whitespace between tokens, members in their
// stored order, '"' and '\\' escaped, \b \t \n \f \r for those control bytes,
// \u00XX (upper-case hex) for the other bytes below 0x20, '/' and bytes from
// 0x80 up written as they are. The text is then passed through CleanUtf8, so
// it is always valid UTF-8 (invalid bytes inside strings are dropped).
std::string JsonToText(const JsonValue& value);

#endif  // SENTAUR_CONFIG_JSON_H_
