#pragma once
// HnswIndex: the approximate nearest-neighbour index, a hierarchical navigable
// small-world graph (Malkov and Yashunin) over vectors known by caller-chosen
// 64-bit ids. Links name ids, not positions, so a link reaches whichever node
// currently holds its id.
//
// Thread safety: one reader-writer lock per index (writers first). add,
// add_batch, remove and resize take it exclusively; search, search_ef,
// search_batch, distances, contains, get_vector, size, stats, live_ids and
// save take it shared. set_ef_search is one atomic store and takes no lock.
// The filter of search_filtered runs on the caller's thread without the lock.
// The batch operations run worker threads under the lock the calling thread
// holds; the threads end before the call returns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/row_source.h"
#include "core/stop_flag.h"
#include "core/thread_annotations.h"
#include "core/types.h"
#include "index/hnsw_config.h"

namespace vdb {

class HnswIndex {
 public:
  // An empty index; M is clamped into [2, 1024]. Takes no lock.
  explicit HnswIndex(const HnswConfig& config);
  ~HnswIndex();
  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;
  // Moves take the other index's lock exclusively, so that calls already
  // running on it finish first; the lock moves with the graph. The moved-from
  // index may only be destroyed or assigned to; an index must not be moved
  // onto while other threads use it.
  HnswIndex(HnswIndex&& other) noexcept;
  HnswIndex& operator=(HnswIndex&& other) noexcept;

  // Inserts a copy of the vector under id. Fails with DimensionMismatch,
  // InvalidArgument (a NaN or infinite component), CapacityExceeded or
  // DuplicateId (unless allow_replace); a failed add changes nothing.
  // Exclusive lock.
  Status add(uint64_t id, VectorView vector);
  // add for each pair in order, each under its own exclusive lock; the first
  // failure is returned and later pairs are not added. InvalidArgument when
  // the lists differ in length.
  Status add_batch(const std::vector<uint64_t>& ids, const std::vector<Vector>& vectors);

  // Inserts row i of `vectors` under ids[i], for every row, under one
  // exclusive lock. Every row is checked first (InvalidArgument for lists of
  // different length or a NaN or infinite component, DimensionMismatch,
  // CapacityExceeded, DuplicateId for an
  // id that is live or repeated in the batch unless allow_replace), so a
  // failed batch adds nothing; *failed_at (when given) receives the failing
  // row. With threads = 1 the graph is exactly that of add for each row in
  // order, unless HnswConfig::shuffled_linking, which links the rows after
  // the first in an order drawn from the index's generator (the same graph
  // on every run). With more threads (0: every core, on threads that live
  // only for the call) the rows are linked concurrently: levels are those of
  // sequential adds, the links differ with the scheduling but obey the same
  // limits and pruning, and search quality is that of a sequential build.
  // When `stop` is set before every row is linked, the rows inserted so far
  // are removed again and the batch fails with Cancelled (*failed_at: the
  // first row not linked in row order, or the first of the concurrent part);
  // their ids are then known to the index as removed ones. A batch that
  // replaces or repeats ids is never stopped.
  // Then, for a batch of two rows or more, HnswConfig::relink_passes passes
  // link every row of the batch again, on the same threads (with one thread
  // the graph is then that of the adds plus the passes, the same on every
  // run), and HnswConfig::repair_rounds rounds of repair follow.
  Status add_batch(const std::vector<uint64_t>& ids, BatchView vectors, unsigned threads,
                   uint64_t* failed_at = nullptr, const StopFlag* stop = nullptr);

  // Up to min(k, ef_search) nearest live ids in ascending distance; empty for
  // an empty index, k = 0, a query of another dimension or one with a NaN or
  // infinite component. Shared lock.
  std::vector<SearchResult> search(VectorView query, uint64_t k) const;
  // search with a level-0 width of ef instead of the configured ef_search
  // (for callers that need more candidates than ef_search gives). Shared lock.
  std::vector<SearchResult> search_ef(VectorView query, uint64_t k, uint64_t ef) const;
  // search for each row of the batch, one result list per row in row order,
  // each exactly what search returns for that row (empty for a row with a NaN
  // or infinite component). Runs on `threads` threads
  // (0: every core) that live only for the call, under one shared lock taken
  // by the calling thread.
  std::vector<std::vector<SearchResult>> search_batch(BatchView queries, uint64_t k,
                                                      unsigned threads) const;
  // The exact distance from the query to each live id of `ids`, in the order
  // given; ids that are not live are left out. Empty for a query of another
  // dimension. Shared lock.
  std::vector<SearchResult> distances(VectorView query, const std::vector<uint64_t>& ids) const;
  // The results of search(query, 3 * k) that the filter accepts, at most k,
  // in ascending distance. The filter is called after the lock is released,
  // at most once per candidate.
  std::vector<SearchResult> search_filtered(VectorView query, uint64_t k,
                                            const std::function<bool(uint64_t)>& filter) const;

  // Marks the id's node deleted and forgets the id; when the node was the
  // entry point, a live node of the highest level present takes its place.
  // NotFound when the id is not live; InvalidData, changing nothing, should
  // the count of nodes already be 0. Exclusive lock.
  Status remove(uint64_t id);
  // Whether the id is live. Shared lock.
  bool contains(uint64_t id) const;
  // A copy of the live id's vector, or nothing. Shared lock.
  std::optional<Vector> get_vector(uint64_t id) const;
  // Number of live vectors (element_count). Shared lock.
  uint64_t size() const;

  // Level-0 search width of later searches; one atomic store, no lock.
  void set_ef_search(uint64_t ef);
  uint64_t ef_search() const;
  // Sets max_elements. InvalidArgument when new_capacity < size(). Exclusive
  // lock.
  Status resize(uint64_t new_capacity);
  // Sets HnswConfig::relink_passes for later add_batch calls (a loaded
  // index starts with none: the file does not hold the count). Exclusive
  // lock.
  void set_relink_passes(uint32_t passes);
  // Sets HnswConfig::relink_ef for later add_batch calls (a loaded index
  // starts with 0: the file does not hold it). Exclusive lock.
  void set_relink_ef(uint64_t ef);
  // Sets HnswConfig::shuffled_linking and repair_rounds for later add_batch
  // calls (a loaded index starts with neither: the file does not hold
  // them). Exclusive lock.
  void set_batch_repair(bool shuffled_linking, uint32_t repair_rounds);
  // Has no effect.
  void optimize();
  // Counts and byte figures of the graph. Shared lock.
  IndexStats stats() const;
  // A snapshot of the configuration, with the current max_elements and
  // ef_search. Shared lock.
  HnswConfig config() const;
  // The live ids in node-array (insertion) order. Shared lock.
  std::vector<uint64_t> live_ids() const;
  // Sets the count of vectors (size()) to the number of live nodes: mends a
  // loaded file whose stored count disagrees with its records. Exclusive lock.
  void recount();
  // With int8 codes (HnswConfig::quantization): fits the quantizer again to
  // the live vectors and codes every one anew; the links stay. Does nothing
  // for other indexes or before the first fit. Exclusive lock.
  void refit_codes();
  // With int8 codes: the index reads float rows (to rescore, for
  // distances, get_vector, save and refits) through `source`, by id, instead
  // of keeping copies. Its copies go as soon as it is coded (at this call or
  // at a later one: its owner calls again after adding), and rows added
  // from then on are not kept. source must hold the row of every live id
  // whenever the index is read, and outlive the index. Does nothing for an
  // index without codes, or with nullptr. Exclusive lock.
  void use_row_source(const RowSource* source);

  // Writes the index file: version 2; version 3 for an index with Diverse
  // neighbour selection (the only setting version 2 cannot hold); version 4
  // for one with int8 codes, which holds the quantizer and the codes too.
  // With selection_in_file false a Diverse index without codes is written as
  // version 2 too: the caller records the selection itself and hands it back
  // to load. IoError "Failed to open file for writing" or, when a write
  // fails, "Failed to write file: " + the step, the file and the system's
  // reason. Shared lock.
  Status save(const std::string& path, bool selection_in_file = true) const;
  // Reads an index file of version 1 to 4; a file that holds no selection
  // (version 1 or 2) loads with `unrecorded`. IoError when it cannot be
  // opened; InvalidFormat "Invalid file format" for a wrong magic or a
  // truncated or implausible file (among them an element_count below the
  // node records or above max_elements, and a stored vector with a NaN or
  // infinite component), "Unsupported file version: " + version otherwise.
  // Not checked by the lock analysis: it fills a graph no other thread can
  // reach yet, without its lock.
  static Result<HnswIndex> load(const std::string& path,
                                NeighborSelection unrecorded = NeighborSelection::Nearest)
      NO_THREAD_SAFETY_ANALYSIS;

 private:
  struct Impl;

  // The graph and its reader-writer lock, Impl::mu (exclusive to change the
  // graph, shared to read it). Its fields say which lock guards them
  // (index/hnsw_graph.h): the fixed parameters need none, ef_search is
  // atomic, the rest is guarded by mu, and a parallel add_batch hands each
  // node's link lists to a striped mutex while its workers run. The pointer
  // itself changes only in the moves; the dimension checks read through it
  // before taking mu.
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdb
