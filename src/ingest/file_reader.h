#pragma once
// Reads a whole file into memory for hashing and parsing. Stateless; safe
// from any thread.

#include <filesystem>
#include <string>

namespace vdb {

enum class ReadFileStatus {
  Ok,
  OpenFailed,  // missing, unreadable, or not a regular file
  ReadFailed,  // opened, but a read returned an error
};

// Reads every byte of the regular file at `path` into `out`. Only regular
// files (after following symbolic links) are read: a directory, a device or
// a pipe counts as a file that cannot be opened, so nothing blocks or runs
// without end.
ReadFileStatus read_whole_file(const std::filesystem::path& path, std::string& out);

}  // namespace vdb
