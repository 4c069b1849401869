/*
 * Tests CScanE8's entry table, InitEngine and engine destruction against fixture libraries, each
 * built to export a different table or set of names. Load already binds a first pass of named
 * entries and fails without a reason if one is missing. BindTable then either copies the exported
 * E8_Functions table, clipped to kE8TableBytes, or looks up the remaining names. InitEngine calls
 * the initialisation entry with the settings text and sets instance to 0. Destruction calls the
 * exit entry only when instance is 0, not while it is still -1, and then closes the library. The
 * last test runs the staged reference engine through Load, BindTable and InitEngine in that order.
 */
#include "engine/scan_e8.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_info.h"
#include "tests/engine/engine_test_util.h"

namespace {

// The offsets of every entry the fixtures fill, named or not.
constexpr size_t kNamedOffsets[] = {
    kE8Init,           kE8Exit,      kE8SigQAInit,     kE8SigQAExit,      kE8SigQAUpdate,
    kE8Scan,           kE8ScanBufferForKnownHeaders,   kE8IsMzPEOrArchive, kE8GetVersion,
    kE8GetVdbInfo,     kE8CheckVdbUpdate,              kE8ReloadVdb,      kE8AbortScan,
    kE8DetectFileType, kE8SigQAFlush,
};

// Looks up the symbol that E8EntryName gives for an offset, so a bound table can be compared with
// what dlsym finds.
void* Exported(CScanE8* engine, size_t offset) { return dlsym(engine->handle, E8EntryName(offset)); }

TEST(BindTable, ExportedTableIsCopiedUpTo336Bytes) {
  // sizeWord is what word 0 of the bound table must hold, and filledBytes is how far the exported
  // table is copied. The long fixture declares 1000 bytes but only 336 are copied. The short
  // fixture's 200 bytes leave the rest of the table zero.
  const struct {
    const char* fixture;
    uint64_t sizeWord;
    size_t filledBytes;
  } cases[] = {
      {"fixture_table", 336, 336},
      {"fixture_short", 200, 200},
      {"fixture_long", 1000, 336},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.fixture);
    CScanE8 engine;
    engine.SetFolder(Wide(ENGINE_FIXTURE_DIR).c_str());
    engine.SetFileName(FixtureFile(test.fixture).c_str());
    ASSERT_TRUE(engine.Load()) << Narrow(engine.lastError);
    const auto* exported = static_cast<const uint64_t*>(dlsym(engine.handle, "E8_Functions"));
    ASSERT_NE(exported, nullptr);

    // Word 0 keeps the size the library declared, not the clipped size, so fixture_long still
    // shows 1000.
    EXPECT_EQ(engine.table.words[0], test.sizeWord);
    // Starts at 8 to skip the size word. For example, offset 200 in fixture_short lies past
    // filledBytes and must read 0.
    for (size_t offset = 8; offset < kE8TableBytes; offset += 8) {
      uint64_t expected = offset < test.filledBytes ? exported[offset / 8] : 0;
      EXPECT_EQ(engine.table.words[offset / 8], expected) << "offset " << offset;
    }
    // The second pass copies the same bytes again.
    E8Table first = engine.table;
    EXPECT_TRUE(engine.BindTable());
    EXPECT_EQ(memcmp(&first, &engine.table, sizeof first), 0);
    EXPECT_EQ(Narrow(engine.lastError), "");
  }
}

TEST(BindTable, NamedEntriesAreLookedUpInBothPasses) {
  CScanE8 engine;
  engine.SetFolder(Wide(ENGINE_FIXTURE_DIR).c_str());
  engine.SetFileName(FixtureFile("fixture_named").c_str());
  ASSERT_TRUE(engine.Load()) << Narrow(engine.lastError);

  // The first pass binds its required and optional names only.
  const size_t firstPass[] = {kE8Init,       kE8Exit,      kE8Scan,       kE8GetVersion,
                              kE8GetVdbInfo, kE8AbortScan, kE8ReloadVdb,  kE8SigQAInit,
                              kE8SigQAExit,  kE8SigQAFlush, kE8SigQAUpdate, kE8DetectFileType};
  for (size_t offset : firstPass) EXPECT_EQ(engine.table.Entry(offset), Exported(&engine, offset)) << offset;
  // kE8IsMzPEOrArchive is not among the first-pass names, so it stays null until BindTable. Word 0
  // stays 0 because no table was copied.
  EXPECT_EQ(engine.table.Entry(kE8IsMzPEOrArchive), nullptr);
  EXPECT_EQ(engine.table.words[0], 0u);

  ASSERT_TRUE(engine.BindTable());
  for (size_t offset : kNamedOffsets) {
    EXPECT_NE(engine.table.Entry(offset), nullptr) << offset;
    EXPECT_EQ(engine.table.Entry(offset), Exported(&engine, offset)) << offset;
  }
  // Entries without a name stay empty: there is no initialisation entry.
  EXPECT_EQ(engine.table.Entry(kE8InitWithSettings), nullptr);
  EXPECT_EQ(engine.table.Entry(kE8GetSigQAConfiguration), nullptr);
}

TEST(BindTable, MissingFirstPassNameFailsLoadWithoutReason) {
  CScanE8 engine;
  engine.SetFolder(Wide(ENGINE_FIXTURE_DIR).c_str());
  engine.SetFileName(FixtureFile("fixture_no_first").c_str());
  // A missing first-pass name makes Load itself fail and leaves lastError empty.
  EXPECT_FALSE(engine.Load());
  EXPECT_EQ(Narrow(engine.lastError), "");
}

TEST(BindTable, MissingSecondPassNameFailsBindTable) {
  CScanE8 engine;
  engine.SetFolder(Wide(ENGINE_FIXTURE_DIR).c_str());
  engine.SetFileName(FixtureFile("fixture_no_second").c_str());
  ASSERT_TRUE(engine.Load()) << Narrow(engine.lastError);
  EXPECT_FALSE(engine.BindTable());
  // Load succeeded here, so only the second pass fails, with this fixed message. The first pass's
  // entries stay bound.
  EXPECT_EQ(Narrow(engine.lastError), "can't load function pointer");
  // What the first pass found is kept.
  EXPECT_EQ(engine.table.Entry(kE8ReloadVdb), Exported(&engine, kE8ReloadVdb));
}

TEST(BindTable, SecondPassNeedsALoadedLibrary) {
  CScanE8 engine;
  // A default-constructed engine has loaded no library, and BindTable fails on it.
  EXPECT_FALSE(engine.BindTable());
}

TEST(InitEngine, EmptyReferenceIsInvalid) {
  wchar_t* error = nullptr;
  EXPECT_FALSE(InitEngine(EngineRef(), &error, "{}"));
  // An empty reference is refused before anything is called, and the message is written to error.
  EXPECT_EQ(Narrow(error), "invalid module handle");
  FreeWide(&error);
}

TEST(InitEngine, SuccessPassesTheSettingsAndSetsTheInstance) {
  FixtureCalls calls;
  {
    EngineRef engine = EngineRef::Wrap(LoadFixtureEngine("fixture_table", false, &calls));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->instance, -1);
    // error starts as the shared empty text rather than null. The other tests pass null, so
    // InitEngine is given both forms.
    wchar_t* error = SharedEmptyWide();
    ASSERT_TRUE(InitEngine(engine, &error, "{\"vdb\":\"/x/e7sigs.vdb\"}"));
    EXPECT_EQ(engine->instance, 0);
    EXPECT_EQ(Narrow(error), "");
    EXPECT_EQ(calls.inits, 1);
    EXPECT_EQ(calls.initReserved, 0);
    // The settings text reaches the initialisation entry as given, and the reserved argument is 0.
    EXPECT_STREQ(calls.settings, "{\"vdb\":\"/x/e7sigs.vdb\"}");
    FreeWide(&error);
  }
  // Dropping the only reference of an initialised engine calls exit once, with instance 0 and mode
  // 1.
  EXPECT_EQ(calls.exits, 1);
  EXPECT_EQ(calls.exitInstance, 0);
  EXPECT_EQ(calls.exitMode, 1);
}

TEST(InitEngine, FailureCodeIsReportedAndNoExitFollows) {
  FixtureCalls calls;
  std::string loaded;
  {
    EngineRef engine = EngineRef::Wrap(LoadFixtureEngine("fixture_init7", false, &calls));
    ASSERT_TRUE(engine);
    loaded = Narrow(engine->loadedPath);
    wchar_t* error = nullptr;
    EXPECT_FALSE(InitEngine(engine, &error, "{}"));
    // The code returned by the initialisation entry, 7 here, appears in both error and lastError.
    EXPECT_EQ(Narrow(error), "can't init E8 (7)");
    EXPECT_EQ(Narrow(engine->lastError), "can't init E8 (7)");
    EXPECT_EQ(engine->instance, -1);
    FreeWide(&error);
  }
  EXPECT_EQ(calls.inits, 1);
  // instance stayed -1, so destruction skipped exit but still closed the library.
  EXPECT_EQ(calls.exits, 0);
  EXPECT_FALSE(LibraryOpen(loaded));
}

TEST(InitEngine, TableWithoutInitialisationEntryFails) {
  FixtureCalls calls;
  {
    EngineRef engine = EngineRef::Wrap(LoadFixtureEngine("fixture_named", false, &calls));
    ASSERT_TRUE(engine);
    wchar_t* error = nullptr;
    EXPECT_FALSE(InitEngine(engine, &error, "{}"));
    EXPECT_EQ(Narrow(error), "can't init E8: no initialisation entry");
    EXPECT_EQ(Narrow(engine->lastError), "can't init E8: no initialisation entry");
    EXPECT_EQ(engine->instance, -1);
    FreeWide(&error);
  }
  // With no initialisation entry InitEngine fails before calling anything, so the fixture counts
  // neither inits nor exits.
  EXPECT_EQ(calls.inits, 0);
  EXPECT_EQ(calls.exits, 0);
}

TEST(EngineDestruction, ExitOnlyForAnInitialisedEngineThenLibraryClosed) {
  for (bool initialise : {false, true}) {
    SCOPED_TRACE(initialise ? "initialised" : "loaded only");
    FixtureCalls calls;
    CScanE8* engine = LoadFixtureEngine("fixture_table", false, &calls);
    ASSERT_NE(engine, nullptr);
    std::string loaded = Narrow(engine->loadedPath);
    // Setting instance to 0 stands for a successful InitEngine and decides whether delete calls
    // the exit entry.
    if (initialise) engine->instance = 0;
    EXPECT_TRUE(LibraryOpen(loaded));
    delete engine;
    EXPECT_EQ(calls.exits, initialise ? 1 : 0);
    EXPECT_FALSE(LibraryOpen(loaded));
  }
}

TEST(EngineDestruction, ExitHookReachesSigQAExitWithTheInstance) {
  FixtureCalls calls;
  CScanE8* engine = LoadFixtureEngine("fixture_table", false, &calls);
  ASSERT_NE(engine, nullptr);
  CQvModule* module = engine;
  // The call goes through the base-class pointer and reaches the engine's override, which passes
  // reason 5 to SigQAExit.
  EXPECT_TRUE(module->ExitHook(5));
  EXPECT_EQ(calls.sigQAExits, 1);
  EXPECT_EQ(calls.sigQAExitReason, 5u);
  delete module;  // through the base: the engine's destructor still runs
  // ExitHook does not change instance, so the later delete calls no exit.
  EXPECT_EQ(calls.exits, 0);
}

TEST(EngineDestruction, FlushEntryTakesTheShutdownArguments) {
  FixtureCalls calls;
  CScanE8* engine = LoadFixtureEngine("fixture_table", false, &calls);
  ASSERT_NE(engine, nullptr);
  auto flush = engine->Entry<E8SigQAFlushFn>(kE8SigQAFlush);
  ASSERT_NE(flush, nullptr);
  // The fixture records the reason and the timeout the flush entry was called with.
  flush(0, 11, 120000);
  EXPECT_EQ(calls.flushes, 1);
  EXPECT_EQ(calls.flushReason, 11u);
  EXPECT_EQ(calls.flushTimeout, 120000u);
  delete engine;
}

// The staged reference engine, loaded the way the service loads it.
TEST(ReferenceEngine, LoadsBindsAndReportsItsDatabase) {
  std::string stage = std::string(SENTAUR_STAGE_DIR) + "/quorvae7/";
  // The database is tried both by an explicit vdb path and with empty settings.
  for (const std::string& settings : {"{\"vdb\":\"" + stage + "e7sigs.vdb\"}", std::string("{}")}) {
    SCOPED_TRACE(settings);
    auto* engine = new CScanE8;
    engine->SetFolder(Wide(stage).c_str());
    engine->SetFileName(kEngineLibraryName);
    ASSERT_TRUE(engine->Load()) << Narrow(engine->lastError);
    ASSERT_TRUE(engine->BindTable()) << Narrow(engine->lastError);
    // The engine is wrapped only after Load and BindTable have both succeeded.
    EngineRef ref = EngineRef::Wrap(engine);

    wchar_t* error = nullptr;
    ASSERT_TRUE(InitEngine(ref, &error, settings.c_str())) << Narrow(error);
    FreeWide(&error);
    char version[kEngineVersionTextSize];
    // FormatEngineVersion reads the version through the entry and writes its text into the
    // kEngineVersionTextSize buffer.
    FormatEngineVersion(ref->Entry<E8GetVersionFn>(kE8GetVersion), version);
    EXPECT_STREQ(version, "1.02");
    char vdb[kVdbInfoTextSize];
    // FormatVdbInfo fills vdb from the database-info entry and returns true when it succeeds.
    EXPECT_TRUE(FormatVdbInfo(ref->Entry<E8GetVdbInfoFn>(kE8GetVdbInfo), vdb));
    EXPECT_STREQ(vdb, "VDB: 15.01.2025 08:30:00 (Build: 42)");
    EXPECT_NE(ref->Entry<E8SigQAFlushFn>(kE8SigQAFlush), nullptr);
  }
}

}  // namespace
