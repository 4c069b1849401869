// Reads the input as the bytes of one HTTP connection twice: whole, and in
// pieces whose sizes the first input byte chooses, keeping the unconsumed
// bytes as a connection's buffer does. Aborts when the two readings differ
// in any request (head fields, body) or in the failure, when a body byte
// reaches the sink before its head was reported, or when a body outgrows the
// limit. Each multipart body is split into its file parts, which must lie in
// the body in order, and their names must give JSON that a strict reader
// accepts.
#include <rapidjson/document.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/http_request.h"
#include "frontend/http_response.h"
#include "frontend/multipart.h"

namespace {

constexpr uint64_t kMaxBody = 4096;

struct Reading {
  std::vector<std::string> requests;  // each request's fields and body, as one text
  HttpError error = HttpError::kNone;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckMultipart(const std::string& body, const std::string& boundary) {
  std::vector<MultipartFile> files;
  if (SplitMultipart(body, boundary, &files) != MultipartStatus::kOk) return;
  Check(files.size() <= kMaxMultipartParts);
  const char* end = body.data();
  std::vector<FileOutcome> outcomes;
  for (const MultipartFile& file : files) {
    Check(file.content.data() >= end);
    Check(file.content.data() + file.content.size() <= body.data() + body.size());
    end = file.content.data() + file.content.size();
    ScanOutcome outcome;
    outcome.kind = ScanOutcome::Kind::kInfected;
    outcome.name = std::string(file.name);
    outcome.size = file.content.size();
    outcomes.push_back({file.filename, outcome});
  }
  std::string json = MultipartResultsJson(outcomes);
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
  Check(!document.HasParseError());
  Check(document["results"].Size() == files.size());
}

Reading Read(const uint8_t* data, size_t size, size_t piece, bool ignoreContinue) {
  Reading reading;
  HttpLimits limits;
  limits.maxBody = kMaxBody;
  limits.ignoreContinue = ignoreContinue;
  std::string body;
  bool inBody = false;
  HttpRequestParser parser(limits, [&](const char* bytes, size_t count) {
    Check(inBody);
    body.append(bytes, count);
    return true;
  });
  std::string pending;
  size_t next = 0;
  for (;;) {
    HttpRequestParser::Result result = parser.Feed(pending.data(), pending.size());
    Check(result.consumed <= pending.size());
    pending.erase(0, result.consumed);
    switch (result.event) {
      case HttpRequestParser::Event::kHead: {
        Check(parser.bodyBytes() == 0 && body.empty());
        HttpPlan plan = PlanRequest(parser.head(), limits);
        Check(!(plan.sendContinue && plan.rejectStatus != 0));
        inBody = true;
        break;
      }
      case HttpRequestParser::Event::kMessageEnd: {
        Check(inBody && body.size() <= kMaxBody && parser.bodyBytes() == body.size());
        const HttpRequestHead& head = parser.head();
        Check(!head.hasContentLength || head.contentLength == body.size());
        if (!head.boundary.empty()) CheckMultipart(body, head.boundary);
        reading.requests.push_back(head.method + ' ' + head.target + ' ' + head.path + ' ' +
                                   std::to_string(head.versionMinor) + ' ' + std::to_string(head.keepAlive) +
                                   std::to_string(head.chunked) + std::to_string(head.expectContinue) + ' ' +
                                   head.contentType + ' ' + head.boundary + '\n' + body);
        body.clear();
        inBody = false;
        break;
      }
      case HttpRequestParser::Event::kError:
        Check(parser.error() != HttpError::kNone && parser.error() != HttpError::kSinkFailed);
        reading.error = parser.error();
        return reading;
      case HttpRequestParser::Event::kNeedMore:
        Check(pending.empty());
        if (next >= size) return reading;
        size_t count = std::min(piece, size - next);
        pending.append(reinterpret_cast<const char*>(data) + next, count);
        next += count;
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = (data[0] & 0x7f) + 1;
  bool ignoreContinue = (data[0] & 0x80) != 0;
  ++data;
  --size;
  Reading whole = Read(data, size, size == 0 ? 1 : size, ignoreContinue);
  Reading pieces = Read(data, size, piece, ignoreContinue);
  Check(whole.requests == pieces.requests);
  Check(whole.error == pieces.error);
  return 0;
}
