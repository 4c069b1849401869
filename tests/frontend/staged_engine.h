// The staged reference engine (build stage, quorvae7/) loaded, initialised
// with its own database and published as the current engine, for tests that
// scan through the front end.
#ifndef SENTAUR_TESTS_FRONTEND_STAGED_ENGINE_H_
#define SENTAUR_TESTS_FRONTEND_STAGED_ENGINE_H_

#include <mutex>
#include <string>

#include "engine/engine_ref.h"
#include "engine/scan_e8.h"
#include "support/text.h"

// The engine, loaded in place (the reference engine keeps one engine per
// process); empty when a step failed, with the reason in *error.
inline EngineRef LoadStagedEngine(std::string* error) {
  std::lock_guard<std::mutex> lock(engineMutex);
  auto* engine = new CScanE8;
  const std::string folder = std::string(SENTAUR_STAGE_DIR) + "/quorvae7";
  std::wstring wideFolder(folder.begin(), folder.end());
  engine->SetFolder(wideFolder.c_str());
  engine->SetFileName(kEngineLibraryName);
  engine->loadInPlace = true;
  if (!engine->Load() || !engine->BindTable()) {
    *error = "cannot load the staged engine from " + folder;
    delete engine;
    return EngineRef();
  }
  EngineRef loaded = EngineRef::Wrap(engine);
  wchar_t* reason = nullptr;
  const bool ready = InitEngine(loaded, &reason, "{}");
  FreeWide(&reason);
  if (!ready) {
    *error = "cannot initialise the staged engine";
    return EngineRef();
  }
  return loaded;
}

#endif  // SENTAUR_TESTS_FRONTEND_STAGED_ENGINE_H_
