#pragma once
// VectorStore keeps the raw vectors of a database in fixed-size slots of one
// memory-mapped file, vectors.bin (layout in doc/vectors_file_format.md). It
// maps ids to slots in memory, reuses freed slots last-freed first, doubles the
// file when full and can compact the slots. Move-only; no lock of its own: the
// database reaches it only under its exclusive lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/id_map.h"
#include "core/row_source.h"
#include "core/types.h"
#include "storage/memory_mapped_file.h"

namespace vdb {

// The constants of vectors.bin. All integers are little-endian.
namespace vectors_file {
inline constexpr const char* kFileName = "vectors.bin";
inline constexpr uint32_t kMagic = 0x00424456;  // "VDB\0"
inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kHeaderSize = 64;
inline constexpr uint64_t kMagicOffset = 0;
inline constexpr uint64_t kVersionOffset = 4;
inline constexpr uint64_t kDimensionOffset = 8;
inline constexpr uint64_t kCountOffset = 16;
inline constexpr uint64_t kCapacityOffset = 24;
inline constexpr uint64_t kMarkerOffset = 32;
inline constexpr uint64_t kMarkerValue = 0xFFFFFFFFFFFFFFFFull;
}  // namespace vectors_file

struct VectorStoreConfig {
  std::filesystem::path directory;
  uint32_t dimension = UNIFIED_DIM;
  uint64_t initial_capacity = 10000;
  bool memory_only = false;  // carried for the database; the store ignores it
  // Rows are read at random (MemoryMappedFile::set_random_access): a search
  // that misses the page cache reads the one page of its row, not the
  // kernel's read-around of pages it will not use.
  bool random_reads = false;
};

// As a RowSource it lends an index the rows it holds, by id.
class VectorStore : public RowSource {
 public:
  // Returned by allocate_slot when growing the file failed.
  static constexpr uint64_t kNoSlot = 0xFFFFFFFFFFFFFFFFull;

  // Copies the configuration; nothing is opened.
  explicit VectorStore(VectorStoreConfig config);
  // sync() (result ignored), then closes the file.
  ~VectorStore();

  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;
  // The source is left with no mapping, capacity 0 and no ids.
  VectorStore(VectorStore&& other) noexcept;
  // Syncs this store (result ignored), then takes the source's state and leaves
  // it with no mapping, capacity 0 and no ids.
  VectorStore& operator=(VectorStore&& other) noexcept;

  // Opens directory/vectors.bin read-only when it exists (knowing no ids;
  // add then fails), or creates it with initial_capacity slots. IoError:
  // "Vectors file too small", "Invalid vectors file magic",
  // "Unsupported vectors file version", or the mapped file's message;
  // DimensionMismatch: "Dimension mismatch: file has <n> but config has <m>".
  Status init();

  // As init(), but an existing file is mapped read-write (header checked the
  // same way, same messages); it knows no ids, so its owner stores the live
  // vectors again with add(), which fills slots 0..n-1. Both refuse a
  // file too short for its header's capacity with IoError "Invalid vectors
  // file", leaving it untouched.
  Status init_writable();

  // Copies the vector into a free slot under `id`. DimensionMismatch:
  // "Expected dimension <n> but got <m>"; DuplicateId: "Vector ID already
  // exists"; IoError: "Vectors file is read-only", "Failed to allocate vector
  // slot", "Failed to get slot pointer", "Failed to write vector slot". The
  // bytes go to the file through its descriptor, so the mapping's pages do
  // not stay resident.
  Status add(uint64_t id, VectorView vector);

  // A view into the mapping, valid until the next add, remove, compact or
  // growth; nothing when the id is not held.
  std::optional<VectorView> get(uint64_t id) const;
  bool contains(uint64_t id) const;
  // get(id)'s data, or nullptr.
  const float* row_of(uint64_t id) const override;

  // Frees the id's slot (its bytes stay). NotFound: "Vector ID not found".
  Status remove(uint64_t id);

  // Every id held, in unspecified order.
  std::vector<uint64_t> all_ids() const;

  // Moves vectors down into freed slots, highest free slot first, so that the
  // slots in use become 0..size-1. Never fails.
  Status compact();

  // Flushes a writable mapping (MS_SYNC). IoError: "Failed to sync mmap".
  Status sync();

  // capacity * slot size + 16 bytes per id held.
  uint64_t memory_usage() const;

  // Address of a slot inside the mapping; nullptr when nothing is mapped or
  // the slot lies beyond the capacity or the mapping.
  float* get_slot_ptr(uint64_t slot);
  const float* get_slot_ptr(uint64_t slot) const;

  // Next slot to fill: the last freed one, else the next fresh one, doubling
  // the file when it is full and giving fresh slots their disk blocks a
  // stretch at a time. kNoSlot when growing or the blocks failed (a full
  // disk).
  uint64_t allocate_slot();

  // Slots the file holds.
  uint64_t capacity() const { return capacity_; }
  // Ids held.
  uint64_t size() const { return slots_.size(); }
  // True when the mapping accepts writes (a created file or init_writable).
  bool writable() const { return file_.writable() && file_.data() != nullptr; }
  const VectorStoreConfig& config() const { return config_; }

 private:
  Status open_existing_file(const std::filesystem::path& file, bool writable);
  Status create_file(const std::filesystem::path& file);
  void write_count();
  void write_capacity();
  bool grow_to_hold(uint64_t slots_needed);
  // Gives the header its disk block (it is rewritten through the mapping on
  // every add and removal); closes the file when the disk has no room.
  Status back_header();
  // Gives slot `slot` (and, when the disk allows, a stretch after it) its
  // disk blocks. False when not even that slot's can be had.
  bool back_slot(uint64_t slot);
  // Writes one vector into a slot inside the file. False when the write fails.
  bool write_slot(uint64_t slot, const float* data);

  VectorStoreConfig config_;
  MemoryMappedFile file_;
  IdMap slots_;  // id -> slot
  std::vector<uint64_t> free_slots_;
  uint64_t capacity_ = 0;
  // Slots below this have disk blocks: a new vector never meets a full disk
  // halfway through its write.
  uint64_t backed_slots_ = 0;
  uint64_t slot_size_ = 0;
};

}  // namespace vdb
