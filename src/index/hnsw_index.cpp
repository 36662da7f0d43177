// The graph of HnswIndex: its arenas, insertion (one by one or in a parallel
// batch), search and removal. The file is read and written through
// index/hnsw_index_file.h.

#include "index/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/distance.h"
#include "core/id_map.h"
#include "core/kernels.h"
#include "core/parallel.h"
#include "index/binary_io.h"
#include "index/hnsw_index_file.h"
#include "index/hnsw_index_format.h"
#include "index/index_kernels.h"
#include "index/mapped_array.h"

namespace vdb {

namespace {

using index_detail::Kind;

constexpr const char* kCapacityReached = "Index capacity reached";
constexpr const char* kIdExists = "Vector ID already exists";
constexpr const char* kIdNotFound = "Vector ID not found";
constexpr const char* kBatchMismatch = "IDs and vectors count mismatch";
constexpr const char* kCapacityTooSmall = "New capacity must be at least current element count";
constexpr const char* kCountOutOfStep = "Index element count is out of step with its nodes";

// Nodes and slots are numbered with 32 bits; kNone marks "no node".
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint64_t kMaxCount = 0xFFFFFFFEu;

// Room for nodes is reserved up to a cap, so that a large max_elements does
// not reserve gigabytes that may never be used; past it the arenas grow.
constexpr uint64_t kMaxReserveBytes = uint64_t{256} << 20;
constexpr uint64_t kInitialReserve = 1024;

// A candidate of a graph search: distance and the slot of its id.
struct Cand {
  float d;
  uint32_t slot;
};

// Lines of a row requested as soon as its link is read, and the most
// requested for one row in all.
constexpr uint32_t kEarlyLines = 2;
constexpr uint32_t kRowLines = 32;

// Per-thread search memory, reused by every search on the thread (several
// readers search one index at once under the shared lock). Only its own
// thread touches it, so it needs no lock.
struct Scratch {
  std::vector<uint16_t> marks;
  uint16_t epoch = 0;
  std::vector<Cand> candidates;
  std::vector<Cand> results;
  std::vector<Cand> found;
  std::vector<uint32_t> batch_slot;
  std::vector<float> batch_d;
  std::vector<std::pair<float, uint64_t>> sort_buf;
  std::vector<Cand> prune_buf;
  std::vector<uint32_t> discarded;
  std::vector<uint32_t> chosen;  // neighbours picked by a parallel insertion

  // Starts a new visit over n slots: afterwards no slot is marked.
  void begin_visit(size_t n) {
    if (marks.size() < n) marks.resize(n, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
};

// Locks of the parallel build, which lives only for one add_batch call and
// runs under the index lock that call holds exclusively.
constexpr uint32_t kLinkStripes = 4096;

struct LinkLocks {
  // stripes[n % kLinkStripes] guards the link lists (every level) of node n.
  // No thread holds two stripes at once.
  std::unique_ptr<std::mutex[]> stripes{new std::mutex[kLinkStripes]};
  // Guards entry_point, entry_slot and max_level. Never held together with a
  // stripe.
  std::mutex entry;
  std::mutex& of(uint32_t node) { return stripes[node % kLinkStripes]; }
};

// The thread's scratch is reached through one pointer in the initial-exec
// thread-local model (a fixed offset from the thread pointer, no call into
// the dynamic loader); the object itself is owned by an ordinary thread_local
// that is touched only once per thread.
Scratch* make_scratch() {
  thread_local std::unique_ptr<Scratch> owner = std::make_unique<Scratch>();
  return owner.get();
}

Scratch& scratch() {
  static thread_local Scratch* s __attribute__((tls_model("initial-exec"))) = nullptr;
  if (s == nullptr) [[unlikely]] s = make_scratch();
  return *s;
}

uint64_t clamp_m(uint64_t m) { return std::clamp(m, hnsw_file::kMinM, hnsw_file::kMaxM); }

// NaN sorts last, so that a vector holding NaN cannot break the ordering.
float sort_key(float d) { return d != d ? INFINITY : d; }

}  // namespace

struct HnswIndex::Impl {
  struct Node {
    uint32_t slot;
    uint32_t upper;  // first block of levels 1..level in upper_links
    int32_t level;
    bool deleted;
  };

  // A list block: [count][sorted_gen][links...]. sorted_gen is the value of
  // generation when the list was last sorted by distance from its node, or 0.
  static constexpr uint32_t kHeader = 2;

  // Who guards what. mu_ is the index's reader-writer lock (HnswIndex::mu_):
  // "guarded by mu_" means written only with mu_ held exclusively and read
  // with it held shared or exclusively. A parallel add_batch holds mu_
  // exclusively on the calling thread while its workers run; during that
  // batch the fields below are read-only except where a field names the
  // LinkLocks that guard it instead.

  // Guarded by mu_; resize changes max_elements. config.ef_search keeps its
  // value from construction: the current width is ef_search below.
  HnswConfig config;
  // Atomic, no lock: set_ef_search stores it while searches read it.
  std::atomic<uint64_t> ef_search;
  // Fixed at construction, read without a lock (the public operations check
  // dimensions before they take mu_).
  Kind kind;
  bool diverse;
  uint32_t dim;
  uint64_t stride;  // floats per vector row, a multiple of 8
  uint64_t m;
  uint64_t block0;
  uint64_t block_up;
  double level_multiplier;
  // Guarded by mu_, and drawn from only with it held exclusively (a search
  // never draws). The parallel build draws every level before its workers
  // start.
  std::mt19937_64 rng;

  // Nodes, in insertion order, and their link arenas (indexed by node).
  // Guarded by mu_. The parallel build appends its nodes before its workers
  // start, so the workers only read nodes and the arenas do not move; the
  // lists inside the arenas are what the workers write, each node's under its
  // LinkLocks stripe.
  std::vector<Node> nodes;
  index_detail::MappedArray<uint32_t> links0;
  std::vector<uint32_t> upper_links;
  // The vector (and, for cosine, the norm) of the node that holds each slot,
  // indexed by slot: a link names a slot, so a search finds a neighbour's
  // vector without first looking up its node. A node that lost its id to a
  // replacement keeps its vector in retired_rows, for save. Guarded by mu_;
  // read-only during the parallel build, which stores its rows before its
  // workers start.
  index_detail::MappedArray<float> vectors;
  std::vector<float> norms;  // cosine only
  std::unordered_map<uint32_t, std::vector<float>> retired_rows;

  // Slots: one per id the index has met (in a node, a link or as the entry
  // point). Links hold slots, so a link reaches whichever node holds its id
  // now; slot_node is kNone while the id is not live. Guarded by mu_;
  // read-only during the parallel build, which makes its slots before its
  // workers start.
  IdMap slot_of_id;
  std::vector<uint64_t> slot_id;
  std::vector<uint32_t> slot_node;

  // Guarded by mu_; during the parallel build by LinkLocks::entry.
  uint64_t entry_point = 0;
  uint32_t entry_slot = kNone;
  int32_t max_level = 0;
  // Guarded by mu_. The parallel build's workers count links in counters of
  // their own, which the calling thread adds here after they end, and the
  // nodes of the batch are counted after them as well.
  uint64_t element_count = 0;
  uint64_t total_links = 0;

  // Bumped whenever the distance to some id may change (a removal, or an add
  // of an id the index has met before); sorted lists of older generations are
  // sorted afresh before they are cut. Guarded by mu_ (bumped only with it
  // held exclusively; read-only during the parallel build).
  uint32_t generation = 1;

  // Nodes of each level >= 1 in insertion order, with a cursor before which
  // every node is dead (dead nodes never come back to life), for replacing a
  // removed entry point. Guarded by mu_; written only with it held
  // exclusively, and not touched by the parallel build's workers.
  std::vector<std::vector<uint32_t>> level_nodes;
  std::vector<size_t> level_cursor;
  size_t node_cursor = 0;

  explicit Impl(const HnswConfig& c)
      : config(c),
        ef_search(c.ef_search),
        kind(index_detail::kind_of(c.metric)),
        diverse(c.neighbor_selection == NeighborSelection::Diverse),
        dim(c.dimension),
        stride((uint64_t{c.dimension} + 7) / 8 * 8),
        m(clamp_m(c.M)),
        block0(kHeader + 2 * m),
        block_up(kHeader + m),
        level_multiplier(1.0 / std::log(static_cast<double>(m))),
        rng(c.seed) {
    config.M = m;
    reserve_nodes(std::min<uint64_t>(c.max_elements, kInitialReserve));
  }

  // Makes room for n nodes. Called with mu_ held exclusively (or on an index
  // no other thread can reach yet), never while the parallel build's workers
  // run: the arenas may move.
  void reserve_nodes(uint64_t n) {
    const uint64_t per_node = stride * 4 + block0 * 4 + sizeof(Node) + 16;
    n = std::min(n, kMaxReserveBytes / per_node);
    if (n <= nodes.capacity()) return;
    nodes.reserve(n);
    vectors.reserve(n * stride);
    links0.reserve(n * block0);
    if (kind == Kind::Cosine) norms.reserve(n);
    slot_id.reserve(n);
    slot_node.reserve(n);
  }

  // ---- lookups ----------------------------------------------------------
  // Called with mu_ held, shared or exclusively. The parallel build's workers
  // call them too; they read a list's contents only under its stripe.

  const float* row(uint32_t slot) const { return vectors.data() + uint64_t{slot} * stride; }

  // The vector stored for node n: its slot's row while it holds the slot.
  const float* node_row(uint32_t n) const {
    if (slot_node[nodes[n].slot] == n) return row(nodes[n].slot);
    auto it = retired_rows.find(n);
    return it == retired_rows.end() ? row(nodes[n].slot) : it->second.data();
  }

  uint32_t* list(uint32_t node, int32_t level) {
    if (level == 0) return links0.data() + uint64_t{node} * block0;
    return upper_links.data() + (uint64_t{nodes[node].upper} + level - 1) * block_up;
  }
  const uint32_t* list(uint32_t node, int32_t level) const {
    return const_cast<Impl*>(this)->list(node, level);
  }
  uint64_t limit(int32_t level) const { return hnsw_file::link_limit(m, level); }

  bool node_live(uint32_t n) const {
    return !nodes[n].deleted && slot_node[nodes[n].slot] == n;
  }

  // Whether save writes the node: every node not removed, except one whose
  // id was re-added (replacement allowed) and has since been removed. Read
  // back, such a node would take its id again and bring a removed id back to
  // life; it stays counted in element_count, so the file's count may then
  // exceed its records.
  bool saved(const Node& node) const { return !node.deleted && slot_node[node.slot] != kNone; }

  uint32_t find_slot(uint64_t id) const {
    const uint64_t s = slot_of_id.find(id);
    return s == IdMap::kAbsent ? kNone : static_cast<uint32_t>(s);
  }

  uint32_t live_node_of(uint64_t id) const {
    const uint32_t s = find_slot(id);
    return s == kNone ? kNone : slot_node[s];
  }

  // The slot of id, created (with no node) when the index has not met it.
  uint32_t slot_for(uint64_t id) {
    const uint32_t s = find_slot(id);
    if (s != kNone) return s;
    const uint32_t fresh = static_cast<uint32_t>(slot_id.size());
    slot_of_id.insert_or_assign(id, fresh);
    slot_id.push_back(id);
    slot_node.push_back(kNone);
    vectors.grow_to(slot_id.size() * stride);
    if (kind == Kind::Cosine) norms.push_back(0.0f);
    return fresh;
  }

  float query_norm(const float* q) const {
    return kind == Kind::Cosine ? std::sqrt(kernels::dot(q, q, dim)) : 0.0f;
  }

  // The distance to the vector of the node that holds slot (which must have
  // one).
  template <Kind K>
  float distance(const float* q, float qn, uint32_t slot) const {
    const float raw = index_detail::raw_distance<K>(q, row(slot), dim);
    return index_detail::finish_distance<K>(raw, qn, K == Kind::Cosine ? norms[slot] : 0.0f);
  }

  // distance_to_node: the distance to the id's live node, or kMaxDistance.
  float distance_to_slot(const float* q, float qn, uint32_t slot) const {
    if (slot_node[slot] == kNone) return kMaxDistance;
    switch (kind) {
      case Kind::L2: return distance<Kind::L2>(q, qn, slot);
      case Kind::Dot: return distance<Kind::Dot>(q, qn, slot);
      case Kind::L2Sq: return distance<Kind::L2Sq>(q, qn, slot);
      default: return distance<Kind::Cosine>(q, qn, slot);
    }
  }

  // (distance, id) order of search candidates.
  bool cand_less(const Cand& a, const Cand& b) const {
    return a.d < b.d || (a.d == b.d && slot_id[a.slot] < slot_id[b.slot]);
  }

  // ---- level draw ---------------------------------------------------------
  // Called with mu_ held exclusively (the generator is state).

  // random_level() capped at max_level + 1.
  int32_t draw_level() { return draw_level_capped(max_level + 1); }

  // random_level() capped at cap.
  int32_t draw_level_capped(int32_t cap) {
    const uint64_t x = rng();
    double u = static_cast<double>(x) * 0x1p-64;
    if (u >= 1.0) u = 0.9999999999999999;
    const double level = -std::log(u) * level_multiplier;
    // Compared as doubles first: -ln(0) is infinite.
    if (!(level < static_cast<double>(cap))) return cap;
    return static_cast<int32_t>(level);
  }

  // ---- graph search -------------------------------------------------------

  // search_layer(query, entry, ef, level) into s.found, ascending (distance,
  // id), live ids only. exclude is the slot of a node being inserted, which
  // is never a candidate of its own insertion (its lists are not built yet);
  // kNone for queries. With `locks` (Locked, the parallel build) each list is
  // copied under its node's lock before it is walked, since other threads
  // link into it. Called with mu_ held, shared or exclusively; the Locked
  // variant by the parallel build's workers.
  template <Kind K, bool Locked = false>
  void search_layer(const float* q, float qn, uint32_t entry, uint64_t ef, int32_t level,
                    uint32_t exclude, Scratch& s, LinkLocks* locks = nullptr) const {
    s.found.clear();
    if (entry == kNone) return;
    if constexpr (Locked) {
      ef = std::max<uint64_t>(ef, 1);
    } else if (ef <= 1) {
      greedy<K>(q, qn, entry, level, exclude, s);
      return;
    }
    s.begin_visit(slot_id.size());
    uint16_t* marks = s.marks.data();
    const uint16_t epoch = s.epoch;
    marks[entry] = epoch;
    if (exclude != kNone) marks[exclude] = epoch;

    auto& cand = s.candidates;
    auto& res = s.results;
    cand.clear();
    res.clear();
    const float d0 = slot_node[entry] == kNone ? kMaxDistance : distance<K>(q, qn, entry);
    cand.push_back({d0, entry});
    res.push_back({d0, entry});

    auto res_cmp = [this](const Cand& a, const Cand& b) { return cand_less(a, b); };
    auto cand_cmp = [this](const Cand& a, const Cand& b) { return cand_less(b, a); };

    const uint64_t cap = limit(level);
    if (s.batch_slot.size() < cap + 4) {
      s.batch_slot.resize(cap + 4);
      s.batch_d.resize(cap + 4);
    }
    uint32_t* bslot = s.batch_slot.data();
    float* bd = s.batch_d.data();

    while (!cand.empty()) {
      std::pop_heap(cand.begin(), cand.end(), cand_cmp);
      const Cand c = cand.back();
      cand.pop_back();
      if (res.size() >= ef && c.d > res.front().d) break;
      const uint32_t cn = slot_node[c.slot];
      if (cn == kNone || level > nodes[cn].level) continue;
      const uint32_t* links = nullptr;
      uint32_t count = 0;
      if constexpr (Locked) {
        // Copied into the batch buffer, which the loop below then compacts
        // in place (it writes no entry it has yet to read).
        std::lock_guard lock(locks->of(cn));
        const uint32_t* lst = list(cn, level);
        count = lst[0];
        std::memcpy(bslot, lst + kHeader, count * sizeof(uint32_t));
        links = bslot;
      } else {
        const uint32_t* lst = list(cn, level);
        count = lst[0];
        links = lst + kHeader;
      }

      // Visited and liveness do not depend on the queues, so they are
      // settled first for the whole list; the queue updates below still run
      // in list order.
      // The row address follows from the slot alone, so its first lines are
      // requested before the liveness load has returned.
      uint32_t nb = 0;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t sl = links[i];
        if (marks[sl] == epoch) continue;
        marks[sl] = epoch;
        index_detail::prefetch_lines(row(sl), dim, 0, kEarlyLines);
        if (slot_node[sl] == kNone) continue;
        bslot[nb++] = sl;
      }
      uint32_t j = 0;
      for (; j + 4 <= nb; j += 4) {
        // The rest of the next four rows, while these four are measured.
        for (uint32_t p = j + 4; p < std::min(nb, j + 8); ++p) {
          index_detail::prefetch_lines(row(bslot[p]), dim, kEarlyLines, kRowLines);
        }
        float raw[4];
        index_detail::raw_distance_x4<K>(q, row(bslot[j]), row(bslot[j + 1]), row(bslot[j + 2]),
                                         row(bslot[j + 3]), dim, raw);
        for (uint32_t t = 0; t < 4; ++t) {
          bd[j + t] = index_detail::finish_distance<K>(
              raw[t], qn, K == Kind::Cosine ? norms[bslot[j + t]] : 0.0f);
        }
      }
      for (; j < nb; ++j) bd[j] = distance<K>(q, qn, bslot[j]);

      for (uint32_t t = 0; t < nb; ++t) {
        const float d = bd[t];
        if (res.size() < ef || d < res.front().d) {
          cand.push_back({d, bslot[t]});
          std::push_heap(cand.begin(), cand.end(), cand_cmp);
          res.push_back({d, bslot[t]});
          std::push_heap(res.begin(), res.end(), res_cmp);
          if (res.size() > ef) {
            std::pop_heap(res.begin(), res.end(), res_cmp);
            res.pop_back();
          }
        }
      }
    }
    std::sort_heap(res.begin(), res.end(), res_cmp);
    for (const Cand& r : res) {
      if (slot_node[r.slot] != kNone) s.found.push_back(r);
    }
  }

  // search_layer with ef <= 1: the queues then hold one result and a run of
  // strictly improving candidates, which is the greedy walk below.
  template <Kind K>
  void greedy(const float* q, float qn, uint32_t entry, int32_t level, uint32_t exclude,
              Scratch& s) const {
    uint32_t best = entry;
    float best_d = slot_node[entry] == kNone ? kMaxDistance : distance<K>(q, qn, entry);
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
        const float d = distance<K>(q, qn, sl);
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

  void search_layer_any(const float* q, float qn, uint32_t entry, uint64_t ef, int32_t level,
                        uint32_t exclude, Scratch& s) const {
    switch (kind) {
      case Kind::L2: return search_layer<Kind::L2>(q, qn, entry, ef, level, exclude, s);
      case Kind::Dot: return search_layer<Kind::Dot>(q, qn, entry, ef, level, exclude, s);
      case Kind::L2Sq: return search_layer<Kind::L2Sq>(q, qn, entry, ef, level, exclude, s);
      default: return search_layer<Kind::Cosine>(q, qn, entry, ef, level, exclude, s);
    }
  }

  // search_layer_any for the parallel build.
  void search_layer_locked_any(const float* q, float qn, uint32_t entry, uint64_t ef,
                               int32_t level, uint32_t exclude, Scratch& s,
                               LinkLocks& locks) const {
    switch (kind) {
      case Kind::L2:
        return search_layer<Kind::L2, true>(q, qn, entry, ef, level, exclude, s, &locks);
      case Kind::Dot:
        return search_layer<Kind::Dot, true>(q, qn, entry, ef, level, exclude, s, &locks);
      case Kind::L2Sq:
        return search_layer<Kind::L2Sq, true>(q, qn, entry, ef, level, exclude, s, &locks);
      default:
        return search_layer<Kind::Cosine, true>(q, qn, entry, ef, level, exclude, s, &locks);
    }
  }

  // search(query, k) with level-0 width ef, called with the lock held
  // (shared or exclusive) and k > 0.
  std::vector<SearchResult> knn(const float* q, uint64_t k, uint64_t ef) const {
    std::vector<SearchResult> out;
    if (element_count == 0) return out;
    Scratch& s = scratch();
    const float qn = query_norm(q);
    uint32_t ep = entry_slot;
    for (int32_t l = max_level; l >= 1; --l) {
      search_layer_any(q, qn, ep, 1, l, kNone, s);
      if (!s.found.empty()) ep = s.found[0].slot;
    }
    search_layer_any(q, qn, ep, ef, 0, kNone, s);
    const uint64_t n = std::min<uint64_t>(k, s.found.size());
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) out.push_back({slot_id[s.found[i].slot], s.found[i].d});
    return out;
  }

  // ---- mutation -------------------------------------------------------------
  // Called with mu_ held exclusively. The parallel build's workers also call
  // select_diverse, which reads only vectors and writes the caller's buffer,
  // and connect and connect_diverse, with the stripe of the node whose list
  // they change held.

  void bump_generation() {
    if (++generation == 0) {
      // After 2^32 bumps, forget every sorted mark rather than trust a
      // wrapped stamp.
      for (size_t n = 0; n < nodes.size(); ++n) {
        for (int32_t l = 0; l <= nodes[n].level; ++l) list(static_cast<uint32_t>(n), l)[1] = 0;
      }
      generation = 1;
    }
  }

  uint32_t append_node(uint32_t slot, int32_t level, const float* v) {
    const uint32_t n = static_cast<uint32_t>(nodes.size());
    const uint64_t upper_blocks = upper_links.size() / block_up;
    nodes.push_back({slot, static_cast<uint32_t>(upper_blocks), level, false});
    // A live node that gives its id up to this one keeps its vector aside.
    const uint32_t old = slot_node[slot];
    if (old != kNone && !nodes[old].deleted) {
      retired_rows[old].assign(row(slot), row(slot) + dim);
    }
    float* dst = vectors.data() + uint64_t{slot} * stride;
    if (dim > 0) std::memcpy(dst, v, uint64_t{dim} * 4);
    if (kind == Kind::Cosine) norms[slot] = std::sqrt(kernels::dot(v, v, dim));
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

  // Makes a live node of the highest level present (other than the one
  // holding exclude) the entry point and lowers max_level to its level.
  // False, changing nothing, when there is none.
  bool replace_entry(uint32_t exclude) {
    auto take = [&](uint32_t n) {
      entry_slot = nodes[n].slot;
      entry_point = slot_id[entry_slot];
      max_level = nodes[n].level;
    };
    auto scan = [&](const std::vector<uint32_t>* bucket, size_t& cursor, size_t end) -> bool {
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

  // Diverse selection (Malkov and Yashunin, Algorithm 4, without extending
  // the candidates): walks cands, which are in ascending (distance, id) order
  // from the base node, and keeps a live candidate only when it is strictly
  // closer to the base than to every candidate kept before it; stops at
  // limit. With `discarded` given, the live candidates the rule dropped then
  // fill the list up to limit, nearest first (the paper's
  // keepPrunedConnections). Writes the kept slots to out and returns their
  // number.
  uint32_t select_diverse(const Cand* cands, size_t n, uint64_t limit, uint32_t* out,
                          std::vector<uint32_t>* discarded) const {
    if (discarded != nullptr) discarded->clear();
    uint32_t kept = 0;
    for (size_t i = 0; i < n && kept < limit; ++i) {
      const uint32_t e = cands[i].slot;
      if (slot_node[e] == kNone) continue;
      const float* ev = row(e);
      const float en_norm = kind == Kind::Cosine ? norms[e] : 0.0f;
      bool good = true;
      for (uint32_t j = 0; j < kept; ++j) {
        if (distance_to_slot(ev, en_norm, out[j]) < cands[i].d) {
          good = false;
          break;
        }
      }
      if (good) {
        out[kept++] = e;
      } else if (discarded != nullptr) {
        discarded->push_back(e);
      }
    }
    if (discarded != nullptr) {
      for (size_t i = 0; i < discarded->size() && kept < limit; ++i) out[kept++] = (*discarded)[i];
    }
    return kept;
  }

  // connect_nodes with Diverse selection: a full list plus the new id is
  // ordered by (distance, id) from its node and pruned by select_diverse.
  // `added` counts the change in links, as in connect.
  void connect_diverse(uint32_t target_slot, uint32_t new_slot, int32_t level, Scratch& s,
                       uint64_t& added) {
    const uint32_t tn = slot_node[target_slot];
    uint32_t* lst = list(tn, level);
    uint32_t* links = lst + kHeader;
    const uint32_t count = lst[0];
    const float* tv = row(target_slot);
    const float tq = kind == Kind::Cosine ? norms[target_slot] : 0.0f;
    auto& buf = s.prune_buf;
    buf.clear();
    for (uint32_t i = 0; i < count; ++i) {
      buf.push_back({sort_key(distance_to_slot(tv, tq, links[i])), links[i]});
    }
    buf.push_back({sort_key(distance_to_slot(tv, tq, new_slot)), new_slot});
    std::sort(buf.begin(), buf.end(), [this](const Cand& a, const Cand& b) { return cand_less(a, b); });
    // No filling up here: a full list would then stay full, and every later
    // reverse link into it would pay for the whole selection again.
    const uint32_t keep = select_diverse(buf.data(), buf.size(), limit(level), links, nullptr);
    // Modular arithmetic: the pruned list may be shorter than before.
    added -= count;
    added += keep;
    lst[0] = keep;
    lst[1] = 0;
  }

  // connect_nodes(node of slot, new id, level): the reverse link.
  // `added` counts the links added (total_links, or one insertion's own
  // counter in the parallel build).
  void connect(uint32_t target_slot, uint32_t new_slot, int32_t level, Scratch& s,
               uint64_t& added) {
    const uint32_t tn = slot_node[target_slot];
    if (tn == kNone || level > nodes[tn].level) return;
    uint32_t* lst = list(tn, level);
    uint32_t* links = lst + kHeader;
    const uint32_t count = lst[0];
    for (uint32_t i = 0; i < count; ++i) {
      if (links[i] == new_slot) return;
    }
    const uint64_t cap = limit(level);
    if (count < cap) {
      links[count] = new_slot;
      lst[0] = count + 1;
      lst[1] = 0;
      ++added;
      return;
    }
    if (diverse) return connect_diverse(target_slot, new_slot, level, s, added);
    const float* tv = row(target_slot);
    const float tq = kind == Kind::Cosine ? norms[target_slot] : 0.0f;
    const uint64_t new_id = slot_id[new_slot];
    const float new_d = sort_key(distance_to_slot(tv, tq, new_slot));
    if (lst[1] == generation && count == cap) {
      // The full list is sorted and no distance has changed since: the sort
      // of the list plus the new id is an insertion, and the cut drops the
      // last entry. Binary search over (distance, id).
      uint32_t lo = 0, hi = count;
      while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const float dm = sort_key(distance_to_slot(tv, tq, links[mid]));
        const bool before = new_d < dm || (new_d == dm && new_id < slot_id[links[mid]]);
        if (before) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      if (lo < count) {
        std::memmove(links + lo + 1, links + lo, (count - 1 - lo) * sizeof(uint32_t));
        links[lo] = new_slot;
      }
      return;
    }
    auto& buf = s.sort_buf;
    buf.clear();
    for (uint32_t i = 0; i < count; ++i) {
      buf.emplace_back(sort_key(distance_to_slot(tv, tq, links[i])), uint64_t{links[i]});
    }
    buf.emplace_back(new_d, uint64_t{new_slot});
    std::sort(buf.begin(), buf.end(), [this](const auto& a, const auto& b) {
      return a.first < b.first || (a.first == b.first && slot_id[a.second] < slot_id[b.second]);
    });
    const uint64_t keep = std::min<uint64_t>(buf.size(), cap);
    for (uint64_t i = 0; i < keep; ++i) links[i] = static_cast<uint32_t>(buf[i].second);
    added += keep - count;
    lst[0] = static_cast<uint32_t>(keep);
    lst[1] = generation;
  }

  // ---- parallel build -------------------------------------------------------
  //
  // add_batch with several threads inserts nodes concurrently, as Malkov and
  // Yashunin's construction allows: every node of the batch is appended first
  // (levels drawn in batch order, so they are those of sequential adds), then
  // worker threads link one node each at a time. A node's lists are guarded by
  // one of kLinkStripes mutexes; no thread holds two at once. The entry point
  // and top level are guarded by their own mutex. The graph differs from the
  // sequential one (insertions see each other's links in another order) but
  // every list obeys the same limits and pruning.

  // Links an appended node into the graph, concurrently with other calls;
  // counts the links it adds in `links`. Runs on a worker thread while the
  // calling thread holds mu_ exclusively; takes the stripes and the entry
  // lock itself, one at a time.
  void link_locked(uint32_t node, LinkLocks& locks, uint64_t& links) {
    Scratch& s = scratch();
    const uint32_t slot = nodes[node].slot;
    const int32_t level = nodes[node].level;
    const float qn = kind == Kind::Cosine ? norms[slot] : 0.0f;
    const float* q = row(slot);
    uint32_t ep;
    int32_t top;
    {
      std::lock_guard lock(locks.entry);
      ep = entry_slot;
      top = max_level;
    }
    for (int32_t l = top; l > level; --l) {
      search_layer_locked_any(q, qn, ep, 1, l, slot, s, locks);
      if (!s.found.empty()) ep = s.found[0].slot;
    }
    for (int32_t l = std::min(level, top); l >= 0; --l) {
      search_layer_locked_any(q, qn, ep, config.ef_construction, l, slot, s, locks);
      // select_neighbors, as add chooses them: the candidates' vectors and
      // levels were all written before the workers started, so no lock.
      std::vector<uint32_t>& chosen = s.chosen;
      chosen.resize(m);
      uint64_t take = 0;
      if (diverse) {
        take = select_diverse(s.found.data(), s.found.size(), m, chosen.data(), &s.discarded);
      } else {
        take = std::min<uint64_t>(s.found.size(), m);
        for (uint64_t i = 0; i < take; ++i) chosen[i] = s.found[i].slot;
      }
      // Other threads may have linked into the node's list already, so the
      // chosen neighbours are merged in as reverse links are (an empty list
      // simply receives them in order). Pruning a full list reads the
      // vectors its links name, all of them immutable here; the list itself
      // is read and written only under its node's lock.
      {
        std::lock_guard lock(locks.of(node));
        for (uint64_t i = 0; i < take; ++i) connect(slot, chosen[i], l, s, links);
      }
      for (uint64_t i = 0; i < take; ++i) {
        const uint32_t target = slot_node[chosen[i]];
        std::lock_guard lock(locks.of(target));
        connect(chosen[i], slot, l, s, links);
      }
      if (!s.found.empty()) ep = s.found[0].slot;
    }
    if (level > top) {
      std::lock_guard lock(locks.entry);
      if (level > max_level) {
        max_level = level;
        entry_slot = slot;
        entry_point = slot_id[slot];
      }
    }
  }

  // Inserts rows [first, rows) of a checked batch on `threads` threads. Every
  // id is new to the index; rows before `first` are already in it and the
  // index is not empty. Called with the lock held exclusively.
  void add_parallel(const std::vector<uint64_t>& ids, BatchView batch, uint64_t first,
                    unsigned threads) {
    reserve_nodes(nodes.size() + (batch.rows - first));
    std::vector<uint32_t> appended;
    appended.reserve(batch.rows - first);
    int32_t top = max_level;
    for (uint64_t i = first; i < batch.rows; ++i) {
      const uint32_t slot = slot_for(ids[i]);
      const int32_t level = draw_level_capped(top + 1);
      top = std::max(top, level);
      const uint32_t node = append_node(slot, level, batch.row(i).data);
      slot_node[slot] = node;
      appended.push_back(node);
    }
    // Nothing grows from here on, so the arenas (the vector rows among them)
    // stay where they are while the workers read them. Every node, row and
    // slot_node entry of the batch is written before the workers start, and
    // starting a thread orders those writes before all of its reads; the
    // workers write only link lists (under their locks), the entry point and
    // the top level (under the entry lock).
    LinkLocks locks;
    // Each insertion counts its links apart (one shared counter would bounce
    // its cache line between the cores); they are summed afterwards.
    std::vector<uint64_t> links(appended.size(), 0);
    parallel_for(appended.size(), threads,
                 [&](uint64_t i) { link_locked(appended[i], locks, links[i]); });
    for (uint64_t n : links) total_links += n;
    element_count += appended.size();
  }

  Status add(uint64_t id, const float* v) {
    if (element_count >= config.max_elements) return Error{ErrorCode::CapacityExceeded, kCapacityReached};
    const uint32_t known = find_slot(id);
    if (known != kNone && slot_node[known] != kNone && !config.allow_replace) {
      return Error{ErrorCode::DuplicateId, kIdExists};
    }
    if (nodes.size() >= kMaxCount || (known == kNone && slot_id.size() >= kMaxCount)) {
      return Error{ErrorCode::CapacityExceeded, kCapacityReached};
    }
    const uint32_t slot = known == kNone ? slot_for(id) : known;
    // Links that name the id now reach a new vector.
    if (known != kNone) bump_generation();

    bool fresh = element_count == 0;
    // The insertion must not start from the id being inserted.
    if (!fresh && entry_slot == slot && !replace_entry(slot)) fresh = true;
    if (!fresh && (entry_slot == kNone || slot_node[entry_slot] == kNone)) fresh = true;

    const int32_t level = draw_level();
    const uint32_t node = append_node(slot, level, v);
    slot_node[slot] = node;
    if (fresh) {
      entry_point = id;
      entry_slot = slot;
      max_level = level;
      ++element_count;
      return ok_status();
    }

    Scratch& s = scratch();
    const float qn = kind == Kind::Cosine ? norms[slot] : 0.0f;
    // The arena may have moved in append_node: search with the stored copy.
    const float* q = row(slot);
    uint32_t ep = entry_slot;
    for (int32_t l = max_level; l > level; --l) {
      search_layer_any(q, qn, ep, 1, l, slot, s);
      if (!s.found.empty()) ep = s.found[0].slot;
    }
    for (int32_t l = std::min(level, max_level); l >= 0; --l) {
      search_layer_any(q, qn, ep, config.ef_construction, l, slot, s);
      // select_neighbors: the found list is already in ascending distance.
      uint32_t* lst = list(node, l);
      uint64_t take = 0;
      if (diverse) {
        // A new node fills its own lists up with the candidates the rule
        // dropped: at equal search width that raises recall, for little
        // insertion time.
        take = select_diverse(s.found.data(), s.found.size(), m, lst + kHeader, &s.discarded);
      } else {
        take = std::min<uint64_t>(s.found.size(), m);
        for (uint64_t i = 0; i < take; ++i) lst[kHeader + i] = s.found[i].slot;
      }
      lst[0] = static_cast<uint32_t>(take);
      lst[1] = 0;
      total_links += take;
      const uint32_t next_ep = s.found.empty() ? ep : s.found[0].slot;
      // connect uses only the sort buffer of the scratch, not found.
      for (uint64_t i = 0; i < take; ++i) connect(lst[kHeader + i], slot, l, s, total_links);
      ep = next_ep;
    }
    if (level > max_level) {
      max_level = level;
      entry_point = id;
      entry_slot = slot;
    }
    ++element_count;
    return ok_status();
  }
};

// ---- construction and moves ------------------------------------------------

HnswIndex::HnswIndex(const HnswConfig& config) : impl_(std::make_unique<Impl>(config)) {}

HnswIndex::~HnswIndex() = default;

HnswIndex::HnswIndex(HnswIndex&& other) noexcept {
  std::unique_lock lock(other.mu_);
  impl_ = std::move(other.impl_);
}

HnswIndex& HnswIndex::operator=(HnswIndex&& other) noexcept {
  if (this != &other) {
    std::unique_ptr<Impl> old;
    {
      std::scoped_lock lock(mu_, other.mu_);
      old = std::move(impl_);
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
  std::unique_lock lock(mu_);
  return impl_->add(id, vector.data);
}

Status HnswIndex::add_batch(const std::vector<uint64_t>& ids, const std::vector<Vector>& vectors) {
  if (ids.size() != vectors.size()) return Error{ErrorCode::InvalidArgument, kBatchMismatch};
  for (size_t i = 0; i < ids.size(); ++i) VDB_RETURN_IF_ERROR(add(ids[i], vectors[i]));
  return ok_status();
}

Status HnswIndex::add_batch(const std::vector<uint64_t>& ids, BatchView vectors, unsigned threads,
                            uint64_t* failed_at) {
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
  std::unique_lock lock(mu_);
  Impl& I = *impl_;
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
  // parallel build starts once the index has an entry point to search from.
  const uint64_t serial = threads <= 1 || !plain ? vectors.rows : std::min<uint64_t>(vectors.rows, 1);
  for (; position < serial; ++position) {
    Status s = I.add(ids[position], vectors.row(position).data);
    if (!s.ok()) return fail(position, std::move(s).error());
  }
  if (position < vectors.rows) I.add_parallel(ids, vectors, position, threads);
  return ok_status();
}

std::vector<SearchResult> HnswIndex::search(VectorView query, uint64_t k) const {
  if (query.dimension != impl_->dim || k == 0 || !all_finite(query)) return {};
  std::shared_lock lock(mu_);
  return impl_->knn(query.data, k, impl_->ef_search.load(std::memory_order_relaxed));
}

std::vector<SearchResult> HnswIndex::search_ef(VectorView query, uint64_t k, uint64_t ef) const {
  if (query.dimension != impl_->dim || k == 0 || !all_finite(query)) return {};
  std::shared_lock lock(mu_);
  return impl_->knn(query.data, k, ef);
}

std::vector<std::vector<SearchResult>> HnswIndex::search_batch(BatchView queries, uint64_t k,
                                                               unsigned threads) const {
  std::vector<std::vector<SearchResult>> out(queries.rows);
  if (queries.dimension != impl_->dim || k == 0) return out;
  // One shared lock for the whole batch, taken by this thread: the workers
  // search under it (a thread must not take the lock shared twice).
  std::shared_lock lock(mu_);
  const Impl& I = *impl_;
  const uint64_t ef = I.ef_search.load(std::memory_order_relaxed);
  parallel_for(queries.rows, threads, [&](uint64_t i) {
    const VectorView q = queries.row(i);
    if (all_finite(q)) out[i] = I.knn(q.data, k, ef);
  });
  return out;
}

std::vector<SearchResult> HnswIndex::distances(VectorView query,
                                               const std::vector<uint64_t>& ids) const {
  std::vector<SearchResult> out;
  if (query.dimension != impl_->dim) return out;
  std::shared_lock lock(mu_);
  const Impl& I = *impl_;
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
  std::unique_lock lock(mu_);
  Impl& I = *impl_;
  const uint32_t slot = I.find_slot(id);
  if (slot == kNone || I.slot_node[slot] == kNone) return Error{ErrorCode::NotFound, kIdNotFound};
  // Every live node is counted, so the count cannot be 0 here; should it be,
  // the index refuses rather than wrap the count.
  if (I.element_count == 0) return Error{ErrorCode::InvalidData, kCountOutOfStep};
  I.nodes[I.slot_node[slot]].deleted = true;
  I.slot_node[slot] = kNone;
  --I.element_count;
  I.bump_generation();
  // Searches and insertions start from the entry point: hand it to a live
  // node when its own node goes.
  if (slot == I.entry_slot) I.replace_entry(kNone);
  return ok_status();
}

bool HnswIndex::contains(uint64_t id) const {
  std::shared_lock lock(mu_);
  return impl_->live_node_of(id) != kNone;
}

std::optional<Vector> HnswIndex::get_vector(uint64_t id) const {
  std::shared_lock lock(mu_);
  const uint32_t slot = impl_->find_slot(id);
  if (slot == kNone || impl_->slot_node[slot] == kNone) return std::nullopt;
  return Vector(VectorView(impl_->row(slot), impl_->dim));
}

uint64_t HnswIndex::size() const {
  std::shared_lock lock(mu_);
  return impl_->element_count;
}

void HnswIndex::set_ef_search(uint64_t ef) { impl_->ef_search.store(ef, std::memory_order_relaxed); }

uint64_t HnswIndex::ef_search() const { return impl_->ef_search.load(std::memory_order_relaxed); }

Status HnswIndex::resize(uint64_t new_capacity) {
  std::unique_lock lock(mu_);
  Impl& I = *impl_;
  if (new_capacity < I.element_count) return Error{ErrorCode::InvalidArgument, kCapacityTooSmall};
  I.config.max_elements = new_capacity;
  I.reserve_nodes(new_capacity);
  return ok_status();
}

void HnswIndex::optimize() {}

IndexStats HnswIndex::stats() const {
  std::shared_lock lock(mu_);
  const Impl& I = *impl_;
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
  std::shared_lock lock(mu_);
  HnswConfig c = impl_->config;
  c.ef_search = impl_->ef_search.load(std::memory_order_relaxed);
  return c;
}

std::vector<uint64_t> HnswIndex::live_ids() const {
  std::shared_lock lock(mu_);
  const Impl& I = *impl_;
  std::vector<uint64_t> ids;
  // Not element_count: it also counts nodes no id leads to any more.
  ids.reserve(std::min<uint64_t>(I.element_count, I.nodes.size()));
  for (uint32_t n = 0; n < I.nodes.size(); ++n) {
    if (I.node_live(n)) ids.push_back(I.slot_id[I.nodes[n].slot]);
  }
  return ids;
}

// ---- file ------------------------------------------------------------------

Status HnswIndex::save(const std::string& path, bool selection_in_file) const {
  std::shared_lock lock(mu_);
  const Impl& I = *impl_;
  hnsw_file::Writer w;
  VDB_RETURN_IF_ERROR(w.open(path));
  hnsw_file::Header header;
  header.config = I.config;
  header.config.ef_search = I.ef_search.load(std::memory_order_relaxed);
  header.selection_in_file = selection_in_file;
  header.element_count = I.element_count;
  header.max_level = I.max_level;
  header.entry_point = I.entry_point;
  for (const Impl::Node& node : I.nodes) header.node_count += I.saved(node) ? 1 : 0;
  w.header(header);

  std::vector<uint64_t> ids;
  for (uint32_t n = 0; n < I.nodes.size(); ++n) {
    const Impl::Node& node = I.nodes[n];
    if (!I.saved(node)) continue;
    w.node(I.slot_id[node.slot], node.level, I.node_row(n));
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
  std::vector<uint64_t> ids;
  for (uint64_t rec = 0; rec < header->node_count; ++rec) {
    uint64_t id = 0;
    int32_t level = 0;
    if (!reader.next_node(id, level, vec.data()) ||
        !all_finite(VectorView(vec.data(), dimension))) {
      return index_detail::invalid_format();
    }
    if (I.slot_id.size() >= kMaxCount) return index_detail::invalid_format();
    const uint32_t slot = I.slot_for(id);
    const uint32_t node = I.append_node(slot, level, vec.data());
    // A later record with the same id takes the id over.
    I.slot_node[slot] = node;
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
  return index;
}

}  // namespace vdb
