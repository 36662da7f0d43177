#pragma once
// MemoryMappedFile owns one open file descriptor and one mapping of a whole
// file: read-only and private (open_read), or read-write and shared with the
// file (open_write, open_existing), in which case stores reach the file.
// Move-only; releases the mapping (flushing a writable one) and the descriptor
// when closed, destroyed or moved onto. No lock: the owner serialises calls.
//
// Files are sized sparsely: a page gets its disk block when first written.
// A store through the mapping into a page without a block kills the process
// with SIGBUS when the disk is full, so a caller that stores through the
// mapping calls allocate() for the range first; writes through fd() fail
// with ENOSPC instead and need nothing.

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace vdb {

class MemoryMappedFile {
 public:
  // Nothing mapped, sizes 0, not writable, fd -1.
  MemoryMappedFile() = default;
  // close().
  ~MemoryMappedFile();

  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  // Takes every field; the source is left empty (no mapping, fd -1, empty path).
  MemoryMappedFile(MemoryMappedFile&& other) noexcept;
  // Closes this object first (flushing a writable mapping), then takes every
  // field of the source and leaves it empty. Self-assignment does nothing.
  MemoryMappedFile& operator=(MemoryMappedFile&& other) noexcept;

  // Maps an existing file read-only and private. A 0-byte file opens with
  // nothing mapped and no descriptor. IoError: "File does not exist: <path>",
  // "Failed to open file: <path>", "Failed to mmap file".
  Status open_read(const std::filesystem::path& path);

  // Creates (or truncates) the file at exactly `size` zero bytes, creating
  // missing parent directories, and maps it
  // read-write and shared. IoError:
  // "Failed to create file: <path>", "Failed to set file size",
  // "Failed to mmap file". A failure to create the directories throws
  // std::filesystem::filesystem_error.
  Status open_write(const std::filesystem::path& path, uint64_t size);

  // Maps an existing file read-write and shared without changing its content
  // or size; file_size and mapped_size are its size. A 0-byte file opens its
  // descriptor with nothing mapped (resize can grow it). IoError:
  // "File does not exist: <path>", "Failed to open file: <path>",
  // "Failed to mmap file".
  Status open_existing(const std::filesystem::path& path);

  // Grows a writable mapping to `new_size` rounded up to a multiple of 4096
  // (the new pages sparse); a size not above mapped_size changes nothing.
  // data() may move. IoError: "Cannot resize read-only mapping", "Failed to
  // extend file", "Failed to remap file after resize". On failure the old
  // mapping stays usable.
  Status resize(uint64_t new_size);

  // Gives the bytes [offset, offset + length) of a writable mapping their
  // disk blocks, so that stores into them cannot fault on a full disk.
  // IoError "Failed to allocate file space" when the disk has no room, the
  // mapping is not writable, or the range reaches past it.
  Status allocate(uint64_t offset, uint64_t length);

  // Flushes a writable mapping with MS_SYNC; succeeds at once otherwise.
  // IoError: "Failed to sync mmap".
  Status sync();

  // Random access: the kernel reads only the page a fault asks for instead
  // of the pages around it (MADV_RANDOM), now and on every later mapping of
  // this object (a resize, a reopen). For a file much larger than the memory
  // it may take, whose pages are read in one at a time and evicted again.
  // Off: the kernel's default read-around (open_read advises sequential).
  void set_random_access(bool on);
  bool random_access() const { return random_access_; }

  // Releases the mapping, flushing it first when writable. The descriptor stays.
  void unmap();

  // unmap(), closes the descriptor, sets both sizes to 0. path() and
  // writable() keep their values.
  void close();

  // Start of the mapping; nullptr when nothing is mapped. Writing through it is
  // allowed only when writable() is true.
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  // Size of the file as found when it was opened (0 after open_write).
  uint64_t file_size() const { return file_size_; }
  // Length of the current mapping in bytes.
  uint64_t mapped_size() const { return mapped_size_; }
  bool writable() const { return writable_; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void reset_to_empty();
  // Maps the first `size` bytes of fd_ into data_. On failure closes the file
  // (the object is left empty) and returns IoError "Failed to mmap file".
  Status map(uint64_t size, int protection, int flags);

  uint8_t* data_ = nullptr;
  uint64_t file_size_ = 0;
  uint64_t mapped_size_ = 0;
  std::filesystem::path path_;
  bool writable_ = false;
  bool random_access_ = false;
  int fd_ = -1;
};

}  // namespace vdb
