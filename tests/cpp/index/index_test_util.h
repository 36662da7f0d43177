/*
 * Gives tests a ground truth to hold the real index against. parse_index_file decodes the bytes
 * that saved_file writes through HnswIndex::save, and ReferenceHnsw rebuilds the same graph by
 * straightforward steps so its nodes, links and entry point can be compared field by field.
 * ReferenceHnsw keeps all of its state in nodes_, index_, entry_, max_level_ and count_, and each
 * add, remove and search reads or updates it. Levels come from an engine seeded with the config's
 * seed, so repeating the same sequence of adds repeats the same levels.
 */
#pragma once
// Helpers for the index tests: a plain reference model of the HNSW graph
// (hash maps, priority queues and id lists, step by step), a parser of the
// index file that reads every field at its fixed offset, and small vector
// generators.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/distance.h"
#include "core/types.h"
#include "index/hnsw_index.h"
#include "test_util.h"

namespace vdb::testing {

// Appends the sizeof(T) bytes of v exactly as they lie in memory; a uint32_t adds 4 bytes and a
// uint64_t adds 8.
template <typename T>
void append_le(std::string& s, T v) {
  s.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// Each component is an independent standard normal draw, so the same (n, dim, seed) always gives
// the same vectors.
inline std::vector<Vector> random_vectors(size_t n, uint32_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<Vector> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Vector v(dim);
    for (uint32_t j = 0; j < dim; ++j) v[j] = g(rng);
    out.push_back(std::move(v));
  }
  return out;
}

// The index file, version 2 (or 3, which adds the neighbour selection), field
// by field.
struct ParsedNode {
  // links holds one id list per level from 0 to level, so after parsing links.size() is level + 1.
  uint64_t id = 0;
  int32_t level = 0;
  std::vector<float> vector;
  std::vector<std::vector<uint64_t>> links;
};

struct ParsedIndexFile {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t dimension = 0;
  uint64_t M = 0;
  uint8_t metric = 0;
  uint64_t max_elements = 0;
  uint64_t ef_construction = 0;
  uint64_t ef_search = 0;
  uint64_t seed = 0;
  uint8_t neighbor_selection = 0;  // version 3 only
  uint64_t element_count = 0;
  int32_t max_level = 0;
  uint64_t entry_point = 0;
  uint64_t node_count = 0;
  std::vector<ParsedNode> nodes;
};

// Holds a reference and not a copy, so the string must outlive the cursor. at<T> throws instead of
// reading past the end: on an 8-byte string, at<uint64_t>(1) needs bytes up to 9 and throws.
class ByteCursor {
 public:
  explicit ByteCursor(const std::string& b) : b_(b) {}
  template <typename T>
  T at(size_t offset) const {
    if (offset + sizeof(T) > b_.size()) throw std::runtime_error("file too short");
    T v;
    std::memcpy(&v, b_.data() + offset, sizeof(T));
    return v;
  }

 private:
  const std::string& b_;
};

// Any version other than 3 is read with the version 2 layout. Each node record is a 12-byte id and
// level, then dimension floats, then level + 1 lists, each a 4-byte count followed by count ids of
// 8 bytes. With dimension 24, level 0 and 3 links, a record is 12 + 96 + 4 + 24 = 136 bytes.
inline ParsedIndexFile parse_index_file(const std::string& b) {
  ByteCursor c(b);
  ParsedIndexFile f;
  f.magic = c.at<uint32_t>(0);
  f.version = c.at<uint32_t>(4);
  f.dimension = c.at<uint32_t>(8);
  f.M = c.at<uint64_t>(12);
  f.metric = c.at<uint8_t>(20);
  f.max_elements = c.at<uint64_t>(21);
  f.ef_construction = c.at<uint64_t>(29);
  f.ef_search = c.at<uint64_t>(37);
  f.seed = c.at<uint64_t>(45);
  // Version 3 puts one selection byte at offset 53, which moves every later field by one, so the
  // records start at 82 instead of 81.
  const size_t shift = f.version == 3 ? 1 : 0;
  if (shift) f.neighbor_selection = c.at<uint8_t>(53);
  f.element_count = c.at<uint64_t>(53 + shift);
  f.max_level = c.at<int32_t>(61 + shift);
  f.entry_point = c.at<uint64_t>(65 + shift);
  f.node_count = c.at<uint64_t>(73 + shift);
  size_t off = 81 + shift;
  for (uint64_t i = 0; i < f.node_count; ++i) {
    ParsedNode n;
    n.id = c.at<uint64_t>(off);
    n.level = c.at<int32_t>(off + 8);
    off += 12;
    for (uint32_t d = 0; d < f.dimension; ++d, off += 4) n.vector.push_back(c.at<float>(off));
    for (int32_t l = 0; l <= n.level; ++l) {
      const uint32_t count = c.at<uint32_t>(off);
      off += 4;
      std::vector<uint64_t> ids;
      for (uint32_t j = 0; j < count; ++j, off += 8) ids.push_back(c.at<uint64_t>(off));
      n.links.push_back(std::move(ids));
    }
    f.nodes.push_back(std::move(n));
  }
  // Requiring off to land exactly on the end catches a wrong node count or dimension that would
  // otherwise parse a prefix quietly.
  if (off != b.size()) throw std::runtime_error("bytes after the last node record");
  return f;
}

// Throws when save fails, so a test never parses a stale or missing file.
inline ParsedIndexFile saved_file(const HnswIndex& index, const std::string& path) {
  if (!index.save(path).ok()) throw std::runtime_error("save failed");
  return parse_index_file(read_bytes(path));
}

// The graph exactly as specified, with plain containers: hash sets for
// visited ids, priority queues ordered by (distance, id), id lists for links.
// It includes the index's two repairs: a removed entry point is replaced by
// the first live node of the highest level, and a node being inserted is
// never a candidate of its own insertion.
class ReferenceHnsw {
 public:
  struct Node {
    uint64_t id;
    int32_t level;
    std::vector<std::vector<uint64_t>> links;
    Vector vector;
    // A removed node stays in nodes_ with this flag set, so links that still name it are skipped
    // by live() and never followed.
    bool deleted = false;
  };

  // Clamping M to at least 2 keeps log(m_) positive. For M = 8, mult_ = 1 / ln 8 ≈ 0.481.
  explicit ReferenceHnsw(const HnswConfig& c)
      : cfg_(c), m_(std::max<uint64_t>(2, c.M)), mult_(1.0 / std::log(double(m_))), rng_(c.seed) {}

  bool add(uint64_t id, const Vector& v) {
    if (count_ >= cfg_.max_elements) return false;
    if (index_.count(id) && !cfg_.allow_replace) return false;
    bool fresh = count_ == 0;
    // When the id being replaced is the entry point, the entry moves to another live node; if none
    // remains, the insert starts a new graph.
    if (!fresh && entry_ == id && !replace_entry(id)) fresh = true;
    if (!fresh && !index_.count(entry_)) fresh = true;
    const int32_t level = draw_level();
    nodes_.push_back({id, level, std::vector<std::vector<uint64_t>>(level + 1), v, false});
    index_[id] = nodes_.size() - 1;
    if (fresh) {
      entry_ = id;
      max_level_ = level;
      ++count_;
      return true;
    }
    uint64_t ep = entry_;
    // Above the new node's level, an ef-1 greedy walk only moves the starting point down toward q.
    for (int32_t l = max_level_; l > level; --l) {
      auto w = search_layer(v, ep, 1, l, id);
      if (!w.empty()) ep = w[0];
    }
    // Passing id as the excluded id is needed because index_ already maps it, so without it the
    // node could be found as its own neighbour.
    for (int32_t l = std::min(level, max_level_); l >= 0; --l) {
      auto w = search_layer(v, ep, cfg_.ef_construction, l, id);
      std::vector<uint64_t> n = w;
      if (diverse()) {
        std::vector<Pair> keyed;
        for (uint64_t x : w) keyed.push_back({dist(v, x), x});
        n = select_diverse(keyed, m_, /*fill=*/true);
      } else if (n.size() > m_) {
        // stable_sort leaves equal distances in the order the search returned them, which is
        // ascending id.
        std::stable_sort(n.begin(), n.end(), [&](uint64_t a, uint64_t b) {
          return dist(v, a) < dist(v, b);
        });
        n.resize(m_);
      }
      nodes_[index_[id]].links[l] = n;
      for (uint64_t x : n) connect(x, id, l);
      // The nearest result of this level seeds the search one level down.
      if (!w.empty()) ep = w[0];
    }
    if (level > max_level_) {
      max_level_ = level;
      entry_ = id;
    }
    ++count_;
    return true;
  }

  // Erasing from index_ makes dist() return kMaxDistance and live() false for this id. If no live
  // node is left, the entry keeps its old id, but count_ is 0, so search returns nothing.
  bool remove(uint64_t id) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    nodes_[it->second].deleted = true;
    index_.erase(it);
    --count_;
    if (id == entry_) replace_entry(~uint64_t{0});
    return true;
  }

  std::vector<SearchResult> search(const Vector& q, uint64_t k, uint64_t ef) const {
    std::vector<SearchResult> out;
    if (count_ == 0 || k == 0) return out;
    uint64_t ep = entry_;
    // Greedy ef-1 descent through the upper levels; only level 0 uses the full ef, and the first k
    // of its ascending list are returned.
    for (int32_t l = max_level_; l >= 1; --l) {
      auto w = search_layer(q, ep, 1, l, ~uint64_t{0});
      if (!w.empty()) ep = w[0];
    }
    auto w = search_layer(q, ep, ef, 0, ~uint64_t{0});
    for (size_t i = 0; i < std::min<uint64_t>(k, w.size()); ++i) out.push_back({w[i], dist(q, w[i])});
    return out;
  }

  const std::vector<Node>& nodes() const { return nodes_; }
  uint64_t entry_point() const { return entry_; }
  int32_t max_level() const { return max_level_; }
  uint64_t size() const { return count_; }
  bool contains(uint64_t id) const { return index_.count(id) > 0; }

 private:
  using Pair = std::pair<float, uint64_t>;

  float dist(const Vector& q, uint64_t id) const {
    auto it = index_.find(id);
    if (it == index_.end()) return kMaxDistance;
    return compute_distance(q, nodes_[it->second].vector, cfg_.metric);
  }

  bool live(uint64_t id) const {
    auto it = index_.find(id);
    return it != index_.end() && !nodes_[it->second].deleted;
  }

  int32_t draw_level() {
    // Scaling 64 random bits by 2^-64 can round up to 1.0 in double, hence the clamp. For u = 0.1,
    // lv = 2.303 × 0.481 ≈ 1.11, which gives level 1. u = 0 gives an infinite lv, which the cap
    // turns into max_level_ + 1, so a level can rise by at most one per insert.
    double u = static_cast<double>(rng_()) * 0x1p-64;
    if (u >= 1.0) u = 0.9999999999999999;
    const double lv = -std::log(u) * mult_;
    return lv >= max_level_ + 1 ? max_level_ + 1 : static_cast<int32_t>(lv);
  }

  // Strict > keeps the first node, in insertion order, among those of the highest level. A stale
  // copy of a replaced id fails the index_ position check and is skipped.
  bool replace_entry(uint64_t exclude) {
    int32_t best_level = -1;
    uint64_t best = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      if (n.deleted || n.id == exclude) continue;
      auto it = index_.find(n.id);
      if (it == index_.end() || it->second != i) continue;
      if (n.level > best_level) {
        best_level = n.level;
        best = n.id;
      }
    }
    if (best_level < 0) return false;
    entry_ = best;
    max_level_ = best_level;
    return true;
  }

  std::vector<uint64_t> search_layer(const Vector& q, uint64_t entry, uint64_t ef, int32_t level,
                                     uint64_t exclude) const {
    // Seeding visited with exclude means that id is never scored, queued or expanded.
    std::set<uint64_t> visited{entry, exclude};
    const float d0 = dist(q, entry);
    std::priority_queue<Pair, std::vector<Pair>, std::greater<Pair>> cand;
    std::priority_queue<Pair> res;
    cand.push({d0, entry});
    res.push({d0, entry});
    while (!cand.empty()) {
      const Pair c = cand.top();
      cand.pop();
      // Stops once ef results are held and the nearest open candidate is farther than the worst of
      // them. Pairs compare as (distance, id), so ties break by id.
      if (res.size() >= ef && c.first > res.top().first) break;
      auto it = index_.find(c.second);
      if (it == index_.end()) continue;
      const Node& node = nodes_[it->second];
      if (level > node.level) continue;
      for (uint64_t n : node.links[level]) {
        if (!visited.insert(n).second) continue;
        // A dead neighbour is still marked visited, so it is never looked at twice.
        if (!live(n)) continue;
        const float d = dist(q, n);
        if (res.size() < ef || d < res.top().first) {
          cand.push({d, n});
          res.push({d, n});
          if (res.size() > ef) res.pop();
        }
      }
    }
    std::vector<uint64_t> out;
    // The max-heap pops the worst result first; removed ids are dropped here and the reverse
    // leaves the list in ascending order.
    while (!res.empty()) {
      if (live(res.top().second)) out.push_back(res.top().second);
      res.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // Adds the back link new_id to node_id's list at this level. It does nothing for an unknown
  // node, a level the node lacks, or a link that is already there.
  void connect(uint64_t node_id, uint64_t new_id, int32_t level) {
    auto it = index_.find(node_id);
    if (it == index_.end()) return;
    Node& node = nodes_[it->second];
    if (level > node.level) return;
    auto& list = node.links[level];
    if (std::find(list.begin(), list.end(), new_id) != list.end()) return;
    list.push_back(new_id);
    // With m_ = 8, a level-0 list keeps at most 16 links, so the 17th link triggers pruning; upper
    // levels keep 8.
    const size_t limit = level == 0 ? 2 * m_ : m_;
    if (list.size() > limit) {
      std::vector<Pair> keyed;
      for (uint64_t x : list) keyed.push_back({dist(node.vector, x), x});
      std::sort(keyed.begin(), keyed.end());
      if (diverse()) {
        // Without fill, a pruned list may end up shorter than the limit.
        list = select_diverse(keyed, limit, /*fill=*/false);
        return;
      }
      list.clear();
      for (size_t i = 0; i < limit; ++i) list.push_back(keyed[i].second);
    }
  }

  bool diverse() const { return cfg_.neighbor_selection == NeighborSelection::Diverse; }

  // Algorithm 4 of the paper as written: candidates in ascending (distance,
  // id) from the base; a live one is kept when no kept neighbour is strictly
  // nearer to it than the base is. With fill (a new node's own lists), the
  // dropped live candidates then fill the list up, nearest first.
  std::vector<uint64_t> select_diverse(const std::vector<Pair>& keyed, size_t limit,
                                       bool fill) const {
    std::vector<uint64_t> kept, dropped;
    for (const auto& [d, e] : keyed) {
      // Candidates after the limit is reached are neither kept nor dropped, so they can never fill
      // the list later.
      if (kept.size() >= limit) break;
      if (!live(e)) continue;
      const Vector& ev = nodes_[index_.at(e)].vector;
      bool good = true;
      for (uint64_t r : kept) good = good && !(dist(ev, r) < d);
      if (good) {
        kept.push_back(e);
      } else {
        dropped.push_back(e);
      }
    }
    for (size_t i = 0; fill && i < dropped.size() && kept.size() < limit; ++i) {
      kept.push_back(dropped[i]);
    }
    return kept;
  }

  HnswConfig cfg_;
  uint64_t m_;
  double mult_;
  std::mt19937_64 rng_;
  std::vector<Node> nodes_;
  // Maps each id to its latest slot in nodes_; after a replace, the older slot stays in nodes_ but
  // is unreachable by id.
  std::unordered_map<uint64_t, size_t> index_;
  uint64_t entry_ = 0;
  int32_t max_level_ = 0;
  uint64_t count_ = 0;
};

}  // namespace vdb::testing
