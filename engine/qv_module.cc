#include "engine/qv_module.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>

#include "support/format.h"
#include "support/halvex.h"
#include "support/module.h"
#include "support/paths.h"
#include "support/text.h"

namespace {

// Private copies made by this process; the first copy gets 1.
std::atomic<uint32_t> copyCounter{0};

constexpr size_t kCopyBlock = 16384;

// The stamp of a module whose library file was not found.
constexpr uint64_t kStampWithoutFile = 1;

// Characters of a folder built from the working directory, without terminator.
constexpr size_t kMaxFolderChars = kMaxPath - 1;

// Converts a wide path for the operating system. False when it does not fit.
bool ToSystemPath(const wchar_t* path, char (&out)[PATH_MAX]) {
  if (Utf8ByteLength(path, wcslen(path)) >= sizeof out) return false;
  WideToUtf8(out, sizeof out, path);
  return true;
}

// Builds an absolute folder: out holds "/" followed by segments each ending
// in '/'. Appending stops for good once the limit is reached.
class FolderBuilder {
 public:
  FolderBuilder() {
    text_[0] = L'/';
    length_ = 1;
  }

  void AppendSegments(const wchar_t* path) {
    while (*path != 0 && !full_) {
      const wchar_t* end = path;
      while (*end != 0 && *end != L'/') ++end;
      AppendSegment(path, static_cast<size_t>(end - path));
      path = *end == 0 ? end : end + 1;
    }
  }

  const wchar_t* text() {
    text_[length_] = 0;
    return text_;
  }

 private:
  void AppendSegment(const wchar_t* segment, size_t size) {
    if (size == 0 || (size == 1 && segment[0] == L'.')) return;
    if (size == 2 && segment[0] == L'.' && segment[1] == L'.') {
      RemoveLastSegment();
      return;
    }
    for (size_t i = 0; i < size; ++i) Put(segment[i]);
    Put(L'/');
  }

  void RemoveLastSegment() {
    if (length_ <= 1) return;
    --length_;
    while (length_ > 1 && text_[length_ - 1] != L'/') --length_;
  }

  void Put(wchar_t c) {
    if (full_ || length_ >= kMaxFolderChars) {
      full_ = true;
      return;
    }
    text_[length_++] = c;
  }

  wchar_t text_[kMaxFolderChars + 1];
  size_t length_;
  bool full_ = false;
};

// The folder taken from the working directory, or false when the working
// directory cannot be read.
bool AbsoluteFolder(const wchar_t* folder, FolderBuilder* builder) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  wchar_t wideCwd[PATH_MAX];
  Utf8ToWide(wideCwd, PATH_MAX, cwd);
  builder->AppendSegments(wideCwd);
  builder->AppendSegments(folder);
  return true;
}

// Writes all size bytes of data to fd. False with errno set when a write
// fails (a full file system gives ENOSPC).
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Copies input to output up to the end of input. False with errno set when a
// read or a write fails.
bool CopyContent(int input, int output) {
  char block[kCopyBlock];
  for (;;) {
    ssize_t got = read(input, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!WriteAll(output, block, static_cast<size_t>(got))) return false;
  }
}

// Copies source to target with mode 0644, all of it or nothing: a copy cut
// short would load and then fault when the loader touches its missing pages.
// On failure no target is left behind and false is returned with errno
// saying why.
bool CopyFile(const char* source, const char* target) {
  int input = open(source, O_RDONLY | O_CLOEXEC);
  if (input < 0) return false;
  struct stat status;
  if (fstat(input, &status) == 0 && S_ISDIR(status.st_mode)) {
    CloseHandle(DescriptorHandle(input));
    errno = ENOENT;
    return false;
  }
  int output = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) {
    int error = errno;
    CloseHandle(DescriptorHandle(input));
    errno = error;
    return false;
  }
  fchmod(output, 0644);

  bool complete = CopyContent(input, output);
  int error = errno;
  CloseHandle(DescriptorHandle(input));
  // close() itself may report a write that failed late, so its result counts.
  if (close(output) != 0 && complete) {
    complete = false;
    error = errno;
  }
  if (!complete) {
    unlink(target);
    errno = error;
  }
  return complete;
}

}  // namespace

CQvModule::CQvModule()
    : lastError(SharedEmptyWide()),
      fileName(SharedEmptyWide()),
      folder(SharedEmptyWide()),
      loadedPath(SharedEmptyWide()) {}

CQvModule::~CQvModule() {
  if (handle != nullptr && dlclose(handle) == 0) handle = nullptr;
  FreeWide(&lastError);
  FreeWide(&fileName);
  FreeWide(&folder);
  FreeWide(&loadedPath);
}

bool CQvModule::IsLoaded() const { return handle != nullptr; }

bool CQvModule::ExitHook(uint32_t) { return true; }

void CQvModule::SetFolder(const wchar_t* chosen) {
  if (chosen == nullptr) chosen = kEmptyWide;
  FolderBuilder builder;
  const wchar_t* built = chosen;
  if (chosen[0] != L'/' && AbsoluteFolder(chosen, &builder)) built = builder.text();

  size_t length = wcslen(built);
  while (length > 0 && (built[length - 1] == L'/' || built[length - 1] == L'\\')) --length;
  if (length == 0) {
    FreeWide(&folder);
    folder = SharedEmptyWide();
    return;
  }
  FormatAllocW(&folder, L"%.*s/", static_cast<int>(length), built);
}

void CQvModule::SetFileName(const wchar_t* name) {
  FormatAllocW(&fileName, L"%s", name != nullptr ? name : kEmptyWide);
}

wchar_t* CQvModule::LibraryPath() const {
  wchar_t* path = nullptr;
  FormatAllocW(&path, L"%s%s", folder, fileName);
  return path;
}

uint64_t CQvModule::ProbeFile() {
  wchar_t* path = LibraryPath();
  char systemPath[PATH_MAX];
  // stat rather than the file finder, whose patterns stop short of the
  // longest paths: the library path is an exact name, up to PATH_MAX bytes.
  struct stat status;
  if (!ToSystemPath(path, systemPath) || stat(systemPath, &status) != 0) {
    FormatAllocW(&lastError, L"can't find %s", path);
    FreeWide(&path);
    return 0;
  }
  FreeWide(&path);

  // Any mix of time and size serves, as long as it is never 0.
  time_t modified = status.st_mtime != 0 ? status.st_mtime : status.st_ctime;
  uint64_t value = static_cast<uint64_t>(modified) * 0x9E3779B97F4A7C15ull;
  value ^= static_cast<uint32_t>(status.st_size);
  return value != 0 ? value : 1;
}

bool CQvModule::Load() {
  if (stamp != 0) return false;
  stamp = ProbeFile();
  if (stamp == 0) {
    // A missing file marks the module as used too: it is never retried.
    stamp = kStampWithoutFile;
    return false;
  }

  wchar_t* path = LibraryPath();
  if (loadInPlace) {
    handle = LoadLibrary(path);
    if (handle == nullptr) {
      FormatAllocW(&lastError, L"load dll error %d %s", errno, path);
      FreeWide(&path);
      return false;
    }
    FreeWide(&loadedPath);
    loadedPath = path;
    return true;
  }

  uint32_t number = ++copyCounter;
  wchar_t* copy = nullptr;
  FormatAllocW(&copy, L"%s_%u_%u", path, static_cast<unsigned>(getpid()), number);
  char source[PATH_MAX];
  char target[PATH_MAX];
  bool copied = false;
  if (!ToSystemPath(path, source) || !ToSystemPath(copy, target)) {
    errno = ENAMETOOLONG;
  } else {
    copied = CopyFile(source, target);
  }
  if (!copied) {
    FormatAllocW(&lastError, L"copy dll error %d %s ->%s", errno, path, copy);
    FreeWide(&path);
    FreeWide(&copy);
    return false;
  }
  FreeWide(&path);

  handle = LoadLibrary(copy);
  int loadError = errno;
  unlink(target);
  if (handle == nullptr) {
    FormatAllocW(&lastError, L"load dll error %d %s", loadError, copy);
    FreeWide(&copy);
    return false;
  }
  FreeWide(&loadedPath);
  loadedPath = copy;
  return true;
}

bool CQvModule::Unload() {
  if (handle == nullptr) return true;
  if (dlclose(handle) != 0) return false;
  handle = nullptr;
  return true;
}
