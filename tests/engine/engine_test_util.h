// Helpers shared by the engine host's tests: wide texts, the fixture
// libraries (tests/engine/fixtures) and engine objects loaded from them.
#ifndef SENTAUR_TESTS_ENGINE_ENGINE_TEST_UTIL_H_
#define SENTAUR_TESTS_ENGINE_ENGINE_TEST_UTIL_H_

#include <dlfcn.h>

#include <string>

#include "engine/scan_e8.h"
#include "support/text.h"
#include "tests/engine/fixtures/fixture_calls.h"

inline std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size() + 1, L'\0');
  wide.resize(Utf8ToWide(wide.data(), wide.size(), text.c_str()));
  return wide;
}

inline std::string Narrow(const wchar_t* wide) {
  std::string text(4 * wcslen(wide) + 1, '\0');
  text.resize(WideToUtf8(text.data(), text.size(), wide));
  return text;
}

// The file name of a fixture library, e.g. "libfixture_table.so".
inline std::wstring FixtureFile(const char* fixture) { return Wide(std::string("lib") + fixture + ".so"); }

// A new engine object for a fixture library in its build folder.
inline CScanE8* NewFixtureEngine(const char* fixture, bool loadInPlace) {
  auto* engine = new CScanE8;
  engine->SetFolder(Wide(ENGINE_FIXTURE_DIR).c_str());
  engine->SetFileName(FixtureFile(fixture).c_str());
  engine->loadInPlace = loadInPlace;
  return engine;
}

// Hands calls to the fixture library the engine has loaded.
inline bool WatchFixture(CScanE8* engine, FixtureCalls* calls) {
  auto watch = reinterpret_cast<FixtureWatchFn>(dlsym(engine->handle, "FixtureWatch"));
  if (watch == nullptr) return false;
  watch(calls);
  return true;
}

// A fixture engine loaded, bound and watched; null (and the object deleted)
// when any step fails.
inline CScanE8* LoadFixtureEngine(const char* fixture, bool loadInPlace, FixtureCalls* calls) {
  CScanE8* engine = NewFixtureEngine(fixture, loadInPlace);
  if (!engine->Load() || !engine->BindTable() || !WatchFixture(engine, calls)) {
    delete engine;
    return nullptr;
  }
  return engine;
}

// True while the process has the library at path (as it was loaded) open.
inline bool LibraryOpen(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

#endif  // SENTAUR_TESTS_ENGINE_ENGINE_TEST_UTIL_H_
