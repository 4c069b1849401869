/*
 * Checks EngineRef's reference counting and the process-wide current-engine slot. Copies,
 * assignments, moves and Reset move the count that count() reports. PublishEngine puts one
 * reference of its own in the slot, CurrentEngine hands out another, and ClearCurrentEngine drops
 * the slot's one. For engines from LoadFixtureEngine, the exit entry is called and the library
 * closed only when the last reference goes. The last test races two copying reader threads against
 * repeated publishing under engineMutex.
 */
#include "engine/engine_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/scan_e8.h"
#include "tests/common/wait_until.h"
#include "tests/engine/engine_test_util.h"

namespace {

// Engine objects that load nothing: their destruction is observable only
// through the fixture, so these tests count references.
TEST(EngineRef, CountsFollowCopiesAssignmentsAndDrops) {
  EngineRef empty;
  EngineRef emptyCopy(empty);
  EXPECT_FALSE(emptyCopy);
  EXPECT_EQ(emptyCopy.count(), 0);

  // Wrap starts the count at 1. The test never deletes engine itself and leaves it to the
  // references.
  auto* engine = new CScanE8;
  EngineRef first = EngineRef::Wrap(engine);
  EXPECT_EQ(first.get(), engine);
  EXPECT_EQ(first.count(), 1);
  {
    EngineRef second(first);
    EXPECT_EQ(second.get(), engine);
    EXPECT_EQ(first.count(), 2);
    EngineRef third;
    third = second;
    EXPECT_EQ(first.count(), 3);
    third = empty;  // assigning an empty reference drops the old one
    EXPECT_FALSE(third);
    EXPECT_EQ(first.count(), 2);
    // Assigning a reference to itself must keep the count at 2. The old engine may not be released
    // before the same engine is taken again.
    EngineRef& same = second;  // through a reference, as self-assignment happens
    second = same;
    EXPECT_EQ(first.count(), 2);
  }
  // Leaving the block drops second, and third is already empty, so the count goes from 2 back to
  // 1.
  EXPECT_EQ(first.count(), 1);
  EngineRef moved(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(moved.count(), 1);
  moved.Reset();
  moved.Reset();
  EXPECT_FALSE(moved);

  // A holder without an engine is freed without one.
  EngineRef none = EngineRef::Wrap(nullptr);
  // Wrap(nullptr) still makes a count of 1, even though the reference tests false.
  EXPECT_FALSE(none);
  EXPECT_EQ(none.count(), 1);
}

TEST(CurrentEngine, PublishGetAndClear) {
  EXPECT_FALSE(CurrentEngine());
  EngineRef engine = EngineRef::Wrap(new CScanE8);
  // The slot holds its own reference, so the count goes from 1 to 2.
  PublishEngine(engine);
  EXPECT_EQ(engine.count(), 2);
  {
    EngineRef current = CurrentEngine();
    EXPECT_EQ(current.get(), engine.get());
    EXPECT_EQ(engine.count(), 3);
  }
  PublishEngine(engine);  // publishing the current engine again changes nothing
  EXPECT_EQ(engine.count(), 2);
  ClearCurrentEngine();
  EXPECT_EQ(engine.count(), 1);
  EXPECT_FALSE(CurrentEngine());
  ClearCurrentEngine();
  EXPECT_FALSE(CurrentEngine());
  EXPECT_EQ(engine.count(), 1);
}

TEST(CurrentEngine, ReplacedEngineLivesUntilItsLastCopyIsDropped) {
  FixtureCalls oldCalls;
  FixtureCalls newCalls;
  std::string oldLibrary;
  {
    EngineRef old = EngineRef::Wrap(LoadFixtureEngine("fixture_table", false, &oldCalls));
    ASSERT_TRUE(old);
    // Setting instance to 0 marks the engine as initialised without calling InitEngine, so its
    // destruction calls the exit entry.
    old->instance = 0;
    oldLibrary = Narrow(old->loadedPath);
    PublishEngine(old);
    old.Reset();  // the run loop drops its own reference

    EngineRef copy = CurrentEngine();
    EngineRef replacement = EngineRef::Wrap(LoadFixtureEngine("fixture_table", false, &newCalls));
    ASSERT_TRUE(replacement);
    replacement->instance = 0;
    // Publishing the replacement drops the slot's reference to the old engine, which leaves copy
    // as its last owner.
    PublishEngine(replacement);
    replacement.Reset();

    // Only the copy keeps the old engine now.
    EXPECT_EQ(copy.count(), 1);
    EXPECT_EQ(oldCalls.exits, 0);
    EXPECT_TRUE(LibraryOpen(oldLibrary));
    EXPECT_EQ(copy->Entry<E8GetVersionFn>(kE8GetVersion)(), 0x06050000u);
  }
  // Dropping copy at the end of the block destroyed the old engine: one exit call, then its
  // library closed.
  EXPECT_EQ(oldCalls.exits, 1);
  EXPECT_FALSE(LibraryOpen(oldLibrary));

  EXPECT_EQ(newCalls.exits, 0);
  ClearCurrentEngine();
  EXPECT_EQ(newCalls.exits, 1);
}

TEST(CurrentEngine, ConcurrentCopiesNeverSeeADestroyedEngine) {
  constexpr int kMinimumPublishes = 300;
  constexpr int kMinimumCopies = 2000;
  FixtureCalls calls;
  std::atomic<bool> done{false};
  std::atomic<int> copies[2] = {0, 0};
  std::atomic<int> faults{0};

  auto reader = [&](int index) {
    while (!done.load()) {
      EngineRef engine = CurrentEngine();
      if (!engine) continue;
      // A destroyed engine has closed its library and is freed memory.
      auto getVersion = engine->Entry<E8GetVersionFn>(kE8GetVersion);
      // Any of these checks fails if the engine was destroyed while this reader still held a
      // reference to it.
      if (!engine->IsLoaded() || engine->instance != 0 || getVersion == nullptr ||
          getVersion() != 0x06050000u) {
        faults++;
      }
      EngineRef again(engine);
      copies[index]++;
    }
  };
  std::thread first(reader, 0);
  std::thread second(reader, 1);

  int published = 0;
  bool loadFailed = false;
  auto publish = [&] {
    // Loading, initialising and publishing all run under engineMutex. loadInPlace is true, so the
    // library file itself is opened and no copy is made.
    std::lock_guard<std::mutex> lock(engineMutex);
    CScanE8* loaded = LoadFixtureEngine("fixture_table", true, &calls);
    if (loaded == nullptr) {
      loadFailed = true;
      return;
    }
    EngineRef engine = EngineRef::Wrap(loaded);
    wchar_t* error = nullptr;
    EXPECT_TRUE(InitEngine(engine, &error, "{}"));
    FreeWide(&error);
    PublishEngine(engine);
    ++published;
  };
  // publish repeats until the publishes and both readers' copies reach their minimums, or it stops
  // as soon as a load fails.
  RepeatUntil(publish, [&] {
    return loadFailed || (published >= kMinimumPublishes && copies[0] >= kMinimumCopies &&
                          copies[1] >= kMinimumCopies);
  });
  done = true;
  first.join();
  second.join();
  // Both readers have joined, so clearing the slot drops the last engine. Each published engine
  // has then had one init and one exit.
  ClearCurrentEngine();

  EXPECT_GE(published, kMinimumPublishes);
  EXPECT_GE(copies[0], kMinimumCopies);
  EXPECT_GE(copies[1], kMinimumCopies);
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(calls.inits, published);
  EXPECT_EQ(calls.exits, published);
}

}  // namespace
