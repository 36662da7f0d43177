#pragma once
// DatabaseState: what a database directory must remember beyond its data
// files, kept in `state.json` beside them (doc/database_directory.md):
//
// - next_id, one past every id the database has ever handed out, so that no
//   id names two vectors over the directory's life: a removed vector's id is
//   never handed out again, across reopens, crashes, compaction and replay;
// - passages, true once the directory has a passage store, so that an open
//   finding `passages.sqlite` missing or emptied refuses the directory
//   instead of taking it for a database that never stored passages.
//
// Readers that know only the data files pass over the file. Plain functions;
// the database calls them under its own lock.

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace vdb {

struct DatabaseState {
  static constexpr const char* kFileName = "state.json";

  uint64_t next_id = 1;   // the smallest id never handed out
  bool passages = false;  // the directory has (or had) passages.sqlite

  bool operator==(const DatabaseState&) const = default;
};

// The state stored in `path`; the defaults when the file does not exist.
// IoError "Invalid state file: " + path + ": " + what is wrong + "; run
// `zuziz repair --db <directory>`" for a file that cannot be read or does not
// hold the two keys with their types.
Result<DatabaseState> read_database_state(const std::filesystem::path& path);

// Replaces `path` whole with `state` (temporary file, flush, rename), keys
// in ascending order, indented by two spaces. IoError "Failed to write state
// file: " + path + ": " + the system's reason.
Status write_database_state(const std::filesystem::path& path, const DatabaseState& state);

}  // namespace vdb
