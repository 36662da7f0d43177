// The checks that keep VectorDatabase::init from taking a damaged or missing
// store for an empty one, and what repair_database mends instead of failing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "database/passage_store.h"
#include "database/vector_database.h"
#include "index/hnsw_index.h"
#include "storage/metadata_store.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;

// "run `zuziz repair --db <root><options>`".
std::string repair_hint(const fs::path& root, const std::string& options = "") {
  return "run `zuziz repair --db " + root.string() + options + "`";
}

}  // namespace

Status VectorDatabase::check_passage_store() {
  const fs::path file = paths_.root / PassageStore::kFileName;
  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  const bool empty = exists && fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0;
  // SQLite writes its header with the store's first commit, which creates
  // the tables: an empty file was emptied. A missing one is lost when the
  // directory recorded that it had one.
  if (!empty && (exists || !state_.passages)) return ok_status();
  if (repair_ == nullptr) {
    return Error{ErrorCode::IoError,
                 std::string(empty ? "Passage store is empty: " : "Passage store is missing: ") +
                     file.string() +
                     "; the database holds vectors of passages it can no longer show. Restore "
                     "the file from a backup, or " + repair_hint(paths_.root, " --tree <tree>") +
                     " to store the documents again"};
  }
  if (read_only_) return Error{ErrorCode::IoError, "Database is read-only"};
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path part = file;
    part += suffix;
    fs::remove(part, ec);
  }
  repair_->done.push_back(file.string() + (empty ? ": empty" : ": missing") +
                          "; its documents' vectors are removed");
  repair_->passages_lost = true;
  state_.passages = false;
  state_.next_id = 0;  // state.json is written again at the repair's sync
  return ok_status();
}

Status VectorDatabase::check_index_count() {
  const uint64_t counted = index_->size();
  const uint64_t held = index_->live_ids().size();
  if (counted == held) return ok_status();
  const std::string what = paths_.index.string() + " counts " + std::to_string(counted) +
                           " vectors but holds " + std::to_string(held);
  if (repair_ == nullptr) {
    return Error{ErrorCode::IoError, "Damaged index file: " + what +
                                         "; restore the file from a backup, or " +
                                         repair_hint(paths_.root)};
  }
  index_->recount();
  repair_->done.push_back(what + "; counted again");
  return ok_status();
}

Status VectorDatabase::check_records() {
  std::vector<uint64_t> without_record;
  for (uint64_t id : index_->live_ids()) {
    if (metadata_->find(id) == nullptr) without_record.push_back(id);
  }
  if (repair_ == nullptr) {
    if (without_record.empty()) return ok_status();
    return Error{ErrorCode::IoError,
                 "Damaged metadata file: " + paths_.metadata.string() + " has no record for " +
                     std::to_string(without_record.size()) + " of " +
                     std::to_string(index_->size()) + " vectors (the first: id " +
                     std::to_string(without_record.front()) +
                     "); restore the file from a backup, or " + repair_hint(paths_.root) +
                     " to remove those vectors"};
  }
  if (!without_record.empty()) {
    repair_->done.push_back(paths_.metadata.string() + ": no record for " +
                            std::to_string(without_record.size()) + " vectors");
  }
  repair_->remove = std::move(without_record);
  if (repair_->passages_lost) {
    // The documents stored as passages: the journals and reports of the
    // tree (charts are stored whole, and records added by hand name no file).
    for (const Metadata& m : metadata_->all()) {
      if (m.type != DocumentType::Chart && !m.source_file.empty() && index_->contains(m.id)) {
        repair_->remove.push_back(m.id);
      }
    }
  }
  return ok_status();
}

}  // namespace vdb
