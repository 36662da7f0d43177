#include "storage/vector_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "core/file_io.h"

namespace vdb {

namespace {

using file_io::load_le;
using file_io::store_le;

// Messages of this component.
constexpr const char* kFileTooSmall = "Vectors file too small";
constexpr const char* kBadMagic = "Invalid vectors file magic";
constexpr const char* kBadVersion = "Unsupported vectors file version";
constexpr const char* kImplausibleHeader = "Invalid vectors file";
constexpr const char* kDuplicateId = "Vector ID already exists";
constexpr const char* kAllocateFailed = "Failed to allocate vector slot";
constexpr const char* kNoSlotPointer = "Failed to get slot pointer";
constexpr const char* kNotFound = "Vector ID not found";
constexpr const char* kReadOnly = "Vectors file is read-only";
constexpr const char* kSetSizeFailed = "Failed to set file size";
constexpr const char* kWriteFailed = "Failed to write vector slot";

Error file_dimension_mismatch(uint32_t file_dim, uint32_t config_dim) {
  return Error{ErrorCode::DimensionMismatch, "Dimension mismatch: file has " +
                                                 std::to_string(file_dim) + " but config has " +
                                                 std::to_string(config_dim)};
}
Error vector_dimension_mismatch(uint32_t expected, uint32_t given) {
  return Error{ErrorCode::DimensionMismatch, "Expected dimension " + std::to_string(expected) +
                                                 " but got " + std::to_string(given)};
}

// 64 + slots * slot_size, or false when that does not fit in 64 bits.
bool file_bytes_for(uint64_t slots, uint64_t slot_size, uint64_t* bytes) {
  uint64_t body = 0;
  if (__builtin_mul_overflow(slots, slot_size, &body)) return false;
  return !__builtin_add_overflow(body, vectors_file::kHeaderSize, bytes);
}

// Doubling of a slot count; an empty file grows to one slot.
uint64_t doubled(uint64_t capacity) {
  if (capacity == 0) return 1;
  return capacity > UINT64_MAX / 2 ? UINT64_MAX : capacity * 2;
}

}  // namespace

VectorStore::VectorStore(VectorStoreConfig config)
    : config_(std::move(config)), slot_size_(uint64_t{config_.dimension} * sizeof(float)) {
  file_.set_random_access(config_.random_reads);
}

VectorStore::~VectorStore() {
  (void)sync();
  file_.close();
}

VectorStore::VectorStore(VectorStore&& other) noexcept
    : config_(other.config_),
      file_(std::move(other.file_)),
      slots_(std::move(other.slots_)),
      free_slots_(std::move(other.free_slots_)),
      capacity_(other.capacity_),
      backed_slots_(other.backed_slots_),
      slot_size_(other.slot_size_) {
  other.slots_.clear();
  other.free_slots_.clear();
  other.capacity_ = 0;
  other.backed_slots_ = 0;
}

VectorStore& VectorStore::operator=(VectorStore&& other) noexcept {
  if (this == &other) return *this;
  (void)sync();
  config_ = other.config_;
  file_ = std::move(other.file_);
  slots_ = std::move(other.slots_);
  free_slots_ = std::move(other.free_slots_);
  capacity_ = other.capacity_;
  backed_slots_ = other.backed_slots_;
  slot_size_ = other.slot_size_;
  other.slots_.clear();
  other.free_slots_.clear();
  other.capacity_ = 0;
  other.backed_slots_ = 0;
  return *this;
}

Status VectorStore::init() {
  const std::filesystem::path file = config_.directory / vectors_file::kFileName;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return open_existing_file(file, /*writable=*/false);
  return create_file(file);
}

Status VectorStore::init_writable() {
  const std::filesystem::path file = config_.directory / vectors_file::kFileName;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return open_existing_file(file, /*writable=*/true);
  return create_file(file);
}

Status VectorStore::open_existing_file(const std::filesystem::path& file, bool writable) {
  slots_.clear();
  free_slots_.clear();
  capacity_ = 0;
  backed_slots_ = 0;
  VDB_RETURN_IF_ERROR(writable ? file_.open_existing(file) : file_.open_read(file));

  const uint8_t* h = file_.data();
  Status header = ok_status();
  if (file_.file_size() < vectors_file::kHeaderSize || h == nullptr) {
    header = Error{ErrorCode::IoError, kFileTooSmall};
  } else if (load_le<uint32_t>(h + vectors_file::kMagicOffset) != vectors_file::kMagic) {
    header = Error{ErrorCode::IoError, kBadMagic};
  } else if (load_le<uint32_t>(h + vectors_file::kVersionOffset) != vectors_file::kVersion) {
    header = Error{ErrorCode::IoError, kBadVersion};
  } else if (const uint32_t dim = load_le<uint32_t>(h + vectors_file::kDimensionOffset);
             dim != config_.dimension) {
    header = file_dimension_mismatch(dim, config_.dimension);
  }
  if (!header.ok()) {
    file_.close();
    return header;
  }
  const uint64_t capacity = load_le<uint64_t>(h + vectors_file::kCapacityOffset);
  // Every slot the header counts must lie inside the file: a damaged
  // capacity is refused here, before anything could grow the file to fit it.
  uint64_t needed = 0;
  if (!file_bytes_for(capacity, slot_size_, &needed) || needed > file_.file_size()) {
    file_.close();
    return Error{ErrorCode::IoError, kImplausibleHeader};
  }
  if (writable) {
    // The owner adds the ids again: room for as many as the file last held
    // (never more than its slots), made at once instead of by doubling.
    const uint64_t held = std::min(load_le<uint64_t>(h + vectors_file::kCountOffset), capacity);
    VDB_RETURN_IF_ERROR(back_header());
    slots_.reserve(held);
  }
  capacity_ = capacity;
  return ok_status();
}

Status VectorStore::create_file(const std::filesystem::path& file) {
  slots_.clear();
  free_slots_.clear();
  capacity_ = 0;
  backed_slots_ = 0;
  if (!config_.directory.empty()) std::filesystem::create_directories(config_.directory);

  uint64_t bytes = 0;
  if (!file_bytes_for(config_.initial_capacity, slot_size_, &bytes)) {
    return Error{ErrorCode::IoError, kSetSizeFailed};
  }
  VDB_RETURN_IF_ERROR(file_.open_write(file, bytes));
  VDB_RETURN_IF_ERROR(back_header());
  capacity_ = config_.initial_capacity;

  uint8_t* h = file_.data();
  std::memset(h, 0, vectors_file::kHeaderSize);
  store_le<uint32_t>(h + vectors_file::kMagicOffset, vectors_file::kMagic);
  store_le<uint32_t>(h + vectors_file::kVersionOffset, vectors_file::kVersion);
  store_le<uint32_t>(h + vectors_file::kDimensionOffset, config_.dimension);
  store_le<uint64_t>(h + vectors_file::kCountOffset, 0);
  store_le<uint64_t>(h + vectors_file::kCapacityOffset, capacity_);
  store_le<uint64_t>(h + vectors_file::kMarkerOffset, vectors_file::kMarkerValue);
  return ok_status();
}

void VectorStore::write_count() {
  if (!writable() || file_.mapped_size() < vectors_file::kHeaderSize) return;
  store_le<uint64_t>(file_.data() + vectors_file::kCountOffset, slots_.size());
}

void VectorStore::write_capacity() {
  if (!writable() || file_.mapped_size() < vectors_file::kHeaderSize) return;
  store_le<uint64_t>(file_.data() + vectors_file::kCapacityOffset, capacity_);
}

bool VectorStore::grow_to_hold(uint64_t slots_needed) {
  if (slots_needed <= capacity_) return true;
  uint64_t target = capacity_;
  while (target < slots_needed) target = doubled(target);
  uint64_t bytes = 0;
  if (!file_bytes_for(target, slot_size_, &bytes)) return false;
  if (!file_.resize(bytes).ok() || file_.data() == nullptr) return false;
  capacity_ = target;
  write_capacity();
  return true;
}

Status VectorStore::back_header() {
  if (Status s = file_.allocate(0, vectors_file::kHeaderSize); !s.ok()) {
    file_.close();
    return s;
  }
  return ok_status();
}

bool VectorStore::back_slot(uint64_t slot) {
  if (slot < backed_slots_ || slot_size_ == 0) return true;
  // A stretch of an eighth of what is held (at least 256 KiB) keeps the
  // calls rare; blocks are never taken for slots far ahead of the data, so
  // a small database stays small on disk.
  const uint64_t min_stretch = std::max<uint64_t>(1, (uint64_t{256} << 10) / slot_size_);
  const uint64_t end = std::min(capacity_, slot + std::max(min_stretch, slot / 8));
  const uint64_t offset = vectors_file::kHeaderSize + slot * slot_size_;
  if (end > slot + 1 && file_.allocate(offset, (end - slot) * slot_size_).ok()) {
    backed_slots_ = end;
    return true;
  }
  // Near a full disk: the one slot, if even that fits.
  if (!file_.allocate(offset, slot_size_).ok()) return false;
  backed_slots_ = slot + 1;
  return true;
}

uint64_t VectorStore::allocate_slot() {
  if (!free_slots_.empty()) {
    const uint64_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  const uint64_t n = slots_.size();
  // A read-only mapping refuses to grow, so nothing is written into it here.
  if (n >= capacity_ && !grow_to_hold(doubled(capacity_))) return kNoSlot;
  if (!back_slot(n)) return kNoSlot;
  return n;
}

float* VectorStore::get_slot_ptr(uint64_t slot) {
  return const_cast<float*>(std::as_const(*this).get_slot_ptr(slot));
}

const float* VectorStore::get_slot_ptr(uint64_t slot) const {
  const uint8_t* base = file_.data();
  if (base == nullptr || slot >= capacity_) return nullptr;
  // The header's capacity is trusted only as far as the mapping reaches.
  uint64_t end = 0;
  if (!file_bytes_for(slot + 1, slot_size_, &end) || end > file_.mapped_size()) return nullptr;
  return reinterpret_cast<const float*>(base + vectors_file::kHeaderSize + slot * slot_size_);
}

Status VectorStore::add(uint64_t id, VectorView vector) {
  if (vector.dimension != config_.dimension) {
    return vector_dimension_mismatch(config_.dimension, vector.dimension);
  }
  if (slots_.contains(id)) return Error{ErrorCode::DuplicateId, kDuplicateId};
  if (file_.data() != nullptr && !file_.writable()) return Error{ErrorCode::IoError, kReadOnly};

  const bool from_free_list = !free_slots_.empty();
  const uint64_t slot = allocate_slot();
  if (slot == kNoSlot) return Error{ErrorCode::IoError, kAllocateFailed};
  float* dst = get_slot_ptr(slot);
  if (dst == nullptr) {
    if (from_free_list) free_slots_.push_back(slot);
    return Error{ErrorCode::IoError, kNoSlotPointer};
  }
  if (!write_slot(slot, vector.data)) {
    if (from_free_list) free_slots_.push_back(slot);
    return Error{ErrorCode::IoError, kWriteFailed};
  }
  slots_.insert_or_assign(id, slot);
  write_count();
  return ok_status();
}

bool VectorStore::write_slot(uint64_t slot, const float* data) {
  // Written through the descriptor, not the mapping: the bytes land in the
  // same page cache that the mapping shows, but its pages do not become part
  // of this process's resident memory (the index holds the vectors that
  // searches read), and a full disk is an error instead of a SIGBUS.
  const auto* src = reinterpret_cast<const char*>(data);
  uint64_t done = 0;
  const uint64_t offset = vectors_file::kHeaderSize + slot * slot_size_;
  while (done < slot_size_) {
    const ssize_t n = ::pwrite(file_.fd(), src + done, slot_size_ - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

std::optional<VectorView> VectorStore::get(uint64_t id) const {
  const uint64_t slot = slots_.find(id);
  if (slot == IdMap::kAbsent) return std::nullopt;
  const float* p = get_slot_ptr(slot);
  if (p == nullptr) return std::nullopt;
  return VectorView(p, config_.dimension);
}

const float* VectorStore::row_of(uint64_t id) const {
  const uint64_t slot = slots_.find(id);
  return slot == IdMap::kAbsent ? nullptr : get_slot_ptr(slot);
}

bool VectorStore::contains(uint64_t id) const { return slots_.contains(id); }

Status VectorStore::remove(uint64_t id) {
  const uint64_t slot = slots_.erase(id);
  if (slot == IdMap::kAbsent) return Error{ErrorCode::NotFound, kNotFound};
  free_slots_.push_back(slot);
  write_count();
  return ok_status();
}

std::vector<uint64_t> VectorStore::all_ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(slots_.size());
  slots_.for_each([&](uint64_t id, uint64_t) { ids.push_back(id); });
  return ids;
}

Status VectorStore::compact() {
  if (free_slots_.empty()) return ok_status();
  std::sort(free_slots_.begin(), free_slots_.end(), std::greater<>());
  for (const uint64_t c : free_slots_) {
    uint64_t highest_id = 0;
    uint64_t highest = IdMap::kAbsent;
    slots_.for_each([&](uint64_t id, uint64_t slot) {
      if (highest == IdMap::kAbsent || slot > highest) {
        highest_id = id;
        highest = slot;
      }
    });
    if (highest == IdMap::kAbsent || c >= highest) continue;
    const float* src = get_slot_ptr(highest);
    if (src == nullptr || !file_.writable()) continue;
    // Through the descriptor like an add: a write cannot fault.
    if (!write_slot(c, src)) continue;
    slots_.insert_or_assign(highest_id, c);
  }
  free_slots_.clear();
  return ok_status();
}

Status VectorStore::sync() { return file_.sync(); }

uint64_t VectorStore::memory_usage() const { return capacity_ * slot_size_ + 16 * slots_.size(); }

}  // namespace vdb
