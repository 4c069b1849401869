// The imported signatures against Debian's clamscan on the same files:
// generated body signatures that use every construct the engine takes,
// hash signatures of every algorithm with and without a size, allow
// entries; generated contents with a planted match of each body signature
// and a near miss of it. clamscan runs with its parsers off, in all-match
// mode, with only the generated files as its database; for every content
// the set of names it reports must be the set the engine's matcher reports
// from the import of the same files. Skipped where clamscan is not
// installed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/run_program.h"
#include "tools/engine/content_digest.h"
#include "tools/engine/sig_matcher.h"
#include "tools/engine/vdb_format.h"

namespace {

constexpr char kClamscan[] = "/usr/bin/clamscan";
constexpr char kPeerSuffix[] = ".UNOFFICIAL";

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// Makes signatures and the contents that test them.
class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  size_t Below(size_t n) { return random_() % n; }

  // Filler: few distinct bytes, so that patterns meet near-matches by chance.
  char FillerByte() {
    static const char kBytes[] = {'A', 'B', 'C', 'D', '\0', '\xff', '\n'};
    return kBytes[Below(sizeof kBytes)];
  }
  std::string Filler(size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) out.push_back(FillerByte());
    return out;
  }

  // One literal byte: its pattern text and the byte.
  std::pair<std::string, char> Literal() {
    char byte = Below(4) == 0 ? FillerByte() : static_cast<char>('A' + Below(6));
    return {Hex(std::string(1, byte)), byte};
  }

  // A pattern and a content piece it matches.
  struct Body {
    std::string text;
    std::string sample;
  };

  void AddLiteral(Body* body) {
    auto [text, byte] = Literal();
    body->text += text;
    body->sample.push_back(byte);
  }
  void AddPair(Body* body) {
    AddLiteral(body);
    AddLiteral(body);
  }

  // Members of different lengths only where the offset is '*': with
  // others clamscan misses some of their matches.
  Body RandomBody(bool differentLengths) {
    differentLengths_ = differentLengths;
    afterDifferentLengths_ = false;
    Body body;
    if (Below(8) == 0) {
      // A single byte at a short distance from the rest.
      AddLiteral(&body);
      size_t low = Below(3), high = low + Below(3);
      body.text += "[" + std::to_string(low) + "-" + std::to_string(high) + "]";
      body.sample += Filler(low + Below(high - low + 1));
    }
    AddPair(&body);
    AddLiteral(&body);
    size_t elements = 1 + Below(5);
    for (size_t i = 0; i < elements; ++i) AddElement(&body);
    return body;
  }

  void AddElement(Body* body) {
    size_t kind = Below(15);
    // After members of different lengths clamscan loses the pattern's
    // measure: nothing follows that cuts it.
    if (afterDifferentLengths_ && (kind == 3 || (kind >= 4 && kind <= 7) || kind == 13)) kind = 14;
    switch (kind) {
      case 0:
        body->text += "??";
        body->sample.push_back(FillerByte());
        break;
      case 1: {
        char byte = static_cast<char>('A' + Below(6));
        body->text += "4?";
        body->sample.push_back(byte);
        break;
      }
      case 2: {
        char byte = static_cast<char>('A' + Below(6));
        body->text += "?" + Hex(std::string(1, byte)).substr(1);
        body->sample.push_back(static_cast<char>((Below(16) << 4) | (byte & 15)));
        break;
      }
      case 3: {
        size_t n = Below(4);
        // Beside a range {n} cuts the pattern too: a pair follows.
        body->text += "{" + std::to_string(n) + "}";
        body->sample += Filler(n);
        AddPair(body);
        break;
      }
      case 4: {
        size_t low = Below(3), high = low + Below(4);
        body->text += "{" + std::to_string(low) + "-" + std::to_string(high) + "}";
        body->sample += Filler(low + Below(high - low + 1));
        AddPair(body);
        break;
      }
      case 5: {
        size_t high = Below(4);
        body->text += "{-" + std::to_string(high) + "}";
        body->sample += Filler(Below(high + 1));
        AddPair(body);
        break;
      }
      case 6: {
        size_t low = Below(3);
        body->text += "{" + std::to_string(low) + "-}";
        body->sample += Filler(low + Below(4));
        AddPair(body);
        break;
      }
      case 7:
        body->text += "*";
        body->sample += Filler(Below(5));
        AddPair(body);
        break;
      case 8: {
        auto a = Literal(), b = Literal();
        body->text += "(" + a.first + "|" + b.first + ")";
        body->sample.push_back(Below(2) ? a.second : b.second);
        break;
      }
      case 9: {
        auto a = Literal(), b = Literal();
        body->text += "!(" + a.first + "|" + b.first + ")";
        char byte = 'A';
        while (byte == a.second || byte == b.second) ++byte;
        body->sample.push_back(byte);
        break;
      }
      case 10: {
        Body a, b;
        AddPair(&a);
        AddPair(&b);
        body->text += "(" + a.text + "|" + b.text + ")";
        body->sample += Below(2) ? a.sample : b.sample;
        break;
      }
      case 11: {
        Body a, b;
        AddPair(&a);
        AddPair(&b);
        body->text += "!(" + a.text + "|" + b.text + ")";
        std::string sample = "EF";
        if (sample == a.sample || sample == b.sample) sample = "FE";
        if (sample == a.sample || sample == b.sample) sample = "FF";
        body->sample += sample;
        break;
      }
      case 12: {
        if (!differentLengths_) {
          AddLiteral(body);
          break;
        }
        // Members of different lengths, one with a wildcard.
        Body a, b;
        AddLiteral(&a);
        AddPair(&b);
        b.text += "??";
        b.sample.push_back(FillerByte());
        body->text += "(" + a.text + "|" + b.text + ")";
        body->sample += Below(2) ? a.sample : b.sample;
        afterDifferentLengths_ = true;
        break;
      }
      case 13: {
        size_t n = 128 + Below(4);
        body->text += "{" + std::to_string(n) + "}";
        body->sample += Filler(n);
        AddPair(body);
        break;
      }
      default:
        AddLiteral(body);
        break;
    }
  }

 private:
  std::mt19937 random_;
  bool differentLengths_ = true;
  bool afterDifferentLengths_ = false;
};

struct Case {
  std::string file;
  std::string content;
};

// Every content's names, by file name, from clamscan's all-match report.
std::map<std::string, std::set<std::string>> PeerVerdicts(const std::string& database, const std::string& contents) {
  std::vector<std::string> arguments = {
      "clamscan", "--no-summary", "--allmatch", "--recursive", "-d", database,
      "--scan-archive=no", "--scan-pe=no", "--scan-elf=no", "--scan-pdf=no", "--scan-image=no",
      "--scan-image-fuzzy-hash=no", "--scan-html=no", "--scan-ole2=no", "--scan-mail=no", "--scan-swf=no",
      // One parser stays on: with every one off, clamscan stops telling
      // file types and no typed signature matches.
      "--scan-xmldocs=no", "--scan-hwp3=no", "--heuristic-alerts=no", "--bytecode=no",
      "--phishing-sigs=no", "--phishing-scan-urls=no", contents};
  ProgramResult result = RunProgram(kClamscan, arguments);
  EXPECT_TRUE(result.status == 0 || result.status == 1) << "clamscan exit status " << result.status;
  std::map<std::string, std::set<std::string>> verdicts;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string file = std::filesystem::path(line.substr(0, colon)).filename();
    std::string verdict = line.substr(colon + 2);
    std::set<std::string>& names = verdicts[file];
    const std::string found = " FOUND";
    if (verdict.size() > found.size() && verdict.compare(verdict.size() - found.size(), found.size(), found) == 0) {
      std::string name = verdict.substr(0, verdict.size() - found.size());
      if (name.size() > strlen(kPeerSuffix) &&
          name.compare(name.size() - strlen(kPeerSuffix), strlen(kPeerSuffix), kPeerSuffix) == 0) {
        name.resize(name.size() - strlen(kPeerSuffix));
      }
      names.insert(name);
    }
  }
  return verdicts;
}

// One generated set of signatures and contents, compared.
void CompareGenerated(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  TempFolder folder;
  std::filesystem::create_directories(folder.path() + "/db");
  std::filesystem::create_directories(folder.path() + "/files");
  Generator generate(seed);
  std::string ndb, hdb, hsb, fp, sfp;
  std::vector<Case> cases;
  std::map<std::string, std::string> lines;  // body signature lines by name
  std::set<std::string> fromEnd;             // names of those at EOF-n offsets
  // clamscan leaves files of 5 bytes or fewer unscanned.
  auto addCase = [&](const std::string& content) {
    if (content.size() <= 5) return;
    cases.push_back({"c" + std::to_string(cases.size()) + ".bin", content});
  };

  // Body signatures: a planted match and a near miss of each.
  struct Magic {
    int target;
    std::string bytes;
  };
  const Magic magics[] = {{1, "MZ"}, {5, "GIF89a"}, {5, std::string("\x89PNG\r\n\x1a\n", 8)}, {6, "\x7f" "ELF"},
                          {9, "\xcf\xfa\xed\xfe"}, {10, "%PDF-1.4\n"}};
  for (int i = 0; i < 120; ++i) {
    const size_t placement = generate.Below(8);
    Generator::Body body = generate.RandomBody(placement >= 4);
    std::string name = "Gen.Body-" + std::to_string(i);
    std::string before = generate.Filler(generate.Below(8));
    std::string after = generate.Filler(generate.Below(8));
    std::string offset = "*";
    std::string missBefore = before + std::string(1, generate.FillerByte());  // shifted by one
    std::string missAfter = after;
    int target = 0;
    switch (placement) {
      case 0:
        offset = std::to_string(before.size());
        break;
      case 1: {
        size_t window = generate.Below(4);
        size_t low = before.size() >= window ? before.size() - window : 0;
        offset = std::to_string(low) + "," + std::to_string(window);
        missBefore = generate.Filler(low + window + 1);
        break;
      }
      case 2:
        offset = "EOF-" + std::to_string(body.sample.size() + after.size());
        missAfter = after + "A";
        break;
      case 3: {
        size_t window = generate.Below(4);
        offset = "EOF-" + std::to_string(body.sample.size() + after.size() + window) + "," + std::to_string(window);
        missAfter = after + generate.Filler(window + 1);
        missBefore = before;
        break;
      }
      case 4: {
        const Magic& magic = magics[generate.Below(sizeof magics / sizeof magics[0])];
        target = magic.target;
        missBefore = before;
        before = magic.bytes + before;
        break;
      }
      default:
        break;
    }
    lines[name] = name + ":" + std::to_string(target) + ":" + offset + ":" + body.text;
    if (offset.compare(0, 3, "EOF") == 0) fromEnd.insert(name);
    ndb += lines[name] + "\n";
    addCase(before + body.sample + after);
    addCase(missBefore + body.sample + missAfter);
    // A literal byte changed: usually a miss, sometimes still a match.
    std::string changed = body.sample;
    changed[generate.Below(changed.size())] ^= 0x01;
    addCase(before + changed + after);
  }
  for (int i = 0; i < 20; ++i) addCase(generate.Filler(40 + generate.Below(200)));

  // Hash signatures of every algorithm, sized and of any size, and their
  // near misses (one byte more).
  for (int i = 0; i < 24; ++i) {
    std::string content = "hashed " + std::to_string(i) + generate.Filler(generate.Below(30));
    std::string name = "Gen.Hash-" + std::to_string(i);
    std::string size = std::to_string(content.size());
    switch (i % 6) {
      case 0: hdb += DigestHex(content, kVdbMd5) + ":" + size + ":" + name + "\n"; break;
      case 1: hdb += DigestHex(content, kVdbMd5) + ":*:" + name + ":73\n"; break;
      case 2: hsb += DigestHex(content, kVdbSha1) + ":" + size + ":" + name + "\n"; break;
      case 3: hsb += DigestHex(content, kVdbSha1) + ":*:" + name + ":73\n"; break;
      case 4: hsb += DigestHex(content, kVdbSha256) + ":" + size + ":" + name + "\n"; break;
      default: hsb += DigestHex(content, kVdbSha256) + ":*:" + name + ":73\n"; break;
    }
    addCase(content);
    addCase(content + "x");
  }
  // Allow entries for some planted matches: clean for both.
  for (size_t i = 0; i < 12; i += 3) {
    const std::string& content = cases[i * 3].content;
    if (i % 2 == 0) {
      fp += DigestHex(content, kVdbMd5) + ":" + std::to_string(content.size()) + ":Allowed-" + std::to_string(i) + "\n";
    } else {
      sfp += DigestHex(content, kVdbSha256) + ":*:Allowed-" + std::to_string(i) + ":73\n";
    }
  }
  folder.Write("db/gen.ndb", ndb);
  folder.Write("db/gen.hdb", hdb);
  folder.Write("db/gen.hsb", hsb);
  folder.Write("db/gen.fp", fp);
  folder.Write("db/gen.sfp", sfp);
  for (const Case& test : cases) folder.Write("files/" + test.file, test.content);

  const std::string output = folder.path() + "/imported.vdb";
  std::vector<std::string> importArguments = {VDBTOOL_PATH, "import", output, folder.path() + "/db"};
  ProgramResult imported = RunProgram(VDBTOOL_PATH, importArguments);
  ASSERT_EQ(imported.status, 0) << imported.output;
  EXPECT_EQ(imported.output.find("skipped"), std::string::npos) << "every generated line is taken: " << imported.output;
  std::string bytes = ReadFile(output);
  VdbDatabase database;
  ASSERT_EQ(ParseVdb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &database), kVdbOk);
  std::unique_ptr<SignatureMatcher> matcher;
  ASSERT_EQ(SignatureMatcher::Compile(database, &matcher), kE7Ok);

  std::map<std::string, std::set<std::string>> peer = PeerVerdicts(folder.path() + "/db", folder.path() + "/files");
  ASSERT_EQ(peer.size(), cases.size()) << "clamscan reported every file";
  size_t detected = 0;
  for (const Case& test : cases) {
    std::set<std::string> ours;
    ASSERT_TRUE(matcher->Scan(reinterpret_cast<const uint8_t*>(test.content.data()), test.content.size(),
                              [&](uint32_t index) {
                                ours.emplace(database.signatures[index].name, database.signatures[index].nameLength);
                                return true;
                              }));
    // clamscan places EOF-n by the executable's own headers in contents
    // that begin as one, and these generated ones have none it can read:
    // such signatures never match there. Not compared.
    std::set<std::string>& theirs = peer[test.file];
    for (const char* magic : {"MZ", "\x7f" "ELF", "\xcf\xfa\xed\xfe"}) {
      if (test.content.compare(0, strlen(magic), magic) != 0) continue;
      for (const std::string& name : fromEnd) {
        ours.erase(name);
        theirs.erase(name);
      }
    }
    detected += ours.empty() ? 0 : 1;
    std::ostringstream differing;
    for (const std::string& name : ours) {
      if (peer[test.file].count(name) == 0) differing << "\n  only ours: " << lines[name];
    }
    for (const std::string& name : peer[test.file]) {
      if (ours.count(name) == 0) differing << "\n  only clamscan's: " << lines[name];
    }
    EXPECT_EQ(ours, peer[test.file]) << test.file << " (" << Hex(test.content) << ")" << differing.str();
  }
  // Both verdicts occur plenty: the comparison is not of empty sets.
  EXPECT_GT(detected, cases.size() / 4);
  EXPECT_LT(detected, cases.size() * 3 / 4);
  FreeVdb(&database);
}

TEST(ClamscanDifferential, GeneratedSignaturesAndContentsGetTheSameVerdicts) {
  if (!std::filesystem::exists(kClamscan)) GTEST_SKIP() << "clamscan is not installed";
  for (uint32_t seed : {20261213u, 7u, 11u}) CompareGenerated(seed);
}

}  // namespace
