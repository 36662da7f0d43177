// Insertion into the graph of HnswIndex (Malkov and Yashunin, Algorithm 1):
// the choice of a new node's neighbours, the reverse links with the pruning
// of full lists, and the parallel build of a batch.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/parallel.h"
#include "index/hnsw_graph.h"

namespace vdb {

namespace {

using hnsw_detail::Cand;
using hnsw_detail::LinkLocks;
using hnsw_detail::Probe;
using hnsw_detail::Scratch;
using hnsw_detail::sort_key;

}  // namespace

uint64_t HnswIndex::Impl::choose_neighbors(Scratch& s, uint32_t* out) const {
  if (diverse) {
    // A new node fills its own lists up with the candidates the rule
    // dropped: at equal search width that raises recall, for little
    // insertion time.
    return select_diverse(s.found.data(), s.found.size(), m, out, &s.discarded);
  }
  // The M nearest: found is already in ascending distance.
  const uint64_t take = std::min<uint64_t>(s.found.size(), m);
  for (uint64_t i = 0; i < take; ++i) out[i] = s.found[i].slot;
  return take;
}

// Diverse selection (Malkov and Yashunin, Algorithm 4, without extending
// the candidates): walks cands, which are in ascending (distance, id) order
// from the base node, and keeps a live candidate only when it is strictly
// closer to the base than to every candidate kept before it; stops at
// limit. With `discarded` given, the live candidates the rule dropped then
// fill the list up to limit, nearest first (the paper's
// keepPrunedConnections). Writes the kept slots to out and returns their
// number.
uint32_t HnswIndex::Impl::select_diverse(const Cand* cands, size_t n, uint64_t limit, uint32_t* out,
                        std::vector<uint32_t>* discarded) const {
  if (coded) return select_diverse_codes(cands, n, limit, out, discarded);
  if (discarded != nullptr) discarded->clear();
  uint32_t kept = 0;
  for (size_t i = 0; i < n && kept < limit; ++i) {
    const uint32_t e = cands[i].slot;
    if (slot_node[e] == kNone) continue;
    const float* ev = row(e);
    const float en_norm = kind == Kind::Cosine ? norms[e] : 0.0f;
    auto from_e = [&](uint32_t to) REQUIRES_SHARED(mu) {
      return coded ? link_distance(e, to) : distance_to_slot(ev, en_norm, to);
    };
    bool good = true;
    for (uint32_t j = 0; j < kept; ++j) {
      if (from_e(out[j]) < cands[i].d) {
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

// select_diverse on a coded graph: the same rule on the same integer sums
// (link_distance), with the code of each kept neighbour widened once, as a
// layer search widens its probe, instead of measuring pairs of byte codes.
uint32_t HnswIndex::Impl::select_diverse_codes(const Cand* cands, size_t n, uint64_t limit,
                                               uint32_t* out,
                                               std::vector<uint32_t>* discarded) const {
  if (discarded != nullptr) discarded->clear();
  const bool dot = kind == Kind::Cosine || kind == Kind::Dot;
  std::vector<int16_t>& wide = hnsw_detail::scratch().kept_wide;
  if (wide.size() < limit * code_size) wide.resize(limit * code_size);
  uint32_t kept = 0;
  for (size_t i = 0; i < n && kept < limit; ++i) {
    const uint32_t e = cands[i].slot;
    if (slot_node[e] == kNone) continue;
    const int8_t* ec = code(e);
    bool good = true;
    for (uint32_t j = 0; j < kept; ++j) {
      const int16_t* kj = wide.data() + uint64_t{j} * code_size;
      const float d = dot ? -static_cast<float>(index_detail::code_sum_wide<true>(kj, ec, code_size))
                          : static_cast<float>(index_detail::code_sum_wide<false>(kj, ec, code_size));
      if (d < cands[i].d) {
        good = false;
        break;
      }
    }
    if (good) {
      index_detail::widen_code(ec, code_size, wide.data() + uint64_t{kept} * code_size);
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
void HnswIndex::Impl::connect_diverse(uint32_t target_slot, uint32_t new_slot, int32_t level, Scratch& s,
                     uint64_t& added) {
  const uint32_t tn = slot_node[target_slot];
  uint32_t* lst = list(tn, level);
  uint32_t* links = lst + kHeader;
  const uint32_t count = lst[0];
  const float* tv = row(target_slot);
  const float tq = kind == Kind::Cosine ? norms[target_slot] : 0.0f;
  auto from_target = [&](uint32_t to) REQUIRES_SHARED(mu) {
    return coded ? link_distance(target_slot, to) : distance_to_slot(tv, tq, to);
  };
  auto& buf = s.prune_buf;
  buf.clear();
  for (uint32_t i = 0; i < count; ++i) {
    buf.push_back({sort_key(from_target(links[i])), links[i]});
  }
  buf.push_back({sort_key(from_target(new_slot)), new_slot});
  std::sort(buf.begin(), buf.end(),
            [this](const Cand& a, const Cand& b) REQUIRES_SHARED(mu) { return cand_less(a, b); });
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
void HnswIndex::Impl::connect(uint32_t target_slot, uint32_t new_slot, int32_t level, Scratch& s,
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
  auto from_target = [&](uint32_t to) REQUIRES_SHARED(mu) {
    return coded ? link_distance(target_slot, to) : distance_to_slot(tv, tq, to);
  };
  const uint64_t new_id = slot_id[new_slot];
  const float new_d = sort_key(from_target(new_slot));
  if (lst[1] == generation && count == cap) {
    // The full list is sorted and no distance has changed since: the sort
    // of the list plus the new id is an insertion, and the cut drops the
    // last entry. Binary search over (distance, id).
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      const float dm = sort_key(from_target(links[mid]));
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
    buf.emplace_back(sort_key(from_target(links[i])), uint64_t{links[i]});
  }
  buf.emplace_back(new_d, uint64_t{new_slot});
  std::sort(buf.begin(), buf.end(), [this](const auto& a, const auto& b) REQUIRES_SHARED(mu) {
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

// Links an appended node into the graph, searching each level at width ef,
// concurrently with other calls; counts the links it adds in `links`. Runs
// on a worker thread while the calling thread holds mu exclusively; takes
// the stripes and the entry lock of `locks` itself, one at a time. On one
// thread `locks` is null: nothing runs beside it, so it takes no lock and
// walks the lists in place (the same steps, so the same graph).
void HnswIndex::Impl::link_concurrently(uint32_t node, LinkLocks* locks, uint64_t& links, uint64_t ef) {
  Scratch& s = hnsw_detail::scratch();
  const uint32_t slot = nodes[node].slot;
  const int32_t level = nodes[node].level;
  const Probe p = probe_of(slot);
  uint32_t ep;
  int32_t top;
  {
    std::unique_lock<std::mutex> lock;
    if (locks) lock = std::unique_lock(locks->entry);
    ep = entry_slot;
    top = max_level;
  }
  ep = descend(p, ep, top, level, slot, s, locks);
  for (int32_t l = std::min(level, top); l >= 0; --l) {
    search_layer_any(p, ep, ef, l, slot, s, locks);
    // The candidates' vectors and levels were all written before the
    // workers started, so the choice takes no lock.
    std::vector<uint32_t>& chosen = s.chosen;
    chosen.resize(m);
    const uint64_t take = choose_neighbors(s, chosen.data());
    // Other threads may have linked into the node's list already, so the
    // chosen neighbours are merged in as reverse links are (an empty list
    // simply receives them in order). Pruning a full list reads the
    // vectors its links name, all of them immutable here; the list itself
    // is read and written only under its node's lock.
    {
      std::unique_lock<std::mutex> lock;
      if (locks) lock = std::unique_lock(locks->of(node));
      for (uint64_t i = 0; i < take; ++i) connect(slot, chosen[i], l, s, links);
    }
    for (uint64_t i = 0; i < take; ++i) {
      const uint32_t target = slot_node[chosen[i]];
      std::unique_lock<std::mutex> lock;
      if (locks) lock = std::unique_lock(locks->of(target));
      connect(chosen[i], slot, l, s, links);
    }
    if (!s.found.empty()) ep = s.found[0].slot;
  }
  if (level > top) {
    std::unique_lock<std::mutex> lock;
    if (locks) lock = std::unique_lock(locks->entry);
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
bool HnswIndex::Impl::add_parallel(const std::vector<uint64_t>& ids, BatchView batch, uint64_t first,
                  unsigned threads, const StopFlag* stop) {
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
  if (int8 && !coded && element_count + appended.size() >= hnsw_detail::kFitRows) fit_codes();
  if (config.shuffled_linking) {
    // Fisher-Yates, drawn from the level generator so that a batch links in
    // the same order on every run.
    for (uint64_t i = appended.size(); i > 1; --i) std::swap(appended[i - 1], appended[rng() % i]);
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
  std::atomic<uint64_t> linked{0};
  LinkLocks* held = threads > 1 ? &locks : nullptr;
  const uint64_t ef = config.ef_construction;
  parallel_for(
      appended.size(), threads,
      [&](uint64_t i) {
        link_concurrently(appended[i], held, links[i], ef);
        linked.fetch_add(1, std::memory_order_relaxed);
      },
      stop);
  for (uint64_t n : links) total_links += n;
  // Every appended node counts, linked or not, so that removing them all
  // again keeps the count right.
  element_count += appended.size();
  return linked.load() == appended.size();
}

// Every live node from first_node on searches the graph again, from the
// entry point down, and takes what it finds as a new insertion would: its own
// lists merge the choice in, and the chosen neighbours get the reverse links
// (link_concurrently, as the parallel build links, so that one thread and
// several build by the same steps), searching at HnswConfig::relink_ef. The
// entry point's node is left as it is: a search cannot start from the node
// it links. Called with mu_ held exclusively.
void HnswIndex::Impl::relink(uint32_t first_node, unsigned threads) {
  std::vector<uint32_t> batch;
  batch.reserve(nodes.size() - first_node);
  for (uint32_t node = first_node; node < nodes.size(); ++node) {
    if (node_live(node) && nodes[node].slot != entry_slot) batch.push_back(node);
  }
  LinkLocks locks;
  LinkLocks* held = threads > 1 ? &locks : nullptr;
  const uint64_t ef = config.relink_ef > 0 ? config.relink_ef : config.ef_construction;
  std::vector<uint64_t> links(batch.size(), 0);
  parallel_for(batch.size(), threads,
               [&](uint64_t i) { link_concurrently(batch[i], held, links[i], ef); });
  for (uint64_t n : links) total_links += n;
}

// A node is missed when the search for its own vector at ef_search neither
// reaches it nor ends at an equal vector (own_search_stop_any, which stops
// as soon as the node is among the links it gathers and walks codes once the
// graph has them, reading no float row). Such a search has stopped in a part
// of the graph from which the node's list cannot be reached at that width:
// the node is linked again (its lists merge what a new search finds, and its
// new neighbours link back to it), and the node the search stopped at, whose
// neighbours were all measured and none nearer, links to it, so the beam
// that stopped there now goes on to it. The checks only read the graph and
// run concurrently; the links of the dead ends are made on the calling
// thread, then the relinking runs as relink's does.
void HnswIndex::Impl::repair(std::vector<uint32_t>& check, unsigned threads) {
  const uint64_t ef = ef_search.load(std::memory_order_relaxed);
  // kNone: found; otherwise the slot the search stopped at.
  std::vector<uint32_t> stopped_at(check.size(), kNone);
  parallel_for(check.size(), threads, [&](uint64_t i) {
    mu.assert_held_by_caller();
    const uint32_t slot = nodes[check[i]].slot;
    // A search starts from the entry point: it finds that node first, and
    // cannot link it again.
    if (slot == entry_slot) return;
    stopped_at[i] = own_search_stop_any(slot, ef, hnsw_detail::scratch());
  });
  std::vector<uint32_t> missed;
  Scratch& s = hnsw_detail::scratch();
  for (uint64_t i = 0; i < check.size(); ++i) {
    if (stopped_at[i] == kNone) continue;
    missed.push_back(check[i]);
    connect(stopped_at[i], nodes[check[i]].slot, 0, s, total_links);
  }
  LinkLocks locks;
  LinkLocks* held = threads > 1 ? &locks : nullptr;
  const uint64_t width = config.ef_construction;
  std::vector<uint64_t> links(missed.size(), 0);
  parallel_for(missed.size(), threads,
               [&](uint64_t i) { link_concurrently(missed[i], held, links[i], width); });
  for (uint64_t n : links) total_links += n;
  check = std::move(missed);
}

Status HnswIndex::Impl::add(uint64_t id, const float* v) {
  if (element_count >= config.max_elements) return Error{ErrorCode::CapacityExceeded, hnsw_detail::kCapacityReached};
  const uint32_t known = find_slot(id);
  if (known != kNone && slot_node[known] != kNone && !config.allow_replace) {
    return Error{ErrorCode::DuplicateId, hnsw_detail::kIdExists};
  }
  if (nodes.size() >= hnsw_detail::kMaxCount || (known == kNone && slot_id.size() >= hnsw_detail::kMaxCount)) {
    return Error{ErrorCode::CapacityExceeded, hnsw_detail::kCapacityReached};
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
  if (int8 && !coded && element_count + 1 >= hnsw_detail::kFitRows) fit_codes();
  if (fresh) {
    entry_point = id;
    entry_slot = slot;
    max_level = level;
    ++element_count;
    return ok_status();
  }

  Scratch& s = hnsw_detail::scratch();
  // The arena may have moved in append_node: search with the stored copy.
  const Probe p = probe_of(slot);
  uint32_t ep = descend(p, entry_slot, max_level, level, slot, s, nullptr);
  for (int32_t l = std::min(level, max_level); l >= 0; --l) {
    search_layer_any(p, ep, config.ef_construction, l, slot, s, nullptr);
    uint32_t* lst = list(node, l);
    const uint64_t take = choose_neighbors(s, lst + kHeader);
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

}  // namespace vdb
