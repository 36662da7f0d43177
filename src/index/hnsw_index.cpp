// The public operations of HnswIndex: their checks and locks, removal,
// statistics, and the index file, read and written through
// index/hnsw_index_file.h. The graph itself is in index/hnsw_graph.h.

#include "index/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/distance.h"
#include "core/kernels.h"
#include "core/parallel.h"
#include "index/binary_io.h"
#include "index/hnsw_graph.h"
#include "index/hnsw_index_file.h"
#include "index/hnsw_index_format.h"

namespace vdb {

namespace {

using hnsw_detail::kBatchMismatch;
using hnsw_detail::kCapacityReached;
using hnsw_detail::kCapacityTooSmall;
using hnsw_detail::kCountOutOfStep;
using hnsw_detail::kIdExists;
using hnsw_detail::kIdNotFound;
using hnsw_detail::kMaxCount;
using hnsw_detail::kNone;

}  // namespace

// ---- construction and moves ------------------------------------------------

HnswIndex::HnswIndex(const HnswConfig& config) : impl_(std::make_unique<Impl>(config)) {}

HnswIndex::~HnswIndex() = default;

HnswIndex::HnswIndex(HnswIndex&& other) noexcept {
  if (other.impl_ == nullptr) return;
  WriterLock lock(other.impl_->mu);
  impl_ = std::move(other.impl_);
}

HnswIndex& HnswIndex::operator=(HnswIndex&& other) noexcept {
  if (this != &other) {
    std::unique_ptr<Impl> old = std::move(impl_);
    if (other.impl_ != nullptr) {
      WriterLock lock(other.impl_->mu);
      impl_ = std::move(other.impl_);
    }
  }
  return *this;
}

// ---- public operations -------------------------------------------------------

Status HnswIndex::add(uint64_t id, VectorView vector) {
  if (vector.dimension != impl_->dim) {
    return Error{ErrorCode::DimensionMismatch, "Expected dimension " + std::to_string(impl_->dim) +
                                                   ", got " + std::to_string(vector.dimension)};
  }
  // One NaN would make every distance to this node NaN and break the
  // ordering the graph search relies on.
  if (!all_finite(vector)) return Error{ErrorCode::InvalidArgument, kNonFiniteVector};
  WriterLock lock(impl_->mu);
  return impl_->add(id, vector.data);
}

Status HnswIndex::add_batch(const std::vector<uint64_t>& ids, const std::vector<Vector>& vectors) {
  if (ids.size() != vectors.size()) return Error{ErrorCode::InvalidArgument, kBatchMismatch};
  for (size_t i = 0; i < ids.size(); ++i) VDB_RETURN_IF_ERROR(add(ids[i], vectors[i]));
  return ok_status();
}

Status HnswIndex::add_batch(const std::vector<uint64_t>& ids, BatchView vectors, unsigned threads,
                            uint64_t* failed_at, const StopFlag* stop) {
  uint64_t position = 0;
  auto fail = [&](uint64_t i, Error error) -> Status {
    if (failed_at != nullptr) *failed_at = i;
    return error;
  };
  if (ids.size() != vectors.rows) return fail(0, Error{ErrorCode::InvalidArgument, kBatchMismatch});
  if (vectors.rows == 0) return ok_status();
  if (vectors.dimension != impl_->dim) {
    return fail(0, Error{ErrorCode::DimensionMismatch,
                         "Expected dimension " + std::to_string(impl_->dim) + ", got " +
                             std::to_string(vectors.dimension)});
  }
  Impl& I = *impl_;
  WriterLock lock(I.mu);
  // Every check comes before the first insertion, so a failed batch adds
  // nothing. A batch that re-adds a live id (allow_replace) or names one id
  // twice is inserted one by one.
  bool plain = true;
  {
    std::unordered_set<uint64_t> seen;
    seen.reserve(ids.size());
    for (uint64_t i = 0; i < ids.size(); ++i) {
      if (I.element_count + i >= I.config.max_elements ||
          I.nodes.size() + i >= kMaxCount || I.slot_id.size() + i >= kMaxCount) {
        return fail(i, Error{ErrorCode::CapacityExceeded, kCapacityReached});
      }
      if (!all_finite(vectors.row(i))) {
        return fail(i, Error{ErrorCode::InvalidArgument, kNonFiniteVector});
      }
      const bool live = I.live_node_of(ids[i]) != kNone;
      const bool repeated = !seen.insert(ids[i]).second;
      if ((live || repeated) && !I.config.allow_replace) {
        return fail(i, Error{ErrorCode::DuplicateId, kIdExists});
      }
      if (live || repeated || I.find_slot(ids[i]) != kNone) plain = false;
    }
  }
  threads = resolve_threads(threads, vectors.rows);
  // Sequential insertion builds exactly the graph of one add per row; the
  // parallel build starts once the index has an entry point to search from,
  // and links in a shuffled order on one thread as well.
  const bool sequential = (threads <= 1 && !I.config.shuffled_linking) || !plain;
  const uint64_t serial = sequential ? vectors.rows : std::min<uint64_t>(vectors.rows, 1);
  // Only a batch of new ids can be taken back out again, so only such a
  // batch is stopped.
  const StopFlag* stoppable = plain ? stop : nullptr;
  const auto first_node = static_cast<uint32_t>(I.nodes.size());
  for (; position < serial; ++position) {
    if (stop_requested(stoppable)) break;
    Status s = I.add(ids[position], vectors.row(position).data);
    if (!s.ok()) return fail(position, std::move(s).error());
  }
  if (position < vectors.rows) {
    const uint64_t stopped_at = position;
    // The parallel build appends every remaining row before it links any.
    uint64_t inserted = position;
    bool linked = false;
    if (position == serial) {
      linked = I.add_parallel(ids, vectors, position, threads, stoppable);
      inserted = vectors.rows;
    }
    if (!linked) {
      for (uint64_t i = 0; i < inserted; ++i) (void)I.remove(ids[i]);
      return fail(stopped_at, batch_stopped());
    }
  }
  if (vectors.rows > 1) {
    for (uint32_t pass = 0; pass < I.config.relink_passes; ++pass) I.relink(first_node, threads);
    std::vector<uint32_t> check;
    if (I.config.repair_rounds > 0) {
      for (uint32_t node = first_node; node < I.nodes.size(); ++node) {
        if (I.node_live(node)) check.push_back(node);
      }
    }
    for (uint32_t round = 0; round < I.config.repair_rounds && !check.empty(); ++round) {
      I.repair(check, threads);
    }
  }
  return ok_status();
}

std::vector<SearchResult> HnswIndex::search(VectorView query, uint64_t k) const {
  if (query.dimension != impl_->dim || k == 0 || !all_finite(query)) return {};
  ReaderLock lock(impl_->mu);
  return impl_->knn(query.data, k, impl_->ef_search.load(std::memory_order_relaxed));
}

std::vector<SearchResult> HnswIndex::search_ef(VectorView query, uint64_t k, uint64_t ef) const {
  if (query.dimension != impl_->dim || k == 0 || !all_finite(query)) return {};
  ReaderLock lock(impl_->mu);
  return impl_->knn(query.data, k, ef);
}

std::vector<std::vector<SearchResult>> HnswIndex::search_batch(BatchView queries, uint64_t k,
                                                               unsigned threads) const {
  std::vector<std::vector<SearchResult>> out(queries.rows);
  if (queries.dimension != impl_->dim || k == 0) return out;
  // One shared lock for the whole batch, taken by this thread: the workers
  // search under it (a thread must not take the lock shared twice).
  const Impl& I = *impl_;
  ReaderLock lock(I.mu);
  const uint64_t ef = I.ef_search.load(std::memory_order_relaxed);
  parallel_for(queries.rows, threads, [&](uint64_t i) {
    I.mu.assert_held_by_caller();
    const VectorView q = queries.row(i);
    if (all_finite(q)) out[i] = I.knn(q.data, k, ef);
  });
  return out;
}

std::vector<SearchResult> HnswIndex::distances(VectorView query,
                                               const std::vector<uint64_t>& ids) const {
  std::vector<SearchResult> out;
  if (query.dimension != impl_->dim) return out;
  const Impl& I = *impl_;
  ReaderLock lock(I.mu);
  const float qn = I.query_norm(query.data);
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    const uint32_t slot = I.find_slot(id);
    if (slot == kNone || I.slot_node[slot] == kNone) continue;
    out.push_back({id, I.distance_to_slot(query.data, qn, slot)});
  }
  return out;
}

std::vector<SearchResult> HnswIndex::search_filtered(
    VectorView query, uint64_t k, const std::function<bool(uint64_t)>& filter) const {
  // 3 * k, saturating: the level-0 width caps the candidates anyway.
  const uint64_t wide = k > UINT64_MAX / 3 ? UINT64_MAX : 3 * k;
  std::vector<SearchResult> candidates = search(query, wide);
  std::vector<SearchResult> kept;
  for (const SearchResult& r : candidates) {
    if (kept.size() >= k) break;
    if (filter(r.id)) kept.push_back(r);
  }
  return kept;
}

Status HnswIndex::remove(uint64_t id) {
  WriterLock lock(impl_->mu);
  return impl_->remove(id);
}

Status HnswIndex::Impl::remove(uint64_t id) {
  const uint32_t slot = find_slot(id);
  if (slot == kNone || slot_node[slot] == kNone) return Error{ErrorCode::NotFound, kIdNotFound};
  // Every live node is counted, so the count cannot be 0 here; should it be,
  // the index refuses rather than wrap the count.
  if (element_count == 0) return Error{ErrorCode::InvalidData, kCountOutOfStep};
  nodes[slot_node[slot]].deleted = true;
  slot_node[slot] = kNone;
  --element_count;
  bump_generation();
  // Searches and insertions start from the entry point: hand it to a live
  // node when its own node goes.
  if (slot == entry_slot) replace_entry(kNone);
  return ok_status();
}

bool HnswIndex::contains(uint64_t id) const {
  ReaderLock lock(impl_->mu);
  return impl_->live_node_of(id) != kNone;
}

std::optional<Vector> HnswIndex::get_vector(uint64_t id) const {
  ReaderLock lock(impl_->mu);
  const uint32_t slot = impl_->find_slot(id);
  if (slot == kNone || impl_->slot_node[slot] == kNone) return std::nullopt;
  const float* r = impl_->float_row(slot);
  if (r == nullptr) return std::nullopt;
  return Vector(VectorView(r, impl_->dim));
}

uint64_t HnswIndex::size() const {
  ReaderLock lock(impl_->mu);
  return impl_->element_count;
}

void HnswIndex::set_ef_search(uint64_t ef) { impl_->ef_search.store(ef, std::memory_order_relaxed); }

uint64_t HnswIndex::ef_search() const { return impl_->ef_search.load(std::memory_order_relaxed); }

void HnswIndex::set_relink_passes(uint32_t passes) {
  WriterLock lock(impl_->mu);
  impl_->config.relink_passes = passes;
}

void HnswIndex::set_relink_ef(uint64_t ef) {
  WriterLock lock(impl_->mu);
  impl_->config.relink_ef = ef;
}

void HnswIndex::set_batch_repair(bool shuffled_linking, uint32_t repair_rounds) {
  WriterLock lock(impl_->mu);
  impl_->config.shuffled_linking = shuffled_linking;
  impl_->config.repair_rounds = repair_rounds;
}

Status HnswIndex::resize(uint64_t new_capacity) {
  Impl& I = *impl_;
  WriterLock lock(I.mu);
  if (new_capacity < I.element_count) return Error{ErrorCode::InvalidArgument, kCapacityTooSmall};
  I.config.max_elements = new_capacity;
  I.reserve_nodes(new_capacity);
  return ok_status();
}

void HnswIndex::optimize() {}

IndexStats HnswIndex::stats() const {
  const Impl& I = *impl_;
  ReaderLock lock(I.mu);
  const uint64_t links_bytes = 8 * I.total_links;
  IndexStats st;
  st.total_vectors = I.element_count;
  st.dimension = I.dim;
  st.memory_usage_bytes = 4 * uint64_t{I.dim} * I.element_count + links_bytes;
  st.index_size_bytes = links_bytes;
  st.metric = I.config.metric;
  st.index_type = "HNSW";
  return st;
}

HnswConfig HnswIndex::config() const {
  ReaderLock lock(impl_->mu);
  HnswConfig c = impl_->config;
  c.ef_search = impl_->ef_search.load(std::memory_order_relaxed);
  return c;
}

std::vector<uint64_t> HnswIndex::live_ids() const {
  const Impl& I = *impl_;
  ReaderLock lock(I.mu);
  std::vector<uint64_t> ids;
  // Not element_count: it also counts nodes no id leads to any more.
  ids.reserve(std::min<uint64_t>(I.element_count, I.nodes.size()));
  for (uint32_t n = 0; n < I.nodes.size(); ++n) {
    if (I.node_live(n)) ids.push_back(I.slot_id[I.nodes[n].slot]);
  }
  return ids;
}

void HnswIndex::recount() {
  Impl& I = *impl_;
  WriterLock lock(I.mu);
  uint64_t live = 0;
  for (uint32_t n = 0; n < I.nodes.size(); ++n) live += I.node_live(n) ? 1 : 0;
  I.element_count = live;
}

void HnswIndex::refit_codes() {
  WriterLock lock(impl_->mu);
  if (impl_->coded) impl_->fit_codes();
}

void HnswIndex::use_row_source(const RowSource* source) {
  Impl& I = *impl_;
  WriterLock lock(I.mu);
  if (!I.int8 || source == nullptr) return;
  I.row_source = source;
  if (!I.coded || I.rows_external) return;
  I.rows_external = true;
  I.vectors.discard();
}

// ---- file ------------------------------------------------------------------

Status HnswIndex::save(const std::string& path, bool selection_in_file) const {
  const Impl& I = *impl_;
  ReaderLock lock(I.mu);
  hnsw_file::Writer w;
  VDB_RETURN_IF_ERROR(w.open(path));
  hnsw_file::Header header;
  header.config = I.config;
  header.config.ef_search = I.ef_search.load(std::memory_order_relaxed);
  header.selection_in_file = selection_in_file;
  header.element_count = I.element_count;
  header.max_level = I.max_level;
  header.entry_point = I.entry_point;
  header.coded = I.coded;
  header.quantizer = I.quantizer;
  for (const Impl::Node& node : I.nodes) header.node_count += I.saved(node) ? 1 : 0;
  w.header(header);

  std::vector<uint64_t> ids;
  std::vector<int8_t> retired_code(I.code_size);
  for (uint32_t n = 0; n < I.nodes.size(); ++n) {
    const Impl::Node& node = I.nodes[n];
    if (!I.saved(node)) continue;
    const int8_t* code = nullptr;
    if (I.coded) {
      if (I.slot_node[node.slot] == n) {
        code = I.code(node.slot);
      } else {
        // A row kept aside: coded here as it would be in its slot.
        const float* v = I.node_row(n);
        const float norm = I.kind == index_detail::Kind::Cosine ? std::sqrt(kernels::dot(v, v, I.dim)) : 1.0f;
        I.quantizer.encode(v, I.code_factor(norm), retired_code.data());
        code = retired_code.data();
      }
    }
    const float* v = I.node_row(n);
    // The row source holds every live row; should it not, nothing is written
    // in its place.
    if (v == nullptr) return Error{ErrorCode::InvalidData, kIdNotFound};
    w.node(I.slot_id[node.slot], node.level, v, code);
    for (int32_t l = 0; l <= node.level; ++l) {
      const uint32_t* lst = I.list(n, l);
      const uint32_t count = lst[0];
      ids.resize(count);
      for (uint32_t i = 0; i < count; ++i) ids[i] = I.slot_id[lst[Impl::kHeader + i]];
      w.links(ids.data(), count);
    }
  }
  return w.finish();
}

Result<HnswIndex> HnswIndex::load(const std::string& path, NeighborSelection unrecorded) {
  hnsw_file::Reader reader;
  Result<hnsw_file::Header> header = reader.open(path);
  if (!header.ok()) return header.error();
  if (!header->selection_in_file) header->config.neighbor_selection = unrecorded;
  // Nodes are numbered with 32 bits.
  if (header->node_count > kMaxCount) return index_detail::invalid_format();
  const uint32_t dimension = header->config.dimension;

  HnswIndex index(header->config);
  Impl& I = *index.impl_;
  I.reserve_nodes(header->node_count);
  std::vector<float> vec(dimension);
  std::vector<int8_t> code(header->coded ? dimension : 0);
  std::vector<uint64_t> ids;
  // A file with a fitted quantizer comes from an index with int8 codes, and
  // such an index keeps to ScalarQuantizer::kMaxDimension (the reader checks).
  I.quantizer = header->quantizer;
  for (uint64_t rec = 0; rec < header->node_count; ++rec) {
    uint64_t id = 0;
    int32_t level = 0;
    if (!reader.next_node(id, level, vec.data(), code.data()) ||
        !all_finite(VectorView(vec.data(), dimension))) {
      return index_detail::invalid_format();
    }
    if (I.slot_id.size() >= kMaxCount) return index_detail::invalid_format();
    const uint32_t slot = I.slot_for(id);
    const uint32_t node = I.append_node(slot, level, vec.data());
    // A later record with the same id takes the id over.
    I.slot_node[slot] = node;
    if (header->coded) {
      std::copy(code.begin(), code.end(), I.codes.data() + uint64_t{slot} * I.code_size);
      I.note_code_error(slot, vec.data());
    }
    for (int32_t l = 0; l <= level; ++l) {
      if (!reader.next_links(l, ids)) return index_detail::invalid_format();
      if (I.slot_id.size() + ids.size() > kMaxCount) return index_detail::invalid_format();
      uint32_t* lst = I.list(node, l);
      for (uint32_t i = 0; i < ids.size(); ++i) lst[Impl::kHeader + i] = I.slot_for(ids[i]);
      lst[0] = static_cast<uint32_t>(ids.size());
      I.total_links += ids.size();
    }
  }
  if (!reader.at_end()) return index_detail::invalid_format();
  I.element_count = header->element_count;
  I.max_level = header->max_level;
  I.entry_point = header->entry_point;
  I.entry_slot = I.slot_for(header->entry_point);
  // The codes are all in place: the graph measures them from here on.
  I.coded = header->coded;
  if (I.coded) I.check_bounds();
  return index;
}

}  // namespace vdb
