#include "frontend/content_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<uint64_t> memoryBytes{0};
std::atomic<uint64_t> fileBytes{0};

}  // namespace

ContentBuffer::ContentBuffer(std::string tempFolder, size_t memoryLimit)
    : tempFolder_(std::move(tempFolder)), memoryLimit_(memoryLimit) {}

ContentBuffer::~ContentBuffer() {
  if (mapping_ != nullptr) munmap(mapping_, size_);
  if (fd_ >= 0) close(fd_);
  fileBytes -= fileCounted_;
  memoryBytes -= memory_.size();
}

uint64_t ContentBuffer::MemoryBytes() { return memoryBytes.load(); }
uint64_t ContentBuffer::FileBytes() { return fileBytes.load(); }

bool ContentBuffer::Append(std::string_view piece) {
  if (!error_.empty()) return false;
  if (fd_ < 0 && memory_.size() + piece.size() > memoryLimit_ && !MoveToFile()) return false;
  if (fd_ >= 0) {
    if (!WriteAll(piece)) return false;
    fileBytes += piece.size();
    fileCounted_ += piece.size();
  } else {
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
  std::string().swap(memory_);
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
  std::string().swap(memory_);
  size_ = 0;
}
