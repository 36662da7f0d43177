// Upkeep of the graph's arenas: construction, room for nodes, appending a
// node, the generation of sorted lists and the choice of a new entry point.

#include <cstring>

#include "index/hnsw_graph.h"

namespace vdb {

HnswIndex::Impl::Impl(const HnswConfig& c)
    : config(c),
      ef_search(c.ef_search),
      kind(index_detail::kind_of(c.metric)),
      diverse(c.neighbor_selection == NeighborSelection::Diverse),
      dim(c.dimension),
      stride((uint64_t{c.dimension} + 7) / 8 * 8),
      m(hnsw_detail::clamp_m(c.M)),
      block0(kHeader + 2 * m),
      block_up(kHeader + m),
      level_multiplier(1.0 / std::log(static_cast<double>(m))),
      rng(c.seed),
      int8(c.quantization == Quantization::Int8 && c.dimension <= ScalarQuantizer::kMaxDimension),
      code_size(int8 ? ScalarQuantizer::code_size(c.dimension) : 0) {
  config.M = m;
  reserve_nodes(std::min<uint64_t>(c.max_elements, hnsw_detail::kInitialReserve));
}

void HnswIndex::Impl::reserve_nodes(uint64_t n) {
  const uint64_t per_node = stride * 4 + block0 * 4 + sizeof(Node) + 16;
  n = std::min(n, hnsw_detail::kMaxReserveBytes / per_node);
  if (n <= nodes.capacity()) return;
  nodes.reserve(n);
  vectors.reserve(n * stride);
  links0.reserve(n * block0);
  if (int8) codes.reserve(n * code_size);
  if (kind == Kind::Cosine) norms.reserve(n);
  slot_id.reserve(n);
  slot_node.reserve(n);
}

void HnswIndex::Impl::bump_generation() {
  if (++generation == 0) {
    // After 2^32 bumps, forget every sorted mark rather than trust a
    // wrapped stamp.
    for (size_t n = 0; n < nodes.size(); ++n) {
      for (int32_t l = 0; l <= nodes[n].level; ++l) list(static_cast<uint32_t>(n), l)[1] = 0;
    }
    generation = 1;
  }
}

uint32_t HnswIndex::Impl::append_node(uint32_t slot, int32_t level, const float* v) {
  const uint32_t n = static_cast<uint32_t>(nodes.size());
  const uint64_t upper_blocks = upper_links.size() / block_up;
  nodes.push_back({slot, static_cast<uint32_t>(upper_blocks), level, false});
  // A live node that gives its id up to this one keeps its vector aside.
  const uint32_t old = slot_node[slot];
  if (old != kNone && !nodes[old].deleted) {
    const float* held = float_row(slot);
    if (held != nullptr) retired_rows[old].assign(held, held + dim);
  }
  if (!rows_external && dim > 0) {
    std::memcpy(vectors.data() + uint64_t{slot} * stride, v, uint64_t{dim} * 4);
  }
  if (kind == Kind::Cosine) norms[slot] = std::sqrt(kernels::dot(v, v, dim));
  if (coded) encode_slot(slot, v);
  links0.grow_to(links0.size() + block0);
  if (level > 0) {
    upper_links.resize(upper_links.size() + uint64_t(level) * block_up, 0);
    if (level_nodes.size() <= static_cast<size_t>(level)) {
      level_nodes.resize(level + 1);
      level_cursor.resize(level + 1, 0);
    }
    level_nodes[level].push_back(n);
  }
  return n;
}

bool HnswIndex::Impl::replace_entry(uint32_t exclude) {
  auto take = [&](uint32_t n) REQUIRES(mu) {
    entry_slot = nodes[n].slot;
    entry_point = slot_id[entry_slot];
    max_level = nodes[n].level;
  };
  auto scan = [&](const std::vector<uint32_t>* bucket, size_t& cursor, size_t end)
                  REQUIRES(mu) -> bool {
    while (cursor < end) {
      const uint32_t n = bucket ? (*bucket)[cursor] : static_cast<uint32_t>(cursor);
      if (node_live(n)) break;
      ++cursor;
    }
    for (size_t i = cursor; i < end; ++i) {
      const uint32_t n = bucket ? (*bucket)[i] : static_cast<uint32_t>(i);
      if (node_live(n) && nodes[n].slot != exclude) {
        take(n);
        return true;
      }
    }
    return false;
  };
  for (size_t l = level_nodes.size(); l-- > 1;) {
    if (scan(&level_nodes[l], level_cursor[l], level_nodes[l].size())) return true;
  }
  return scan(nullptr, node_cursor, nodes.size());
}

void HnswIndex::Impl::encode_slot(uint32_t slot, const float* v) {
  const float f = code_factor(kind == Kind::Cosine ? norms[slot] : 1.0f);
  quantizer.encode(v, f, codes.data() + uint64_t{slot} * code_size);
  note_code_error(slot, v);
}

void HnswIndex::Impl::note_code_error(uint32_t slot, const float* v) {
  const float norm = kind == Kind::Cosine ? norms[slot] : 1.0f;
  double decoded = 0.0, scaled = 0.0;
  double err = quantizer.error(v, code_factor(norm), code(slot), &decoded, &scaled);
  // Cosine measures a vector this short as distance 1, whatever its code.
  if (kind == Kind::Cosine && !(norm >= 1e-9f)) err = INFINITY;
  // Rounded up to a float, with room for the rounding of the double sums.
  float e = static_cast<float>(err * (1.0 + 1e-12));
  if (double{e} < err) e = std::nextafter(e, INFINITY);
  code_error[slot] = e == e ? e : INFINITY;
  decoded_max = std::max(decoded_max, decoded);
  scaled_max = std::max(scaled_max, scaled);
}

void HnswIndex::Impl::check_bounds() {
  // The dot-product bounds take the offsets to be zero, as fit makes them.
  bounded = std::isfinite(quantizer.scale) && quantizer.scale > 0.0f;
  if (kind == Kind::Cosine || kind == Kind::Dot) {
    for (float o : quantizer.offsets) bounded = bounded && o == 0.0f;
  }
}

void HnswIndex::Impl::fit_codes() {
  if (!int8) return;
  std::vector<uint32_t> live;
  live.reserve(slot_id.size());
  for (uint32_t slot = 0; slot < slot_id.size(); ++slot) {
    if (slot_node[slot] != kNone && float_row(slot) != nullptr) live.push_back(slot);
  }
  if (live.empty()) return;
  // Gathered into one block: the fit reads rows a fixed stride apart. The
  // block is a mapping of its own, handed back to the system whole when the
  // fit ends: from the heap, a copy of every row would stay in the process's
  // memory as free heap once the index reads its rows from elsewhere.
  index_detail::MappedArray<float> block;
  block.grow_to(live.size() * uint64_t{dim});
  float* const rows = block.data();
  std::vector<float> factors(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    const float* r = float_row(live[i]);
    std::copy(r, r + dim, rows + i * uint64_t{dim});
    factors[i] = code_factor(kind == Kind::Cosine ? norms[live[i]] : 1.0f);
  }
  const bool centred = kind == Kind::L2 || kind == Kind::L2Sq;
  quantizer = ScalarQuantizer::fit(rows, live.size(), dim, dim, centred, factors.data());
  check_bounds();
  decoded_max = 0.0;
  scaled_max = 0.0;
  for (size_t i = 0; i < live.size(); ++i) encode_slot(live[i], rows + i * uint64_t{dim});
  coded = true;
  // Sorted lists were ordered by the distances measured before.
  bump_generation();
}

}  // namespace vdb
