#pragma once
// MetadataStore keeps the Metadata record of every vector in memory, keyed by
// id and packed (PackedRecord), in a table that lists them in the order of a
// std::unordered_map (ChainedIdMap), and persists them in the JSON-lines file
// metadata.jsonl (format in
// doc/metadata_file_format.md): new records are appended at once; updates and
// removals reach the file when sync() rewrites it. Move-only; no lock of its
// own: the database reaches it only under its lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chained_id_map.h"
#include "core/error.h"
#include "core/file_io.h"
#include "core/records.h"
#include "storage/packed_record.h"

namespace vdb {

class MetadataStore {
 public:
  // No file access, no records, not dirty.
  explicit MetadataStore(std::filesystem::path path);
  // sync() (result ignored), then closes the append stream.
  ~MetadataStore();

  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;
  // The source is left with no records, not dirty and no open stream.
  MetadataStore(MetadataStore&& other) noexcept;
  // Syncs this store (result ignored), then takes the source's state.
  MetadataStore& operator=(MetadataStore&& other) noexcept;

  // load() when the file exists; otherwise succeeds with no records and
  // creates no file. IoError: "Failed to open metadata file".
  Status init();

  // Reads the file line by line; malformed lines are skipped, the last line
  // of an id wins. dirty() is unchanged. IoError: "Failed to open metadata
  // file" (also when a read fails partway; the lines read before are kept).
  Status load();

  // Stores the record (replacing one with the same id), marks the store dirty
  // and appends one line to the file. IoError: "Failed to open metadata file
  // for append" (the record stays in memory); InvalidArgument "Metadata record
  // too large" when its texts reach 4 GiB (nothing changes).
  Status add(const Metadata& record);

  // Appends the record as one line and flushes. IoError: "Failed to open
  // metadata file for append".
  Status append_to_file(const Metadata& record);

  // Stores the record in memory (inserting it when new); marks dirty.
  // InvalidArgument "Metadata record too large" as add.
  Status update(const Metadata& record);

  // Erases the id when held; marks dirty either way. Never fails.
  Status remove(uint64_t id);

  // When dirty, writes every record to a new file beside the old one, flushes
  // it to disk and renames it over metadata.jsonl; later appends go to the new
  // file. IoError: "Failed to open metadata file for writing".
  Status sync();

  std::optional<Metadata> get(uint64_t id) const;
  // The record held for the id, without a copy; valid until the next add,
  // update, remove or load. Null when the id has no record.
  const PackedRecord* find(uint64_t id) const;
  // The records of about n buckets spread evenly over the hash table (every
  // record when there are at most n), without copies: a sample for
  // estimating how many records match a condition. Valid as find's result.
  std::vector<const PackedRecord*> sample(size_t n) const;
  // Calls fn with the id and the record of every record, in unspecified
  // order, without copies.
  void for_each(const std::function<void(uint64_t, const PackedRecord&)>& fn) const;
  // Copies of the records, in unspecified order.
  std::vector<Metadata> all() const;
  // Copies of the records with that date, kind or asset, in unspecified order.
  std::vector<Metadata> find_by_date(const std::string& date) const;
  std::vector<Metadata> find_by_type(DocumentType type) const;
  std::vector<Metadata> find_by_asset(const std::string& asset) const;

  // Clears dirty() without writing: the records in memory differ from the
  // file on purpose (a database opened read-only) and must not be written.
  void forget_changes() { dirty_ = false; }

  uint64_t size() const { return records_.size(); }
  bool dirty() const { return dirty_; }
  // Largest id held; 0 when empty.
  uint64_t max_id() const;
  const std::filesystem::path& path() const { return path_; }

  // One line of the file for a record, without the newline: keys in
  // ascending order, compact, invalid UTF-8 replaced by U+FFFD.
  static std::string format_line(const Metadata& record);

 private:
  // Copies of the records that keep accepts, in unspecified order.
  template <typename Keep>
  std::vector<Metadata> select(const Keep& keep) const {
    std::vector<Metadata> out;
    records_.for_each([&](uint64_t id, const PackedRecord& record) {
      if (keep(record)) out.push_back(record.unpack(id));
    });
    return out;
  }

  std::filesystem::path path_;
  ChainedIdMap<PackedRecord> records_;
  file_io::WritableFile append_file_;
  bool dirty_ = false;
  std::string line_;  // reused buffer of append_to_file
};

}  // namespace vdb
