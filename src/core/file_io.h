#pragma once
// The file layer every component writes and reads through: whole-file reads,
// writes that report every failure, atomic replacement of a file, directory
// flushes and little-endian loads and stores. Stateless functions; safe from
// any thread as long as two callers do not write the same path.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace vdb::file_io {

static_assert(std::endian::native == std::endian::little,
              "files are little-endian and read with plain loads");

enum class ReadStatus {
  Ok,
  OpenFailed,  // missing, unreadable, or not a regular file
  ReadFailed,  // opened, but a read returned an error
};

// Reads every byte of the regular file at `path` into `out` (cleared first).
// Only regular files (after following symbolic links) are read: a directory,
// a device or a pipe counts as a file that cannot be opened, so nothing
// blocks or runs without end.
ReadStatus read_whole_file(const std::filesystem::path& path, std::string& out);

// Writes all `size` bytes to `fd`, going on after short writes and EINTR.
// False when a write fails (errno tells why).
bool write_all(int fd, const void* data, size_t size);

// fsync of an open descriptor; false when it fails.
bool sync_fd(int fd);
// Flushes a directory's entries (a rename or a new file in it) to disk.
// False when it cannot be opened or flushed.
bool sync_directory(const std::filesystem::path& dir);

// The temporary name a replacement of `target` is written under: the target's
// name with ".tmp" appended, in the same directory.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Makes a complete temporary file the new `target`: fsyncs it, renames it over
// the target and flushes the directory, so that a crash leaves either the old
// or the new file whole. The temporary file is removed when this fails, and
// when `target` exists but is not a regular file (a device is never renamed
// over).
bool commit_replacement(const std::filesystem::path& temp, const std::filesystem::path& target);

enum class ReplaceStatus {
  Ok,
  OpenFailed,   // the temporary file could not be created
  WriteFailed,  // a write, the flush, the close or the rename failed
};

// Writes `bytes` to temp_path_for(target) and commits it over `target`.
// Nothing is replaced and no temporary file is left when a step fails. A
// target that exists but is not a regular file (a device, a pipe) is written
// in place instead.
ReplaceStatus replace_file(const std::filesystem::path& target, std::string_view bytes);

// Little-endian fixed-width loads and stores at unaligned addresses.
template <typename T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline void store_le(void* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}
// Appends the bytes of `v` to `out`.
template <typename T>
inline void append_le(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace vdb::file_io
