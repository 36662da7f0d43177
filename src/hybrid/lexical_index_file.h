#pragma once
// The lexical index kept beside a database: a BM25Engine over the texts of
// the database's records, under the records' ids, stored as "lexical.bm25"
// in the database directory in the BM25 engine file format
// (doc/bm25_file_format.md, doc/database_directory.md). The database itself
// never reads or writes it; whoever adds the texts keeps it.
//
// Thread-safety: plain functions over a file; concurrent saves to one
// directory are not coordinated (the database's owner is the one writer).

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "hybrid/bm25_engine/bm25_engine.h"

namespace vdb::hybrid {

inline constexpr std::string_view kLexicalIndexFileName = "lexical.bm25";

// db_dir / "lexical.bm25".
std::filesystem::path lexical_index_path(const std::filesystem::path& db_dir);

// The engine saved in db_dir, or an empty engine with the default BM25Config
// when the directory holds no lexical index. IoError "Failed to open file for
// reading: <path>"; InvalidData "Invalid BM25 engine file format" (also for a
// header number that does not parse) or "Failed to load document <id>: ...".
// Writes no log line.
Result<BM25Engine> load_lexical_index(const std::filesystem::path& db_dir);

// Writes the engine to a temporary file beside the target, flushes it to disk
// and renames it over "lexical.bm25", so a crash leaves the old or the new
// index whole. IoError "Failed to write file: <path>: " + the failed step,
// the file and the system's reason. Writes no log line.
Status save_lexical_index(const BM25Engine& engine, const std::filesystem::path& db_dir);

}  // namespace vdb::hybrid
