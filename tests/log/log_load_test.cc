#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "log/log_channel.h"
#include "tests/common/run_program.h"
#include "tests/common/sanitizer_build.h"
#include "tests/log/log_test_util.h"

namespace {

constexpr int kThreads = 8;
// ThreadSanitizer makes every write many times slower; it still sees every
// interleaving that matters with a tenth of the lines.
#if defined(SENTAUR_TEST_TSAN)
constexpr int kLinesPerThread = 10000;
#else
constexpr int kLinesPerThread = 100000;
#endif
constexpr uint64_t kRotateSize = 64 * 1024;
// "[dd.mm.yyyy hh:mm:ss][XXXX] "
constexpr size_t kPrefixLength = 28;

// A clock that moves a minute on each reading, so the 100 rotated names of
// a day never run out while several hundred files are made.
std::atomic<int64_t> g_ticks{0};
void MinuteClock(timeval* now) {
  now->tv_sec = static_cast<time_t>(UtcSeconds(2024, 1, 1, 0, 0, 0) + g_ticks.fetch_add(1) * 60);
  now->tv_usec = 0;
}

// The message of line n of thread t; its length varies with n.
std::string Message(int thread, int line) {
  char head[40];
  snprintf(head, sizeof(head), "thread %d line %06d ", thread, line);
  return head + std::string(20 + line % 17, static_cast<char>('a' + thread));
}

// Files of the folder in the order they were written: the rotated names
// sort by date and counter, the live file comes last.
std::vector<std::string> FilesInWriteOrder(const std::string& folder, const std::string& live) {
  std::vector<std::string> rotated;
  DIR* dir = opendir(folder.c_str());
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind(live + ".", 0) == 0) rotated.push_back(name);
  }
  closedir(dir);
  std::sort(rotated.begin(), rotated.end());
  rotated.push_back(live);
  return rotated;
}

TEST(LogLoadTest, ConcurrentWritersWithRotationLoseAndTearNoLine) {
  TempFolder folder;
  setenv("TZ", "UTC0", 1);
  tzset();
  SetLogClock(MinuteClock);
  std::string path = folder.path() + "/load.log";
  CLogChannel channel;
  channel.Setup(0x0FFF, LOGF_ROTATE | LOGF_THREAD_ID, path.c_str(), kRotateSize, nullptr, 1);

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&channel, t] {
      for (int n = 0; n < kLinesPerThread; ++n) Log(channel, LOG_INFO, "%s", Message(t, n).c_str());
    });
  }
  for (std::thread& writer : writers) writer.join();
  SetLogClock(nullptr);

  std::vector<int> next(kThreads, 0);
  size_t files = 0;
  for (const std::string& name : FilesInWriteOrder(folder.path(), "load.log")) {
    std::string content = ReadFile(folder.path() + "/" + name);
    ++files;
    ASSERT_TRUE(content.empty() || content.back() == '\n') << name << " ends inside a line";
    size_t start = 0;
    for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = content.substr(start, end - start);
      int t = -1;
      int n = -1;
      ASSERT_GT(line.size(), kPrefixLength) << name << ": " << line;
      ASSERT_EQ(sscanf(line.c_str() + kPrefixLength, "thread %d line %d", &t, &n), 2) << name << ": " << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(n, next[t]) << "thread " << t << " out of order or lost in " << name;
      ASSERT_EQ(line.substr(kPrefixLength), Message(t, n)) << name;
      ASSERT_EQ(line[0], '[');
      ASSERT_EQ(line.substr(21, 1) + line.substr(26, 2), "[] ") << line;
      ++next[t];
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesPerThread) << "thread " << t;
  // At least 69 bytes a line: the file was rotated many times over.
  EXPECT_GT(files, 50u);
}

}  // namespace
