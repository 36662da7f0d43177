#pragma once
// WriteAheadLog: the database's record of every add, removal and metadata
// update made since the last sync, in the file wal.log of the database
// directory (layout in doc/wal_file_format.md). Each record reaches the
// operating system with one write(2) before the append returns, so a crash of
// the process loses nothing that was acknowledged; with `fsync_each` the
// record is also flushed to the disk (fdatasync) for power loss. Opening a
// database replays the records over the files of the last sync; a sync
// empties the log. Move-only; no lock of its own: the database reaches it
// only under its exclusive lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/records.h"
#include "core/types.h"
#include "database/wal_format.h"

namespace vdb {

// One record read back from the log.
struct WalRecord {
  wal_file::RecordType type = wal_file::RecordType::Add;
  uint64_t id = 0;    // Add, Remove; for UpdateMetadata the record's id
  Vector vector;      // Add
  Metadata metadata;  // Add, UpdateMetadata
};

class WriteAheadLog {
 public:
  // Nothing is opened; the file is created by the first append.
  WriteAheadLog(std::filesystem::path path, bool fsync_each);
  ~WriteAheadLog();
  WriteAheadLog(const WriteAheadLog&) = delete;
  WriteAheadLog& operator=(const WriteAheadLog&) = delete;
  WriteAheadLog(WriteAheadLog&& other) noexcept;
  WriteAheadLog& operator=(WriteAheadLog&& other) noexcept;

  // Calls `apply` for every complete record of the file at `path`, in order.
  // Reading stops at the first record that is cut short, fails its checksum
  // or does not decode (a crash in the middle of an append leaves at most
  // one such record, at the end); `valid_bytes` receives the length of the
  // good prefix. A missing or empty file has no records. Vectors with
  // non-finite components count as damage. IoError "Failed to open log
  // file" when the file cannot be read, "Invalid log file" for a file that
  // is not a log; DimensionMismatch "Dimension mismatch: log file has " + n
  // + " but config has " + `dimension` for an intact add record of another
  // dimension (a log of another configuration, not damage); the first Error
  // `apply` returns, with no further record read. `valid_bytes` means
  // nothing after a failure.
  static Status replay(const std::filesystem::path& path, uint32_t dimension,
                       const std::function<Status(const WalRecord&)>& apply,
                       uint64_t* valid_bytes);

  // Cuts the file back to its first `valid_bytes` bytes (dropping a damaged
  // tail, so later records follow good ones) and keeps it open for appends.
  // Nothing when the file does not exist. IoError "Failed to open log file".
  Status open_existing(uint64_t valid_bytes);

  // Append one record each. IoError "Failed to write log file: " + path +
  // ": " + the system's reason when the record cannot be written in full
  // (the file is cut back to the records before it), or flushed when
  // fsync_each is set; InvalidArgument "Log
  // record too large" (nothing written) for a payload above
  // wal_file::kMaxPayload, which reading would take for damage.
  Status append_add(uint64_t id, VectorView vector, const Metadata& metadata);
  Status append_remove(uint64_t id);
  Status append_update(const Metadata& metadata);

  // Drops the records appended since size() was `size`, so that a change
  // refused halfway is not replayed: the file is cut back to that length
  // (never below its header). Works on a full disk. IoError "Failed to write
  // log file: " + path + ": " + reason when the file cannot be cut.
  Status cut_back(uint64_t size);

  // Drops every record, keeping the header: called once the state they
  // describe is in the other files. IoError "Failed to write log file: " + path +
  // ": " + reason.
  Status clear();

  // Bytes in the file (0 before it exists).
  uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Status open_for_append();
  // Empties the open file and writes the header; closes the file when that
  // fails.
  Status write_header();
  Status append_record(wal_file::RecordType type);
  void close();

  std::filesystem::path path_;
  bool fsync_each_ = false;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string record_;  // reused buffer: the record being written
};

}  // namespace vdb
