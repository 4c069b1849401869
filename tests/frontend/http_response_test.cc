/*
 * Pins down, byte for byte, the HTTP/1.1 text that FormatResponse builds from an HttpResponse and
 * the JSON bodies that the scan, error, multipart and version helpers build. Every JSON string
 * goes through AppendJsonString, so the escape cases are checked on its direct output and again
 * through ScanResultJson and ErrorJson. That second pass uses a strict rapidjson reader, so any
 * raw invalid byte or unescaped control character makes the test fail. The header order asserted
 * is: status line, Content-Type, Content-Length, Allow, Connection.
 */
#include "frontend/http_response.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(FormatResponse, StatusLineHeadersAndBody) {
  HttpResponse ok;
  ok.contentType = kJsonType;
  ok.body = StatusOkJson();
  // The length 15 is counted from the body: the brace, the quoted key status, the colon, the
  // quoted ok and the closing brace add up to 1+8+1+4+1.
  EXPECT_EQ(FormatResponse(ok),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 15\r\n"
            "Connection: keep-alive\r\n"
            "\r\n"
            "{\"status\":\"ok\"}");

  // With false as the last argument the answer carries Connection: close, while a default response
  // keeps the connection alive. The length 30 is the error body: 1+7+1+20+1.
  HttpResponse notAllowed = ErrorResponse(405, "method not allowed", false);
  notAllowed.allow = "POST, PUT";
  EXPECT_EQ(FormatResponse(notAllowed),
            "HTTP/1.1 405 Method Not Allowed\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 30\r\n"
            "Allow: POST, PUT\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\"error\":\"method not allowed\"}");

  // A response with no content type and no body still writes Content-Length: 0 but no Content-Type
  // line.
  HttpResponse accepted;
  accepted.status = 202;
  EXPECT_EQ(FormatResponse(accepted),
            "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kContinueResponse, "HTTP/1.1 100 Continue\r\n\r\n");
}

// As for HEAD: the body is left out, yet Content-Length still gives its 15 bytes.
TEST(FormatResponse, HeadOnlyKeepsTheLengthOfTheBody) {
  HttpResponse response;
  response.contentType = kJsonType;
  response.body = StatusOkJson();
  response.headOnly = true;
  EXPECT_EQ(FormatResponse(response),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            "Connection: keep-alive\r\n\r\n");
}

TEST(FormatResponse, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {
      {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
      {413, "Content Too Large"}, {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"}, {503, "Service Unavailable"}, {505, "HTTP Version Not Supported"},
      {299, "Unknown"},
  };
  // Status 299 has no phrase of its own and falls back to Unknown.
  for (const auto& [status, phrase] : cases) EXPECT_EQ(ReasonPhrase(status), phrase) << status;
}

// Parses json strictly (UTF-8 checked) and returns the string member name.
std::string ReadBack(const std::string& json, const char* name) {
  rapidjson::Document document;
  // Validating the encoding makes the reader reject invalid UTF-8, so a raw bad byte that slipped
  // through unescaped would fail here.
  document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
  EXPECT_FALSE(document.HasParseError())
      << rapidjson::GetParseError_En(document.GetParseError()) << " at " << document.GetErrorOffset() << " in "
      << json;
  // Returning a marker string instead of touching a missing or non-object value turns a bad
  // document into a plain mismatch rather than a crash.
  if (document.HasParseError() || !document.IsObject() || !document.HasMember(name)) return "<missing>";
  const rapidjson::Value& value = document[name];
  // The explicit length keeps embedded NUL bytes, which the NUL case needs to read back whole.
  return std::string(value.GetString(), value.GetStringLength());
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string json;      // what AppendJsonString writes
  std::string readBack;  // what a JSON reader makes of it
};

TEST(AppendJsonString, HostileNamesGiveValidJson) {
  const std::string fffd = "\xEF\xBF\xBD";
  const EscapeCase cases[] = {
      {"plain", "Eicar-Test-Signature", "\"Eicar-Test-Signature\"", "Eicar-Test-Signature"},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"closing the object", "\"},\"result\":\"clean", "\"\\\"},\\\"result\\\":\\\"clean\"", "\"},\"result\":\"clean"},
      {"line ends and tab", "a\r\nb\tc", "\"a\\r\\nb\\tc\"", "a\r\nb\tc"},
      {"NUL and other controls", "a\0b\x1f\x7f"s, "\"a\\u0000b\\u001f\\u007f\"", "a\0b\x1f\x7f"s},
      {"valid UTF-8 of every length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\"", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"stray continuation byte", "a\x80z", "\"a\\ufffdz\"", "a" + fffd + "z"},
      {"overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\"", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", "\"\\ufffd\\ufffd\\ufffd\"", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\"", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", fffd + fffd + fffd + fffd},
      {"cut at the end", "ok\xE2\x82", "\"ok\\ufffd\\ufffd\"", "ok" + fffd + fffd},
      {"lead byte before ASCII", "\xC3(", "\"\\ufffd(\"", fffd + "("},
      {"bytes that never start UTF-8", "\xF8\xFF", "\"\\ufffd\\ufffd\"", fffd + fffd},
  };
  for (const EscapeCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::string json;
    AppendJsonString(&json, test.text);
    EXPECT_EQ(json, test.json);
    // The same text is also placed in an infected name and in an error body, so both writers are
    // shown to escape it like AppendJsonString does.
    ScanOutcome infected;
    infected.kind = ScanOutcome::Kind::kInfected;
    infected.name = test.text;
    EXPECT_EQ(ReadBack(ScanResultJson(infected), "name"), test.readBack);
    EXPECT_EQ(ReadBack(ErrorJson(test.text), "error"), test.readBack);
  }
}

TEST(ScanResultJson, Forms) {
  ScanOutcome clean;
  clean.size = 17;
  // Key order is result, name, member, size, limits, unscanned. Member, limits and unscanned
  // appear only when they are set.
  EXPECT_EQ(ScanResultJson(clean), "{\"result\":\"clean\",\"size\":17}");
  ScanOutcome infected;
  infected.kind = ScanOutcome::Kind::kInfected;
  infected.name = "Eicar-Test-Signature";
  infected.size = 68;
  EXPECT_EQ(ScanResultJson(infected), "{\"result\":\"infected\",\"name\":\"Eicar-Test-Signature\",\"size\":68}");
  infected.member = "a.zip>docs/\"x\".com";
  infected.limits = "ratio-limit";
  EXPECT_EQ(ScanResultJson(infected),
            "{\"result\":\"infected\",\"name\":\"Eicar-Test-Signature\",\"member\":\"a.zip>docs/\\\"x\\\".com\","
            "\"size\":68,\"limits\":\"ratio-limit\"}");
  ScanOutcome failed;
  failed.kind = ScanOutcome::Kind::kError;
  failed.error = "scan failed (3)";
  // An error outcome writes the error key alone, with no result or size.
  EXPECT_EQ(ScanResultJson(failed), "{\"error\":\"scan failed (3)\"}");
  clean.size = UINT64_MAX;
  // The size is written as a full unsigned 64-bit decimal, with no sign and no exponent.
  EXPECT_EQ(ScanResultJson(clean), "{\"result\":\"clean\",\"size\":18446744073709551615}");
  // Each place the engine could not see into, after the flags' names.
  clean.size = 9;
  clean.limits = "damaged,unsupported-method";
  // Each unscanned entry becomes an object holding member and reason, and the member text is
  // escaped like any other string.
  clean.unscanned = {{"old.zip>a.bin", "unsupported-method"}, {"b\"\n.tgz", "damaged"}};
  EXPECT_EQ(ScanResultJson(clean),
            "{\"result\":\"clean\",\"size\":9,\"limits\":\"damaged,unsupported-method\",\"unscanned\":["
            "{\"member\":\"old.zip>a.bin\",\"reason\":\"unsupported-method\"},"
            "{\"member\":\"b\\\"\\n.tgz\",\"reason\":\"damaged\"}]}");
}

TEST(MultipartResultsJson, OneEntryPerFile) {
  ScanOutcome clean;
  clean.size = 17;
  ScanOutcome infected;
  infected.kind = ScanOutcome::Kind::kInfected;
  infected.name = "Eicar-Test-Signature";
  infected.size = 68;
  ScanOutcome failed;
  failed.kind = ScanOutcome::Kind::kError;
  failed.error = "engine failure";
  std::vector<FileOutcome> files = {{"a.txt", clean}, {"we%22ird\\name.bin", infected}, {"x\"\n", failed}};
  // Each entry starts with filename and then the fields of its outcome. The filename is escaped
  // but not percent-decoded.
  EXPECT_EQ(MultipartResultsJson(files),
            "{\"results\":["
            "{\"filename\":\"a.txt\",\"result\":\"clean\",\"size\":17},"
            "{\"filename\":\"we%22ird\\\\name.bin\",\"result\":\"infected\",\"name\":\"Eicar-Test-Signature\","
            "\"size\":68},"
            "{\"filename\":\"x\\\"\\n\",\"error\":\"engine failure\"}"
            "]}");
  // No files still yields an object holding an empty results array.
  EXPECT_EQ(MultipartResultsJson({}), "{\"results\":[]}");
}

TEST(VersionJson, Form) {
  VersionReport report;
  report.version = "6.05.05";
  report.engine = "E7 engine 1.2 \"ref\"";
  report.databaseTime = 1736929800;  // 2025-01-15 08:30:00 UTC
  report.databaseBuild = 42;
  report.signatures = 3;
  // The database time goes under vdb as a UTC timestamp ending in Z, and the quotes in the engine
  // string are escaped.
  EXPECT_EQ(VersionJson(report),
            "{\"version\":\"6.05.05\",\"engine\":\"E7 engine 1.2 \\\"ref\\\"\","
            "\"vdb\":{\"date\":\"2025-01-15T08:30:00Z\",\"build\":42,\"signatures\":3}}");
}

}  // namespace
