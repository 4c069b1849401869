/*
 * Turns clamd signature files into a VdbSource in two phases. AddPath and AddFile only gather
 * inputs: plain files are stored as bytes, and containers are unpacked into members tagged with
 * the container's name without extension. A newer container version with the same stem displaces
 * the older one's members. Finish then loads every gathered ignore file, reads each file line by
 * line through ReadFile and ReadLine into entries and report counts, and dates the result. All
 * inputs must be added before Finish, since lines are read only there.
 */
#include "tools/vdbtool/clamav_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tools/engine/body_pattern.h"
#include "tools/engine/content_digest.h"
#include "tools/vdbtool/cvd_container.h"
#include "tools/vdbtool/signature_fields.h"

namespace {

// The functionality level the files are read as: lines that need another
// are skipped, as the engine these files were written for would.
constexpr uint64_t kImportLevel = 216;
// '*' sizes came with this level.
constexpr uint64_t kAnySizeLevel = 73;
// Per file, only this many malformed lines are named in notes; the rest are still counted under
// kSkipMalformed.
constexpr size_t kNotesPerFile = 5;

// These texts are the keys of ImportReport::taken and are printed as they stand, so editing one
// renames a report category.
const char kTakenMd5[] = "hash signatures (MD5)";
const char kTakenSha1[] = "hash signatures (SHA-1)";
const char kTakenSha256[] = "hash signatures (SHA-256)";
const char kTakenAllow[] = "allow entries (.fp/.sfp)";
const char kTakenBody[] = "body signatures (.ndb/.ndu)";
const char kTakenIgnore[] = "ignore entries (.ign/.ign2)";

// These are the keys of ImportReport::skipped; each skipped line is counted under exactly one of
// them.
const char kSkipMalformed[] = "malformed lines";
const char kSkipLevel[] = "lines for another functionality level";
const char kSkipName[] = "names the database cannot hold (blanks, over 63 characters)";
const char kSkipIgnored[] = "signatures named in ignore lists";
const char kSkipTarget[] = "body signatures for target types that need a parser (2-4, 7, 8, 11-14)";
const char kSkipUnknownTarget[] = "body signatures for unknown target types (15 and above)";
const char kSkipExecutableOffset[] = "body signatures at executable offsets (EP, Sx, SEx, SL, VI)";
const char kSkipMacro[] = "macro group members ($n offsets)";
const char kSkipSyntax[] = "body signatures with character classes or nested groups";

// Each pair of hex digits, in either case, becomes one byte, so "4aFF" gives 0x4A 0xFF. An odd
// length or a non-hex character fails and leaves the bytes decoded so far in *out.
bool DecodeHex(const std::string& hex, std::string* out) {
  out->clear();
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      char c = static_cast<char>(tolower(static_cast<unsigned char>(hex[k])));
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value << 4 | digit;
    }
    out->push_back(static_cast<char>(value));
  }
  return true;
}

// A name must be 1 to kVdbMaxNameLength characters of printable ASCII other than space (0x21 to
// 0x7E); a blank, a tab or any byte above 0x7E rejects it.
bool HoldableName(const std::string& name) {
  if (name.empty() || name.size() > kVdbMaxNameLength) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The file's lines without their CR and LF ends, with their numbers.
template <typename OnLine>
void ForEachLine(const std::string& bytes, OnLine onLine) {
  // Lines are split at LF and lose their trailing CRs, so "a\r\nb" gives (1, "a") and (2, "b"). A
  // final LF adds no empty line, because the loop stops once start reaches the end, but an empty
  // line between two LFs is still passed on.
  size_t start = 0;
  for (unsigned number = 1; start < bytes.size(); ++number) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    onLine(number, line);
    start = end + 1;
  }
}

// Checks the optional level fields from index first on; false with *skip
// when the line is for another level.
bool LevelFits(const std::vector<std::string>& fields, size_t first, std::string* malformed, std::string* skip) {
  // The first field is the lowest level and must not exceed 216; the second is the highest and
  // must not be below 216. For example, "...:220" and "...:10:100" are skipped while "...:100:300"
  // fits. A missing field fits, and a field that does not parse makes the line malformed.
  uint64_t level = 0;
  if (fields.size() > first) {
    if (!ParseDecimal(fields[first], UINT32_MAX, &level)) {
      *malformed = "the lowest level is not a number";
      return false;
    }
    if (level > kImportLevel) {
      *skip = kSkipLevel;
      return false;
    }
  }
  if (fields.size() > first + 1) {
    if (!ParseDecimal(fields[first + 1], UINT32_MAX, &level)) {
      *malformed = "the highest level is not a number";
      return false;
    }
    if (level < kImportLevel) {
      *skip = kSkipLevel;
      return false;
    }
  }
  return true;
}

bool IsHashKind(const std::string& kind) {
  return kind == "hdb" || kind == "hsb" || kind == "hdu" || kind == "hsu" || kind == "fp" || kind == "sfp";
}

// What a file of a kind the engine cannot use is counted as: per line, or
// once for the whole file when its signature is the file.
struct SkippedKind {
  // Unused slots are null through aggregate initialisation, which is why SkippedKindOf tests for
  // null.
  const char* kinds[4];
  const char* what;
  bool wholeFile;
};

// A kind with wholeFile set counts once per file whatever its lines; the other kinds count every
// non-empty, non-comment line.
const SkippedKind kSkippedKinds[] = {
    {{"mdb", "msb", "mdu", "msu"}, "PE section hashes (.mdb/.msb/.mdu/.msu)", false},
    {{"imp"}, "PE import hashes (.imp)", false},
    {{"ldb", "ldu"}, "logical signatures (.ldb/.ldu)", false},
    {{"cdb"}, "container metadata rules (.cdb)", false},
    {{"cbc"}, "bytecode signatures (.cbc)", true},
    {{"pdb", "gdb", "wdb"}, "phishing lists (.pdb/.gdb/.wdb)", false},
    {{"yar", "yara"}, "rule files (.yar/.yara)", true},
    {{"crb", "cat"}, "code-signing certificate rules (.crb/.cat)", false},
    {{"idb"}, "icon hashes (.idb)", false},
    {{"ftm"}, "file type magic (.ftm)", false},
    {{"cfg"}, "engine configuration (.cfg)", false},
    {{"pwdb"}, "archive passwords (.pwdb)", false},
    {{"ioc"}, "indicator files (.ioc)", true},
    {{"db", "sdb", "zmd", "rmd"}, "legacy formats (.db/.sdb/.zmd/.rmd)", false},
};

const SkippedKind* SkippedKindOf(const std::string& kind) {
  for (const SkippedKind& skipped : kSkippedKinds) {
    for (const char* name : skipped.kinds) {
      if (name != nullptr && kind == name) return &skipped;
    }
  }
  return nullptr;
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  *bytes = content.str();
  return !file.bad();
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Stem(const std::string& name) {
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string UtcText(int64_t seconds) {
  time_t time = static_cast<time_t>(seconds);
  struct tm parts;
  char text[40] = "?";
  if (gmtime_r(&time, &parts) != nullptr) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

// Only the last extension counts, lowercased: "main.CVD" gives "cvd" and "x.tar.hdb" gives "hdb".
// A name without a dot gives the empty kind, which ReadFile counts among other kinds.
std::string ClamavImporter::KindOf(const std::string& name) {
  size_t dot = name.find_last_of('.');
  std::string kind = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (char& c : kind) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return kind;
}

// A non-folder is read whole and added under its last path component. A folder contributes only
// the entries stat reports as regular files, in sorted order, so the order of entries and the
// choice between equal container versions do not depend on readdir. The first failure stops the
// walk, and the files added before it stay.
bool ClamavImporter::AddPath(const std::string& path, std::string* error) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    *error = path + ": cannot be read";
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    std::string bytes;
    if (!ReadWholeFile(path, &bytes)) {
      *error = path + ": cannot be read";
      return false;
    }
    return AddFile(BaseName(path), bytes, error);
  }
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) {
    *error = path + ": cannot be read";
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat member;
    if (stat((path + "/" + name).c_str(), &member) == 0 && S_ISREG(member.st_mode)) names.push_back(name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!AddPath(path + "/" + name, error)) return false;
  }
  return true;
}

// A file that is not a container is stored unread with an empty container tag, so this never fails
// for plain files; its kind is judged only in Finish.
bool ClamavImporter::AddFile(const std::string& name, const std::string& bytes, std::string* error) {
  const std::string kind = KindOf(name);
  if (kind != "cvd" && kind != "cld" && kind != "cud") {
    files_.push_back({name, bytes, std::string()});
    return true;
  }
  CvdHeader header;
  std::vector<ContainerMember> members;
  bool md5Matches = false;
  if (!ReadCvdContainer(bytes, kind != "cld", &header, &members, &md5Matches, error)) {
    *error = name + ": " + *error;
    return false;
  }
  // Of two copies of one container (a published one and a local one made
  // by applying updates), the newer version counts.
  const std::string stem = Stem(name);
  // A stem pairs, for example, daily.cvd with daily.cld. At equal versions the copy added first
  // stays; a newer copy removes the older one's members, found by their container tag, before its
  // own members are added.
  auto known = containers_.find(stem);
  if (known != containers_.end()) {
    if (known->second.version >= header.version) {
      notes_.push_back(name + ": version " + std::to_string(header.version) + " left out, version " +
                       std::to_string(known->second.version) + " of " + stem + " is taken");
      return true;
    }
    files_.erase(std::remove_if(files_.begin(), files_.end(), [&](const File& file) { return file.container == stem; }),
                 files_.end());
    notes_.push_back(stem + ": version " + std::to_string(known->second.version) + " left out, version " +
                     std::to_string(header.version) + " (" + name + ") is taken");
  }
  containers_[stem] = {header.version, header.buildTime, header.hasBuildTime};
  std::string note = name + ": version " + std::to_string(header.version) + ", built " +
                     (header.hasBuildTime ? UtcText(header.buildTime) : header.builtText) + ", " +
                     std::to_string(header.signatureCount) + " signatures, ";
  note += md5Matches ? "MD5 checked" : "MD5 not that of the content (a local copy: its .info list checked)";
  note += kind == "cud" ? ", unsigned" : ", digital signature not verified";
  notes_.push_back(note);
  // The stem tag on each member drives the removal above and the "container:member" labels in
  // notes.
  for (ContainerMember& member : members) files_.push_back({member.name, std::move(member.bytes), stem});
  return true;
}

// There are two ways to match: the name appears as a whole-name ignore, or the MD5 hex of the
// whole line (after CR removal) was listed for that name by a name:md5 entry.
bool ClamavImporter::Ignored(const std::string& name, const std::string& line) const {
  if (ignoredNames_.count(name) != 0) return true;
  auto entry = ignoredLines_.find(name);
  return entry != ignoredLines_.end() && entry->second.count(DigestHex(line, kVdbMd5)) != 0;
}

// Three fields take the third as the name, and two fields record the name with its lowercased MD5.
// Any other count takes the first field as a name, so "a:b:c:d" ignores "a". Every non-empty,
// non-comment line counts once as taken, even when it repeats an earlier one.
void ClamavImporter::ReadIgnoreFile(const File& file, ImportReport* report) {
  ForEachLine(file.bytes, [&](unsigned, const std::string& line) {
    if (line.empty() || line[0] == '#') return;
    std::vector<std::string> fields = Split(line, ':');
    if (fields.size() == 3) {
      ignoredNames_.insert(fields[2]);
    } else if (fields.size() == 2) {
      std::string md5 = fields[1];
      for (char& c : md5) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      ignoredLines_[fields[0]].insert(md5);
    } else {
      ignoredNames_.insert(fields[0]);
    }
    ++report->taken[kTakenIgnore];
  });
}

bool ClamavImporter::ReadLine(const File& file, const std::string& kind, const std::string& line, VdbEntry* entry,
                              std::string* skip, std::string* malformed) const {
  // The result is true with *entry filled, or false with exactly one of *skip and *malformed set,
  // which ReadFile relies on. Structural checks run before LevelFits, so a broken line for another
  // level is still reported as malformed.
  std::vector<std::string> fields = Split(line, ':');
  if (IsHashKind(kind)) {
    if (fields.size() < 3 || fields.size() > 5) {
      *malformed = "a hash line is hash:size:name[:level[:level]]";
      return false;
    }
    if (!DecodeHex(fields[0], &entry->pattern) ||
        (entry->pattern.size() != 16 && entry->pattern.size() != 20 && entry->pattern.size() != 32)) {
      *malformed = "the hash is not 32, 40 or 64 hex digits";
      return false;
    }
    uint64_t size = 0, level = 0;
    // A '*' size leaves size at 0 and needs a lowest-level field of at least 73, as in
    // "hash:*:name:73".
    if (fields[1] == "*") {
      if (fields.size() < 4 || !ParseDecimal(fields[3], UINT32_MAX, &level) || level < kAnySizeLevel) {
        *malformed = "a '*' size needs a lowest level of 73 or more";
        return false;
      }
    } else if (!ParseDecimal(fields[1], 4294967294u, &size) || size == 0) {
      *malformed = "the size is not '*' or a number from 1 to 4294967294";
      return false;
    }
    if (!LevelFits(fields, 3, malformed, skip)) return false;
    entry->name = fields[2];
    entry->contentSize = size;
    entry->algorithm = entry->pattern.size() == 16 ? kVdbMd5 : entry->pattern.size() == 20 ? kVdbSha1 : kVdbSha256;
    bool allow = kind == "fp" || kind == "sfp";
    // A SHA-256 with a known size becomes kVdbHash; MD5, SHA-1 and any '*' size become kVdbDigest.
    entry->kind = allow ? kVdbAllow : entry->algorithm == kVdbSha256 && size != 0 ? kVdbHash : kVdbDigest;
    // An allow entry's name only says where it came from.
    if (allow) {
      // Allow entries return here, before the name and ignore checks, so no ignore list drops them
      // and an unholdable name becomes "allow".
      if (!HoldableName(entry->name)) entry->name = "allow";
      return true;
    }
  } else {
    if (fields.size() < 4 || fields.size() > 6) {
      *malformed = "a body line is name:target:offset:pattern[:level[:level]]";
      return false;
    }
    uint64_t target = 0;
    if (fields[1] != "*" && !ParseDecimal(fields[1], UINT32_MAX, &target)) {
      *malformed = "the target type is not a number";
      return false;
    }
    const std::string& offsetText = fields[2];
    // An offset counts as executable when it starts with EP, SL or SE, is exactly VI, or is S
    // followed by a digit. Such an offset with a non-executable target makes the line malformed,
    // not merely skipped.
    bool executableOffset = offsetText.compare(0, 2, "EP") == 0 || offsetText.compare(0, 2, "SL") == 0 ||
                            offsetText.compare(0, 2, "SE") == 0 || offsetText == "VI" ||
                            (offsetText.size() > 1 && offsetText[0] == 'S' && isdigit(static_cast<unsigned char>(offsetText[1])));
    if (executableOffset && target != kTargetPe && target != kTargetElf && target != kTargetMachO) {
      *malformed = "an executable offset for a target that is not an executable";
      return false;
    }
    PatternOffset offset;
    // $ offsets and executable offsets are not parsed here; they only select a skip reason below.
    if (!executableOffset && offsetText[0] != '$' && !ParsePatternOffset(offsetText, &offset)) {
      *malformed = "the offset is not '*', n, n,m, EOF-n or an executable offset";
      return false;
    }
    BodyPattern pattern;
    std::string reason;
    bool parsed = fields[3].size() <= kVdbMaxPatternTextLength && ParseBodyPattern(fields[3], &pattern, &reason);
    // A reason mentioning "not supported" does not make the line malformed; if nothing else skips
    // the line, it counts as unsupported syntax.
    if (!parsed && reason.find("not supported") == std::string::npos) {
      *malformed = "the pattern has " + (reason.empty() ? std::string("over 32768 characters") : reason);
      return false;
    }
    if (!LevelFits(fields, 4, malformed, skip)) return false;
    // The first matching reason wins: a line with target 20 and a $1 offset counts as an unknown
    // target, not as a macro member.
    if (target >= 15) *skip = kSkipUnknownTarget;
    else if (executableOffset) *skip = kSkipExecutableOffset;
    else if (offsetText[0] == '$') *skip = kSkipMacro;
    else if (!SupportedTarget(static_cast<uint32_t>(target))) *skip = kSkipTarget;
    else if (!parsed) *skip = kSkipSyntax;
    if (!skip->empty()) return false;
    entry->name = fields[0];
    entry->kind = kVdbPattern;
    entry->target = static_cast<uint8_t>(target);
    entry->offsetKind = offset.kind;
    entry->anchor = offset.offset;
    entry->window = offset.window;
    // The stored pattern is the text itself; the parsed BodyPattern served only as a check.
    entry->pattern = fields[3];
  }
  if (!HoldableName(entry->name)) {
    *skip = kSkipName;
    return false;
  }
  if (Ignored(entry->name, line)) {
    *skip = kSkipIgnored;
    return false;
  }
  (void)file;
  return true;
}

// .ign and .ign2 files were already read by Finish, and .info files and COPYING pass without being
// counted.
void ClamavImporter::ReadFile(const File& file, VdbSource* source, ImportReport* report) {
  const std::string kind = KindOf(file.name);
  if (kind == "ign" || kind == "ign2" || kind == "info" || file.name == "COPYING") return;
  const std::string where = file.container.empty() ? file.name : file.container + ":" + file.name;
  if (const SkippedKind* skipped = SkippedKindOf(kind)) {
    if (skipped->wholeFile) {
      ++report->skipped[skipped->what];
      return;
    }
    // In .ldb and .ldu files, a '/' anywhere in a line puts that line under the regular-expression
    // key.
    ForEachLine(file.bytes, [&](unsigned, const std::string& line) {
      if (line.empty() || line[0] == '#') return;
      // Logical signatures with regular expressions are named apart.
      bool regex = (kind == "ldb" || kind == "ldu") && line.find('/') != std::string::npos;
      ++report->skipped[regex ? "logical signatures with regular expressions (.ldb/.ldu)" : skipped->what];
    });
    return;
  }
  if (!IsHashKind(kind) && kind != "ndb" && kind != "ndu") {
    ++report->skipped["files of other kinds"];
    notes_.push_back(where + ": not a kind of signature file this import reads");
    return;
  }
  size_t notes = 0;
  ForEachLine(file.bytes, [&](unsigned number, const std::string& line) {
    // Comment lines pass silently, but an empty line counts as malformed, unlike in ignore files.
    if (!line.empty() && line[0] == '#') return;
    VdbEntry entry;
    std::string skip, malformed;
    if (line.empty()) malformed = "an empty line";
    if (malformed.empty() && ReadLine(file, kind, line, &entry, &skip, &malformed)) {
      source->entries.push_back(entry);
      // The key follows the entry kind first and the algorithm second, so an MD5 allow entry
      // counts as an allow entry.
      const char* taken = entry.kind == kVdbPattern ? kTakenBody
                          : entry.kind == kVdbAllow ? kTakenAllow
                          : entry.algorithm == kVdbMd5 ? kTakenMd5
                          : entry.algorithm == kVdbSha1 ? kTakenSha1
                                                        : kTakenSha256;
      ++report->taken[taken];
      return;
    }
    if (!malformed.empty()) {
      ++report->skipped[kSkipMalformed];
      if (notes++ < kNotesPerFile) notes_.push_back(where + " line " + std::to_string(number) + ": " + malformed);
      return;
    }
    ++report->skipped[skip];
  });
}

// Ignore files from all inputs are read before any signature file, so their position among the
// inputs does not matter.
void ClamavImporter::Finish(int64_t now, VdbSource* source, ImportReport* report) {
  *source = VdbSource{};
  *report = ImportReport{};
  // Ignore lists first, whichever input held them.
  for (const File& file : files_) {
    std::string kind = KindOf(file.name);
    if (kind == "ign" || kind == "ign2") ReadIgnoreFile(file, report);
  }
  for (const File& file : files_) ReadFile(file, source, report);
  report->notes = notes_;

  // The newest container build time wins, and that container's version becomes the build; on ties
  // the first stem in map order stays. Without a dated container, the date is now and the build is
  // the low 32 bits of now.
  int64_t when = now;
  uint32_t build = static_cast<uint32_t>(now);
  bool dated = false;
  for (const auto& [stem, container] : containers_) {
    if (!container.hasBuildTime) continue;
    if (!dated || container.buildTime > when) {
      when = container.buildTime;
      build = container.version;
      dated = true;
    }
  }
  time_t time = static_cast<time_t>(when);
  struct tm parts = {};
  gmtime_r(&time, &parts);
  // Fields are packed as year<<16 | month<<8 | day and hour<<16 | minute<<8 | second, so 13:45:07
  // becomes 863495.
  source->date = static_cast<uint32_t>(parts.tm_year + 1900) << 16 | static_cast<uint32_t>(parts.tm_mon + 1) << 8 |
                 static_cast<uint32_t>(parts.tm_mday);
  source->time = static_cast<uint32_t>(parts.tm_hour) << 16 | static_cast<uint32_t>(parts.tm_min) << 8 |
                 static_cast<uint32_t>(parts.tm_sec);
  source->build = build;
}
