// A nesting limit for JSON texts read with RapidJSON.
//
// The reader descends into arrays and objects recursively, a few stack
// frames per level, so a text of a few hundred thousand '[' overflows the
// stack of any thread. The documents built from a text are walked
// recursively too (deep copy, writing). JsonDepthLimit sits between the
// reader and the handler that builds the document: it passes every event on
// and ends the parse when arrays and objects nest more than kMaxJsonDepth
// levels deep, so neither the reader nor anything that later walks the
// document goes deeper. The configuration files of this system nest a few
// levels; the limit only refuses texts nobody writes by hand.
//
// When the limit ends a parse the reader reports kParseErrorTermination at
// the offset just after the '[' or '{' that went one level too deep;
// tooDeep() tells this apart from a refusal by the next handler. Callers
// report it as kParseErrorUnspecificSyntaxError, "Unspecific syntax error.".
//
// Thread safety: an object is used by one parse on one thread.
#ifndef SENTAUR_SUPPORT_JSON_DEPTH_H_
#define SENTAUR_SUPPORT_JSON_DEPTH_H_

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>

// Deepest nesting of arrays and objects accepted: the root array or object
// is level 1.
constexpr unsigned kMaxJsonDepth = 256;

// REQUIRES: Handler has the event members of a RapidJSON reader handler.
template <typename Handler>
class JsonDepthLimit {
 public:
  explicit JsonDepthLimit(Handler& next) : next_(next) {}

  bool Null() { return next_.Null(); }
  bool Bool(bool b) { return next_.Bool(b); }
  bool Int(int i) { return next_.Int(i); }
  bool Uint(unsigned i) { return next_.Uint(i); }
  bool Int64(int64_t i) { return next_.Int64(i); }
  bool Uint64(uint64_t i) { return next_.Uint64(i); }
  bool Double(double d) { return next_.Double(d); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return next_.RawNumber(text, length, copy);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) { return next_.String(text, length, copy); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) { return next_.Key(text, length, copy); }
  bool StartObject() { return Enter() && next_.StartObject(); }
  bool EndObject(rapidjson::SizeType count) {
    --depth_;
    return next_.EndObject(count);
  }
  bool StartArray() { return Enter() && next_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    return next_.EndArray(count);
  }

  // Whether the parse was ended by the limit.
  bool tooDeep() const { return tooDeep_; }

 private:
  bool Enter() {
    if (depth_ >= kMaxJsonDepth) {
      tooDeep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  Handler& next_;
  unsigned depth_ = 0;
  bool tooDeep_ = false;
};

// Parses length bytes of UTF-8 text into *document with the reader's
// parseFlags, as document->Parse<parseFlags>(text, length) does, but with
// the nesting limit. Returns the reader's result, with a text nested too
// deep reported as kParseErrorUnspecificSyntaxError; on failure *document
// holds null.
template <unsigned parseFlags>
rapidjson::ParseResult ParseJsonLimited(const char* text, size_t length, rapidjson::Document* document) {
  rapidjson::ParseResult result;
  bool tooDeep = false;
  auto parse = [&](rapidjson::Document& builder) {
    rapidjson::MemoryStream memory(text, length);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    JsonDepthLimit<rapidjson::Document> limited(builder);
    rapidjson::Reader reader;
    result = reader.Parse<parseFlags>(stream, limited);
    tooDeep = limited.tooDeep();
    return !result.IsError();
  };
  document->Populate(parse);
  if (result.IsError()) {
    if (tooDeep) result.Set(rapidjson::kParseErrorUnspecificSyntaxError, result.Offset());
    document->SetNull();
  }
  return result;
}

#endif  // SENTAUR_SUPPORT_JSON_DEPTH_H_
