// The database builder run as a whole program: a source with both kinds of
// signature becomes a database and its stored matcher; a bad source leaves
// the files it would replace alone; the listing shows what was built.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/run_program.h"

namespace {

// Two body signatures and one hash, so the database is format 2 and the listing shows three
// signatures.
const char kSource[] =
    "# a source with both kinds\n"
    "date 2025-02-03\n"
    "time 04:05:06\n"
    "build 9\n"
    "\n"
    "Marker body * 6e6565646c65\n"
    "Header body 0 4d5a\n"
    "Abc hash 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n";

// The program path is also passed as the first argument, so the tool sees a usual argument vector
// with its own arguments from position 1.
ProgramResult Vdbtool(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {VDBTOOL_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunProgram(VDBTOOL_PATH, all);
}

// A build writes the database and a matcher beside it under the same name plus ".matcher". No
// ".tmp" file may remain after success.
TEST(Vdbtool, BuildsADatabaseWithItsMatcherAndListsIt) {
  TempFolder folder;
  const std::string source = folder.Write("sigs.txt", kSource);
  const std::string output = folder.path() + "/sigs.vdb";
  ASSERT_EQ(Vdbtool({"build", source, output}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(output + ".matcher"));
  EXPECT_FALSE(std::filesystem::exists(output + ".tmp"));

  ProgramResult listing = Vdbtool({"list", output});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.output,
            "format 2, date 2025-02-03 04:05:06 UTC, build 9, 3 signatures\n"
            "Marker body * 6e6565646c65\n"
            "Header body 0 4d5a\n"
            "Abc hash 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            "matcher: stored, made for this database\n");

  // A matcher left from another build is named as refused.
  const std::string oldMatcher = ReadFile(output + ".matcher");
  // Replaces the 7 characters of "build 9" with "build 10" and rebuilds. Once the old matcher is
  // put back, it belongs to a different build than the database.
  folder.Write("sigs.txt", std::string(kSource).replace(std::string(kSource).find("build 9"), 7, "build 10"));
  ASSERT_EQ(Vdbtool({"build", source, output}).status, 0);
  folder.Write("sigs.vdb.matcher", oldMatcher);
  EXPECT_NE(Vdbtool({"list", output}).output.find("matcher: stored, refused"), std::string::npos);
  std::filesystem::remove(output + ".matcher");
  // Without a matcher file, the listing reports none instead of failing.
  EXPECT_NE(Vdbtool({"list", output}).output.find("matcher: none\n"), std::string::npos);
}

TEST(Vdbtool, FailuresKeepTheOldFiles) {
  TempFolder folder;
  const std::string output = folder.path() + "/sigs.vdb";
  ASSERT_EQ(Vdbtool({"build", folder.Write("good.txt", kSource), output}).status, 0);
  const std::string database = ReadFile(output);
  const std::string matcher = ReadFile(output + ".matcher");

  const struct {
    const char* what;
    std::vector<std::string> arguments;
  } cases[] = {
      {"a bad line", {"build", folder.Write("bad.txt", std::string(kSource) + "Bad body * 4d5\n"), output}},
      {"no date", {"build", folder.Write("nodate.txt", "time 00:00:00\nbuild 1\n"), output}},
      {"a missing source", {"build", folder.path() + "/missing.txt", output}},
      {"an output folder that does not exist", {"build", folder.path() + "/good.txt", folder.path() + "/no/sigs.vdb"}},
      {"no command", {folder.path() + "/good.txt", output}},
      {"listing no database", {"list", folder.path() + "/good.txt"}},
  };
  // Every failure must exit with status 1 and leave the earlier database and matcher unchanged
  // byte for byte.
  for (const auto& test : cases) {
    EXPECT_EQ(Vdbtool(test.arguments).status, 1) << test.what;
    EXPECT_EQ(ReadFile(output), database) << test.what;
    EXPECT_EQ(ReadFile(output + ".matcher"), matcher) << test.what;
  }
  // Exactly five entries remain: good.txt, bad.txt, nodate.txt, sigs.vdb and sigs.vdb.matcher. A
  // leftover temporary file would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 5) << "no temporary file left";
}

}  // namespace
