#pragma once
// PassageStore: the documents stored as passages (one vector each) and what a
// search result shows of them, kept in one SQLite file in the database
// directory (passages.sqlite, doc/passage_store_file_format.md). The vectors
// and their records stay in the database's own files; this store adds, per
// passage, its document, its number, its byte span in the document and its
// text, and per document its title, date, kind and content hash.
//
// A passage counts as stored once its row is committed. Writers add the
// vectors first and commit the rows after them, so that every committed row
// names a vector that exists; a vector whose document the store knows but
// which has no row of its own (left by a crash before the commit, or a
// replaced version not yet removed) is hidden from document results and
// removed by the next run over that document.
//
// Thread-safety: safe for concurrent use; one mutex serialises the calls on
// the store's one SQLite connection. A second process may open the same file
// (SQLite's own locking and write-ahead log).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace vdb {

struct Passage {
  uint64_t id = 0;          // the vector id of the passage
  std::string source_file;  // the document it was cut from
  uint32_t number = 0;      // its position in the document, from 0
  uint64_t begin = 0;       // its byte span in the document's text: [begin, end)
  uint64_t end = 0;
  std::string text;         // the document's bytes [begin, end)
};

// What a document result shows of a document stored as passages.
struct PassageDocument {
  std::string source_file;
  std::string title;
  std::string date;
  DocumentType type = DocumentType::Unknown;
  std::string content_hash;
};

class PassageStore {
 public:
  // The file's name inside the database directory.
  static constexpr const char* kFileName = "passages.sqlite";

  // Opens `dir`/passages.sqlite. When the file does not exist it is created
  // when `create` is set; otherwise the result holds no store (a database
  // that never stores passages gets no file). IoError "Failed to open
  // passage store: " + SQLite's reason; InvalidFormat "Passage store has an
  // unknown version" for a file written by a later version. `full_sync`
  // makes every commit reach the disk before it returns.
  static Result<std::unique_ptr<PassageStore>> open(const std::filesystem::path& dir, bool create,
                                                    bool full_sync = false);
  ~PassageStore();
  PassageStore(const PassageStore&) = delete;
  PassageStore& operator=(const PassageStore&) = delete;

  // Marks the document as being written, in its own commit, before its new
  // vectors are added: those vectors stay hidden until commit_document, and
  // a crash in between leaves them to recover(). IoError on a SQLite failure.
  Status begin_document(const std::string& source_file);
  // In one transaction: replaces the document's entry and all its passages
  // by these, clears its mark, and records the ids of the passages replaced,
  // which are returned; the caller removes their vectors and then calls
  // forget_retired. InvalidArgument for a passage of another document or an
  // id above 2^63 - 1; IoError on a SQLite failure (nothing changes).
  Result<std::vector<uint64_t>> commit_document(const PassageDocument& document,
                                                const std::vector<Passage>& passages);
  // In one transaction: removes the document's entry and passages and
  // records their ids as retired, which are returned.
  Result<std::vector<uint64_t>> remove_document(const std::string& source_file);
  // Forgets retired ids whose vectors the caller has removed.
  Status forget_retired(const std::vector<uint64_t>& ids);

  // What a crash may have left: the retired ids (vectors to remove) and the
  // documents marked by begin_document and never committed (their vectors
  // without passages are to be removed; then clear_marks).
  struct Leftovers {
    std::vector<uint64_t> retired;
    std::vector<std::string> unfinished;
  };
  Result<Leftovers> leftovers() const;
  Status clear_marks(const std::vector<std::string>& source_files);
  // The largest id the store names, among its passages and its retired ids
  // (0 when none). IoError on a SQLite failure.
  Result<uint64_t> largest_id() const;

  // The passages of these ids, position for position; nothing for an id
  // without one. One transaction for the whole list.
  Result<std::vector<std::optional<Passage>>> passages(const std::vector<uint64_t>& ids) const;
  // The entry of one document, or nothing.
  Result<std::optional<PassageDocument>> document(const std::string& source_file) const;
  // Every document entry, by source_file.
  Result<std::vector<PassageDocument>> documents() const;
  // The ids of the document's passages, by number.
  Result<std::vector<uint64_t>> passage_ids(const std::string& source_file) const;
  // Whether the store knows the document: committed, or marked as being
  // written.
  Result<bool> knows(const std::string& source_file) const;

 private:
  struct Impl;
  explicit PassageStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdb
