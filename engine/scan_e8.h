// The engine classes: CQvE8, a module that knows the E8 table, and CScanE8,
// the engine object the run loop creates, binds, shares and initialises.
//
// Life of an engine object: create (instance -1, zeroed table), set the
// module fields, Load (loads the library and binds the table, first pass),
// BindTable (second pass), wrap in an EngineRef, InitEngine, use, and destroy
// through the last EngineRef. Destruction calls E8Exit(instance, 1) only when
// the engine was initialised, then closes the library.
//
// Binding. When the library exports E8_Functions, both passes copy the
// smaller of its size word and 336 bytes into the table. Otherwise entries
// are looked up by name:
//   first pass:  E8Init, E8Exit, E8Scan, E8GetVersion, E8GetVdbInfo,
//                E8AbortScan, E8ReloadVdb required (a missing one fails Load
//                with lastError left as it was: empty), then the optional
//                SigQA, whitelist and file-type entries;
//   second pass: E8Init, E8Exit, E8Scan, E8SigQAInit, E8SigQAExit,
//                E8SigQAUpdate, E8ScanBufferForKnownHeaders, E8IsMzPEOrArchive,
//                E8GetVdbInfo, E8CheckVdbUpdate, E8ReloadVdb, E8AbortScan,
//                E8GetVersion required (lastError "can't load function
//                pointer"), then the optional ones; nothing found earlier is
//                cleared.
// The initialisation entry (offset 184) has no name: a library without
// E8_Functions cannot be initialised.
//
// Thread safety: an engine object is loaded, bound and initialised by one
// thread under the engine mutex (engine/engine_ref.h); afterwards its table
// is read-only and may be read from any thread that holds a reference.
#ifndef SENTAUR_ENGINE_SCAN_E8_H_
#define SENTAUR_ENGINE_SCAN_E8_H_

#include <cstdint>

#include "engine/e8_table.h"
#include "engine/engine_ref.h"
#include "engine/qv_module.h"

class CQvE8 : public CQvModule {
 public:
  // Passes reason to E8SigQAExit with instance in front, when bound. True.
  bool ExitHook(uint32_t reason) override;
  // Calls E8Exit(instance, 1) when the engine was initialised.
  ~CQvE8() override;

  // Second binding pass. REQUIRES: a successful Load (a library handle).
  bool BindTable();

  // The entry at offset as a function of type Fn; null when empty.
  template <typename Fn>
  Fn Entry(size_t offset) const {
    return reinterpret_cast<Fn>(table.Entry(offset));
  }

  E8Table table = {};
  // -1 while the engine is not initialised, 0 after a successful initialisation.
  int64_t instance = -1;
};

// The callbacks a scan request of the engine reaches while it scans.
class CbHelperSigQA {
 public:
  // Attaches the object to a scan request of the engine.
  virtual void Attach(void* request) = 0;
  virtual ~CbHelperSigQA() = default;
};

// The service's scan callbacks. The service starts no scan in this build, so
// the object is never attached to a request.
class CSimpleScanner : public CbHelperSigQA {
 public:
  void Attach(void* request) override { request_ = request; }
  void* request() const { return request_; }

 private:
  void* request_ = nullptr;
};

class CScanE8 : public CQvE8, public CSimpleScanner {
 public:
  // Loads the library (CQvModule::Load) and runs the first binding pass.
  bool Load() override;
};

// Initialises the engine held by engine with the settings text (UTF-8 JSON,
// zero-terminated): calls the initialisation entry with settings, 0, 0. On
// success sets instance to 0 and returns true. On failure returns false and
// replaces the owned text *error with the reason, which the engine's lastError
// also receives:
//   "invalid module handle"      engine is empty (lastError is not touched)
//   "can't init E8 (%d)"         the entry returned that non-zero code
//   "can't init E8: no initialisation entry"   the table has none
// REQUIRES: error points to an owned wide text (null, shared empty or heap).
bool InitEngine(const EngineRef& engine, wchar_t** error, const char* settings);

#endif  // SENTAUR_ENGINE_SCAN_E8_H_
