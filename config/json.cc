#include "config/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "config/clean_utf8.h"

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

}  // namespace

JsonParseResult JsonParse(const char* text, JsonDocument* document) {
  document->Parse<kParseFlags>(text);
  JsonParseResult result;
  if (!document->HasParseError()) return result;
  result.code = document->GetParseError();
  result.offset = document->GetErrorOffset();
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
