/*
 * Tests a process-wide store made by EnsureStore, whose address and process id are published in
 * the HalvexStore environment variable, and the event handles kept as one-byte slots inside it.
 * StoreWord and SlotValue read the store's header words and slot bytes directly. Adopting an
 * existing store is checked by rerunning one test of this binary in a fresh process for each case,
 * with the case name in HALVEX_TEST_ADOPTION_CASE. The event tests cover waits with and without
 * time-outs, set and reset, slot reuse when all slots are taken, waking across threads, closing
 * during a wait, and closing plain descriptors.
 */
#include "support/halvex.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Set in a process started by RunFreshProcess to the case it has to run.
constexpr char kAdoptionCaseVariable[] = "HALVEX_TEST_ADOPTION_CASE";

// By the event tests, a slot holds 4 for a clear auto-reset event, 2 more for manual reset and 1
// more while signalled. That gives 4 to 7 for live events and 0 once an event is closed.
uint8_t SlotValue(Handle handle) { return *static_cast<uint8_t*>(handle); }

// Copies eight bytes out of the store, so the offset need not be aligned for uint64_t.
uint64_t StoreWord(const void* store, size_t offset) {
  uint64_t word;
  memcpy(&word, static_cast<const uint8_t*>(store) + offset, sizeof word);
  return word;
}

// The expected value is the decimal process id, an underscore, and the store address in upper-case
// hex, as written by snprintf here.
std::string ExpectedVariable(const void* store) {
  char value[64];
  snprintf(value, sizeof value, "%u_%zX", static_cast<unsigned>(getpid()),
           reinterpret_cast<size_t>(store));
  return value;
}

// Runs one test of this binary in a new process image, where no store exists
// yet, with variable set to value. Returns the exit status, or -1 when the
// process did not exit normally.
int RunFreshProcess(const char* testName, const char* variable, const char* value) {
  // fork followed by execv gives a new image of this same binary, so statics and the store start
  // empty while the variable set in the child carries over.
  pid_t child = fork();
  if (child == 0) {
    setenv(variable, value, 1);
    std::string filter = std::string("--gtest_filter=") + testName;
    char* arguments[] = {const_cast<char*>("/proc/self/exe"), filter.data(),
                         const_cast<char*>("--gtest_brief=1"), nullptr};
    // Only the named test runs, with brief output. If execv fails, _exit ends the child without
    // running the parent's atexit handlers, and 127 reads as a failure.
    execv("/proc/self/exe", arguments);
    _exit(127);
  }
  int status = 0;
  // A failed fork and a child ended by a signal both give -1, which the caller's check for 0
  // treats as failure.
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HalvexStore, HeaderAndVariableDescribeTheStore) {
  void* store = EnsureStore();
  ASSERT_NE(store, nullptr);
  // EnsureStore returns the same store on every call, and the variable it sets must name this
  // process and this store.
  EXPECT_EQ(EnsureStore(), store);
  EXPECT_EQ(StoreWord(store, 0), kHalvexStoreSize);
  EXPECT_LT(StoreWord(store, 8), kHalvexSlotCount);
  uint64_t mutex = StoreWord(store, 32784);
  EXPECT_NE(mutex, 0u);
  EXPECT_EQ(StoreWord(store, 32792), mutex);
  const uint8_t* bytes = static_cast<const uint8_t*>(store);
  for (size_t offset = 32800; offset < kHalvexStoreSize; ++offset) {
    ASSERT_EQ(bytes[offset], 0) << "offset " << offset;
  }
  const char* variable = getenv("HalvexStore");
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(variable, ExpectedVariable(store));
}

TEST(HalvexStore, EventHandlesAreSlotAddresses) {
  Handle event = CreateEvent(false, false);
  ASSERT_NE(event, nullptr);
  // Slots start at byte 16 of the store, one byte each, so a handle's offset lies in [16, 16 +
  // kHalvexSlotCount).
  auto offset = static_cast<uint8_t*>(event) - static_cast<uint8_t*>(EnsureStore());
  EXPECT_GE(offset, 16);
  EXPECT_LT(offset, static_cast<ptrdiff_t>(16 + kHalvexSlotCount));
  CloseHandle(event);
}

// The HalvexStore value a fresh process finds, and whether it must adopt the
// store it names (a block the process prepared) or make its own.
struct AdoptionCase {
  const char* name;
  const char* format;  // filled with the process id and the prepared address
  // Added to the real process id, so 1 names a different process.
  int pidOffset;
  // True when EnsureStore must return the prepared block rather than make its own store.
  bool adopts;
};

// By these cases, a lower-case address and text after the hex digits are still accepted. A
// different process id, extra digits after the id, or a non-hex character before the address are
// refused.
const AdoptionCase kAdoptionCases[] = {
    {"own-lower-case", "%u_%zx", 0, true},
    {"own-with-trailing-text", "%u_%zXg12", 0, true},
    {"other-process", "%u_%zX", 1, false},
    {"longer-process-id", "%u7_%zX", 0, false},
    {"no-hex-digit", "%u_x%zX", 0, false},
};

// Runs in the fresh process only (see HalvexAdoption.EachValue).
TEST(HalvexFreshProcess, Adoption) {
  const char* caseName = getenv(kAdoptionCaseVariable);
  // In the normal test run the variable is unset and this test skips.
  if (caseName == nullptr) GTEST_SKIP() << "runs in a fresh process only";
  const AdoptionCase* adoption = nullptr;
  for (const AdoptionCase& candidate : kAdoptionCases) {
    if (strcmp(candidate.name, caseName) == 0) adoption = &candidate;
  }
  ASSERT_NE(adoption, nullptr) << caseName;

  // static keeps the block alive, and alignas keeps it 8-byte aligned like a store. Only its first
  // word, the size, is set, which matches the first header word checked earlier.
  alignas(8) static uint8_t prepared[kHalvexStoreSize];
  uint64_t size = kHalvexStoreSize;
  memcpy(prepared, &size, sizeof size);
  char value[96];
  unsigned pid = static_cast<unsigned>(getpid()) + adoption->pidOffset;
  snprintf(value, sizeof value, adoption->format, pid, reinterpret_cast<size_t>(prepared));
  // The variable must be set before EnsureStore is first called in this process.
  setenv("HalvexStore", value, 1);

  void* store = EnsureStore();
  if (adoption->adopts) {
    EXPECT_EQ(store, prepared);
    // When adopted, the variable is left as it was. Otherwise EnsureStore replaces it with one
    // naming the new store.
    EXPECT_STREQ(getenv("HalvexStore"), value);
  } else {
    EXPECT_NE(store, prepared);
    EXPECT_EQ(StoreWord(store, 0), kHalvexStoreSize);
    EXPECT_EQ(getenv("HalvexStore"), ExpectedVariable(store));
  }
}

TEST(HalvexAdoption, EachValue) {
  for (const AdoptionCase& adoption : kAdoptionCases) {
    // Each case needs its own process, because EnsureStore keeps returning the first store it
    // settles on.
    int status =
        RunFreshProcess("HalvexFreshProcess.Adoption", kAdoptionCaseVariable, adoption.name);
    EXPECT_EQ(status, 0) << adoption.name;
  }
}

TEST(HalvexEvent, WaitWithoutTimeOut) {
  struct Case {
    bool manualReset;
    bool signalled;
    uint8_t slot;
    uint32_t firstWait;
    uint32_t secondWait;
  };
  // A successful wait consumes an auto-reset event, so its second wait times out, while a
  // manual-reset event stays signalled. A time-out of 0 only tests the current state.
  const Case cases[] = {
      {false, false, 4, kWaitTimeout, kWaitTimeout},
      {false, true, 5, kWaitSignalled, kWaitTimeout},  // consumed by the first wait
      {true, false, 6, kWaitTimeout, kWaitTimeout},
      {true, true, 7, kWaitSignalled, kWaitSignalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manualReset << " signalled " << c.signalled);
    Handle event = CreateEvent(c.manualReset, c.signalled);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(SlotValue(event), c.slot);
    EXPECT_EQ(Wait(event, 0), c.firstWait);
    EXPECT_EQ(Wait(event, 0), c.secondWait);
    CloseHandle(event);
  }
}

TEST(HalvexEvent, SetAndReset) {
  for (bool manualReset : {false, true}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    Handle event = CreateEvent(manualReset, false);
    ASSERT_NE(event, nullptr);
    // The slot value of the clear state, 4 or 6. While signalled, 1 is added to it.
    uint8_t clear = manualReset ? 6 : 4;

    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(SlotValue(event), clear | 1);
    EXPECT_TRUE(SetEvent(event));  // already signalled
    EXPECT_EQ(SlotValue(event), clear | 1);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(SlotValue(event), clear);
    EXPECT_TRUE(ResetEvent(event));  // already clear
    EXPECT_EQ(Wait(event, 0), kWaitTimeout);

    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(Wait(event, 0), kWaitSignalled);
    // Only the auto-reset event is cleared by the wait that found it signalled.
    EXPECT_EQ(Wait(event, 0), manualReset ? kWaitSignalled : kWaitTimeout);
    CloseHandle(event);
  }
}

TEST(HalvexEvent, ValuesThatAreNoEventInUse) {
  int onTheStack = 0;
  // A closed slot and an address outside the store must both be refused by every call, without
  // blocking even for the 50 ms time-out.
  Handle closed = CreateEvent(true, true);
  ASSERT_NE(closed, nullptr);
  CloseHandle(closed);
  EXPECT_EQ(SlotValue(closed), 0);

  for (Handle handle : {static_cast<Handle>(&onTheStack), closed}) {
    EXPECT_EQ(Wait(handle, 0), kWaitFailed);
    EXPECT_EQ(Wait(handle, 50), kWaitFailed);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_FALSE(ResetEvent(handle));
  }
  // The stack variable was not written, so calls on an address that is not a slot leave its memory
  // untouched.
  EXPECT_EQ(onTheStack, 0);
}

TEST(HalvexEvent, ShortTimeOutEnds) {
  Handle event = CreateEvent(false, false);
  ASSERT_NE(event, nullptr);
  // A 30 ms wait must return kWaitTimeout instead of blocking.
  EXPECT_EQ(Wait(event, 30), kWaitTimeout);
  CloseHandle(event);
}

TEST(HalvexEvent, SetFromAnotherThreadWakesTheWaiter) {
  Handle event = CreateEvent(false, false);
  ASSERT_NE(event, nullptr);
  std::thread setter([event] { SetEvent(event); });
  // The 60-second bound only keeps a broken wake-up from hanging the test, and the wait itself
  // must succeed.
  EXPECT_EQ(Wait(event, 60000), kWaitSignalled);
  setter.join();
  // The auto-reset wait that woke cleared the slot back to 4.
  EXPECT_EQ(SlotValue(event), 4);
  CloseHandle(event);
}

// True once the thread is blocked in the kernel (its state in /proc is 'S').
bool ThreadIsSleeping(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold ')' or spaces, so the state letter is taken
  // two characters after the last ')'.
  size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST(HalvexEvent, ClosingTheSlotEndsAWait) {
  Handle event = CreateEvent(true, false);
  ASSERT_NE(event, nullptr);
  std::atomic<pid_t> waiterThread{0};
  std::atomic<uint32_t> result{1};
  std::thread waiter([&] {
    waiterThread = static_cast<pid_t>(syscall(SYS_gettid));
    // Manual reset with no time-out, so only closing the slot can end this wait.
    result = Wait(event, kWaitForever);
  });
  // Once the waiter sleeps it has looked at the slot at least once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until the waiter sleeps in the kernel or 60 seconds pass, so CloseHandle comes after the
  // wait has started.
  while ((waiterThread == 0 || !ThreadIsSleeping(waiterThread)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CloseHandle(event);
  waiter.join();
  // A wait ended by closing its slot reports kWaitSignalled.
  EXPECT_EQ(result, kWaitSignalled);
}

TEST(HalvexEvent, AllocationWrapsAroundAndEndsWhenFull) {
  std::vector<Handle> events;
  // Asks for one more event than there are slots. Creation returns null once no slot is free, so
  // the count has only an upper bound.
  for (size_t i = 0; i <= kHalvexSlotCount; ++i) {
    Handle event = CreateEvent(false, false);
    if (event == nullptr) break;
    events.push_back(event);
  }
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), kHalvexSlotCount);
  // With every slot taken, creation fails.
  EXPECT_EQ(CreateEvent(true, true), nullptr);

  Handle freed = events[events.size() / 2];
  CloseHandle(freed);
  // The freed slot is the only free one, so the next event must reuse it. The value 7 shows manual
  // reset and signalled.
  Handle reused = CreateEvent(true, true);
  EXPECT_EQ(reused, freed);
  EXPECT_EQ(SlotValue(reused), 7);
  events[events.size() / 2] = reused;
  for (Handle event : events) CloseHandle(event);
  // After all events are closed, creation succeeds again by wrapping back around the slot range.
  Handle again = CreateEvent(false, false);
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
}

TEST(HalvexClose, DescriptorsAndNoHandle) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // DescriptorHandle wraps a file descriptor, and CloseHandle closes it, so fcntl then fails with
  // EBADF.
  CloseHandle(DescriptorHandle(fds[0]));
  errno = 0;
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  // 0 and -1 stand for no handle: descriptor 0 stays as it was.
  int stdinBefore = fcntl(0, F_GETFD);
  CloseHandle(nullptr);
  CloseHandle(DescriptorHandle(-1));
  EXPECT_EQ(fcntl(0, F_GETFD), stdinBefore);
  // The write end was never passed to CloseHandle, so it must still be open.
  EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
  close(fds[1]);
}

}  // namespace
