// CQvModule: one shared library that the service loads at run time.
//
// The creator sets folder (through SetFolder), fileName and loadInPlace and
// calls Load once. The library path is folder followed directly by fileName.
// With loadInPlace false the library is loaded from a private copy beside it,
// named "<path>_<pid>_<n>" (n counts the copies of the process from 1); the
// copy is deleted right after the load attempt, whether it loaded or not, so
// the original can be replaced while the library is in use.
//
// A module is loaded at most once: the first Load sets stamp (to the probe's
// value, or to 1 when the file was not found), and every later Load returns
// false without touching the disk, even when the first failed.
// On failure Load leaves the reason in lastError:
//   "can't find %s"               the library file is not there (path)
//   "copy dll error %d %s ->%s"   the private copy could not be made whole
//                                 (errno, path, copy name): the library
//                                 cannot be opened or read, the copy cannot
//                                 be created or written (28 on a full file
//                                 system); a partial copy is removed before
//                                 Load returns, and nothing is loaded from
//                                 it. A directory gives errno 2
//   "load dll error %d %s"        the loader refused the file (errno, path loaded)
//
// Ownership: the module owns its texts (owned wide texts: the shared empty
// text or malloc'ed blocks) and the loader handle, which the destructor
// closes. A derived engine class tells its engine to exit in its own
// destructor, before the library is closed here.
//
// Thread safety: a module object is used by one thread at a time. Copies
// made at the same time by different threads get different names.
#ifndef SENTAUR_ENGINE_QV_MODULE_H_
#define SENTAUR_ENGINE_QV_MODULE_H_

#include <cstdint>

// File name of the engine library, and the folder below the base folder that
// holds it when the executable lies in a bin/ folder.
constexpr wchar_t kEngineLibraryName[] = L"libE7_fbsdx64.so";
constexpr wchar_t kEngineFolderName[] = L"quorvae7";

class CQvModule {
 public:
  CQvModule();
  CQvModule(const CQvModule&) = delete;
  CQvModule& operator=(const CQvModule&) = delete;

  // Probes the library file and loads it (from a private copy unless
  // loadInPlace). Returns false on failure, with lastError set as above.
  virtual bool Load();
  // Closes the library. False when the loader refuses, and handle is kept.
  // The stamp stays: an unloaded module cannot be loaded again.
  virtual bool Unload();
  // Engine-specific exit notification; the plain module does nothing.
  virtual bool ExitHook(uint32_t reason);
  virtual ~CQvModule();
  virtual bool IsLoaded() const;
  // Looks the library file up. Returns a non-zero check value of its
  // last-write time and size, or 0 with lastError "can't find %s".
  virtual uint64_t ProbeFile();

  // Sets folder from the folder the caller chose: a relative folder is taken
  // from the current working directory ('/' runs collapsed, "." dropped, ".."
  // removing the last segment built, at most 259 characters, building stopping
  // at the limit; unchanged when the working directory cannot be read); then
  // every trailing '/' and '\' is removed and one '/' appended unless nothing
  // is left, so "/" gives the empty folder.
  void SetFolder(const wchar_t* chosen);
  // Replaces fileName.
  void SetFileName(const wchar_t* name);
  // The library path, folder followed by fileName, as a new owned text.
  wchar_t* LibraryPath() const;

  wchar_t* lastError;
  void* handle = nullptr;
  wchar_t* fileName;
  wchar_t* folder;
  wchar_t* loadedPath;
  uint64_t stamp = 0;
  bool loadInPlace = false;
};

#endif  // SENTAUR_ENGINE_QV_MODULE_H_
