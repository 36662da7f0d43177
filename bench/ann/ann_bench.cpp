// Side-by-side benchmark of HnswIndex (both neighbour selections) and
// hnswlib on clustered data: build time, and queries per second and recall@10
// over a sweep of ef, single-threaded, timed in thread CPU time.
// Resident memory is measured in a separate process per side (mode "mem"), as
// the growth of the resident set: over the build for hnswlib and the bare
// index, and for a database over adding and over a reopen.
//
//   ann_bench run SET N QUERIES        prints key=value lines per figure
//   ann_bench mem index|db|hnswlib SET N
//   ann_bench walk SET N QUERIES EF FILE [int8]
//       queries one index (default selection; with int8, the diverse
//       selection walking on int8 codes) at one ef, for profiling: the
//       index is built and saved to FILE, or loaded from it when it exists;
//       only the queries run between the callgrind start and stop marks.
//       Prints an FNV-1a hash of every result id and distance bit pattern.
//
// SET is one of
//   sep128  128-d, separated clusters (spread 0.1), L2
//   clu512  512-d, clustered (spread 0.35), L2
//   cos128  128-d, clustered (spread 0.35), cosine
#include <hnswlib/hnswlib.h>
#include <valgrind/callgrind.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/clustered_data.h"
#include "database/vector_database.h"
#include "index/flat_index.h"
#include "index/hnsw_index.h"

namespace {

constexpr uint64_t kM = 16;
constexpr uint64_t kEfConstruction = 200;
constexpr size_t kK = 10;
const uint64_t kEfs[] = {10, 16, 25, 40, 60, 100, 150, 200, 300, 400};

struct DataSet {
  uint32_t dim;
  float spread;
  vdb::DistanceMetric metric;
};

bool data_set(const std::string& name, DataSet* out) {
  if (name == "sep128") *out = {128, 0.1f, vdb::DistanceMetric::L2Squared};
  else if (name == "clu512") *out = {512, 0.35f, vdb::DistanceMetric::L2Squared};
  else if (name == "cos128") *out = {128, 0.35f, vdb::DistanceMetric::Cosine};
  else return false;
  return true;
}

// CPU time of this thread: the machine is shared, and wall time would count
// the time other processes hold the cores.
double now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

uint64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

vdb::HnswConfig config_for(size_t n, const DataSet& ds, vdb::NeighborSelection sel,
                           vdb::Quantization quantization = vdb::Quantization::None) {
  vdb::HnswConfig cfg;
  cfg.dimension = ds.dim;
  cfg.max_elements = n;
  cfg.M = kM;
  cfg.ef_construction = kEfConstruction;
  cfg.metric = ds.metric;
  cfg.neighbor_selection = sel;
  cfg.quantization = quantization;
  return cfg;
}

// hnswlib measures cosine as the inner product of normalised vectors.
struct Peer {
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  bool cosine;
  uint32_t dim;

  Peer(const DataSet& ds, size_t n) : cosine(ds.metric == vdb::DistanceMetric::Cosine), dim(ds.dim) {
    if (cosine) space = std::make_unique<hnswlib::InnerProductSpace>(dim);
    else space = std::make_unique<hnswlib::L2Space>(dim);
    index = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), n, kM, kEfConstruction, 42);
  }
  std::vector<float> prepare(const float* v) const {
    std::vector<float> x(v, v + dim);
    if (cosine) {
      float s = 0;
      for (float f : x) s += f * f;
      s = std::sqrt(s);
      if (s > 0) for (float& f : x) f /= s;
    }
    return x;
  }
  void add(const float* v, size_t label) { index->addPoint(prepare(v).data(), label); }
};

std::vector<float> data_for(const DataSet& ds, size_t n, uint64_t seed) {
  return mixture(n, ds.dim, seed, centres_for(ds.dim), ds.spread);
}

int run(const DataSet& ds, size_t n, size_t nq) {
  const uint32_t dim = ds.dim;
  const auto data = data_for(ds, n, 1);
  const auto queries = data_for(ds, nq, 2);

  // Exact neighbours.
  vdb::FlatIndex flat(dim, ds.metric);
  for (size_t i = 0; i < n; ++i) (void)flat.add(i, vdb::VectorView(&data[i * dim], dim));
  std::vector<std::set<uint64_t>> truth(nq);
  for (size_t q = 0; q < nq; ++q) {
    for (const auto& r : flat.search(vdb::VectorView(&queries[q * dim], dim), kK)) truth[q].insert(r.id);
  }

  auto build = [&](vdb::NeighborSelection sel, double* seconds,
                   vdb::Quantization quantization = vdb::Quantization::None) {
    const double t0 = now();
    auto index = std::make_unique<vdb::HnswIndex>(config_for(n, ds, sel, quantization));
    for (size_t i = 0; i < n; ++i) {
      if (!index->add(i, vdb::VectorView(&data[i * dim], dim)).ok()) std::abort();
    }
    *seconds = now() - t0;
    return index;
  };
  double t_default = 0, t_diverse = 0, t_int8 = 0, t_peer = 0;
  auto nearest = build(vdb::NeighborSelection::Nearest, &t_default);
  auto diverse = build(vdb::NeighborSelection::Diverse, &t_diverse);
  auto int8 = build(vdb::NeighborSelection::Diverse, &t_int8, vdb::Quantization::Int8);
  double t0 = now();
  Peer peer(ds, n);
  for (size_t i = 0; i < n; ++i) peer.add(&data[i * dim], i);
  t_peer = now() - t0;
  std::printf("build_s default=%.3f diverse=%.3f int8=%.3f hnswlib=%.3f\n", t_default, t_diverse,
              t_int8, t_peer);

  std::vector<std::vector<float>> peer_queries;
  for (size_t q = 0; q < nq; ++q) peer_queries.push_back(peer.prepare(&queries[q * dim]));

  auto time_ours = [&](const vdb::HnswIndex& index, size_t* hits) {
    const double start = now();
    size_t h = 0;
    for (size_t q = 0; q < nq; ++q) {
      for (const auto& r : index.search(vdb::VectorView(&queries[q * dim], dim), kK)) h += truth[q].count(r.id);
    }
    *hits = h;
    return now() - start;
  };
  auto time_peer = [&](size_t* hits) {
    const double start = now();
    size_t h = 0;
    for (size_t q = 0; q < nq; ++q) {
      auto pq = peer.index->searchKnn(peer_queries[q].data(), kK);
      while (!pq.empty()) {
        h += truth[q].count(pq.top().second);
        pq.pop();
      }
    }
    *hits = h;
    return now() - start;
  };

  for (uint64_t ef : kEfs) {
    nearest->set_ef_search(ef);
    diverse->set_ef_search(ef);
    int8->set_ef_search(ef);
    peer.index->setEf(ef);
    // Three passes per side, in turns, keeping each side's fastest: the
    // machine is shared, and a burst of other work should not land on one
    // side only.
    double best[4] = {1e30, 1e30, 1e30, 1e30};
    size_t hits[4] = {0, 0, 0, 0};
    for (int pass = 0; pass < 3; ++pass) {
      best[0] = std::min(best[0], time_ours(*nearest, &hits[0]));
      best[1] = std::min(best[1], time_ours(*diverse, &hits[1]));
      best[3] = std::min(best[3], time_ours(*int8, &hits[3]));
      best[2] = std::min(best[2], time_peer(&hits[2]));
    }
    const double total = double(nq * kK);
    std::printf("ef=%lu qps default=%.1f diverse=%.1f int8=%.1f hnswlib=%.1f recall default=%.4f "
                "diverse=%.4f int8=%.4f hnswlib=%.4f\n",
                ef, nq / best[0], nq / best[1], nq / best[3], nq / best[2], hits[0] / total,
                hits[1] / total, hits[3] / total, hits[2] / total);
    std::fflush(stdout);
  }
  return 0;
}

int mem(const std::string& which, const DataSet& ds, size_t n) {
  const uint32_t dim = ds.dim;
  const auto data = data_for(ds, n, 1);
  const uint64_t before = rss_bytes();
  if (which == "index") {
    vdb::HnswIndex ours(config_for(n, ds, vdb::NeighborSelection::Diverse));
    for (size_t i = 0; i < n; ++i) (void)ours.add(i, vdb::VectorView(&data[i * dim], dim));
    std::printf("mem_bytes_per_vector=%.1f\n", double(rss_bytes() - before) / n);
  } else if (which == "db" || which == "dbint8") {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ann_bench_db_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    vdb::DatabaseConfig cfg;
    cfg.path = dir;
    cfg.dimension = dim;
    cfg.metric = ds.metric;
    cfg.max_elements = n;
    cfg.hnsw_diverse_neighbors = true;
    if (which == "dbint8") cfg.hnsw_quantization = "int8";
    uint64_t added = 0;
    {
      vdb::VectorDatabase db(cfg);
      if (!db.init().ok()) return 1;
      for (size_t i = 0; i < n; ++i) {
        if (!db.add_vector(vdb::VectorView(&data[i * dim], dim), vdb::Metadata{}).ok()) return 1;
      }
      added = rss_bytes() - before;
      if (!db.sync().ok()) return 1;
    }
    // Measured from the same start: the heap keeps what the first database
    // freed and the reopened one reuses it, so growth since the close would
    // undercount.
    uint64_t reopened = 0;
    {
      auto db = vdb::open_database(dir);
      if (!db.ok() || db.value().size() != n) return 1;
      // Then 1 000 queries, so that whatever a query reads is resident.
      const auto queries = data_for(ds, 1000, 2);
      vdb::QueryOptions options;
      options.k = kK;
      for (size_t q = 0; q < 1000; ++q) {
        (void)db.value().query_vector(vdb::VectorView(&queries[q * dim], dim), options);
      }
      reopened = rss_bytes() - before;
    }
    std::filesystem::remove_all(dir);
    std::printf("mem_bytes_per_vector=%.1f reopened=%.1f\n", double(added) / n, double(reopened) / n);
  } else {
    Peer peer(ds, n);
    for (size_t i = 0; i < n; ++i) peer.add(&data[i * dim], i);
    std::printf("mem_bytes_per_vector=%.1f\n", double(rss_bytes() - before) / n);
  }
  return 0;
}

int walk(const DataSet& ds, size_t n, size_t nq, uint64_t ef, const std::string& file,
         bool int8) {
  const uint32_t dim = ds.dim;
  const auto queries = data_for(ds, nq, 2);
  std::unique_ptr<vdb::HnswIndex> index;
  if (std::filesystem::exists(file)) {
    auto loaded = vdb::HnswIndex::load(file);
    if (!loaded.ok()) return 1;
    index = std::make_unique<vdb::HnswIndex>(std::move(loaded).value());
  } else {
    const auto data = data_for(ds, n, 1);
    index = std::make_unique<vdb::HnswIndex>(
        int8 ? config_for(n, ds, vdb::NeighborSelection::Diverse, vdb::Quantization::Int8)
             : config_for(n, ds, vdb::NeighborSelection::Nearest));
    for (size_t i = 0; i < n; ++i) (void)index->add(i, vdb::VectorView(&data[i * dim], dim));
    if (!index->save(file).ok()) return 1;
  }
  index->set_ef_search(ef);
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint64_t x) { h = (h ^ x) * 1099511628211ull; };
  const double t0 = now();
  CALLGRIND_START_INSTRUMENTATION;
  for (size_t q = 0; q < nq; ++q) {
    for (const auto& r : index->search(vdb::VectorView(&queries[q * dim], dim), kK)) {
      uint32_t bits;
      std::memcpy(&bits, &r.distance, 4);
      mix(r.id);
      mix(bits);
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  std::printf("walk qps=%.1f hash=%016llx\n", nq / (now() - t0), (unsigned long long)h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  DataSet ds;
  if (argc >= 5 && std::string(argv[1]) == "run" && data_set(argv[2], &ds)) {
    return run(ds, std::stoul(argv[3]), std::stoul(argv[4]));
  }
  if (argc >= 5 && std::string(argv[1]) == "mem" && data_set(argv[3], &ds)) {
    return mem(argv[2], ds, std::stoul(argv[4]));
  }
  if (argc >= 7 && std::string(argv[1]) == "walk" && data_set(argv[2], &ds)) {
    const bool int8 = argc >= 8 && std::string(argv[7]) == "int8";
    return walk(ds, std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]), argv[6], int8);
  }
  std::fprintf(stderr,
               "usage: ann_bench run SET N QUERIES | ann_bench mem index|db|hnswlib SET N\n"
               "       ann_bench walk SET N QUERIES EF FILE [int8]\n"
               "SET: sep128 clu512 cos128\n");
  return 2;
}
