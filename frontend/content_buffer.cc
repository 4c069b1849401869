#include "frontend/content_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::atomic<uint64_t> memoryBytes{0};
std::atomic<uint64_t> fileBytes{0};
std::atomic<uint64_t> memoryBudget{0};
std::atomic<uint64_t> fileBudget{0};

constexpr uint64_t kUnbounded = UINT64_MAX;

uint64_t BudgetOf(const std::atomic<uint64_t>& budget) {
  const uint64_t value = budget.load();
  return value == 0 ? kUnbounded : value;
}

// What is left of budget once used is taken.
uint64_t Left(const std::atomic<uint64_t>& budget, uint64_t used) {
  const uint64_t bound = BudgetOf(budget);
  return used >= bound ? 0 : bound - used;
}

// Content past this size gets its whole memory block at once.
constexpr size_t kWholeBlockFrom = 64 * 1024;
// Blocks kept for reuse at most (kContentMemoryLimit bytes each).
constexpr size_t kSpareBlocks = 16;

// Memory blocks of kContentMemoryLimit bytes that finished requests left.
// Growing a string by doubling copies the content again at each step into
// pages the kernel must map fresh, and freeing a large block gives the pages
// back: for requests of a mebibyte that costs more than their scan. A block
// taken from here is written once, into pages already mapped.
class SpareBlocks {
 public:
  // A block with room for kContentMemoryLimit bytes, empty.
  std::string Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!blocks_.empty()) {
        std::string block = std::move(blocks_.back());
        blocks_.pop_back();
        return block;
      }
    }
    std::string block;
    block.reserve(kContentMemoryLimit);
    return block;
  }

  // Keeps a block of that size, when there is room; *block is left empty.
  void Give(std::string* block) {
    std::string kept;
    kept.swap(*block);
    if (kept.capacity() < kContentMemoryLimit) return;
    kept.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocks_.size() < kSpareBlocks) blocks_.push_back(std::move(kept));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> blocks_;
};

SpareBlocks& Spares() {
  static SpareBlocks spares;
  return spares;
}

}  // namespace

ContentBuffer::ContentBuffer(std::string tempFolder, size_t memoryLimit)
    : tempFolder_(std::move(tempFolder)), memoryLimit_(memoryLimit) {}

ContentBuffer::~ContentBuffer() {
  if (mapping_ != nullptr) munmap(mapping_, size_);
  if (fd_ >= 0) close(fd_);
  fileBytes -= fileCounted_;
  memoryBytes -= memory_.size();
  Spares().Give(&memory_);
}

uint64_t ContentBuffer::MemoryBytes() { return memoryBytes.load(); }

void ContentBuffer::SetBudgets(uint64_t memory, uint64_t file) {
  memoryBudget = memory;
  fileBudget = file;
}

uint64_t ContentBuffer::Capacity(size_t memoryLimit) {
  return std::max<uint64_t>(std::min<uint64_t>(memoryLimit, BudgetOf(memoryBudget)), BudgetOf(fileBudget));
}

uint64_t ContentBuffer::Room() const {
  if (!error_.empty()) return kUnbounded;  // pieces are dropped: nothing is held
  const uint64_t fileLeft = Left(fileBudget, fileBytes.load());
  if (fd_ >= 0) return fileLeft;
  // In memory while it fits this buffer's limit and the memory budget; past
  // that the whole content moves to a file.
  const uint64_t inMemory = std::min<uint64_t>(memoryLimit_ - memory_.size(), Left(memoryBudget, memoryBytes.load()));
  const uint64_t inFile = fileLeft > memory_.size() ? fileLeft - memory_.size() : 0;
  return std::max(inMemory, inFile);
}

uint64_t ContentBuffer::FileBytes() { return fileBytes.load(); }

bool ContentBuffer::Append(std::string_view piece) {
  if (!error_.empty()) return false;
  if (fd_ < 0 && (memory_.size() + piece.size() > memoryLimit_ || piece.size() > Left(memoryBudget, memoryBytes.load())) &&
      !MoveToFile()) {
    return false;
  }
  if (fd_ >= 0) {
    if (!WriteAll(piece)) return false;
    fileBytes += piece.size();
    fileCounted_ += piece.size();
  } else {
    const size_t needed = memory_.size() + piece.size();
    if (needed > memory_.capacity() && needed > kWholeBlockFrom && memoryLimit_ == kContentMemoryLimit) {
      std::string block = Spares().Take();
      block.append(memory_);
      memory_.swap(block);
    }
    memory_.append(piece);
    memoryBytes += piece.size();
  }
  size_ += piece.size();
  return true;
}

bool ContentBuffer::View(std::string_view* content) {
  if (!error_.empty()) return false;
  if (fd_ < 0) {
    *content = memory_;
    return true;
  }
  if (mapping_ == nullptr) {
    void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapped == MAP_FAILED) {
      error_ = std::string("cannot map the temporary file: ") + strerror(errno);
      return false;
    }
    mapping_ = mapped;
  }
  *content = std::string_view(static_cast<const char*>(mapping_), size_);
  return true;
}

bool ContentBuffer::MoveToFile() {
  fd_ = open(tempFolder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    Fail(std::string("cannot make a temporary file in ") + tempFolder_ + ": " + strerror(errno));
    return false;
  }
  if (!WriteAll(memory_)) return false;
  memoryBytes -= memory_.size();
  fileBytes += memory_.size();
  fileCounted_ = memory_.size();
  Spares().Give(&memory_);
  return true;
}

bool ContentBuffer::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      Fail(std::string("cannot write the temporary file: ") + strerror(written < 0 ? errno : ENOSPC));
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void ContentBuffer::Fail(const std::string& reason) {
  error_ = reason;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  fileBytes -= fileCounted_;
  fileCounted_ = 0;
  memoryBytes -= memory_.size();
  Spares().Give(&memory_);
  size_ = 0;
}
