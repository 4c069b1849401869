/*
 * Tests the JSON helpers the configuration code builds on. JsonParse is checked for its error
 * code, offset and message, its nesting limit, its extensions (comments and a trailing comma), its
 * stop at the first NUL, and its handling of an earlier document. JsonGet follows slash-separated
 * paths and hands back one shared null for anything it cannot find. JsonSet creates missing
 * parents and JsonRemove prunes emptied ones. JsonToText writes compact text with fixed escapes
 * and drops invalid UTF-8. Most cases build their input through Parse and compare the JsonToText
 * output, so the parser and writer are exercised in every group.
 */
#include "config/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds a fixture document from text. A parse failure is recorded as a nonfatal failure showing
// the text, message and offset, but the document is still returned, and it is null in that case.
JsonDocument Parse(const std::string& text) {
  JsonDocument document;
  JsonParseResult result = JsonParse(text.c_str(), &document);
  EXPECT_TRUE(result.ok()) << text << ": " << result.message << " at " << result.offset;
  return document;
}

// One expected failure: the numeric code, the byte offset at which it is reported, and the exact
// message text.
struct ParseErrorCase {
  const char* text;
  int code;
  size_t offset;
  const char* message;
};

TEST(JsonParseTest, ReportsCodeTextAndOffset) {
  const ParseErrorCase cases[] = {
      {"", 1, 0, "The document is empty."},
      {"  /* note */ // more\n\t\r\n", 1, 24, "The document is empty."},
      {"{} {}", 2, 3, "The document root must not be followed by other values."},
      {"1 // done\n2", 2, 10, "The document root must not be followed by other values."},
      {"nul", 3, 3, "Invalid value."},
      {"NaN", 3, 0, "Invalid value."},
      {"[Infinity]", 3, 1, "Invalid value."},
      {"{\"a\":'x'}", 3, 5, "Invalid value."},
      {"[1,,]", 3, 3, "Invalid value."},
      {"[", 3, 1, "Invalid value."},
      {"{\"a\":1,,}", 4, 7, "Missing a name for object member."},
      {"{a:1}", 4, 1, "Missing a name for object member."},
      {"{\"a\" 1}", 5, 5, "Missing a colon after a name of object member."},
      {"{\"a\":1 \"b\":2}", 6, 7, "Missing a comma or '}' after an object member."},
      {"[1 2]", 7, 3, "Missing a comma or ']' after an array element."},
      {"[1,],", 2, 4, "The document root must not be followed by other values."},
      {"\"\\u12G4\"", 8, 1, "Incorrect hex digit after \\u escape in string."},
      {"\"ab\\uD800x\"", 9, 3, "The surrogate pair in string is invalid."},
      {"\"\\uD800\\u0041\"", 9, 1, "The surrogate pair in string is invalid."},
      {"\"\\q\"", 10, 1, "Invalid escape character in string."},
      {"\"\\\t\"", 10, 1, "Invalid escape character in string."},
      {"\"abc", 11, 4, "Missing a closing quotation mark in string."},
      {"{\"a\":\"b", 11, 7, "Missing a closing quotation mark in string."},
      {"\"a\tb\"", 12, 2, "Invalid encoding in string."},
      {"{\"k\x01\":1}", 12, 3, "Invalid encoding in string."},
      {"[\"\x1f\"]", 12, 2, "Invalid encoding in string."},
      {"1e400", 13, 0, "Number too big to be stored in double."},
      // The library's parser makes infinity of this one instead of refusing it.
      {"[290000000000000196809.801E302]", 13, 1, "Number too big to be stored in double."},
      {"1.", 14, 2, "Miss fraction part in number."},
      {"[1e+]", 15, 4, "Miss exponent in number."},
      {"/* open", 17, 7, "Unspecific syntax error."},
      {"{\"a\":1 /x}", 17, 8, "Unspecific syntax error."},
  };
  for (const ParseErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    JsonDocument document;
    JsonParseResult result = JsonParse(c.text, &document);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.offset, c.offset);
    EXPECT_STREQ(result.message, c.message);
    // A failed parse must leave the document null, whatever the failure.
    EXPECT_TRUE(document.IsNull());
  }
}

// Arrays and objects nest at most 256 levels deep; a deeper text is refused
// where it goes too deep, before the recursive parser exhausts the stack.
TEST(JsonParseTest, NestingIsLimited) {
  // Wraps a single 1 in levels copies of open and close; nested("[", "]", 2) gives "[[1]]".
  auto nested = [](const std::string& open, const std::string& close, size_t levels) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    int code;
    size_t offset;
  };
  // The error offset falls just past the opening that is one level too deep. 257 brackets fail at
  // 257. Each object level is 5 bytes, so the 257th "{" sits at 1280 and fails at 1281. A
  // "[{\"a\":" pair is 6 bytes and two levels, so 128 pairs reach 256 levels in 768 bytes. 300000
  // brackets fail at the same 257, and the rest is never read.
  const Case cases[] = {
      {"256 arrays", nested("[", "]", 256), 0, 0},
      {"256 objects", nested("{\"a\":", "}", 256), 0, 0},
      {"257 arrays", nested("[", "]", 257), 17, 257},
      {"257 objects", nested("{\"a\":", "}", 257), 17, 5 * 256 + 1},
      {"arrays and objects count alike", nested("[{\"a\":", "}]", 129), 17, 6 * 128 + 1},
      {"300000 open brackets", std::string(300000, '['), 17, 257},
      {"deep and then a syntax error", nested("[", "]", 256) + "]", 2, 513},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonDocument document;
    JsonParseResult result = JsonParse(c.text.c_str(), &document);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.offset, c.offset);
    if (c.code == 17) {
      EXPECT_STREQ(result.message, "Unspecific syntax error.");
    }
    // A nest that stays within the limit must come back byte for byte, since the writer adds no
    // blanks.
    if (c.code == 0) {
      EXPECT_EQ(JsonToText(document), c.text);
    }
  }
}

// Beyond plain JSON the parser takes block and line comments anywhere blanks may go, and one
// trailing comma in an array or object.
TEST(JsonParseTest, AcceptsCommentsAndOneTrailingComma) {
  const char* texts[] = {
      "{\"a\":[1,2,],}",
      "/* lead */ {\"a\" /* in */ : 1 // to line end\n, \"b\": [ ] } // trailing",
      "// only a line comment before\n[true,false,null,]",
      "\t\r\n \"text\" \n",
      "{\"a\":\"\xc3\x28\"}",  // bytes from 0x80 up are not checked
  };
  for (const char* text : texts) {
    JsonDocument document;
    JsonParseResult result = JsonParse(text, &document);
    EXPECT_TRUE(result.ok()) << text << ": " << result.message;
    EXPECT_EQ(result.code, 0);
    EXPECT_STREQ(result.message, "No error.");
  }
}

// The string holds 16 bytes with a NUL after the object. JsonParse reads a C string, so it stops
// there and never sees the garbage.
TEST(JsonParseTest, EndsAtTheFirstNul) {
  const std::string text("{\"a\":1}\0{garbage", 16);
  JsonDocument document;
  ASSERT_TRUE(JsonParse(text.data(), &document).ok());
  EXPECT_EQ(JsonToText(document), "{\"a\":1}");
}

// A failed parse discards the earlier value instead of keeping it. A later success then replaces
// the null.
TEST(JsonParseTest, ReplacesAnEarlierDocumentAndLeavesNullOnFailure) {
  JsonDocument document;
  ASSERT_TRUE(JsonParse("{\"a\":1}", &document).ok());
  EXPECT_FALSE(JsonParse("{\"a\":", &document).ok());
  EXPECT_TRUE(document.IsNull());
  ASSERT_TRUE(JsonParse("[2]", &document).ok());
  EXPECT_EQ(JsonToText(document), "[2]");
}

// IsUint holds only for integer literals without fraction or exponent up to 4294967295, and
// IsUint64 up to 18446744073709551615. 8080.0 and 1e3 do not count although their values are
// whole, and a numeric string never counts.
TEST(JsonValueTest, UnsignedQueriesNeedAPlainNonNegativeInteger) {
  JsonDocument document = Parse(
      "{\"fraction\":8080.0,\"exponent\":1e3,\"negative\":-1,\"plain\":8080,"
      "\"zero\":0,\"above32\":4294967296,\"max64\":18446744073709551615,"
      "\"above64\":18446744073709551616,\"string\":\"8080\"}");
  struct Case {
    const char* path;
    bool isUint;
    bool isUint64;
  };
  const Case cases[] = {
      {"fraction", false, false}, {"exponent", false, false}, {"negative", false, false},
      {"plain", true, true},      {"zero", true, true},       {"above32", false, true},
      {"max64", false, true},     {"above64", false, false},  {"string", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const JsonValue& value = JsonGet(document, c.path);
    EXPECT_EQ(value.IsUint(), c.isUint);
    EXPECT_EQ(value.IsUint64(), c.isUint64);
  }
}

// Names are compared case-sensitively, and with duplicate names the first one wins. "/" splits
// into two empty names, reaching member "" inside member "". The empty path returns the starting
// value itself.
TEST(JsonGetTest, FollowsThePathAndFindsTheFirstEqualName) {
  JsonDocument document = Parse(
      "{\"log\":{\"global\":{\"path\":\"p\"}},\"dup\":1,\"dup\":2,\"Case\":3,\"\":{\"\":4}}");
  EXPECT_STREQ(JsonGet(document, "log/global/path").GetString(), "p");
  EXPECT_TRUE(JsonGet(document, "log/global").IsObject());
  EXPECT_EQ(JsonGet(document, "dup").GetInt(), 1);
  EXPECT_EQ(JsonGet(document, "Case").GetInt(), 3);
  EXPECT_TRUE(JsonGet(document, "case").IsNull());
  EXPECT_EQ(JsonGet(document, "/").GetInt(), 4);
  EXPECT_EQ(&JsonGet(document, ""), &static_cast<const JsonValue&>(document));
}

// Each miss returns the same address as JsonNull(). This covers an index into an array ("a/0"), a
// step into a string, a missing name, and a trailing empty part ("o/").
TEST(JsonGetTest, AnythingNotFoundIsTheOneSharedNull) {
  JsonDocument document = Parse("{\"a\":[1],\"s\":\"text\",\"o\":{\"b\":null}}");
  const JsonValue* null = &JsonNull();
  EXPECT_TRUE(null->IsNull());
  const char* missing[] = {"x", "a/0", "a/b", "s/b", "o/c", "o/b/c", "x/y/z", "o/"};
  for (const char* path : missing) {
    EXPECT_EQ(&JsonGet(document, path), null) << path;
  }
  // Starting a lookup from a non-object, or from the shared null itself, again yields the shared
  // null.
  EXPECT_EQ(&JsonGet(JsonGet(document, "a"), "b"), null);
  EXPECT_EQ(&JsonGet(JsonNull(), "b"), null);
  // A member that holds null is that member, not the shared null.
  EXPECT_TRUE(JsonGet(document, "o/b").IsNull());
  EXPECT_NE(&JsonGet(document, "o/b"), null);
}

// Existing members are replaced in place, keeping their position even when the type changes. New
// names are appended at the end, and a uint32_t value is stored so that IsUint holds.
TEST(JsonSetTest, ReplacesInPlaceAndAppendsNewMembers) {
  JsonDocument document = Parse("{\"a\":1,\"b\":{\"x\":2},\"c\":3}");
  JsonAllocator& allocator = document.GetAllocator();
  EXPECT_TRUE(JsonSet(document, "b", "new", allocator));
  EXPECT_TRUE(JsonSet(document, "a", false, allocator));
  EXPECT_TRUE(JsonSet(document, "d", int32_t{-5}, allocator));
  EXPECT_TRUE(JsonSet(document, "e", uint32_t{6005005}, allocator));
  EXPECT_EQ(JsonToText(document), "{\"a\":false,\"b\":\"new\",\"c\":3,\"d\":-5,\"e\":6005005}");
  EXPECT_TRUE(JsonGet(document, "e").IsUint());
}

// Both the std::string and the char array are changed after the calls, and the document must still
// hold the old texts.
TEST(JsonSetTest, CopiesStringValues) {
  JsonDocument document;
  document.SetObject();
  std::string value = "scan";
  EXPECT_TRUE(JsonSet(document, "tmp_path", value, document.GetAllocator()));
  char buffer[] = "crash";
  EXPECT_TRUE(JsonSet(document, "crashdump_path", buffer, document.GetAllocator()));
  value.assign("xxxx");
  std::strcpy(buffer, "yyyy");
  EXPECT_EQ(JsonToText(document), "{\"tmp_path\":\"scan\",\"crashdump_path\":\"crash\"}");
}

// Missing parents are created as objects. A parent or root that exists but is not an object
// (number, array, null, string) makes JsonSet return false and leaves the document untouched.
TEST(JsonSetTest, CreatesMissingParentsAndStopsAtANonObject) {
  struct Case {
    const char* before;
    bool stored;
    const char* after;
  };
  const Case cases[] = {
      {"{}", true, "{\"sigqa\":{\"enabled\":true}}"},
      {"{\"x\":1}", true, "{\"x\":1,\"sigqa\":{\"enabled\":true}}"},
      {"{\"sigqa\":{\"enabled\":false,\"n\":1}}", true, "{\"sigqa\":{\"enabled\":true,\"n\":1}}"},
      {"{\"sigqa\":5}", false, "{\"sigqa\":5}"},
      {"{\"sigqa\":[]}", false, "{\"sigqa\":[]}"},
      {"{\"sigqa\":null}", false, "{\"sigqa\":null}"},
      {"[]", false, "[]"},
      {"\"s\"", false, "\"s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    JsonDocument document = Parse(c.before);
    EXPECT_EQ(JsonSet(document, "sigqa/enabled", true, document.GetAllocator()), c.stored);
    EXPECT_EQ(JsonToText(document), c.after);
  }
}

// Each created name must be just the part between slashes, not the rest of the path from that
// point.
TEST(JsonSetTest, CreatedNamesAreWholeTexts) {
  JsonDocument document;
  document.SetObject();
  ASSERT_TRUE(JsonSet(document, "srv_config/autoupdate/enabled", false, document.GetAllocator()));
  EXPECT_STREQ(document.MemberBegin()->name.GetString(), "srv_config");
  EXPECT_STREQ(JsonGet(document, "srv_config").MemberBegin()->name.GetString(), "autoupdate");
  EXPECT_STREQ(JsonGet(document, "srv_config/autoupdate").MemberBegin()->name.GetString(),
               "enabled");
}

// The path text is overwritten after the call, so the names must be copies. The largest uint64_t
// value must be stored exactly.
TEST(JsonSetTest, NamesOutliveThePathText) {
  JsonDocument document;
  document.SetObject();
  std::string path = "log/global/maxsize";
  ASSERT_TRUE(JsonSet(document, path.c_str(), uint64_t{18446744073709551615u}, document.GetAllocator()));
  path.assign(path.size(), 'x');
  EXPECT_EQ(JsonToText(document), "{\"log\":{\"global\":{\"maxsize\":18446744073709551615}}}");
}

// The last member moves into the freed slot, so order changes unless the last member is the one
// removed. With duplicates only the first match goes: removing "a" from a,a,b moves b into slot 0,
// giving b,a. A missing name, the empty path or a non-object parent changes nothing.
TEST(JsonRemoveTest, LastMemberTakesThePlaceOfTheRemovedOne) {
  struct Case {
    const char* before;
    const char* path;
    const char* after;
  };
  const Case cases[] = {
      {"{\"a\":1,\"b\":2,\"c\":3}", "a", "{\"c\":3,\"b\":2}"},
      {"{\"a\":1,\"b\":2,\"c\":3}", "b", "{\"a\":1,\"c\":3}"},
      {"{\"a\":1,\"b\":2,\"c\":3}", "c", "{\"a\":1,\"b\":2}"},
      {"{\"a\":1,\"a\":2,\"b\":3}", "a", "{\"b\":3,\"a\":2}"},
      {"{\"a\":1}", "a", "{}"},
      {"{\"a\":1}", "x", "{\"a\":1}"},
      {"{\"a\":1}", "", "{\"a\":1}"},
      {"{\"a\":{\"b\":1,\"c\":2},\"d\":3}", "a/b", "{\"a\":{\"c\":2},\"d\":3}"},
      {"{\"a\":5,\"d\":3}", "a/b", "{\"a\":5,\"d\":3}"},
      {"{\"a\":{\"b\":[1]},\"d\":3}", "a/b/c", "{\"a\":{\"b\":[1]},\"d\":3}"},
      {"[1]", "a", "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " - " + c.path);
    JsonDocument document = Parse(c.before);
    JsonRemove(document, c.path);
    EXPECT_EQ(JsonToText(document), c.after);
  }
}

// After the removal, every parent on the path left empty is removed too, and so is one that was
// already empty. A non-empty parent is kept even if the leaf is missing. Removing log/debug from
// log,x,y empties log, so log goes and y moves into its slot, giving y,x.
TEST(JsonRemoveTest, RemovesEmptiedAndAlreadyEmptyParents) {
  struct Case {
    const char* before;
    const char* path;
    const char* after;
  };
  const Case cases[] = {
      {"{\"x\":1,\"log\":{\"global\":{\"path\":\"p\"}}}", "log/global/path", "{\"x\":1}"},
      {"{\"log\":{\"global\":{}},\"x\":1}", "log/global/path", "{\"x\":1}"},
      {"{\"log\":{},\"x\":1}", "log/global/path", "{\"x\":1}"},
      {"{\"log\":{\"global\":{\"path\":\"p\",\"keep\":1}}}", "log/global/path",
       "{\"log\":{\"global\":{\"keep\":1}}}"},
      {"{\"log\":{\"global\":{\"path\":\"p\"},\"scan\":{}}}", "log/global/path",
       "{\"log\":{\"scan\":{}}}"},
      {"{\"log\":{\"global\":{}},\"x\":1}", "log/debug", "{\"log\":{\"global\":{}},\"x\":1}"},
      {"{\"log\":{\"debug\":true},\"x\":1,\"y\":2}", "log/debug", "{\"y\":2,\"x\":1}"},
      {"{\"log\":{\"global\":{\"path\":\"p\"}}}", "log/global/path", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " - " + c.path);
    JsonDocument document = Parse(c.before);
    JsonRemove(document, c.path);
    EXPECT_EQ(JsonToText(document), c.after);
  }
}

// The value the path starts from is kept even when the removal empties it. Only parents below it
// are pruned.
TEST(JsonRemoveTest, NeverRemovesTheStartingValue) {
  JsonDocument document = Parse("{\"srv_config\":{\"autoupdate\":{\"enabled\":true}}}");
  JsonValue& settings = document["srv_config"];
  JsonRemove(settings, "autoupdate/enabled");
  EXPECT_TRUE(settings.IsObject());
  EXPECT_EQ(JsonToText(document), "{\"srv_config\":{}}");
  JsonRemove(settings, "autoupdate");
  EXPECT_EQ(JsonToText(document), "{\"srv_config\":{}}");
}

TEST(JsonToTextTest, WritesCompactTextWithTheFixedEscapes) {
  JsonDocument document = Parse(
      "{ \"b\" : [ 1 , 2.5 , 8080.0 , -3 , true , null ] , \"a\" : { } ,"
      " \"s\" : \"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f \\u007f \\u0000 \xc3\xa9 \\u20ac\" }");
  EXPECT_EQ(JsonToText(document),
            "{\"b\":[1,2.5,8080.0,-3,true,null],\"a\":{},"
            "\"s\":\"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001F \x7f \\u0000 \xc3\xa9 \xe2\x82\xac\"}");
}

// The parser let these bytes through unchecked. On output, the stray lead before "(" and the \xff
// before "b" are dropped, and so are the encoded surrogate and the sequence above U+10FFFF, each
// as a whole.
TEST(JsonToTextTest, DropsInvalidUtf8) {
  JsonDocument document = Parse("{\"a\":\"\xc3\x28\",\"\xff\x62\":\"\xed\xa0\x80z\xf4\x90\x80\x80\"}");
  EXPECT_EQ(JsonToText(document), "{\"a\":\"(\",\"b\":\"z\"}");
}

}  // namespace
