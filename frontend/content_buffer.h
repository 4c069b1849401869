// The content of one request, held for its scan.
//
// Content is kept in memory up to memoryLimit bytes (1 MiB by default). The
// piece that would pass that moves everything into an unnamed temporary file
// (O_TMPFILE) in the given folder, and later pieces are written there, so a
// request holds at most memoryLimit bytes of memory whatever its size. The
// file has no name, so nothing is left behind when the process dies. For the
// scan, View maps the file read-only.
//
// Failure: when the file cannot be made or written, the buffer keeps the
// reason in error(), refuses the piece and every later one, and drops what
// it held; the request then gets an error reply instead of a scan.
//
// The process-wide figures (bytes held in memory and in files by all
// buffers) are kept for the statistics reply, and bounded by the budgets
// (SetBudgets): a buffer whose content would pass the memory budget goes to
// its file early, and the callers ask Room() before they hand a piece over,
// so a reader waits (it stops reading its client) while the budgets are
// spent, and refuses content past Capacity(), which could never be held.
//
// Thread safety: one buffer is used by one thread at a time (filled on the
// event loop thread, then scanned on a worker); the figures are atomic.
#ifndef SENTAUR_FRONTEND_CONTENT_BUFFER_H_
#define SENTAUR_FRONTEND_CONTENT_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kContentMemoryLimit = 1 << 20;

class ContentBuffer {
 public:
  ContentBuffer(std::string tempFolder, size_t memoryLimit = kContentMemoryLimit);
  ContentBuffer(const ContentBuffer&) = delete;
  ContentBuffer& operator=(const ContentBuffer&) = delete;
  ~ContentBuffer();

  // Adds piece at the end. False once the content cannot be stored.
  bool Append(std::string_view piece);

  // The whole content, in memory or mapped from the file; valid until the
  // buffer is destroyed. False (error() set) when it cannot be had.
  bool View(std::string_view* content);

  uint64_t size() const { return size_; }
  bool inFile() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Bytes of content this buffer can take now within the budgets.
  uint64_t Room() const;

  // Bytes of content held by all buffers of the process.
  static uint64_t MemoryBytes();
  static uint64_t FileBytes();

  // The most bytes all buffers together hold in memory and in files; 0 is
  // no bound. Set before buffers are used (the service's start).
  static void SetBudgets(uint64_t memoryBudget, uint64_t fileBudget);
  // The largest content one buffer can ever hold within the budgets.
  static uint64_t Capacity(size_t memoryLimit = kContentMemoryLimit);

 private:
  bool MoveToFile();
  bool WriteAll(std::string_view bytes);
  void Fail(const std::string& reason);

  std::string tempFolder_;
  size_t memoryLimit_;
  std::string memory_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t fileCounted_ = 0;  // bytes of the file counted in the process figures
  void* mapping_ = nullptr;
  std::string error_;
};

#endif  // SENTAUR_FRONTEND_CONTENT_BUFFER_H_
