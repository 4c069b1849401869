#include "config/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>

#include "config/clean_utf8.h"
#include "support/json_depth.h"

namespace {

constexpr unsigned kParseFlags = rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag;

// The names of a key path, one at a time. The empty path has no names.
class PathNames {
 public:
  explicit PathNames(const char* path) : next_(*path != 0 ? path : nullptr) {}

  // Moves to the next name; false when none is left.
  bool Next() {
    if (next_ == nullptr) return false;
    name_ = next_;
    const char* separator = std::strchr(next_, '/');
    if (separator == nullptr) {
      length_ = std::strlen(next_);
      next_ = nullptr;
    } else {
      length_ = static_cast<size_t>(separator - next_);
      next_ = separator + 1;
    }
    return true;
  }

  bool AtLast() const { return next_ == nullptr; }

  // The current name as a string value that refers to the path text.
  JsonValue Reference() const {
    return JsonValue(rapidjson::StringRef(name_, static_cast<rapidjson::SizeType>(length_)));
  }

  // The current name copied into allocator.
  JsonValue Copy(JsonAllocator& allocator) const {
    return JsonValue(name_, static_cast<rapidjson::SizeType>(length_), allocator);
  }

 private:
  const char* next_;
  const char* name_ = nullptr;
  size_t length_ = 0;
};

// Whether member, found in object, is a member rather than the end. The
// library's member iterators compare ambiguously under the reversed
// comparisons of C++20; their difference does not.
bool Found(const JsonValue& object, JsonValue::MemberIterator member) {
  return object.MemberEnd() - member != 0;
}

// The value at path below value that a store replaces: an existing member,
// or a new member holding null appended at the end. Objects missing on the
// way are appended empty. Null when value or a member on the way is not an
// object, or when the path is empty.
JsonValue* StoreSlot(JsonValue& value, const char* path, JsonAllocator& allocator) {
  PathNames names(path);
  if (!value.IsObject() || !names.Next()) return nullptr;
  JsonValue* current = &value;
  for (; !names.AtLast(); names.Next()) {
    auto member = current->FindMember(names.Reference());
    if (!Found(*current, member)) {
      JsonValue name = names.Copy(allocator);
      JsonValue object(rapidjson::kObjectType);
      current->AddMember(name, object, allocator);
      current = &(current->MemberEnd() - 1)->value;
    } else if (member->value.IsObject()) {
      current = &member->value;
    } else {
      return nullptr;
    }
  }
  auto member = current->FindMember(names.Reference());
  if (Found(*current, member)) return &member->value;
  JsonValue name = names.Copy(allocator);
  JsonValue null;
  current->AddMember(name, null, allocator);
  return &(current->MemberEnd() - 1)->value;
}

// Removes the member that names (positioned at a name) leads to below
// object, then object's member on the path when it is an empty object.
// REQUIRES: object.IsObject().
void RemoveBelow(JsonValue& object, PathNames names) {
  auto member = object.FindMember(names.Reference());
  if (!Found(object, member)) return;
  if (names.AtLast()) {
    object.RemoveMember(member);
    return;
  }
  JsonValue& child = member->value;
  if (!child.IsObject()) return;
  names.Next();
  RemoveBelow(child, names);
  if (child.ObjectEmpty()) object.RemoveMember(member);
}

// Hands the parser's events on to a document. A number too large for a
// double is refused: this version of the parser turns some of them (a long
// significand with a large exponent) into infinity instead of reporting
// them, and the writer cannot write infinity back as JSON.
class FiniteNumbers {
 public:
  explicit FiniteNumbers(JsonDocument& document) : document_(document) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned i) { return document_.Uint(i); }
  bool Int64(int64_t i) { return document_.Int64(i); }
  bool Uint64(uint64_t i) { return document_.Uint64(i); }
  bool Double(double d) {
    if (std::isfinite(d)) return document_.Double(d);
    refused = true;
    return false;
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return document_.RawNumber(text, length, copy);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return document_.String(text, length, copy);
  }
  bool StartObject() { return document_.StartObject(); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) { return document_.Key(text, length, copy); }
  bool EndObject(rapidjson::SizeType count) { return document_.EndObject(count); }
  bool StartArray() { return document_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return document_.EndArray(count); }

  bool refused = false;

 private:
  JsonDocument& document_;
};

// Parses text into the document through FiniteNumbers, with the nesting
// limit in front.
class ParseRun {
 public:
  explicit ParseRun(const char* text) : text_(text) {}

  bool operator()(JsonDocument& document) {
    FiniteNumbers numbers(document);
    JsonDepthLimit<FiniteNumbers> handler(numbers);
    rapidjson::StringStream stream(text_);
    reader.Parse<kParseFlags>(stream, handler);
    refusedNumber = numbers.refused;
    tooDeep = handler.tooDeep();
    return !reader.HasParseError();
  }

  rapidjson::Reader reader;
  bool refusedNumber = false;
  bool tooDeep = false;

 private:
  const char* text_;
};

}  // namespace

JsonParseResult JsonParse(const char* text, JsonDocument* document) {
  ParseRun run(text);
  document->Populate(run);
  JsonParseResult result;
  if (!run.reader.HasParseError()) return result;
  result.code = run.reader.GetParseErrorCode();
  result.offset = run.reader.GetErrorOffset();
  if (run.refusedNumber && result.code == rapidjson::kParseErrorTermination) {
    result.code = rapidjson::kParseErrorNumberTooBig;
  }
  if (run.tooDeep && result.code == rapidjson::kParseErrorTermination) {
    result.code = rapidjson::kParseErrorUnspecificSyntaxError;
  }
  // The parser reports a raw control byte in a string as a bad escape; it is
  // an encoding error, as a bad escape sequence (which starts with '\') is not.
  if (result.code == rapidjson::kParseErrorStringEscapeInvalid &&
      static_cast<unsigned char>(text[result.offset]) < 0x20) {
    result.code = rapidjson::kParseErrorStringInvalidEncoding;
  }
  result.message = rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(result.code));
  document->SetNull();
  return result;
}

const JsonValue& JsonNull() {
  static const JsonValue null;
  return null;
}

const JsonValue& JsonGet(const JsonValue& value, const char* path) {
  const JsonValue* current = &value;
  PathNames names(path);
  while (names.Next()) {
    if (!current->IsObject()) return JsonNull();
    auto member = current->FindMember(names.Reference());
    if (member == current->MemberEnd()) return JsonNull();
    current = &member->value;
  }
  return *current;
}

bool JsonSet(JsonValue& value, const char* path, bool newValue, JsonAllocator& allocator) {
  JsonValue* slot = StoreSlot(value, path, allocator);
  if (slot == nullptr) return false;
  slot->SetBool(newValue);
  return true;
}

bool JsonSet(JsonValue& value, const char* path, int32_t newValue, JsonAllocator& allocator) {
  JsonValue* slot = StoreSlot(value, path, allocator);
  if (slot == nullptr) return false;
  slot->SetInt(newValue);
  return true;
}

bool JsonSet(JsonValue& value, const char* path, uint32_t newValue, JsonAllocator& allocator) {
  JsonValue* slot = StoreSlot(value, path, allocator);
  if (slot == nullptr) return false;
  slot->SetUint(newValue);
  return true;
}

bool JsonSet(JsonValue& value, const char* path, uint64_t newValue, JsonAllocator& allocator) {
  JsonValue* slot = StoreSlot(value, path, allocator);
  if (slot == nullptr) return false;
  slot->SetUint64(newValue);
  return true;
}

bool JsonSet(JsonValue& value, const char* path, const char* newValue, JsonAllocator& allocator) {
  return JsonSet(value, path, std::string_view(newValue), allocator);
}

bool JsonSet(JsonValue& value, const char* path, std::string_view newValue,
             JsonAllocator& allocator) {
  JsonValue* slot = StoreSlot(value, path, allocator);
  if (slot == nullptr) return false;
  const char* text = newValue.data() != nullptr ? newValue.data() : "";
  slot->SetString(text, static_cast<rapidjson::SizeType>(newValue.size()), allocator);
  return true;
}

void JsonRemove(JsonValue& value, const char* path) {
  PathNames names(path);
  if (!value.IsObject() || !names.Next()) return;
  RemoveBelow(value, names);
}

std::string JsonToText(const JsonValue& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  std::string text(buffer.GetString(), buffer.GetSize());
  text.resize(CleanUtf8(text.data()));
  return text;
}
