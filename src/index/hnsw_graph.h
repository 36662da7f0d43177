#pragma once
// The graph of HnswIndex, shared by the files that work on it: the arenas and
// their lookups (hnsw_graph.cpp keeps them up), the layer search
// (hnsw_search.cpp) and insertion (hnsw_build.cpp). Internal to the index;
// every member says which lock guards it.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/distance.h"
#include "core/id_map.h"
#include "core/kernels.h"
#include "core/rw_lock.h"
#include "core/thread_annotations.h"
#include "core/types.h"
#include "index/hnsw_index.h"
#include "index/hnsw_index_format.h"
#include "index/index_kernels.h"
#include "index/mapped_array.h"
#include "index/scalar_quantizer.h"

namespace vdb {

namespace hnsw_detail {

inline constexpr const char* kCapacityReached = "Index capacity reached";
inline constexpr const char* kIdExists = "Vector ID already exists";
inline constexpr const char* kIdNotFound = "Vector ID not found";
inline constexpr const char* kBatchMismatch = "IDs and vectors count mismatch";
inline constexpr const char* kCapacityTooSmall = "New capacity must be at least current element count";
inline constexpr const char* kCountOutOfStep = "Index element count is out of step with its nodes";

// An index with int8 codes fits its quantizer once it holds this many live
// vectors; smaller ones measure floats.
inline constexpr uint64_t kFitRows = 1024;

// Nodes and slots are numbered with 32 bits; kNone marks "no node".
inline constexpr uint32_t kNone = 0xFFFFFFFFu;
inline constexpr uint64_t kMaxCount = 0xFFFFFFFEu;

// Room for nodes is reserved up to a cap, so that a large max_elements does
// not reserve gigabytes that may never be used; past it the arenas grow.
inline constexpr uint64_t kMaxReserveBytes = uint64_t{256} << 20;
inline constexpr uint64_t kInitialReserve = 1024;

// What a graph search measures from: a vector with its norm (cosine only),
// and its code while the graph walks on codes.
struct Probe {
  const float* v;
  float norm;
  const int8_t* code;
};

// A candidate of a graph search: distance and the slot of its id.
struct Cand {
  float d;
  uint32_t slot;
};

// Lines of a row requested as soon as its link is read, and the most
// requested for one row in all.
inline constexpr uint32_t kEarlyLines = 2;
inline constexpr uint32_t kRowLines = 32;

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
  std::vector<int8_t> query_code;
  std::vector<int16_t> wide_code;  // the probe's code widened, for a layer search
  std::vector<int16_t> kept_wide;  // the codes a diverse selection kept, widened
  // Rows the last query's rescoring measured on floats (read by tests).
  uint64_t rescored = 0;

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
inline constexpr uint32_t kLinkStripes = 4096;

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
inline Scratch* make_scratch() {
  thread_local std::unique_ptr<Scratch> owner = std::make_unique<Scratch>();
  return owner.get();
}

inline Scratch& scratch() {
  static thread_local Scratch* s __attribute__((tls_model("initial-exec"))) = nullptr;
  if (s == nullptr) [[unlikely]] s = make_scratch();
  return *s;
}

inline uint64_t clamp_m(uint64_t m) { return std::clamp(m, hnsw_file::kMinM, hnsw_file::kMaxM); }

// NaN sorts last, so that a vector holding NaN cannot break the ordering.
inline float sort_key(float d) { return d != d ? INFINITY : d; }

}  // namespace hnsw_detail

struct HnswIndex::Impl {
  using Kind = index_detail::Kind;
  using Cand = hnsw_detail::Cand;
  using Scratch = hnsw_detail::Scratch;
  using LinkLocks = hnsw_detail::LinkLocks;
  using Probe = hnsw_detail::Probe;
  static constexpr uint32_t kNone = hnsw_detail::kNone;

  struct Node {
    uint32_t slot;
    uint32_t upper;  // first block of levels 1..level in upper_links
    int32_t level;
    bool deleted;
  };

  // A list block: [count][sorted_gen][links...]. sorted_gen is the value of
  // generation when the list was last sorted by distance from its node, or 0.
  static constexpr uint32_t kHeader = 2;

  // Who guards what. mu is the index's reader-writer lock: GUARDED_BY(mu)
  // means written only with mu held exclusively and read with it held shared
  // or exclusively. A parallel add_batch holds mu exclusively on the calling
  // thread while its workers run; during that batch the fields below are
  // read-only except where a field names the LinkLocks that guard it instead
  // (the workers' code is not checked by the lock analysis: it cannot see
  // the hold of the calling thread, nor a field guarded by mu before the
  // batch and by a LinkLocks mutex during it).

  // Exclusive to change the graph, shared to read it. Taken after the owning
  // database's lock, and never twice by one thread (the batch workers run
  // under the hold of the thread that called). Writer-preferring, so that
  // searches cannot starve insertions.
  mutable RwLock mu;

  // resize changes max_elements. config.ef_search keeps its value from
  // construction: the current width is ef_search below.
  HnswConfig config GUARDED_BY(mu);
  // Atomic, no lock: set_ef_search stores it while searches read it.
  std::atomic<uint64_t> ef_search;
  // Fixed at construction, read without a lock (the public operations check
  // dimensions before they take mu).
  Kind kind;
  bool diverse;
  uint32_t dim;
  uint64_t stride;  // floats per vector row, a multiple of 8
  uint64_t m;
  uint64_t block0;
  uint64_t block_up;
  double level_multiplier;
  // Drawn from only with mu held exclusively (a search never draws). The
  // parallel build draws every level before its workers start.
  std::mt19937_64 rng GUARDED_BY(mu);

  // Nodes, in insertion order, and their link arenas (indexed by node).
  // The parallel build appends its nodes before its workers
  // start, so the workers only read nodes and the arenas do not move; the
  // lists inside the arenas are what the workers write, each node's under its
  // LinkLocks stripe.
  std::vector<Node> nodes GUARDED_BY(mu);
  index_detail::MappedArray<uint32_t> links0 GUARDED_BY(mu);
  std::vector<uint32_t> upper_links GUARDED_BY(mu);
  // The vector (and, for cosine, the norm) of the node that holds each slot,
  // indexed by slot: a link names a slot, so a search finds a neighbour's
  // vector without first looking up its node. A node that lost its id to a
  // replacement keeps its vector in retired_rows, for save. Read-only during
  // the parallel build, which stores its rows before its workers start.
  index_detail::MappedArray<float> vectors GUARDED_BY(mu);
  std::vector<float> norms GUARDED_BY(mu);  // cosine only
  std::unordered_map<uint32_t, std::vector<float>> retired_rows GUARDED_BY(mu);
  // Set by use_row_source: once rows_external (which implies coded), the
  // rows of live slots are read from row_source by id and `vectors` holds
  // no pages (row() is then an address only, never read).
  const RowSource* row_source GUARDED_BY(mu) = nullptr;
  bool rows_external GUARDED_BY(mu) = false;

  // int8 codes (Quantization::Int8). int8 and code_size are fixed at
  // construction. Until `coded`, the graph measures floats; once enough
  // vectors are in, the quantizer is fitted, every live slot gets the code of
  // its row, and from then on the graph (walks and pruning alike) measures
  // codes, while search rescores its final candidates on the floats.
  // Read-only during the parallel build, which fits before its workers
  // start.
  bool int8;
  uint64_t code_size;
  bool coded GUARDED_BY(mu) = false;
  ScalarQuantizer quantizer GUARDED_BY(mu);
  index_detail::MappedArray<int8_t> codes GUARDED_BY(mu);  // code_size bytes per slot
  // For each coded slot, an upper bound on the length of its coding error,
  // |row * factor - decoded code|, which bounds how far the float distance can
  // lie from the code distance (see rescore); infinite where no bound holds.
  // With the largest decoded code and the largest row * factor seen since the
  // last fit, and whether the quantizer keeps the offsets the bounds assume
  // (zero for the dot-product metrics).
  std::vector<float> code_error GUARDED_BY(mu);
  double decoded_max GUARDED_BY(mu) = 0.0;
  double scaled_max GUARDED_BY(mu) = 0.0;
  bool bounded GUARDED_BY(mu) = false;

  // Slots: one per id the index has met (in a node, a link or as the entry
  // point). Links hold slots, so a link reaches whichever node holds its id
  // now; slot_node is kNone while the id is not live. Read-only during the
  // parallel build, which makes its slots before its workers start.
  IdMap slot_of_id GUARDED_BY(mu);
  std::vector<uint64_t> slot_id GUARDED_BY(mu);
  std::vector<uint32_t> slot_node GUARDED_BY(mu);

  // During the parallel build guarded by LinkLocks::entry instead.
  uint64_t entry_point GUARDED_BY(mu) = 0;
  uint32_t entry_slot GUARDED_BY(mu) = kNone;
  int32_t max_level GUARDED_BY(mu) = 0;
  // The parallel build's workers count links in counters of their own,
  // which the calling thread adds here after they end, and the nodes of the
  // batch are counted after them as well.
  uint64_t element_count GUARDED_BY(mu) = 0;
  uint64_t total_links GUARDED_BY(mu) = 0;

  // Bumped whenever the distance to some id may change (a removal, or an add
  // of an id the index has met before); sorted lists of older generations are
  // sorted afresh before they are cut. Read-only during the parallel build.
  uint32_t generation GUARDED_BY(mu) = 1;

  // Nodes of each level >= 1 in insertion order, with a cursor before which
  // every node is dead (dead nodes never come back to life), for replacing a
  // removed entry point. Not touched by the parallel build's workers.
  std::vector<std::vector<uint32_t>> level_nodes GUARDED_BY(mu);
  std::vector<size_t> level_cursor GUARDED_BY(mu);
  size_t node_cursor GUARDED_BY(mu) = 0;

  // An empty graph with room reserved for the first nodes.
  explicit Impl(const HnswConfig& c);

  // Makes room for n nodes. Never called while the parallel build's workers
  // run: the arenas may move.
  void reserve_nodes(uint64_t n) REQUIRES(mu);

  // ---- lookups ----------------------------------------------------------
  // Called with mu held, shared or exclusively. The parallel build's workers
  // call them too; they read a list's contents only under its stripe.

  const float* row(uint32_t slot) const REQUIRES_SHARED(mu) { return vectors.data() + uint64_t{slot} * stride; }

  // The float row of the node holding slot, wherever it is kept; nullptr
  // only should the row source lack it.
  const float* float_row(uint32_t slot) const REQUIRES_SHARED(mu) {
    return rows_external ? row_source->row_of(slot_id[slot]) : row(slot);
  }

  // The vector stored for node n: its slot's row while it holds the slot.
  const float* node_row(uint32_t n) const REQUIRES_SHARED(mu) {
    if (slot_node[nodes[n].slot] == n) return float_row(nodes[n].slot);
    auto it = retired_rows.find(n);
    return it == retired_rows.end() ? float_row(nodes[n].slot) : it->second.data();
  }

  uint32_t* list(uint32_t node, int32_t level) REQUIRES_SHARED(mu) {
    if (level == 0) return links0.data() + uint64_t{node} * block0;
    return upper_links.data() + (uint64_t{nodes[node].upper} + level - 1) * block_up;
  }
  const uint32_t* list(uint32_t node, int32_t level) const REQUIRES_SHARED(mu) {
    return const_cast<Impl*>(this)->list(node, level);
  }
  uint64_t limit(int32_t level) const { return hnsw_file::link_limit(m, level); }

  bool node_live(uint32_t n) const REQUIRES_SHARED(mu) {
    return !nodes[n].deleted && slot_node[nodes[n].slot] == n;
  }

  // Whether save writes the node: every node not removed, except one whose
  // id was re-added (replacement allowed) and has since been removed. Read
  // back, such a node would take its id again and bring a removed id back to
  // life; it stays counted in element_count, so the file's count may then
  // exceed its records.
  bool saved(const Node& node) const REQUIRES_SHARED(mu) { return !node.deleted && slot_node[node.slot] != kNone; }

  uint32_t find_slot(uint64_t id) const REQUIRES_SHARED(mu) {
    const uint64_t s = slot_of_id.find(id);
    return s == IdMap::kAbsent ? kNone : static_cast<uint32_t>(s);
  }

  uint32_t live_node_of(uint64_t id) const REQUIRES_SHARED(mu) {
    const uint32_t s = find_slot(id);
    return s == kNone ? kNone : slot_node[s];
  }

  // The slot of id, created (with no node) when the index has not met it.
  uint32_t slot_for(uint64_t id) REQUIRES(mu) {
    const uint32_t s = find_slot(id);
    if (s != kNone) return s;
    const uint32_t fresh = static_cast<uint32_t>(slot_id.size());
    slot_of_id.insert_or_assign(id, fresh);
    slot_id.push_back(id);
    slot_node.push_back(kNone);
    vectors.grow_to(slot_id.size() * stride);  // address space only once rows_external
    if (int8) {
      codes.grow_to(slot_id.size() * code_size);
      code_error.push_back(INFINITY);
    }
    if (kind == Kind::Cosine) norms.push_back(0.0f);
    return fresh;
  }

  float query_norm(const float* q) const {
    return kind == Kind::Cosine ? std::sqrt(kernels::dot(q, q, dim)) : 0.0f;
  }

  // The distance to the vector of the node that holds slot (which must have
  // one).
  template <Kind K>
  float distance(const float* q, float qn, uint32_t slot) const REQUIRES_SHARED(mu) {
    const float raw = index_detail::raw_distance<K>(q, row(slot), dim);
    return index_detail::finish_distance<K>(raw, qn, K == Kind::Cosine ? norms[slot] : 0.0f);
  }

  // The distance from q to the float row r of slot.
  template <Kind K>
  float distance_to_row(const float* q, float qn, const float* r, uint32_t slot) const
      REQUIRES_SHARED(mu) {
    const float raw = index_detail::raw_distance<K>(q, r, dim);
    return index_detail::finish_distance<K>(raw, qn, K == Kind::Cosine ? norms[slot] : 0.0f);
  }

  // distance_to_node: the distance to the id's live node, or kMaxDistance.
  // Reads the row wherever it is kept.
  float distance_to_slot(const float* q, float qn, uint32_t slot) const REQUIRES_SHARED(mu) {
    if (slot_node[slot] == kNone) return kMaxDistance;
    const float* r = float_row(slot);
    if (r == nullptr) return kMaxDistance;
    switch (kind) {
      case Kind::L2: return distance_to_row<Kind::L2>(q, qn, r, slot);
      case Kind::Dot: return distance_to_row<Kind::Dot>(q, qn, r, slot);
      case Kind::L2Sq: return distance_to_row<Kind::L2Sq>(q, qn, r, slot);
      default: return distance_to_row<Kind::Cosine>(q, qn, r, slot);
    }
  }

  const int8_t* code(uint32_t slot) const REQUIRES_SHARED(mu) { return codes.data() + uint64_t{slot} * code_size; }
  // The factor a row is multiplied by before it is coded.
  float code_factor(float norm) const {
    return kind != Kind::Cosine ? 1.0f : norm > 0.0f ? 1.0f / norm : 0.0f;
  }

  // The distance the graph measures from a probe to the node holding slot
  // (which must have one): on codes or on floats.
  template <Kind K, bool Codes>
  float measure(const Probe& p, uint32_t slot) const REQUIRES_SHARED(mu) {
    if constexpr (Codes) {
      return index_detail::code_distance<K>(p.code, code(slot), code_size);
    } else {
      return distance<K>(p.v, p.norm, slot);
    }
  }

  // A probe from the stored vector of slot, as an insertion walks from it.
  Probe probe_of(uint32_t slot) const REQUIRES_SHARED(mu) {
    return {row(slot), kind == Kind::Cosine ? norms[slot] : 0.0f, coded ? code(slot) : nullptr};
  }

  // The distance the graph measures from the row of slot `from` to the node
  // holding slot `to`, or kMaxDistance when `to` has none.
  float link_distance(uint32_t from, uint32_t to) const REQUIRES_SHARED(mu) {
    if (!coded) return distance_to_slot(row(from), kind == Kind::Cosine ? norms[from] : 0.0f, to);
    if (slot_node[to] == kNone) return kMaxDistance;
    if (kind == Kind::Cosine || kind == Kind::Dot) {
      return index_detail::code_distance<Kind::Dot>(code(from), code(to), code_size);
    }
    return index_detail::code_distance<Kind::L2Sq>(code(from), code(to), code_size);
  }

  // (distance, id) order of search candidates.
  bool cand_less(const Cand& a, const Cand& b) const REQUIRES_SHARED(mu) {
    return a.d < b.d || (a.d == b.d && slot_id[a.slot] < slot_id[b.slot]);
  }

  // ---- level draw ---------------------------------------------------------
  // The generator is state: mu held exclusively.

  // random_level() capped at max_level + 1.
  int32_t draw_level() REQUIRES(mu) { return draw_level_capped(max_level + 1); }

  // random_level() capped at cap.
  int32_t draw_level_capped(int32_t cap) REQUIRES(mu) {
    const uint64_t x = rng();
    double u = static_cast<double>(x) * 0x1p-64;
    if (u >= 1.0) u = 0.9999999999999999;
    const double level = -std::log(u) * level_multiplier;
    // Compared as doubles first: -ln(0) is infinite.
    if (!(level < static_cast<double>(cap))) return cap;
    return static_cast<int32_t>(level);
  }

  // ---- upkeep of the arenas (hnsw_graph.cpp) ------------------------------

  // Bumps generation, so that lists sorted before are sorted afresh.
  void bump_generation() REQUIRES(mu);
  // Appends a node of the given level for slot with a copy of v, and its
  // empty link blocks; returns its number. The arenas may move.
  uint32_t append_node(uint32_t slot, int32_t level, const float* v) REQUIRES(mu);
  // Makes a live node of the highest level present (other than the one
  // holding exclude) the entry point and lowers max_level to its level.
  // False, changing nothing, when there is none.
  bool replace_entry(uint32_t exclude) REQUIRES(mu);
  // Fits the quantizer to the live rows and codes every live slot; the graph
  // measures codes from then on. Does nothing without int8 or live rows.
  void fit_codes() REQUIRES(mu);
  // Codes v, the row of slot, with the current quantizer.
  void encode_slot(uint32_t slot, const float* v) REQUIRES(mu);
  // Records the coding error of slot, whose code is in place, from its row
  // v, and widens decoded_max and scaled_max.
  void note_code_error(uint32_t slot, const float* v) REQUIRES(mu);
  // Sets `bounded` from the quantizer (after a fit or a load).
  void check_bounds() REQUIRES(mu);

  // ---- search (hnsw_search.cpp) -------------------------------------------
  // Called with mu held, shared or exclusively; with `locks` (the parallel
  // build's workers) each list is copied under its node's stripe before it
  // is walked, since other threads link into it.

  // search_layer(query, entry, ef, level) into s.found, ascending (distance,
  // id), live ids only. exclude is the slot of a node being inserted, which
  // is never a candidate of its own insertion (its lists are not built yet);
  // kNone for queries.
  void search_layer_any(const Probe& p, uint32_t entry, uint64_t ef, int32_t level,
                        uint32_t exclude, Scratch& s, LinkLocks* locks) const
      REQUIRES_SHARED(mu);
  // The greedy descent: from ep on level top, the nearest node found on each
  // level down to level + 1, which is returned (ep itself when top <= level).
  uint32_t descend(const Probe& p, uint32_t ep, int32_t top, int32_t level,
                   uint32_t exclude, Scratch& s, LinkLocks* locks) const REQUIRES_SHARED(mu);
  // search(query, k) with level-0 width ef; k > 0.
  std::vector<SearchResult> knn(const float* q, uint64_t k, uint64_t ef) const
      REQUIRES_SHARED(mu);
  // The candidates in s.found (on codes) measured on the floats: leaves the
  // min(k, found) nearest in s.found, ascending (distance, id), exactly as
  // measuring every candidate and sorting would (hnsw_rescore.cpp).
  void rescore(const float* q, float qn, uint64_t k, Scratch& s) const REQUIRES_SHARED(mu);

  // Whether the search for the stored vector of slot target (a live node
  // other than the entry point's), at level-0 width ef, finds it: kNone when
  // it reaches the target (or an equal vector first), else the slot of the
  // nearest node it ended at. Walks codes once the graph is coded, so it
  // reads no float row.
  uint32_t own_search_stop_any(uint32_t target, uint64_t ef, Scratch& s) const REQUIRES_SHARED(mu);
  template <Kind K, bool Codes>
  uint32_t own_search_stop(uint32_t target, uint64_t ef, Scratch& s) const REQUIRES_SHARED(mu);

  // One layer search, in steps.
  template <Kind K, bool Locked, bool Codes>
  class LayerSearch;
  template <bool Locked, bool Codes>
  void search_layer_of_kind(const Probe& p, uint32_t entry, uint64_t ef, int32_t level,
                            uint32_t exclude, Scratch& s, LinkLocks* locks) const
      REQUIRES_SHARED(mu);
  template <Kind K, bool Locked, bool Codes>
  void search_layer(const Probe& p, uint32_t entry, uint64_t ef, int32_t level,
                    uint32_t exclude, Scratch& s, LinkLocks* locks) const REQUIRES_SHARED(mu);
  template <Kind K, bool Codes>
  void greedy(const Probe& p, uint32_t entry, int32_t level, uint32_t exclude,
              Scratch& s) const REQUIRES_SHARED(mu);

  // ---- insertion (hnsw_build.cpp) -----------------------------------------
  // Called with mu held exclusively. The parallel build's workers also call
  // choose_neighbors and select_diverse, which read only vectors and write
  // the caller's buffer, and connect, with the stripe of the node whose list
  // it changes held.

  // The insertion of one vector (HnswIndex::add after its checks).
  Status add(uint64_t id, const float* v) REQUIRES(mu);
  // Inserts rows [first, rows) of a checked batch on `threads` threads,
  // linking them in row order or, with config.shuffled_linking, in an order
  // drawn from rng. Every id is new to the index; rows before `first` are
  // already in it and the index is not empty. False when `stop` was set
  // before every row was linked: every row is then in the index, some
  // without links.
  bool add_parallel(const std::vector<uint64_t>& ids, BatchView batch, uint64_t first,
                    unsigned threads, const StopFlag* stop) REQUIRES(mu);
  // Removes a live id (HnswIndex::remove after taking the lock).
  Status remove(uint64_t id) REQUIRES(mu);
  // select_neighbors: the links a new node takes from s.found (ascending
  // distance), written to out (room for m); returns their number.
  uint64_t choose_neighbors(Scratch& s, uint32_t* out) const REQUIRES_SHARED(mu);
  uint32_t select_diverse(const Cand* cands, size_t n, uint64_t limit, uint32_t* out,
                          std::vector<uint32_t>* discarded) const REQUIRES_SHARED(mu);
  uint32_t select_diverse_codes(const Cand* cands, size_t n, uint64_t limit, uint32_t* out,
                                std::vector<uint32_t>* discarded) const REQUIRES_SHARED(mu);
  // Adds the link target -> new on `level`, pruning a full list; the list is
  // written through its arena, so the lock analysis sees only reads.
  void connect(uint32_t target_slot, uint32_t new_slot, int32_t level, Scratch& s,
               uint64_t& added) REQUIRES_SHARED(mu);
  void connect_diverse(uint32_t target_slot, uint32_t new_slot, int32_t level, Scratch& s,
                       uint64_t& added) REQUIRES_SHARED(mu);
  // The work of one parallel-build worker: links an appended node into the
  // graph at level-0 width ef, taking the stripes and the entry lock of
  // `locks` itself (none when locks is null, on one thread). Not checked by the
  // lock analysis, which can follow neither the calling thread's hold of mu
  // nor the stripes of an array indexed by node.
  void link_concurrently(uint32_t node, LinkLocks* locks, uint64_t& links, uint64_t ef)
      NO_THREAD_SAFETY_ANALYSIS;
  // One more linking pass of add_batch (HnswConfig::relink_passes, at width
  // HnswConfig::relink_ef) over the nodes numbered from first_node on, on
  // `threads` threads.
  void relink(uint32_t first_node, unsigned threads) REQUIRES(mu);
  // One round of add_batch's repair (HnswConfig::repair_rounds) over the
  // live nodes in `check`, on `threads` threads; leaves in `check` the nodes
  // it repaired.
  void repair(std::vector<uint32_t>& check, unsigned threads) REQUIRES(mu);
};

}  // namespace vdb
