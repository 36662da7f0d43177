#include "index/flat_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/distance.h"
#include "core/id_map.h"
#include "core/kernels.h"
#include "index/binary_io.h"
#include "index/flat_index_file.h"
#include "index/index_kernels.h"
#include "index/mapped_array.h"

namespace vdb {

namespace {

using index_detail::Kind;

constexpr const char* kDimensionMismatch = "Dimension mismatch";
constexpr const char* kIdExists = "ID already exists";

constexpr uint64_t kPrefetchBytes = 4096;

struct Hit {
  float key;  // the distance, or the squared distance for L2
  uint64_t pos;
};

// A max-heap on key: the top is the worst of the best k so far.
bool hit_less(const Hit& a, const Hit& b) { return a.key < b.key; }

// Scans every row, keeping the k smallest keys in heap. Rows are measured
// four at a time; each key is bit-identical to the single-row kernel's.
template <Kind K>
void scan(const float* query, float query_norm, const float* data, uint64_t stride,
          const float* norms, uint64_t n, uint32_t dim, uint64_t k, std::vector<Hit>& heap) {
  auto key_of = [&](float raw, uint64_t pos) {
    // L2 is ranked by its square, which orders rows the same way; the root is
    // taken for the k results only.
    if constexpr (K == Kind::L2) return raw;
    return index_detail::finish_distance<K>(raw, query_norm, K == Kind::Cosine ? norms[pos] : 0.0f);
  };
  auto offer = [&](float key, uint64_t pos) {
    if (heap.size() < k) {
      heap.push_back({key, pos});
      std::push_heap(heap.begin(), heap.end(), hit_less);
    } else if (key < heap.front().key) {
      std::pop_heap(heap.begin(), heap.end(), hit_less);
      heap.back() = {key, pos};
      std::push_heap(heap.begin(), heap.end(), hit_less);
    }
  };
  // Rows are read front to back; asking for the lines a few kilobytes ahead
  // keeps the stream going across page boundaries.
  const uint64_t row_bytes = stride * 4;
  const uint64_t block_bytes = 4 * row_bytes;
  const char* end = reinterpret_cast<const char*>(data + n * stride);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float* r = data + i * stride;
    const char* ahead = reinterpret_cast<const char*>(r) + kPrefetchBytes;
    for (uint64_t b = 0; b < block_bytes && ahead + b < end; b += 64) {
      _mm_prefetch(ahead + b, _MM_HINT_T0);
    }
    float raw[4];
    index_detail::raw_distance_x4<K>(query, r, r + stride, r + 2 * stride, r + 3 * stride, dim, raw);
    for (uint64_t t = 0; t < 4; ++t) offer(key_of(raw[t], i + t), i + t);
  }
  for (; i < n; ++i) {
    offer(key_of(index_detail::raw_distance<K>(query, data + i * stride, dim), i), i);
  }
}

}  // namespace

struct FlatIndex::Impl {
  explicit Impl(uint32_t dimension) : stride((uint64_t{dimension} + 7) / 8 * 8) {}
  const float* row(uint64_t pos) const { return data.data() + pos * stride; }

  // Floats per stored row: dimension rounded up to a multiple of eight.
  uint64_t stride;
  std::vector<uint64_t> ids;
  index_detail::MappedArray<float> data;
  // l2 norm of each row, kept for the cosine metric.
  std::vector<float> norms;
  IdMap id_to_index;
};

FlatIndex::FlatIndex(uint32_t dimension, DistanceMetric metric)
    : dimension_(dimension), metric_(metric), impl_(std::make_unique<Impl>(dimension)) {}
FlatIndex::~FlatIndex() = default;
FlatIndex::FlatIndex(FlatIndex&&) noexcept = default;
FlatIndex& FlatIndex::operator=(FlatIndex&&) noexcept = default;

Status FlatIndex::add(uint64_t id, VectorView vector) {
  Impl& I = *impl_;
  if (vector.dimension != dimension_) return Error{ErrorCode::DimensionMismatch, kDimensionMismatch};
  if (!all_finite(vector)) return Error{ErrorCode::InvalidArgument, kNonFiniteVector};
  if (I.id_to_index.contains(id)) return Error{ErrorCode::DuplicateId, kIdExists};
  const uint64_t pos = I.ids.size();
  I.data.grow_to(I.data.size() + I.stride);
  if (dimension_ > 0) std::memcpy(I.data.data() + pos * I.stride, vector.data, uint64_t{dimension_} * 4);
  I.norms.push_back(std::sqrt(kernels::dot(vector.data, vector.data, dimension_)));
  I.ids.push_back(id);
  I.id_to_index.insert_or_assign(id, pos);
  return ok_status();
}

std::vector<SearchResult> FlatIndex::search(VectorView query, uint64_t k) const {
  const Impl& I = *impl_;
  std::vector<SearchResult> out;
  const uint64_t n = I.ids.size();
  if (query.dimension != dimension_ || n == 0 || k == 0 || !all_finite(query)) return out;
  k = std::min(k, n);
  thread_local std::vector<Hit> heap;
  heap.clear();
  const Kind kind = index_detail::kind_of(metric_);
  const float qn = kind == Kind::Cosine ? std::sqrt(kernels::dot(query.data, query.data, dimension_)) : 0.0f;
  switch (kind) {
    case Kind::L2: scan<Kind::L2>(query.data, qn, I.data.data(), I.stride, nullptr, n, dimension_, k, heap); break;
    case Kind::Dot: scan<Kind::Dot>(query.data, qn, I.data.data(), I.stride, nullptr, n, dimension_, k, heap); break;
    case Kind::L2Sq: scan<Kind::L2Sq>(query.data, qn, I.data.data(), I.stride, nullptr, n, dimension_, k, heap); break;
    default: scan<Kind::Cosine>(query.data, qn, I.data.data(), I.stride, I.norms.data(), n, dimension_, k, heap); break;
  }
  std::sort_heap(heap.begin(), heap.end(), hit_less);
  out.reserve(heap.size());
  for (const Hit& h : heap) {
    out.push_back({I.ids[h.pos], kind == Kind::L2 ? std::sqrt(h.key) : h.key});
  }
  return out;
}

bool FlatIndex::contains(uint64_t id) const { return impl_->id_to_index.contains(id); }

std::optional<Vector> FlatIndex::get_vector(uint64_t id) const {
  const uint64_t pos = impl_->id_to_index.find(id);
  if (pos == IdMap::kAbsent) return std::nullopt;
  return Vector(VectorView(impl_->row(pos), dimension_));
}

uint64_t FlatIndex::size() const { return impl_->ids.size(); }

Status FlatIndex::save(const std::string& path) const {
  const Impl& I = *impl_;
  return flat_file::write(path, dimension_, metric_, I.ids, I.data.data(), I.stride);
}

Result<FlatIndex> FlatIndex::load(const std::string& path) {
  flat_file::Reader reader;
  Result<flat_file::Header> header = reader.open(path);
  if (!header.ok()) return header.error();
  const uint32_t dimension = header->dimension;
  const uint64_t count = header->count;
  FlatIndex index(dimension, header->metric);
  Impl& I = *index.impl_;
  I.ids.reserve(count);
  I.data.grow_to(count * I.stride);
  I.norms.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t id = 0;
    float* dst = I.data.data() + i * I.stride;
    if (!reader.next(id, dst) || !all_finite(VectorView(dst, dimension))) {
      return index_detail::invalid_format();
    }
    // A later record with the same id takes the id over.
    I.id_to_index.insert_or_assign(id, i);
    I.ids.push_back(id);
    I.norms.push_back(std::sqrt(kernels::dot(dst, dst, dimension)));
  }
  return index;
}

}  // namespace vdb
