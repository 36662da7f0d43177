#include "storage/memory_mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace vdb {
namespace {

constexpr uint64_t kPageSize = 4096;

// Messages of this component (all IoError).
Error io_error(std::string message) { return Error{ErrorCode::IoError, std::move(message)}; }
Error file_does_not_exist(const std::filesystem::path& p) {
  return io_error("File does not exist: " + p.string());
}
Error failed_to_open(const std::filesystem::path& p) {
  return io_error("Failed to open file: " + p.string());
}
Error failed_to_create(const std::filesystem::path& p) {
  return io_error("Failed to create file: " + p.string());
}
constexpr const char* kMmapFailed = "Failed to mmap file";
constexpr const char* kSetSizeFailed = "Failed to set file size";
constexpr const char* kResizeReadOnly = "Cannot resize read-only mapping";
constexpr const char* kExtendFailed = "Failed to extend file";
constexpr const char* kRemapFailed = "Failed to remap file after resize";
constexpr const char* kSyncFailed = "Failed to sync mmap";
constexpr const char* kAllocateFailed = "Failed to allocate file space";

// Gives the byte range [offset, offset + length) real blocks on disk. False
// when the space cannot be had.
bool allocate_range(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return true;
  int rc = 0;
  do {
    rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (rc == EINTR);
  return rc == 0;
}

// Finds the size of an existing file. A missing path (or one below a
// non-directory) is "does not exist"; any other stat failure is an open failure.
Status stat_size(const std::filesystem::path& path, uint64_t* size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return file_does_not_exist(path);
    return failed_to_open(path);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return ok_status();
}

}  // namespace

MemoryMappedFile::~MemoryMappedFile() { close(); }

MemoryMappedFile::MemoryMappedFile(MemoryMappedFile&& other) noexcept
    : data_(other.data_),
      file_size_(other.file_size_),
      mapped_size_(other.mapped_size_),
      path_(std::move(other.path_)),
      writable_(other.writable_),
      random_access_(other.random_access_),
      fd_(other.fd_) {
  other.reset_to_empty();
}

MemoryMappedFile& MemoryMappedFile::operator=(MemoryMappedFile&& other) noexcept {
  if (this == &other) return *this;
  close();
  data_ = other.data_;
  file_size_ = other.file_size_;
  mapped_size_ = other.mapped_size_;
  path_ = std::move(other.path_);
  writable_ = other.writable_;
  random_access_ = other.random_access_;
  fd_ = other.fd_;
  other.reset_to_empty();
  return *this;
}

void MemoryMappedFile::reset_to_empty() {
  data_ = nullptr;
  file_size_ = 0;
  mapped_size_ = 0;
  path_.clear();
  writable_ = false;
  random_access_ = false;
  fd_ = -1;
}

Status MemoryMappedFile::open_read(const std::filesystem::path& path) {
  close();
  path_ = path;
  writable_ = false;

  uint64_t size = 0;
  VDB_RETURN_IF_ERROR(stat_size(path, &size));
  file_size_ = size;
  mapped_size_ = size;
  if (size == 0) return ok_status();

  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    fd_ = -1;
    file_size_ = mapped_size_ = 0;
    return failed_to_open(path);
  }
  VDB_RETURN_IF_ERROR(map(size, PROT_READ, MAP_PRIVATE));
  if (!random_access_) ::madvise(data_, size, MADV_SEQUENTIAL);
  return ok_status();
}

Status MemoryMappedFile::open_write(const std::filesystem::path& path, uint64_t size) {
  close();
  path_ = path;
  writable_ = true;
  mapped_size_ = size;
  file_size_ = 0;

  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());

  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    fd_ = -1;
    mapped_size_ = 0;
    return failed_to_create(path);
  }
  if (size > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    close();
    return io_error(kSetSizeFailed);
  }
  return map(size, PROT_READ | PROT_WRITE, MAP_SHARED);
}

Status MemoryMappedFile::open_existing(const std::filesystem::path& path) {
  close();
  path_ = path;
  writable_ = true;

  uint64_t size = 0;
  VDB_RETURN_IF_ERROR(stat_size(path, &size));

  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    fd_ = -1;
    return failed_to_open(path);
  }
  file_size_ = size;
  mapped_size_ = size;
  if (size == 0) return ok_status();  // nothing to map yet; resize can grow it

  return map(size, PROT_READ | PROT_WRITE, MAP_SHARED);
}

Status MemoryMappedFile::map(uint64_t size, int protection, int flags) {
  void* p = ::mmap(nullptr, size, protection, flags, fd_, 0);
  if (p == MAP_FAILED) {
    // close() lets the descriptor go and leaves the object empty.
    close();
    return io_error(kMmapFailed);
  }
  data_ = static_cast<uint8_t*>(p);
  if (random_access_) ::madvise(data_, size, MADV_RANDOM);
  return ok_status();
}

void MemoryMappedFile::set_random_access(bool on) {
  random_access_ = on;
  if (data_ != nullptr) ::madvise(data_, mapped_size_, on ? MADV_RANDOM : MADV_NORMAL);
}

Status MemoryMappedFile::resize(uint64_t new_size) {
  if (!writable_) return io_error(kResizeReadOnly);
  if (new_size <= mapped_size_) return ok_status();

  if (new_size > UINT64_MAX - (kPageSize - 1)) return io_error(kExtendFailed);
  const uint64_t rounded = (new_size + kPageSize - 1) / kPageSize * kPageSize;
  if (rounded > static_cast<uint64_t>(INT64_MAX)) return io_error(kExtendFailed);

  // The file is extended and the new mapping made before the old one is let
  // go, so a failure at either step leaves the current mapping in place and
  // usable.
  if (fd_ < 0) return io_error(kExtendFailed);
  if (::ftruncate(fd_, static_cast<off_t>(rounded)) != 0) return io_error(kExtendFailed);
  void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return io_error(kRemapFailed);

  if (data_ != nullptr) {
    ::msync(data_, mapped_size_, MS_SYNC);
    ::munmap(data_, mapped_size_);
  }
  data_ = static_cast<uint8_t*>(p);
  mapped_size_ = rounded;
  if (random_access_) ::madvise(data_, rounded, MADV_RANDOM);
  return ok_status();
}

Status MemoryMappedFile::allocate(uint64_t offset, uint64_t length) {
  if (!writable_ || fd_ < 0) return io_error(kAllocateFailed);
  if (offset > mapped_size_ || length > mapped_size_ - offset) return io_error(kAllocateFailed);
  if (!allocate_range(fd_, offset, length)) return io_error(kAllocateFailed);
  return ok_status();
}

Status MemoryMappedFile::sync() {
  if (data_ == nullptr || !writable_) return ok_status();
  if (::msync(data_, mapped_size_, MS_SYNC) != 0) return io_error(kSyncFailed);
  return ok_status();
}

void MemoryMappedFile::unmap() {
  if (data_ == nullptr) return;
  if (writable_) ::msync(data_, mapped_size_, MS_SYNC);
  ::munmap(data_, mapped_size_);
  data_ = nullptr;
}

void MemoryMappedFile::close() {
  unmap();
  if (fd_ != -1) {
    ::close(fd_);
    fd_ = -1;
  }
  file_size_ = 0;
  mapped_size_ = 0;
}

}  // namespace vdb
