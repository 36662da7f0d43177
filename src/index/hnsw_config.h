#pragma once
// The configuration of an HnswIndex, which its file stores as well. Plain
// data.

#include <cstdint>

#include "core/types.h"

namespace vdb {

// How a node chooses its links, both when it is inserted and when a full list
// of one of its neighbours is pruned.
enum class NeighborSelection : uint8_t {
  // The M nearest candidates (2 * M on level 0 when a list is pruned).
  Nearest = 0,
  // The heuristic of Malkov and Yashunin (Algorithm 4): candidates are taken
  // in ascending distance, and one is kept only when it is closer to the base
  // node than to every neighbour already kept. Links then reach out of dense
  // clusters instead of all pointing inside them.
  Diverse = 1,
};

// What the graph measures while it walks and links.
enum class Quantization : uint8_t {
  // The float vectors.
  None = 0,
  // One signed byte per component (ScalarQuantizer), summed in integers; a
  // search measures its final candidates again on the floats, so the
  // distances it returns are the float distances.
  Int8 = 1,
};

struct HnswConfig {
  uint32_t dimension = UNIFIED_DIM;
  uint64_t max_elements = 1000000;
  // Links kept per node on levels >= 1 (called M in the paper); level 0 keeps
  // up to 2 * M. An index raises values below 2 to 2 (the level draw needs
  // 1 / ln M to be finite) and lowers values above 1024 to 1024.
  uint64_t M = 16;
  uint64_t ef_construction = 200;
  uint64_t ef_search = 50;
  DistanceMetric metric = DistanceMetric::Cosine;
  uint64_t seed = 42;
  // Whether add of a live id inserts a new node for it instead of failing.
  bool allow_replace = false;
  NeighborSelection neighbor_selection = NeighborSelection::Nearest;
  Quantization quantization = Quantization::None;
  // How many times add_batch links every node of a batch again once all of
  // its rows are in: each pass has every such node search the graph again
  // and merge what it finds into its lists. A row can only link to rows
  // inserted before it, and the links that later rows add back are pruned
  // away in dense regions, so a batch that arrives group by group (every row
  // of one cluster, then the next) leaves its early groups with few links
  // into the later ones; the passes give them those links. Each pass costs
  // about one more insertion per row. Not stored in the index file.
  uint32_t relink_passes = 0;
  // The level-0 search width of the relinking passes; 0 means
  // ef_construction. A pass merges what the search finds into lists the
  // first linking has already filled from a search at full width, so a
  // narrow one adds the same links for a fraction of the work. Not stored in
  // the index file.
  uint64_t relink_ef = 0;
  // Whether add_batch links the rows of a batch of new ids in an order drawn
  // from the index's generator rather than in row order, on one thread as on
  // several; ids, node numbers and levels stay those of row order. A batch
  // that arrives group by group then links each group among rows of every
  // group. Not stored in the index file.
  bool shuffled_linking = false;
  // Rounds of repair after each add_batch of two rows or more. The first
  // round searches for every node of the batch with its own vector at
  // ef_search; a node that does not come first (nor does an equal vector)
  // is linked again as a new insertion would be, and the node that search
  // ended at gets a link to it. Each later round does the same for the
  // nodes the round before repaired. The first round costs about one search
  // per row; the dense groups whose beams it finds cut off are few once the
  // linking is shuffled. Not stored in the index file.
  uint32_t repair_rounds = 0;
};

}  // namespace vdb
