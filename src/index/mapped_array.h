#pragma once
// MappedArray: a growable array of plain values in an anonymous memory
// mapping. It grows with mremap, so growing moves no bytes and leaves no
// freed copy behind in the heap, and only the pages written count as resident
// memory. New elements are zero. It never shrinks. Move-only; not
// thread-safe (the owning index guards it).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace vdb::index_detail {

template <typename T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  MappedArray() = default;
  ~MappedArray() { release(); }
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  MappedArray(MappedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_bytes_(std::exchange(o.capacity_bytes_, 0)) {}
  MappedArray& operator=(MappedArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_bytes_ = std::exchange(o.capacity_bytes_, 0);
    }
    return *this;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }

  // Grows to n elements (the new ones zero); a smaller n is ignored.
  void grow_to(size_t n) {
    if (n <= size_) return;
    if (n * sizeof(T) > capacity_bytes_) map(std::max(n * sizeof(T), 2 * capacity_bytes_));
    size_ = n;
  }

  // Hands every page back to the system: the elements read as zero until
  // written again, and the size stays.
  void discard() {
    if (data_ != nullptr) madvise(data_, capacity_bytes_, MADV_DONTNEED);
  }

  // Maps room for n elements without changing the size.
  void reserve(size_t n) {
    if (n * sizeof(T) > capacity_bytes_) map(n * sizeof(T));
  }

 private:
  void map(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    bytes = (bytes + page - 1) / page * page;
    void* p = data_ == nullptr
                  ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : mremap(data_, capacity_bytes_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_bytes_ = bytes;
  }

  void release() {
    if (data_ != nullptr) munmap(data_, capacity_bytes_);
    data_ = nullptr;
    size_ = 0;
    capacity_bytes_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_bytes_ = 0;
};

}  // namespace vdb::index_detail
