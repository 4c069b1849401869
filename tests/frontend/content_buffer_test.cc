// Request content: memory up to the limit, then an unnamed temporary file
// mapped for the scan; the process figures; a folder that cannot take it.
#include "frontend/content_buffer.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <string>

#include "tests/common/run_program.h"

namespace {

size_t Entries(const std::string& folder) {
  size_t count = 0;
  DIR* dir = opendir(folder.c_str());
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

TEST(ContentBufferTest, MemoryUpToTheLimitThenAnUnnamedFile) {
  TempFolder folder;
  const uint64_t memoryBefore = ContentBuffer::MemoryBytes();
  const uint64_t filesBefore = ContentBuffer::FileBytes();
  std::string expected;
  {
    ContentBuffer buffer(folder.path(), 16);
    for (const char* piece : {"0123456789", "abcdef"}) {
      ASSERT_TRUE(buffer.Append(piece));
      expected += piece;
    }
    EXPECT_FALSE(buffer.inFile());  // exactly the limit stays in memory
    EXPECT_EQ(ContentBuffer::MemoryBytes() - memoryBefore, 16u);
    ASSERT_TRUE(buffer.Append("X"));
    ASSERT_TRUE(buffer.Append(std::string(5000, 'y')));
    expected += "X" + std::string(5000, 'y');
    EXPECT_TRUE(buffer.inFile());
    EXPECT_EQ(ContentBuffer::MemoryBytes(), memoryBefore);
    EXPECT_EQ(ContentBuffer::FileBytes() - filesBefore, expected.size());
    EXPECT_EQ(Entries(folder.path()), 0u);  // the file has no name
    std::string_view view;
    ASSERT_TRUE(buffer.View(&view));
    EXPECT_EQ(view, expected);
    EXPECT_EQ(buffer.size(), expected.size());
  }
  EXPECT_EQ(ContentBuffer::MemoryBytes(), memoryBefore);
  EXPECT_EQ(ContentBuffer::FileBytes(), filesBefore);
}

// A large request's content goes into the block a finished one left, so it
// is neither copied as it grows nor written into fresh pages; small content
// takes no block.
TEST(ContentBufferTest, LargeContentReusesTheBlockOfAFinishedRequest) {
  TempFolder folder;
  const std::string piece(48 * 1024, 'p');
  const char* first = nullptr;
  {
    ContentBuffer buffer(folder.path());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(buffer.Append(piece));
    std::string_view content;
    ASSERT_TRUE(buffer.View(&content));
    EXPECT_EQ(content, piece + piece + piece + piece);
    first = content.data();
  }
  ContentBuffer small(folder.path());
  ASSERT_TRUE(small.Append("small"));
  ContentBuffer buffer(folder.path());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(buffer.Append(piece));
  std::string_view content;
  ASSERT_TRUE(buffer.View(&content));
  EXPECT_EQ(content.data(), first);
  EXPECT_EQ(content.size(), 20 * piece.size());
  EXPECT_EQ(content.find_first_not_of('p'), std::string_view::npos);
}

TEST(ContentBufferTest, AFolderThatCannotTakeTheFileFailsWithItsReason) {
  TempFolder folder;
  const std::string notAFolder = folder.Write("file", "x");
  const uint64_t memoryBefore = ContentBuffer::MemoryBytes();
  ContentBuffer buffer(notAFolder, 4);
  ASSERT_TRUE(buffer.Append("abcd"));
  EXPECT_FALSE(buffer.Append("e"));
  EXPECT_EQ(buffer.error(), "cannot make a temporary file in " + notAFolder + ": Not a directory");
  EXPECT_FALSE(buffer.Append("f"));  // stays failed
  std::string_view view;
  EXPECT_FALSE(buffer.View(&view));
  EXPECT_EQ(ContentBuffer::MemoryBytes(), memoryBefore);  // what it held is released
}

}  // namespace
