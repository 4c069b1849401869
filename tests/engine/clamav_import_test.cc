// vdbtool import run as a whole program on signature containers the test
// builds as their format describes (a 512-byte header, a tar archive,
// gzip'd or not) and on folders of loose signature files: what it takes,
// what it skips and counts, and what the database it writes detects.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/common/run_program.h"
#include "tools/engine/content_digest.h"
#include "tools/engine/vdb_format.h"

namespace {

// Asks zlib for a gzip wrapper (16 added to the window bits) rather than a bare zlib stream, sizes
// the buffer with deflateBound so that one Z_FINISH call completes the stream, and then trims it
// to total_out.
std::string Gzip(const std::string& bytes) {
  z_stream stream = {};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// One tar entry. The type is the header's typeflag byte: '0' is a regular file, and the '5' used
// below makes a directory entry.
struct Member {
  std::string name;
  std::string bytes;
  char type = '0';
};

// A tar archive as the container tool writes it: mode, owner and time 0.
std::string Tar(const std::vector<Member>& members) {
  std::string out;
  for (const Member& member : members) {
    // Each member starts with a zeroed 512-byte header, with its name written at offset 0.
    std::string header(512, '\0');
    header.replace(0, member.name.size(), member.name);
    char field[16];
    // Eleven octal zeros go into the mode, owner and group fields at 100, 108 and 116, leaving
    // each field's twelfth byte NUL.
    snprintf(field, sizeof field, "%011o", 0);
    header.replace(100, 11, field);
    header.replace(108, 11, field);
    header.replace(116, 11, field);
    // The size field at 124 is octal. For example, a 13-byte member gives "00000000015".
    snprintf(field, sizeof field, "%011zo", member.bytes.size());
    header.replace(124, 11, field);
    header.replace(136, 11, std::string(11, '0'));
    // The typeflag sits at 156 and the "ustar" magic at 257.
    header[156] = member.type;
    header.replace(257, 5, "ustar");
    unsigned sum = 0;
    // The checksum is summed over the whole header with its own 8-byte field set to blanks, as
    // ustar defines it. It is then written as six octal digits and a NUL, which keeps the blank at
    // 155.
    header.replace(148, 8, std::string(8, ' '));
    for (char c : header) sum += static_cast<unsigned char>(c);
    snprintf(field, sizeof field, "%06o", sum);
    header.replace(148, 7, std::string(field, 6) + '\0');
    // Data is padded to a multiple of 512. A 13-byte member gets 499 zeros, while a 512-byte
    // member gets none because of the outer % 512.
    out += header + member.bytes + std::string((512 - member.bytes.size() % 512) % 512, '\0');
  }
  // Two zero blocks end the archive.
  return out + std::string(1024, '\0');
}

// The defaults give a gzip'd container with a .info list. The tests clear gzip and info to get the
// uncompressed form, and change name, version and buildTime to get two builds of one database.
struct Container {
  std::string name = "daily";
  uint32_t version = 27410;
  int64_t buildTime = 1772442900;  // 2026-03-02 09:15:00 UTC
  std::vector<Member> databases;
  bool gzip = true;
  bool info = true;

  // The container's bytes; damage changes the payload after its MD5 is
  // taken.
  std::string Build(const std::function<void(std::string*)>& damage = nullptr) const {
    // The .info member repeats header-like fields, then lists each database with its byte size and
    // SHA-256. The "a member unlike its listing" case breaks this agreement.
    std::string infoText = "ClamAV-VDB:02 Mar 2026 09-15 +0000:" + std::to_string(version) + ":" +
                           std::to_string(databases.size()) + ":90:X:X:tester:" + std::to_string(buildTime) + "\n";
    for (const Member& member : databases) {
      infoText += member.name + ":" + std::to_string(member.bytes.size()) + ":" + DigestHex(member.bytes, kVdbSha256) + "\n";
    }
    infoText += "DSIG:notchecked\n";
    // Every container holds COPYING first, then the optional .info list, then the databases in
    // their given order.
    std::vector<Member> members = {{"COPYING", "the licence\n"}};
    if (info) members.push_back({name + ".info", infoText});
    members.insert(members.end(), databases.begin(), databases.end());
    std::string payload = gzip ? Gzip(Tar(members)) : Tar(members);
    // The MD5 is taken before damage runs, so a damaged payload no longer fits the MD5 the header
    // carries.
    std::string md5 = DigestHex(payload, kVdbMd5);
    if (damage) damage(&payload);
    // The header's count field is databases.size(), which is 9 for DailyDatabases. It is padded
    // with blanks to exactly 512 bytes, so the payload always starts at offset 512, where the
    // cut-short case slices it.
    std::string header = "ClamAV-VDB:02 Mar 2026 09-15 +0000:" + std::to_string(version) + ":" +
                         std::to_string(databases.size()) + ":90:" + md5 + ":X:tester:" + std::to_string(buildTime);
    header.resize(512, ' ');
    return header + payload;
  }
};

ProgramResult Vdbtool(const std::vector<std::string>& arguments) {
  // The tool's own path is passed as its first argument as well as being the program run.
  std::vector<std::string> all = {VDBTOOL_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProgram(VDBTOOL_PATH, all);
}

// The lines of the report that start with prefix ("took ", "skipped ").
std::vector<std::string> ReportLines(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    // A final line without a newline is still examined, and start then moves past the end to stop
    // the loop.
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // compare from 0 over prefix.size() accepts only lines that begin with prefix. The lines are
    // kept in output order.
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Names of the signatures of the database at path that detect content.
std::vector<std::string> Detections(const std::string& path, const std::string& content) {
  std::string bytes = ReadFile(path);
  VdbDatabase database;
  EXPECT_EQ(ParseVdb(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &database), kVdbOk);
  std::vector<std::string> names;
  // The callback receives the index of each signature that matches content.
  MatchEverySignature(database, reinterpret_cast<const uint8_t*>(content.data()), content.size(), [&](uint32_t i) {
    // The name is built from the pointer and nameLength, so it does not rely on a terminator in
    // the database bytes.
    names.emplace_back(database.signatures[i].name, database.signatures[i].nameLength);
    return true;
  });
  // FreeVdb runs only after the names are copied out of the database.
  FreeVdb(&database);
  return names;
}

const std::string kEvil = "an evil file\n";
const std::string kHello = "xxHELLOWORLDyy";

std::vector<Member> DailyDatabases() {
  // In daily.hdb, Txt.Newer-1 asks for level 300 and is skipped, leaving 2 MD5. In daily.ndb,
  // Hello-1 (with its \r\n ending) and Hello-2 are taken; Entry-1 is skipped for its EP offset,
  // Html.Norm-1 for target 3, and Class-1 for its (B) class. The comment line adds no count, and
  // Ignored-1 falls to daily.ign2.
  return {
      {"daily.hdb", DigestHex(kEvil, kVdbMd5) + ":" + std::to_string(kEvil.size()) + ":Txt.Evil-1\n" +
                        DigestHex("other", kVdbMd5) + ":*:Txt.Other-1:73\n" +
                        DigestHex("newer", kVdbMd5) + ":5:Txt.Newer-1:300\n"},
      {"daily.hsb", DigestHex(kEvil, kVdbSha1) + ":*:Txt.Evil-2:73\n" + DigestHex(kEvil, kVdbSha256) + ":" +
                        std::to_string(kEvil.size()) + ":Txt.Evil-3\n"},
      {"daily.ndb", "Txt.Hello-1:0:*:48454c4c4f\r\n"
                    "Txt.Hello-2:0:EOF-12,2:4845{3}574f\n"
                    "Exe.Entry-1:1:EP+0:e800000000\n"
                    "Html.Norm-1:3:*:3c703e68656c6c6f\n"
                    "Txt.Class-1:0:*:(B)48454c4c4f\n"
                    "# a comment\n"
                    "Txt.Ignored-1:0:*:574f524c44\n"},
      {"daily.ign2", "Txt.Ignored-1\n"},
      {"daily.mdb", "4096:" + DigestHex("section", kVdbMd5) + ":Win.Section-1\n"},
      {"daily.ldb", "Txt.Pair-1;Target:0;0&1;48454c4c4f;574f524c44\n"
                    "Txt.Regex-1;Engine:81-255,Target:0;0&1;636c69636b;0/cl[i1]ck/i\n"},
      {"daily.cdb", "Zip.Meta-1:CL_TYPE_ZIP:*:evil\\.exe:*:*:*:*:*:*\n"},
      {"daily.pdb", "H:example.com\n"},
      {"daily.fp", DigestHex(kHello + "allowed", kVdbMd5) + ":" + std::to_string(kHello.size() + 7) + ":Allowed-1\n"},
  };
}

TEST(ClamavImport, AContainerIsTakenAndCountedByKind) {
  TempFolder folder;
  Container daily;
  daily.databases = DailyDatabases();
  const std::string cvd = folder.Write("daily.cvd", daily.Build());
  const std::string output = folder.path() + "/sigs.vdb";
  ProgramResult result = Vdbtool({"import", output, cvd});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("daily.cvd: version 27410, built 2026-03-02 09:15:00 UTC, 9 signatures, MD5 checked, "
                               "digital signature not verified"),
            std::string::npos)
      << result.output;
  // Each took line must match exactly and in this order. A count that goes missing or doubles
  // fails here.
  EXPECT_EQ(ReportLines(result.output, "took "),
            (std::vector<std::string>{"took 1 allow entries (.fp/.sfp)", "took 2 body signatures (.ndb/.ndu)",
                                      "took 2 hash signatures (MD5)", "took 1 hash signatures (SHA-1)",
                                      "took 1 hash signatures (SHA-256)", "took 1 ignore entries (.ign/.ign2)"}))
      << result.output;
  EXPECT_EQ(ReportLines(result.output, "skipped "),
            (std::vector<std::string>{
                "skipped 1 PE section hashes (.mdb/.msb/.mdu/.msu)",
                "skipped 1 body signatures at executable offsets (EP, Sx, SEx, SL, VI)",
                "skipped 1 body signatures for target types that need a parser (2-4, 7, 8, 11-14)",
                "skipped 1 body signatures with character classes or nested groups",
                "skipped 1 container metadata rules (.cdb)",
                "skipped 1 lines for another functionality level",
                "skipped 1 logical signatures (.ldb/.ldu)",
                "skipped 1 logical signatures with regular expressions (.ldb/.ldu)",
                "skipped 1 phishing lists (.pdb/.gdb/.wdb)",
                "skipped 1 signatures named in ignore lists",
            }))
      << result.output;

  // The container's version and build time are the database's.
  ProgramResult listing = Vdbtool({"list", output});
  // The date and build come from the container's buildTime and version.
  EXPECT_EQ(listing.output.substr(0, listing.output.find('\n')),
            "format 3, date 2026-03-02 09:15:00 UTC, build 27410, 7 signatures");
  EXPECT_EQ(Detections(output, kEvil), (std::vector<std::string>{"Txt.Evil-1", "Txt.Evil-2", "Txt.Evil-3"}));
  EXPECT_EQ(Detections(output, "other"), (std::vector<std::string>{"Txt.Other-1"}));
  EXPECT_EQ(Detections(output, kHello), (std::vector<std::string>{"Txt.Hello-1", "Txt.Hello-2"}));
  // Appending a byte makes the content 15 bytes long, so EOF-12,2 starts at 3 and allows 3 to 5.
  // Since HE sits at 2, only Txt.Hello-1 still matches. For the 14-byte kHello, the range is 2 to
  // 4.
  EXPECT_EQ(Detections(output, kHello + "z"), (std::vector<std::string>{"Txt.Hello-1"}));
  // The .fp entry names this exact 21-byte content, so Txt.Hello-1 is not reported even though the
  // content holds HELLO.
  EXPECT_TRUE(Detections(output, kHello + "allowed").empty()) << "the allow list";
  // "WORLD" would match Txt.Ignored-1, but daily.ign2 kept it out of the database.
  EXPECT_TRUE(Detections(output, "WORLD").empty()) << "the ignore list";

  // The same databases uncompressed, and without .info list, read alike.
  daily.gzip = false;
  daily.info = false;
  // The same took counts must come out with neither gzip nor the .info list.
  ProgramResult plain = Vdbtool({"import", output, folder.Write("daily.cld", daily.Build())});
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(ReportLines(plain.output, "took "), ReportLines(result.output, "took "));
}

TEST(ClamavImport, DamagedContainersWriteNothing) {
  Container good;
  good.databases = {{"main.hdb", DigestHex(kEvil, kVdbMd5) + ":13:Txt.Evil-1\n"}};
  // Flipping one bit of the payload's last byte leaves its size unchanged, so only the MD5 check
  // can catch it.
  auto flipLastByte = [](std::string* payload) { payload->back() ^= 1; };
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"payload changed after its MD5", good.Build(flipLastByte), "MD5 in the header"},
      {"not a container", std::string(600, 'x'), "not a signature container"},
      {"short", "ClamAV-VDB:x", "shorter than a container header"},
      {"payload cut short", [] {
         // The first 20 payload bytes get a fresh header whose MD5 fits them, so only reading the
         // archive itself can fail.
         Container c;
         std::string bytes = c.Build();
         std::string payload = bytes.substr(512, 20);
         std::string header = "ClamAV-VDB:x:1:0:90:" + DigestHex(payload, kVdbMd5) + ":X:t:1";
         header.resize(512, ' ');
         return header + payload;
       }(), "damaged or cut short"},
      {"a folder inside", [] {
         // The '5' typeflag makes sub a directory entry.
         std::string tar = Tar({{"COPYING", "x"}, {"sub", "", '5'}});
         std::string header = "ClamAV-VDB:x:1:0:90:" + DigestHex(tar, kVdbMd5) + ":X:t:1";
         header.resize(512, ' ');
         return header + tar;
       }(), "other than plain files"},
      {"a member unlike its listing", [] {
         std::string tar;
         // The listing gives main.hdb a size of 6, and the member is the 6 bytes "a:b:c\n". Only
         // the listed digest disagrees.
         std::string info = "ClamAV-VDB:x:27410:1:90:X:X:t:1\nmain.hdb:6:" + std::string(64, '0') + "\n";
         tar = Tar({{"COPYING", "x"}, {"main.info", info}, {"main.hdb", "a:b:c\n"}});
         std::string header = "ClamAV-VDB:x:27410:1:90:" + DigestHex(tar, kVdbMd5) + ":X:t:1";
         header.resize(512, ' ');
         return header + tar;
       }(), "not the one the .info list names"},
  };
  for (const auto& test : cases) {
    TempFolder folder;
    const std::string output = folder.path() + "/sigs.vdb";
    // The message goes to standard error.
    const std::string input = folder.Write("main.cvd", test.bytes);
    ProgramResult result =
        RunProgram("/bin/sh", {"sh", "-c", "\"$0\" import \"$1\" \"$2\" 2>&1", VDBTOOL_PATH, output, input});
    EXPECT_EQ(result.status, 1) << test.what;
    EXPECT_NE(result.output.find(test.message), std::string::npos) << test.what << ": " << result.output;
    // A failed import must leave behind neither the database nor its .matcher file.
    EXPECT_FALSE(std::filesystem::exists(output)) << test.what;
    EXPECT_FALSE(std::filesystem::exists(output + ".matcher")) << test.what;
  }
}

TEST(ClamavImport, AFolderOfLooseFilesAndContainers) {
  TempFolder folder;
  std::filesystem::create_directory(folder.path() + "/db");
  const std::string db = folder.path() + "/db/";
  folder.Write("db/local.hdb", DigestHex(kEvil, kVdbMd5) + ":13:Local.Evil-1\n\n" +   // an empty line
                                   "zz:13:Local.Bad-1\n" + DigestHex(kEvil, kVdbMd5) + ":13:Name With Blanks\n");
  // Local.Bad-2 has a part with one literal byte, which is the third malformed line. Local.Bad-3
  // names target 99, which counts as an unknown target type.
  folder.Write("db/local.ndb", "Local.Hello-1:0:*:48454c4c4f\nLocal.Bad-2:0:*:4845*4f\nLocal.Bad-3:99:*:48454c4c4f\n");
  folder.Write("db/local.ign2", "# names\nMain.Old-1\n");
  folder.Write("db/freshclam.dat", "state");
  folder.Write("db/rules.yar", "rule x { condition: true }\n");
  folder.Write("db/7.cbc", "bytecode");
  // main.cvd at version 61 and main.cld at version 62 both hold the database main. Only the higher
  // version is taken.
  Container older;
  older.name = "main";
  older.version = 61;
  older.buildTime = 1700000000;
  older.databases = {{"main.hdb", DigestHex("old", kVdbMd5) + ":3:Main.Old-1\n" + DigestHex("x", kVdbMd5) + ":1:Main.X-1\n"}};
  folder.Write("db/main.cvd", older.Build());
  Container newer = older;
  newer.version = 62;
  newer.buildTime = 1710000000;  // 2024-03-09 16:00:00 UTC
  newer.gzip = false;
  // Main.Y-1 exists only in the newer build, so detecting "y" shows which one was taken.
  newer.databases[0].bytes += DigestHex("y", kVdbMd5) + ":1:Main.Y-1\n";
  folder.Write("db/main.cld", newer.Build());

  const std::string output = folder.path() + "/sigs.vdb";
  ProgramResult result = Vdbtool({"import", output, folder.path() + "/db"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("main.cvd: version 61 left out, version 62 of main is taken"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("local.hdb line 2: an empty line"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("local.hdb line 3: the hash is not"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("local.ndb line 2: the pattern has a part without two literal bytes"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("freshclam.dat: not a kind of signature file"), std::string::npos) << result.output;
  // The 3 MD5 signatures are Local.Evil-1, Main.X-1 and Main.Y-1. Main.Old-1 falls to local.ign2,
  // and the blank-named entry is dropped.
  EXPECT_EQ(ReportLines(result.output, "took "),
            (std::vector<std::string>{"took 1 body signatures (.ndb/.ndu)", "took 3 hash signatures (MD5)",
                                      "took 1 ignore entries (.ign/.ign2)"}))
      << result.output;
  EXPECT_EQ(ReportLines(result.output, "skipped "),
            (std::vector<std::string>{
                "skipped 1 body signatures for unknown target types (15 and above)",
                "skipped 1 bytecode signatures (.cbc)",
                "skipped 1 files of other kinds",
                "skipped 3 malformed lines",
                "skipped 1 names the database cannot hold (blanks, over 63 characters)",
                "skipped 1 rule files (.yar/.yara)",
                "skipped 1 signatures named in ignore lists",
            }))
      << result.output;
  ProgramResult listing = Vdbtool({"list", output});
  // The date and build come from the version-62 container. The 4 signatures equal the 3 MD5 plus
  // the 1 body signature taken.
  EXPECT_EQ(listing.output.substr(0, listing.output.find('\n')),
            "format 3, date 2024-03-09 16:00:00 UTC, build 62, 4 signatures");
  EXPECT_EQ(Detections(output, "y"), (std::vector<std::string>{"Main.Y-1"}));

  // An input that is not there ends the import before anything is written.
  std::filesystem::remove(output);
  EXPECT_EQ(Vdbtool({"import", output, db + "missing.hdb"}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace
