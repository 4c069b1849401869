/*
 * Checks ParseJsonLimited, which parses a length-bounded text into a rapidjson document with
 * comments and trailing commas allowed, but refuses nesting deeper than 256 levels. Each table
 * case gives the expected error code and offset. On success the document must equal an ordinary
 * rapidjson parse of the same text, and on failure it must be left null.
 */
#include "support/json_depth.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace {

// The limited parse and the reference parse both use these flags, so the two results come from the
// same grammar.
constexpr unsigned kFlags = rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag;

// Nested(2) is "[[]]", so the nesting depth equals levels.
std::string Nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The nesting limit in front of a document, as the updater reads its
// settings: the depth decides, every other outcome is the reader's own.
TEST(JsonDepthTest, DocumentsNestAtMost256Levels) {
  struct Case {
    std::string name;
    std::string text;
    rapidjson::ParseErrorCode code;
    size_t offset;
  };
  // A too-deep text fails just past the bracket that goes over the limit. Plain arrays fail at
  // offset 257, the 257th '['. With the five-character prefix {"a": the object is level 1, so the
  // 256th bracket is level 257 and the offset is 5 + 256. The 300000-bracket text fails at the
  // same offset.
  const Case cases[] = {
      {"256 levels", Nested(256), rapidjson::kParseErrorNone, 0},
      {"257 levels", Nested(257), rapidjson::kParseErrorUnspecificSyntaxError, 257},
      {"objects count too", "{\"a\":" + Nested(255) + "}", rapidjson::kParseErrorNone, 0},
      {"objects count too, one more", "{\"a\":" + Nested(256) + "}", rapidjson::kParseErrorUnspecificSyntaxError,
       5 + 256},
      {"300000 open brackets", std::string(300000, '['), rapidjson::kParseErrorUnspecificSyntaxError, 257},
      {"comments and a trailing comma", "/* c */ {\"a\": [1,],} // end", rapidjson::kParseErrorNone, 0},
      {"other errors unchanged", "{\"a\":1,,}", rapidjson::kParseErrorObjectMissName, 7},
      {"shallow, then cut short", "[[1]", rapidjson::kParseErrorArrayMissCommaOrSquareBracket, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rapidjson::Document document;
    // The document starts as an object so that a failed parse is seen to reset it to null.
    document.SetObject();
    rapidjson::ParseResult result = ParseJsonLimited<kFlags>(c.text.data(), c.text.size(), &document);
    EXPECT_EQ(result.Code(), c.code);
    EXPECT_EQ(result.Offset(), c.offset);
    if (result.IsError()) {
      EXPECT_TRUE(document.IsNull());
      continue;
    }
    // The whole text became the document.
    rapidjson::Document plain;
    plain.Parse<kFlags>(c.text.data(), c.text.size());
    EXPECT_TRUE(document == plain);
  }
}

TEST(JsonDepthTest, LengthBoundsTheText) {
  const std::string text = "[1]garbage";
  rapidjson::Document document;
  // Only the first three bytes are passed, so "garbage" lies outside the text and the parse sees a
  // complete one-element array.
  EXPECT_FALSE(ParseJsonLimited<kFlags>(text.data(), 3, &document).IsError());
  ASSERT_TRUE(document.IsArray());
  EXPECT_EQ(document.Size(), 1u);
}

}  // namespace
