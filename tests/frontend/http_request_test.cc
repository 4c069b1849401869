/*
 * Tests an incremental HTTP/1.x request parser and the helpers that act on its result.
 * HttpRequestParser takes bytes through repeated Feed calls; each call reports how many bytes it
 * consumed and one event (kHead, kMessageEnd, kError or kNeedMore), and it passes body bytes to a
 * sink callback. The caller drops the consumed prefix and feeds the rest again with any new bytes.
 * FeedInPieces drives most cases this way, whole and in small pieces, so that every split point is
 * exercised. PlanRequest decides at the head whether to reject, send 100 Continue and keep the
 * connection; RouteRequest, ParseContentType and ErrorStatus are checked on their own tables.
 */
#include "frontend/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Requests as curl 7.88 sends them (captured from a local listener).
const std::string kCurlGetHealth =
    "GET /health HTTP/1.1\r\n"
    "Host: 127.0.0.1:18091\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";
// The Content-Length of 17 counts the 16 visible characters of the body plus its final newline.
const std::string kCurlPost =  // curl --data-binary @a.txt -H "Content-Type: application/octet-stream"
    "POST /scan HTTP/1.1\r\n"
    "Host: 127.0.0.1:18091\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 17\r\n"
    "\r\n"
    "hello clean file\n";
// The chunk size 11 is hexadecimal for 17, so this carries the same body as kCurlPost, followed by
// the zero-size last chunk and an empty trailer.
const std::string kCurlChunked =  // curl -H "Transfer-Encoding: chunked" --data-binary @a.txt
    "POST /scan HTTP/1.1\r\n"
    "Host: 127.0.0.1:18091\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "\r\n"
    "11\r\n"
    "hello clean file\n\r\n"
    "0\r\n"
    "\r\n";
// Only a head, announcing a 2000-byte body with Expect: 100-continue, so tests can decide at the
// head before any body is given.
const std::string kCurlPutHead =  // curl -T big.txt, a file of 2000 bytes
    "PUT /scan HTTP/1.1\r\n"
    "Host: 127.0.0.1:18091\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Content-Length: 2000\r\n"
    "Expect: 100-continue\r\n"
    "\r\n";
// An HTTP/1.0 request with no Connection header is not kept alive, so pipelined cases put it last
// and an error case puts a request after it.
const std::string kCurlHttp10 =  // curl --http1.0
    "GET /version HTTP/1.0\r\n"
    "Host: 127.0.0.1:18091\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";

// One completed request: the head as the parser holds it at kMessageEnd and the body bytes the
// sink collected for it.
struct Message {
  HttpRequestHead head;
  std::string body;
};

// What FeedInPieces saw: the completed messages in order, the error that stopped the parse, if
// any, and the idle state when the input ran out.
struct Outcome {
  std::vector<Message> messages;
  HttpError error = HttpError::kNone;
  bool idle = false;  // the parser was between requests when the input ran out
};

// Feeds input to a parser in pieces of at most piece bytes, keeping the bytes
// it does not consume and giving them again with the next piece, as a
// connection's input buffer does. Checks on the way that no body byte
// reaches the sink before the head is reported.
Outcome FeedInPieces(const std::string& input, size_t piece, HttpLimits limits = {}) {
  Outcome outcome;
  std::string body;
  bool inBody = false;
  // The sink fails the test if a body byte arrives before kHead, and returns true so the parse
  // goes on.
  HttpRequestParser parser(limits, [&](const char* data, size_t size) {
    EXPECT_TRUE(inBody) << "body bytes before the head";
    body.append(data, size);
    return true;
  });
  std::string pending;
  size_t next = 0;
  for (;;) {
    // The first pass feeds an empty buffer; the loop relies on kNeedMore there to pull in the
    // first piece.
    HttpRequestParser::Result result = parser.Feed(pending.data(), pending.size());
    EXPECT_LE(result.consumed, pending.size());
    // Erasing only the consumed prefix keeps a partial line at the front. For example, with pieces
    // of 7, an unfinished header line stays pending and is fed again with the next 7 bytes.
    pending.erase(0, result.consumed);
    switch (result.event) {
      case HttpRequestParser::Event::kHead:
        // No body byte may be counted at the moment the head is reported.
        EXPECT_EQ(parser.bodyBytes(), 0u);
        inBody = true;
        break;
      case HttpRequestParser::Event::kMessageEnd:
        EXPECT_TRUE(inBody);
        // bodyBytes must match what the sink got. For chunked input this is the decoded data, 17
        // for kCurlChunked, not the size and CRLF framing.
        EXPECT_EQ(parser.bodyBytes(), body.size());
        outcome.messages.push_back({parser.head(), body});
        body.clear();
        inBody = false;
        break;
      case HttpRequestParser::Event::kError:
        outcome.error = parser.error();
        return outcome;
      case HttpRequestParser::Event::kNeedMore:
        // Requiring an empty buffer here checks that the parser never asks for more while leaving
        // bytes it was given unread.
        EXPECT_TRUE(pending.empty());
        // All input has been given, so the outcome ends here with the parser's idle state.
        if (next >= input.size()) {
          outcome.idle = parser.idle();
          return outcome;
        }
        // append clamps the count at the end of input, so the last piece may be shorter. next may
        // then pass input.size(), which the check above treats as exhausted.
        pending.append(input, next, piece);
        next += piece;
        break;
    }
  }
}

// The whole input, then pieces of 1 byte (a split at every byte) and of 2 and 7 bytes (other
// alignments across line and chunk boundaries).
std::vector<size_t> PieceSizes(const std::string& input) { return {input.size(), 1, 2, 7}; }

// The fields after keepAlive have defaults, so most cases list only method, path, body and
// keepAlive.
struct Expected {
  std::string method;
  std::string path;
  std::string body;
  bool keepAlive;
  bool chunked = false;
  bool expectContinue = false;
  std::string contentType = "";
  std::string boundary = "";
};

struct RequestCase {
  const char* name;
  std::string input;
  std::vector<Expected> messages;
};

TEST(HttpRequestParser, ReadsRequestsFedWholeOrInAnyPieces) {
  // A mixed-case media type with a charset parameter before a quoted boundary. The expected head
  // has the type lowercased and the boundary unquoted.
  const std::string multipartHead =
      "POST /scan HTTP/1.1\r\n"
      "Content-Type: Multipart/Form-Data; charset=utf-8; boundary=\"--odd 'b(o)u+n_d,a-r.y/:=?\"\r\n"
      "Content-Length: 3\r\n\r\nabc";
  // Chunk extensions and trailer fields are skipped, and the trailer's Content-Type leaves the
  // head's contentType empty. A query is dropped from the path, an absolute-form target is reduced
  // to its path, and leading empty lines are ignored.
  const RequestCase cases[] = {
      {"curl GET", kCurlGetHealth, {{"GET", "/health", "", true}}},
      {"curl POST with Content-Length",
       kCurlPost,
       {{"POST", "/scan", "hello clean file\n", true, false, false, "application/octet-stream"}}},
      {"curl chunked",
       kCurlChunked,
       {{"POST", "/scan", "hello clean file\n", true, true, false, "application/x-www-form-urlencoded"}}},
      {"chunk extensions and a trailer",
       "PUT /scan HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nContent-Type: x/y\r\nX-Sum: 1\r\n\r\n",
       {{"PUT", "/scan", "hello world", true, true}}},
      {"a body holding what looks like a request",
       "POST /scan HTTP/1.1\r\nContent-Length: 21\r\n\r\nGET /x HTTP/1.1\r\n\r\n\r\n",
       {{"POST", "/scan", "GET /x HTTP/1.1\r\n\r\n\r\n", true}}},
      {"pipelined requests in one buffer",
       kCurlGetHealth + kCurlPost + kCurlChunked + kCurlHttp10,
       {{"GET", "/health", "", true},
        {"POST", "/scan", "hello clean file\n", true, false, false, "application/octet-stream"},
        {"POST", "/scan", "hello clean file\n", true, true, false, "application/x-www-form-urlencoded"},
        {"GET", "/version", "", false}}},
      {"empty lines before a request",
       "\r\n\r\nGET /health HTTP/1.1\r\n\r\n",
       {{"GET", "/health", "", true}}},
      {"query and absolute form",
       "GET /health?verbose=1 HTTP/1.1\r\n\r\nGET http://localhost:8080/version HTTP/1.1\r\n\r\n",
       {{"GET", "/health", "", true}, {"GET", "/version", "", true}}},
      {"multipart boundary quoted, with every allowed character",
       multipartHead,
       {{"POST", "/scan", "abc", true, false, false, "multipart/form-data", "--odd 'b(o)u+n_d,a-r.y/:=?"}}},
      {"multipart boundary as a token",
       "POST /scan HTTP/1.1\r\nContent-Type: multipart/form-data;boundary=xyz\r\n\r\n",
       {{"POST", "/scan", "", true, false, false, "multipart/form-data", "xyz"}}},
      {"boundary ignored outside multipart/form-data",
       "POST /scan HTTP/1.1\r\nContent-Type: text/plain; boundary=xyz\r\n\r\n",
       {{"POST", "/scan", "", true, false, false, "text/plain"}}},
      {"Expect in any case; an empty header value before another header",
       "PUT /scan HTTP/1.1\r\nX-Empty:\r\nEXPECT:  100-Continue \r\nContent-Length: 1\r\n\r\nz",
       {{"PUT", "/scan", "z", true, false, true}}},
      {"an Expect the service does not know",
       "PUT /scan HTTP/1.1\r\nExpect: something\r\nContent-Length: 1\r\n\r\nz",
       {{"PUT", "/scan", "z", true, false, false}}},
  };
  for (const RequestCase& test : cases) {
    for (size_t piece : PieceSizes(test.input)) {
      SCOPED_TRACE(std::string(test.name) + ", pieces of " + std::to_string(piece));
      Outcome outcome = FeedInPieces(test.input, piece);
      EXPECT_EQ(outcome.error, HttpError::kNone);
      // Every case ends with a complete request, so the parser must be between requests when the
      // input runs out.
      EXPECT_TRUE(outcome.idle);
      ASSERT_EQ(outcome.messages.size(), test.messages.size());
      for (size_t i = 0; i < test.messages.size(); ++i) {
        const Expected& want = test.messages[i];
        const HttpRequestHead& head = outcome.messages[i].head;
        EXPECT_EQ(head.method, want.method);
        EXPECT_EQ(head.path, want.path);
        EXPECT_EQ(outcome.messages[i].body, want.body);
        EXPECT_EQ(head.keepAlive, want.keepAlive);
        EXPECT_EQ(head.chunked, want.chunked);
        // No case here sends Content-Length: 0, so a non-chunked message has the header exactly
        // when its length is above zero.
        EXPECT_EQ(head.hasContentLength, !want.chunked && head.contentLength > 0);
        EXPECT_EQ(head.expectContinue, want.expectContinue);
        EXPECT_EQ(head.contentType, want.contentType);
        EXPECT_EQ(head.boundary, want.boundary);
      }
    }
  }
}

// The input is given in two parts, split at every position from 0 to its full length, so each
// request boundary and each chunk line is cut once.
TEST(HttpRequestParser, PipelinedRequestsSplitAtEveryByte) {
  const std::string input = kCurlPost + kCurlChunked + kCurlGetHealth;
  for (size_t split = 0; split <= input.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    std::vector<std::string> bodies;
    std::string body;
    HttpRequestParser parser({}, [&](const char* data, size_t size) {
      body.append(data, size);
      return true;
    });
    // The first part alone; split 0 gives an empty first Feed.
    std::string pending = input.substr(0, split);
    bool secondGiven = false;
    for (;;) {
      HttpRequestParser::Result result = parser.Feed(pending.data(), pending.size());
      pending.erase(0, result.consumed);
      ASSERT_NE(result.event, HttpRequestParser::Event::kError);
      if (result.event == HttpRequestParser::Event::kMessageEnd) {
        bodies.push_back(body);
        body.clear();
      }
      // After kHead or kMessageEnd, bytes may remain in pending, so the loop feeds again without
      // adding input.
      if (result.event != HttpRequestParser::Event::kNeedMore) continue;
      // A kNeedMore after the second part was added means all input is used.
      if (secondGiven) break;
      pending += input.substr(split);
      secondGiven = true;
    }
    // There is one body per kMessageEnd: the two POST bodies and the empty body of the GET.
    EXPECT_EQ(bodies, (std::vector<std::string>{"hello clean file\n", "hello clean file\n", ""}));
  }
}

struct KeepAliveCase {
  const char* version;
  const char* connection;  // header value, or null for none
  bool keepAlive;
};

// HTTP/1.1 is kept alive unless a close token appears, in any case and anywhere in a list;
// HTTP/1.0 is kept alive only with keep-alive. Connection: Upgrade alone does not close.
TEST(HttpRequestParser, KeepAliveFollowsVersionAndConnectionHeader) {
  const KeepAliveCase cases[] = {
      {"HTTP/1.1", nullptr, true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Close", false},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.1", "TE, close", false},
      {"HTTP/1.1", "Upgrade", true},
      {"HTTP/1.0", nullptr, false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", "close", false},
  };
  for (const KeepAliveCase& test : cases) {
    std::string input = "GET /health "s + test.version + "\r\n";
    if (test.connection != nullptr) input += "Connection: "s + test.connection + "\r\n";
    input += "\r\n";
    SCOPED_TRACE(input);
    Outcome outcome = FeedInPieces(input, input.size());
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.messages[0].head.keepAlive, test.keepAlive);
    // version[7] is the digit after "HTTP/1.", so '1' gives versionMinor 1 and '0' gives 0.
    EXPECT_EQ(outcome.messages[0].head.versionMinor, test.version[7] - '0');
  }
}

// With an Upgrade header as well as Connection: Upgrade, keepAlive is false, unlike the
// Upgrade-only Connection case in the table above.
TEST(HttpRequestParser, ProtocolUpgradeClosesTheConnection) {
  Outcome outcome = FeedInPieces(
      "GET /health HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 1);
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_FALSE(outcome.messages[0].head.keepAlive);
}

struct ErrorCase {
  const char* name;
  std::string input;
  HttpError error;
  // How many requests complete before the error; pipelined cases fail at the second request, not
  // the first.
  size_t messagesBefore = 0;
};

TEST(HttpRequestParser, MalformedRequestsFailWithTheirStatus) {
  const ErrorCase cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", HttpError::kMalformed},
      {"unknown method", "FETCH /scan HTTP/1.1\r\n\r\n", HttpError::kMalformed},
      {"header line without colon", "GET /health HTTP/1.1\r\nNo colon here\r\n\r\n", HttpError::kMalformed},
      {"space before the colon", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n", HttpError::kMalformed},
      {"bad Content-Length", "POST /scan HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", HttpError::kMalformed},
      {"Content-Length too large for 64 bits",
       "POST /scan HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", HttpError::kMalformed},
      {"two Content-Length",
       "POST /scan HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", HttpError::kMalformed},
      {"Content-Length with chunked",
       "POST /scan HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HttpError::kMalformed},
      {"a transfer coding other than chunked",
       "POST /scan HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HttpError::kMalformed},
      {"chunked not last", "POST /scan HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       HttpError::kMalformed},
      {"bad chunk size", "POST /scan HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HttpError::kMalformed},
      {"chunk longer than its size",
       "POST /scan HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", HttpError::kMalformed},
      {"multipart without boundary",
       "POST /scan HTTP/1.1\r\nContent-Type: multipart/form-data\r\n\r\n", HttpError::kMalformed},
      {"multipart with an empty boundary",
       "POST /scan HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"\"\r\n\r\n", HttpError::kMalformed},
      {"two Content-Type",
       "POST /scan HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Type: multipart/form-data; boundary=a\r\n\r\n",
       HttpError::kMalformed},
      {"Content-Type without subtype", "POST /scan HTTP/1.1\r\nContent-Type: text\r\n\r\n", HttpError::kMalformed},
      {"HTTP/2.0", "GET /health HTTP/2.0\r\n\r\n", HttpError::kVersion},
      {"a request after one that closed the connection",
       "GET /health HTTP/1.1\r\nConnection: close\r\n\r\nGET /health HTTP/1.1\r\n\r\n", HttpError::kMalformed,
       1},
      {"a request after a 1.0 request", kCurlHttp10 + kCurlGetHealth, HttpError::kMalformed, 1},
      {"garbage after a good request", kCurlGetHealth + "\x01\x02", HttpError::kMalformed, 1},
  };
  // Each error must appear however the input is split, and no partial message may be counted.
  for (const ErrorCase& test : cases) {
    for (size_t piece : PieceSizes(test.input)) {
      SCOPED_TRACE(std::string(test.name) + ", pieces of " + std::to_string(piece));
      Outcome outcome = FeedInPieces(test.input, piece);
      EXPECT_EQ(outcome.error, test.error);
      EXPECT_EQ(outcome.messages.size(), test.messagesBefore);
    }
  }
  // The HTTP status sent for each parse error.
  EXPECT_EQ(ErrorStatus(HttpError::kMalformed), 400);
  EXPECT_EQ(ErrorStatus(HttpError::kHeadTooLarge), 431);
  EXPECT_EQ(ErrorStatus(HttpError::kBodyTooLarge), 413);
  EXPECT_EQ(ErrorStatus(HttpError::kVersion), 505);
  EXPECT_EQ(ErrorStatus(HttpError::kSinkFailed), 500);
}

// After an error, a well-formed request is refused without consuming a byte, and the first error
// is kept.
TEST(HttpRequestParser, AFailureIsFinal) {
  HttpRequestParser parser({}, [](const char*, size_t) { return true; });
  std::string bad = "HELLO\r\n\r\n";
  EXPECT_EQ(parser.Feed(bad.data(), bad.size()).event, HttpRequestParser::Event::kError);
  HttpRequestParser::Result again = parser.Feed(kCurlGetHealth.data(), kCurlGetHealth.size());
  EXPECT_EQ(again.event, HttpRequestParser::Event::kError);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(parser.error(), HttpError::kMalformed);
}

// A GET head of exactly size bytes.
std::string HeadOfSize(size_t size) {
  std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  // The padding is size minus the 29-byte start and the 4-byte end. For example, size 100 gives 67
  // 'p's, so size must be at least 33.
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// A head of exactly kMaxHeadBytes is accepted and one more byte is refused with kHeadTooLarge.
TEST(HttpRequestParser, HeadIsBoundedAtItsLimit) {
  const std::string fits = HeadOfSize(kMaxHeadBytes);
  const std::string tooLarge = HeadOfSize(kMaxHeadBytes + 1);
  // A head that never ends is refused once it passes the limit, however it arrives.
  const std::string endless = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(3 * kMaxHeadBytes, 'p');
  // The piece sizes are one byte, a middle size, and a piece larger than any input here, so each
  // input is fed whole.
  for (size_t piece : {size_t{1}, size_t{1000}, 4 * kMaxHeadBytes}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // Two heads of exactly the limit back to back both pass, so the limit counts each request on
    // its own.
    Outcome outcome = FeedInPieces(fits + fits, piece);
    EXPECT_EQ(outcome.error, HttpError::kNone);
    EXPECT_EQ(outcome.messages.size(), 2u);
    EXPECT_EQ(FeedInPieces(tooLarge, piece).error, HttpError::kHeadTooLarge);
    EXPECT_EQ(FeedInPieces(endless, piece).error, HttpError::kHeadTooLarge);
    // The empty lines before a request count with its head.
    EXPECT_EQ(FeedInPieces("\r\n" + fits, piece).error, HttpError::kHeadTooLarge);
  }
}

TEST(HttpRequestParser, BodyPastTheLimitFailsAsItArrives) {
  // With maxBody 16, a chunked body of exactly 16 bytes (hex 10) passes. Chunks of 8 and 9 fail at
  // the second chunk (17 bytes). A huge chunk size fails with only 4 data bytes present, and a
  // Content-Length of 17 fails too.
  HttpLimits limits;
  limits.maxBody = 16;
  const std::string chunked = "POST /scan HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string input;
    HttpError error;
  } cases[] = {
      {chunked + "10\r\n0123456789abcdef\r\n0\r\n\r\n", HttpError::kNone},
      {chunked + "8\r\n01234567\r\n9\r\n012345678\r\n0\r\n\r\n", HttpError::kBodyTooLarge},
      {chunked + "ffffffffffff\r\n0123", HttpError::kBodyTooLarge},
      {"POST /scan HTTP/1.1\r\nContent-Length: 17\r\n\r\n01234567890123456", HttpError::kBodyTooLarge},
  };
  for (const Case& test : cases) {
    for (size_t piece : PieceSizes(test.input)) {
      SCOPED_TRACE(test.input + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(FeedInPieces(test.input, piece, limits).error, test.error);
    }
  }
}

TEST(HttpRequestParser, SinkThatRefusesStopsTheParse) {
  // The sink refuses its first call, so the parse must stop at once and not call it again.
  int calls = 0;
  HttpRequestParser parser({}, [&](const char*, size_t) {
    ++calls;
    return false;
  });
  std::string input = kCurlPost + kCurlGetHealth;
  // Given the whole input, the first Feed stops at kHead; the body is handled only by the next
  // call.
  HttpRequestParser::Result head = parser.Feed(input.data(), input.size());
  ASSERT_EQ(head.event, HttpRequestParser::Event::kHead);
  HttpRequestParser::Result body = parser.Feed(input.data() + head.consumed, input.size() - head.consumed);
  EXPECT_EQ(body.event, HttpRequestParser::Event::kError);
  EXPECT_EQ(parser.error(), HttpError::kSinkFailed);
  EXPECT_EQ(calls, 1);
}

// The sink receives pointers into the buffer given to Feed, not into a copy.
TEST(HttpRequestParser, BodyPiecesPointIntoTheCallersBuffer) {
  const std::string input = kCurlPost;
  std::vector<const char*> pieces;
  HttpRequestParser parser({}, [&](const char* data, size_t) {
    pieces.push_back(data);
    return true;
  });
  size_t offset = 0;
  for (;;) {
    HttpRequestParser::Result result = parser.Feed(input.data() + offset, input.size() - offset);
    offset += result.consumed;
    if (result.event == HttpRequestParser::Event::kMessageEnd) break;
    ASSERT_EQ(result.event, HttpRequestParser::Event::kHead);
  }
  ASSERT_EQ(pieces.size(), 1u);
  // The whole body arrived in one Feed, so the one sink call points at "hello" inside input
  // itself.
  EXPECT_EQ(pieces[0], input.data() + input.find("hello"));
}

TEST(HttpRequestParser, IdleOnlyBetweenRequests) {
  HttpRequestParser parser({}, [](const char*, size_t) { return true; });
  EXPECT_TRUE(parser.idle());
  // All but the last 3 body bytes, so the message cannot complete.
  std::string partial = kCurlPost.substr(0, kCurlPost.size() - 3);
  size_t offset = 0;
  while (offset < partial.size()) {
    HttpRequestParser::Result result = parser.Feed(partial.data() + offset, partial.size() - offset);
    offset += result.consumed;
    // Once any byte of the request is taken, the parser is not idle, including after kHead.
    EXPECT_FALSE(parser.idle());
  }
  std::string rest = kCurlPost.substr(partial.size());
  EXPECT_EQ(parser.Feed(rest.data(), rest.size()).event, HttpRequestParser::Event::kMessageEnd);
  EXPECT_TRUE(parser.idle());
  // Even a lone CR, which could begin an empty line before a request, leaves the parser no longer
  // idle.
  EXPECT_EQ(parser.Feed("\r", 1).event, HttpRequestParser::Event::kNeedMore);
  EXPECT_FALSE(parser.idle());
}

// Feeds input until the head and returns what the caller decides then.
struct AtHead {
  HttpPlan plan;
  // Bytes taken up to and including the head; body bytes given with it must not be consumed.
  size_t consumed;
  uint64_t bodyBytes;
};

// The whole input is fed once and must stop at kHead without calling the sink, so the plan is made
// before any body byte is taken.
AtHead DecideAtHead(const std::string& input, const HttpLimits& limits) {
  bool sinkCalled = false;
  HttpRequestParser parser(limits, [&](const char*, size_t) {
    sinkCalled = true;
    return true;
  });
  HttpRequestParser::Result result = parser.Feed(input.data(), input.size());
  EXPECT_EQ(result.event, HttpRequestParser::Event::kHead);
  EXPECT_FALSE(sinkCalled);
  return {PlanRequest(parser.head(), limits), result.consumed, parser.bodyBytes()};
}

// The announced length of 2000 is compared with maxBody at the head: 1999 rejects with 413, and
// 2000 accepts.
TEST(HttpRequestParser, LengthPastTheLimitIsRefusedBeforeTheBody) {
  HttpLimits limits;
  limits.maxBody = 1999;
  // The head and the start of its body arrive together; the body stays unread.
  std::string input = kCurlPutHead + std::string(1000, 'a');
  AtHead atHead = DecideAtHead(input, limits);
  // None of the 1000 body bytes given with the head are consumed.
  EXPECT_LE(atHead.consumed, kCurlPutHead.size());
  EXPECT_EQ(atHead.plan.rejectStatus, 413);
  EXPECT_FALSE(atHead.plan.sendContinue);
  // When the request is rejected with its body still unread, the plan does not keep the
  // connection.
  EXPECT_FALSE(atHead.plan.keepAlive);

  // At exactly the announced length, the request is accepted, 100 Continue is sent and the
  // connection is kept.
  limits.maxBody = 2000;
  atHead = DecideAtHead(input, limits);
  EXPECT_EQ(atHead.plan.rejectStatus, 0);
  EXPECT_TRUE(atHead.plan.sendContinue);
  EXPECT_TRUE(atHead.plan.keepAlive);
}

struct ContinueCase {
  const char* name;
  std::string input;
  bool ignoreContinue;
  bool sendContinue;
};

// 100 Continue is sent only for HTTP/1.1 with Expect, a body that is chunked or of nonzero length,
// a routed method and path, and ignoreContinue off.
TEST(HttpRequestParser, ContinueOnlyWhenAskedAndTheBodyIsWanted) {
  const ContinueCase cases[] = {
      {"curl PUT with Expect", kCurlPutHead, false, true},
      {"ignore100cont set", kCurlPutHead, true, false},
      {"no Expect", "PUT /scan HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false, false},
      {"chunked with Expect", "POST /scan HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
       false, true},
      {"no body", "POST /scan HTTP/1.1\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", false, false},
      {"HTTP/1.0 client", "POST /scan HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false, false},
      {"unknown path", "POST /scna HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false, false},
      {"wrong method", "PUT /reload HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false, false},
  };
  for (const ContinueCase& test : cases) {
    SCOPED_TRACE(test.name);
    HttpLimits limits;
    limits.ignoreContinue = test.ignoreContinue;
    EXPECT_EQ(DecideAtHead(test.input, limits).plan.sendContinue, test.sendContinue);
  }
}

TEST(HttpRequestParser, ContinueThenBodyThenNextRequest) {
  std::string body(2000, 'a');
  std::string received;
  HttpRequestParser parser({}, [&](const char* data, size_t size) {
    received.append(data, size);
    return true;
  });
  HttpRequestParser::Result result = parser.Feed(kCurlPutHead.data(), kCurlPutHead.size());
  ASSERT_EQ(result.event, HttpRequestParser::Event::kHead);
  ASSERT_TRUE(PlanRequest(parser.head(), {}).sendContinue);
  // The client sends the body only after the interim answer.
  std::string rest = kCurlPutHead.substr(result.consumed) + body + kCurlGetHealth;
  size_t offset = 0;
  std::vector<HttpRequestParser::Event> events;
  for (;;) {
    result = parser.Feed(rest.data() + offset, rest.size() - offset);
    offset += result.consumed;
    events.push_back(result.event);
    if (result.event == HttpRequestParser::Event::kNeedMore || result.event == HttpRequestParser::Event::kError) break;
  }
  using E = HttpRequestParser::Event;
  // The PUT ends, the GET's head and end follow, and the parser then asks for more.
  EXPECT_EQ(events, (std::vector<E>{E::kMessageEnd, E::kHead, E::kMessageEnd, E::kNeedMore}));
  EXPECT_EQ(received, body);
  EXPECT_EQ(parser.head().path, "/health");
}

// A 405 without a body keeps the connection. A 404 with a chunked body it will not read does not.
TEST(HttpRequestParser, RejectionWithoutBodyKeepsTheConnection) {
  HttpPlan plan = DecideAtHead("DELETE /scan HTTP/1.1\r\n\r\n", {}).plan;
  EXPECT_EQ(plan.rejectStatus, 405);
  // The methods the path accepts, for the Allow header of the 405.
  EXPECT_STREQ(plan.route.allow, "POST, PUT");
  EXPECT_TRUE(plan.keepAlive);
  plan = DecideAtHead("POST /nowhere HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", {}).plan;
  EXPECT_EQ(plan.rejectStatus, 404);
  EXPECT_FALSE(plan.keepAlive);
}

struct RouteCase {
  const char* method;
  const char* path;
  HttpEndpoint endpoint;
  int status;
  const char* allow;
};

// Method and path match exactly: case matters, a trailing slash or percent-encoding does not
// match, and an empty path is 404. A known path with a method not listed is 405 with its Allow
// list.
TEST(RouteRequest, Table) {
  const RouteCase cases[] = {
      {"POST", "/scan", HttpEndpoint::kScan, 200, nullptr},
      {"PUT", "/scan", HttpEndpoint::kScan, 200, nullptr},
      {"GET", "/scan", HttpEndpoint::kNone, 405, "POST, PUT"},
      {"GET", "/version", HttpEndpoint::kVersion, 200, nullptr},
      {"HEAD", "/version", HttpEndpoint::kVersion, 200, nullptr},
      {"POST", "/version", HttpEndpoint::kNone, 405, "GET, HEAD"},
      {"GET", "/health", HttpEndpoint::kHealth, 200, nullptr},
      {"DELETE", "/health", HttpEndpoint::kNone, 405, "GET, HEAD"},
      {"POST", "/reload", HttpEndpoint::kReload, 200, nullptr},
      {"GET", "/reload", HttpEndpoint::kNone, 405, "POST"},
      {"GET", "/metrics", HttpEndpoint::kMetrics, 200, nullptr},
      {"OPTIONS", "/metrics", HttpEndpoint::kNone, 405, "GET, HEAD"},
      {"GET", "/", HttpEndpoint::kNone, 404, nullptr},
      {"GET", "", HttpEndpoint::kNone, 404, nullptr},
      {"POST", "/scan/", HttpEndpoint::kNone, 404, nullptr},
      {"POST", "/SCAN", HttpEndpoint::kNone, 404, nullptr},
      {"POST", "/sc%61n", HttpEndpoint::kNone, 404, nullptr},
      {"post", "/scan", HttpEndpoint::kNone, 405, "POST, PUT"},
  };
  for (const RouteCase& test : cases) {
    SCOPED_TRACE(std::string(test.method) + " " + test.path);
    HttpRoute route = RouteRequest(test.method, test.path);
    EXPECT_EQ(route.endpoint, test.endpoint);
    EXPECT_EQ(route.status, test.status);
    if (test.allow == nullptr) {
      EXPECT_EQ(route.allow, nullptr);
    } else {
      EXPECT_STREQ(route.allow, test.allow);
    }
  }
}

struct ContentTypeCase {
  const char* value;
  bool ok;
  const char* mediaType;
  const char* boundary;
};

TEST(ParseContentType, Table) {
  // Media type and parameter names are case-insensitive and lowercased. Empty parameters are
  // skipped. A quoted boundary may hold spaces and an escaped '=', but not an escaped quote, a
  // semicolon or a trailing space. An empty, duplicated, unterminated or valueless boundary fails,
  // as do a type without subtype and trailing text.
  const ContentTypeCase cases[] = {
      {"application/octet-stream", true, "application/octet-stream", ""},
      {"Text/HTML ; Charset=UTF-8", true, "text/html", ""},
      {"multipart/form-data; boundary=abc", true, "multipart/form-data", "abc"},
      {"multipart/form-data; BOUNDARY=\"a\\=b\"", true, "multipart/form-data", "a=b"},
      {"multipart/form-data; boundary=\"a\\\"b\"", false, "", ""},
      {"multipart/form-data;;boundary=abc;", true, "multipart/form-data", "abc"},
      {"multipart/form-data; charset=x; boundary=\"with space\"", true, "multipart/form-data", "with space"},
      {"multipart/form-data; boundary=", false, "", ""},
      {"multipart/form-data; boundary=\"trailing \"", false, "", ""},
      {"multipart/form-data; boundary=\"semi;colon\"", false, "", ""},
      {"multipart/form-data; boundary=a; boundary=b", false, "", ""},
      {"multipart/form-data; boundary=\"unterminated", false, "", ""},
      {"multipart/form-data; boundary", false, "", ""},
      {"text/plain garbage", false, "", ""},
      {"/plain", false, "", ""},
  };
  for (const ContentTypeCase& test : cases) {
    SCOPED_TRACE(test.value);
    std::string mediaType, boundary;
    EXPECT_EQ(ParseContentType(test.value, &mediaType, &boundary), test.ok);
    if (!test.ok) continue;
    EXPECT_EQ(mediaType, test.mediaType);
    EXPECT_EQ(boundary, test.boundary);
  }
  std::string mediaType, boundary;
  // A boundary of 70 characters is accepted and one of 71 is refused.
  std::string longest = "multipart/form-data; boundary=" + std::string(70, 'b');
  EXPECT_TRUE(ParseContentType(longest, &mediaType, &boundary));
  EXPECT_FALSE(ParseContentType(longest + "b", &mediaType, &boundary));
}

}  // namespace
