// Side-by-side benchmark of HnswIndex and hnswlib on clustered data: build
// time, queries per second and recall@10 at several ef values, single-threaded,
// timed in thread CPU time.
// Memory per vector is measured in a separate process per library (mode
// "mem"), as the growth of the resident set over the build.
//
//   ann_bench run N DIM QUERIES     prints key=value lines per figure
//   ann_bench mem ours|hnswlib N DIM
#include <hnswlib/hnswlib.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/clustered_data.h"
#include "index/flat_index.h"
#include "index/hnsw_index.h"

namespace {

constexpr uint64_t kM = 16;
constexpr uint64_t kEfConstruction = 200;
constexpr size_t kK = 10;
const uint64_t kEfs[] = {16, 32, 50, 100, 200};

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

vdb::HnswConfig config_for(size_t n, uint32_t dim) {
  vdb::HnswConfig cfg;
  cfg.dimension = dim;
  cfg.max_elements = n;
  cfg.M = kM;
  cfg.ef_construction = kEfConstruction;
  cfg.metric = vdb::DistanceMetric::L2Squared;
  return cfg;
}

int run(size_t n, uint32_t dim, size_t nq) {
  const auto centres = centres_for(dim);
  const auto data = mixture(n, dim, 1, centres);
  const auto queries = mixture(nq, dim, 2, centres);

  // Exact neighbours.
  vdb::FlatIndex flat(dim, vdb::DistanceMetric::L2Squared);
  for (size_t i = 0; i < n; ++i) (void)flat.add(i, vdb::VectorView(&data[i * dim], dim));
  std::vector<std::set<uint64_t>> truth(nq);
  for (size_t q = 0; q < nq; ++q) {
    for (const auto& r : flat.search(vdb::VectorView(&queries[q * dim], dim), kK)) truth[q].insert(r.id);
  }

  double t0 = now();
  vdb::HnswIndex ours(config_for(n, dim));
  for (size_t i = 0; i < n; ++i) {
    if (!ours.add(i, vdb::VectorView(&data[i * dim], dim)).ok()) return 1;
  }
  const double ours_build = now() - t0;

  t0 = now();
  hnswlib::L2Space space(dim);
  hnswlib::HierarchicalNSW<float> theirs(&space, n, kM, kEfConstruction, 42);
  for (size_t i = 0; i < n; ++i) theirs.addPoint(&data[i * dim], i);
  const double theirs_build = now() - t0;

  std::printf("build_s ours=%.3f hnswlib=%.3f\n", ours_build, theirs_build);
  for (uint64_t ef : kEfs) {
    ours.set_ef_search(ef);
    theirs.setEf(ef);
    size_t hits_ours = 0, hits_theirs = 0;
    // Two passes each, interleaved, keep the faster; the machine is shared.
    double best_ours = 1e30, best_theirs = 1e30;
    for (int pass = 0; pass < 2; ++pass) {
      t0 = now();
      size_t h = 0;
      for (size_t q = 0; q < nq; ++q) {
        for (const auto& r : ours.search(vdb::VectorView(&queries[q * dim], dim), kK)) h += truth[q].count(r.id);
      }
      best_ours = std::min(best_ours, now() - t0);
      hits_ours = h;
      t0 = now();
      h = 0;
      for (size_t q = 0; q < nq; ++q) {
        auto pq = theirs.searchKnn(&queries[q * dim], kK);
        while (!pq.empty()) {
          h += truth[q].count(pq.top().second);
          pq.pop();
        }
      }
      best_theirs = std::min(best_theirs, now() - t0);
      hits_theirs = h;
    }
    std::printf("ef=%lu qps ours=%.1f hnswlib=%.1f recall ours=%.4f hnswlib=%.4f\n", ef,
                nq / best_ours, nq / best_theirs, double(hits_ours) / (nq * kK),
                double(hits_theirs) / (nq * kK));
  }
  return 0;
}

int mem(const std::string& which, size_t n, uint32_t dim) {
  const auto centres = centres_for(dim);
  const auto data = mixture(n, dim, 1, centres);
  const uint64_t before = rss_bytes();
  if (which == "ours") {
    vdb::HnswIndex ours(config_for(n, dim));
    for (size_t i = 0; i < n; ++i) (void)ours.add(i, vdb::VectorView(&data[i * dim], dim));
    std::printf("mem_bytes_per_vector=%.1f\n", double(rss_bytes() - before) / n);
  } else {
    hnswlib::L2Space space(dim);
    hnswlib::HierarchicalNSW<float> theirs(&space, n, kM, kEfConstruction, 42);
    for (size_t i = 0; i < n; ++i) theirs.addPoint(&data[i * dim], i);
    std::printf("mem_bytes_per_vector=%.1f\n", double(rss_bytes() - before) / n);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "run") {
    return run(std::stoul(argv[2]), std::stoul(argv[3]), std::stoul(argv[4]));
  }
  if (argc >= 5 && std::string(argv[1]) == "mem") {
    return mem(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  }
  std::fprintf(stderr, "usage: ann_bench run N DIM QUERIES | ann_bench mem ours|hnswlib N DIM\n");
  return 2;
}
