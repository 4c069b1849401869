// Parses the input as a configuration text. A text that parses must come
// back from the compact writer as valid UTF-8 JSON that parses again, and
// the path operations must work on whatever the document holds. A refused
// text must report a known error code with an offset inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/clean_utf8.h"
#include "config/json.h"

namespace {

void ExerciseDocument(JsonDocument& document) {
  JsonAllocator& allocator = document.GetAllocator();
  JsonGet(document, "srv_config/log/global/path");
  JsonSet(document, "srv_config/autoupdate/enabled", false, allocator);
  JsonSet(document, "init_config/sigqa/max_files", int32_t{300}, allocator);
  JsonSet(document, "init_config/tmp_path", "/tmp/scan", allocator);
  JsonRemove(document, "srv_config/log/global/path");
  JsonRemove(document, "init_config/sigqa/binary_name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  JsonDocument document;
  JsonParseResult result = JsonParse(text.c_str(), &document);
  if (!result.ok()) {
    if (result.code < 1 || result.code > 17 || result.code == 16) std::abort();
    if (result.offset > std::strlen(text.c_str())) std::abort();
    return 0;
  }
  std::string written = JsonToText(document);
  std::string cleaned = written;
  if (CleanUtf8Bytes(cleaned.data()) != written.size() || cleaned != written) std::abort();

  JsonDocument again;
  if (!JsonParse(written.c_str(), &again).ok()) std::abort();
  ExerciseDocument(again);
  JsonToText(again);
  return 0;
}
