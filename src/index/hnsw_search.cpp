// The layer search of HnswIndex (Malkov and Yashunin, Algorithm 2), the
// greedy descent through the upper levels and k-nearest-neighbour search.
// search_layer is written as its steps: open the layer, then, until the
// nearest open candidate is farther than the worst result, take that
// candidate's list, gather its unvisited live neighbours, measure them and
// offer them to the two queues; last, collect the results.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "index/hnsw_graph.h"

namespace vdb {

namespace {

using hnsw_detail::Cand;
using hnsw_detail::LinkLocks;
using hnsw_detail::Probe;
using hnsw_detail::Scratch;
using index_detail::Kind;

// Lines of a row requested as soon as its link is read, and the most
// requested for one row in all.
constexpr uint32_t kEarlyLines = 2;
constexpr uint32_t kRowLines = 32;

// The steps are inlined into search_layer: they run once per expanded node.
// The lock analysis does not check them: they reach the graph through a
// reference it cannot tie to the hold of mu that search_layer requires.
#define VDB_STEP __attribute__((always_inline)) inline NO_THREAD_SAFETY_ANALYSIS

}  // namespace

// One search of one layer: the query, the visit marks, the two queues and
// the buffers of one expansion, all held by the thread's scratch.
template <Kind K, bool Locked, bool Codes>
class HnswIndex::Impl::LayerSearch {
 public:
  // The results queue is a max-heap on (distance, id): its front is the worst
  // result. The candidates queue is a min-heap: its front is the nearest.
  struct WorstFirst {
    const Impl* g;
    bool operator()(const Cand& a, const Cand& b) const REQUIRES_SHARED(g->mu) {
      return g->cand_less(a, b);
    }
  };
  struct NearestFirst {
    const Impl* g;
    bool operator()(const Cand& a, const Cand& b) const REQUIRES_SHARED(g->mu) {
      return g->cand_less(b, a);
    }
  };

  LayerSearch(const Impl& g, const Probe& p, int32_t level, uint64_t ef, Scratch& s,
              LinkLocks* locks)
      : g_(g), q_(p.v), qn_(p.norm), qc_(p.code), level_(level), ef_(ef), s_(s), locks_(locks) {
    if constexpr (Codes) {
      s_.wide_code.resize(g_.code_size);
      index_detail::widen_code(qc_, g_.code_size, s_.wide_code.data());
      qw_ = s_.wide_code.data();
    }
  }

  // Starts a new visit, marks the entry (and the excluded slot) and seeds
  // both queues with the entry.
  VDB_STEP void open(uint32_t entry, uint32_t exclude) {
    s_.begin_visit(g_.slot_id.size());
    marks_ = s_.marks.data();
    epoch_ = s_.epoch;
    marks_[entry] = epoch_;
    if (exclude != kNone) marks_[exclude] = epoch_;
    s_.candidates.clear();
    s_.results.clear();
    const float d0 = g_.slot_node[entry] == kNone ? kMaxDistance : one(entry);
    s_.candidates.push_back({d0, entry});
    s_.results.push_back({d0, entry});
    const uint64_t cap = g_.limit(level_);
    if (s_.batch_slot.size() < cap + 4) {
      s_.batch_slot.resize(cap + 4);
      s_.batch_d.resize(cap + 4);
    }
    slots_ = s_.batch_slot.data();
    dists_ = s_.batch_d.data();
  }

  // Takes the nearest open candidate into c; false when none is left or it
  // is farther than the worst of ef results (the search is then done).
  VDB_STEP bool next(Cand& c) {
    auto& cand = s_.candidates;
    auto& res = s_.results;
    if (cand.empty()) return false;
    std::pop_heap(cand.begin(), cand.end(), NearestFirst{&g_});
    c = cand.back();
    cand.pop_back();
    // The next candidate is likely the new front: its list is requested
    // while this one is expanded.
    if (!cand.empty()) {
      const uint32_t cn = g_.slot_node[cand.front().slot];
      if (cn != kNone && on_level(cn)) {
        const char* lst = reinterpret_cast<const char*>(g_.list(cn, level_));
        index_detail::prefetch_line(lst);
        index_detail::prefetch_line(lst + 64);
      }
    }
    return !(res.size() >= ef_ && c.d > res.front().d);
  }

  // The level's list of the node holding slot, and its length in count;
  // nullptr when the slot has no live node or the node lies below the level.
  // Under a stripe, the list is copied into the slot buffer, which gather
  // then compacts in place (it writes no entry it has yet to read).
  VDB_STEP const uint32_t* links_of(uint32_t slot, uint32_t& count) const {
    const uint32_t cn = g_.slot_node[slot];
    if (cn == kNone || !on_level(cn)) return nullptr;
    if constexpr (Locked) {
      std::lock_guard lock(locks_->of(cn));
      const uint32_t* lst = g_.list(cn, level_);
      count = lst[0];
      std::memcpy(slots_, lst + HnswIndex::Impl::kHeader, count * sizeof(uint32_t));
      return slots_;
    } else {
      const uint32_t* lst = g_.list(cn, level_);
      count = lst[0];
      return lst + HnswIndex::Impl::kHeader;
    }
  }

  // Marks the unvisited links and keeps the live ones in the slot buffer, in
  // list order; returns how many. Visited and liveness do not depend on the
  // queues, so they are settled for the whole list before any is measured.
  // A row's address follows from its slot alone, so it is requested before
  // the liveness load has returned: a whole code, or a float row's first
  // lines.
  VDB_STEP uint32_t gather(const uint32_t* links, uint32_t count) {
    uint32_t nb = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t sl = links[i];
      if (marks_[sl] == epoch_) continue;
      marks_[sl] = epoch_;
      if constexpr (Codes) {
        index_detail::prefetch_bytes(g_.code(sl), g_.code_size, 0, kRowLines);
      } else {
        index_detail::prefetch_lines(g_.row(sl), g_.dim, 0, kEarlyLines);
      }
      if (g_.slot_node[sl] == kNone) continue;
      slots_[nb++] = sl;
    }
    return nb;
  }

  // The distances of the nb gathered slots: codes one by one, float rows
  // four at a time while the rest of the next four rows are requested.
  VDB_STEP void measure(uint32_t nb) {
    if constexpr (Codes) {
      for (uint32_t j = 0; j < nb; ++j) dists_[j] = one(slots_[j]);
      return;
    }
    uint32_t j = 0;
    for (; j + 4 <= nb; j += 4) {
      for (uint32_t p = j + 4; p < std::min(nb, j + 8); ++p) {
        index_detail::prefetch_lines(g_.row(slots_[p]), g_.dim, kEarlyLines, kRowLines);
      }
      float raw[4];
      index_detail::raw_distance_x4<K>(q_, g_.row(slots_[j]), g_.row(slots_[j + 1]),
                                       g_.row(slots_[j + 2]), g_.row(slots_[j + 3]), g_.dim, raw);
      for (uint32_t t = 0; t < 4; ++t) {
        dists_[j + t] = index_detail::finish_distance<K>(
            raw[t], qn_, K == Kind::Cosine ? g_.norms[slots_[j + t]] : 0.0f);
      }
    }
    for (; j < nb; ++j) dists_[j] = one(slots_[j]);
  }

  // Offers the measured slots to the queues in list order: each one nearer
  // than the worst result (or any, while fewer than ef are held) becomes a
  // candidate and a result, and the worst result beyond ef is dropped.
  VDB_STEP void offer(uint32_t nb) {
    auto& cand = s_.candidates;
    auto& res = s_.results;
    for (uint32_t t = 0; t < nb; ++t) {
      const float d = dists_[t];
      if (res.size() < ef_ || d < res.front().d) {
        const Cand r{d, slots_[t]};
        cand.push_back(r);
        std::push_heap(cand.begin(), cand.end(), NearestFirst{&g_});
        if (res.size() < ef_) {
          res.push_back(r);
          std::push_heap(res.begin(), res.end(), WorstFirst{&g_});
        } else {
          // r is nearer than the worst result, which it replaces.
          replace_worst(r);
        }
      }
    }
  }

  // The results in ascending (distance, id) into s.found, live ids only.
  VDB_STEP void collect() {
    auto& res = s_.results;
    std::sort_heap(res.begin(), res.end(), WorstFirst{&g_});
    for (const Cand& r : res) {
      if (g_.slot_node[r.slot] != kNone) s_.found.push_back(r);
    }
  }

 private:
  // Whether node cn reaches the level searched. Every node is on level 0,
  // which then reads nothing of the node.
  VDB_STEP bool on_level(uint32_t cn) const { return level_ == 0 || level_ <= g_.nodes[cn].level; }

  // Puts r in place of the front of the full results heap and sifts it down.
  VDB_STEP void replace_worst(const Cand& r) {
    Cand* h = s_.results.data();
    const size_t n = s_.results.size();
    size_t i = 0;
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && g_.cand_less(h[c], h[c + 1])) ++c;
      if (!g_.cand_less(r, h[c])) break;
      h[i] = h[c];
      i = c;
    }
    h[i] = r;
  }

  const Impl& g_;
  // The distance to the node holding slot, on codes or on floats.
  VDB_STEP float one(uint32_t slot) const {
    if constexpr (Codes) {
      return index_detail::code_distance_wide<K>(qw_, g_.code(slot), g_.code_size);
    } else {
      return g_.distance<K>(q_, qn_, slot);
    }
  }

  const float* q_;
  float qn_;
  const int8_t* qc_;
  const int16_t* qw_ = nullptr;
  int32_t level_;
  uint64_t ef_;
  Scratch& s_;
  LinkLocks* locks_;
  uint16_t* marks_ = nullptr;
  uint16_t epoch_ = 0;
  uint32_t* slots_ = nullptr;
  float* dists_ = nullptr;
};

#undef VDB_STEP

// Flattened: the queue operations of the steps are inlined however large
// the file grows.
template <Kind K, bool Locked, bool Codes>
__attribute__((flatten)) void HnswIndex::Impl::search_layer(const Probe& p, uint32_t entry, uint64_t ef, int32_t level,
                                   uint32_t exclude, Scratch& s, LinkLocks* locks) const {
  s.found.clear();
  if (entry == kNone) return;
  if constexpr (Locked) {
    ef = std::max<uint64_t>(ef, 1);
  } else if (ef <= 1) {
    greedy<K, Codes>(p, entry, level, exclude, s);
    return;
  }
  LayerSearch<K, Locked, Codes> layer(*this, p, level, ef, s, locks);
  layer.open(entry, exclude);
  Cand c;
  while (layer.next(c)) {
    uint32_t count = 0;
    const uint32_t* links = layer.links_of(c.slot, count);
    if (links == nullptr) continue;
    const uint32_t nb = layer.gather(links, count);
    layer.measure(nb);
    layer.offer(nb);
  }
  layer.collect();
}

// The search for the stored vector of `target` from the entry point, at
// level-0 width ef, stopped as soon as the target's own slot is among the
// links it gathers: from there the target is measured and nearer than any
// result but an equal vector. A search that ends without reaching it has
// all of its results in s.found; when the nearest is no nearer than the
// target itself (an equal vector), the target counts as found too.
template <Kind K, bool Codes>
__attribute__((flatten)) uint32_t HnswIndex::Impl::own_search_stop(uint32_t target, uint64_t ef,
                                                                   Scratch& s) const {
  const Probe p = probe_of(target);
  const uint32_t ep = descend(p, entry_slot, max_level, 0, kNone, s, nullptr);
  if (ep == target) return kNone;
  // The descent leaves its last level's result there; collect appends.
  s.found.clear();
  LayerSearch<K, false, Codes> layer(*this, p, 0, std::max<uint64_t>(ef, 1), s, nullptr);
  layer.open(ep, kNone);
  Cand c;
  while (layer.next(c)) {
    uint32_t count = 0;
    const uint32_t* links = layer.links_of(c.slot, count);
    if (links == nullptr) continue;
    const uint32_t nb = layer.gather(links, count);
    const uint32_t* gathered = s.batch_slot.data();
    for (uint32_t j = 0; j < nb; ++j) {
      if (gathered[j] == target) return kNone;
    }
    layer.measure(nb);
    layer.offer(nb);
  }
  layer.collect();
  if (s.found.empty() || s.found[0].d <= measure<K, Codes>(p, target)) return kNone;
  return s.found[0].slot;
}

uint32_t HnswIndex::Impl::own_search_stop_any(uint32_t target, uint64_t ef, Scratch& s) const {
  switch (kind) {
    case Kind::L2:
      return coded ? own_search_stop<Kind::L2, true>(target, ef, s)
                   : own_search_stop<Kind::L2, false>(target, ef, s);
    case Kind::Dot:
      return coded ? own_search_stop<Kind::Dot, true>(target, ef, s)
                   : own_search_stop<Kind::Dot, false>(target, ef, s);
    case Kind::L2Sq:
      return coded ? own_search_stop<Kind::L2Sq, true>(target, ef, s)
                   : own_search_stop<Kind::L2Sq, false>(target, ef, s);
    default:
      return coded ? own_search_stop<Kind::Cosine, true>(target, ef, s)
                   : own_search_stop<Kind::Cosine, false>(target, ef, s);
  }
}

// search_layer with ef <= 1: the queues then hold one result and a run of
// strictly improving candidates, which is the greedy walk below.
template <Kind K, bool Codes>
void HnswIndex::Impl::greedy(const Probe& p, uint32_t entry, int32_t level, uint32_t exclude,
                             Scratch& s) const {
  uint32_t best = entry;
  float best_d = slot_node[entry] == kNone ? kMaxDistance : measure<K, Codes>(p, entry);
  for (;;) {
    const uint32_t cn = slot_node[best];
    if (cn == kNone || level > nodes[cn].level) break;
    const uint32_t* lst = list(cn, level);
    const uint32_t count = lst[0];
    const uint32_t* links = lst + kHeader;
    bool moved = false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t sl = links[i];
      if (slot_node[sl] == kNone || sl == exclude) continue;
      const float d = measure<K, Codes>(p, sl);
      if (d < best_d) {
        best_d = d;
        best = sl;
        moved = true;
      }
    }
    if (!moved) break;
  }
  if (slot_node[best] != kNone) s.found.push_back({best_d, best});
}

template <bool Locked, bool Codes>
void HnswIndex::Impl::search_layer_of_kind(const Probe& p, uint32_t entry, uint64_t ef,
                                           int32_t level, uint32_t exclude, Scratch& s,
                                           LinkLocks* locks) const {
  switch (kind) {
    case Kind::L2:
      return search_layer<Kind::L2, Locked, Codes>(p, entry, ef, level, exclude, s, locks);
    case Kind::Dot:
      return search_layer<Kind::Dot, Locked, Codes>(p, entry, ef, level, exclude, s, locks);
    case Kind::L2Sq:
      return search_layer<Kind::L2Sq, Locked, Codes>(p, entry, ef, level, exclude, s, locks);
    default:
      return search_layer<Kind::Cosine, Locked, Codes>(p, entry, ef, level, exclude, s, locks);
  }
}

void HnswIndex::Impl::search_layer_any(const Probe& p, uint32_t entry, uint64_t ef,
                                       int32_t level, uint32_t exclude, Scratch& s,
                                       LinkLocks* locks) const {
  if (coded) {
    if (locks != nullptr) {
      return search_layer_of_kind<true, true>(p, entry, ef, level, exclude, s, locks);
    }
    return search_layer_of_kind<false, true>(p, entry, ef, level, exclude, s, nullptr);
  }
  if (locks != nullptr) {
    return search_layer_of_kind<true, false>(p, entry, ef, level, exclude, s, locks);
  }
  return search_layer_of_kind<false, false>(p, entry, ef, level, exclude, s, nullptr);
}

uint32_t HnswIndex::Impl::descend(const Probe& p, uint32_t ep, int32_t top, int32_t level,
                                  uint32_t exclude, Scratch& s, LinkLocks* locks) const {
  for (int32_t l = top; l > level; --l) {
    search_layer_any(p, ep, 1, l, exclude, s, locks);
    if (!s.found.empty()) ep = s.found[0].slot;
  }
  return ep;
}

std::vector<SearchResult> HnswIndex::Impl::knn(const float* q, uint64_t k, uint64_t ef) const {
  std::vector<SearchResult> out;
  if (element_count == 0) return out;
  Scratch& s = hnsw_detail::scratch();
  const float qn = query_norm(q);
  Probe p{q, qn, nullptr};
  if (coded) {
    s.query_code.resize(code_size);
    quantizer.encode(q, code_factor(qn), s.query_code.data());
    p.code = s.query_code.data();
  }
  const uint32_t ep = descend(p, entry_slot, max_level, 0, kNone, s, nullptr);
  search_layer_any(p, ep, ef, 0, kNone, s, nullptr);
  // The candidates again on the floats, so that the order and the distances
  // returned are those of the float vectors.
  if (coded) rescore(q, qn, k, s);
  const uint64_t n = std::min<uint64_t>(k, s.found.size());
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back({slot_id[s.found[i].slot], s.found[i].d});
  return out;
}

}  // namespace vdb
