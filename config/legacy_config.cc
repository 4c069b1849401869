/*
 * Reads a line-based configuration format of "key value" lines and nested "<name>" … "</name>"
 * sections into a CCfgTree, looks settings up by path, and converts them into the JSON server
 * configuration. ConvertLegacyConfig parses conf/local.conf and then conf/sentaur.conf into one
 * tree; because a key is stored only the first time it appears, local settings win over the main
 * file. ConvertTree then reads the tree through LookupPath or LookupKey and the Read* parsers,
 * writes the results with JsonSet, and stores the compact JSON text in g_serverConfig before
 * LoadServerConfig runs.
 */
#include "config/legacy_config.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/json.h"
#include "config/server_config.h"
#include "support/format.h"
#include "support/stream.h"

namespace {

// Longest part of a path that LookupPath looks up.
constexpr size_t kMaxPathPart = 255;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EqualsIgnoringCase(const char* a, const char* b) {
  // The loop stops at the end of a or at the first mismatch; the final comparison also requires
  // both ends to meet, so "Yes" matches "yes" but "yess" and "ye" do not.
  for (; *a != '\0' && LowerAscii(*a) == LowerAscii(*b); ++a, ++b) {
  }
  return LowerAscii(*a) == LowerAscii(*b);
}

// Cuts leading and trailing spaces and tabs of line in place.
char* TrimBlanks(char* line) {
  while (IsBlank(*line)) ++line;
  // The terminator is written into the caller's buffer, so line must be writable; the returned
  // pointer may lie past its start.
  size_t length = strlen(line);
  while (length > 0 && IsBlank(line[length - 1])) --length;
  line[length] = '\0';
  return line;
}

const char* SkipBlanks(const char* text) {
  while (IsBlank(*text)) ++text;
  return text;
}

// Adds the leaf that a trimmed, non-empty line which is no tag describes.
void AddLeafLine(CCfgTree& tree, const char* line) {
  // A quoted key runs to the next '"' and may hold blanks: the line "my key" 5 gives key my key
  // and value 5. Without a closing quote the whole rest of the line becomes the key and the value
  // is empty.
  if (line[0] == '"') {
    const char* close = strchr(line + 1, '"');
    if (close == nullptr) {
      tree.AddLeaf(line + 1, "");
      return;
    }
    tree.AddLeaf(std::string(line + 1, close), SkipBlanks(close + 1));
    return;
  }
  size_t keyLength = strcspn(line, " \t");
  tree.AddLeaf(std::string(line, keyLength), SkipBlanks(line + keyLength));
}

}  // namespace

// Compares lower-cased bytes as unsigned, with a shorter common prefix sorting first, so "Scanner"
// and "scanner" name the same entry.
bool CCfgTree::KeyLess::operator()(const std::string& a, const std::string& b) const {
  size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    unsigned char x = static_cast<unsigned char>(LowerAscii(a[i]));
    unsigned char y = static_cast<unsigned char>(LowerAscii(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

CCfgTree::~CCfgTree() {
  // Sections are unlinked into a work list before they die, so destroying a
  // deeply nested tree never recurses.
  std::vector<std::unique_ptr<CCfgTree>> pending;
  auto unlinkSections = [&pending](CCfgTree& tree) {
    for (auto& entry : tree.entries_) {
      if (entry.second.section) pending.push_back(std::move(entry.second.section));
    }
  };
  // Each section popped below is destroyed at the end of its iteration, after its own child
  // sections have been moved into pending.
  unlinkSections(*this);
  while (!pending.empty()) {
    std::unique_ptr<CCfgTree> section = std::move(pending.back());
    pending.pop_back();
    unlinkSections(*section);
  }
}

const CCfgTree::Entry* CCfgTree::Find(const std::string& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

void CCfgTree::AddLeaf(const std::string& key, const std::string& value) {
  // try_emplace leaves an existing entry untouched, so a repeated key keeps its first value and
  // later lines with the same key are ignored.
  entries_.try_emplace(key, Entry{value, nullptr});
}

CCfgTree* CCfgTree::OpenSection(const std::string& key) {
  auto [position, added] = entries_.try_emplace(key);
  Entry& entry = position->second;
  // An existing section is returned again, so a second block of the same name adds to the first;
  // an existing leaf has no section, and the null result makes ParseConfig fail.
  if (added) entry.section = std::make_unique<CCfgTree>();
  return entry.section.get();
}

bool ParseConfig(CCfgTree& tree, CMyStream& stream) {
  // The open sections, innermost last; kept here rather than on the call
  // stack so that nesting depth costs no recursion.
  std::vector<CCfgTree*> open{&tree};
  char buffer[CMyStream::kLongLineLimit + 1];
  while (stream.ReadLongLine(buffer) >= 0) {
    char* line = TrimBlanks(buffer);
    if (line[0] == '\0' || line[0] == '#') continue;
    // Any closing tag closes the innermost section whatever name it carries; one at the top level
    // ends parsing successfully and leaves the rest of the stream unread.
    if (line[0] == '<' && line[1] == '/') {
      if (open.size() == 1) return true;
      open.pop_back();
      continue;
    }
    if (line[0] == '<') {
      char* close = strchr(line, '>');
      if (close == nullptr) return false;
      // The section name is everything between '<' and '>', untrimmed; text after '>' is ignored.
      CCfgTree* section = open.back()->OpenSection(std::string(line + 1, close));
      if (section == nullptr) return false;
      open.push_back(section);
      continue;
    }
    AddLeafLine(*open.back(), line);
  }
  // Sections still open at the end of the stream are accepted.
  return true;
}

const char* LookupPath(const CCfgTree& tree, const char* path) {
  const CCfgTree* current = &tree;
  for (;;) {
    // Parts are split at '/' or '\\': "log/log_global/path" steps through sections log and
    // log_global to the leaf path. A leaf in the middle or a section at the end yields null.
    size_t partLength = strcspn(path, "/\\");
    if (partLength > kMaxPathPart) return nullptr;
    const CCfgTree::Entry* entry = current->Find(std::string(path, partLength));
    if (entry == nullptr) return nullptr;
    if (path[partLength] == '\0') return entry->section ? nullptr : entry->value.c_str();
    if (!entry->section) return nullptr;
    current = entry->section.get();
    path += partLength + 1;
  }
}

// The whole key is one name, with no splitting at separators.
const char* LookupKey(const CCfgTree& tree, const char* key) {
  const CCfgTree::Entry* entry = tree.Find(key);
  if (entry == nullptr || entry->section) return nullptr;
  return entry->value.c_str();
}

// Only yes or no, in any case, decide; null or any other text gives fallback.
bool ReadYesNo(const char* value, bool fallback) {
  if (value == nullptr) return fallback;
  if (EqualsIgnoringCase(value, "yes")) return true;
  if (EqualsIgnoringCase(value, "no")) return false;
  return fallback;
}

uint32_t ReadCount(const char* value, uint32_t fallback) {
  if (value == nullptr) return fallback;
  if (*value == '+') ++value;
  // Accepts an optional '+', then needs a digit. "0x1F" gives 31 and "12abc" gives 12; the x must
  // be lower case, so "0X10" reads as 0. "-3" gives fallback.
  if (*value < '0' || *value > '9') return fallback;
  uint32_t count = 0;
  if (value[0] == '0' && value[1] == 'x') {
    for (value += 2;; ++value) {
      char c = LowerAscii(*value);
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else {
        return count;
      }
      count = count * 16 + digit;
    }
  }
  for (; *value >= '0' && *value <= '9'; ++value) count = count * 10 + static_cast<uint32_t>(*value - '0');
  return count;
}

uint64_t ReadSize(const char* value) {
  if (value == nullptr) return 0;
  bool negative = *value == '-';
  if (negative) ++value;
  uint64_t size = 0;
  // Decimal digits followed by an optional k, m, g or t (any case) multiply by powers of 1024:
  // "4M" gives 4194304. Any other suffix is ignored, and text without digits gives 0.
  for (; *value >= '0' && *value <= '9'; ++value) size = size * 10 + static_cast<uint64_t>(*value - '0');
  switch (LowerAscii(*value)) {
    case 'k':
      size *= 1024ULL;
      break;
    case 'm':
      size *= 1048576ULL;
      break;
    case 'g':
      size *= 1073741824ULL;
      break;
    case 't':
      size *= 1099511627776ULL;
      break;
    default:
      break;
  }
  return negative ? 0 - size : size;
}

ListenAddress ReadListenAddress(const char* value) {
  ListenAddress address;
  if (value == nullptr || value[0] == '\0') return address;
  address.present = true;
  const char* colon = strchr(value, ':');
  if (colon == nullptr) {
    address.host = value;
    return address;
  }
  address.host.assign(value, colon);
  address.hasPort = true;
  address.port = atoi(colon + 1);
  return address;
}

namespace {

// The engine settings that the legacy service used for every scan.
const char kLegacyDefaultScanConfig[] =
    " {\"max_file_size\" : 536870912, \"stream_timeout\": 60, \"global_timeout\": 120} ";

// Parses the file at path into tree. Returns false when it does not open;
// *parsed tells whether the parse succeeded.
bool ParseConfigFile(CCfgTree& tree, const std::string& path, bool* parsed) {
  streams::handle file;
  if (!file.Open(streams::handle::kReadOnly, path.c_str())) return false;
  *parsed = ParseConfig(tree, file);
  return true;
}

// A size of 0 writes nothing.
void SetSize(JsonDocument& document, const char* path, uint64_t size) {
  // 0 stands for an absent or unreadable size, so that key stays out of the document.
  if (size != 0) JsonSet(document, path, size, document.GetAllocator());
}

void SetText(JsonDocument& document, const char* path, const char* text) {
  JsonSet(document, path, text, document.GetAllocator());
}

void SetTrue(JsonDocument& document, const char* path) { JsonSet(document, path, true, document.GetAllocator()); }

void SetListenAddress(JsonDocument& document, const char* value, const char* portPath, const char* hostPath) {
  ListenAddress address = ReadListenAddress(value);
  if (!address.present) return;
  // The host is written whenever an address is present, even when it is empty.
  if (address.hasPort) JsonSet(document, portPath, address.port, document.GetAllocator());
  SetText(document, hostPath, address.host.c_str());
}

void SetLogPath(JsonDocument& document, const CCfgTree& tree, const char* key, const char* path) {
  const char* value = LookupPath(tree, key);
  if (value != nullptr && value[0] != '\0') SetText(document, path, value);
}

// Fills document with the JSON equivalent of the legacy settings in tree.
void ConvertTree(const CCfgTree& tree, JsonDocument& document) {
  const char* tmpPath = LookupPath(tree, "tmppath");
  if (tmpPath != nullptr) SetText(document, "srv_config/tmp_path", tmpPath);
  if (ReadYesNo(LookupPath(tree, "ignore100cont"), false)) SetTrue(document, "srv_config/ignore100cont");
  // fastdiff counts as enabled when the key is missing, unlike the other switches, which default
  // to off.
  if (ReadYesNo(LookupPath(tree, "scanner/fastdiff/enable"), true)) {
    SetTrue(document, "init_config/fastdiff/enabled");
    const char* server = LookupPath(tree, "scanner/fastdiff/server");
    if (server != nullptr) SetText(document, "init_config/fastdiff/server", server);
  }
  if (ReadYesNo(LookupPath(tree, "usesigqa"), false)) SetTrue(document, "init_config/sigqa/enabled");
  // The thread count is always written, 10 when the key is missing or not a number.
  JsonSet(document, "srv_config/threads", ReadCount(LookupPath(tree, "scanner/num_threads"), 10),
          document.GetAllocator());
  SetListenAddress(document, LookupPath(tree, "http_server/listen"), "srv_config/port", "srv_config/iface");
  SetListenAddress(document, LookupPath(tree, "clamd_server/listen"), "srv_config/clam_port", "srv_config/clam_iface");
  SetLogPath(document, tree, "log/log_global/path", "srv_config/log/global/path");
  SetSize(document, "srv_config/log/global/maxsize", ReadSize(LookupKey(tree, "log/log_global/maxsize")));
  SetSize(document, "srv_config/log/global/maxdirsize", ReadSize(LookupKey(tree, "log/log_global/maxdirsize")));
  SetLogPath(document, tree, "log/log_scan/path", "srv_config/log/scan/path");
  SetSize(document, "srv_config/log/scan/maxsize", ReadSize(LookupKey(tree, "log/log_scan/maxsize")));
  SetSize(document, "srv_config/log/scan/maxdirsize", ReadSize(LookupKey(tree, "log/log_scan/maxdirsize")));
  if (ReadYesNo(LookupPath(tree, "log/log_debug/enable"), false)) SetTrue(document, "srv_config/log/debug");
  if (ReadYesNo(LookupPath(tree, "autoupdate/enableautoupdate"), false)) {
    SetTrue(document, "srv_config/autoupdate/enabled");
  }
}

}  // namespace

void ConvertLegacyConfig() {
  {
    CCfgTree tree;
    bool parsed = true;
    std::string localPath = g_serverConfig.base_dir + "conf/local.conf";
    // local.conf is optional: a file that does not open is skipped silently, and one that fails to
    // parse is reported while conversion goes on with what was read.
    if (ParseConfigFile(tree, localPath, &parsed) && !parsed) {
      ConsolePrint("Failed to parse config-file '%s'", localPath.c_str());
    }
    std::string mainPath = g_serverConfig.base_dir + "conf/sentaur.conf";
    // The main file must open and parse; otherwise conversion stops by throwing 3.
    if (!ParseConfigFile(tree, mainPath, &parsed) || !parsed) {
      ConsolePrint("Failed to parse config-file '%s'", mainPath.c_str());
      throw 3;
    }
    JsonDocument document;
    document.SetObject();
    ConvertTree(tree, document);
    g_serverConfig.default_scan_config = kLegacyDefaultScanConfig;
    g_serverConfig.config_text = JsonToText(document);
  }
  // The inner block ends first, so the tree and the JSON document are gone before LoadServerConfig
  // reads the converted text.
  int zero = 0;
  LoadServerConfig(zero, nullptr);
}
