/*
 * Tests SplitMultipart on multipart/form-data bodies. The Split helper copies each body into a
 * heap block of exactly its size, runs the splitter on it, and checks that every non-empty name,
 * filename, content type and content it returns points inside that block. The tests cover a
 * captured curl body split directly, the same body after it passes through HttpRequestParser cut
 * at many points, a table of accepted and refused bodies, filenames kept byte for byte as sent,
 * and the bound kMaxMultipartParts on the number of parts.
 */
#include "frontend/multipart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/http_request.h"

namespace {

using namespace std::string_literals;

// The body curl 7.88 sends for
//   curl -F file=@a.txt -F 'file=@b.bin;filename=we"ird\name.bin' -F note=hi
// (captured from a local listener; its Content-Length was 491).
const std::string kCurlBoundary = "------------------------db6698ab67285dba";
// Each delimiter line is "--" followed by kCurlBoundary, and the last one adds a closing "--". The
// second filename arrives with its quote sent as %22 and its backslash left as it is.
const std::string kCurlBody =
    "--------------------------db6698ab67285dba\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello clean file\n\r\n"
    "--------------------------db6698ab67285dba\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"we%22ird\\name.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR\r\n"
    "--------------------------db6698ab67285dba\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "hi\r\n"
    "--------------------------db6698ab67285dba--\r\n";

// A copy of bytes in a heap block of exactly their size, so that a read past
// the end is caught by the address sanitizer.
class PlacedBody {
 public:
  explicit PlacedBody(const std::string& bytes) : size_(bytes.size()) {
    // malloc(0) may return null, so an empty body still gets one byte. That keeps the abort for
    // real allocation failure only, while view() still reports size 0.
    data_ = static_cast<char*>(std::malloc(size_ == 0 ? 1 : size_));
    if (data_ == nullptr) std::abort();
    if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
  }
  ~PlacedBody() { std::free(data_); }
  PlacedBody(const PlacedBody&) = delete;
  PlacedBody& operator=(const PlacedBody&) = delete;

  // The view covers exactly size_ bytes, so any access past its end lands outside the allocated
  // block.
  std::string_view view() const { return {data_, size_}; }

 private:
  size_t size_;
  char* data_;
};

struct File {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
  bool operator==(const File&) const = default;
};

std::ostream& operator<<(std::ostream& out, const File& file) {
  return out << "{" << file.name << ", " << file.filename << ", " << file.contentType << ", "
             << testing::PrintToString(file.content) << "}";
}

// Splits a placed copy of body and checks that every text returned lies in it.
MultipartStatus Split(const std::string& body, const std::string& boundary, std::vector<File>* files) {
  PlacedBody placed(body);
  std::string_view whole = placed.view();
  std::vector<MultipartFile> parts;
  MultipartStatus status = SplitMultipart(whole, boundary, &parts);
  files->clear();
  for (const MultipartFile& part : parts) {
    // SplitMultipart must hand back views into the body, not copies. Empty views are skipped
    // because their data pointer need not lie anywhere in the body.
    for (std::string_view text : {part.name, part.filename, part.contentType, part.content}) {
      if (text.empty()) continue;
      EXPECT_GE(text.data(), whole.data());
      EXPECT_LE(text.data() + text.size(), whole.data() + whole.size());
    }
    // The fields are copied into strings here because the views die with placed when Split
    // returns.
    files->push_back({std::string(part.name), std::string(part.filename), std::string(part.contentType),
                      std::string(part.content)});
  }
  return status;
}

TEST(SplitMultipart, CurlFormWithTwoFilesAndAField) {
  std::vector<File> files;
  ASSERT_EQ(Split(kCurlBody, kCurlBoundary, &files), MultipartStatus::kOk);
  // The "note" part has no filename and does not appear in the result, so only parts with a
  // filename come back. The first part's content keeps its trailing newline, and the CRLF before
  // the next delimiter is left out.
  EXPECT_EQ(files, (std::vector<File>{
                       {"file", "a.txt", "text/plain", "hello clean file\n"},
                       {"file", "we%22ird\\name.bin", "application/octet-stream",
                        "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR"},
                   }));
}

TEST(SplitMultipart, CurlFormThroughTheRequestParserInEveryTwoPieces) {
  const std::string request =
      "POST /scan HTTP/1.1\r\nContent-Length: 491\r\n"
      "Content-Type: multipart/form-data; boundary=" + kCurlBoundary + "\r\n\r\n" + kCurlBody;
  ASSERT_EQ(kCurlBody.size(), 491u);
  // Cuts are tried every 3 bytes, from an empty first piece up to the whole request. Each cut
  // feeds the first piece, then appends the rest.
  for (size_t split = 0; split <= request.size(); split += 3) {
    SCOPED_TRACE("split at " + std::to_string(split));
    std::string body;
    HttpRequestParser parser({}, [&](const char* data, size_t size) {
      body.append(data, size);
      return true;
    });
    std::string pending = request.substr(0, split);
    bool ended = false;
    // Round 0 feeds only the first piece and round 1 adds the remainder. The inner loop calls Feed
    // again until it reports kNeedMore, because one call may stop at an event with bytes still
    // pending. Consumed bytes are erased so that the next call starts at the right place.
    for (int round = 0; round < 2 && !ended; ++round) {
      if (round == 1) pending += request.substr(split);
      for (;;) {
        HttpRequestParser::Result result = parser.Feed(pending.data(), pending.size());
        pending.erase(0, result.consumed);
        ASSERT_NE(result.event, HttpRequestParser::Event::kError);
        if (result.event == HttpRequestParser::Event::kNeedMore) break;
        if (result.event == HttpRequestParser::Event::kMessageEnd) ended = true;
      }
    }
    // The message must end: the request carries exactly the 491 body bytes that its Content-Length
    // declares.
    ASSERT_TRUE(ended);
    std::vector<File> files;
    // The boundary is read from the parsed Content-Type header rather than from kCurlBoundary, so
    // the test also checks that the parser extracted it.
    ASSERT_EQ(Split(body, parser.head().boundary, &files), MultipartStatus::kOk);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].content, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR");
  }
}

// Part writes a delimiter, a Content-Disposition header, a blank line, the content, and the CRLF
// that belongs to the next delimiter. A body built from it still needs a closing "--boundary--".
std::string Part(const std::string& boundary, const std::string& filename, const std::string& content) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + filename +
         "\"\r\n\r\n" + content + "\r\n";
}

struct SplitCase {
  const char* name;
  std::string boundary;
  std::string body;
  MultipartStatus status;
  std::vector<std::string> contents;  // of the file parts, in order
};

TEST(SplitMultipart, Table) {
  const std::string b = "XyZ";
  const std::string odd = "'()+_,-./:=? x";  // every character a boundary may hold
  // The accepted cases show how a delimiter is recognised: CRLF, "--", the exact boundary, then
  // optional spaces or tabs and either CRLF or "--". Near misses inside content stay content. The
  // refused cases show that the boundary compare is case-sensitive, that bare LF line ends are
  // refused, that folded header lines are refused, and that every part needs exactly one form-data
  // Content-Disposition.
  const SplitCase cases[] = {
      {"one part", b, Part(b, "a", "data") + "--XyZ--", MultipartStatus::kOk, {"data"}},
      {"empty content, empty filename", b, Part(b, "", "") + "--XyZ--\r\n", MultipartStatus::kOk, {""}},
      {"odd boundary", odd, Part(odd, "a", "1") + Part(odd, "b", "2") + "--" + odd + "--", MultipartStatus::kOk,
       {"1", "2"}},
      {"content that nearly holds the delimiter", b,
       Part(b, "a", "x--XyZ\r\n\r\n-XyZ\r\n--Xy\r\n--xyz\n--XyZ") + "--XyZ--", MultipartStatus::kOk,
       {"x--XyZ\r\n\r\n-XyZ\r\n--Xy\r\n--xyz\n--XyZ"}},
      {"binary content with NUL and CR", b, Part(b, "a", "\0\r\0\n\r"s) + "--XyZ--", MultipartStatus::kOk,
       {"\0\r\0\n\r"s}},
      {"preamble, padding and epilogue", b,
       "preamble text\r\n--XyZ \t\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nA\r\n--XyZ-- pad\r\nepilogue",
       MultipartStatus::kOk, {"A"}},
      {"a part that ends with its header lines", b,
       "--XyZ\r\nContent-Disposition: form-data; name=x; filename=y\r\n\r\n--XyZ--", MultipartStatus::kOk, {""}},
      {"parameters in any case and order, filename with ; and spaces", b,
       "--XyZ\r\ncontent-disposition: Form-Data ; FILENAME = \"a; b c\" ; Name=x\r\n\r\nA\r\n--XyZ--",
       MultipartStatus::kOk, {"A"}},
      {"fields only", b, "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--XyZ--",
       MultipartStatus::kOk, {}},
      {"no parts", b, "--XyZ--", MultipartStatus::kOk, {}},
      {"empty body", b, "", MultipartStatus::kMalformed, {}},
      {"other boundary", b, Part("Other", "a", "x") + "--Other--", MultipartStatus::kMalformed, {}},
      {"boundary differs in case", b, Part("xyz", "a", "x") + "--xyz--", MultipartStatus::kMalformed, {}},
      {"no last delimiter", b, Part(b, "a", "x"), MultipartStatus::kMalformed, {}},
      {"cut inside the content", b, Part(b, "a", "xxxx").substr(0, 60), MultipartStatus::kMalformed, {}},
      {"cut inside the last delimiter", b, Part(b, "a", "x") + "--XyZ-", MultipartStatus::kMalformed, {}},
      {"cut after a delimiter", b, Part(b, "a", "x") + "--XyZ", MultipartStatus::kMalformed, {}},
      {"delimiter followed by text", b, Part(b, "a", "x") + "--XyZabc\r\n", MultipartStatus::kMalformed, {}},
      {"no blank line after the headers", b, "--XyZ\r\nContent-Disposition: form-data; filename=a\r\n--XyZ--",
       MultipartStatus::kMalformed, {}},
      {"header line without colon", b,
       "--XyZ\r\nContent-Disposition: form-data; filename=a\r\nbroken\r\n\r\nx\r\n--XyZ--",
       MultipartStatus::kMalformed, {}},
      {"folded header line", b,
       "--XyZ\r\nContent-Disposition: form-data;\r\n filename=a\r\n\r\nx\r\n--XyZ--", MultipartStatus::kMalformed, {}},
      {"no Content-Disposition", b, "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--",
       MultipartStatus::kMalformed, {}},
      {"no part headers at all", b, "--XyZ\r\n\r\nx\r\n--XyZ--", MultipartStatus::kMalformed, {}},
      {"disposition not form-data", b, "--XyZ\r\nContent-Disposition: attachment; filename=a\r\n\r\nx\r\n--XyZ--",
       MultipartStatus::kMalformed, {}},
      {"two filenames", b,
       "--XyZ\r\nContent-Disposition: form-data; filename=a; filename=b\r\n\r\nx\r\n--XyZ--",
       MultipartStatus::kMalformed, {}},
      {"unterminated filename", b, "--XyZ\r\nContent-Disposition: form-data; filename=\"a\r\n\r\nx\r\n--XyZ--",
       MultipartStatus::kMalformed, {}},
      {"two dispositions", b,
       "--XyZ\r\nContent-Disposition: form-data; filename=a\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--",
       MultipartStatus::kMalformed, {}},
      {"LF line ends", b, "--XyZ\nContent-Disposition: form-data; filename=a\n\nx\n--XyZ--",
       MultipartStatus::kMalformed, {}},
      {"no boundary", "", "----", MultipartStatus::kMalformed, {}},
  };
  for (const SplitCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<File> files;
    EXPECT_EQ(Split(test.body, test.boundary, &files), test.status);
    // For a refused body only the status is compared; the parts it may have produced are not
    // checked.
    if (test.status != MultipartStatus::kOk) continue;
    std::vector<std::string> contents;
    for (const File& file : files) contents.push_back(file.content);
    EXPECT_EQ(contents, test.contents);
  }
}

TEST(SplitMultipart, FilenamesAsSent) {
  std::vector<File> files;
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"up\"; filename=\"..\\..\\x\\\"\r\n\r\nA\r\n"
                     "--b\r\nContent-Disposition: form-data; filename=plain.txt; name=f2\r\n"
                     "Content-Type:  image/png \r\n\r\nB\r\n--b--";
  ASSERT_EQ(Split(body, "b", &files), MultipartStatus::kOk);
  EXPECT_EQ(files, (std::vector<File>{{"up", "..\\..\\x\\", "", "A"}, {"f2", "plain.txt", "image/png", "B"}}));
}

TEST(SplitMultipart, PartCountIsBounded) {
  std::string fields;
  // kMaxMultipartParts - 1 field parts plus one file part reach the bound exactly and are
  // accepted. One more file part goes over it, giving kTooManyParts. Field parts count toward the
  // bound even though they are never returned.
  for (size_t i = 0; i + 1 < kMaxMultipartParts; ++i) fields += "--b\r\nContent-Disposition: form-data\r\n\r\n\r\n";
  std::string last = Part("b", "f", "x");
  std::vector<File> files;
  EXPECT_EQ(Split(fields + last + "--b--", "b", &files), MultipartStatus::kOk);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(Split(fields + last + last + "--b--", "b", &files), MultipartStatus::kTooManyParts);
}

}  // namespace
