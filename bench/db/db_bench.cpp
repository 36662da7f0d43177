// The database facade against the bare index and against hnswlib.
//
// 1. add throughput: VectorDatabase::add_vector (512 dimensions, default
//    settings) against hnswlib's addPoint, single-threaded, same data.
// 2. query overhead: VectorDatabase::query_vector without filters against
//    HnswIndex::search on an index built from the same data in the same order
//    (same seed, so the same graph).
// 3. filtered queries: query_vector with a type filter against
//    HnswIndex::search_filtered with a predicate over a plain array of types.
//
// Usage: db_bench N_VECTORS N_QUERIES DIR

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <hnswlib/hnswlib.h>

#include "database/vector_database.h"
#include "index/hnsw_index.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> unit_vectors(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> data(n * dim);
  for (size_t i = 0; i < n; ++i) {
    float* v = &data[i * dim];
    double norm = 0;
    for (size_t j = 0; j < dim; ++j) {
      v[j] = normal(rng);
      norm += double(v[j]) * v[j];
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (size_t j = 0; j < dim; ++j) v[j] *= inv;
  }
  return data;
}

template <typename F>
double best_of(int repeats, F&& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: db_bench N_VECTORS N_QUERIES DIR\n");
    return 2;
  }
  const size_t n = std::strtoull(argv[1], nullptr, 10);
  const size_t nq = std::strtoull(argv[2], nullptr, 10);
  const std::filesystem::path dir = argv[3];
  const uint32_t dim = vdb::UNIFIED_DIM;
  const size_t k = 10;
  std::filesystem::remove_all(dir);

  const std::vector<float> data = unit_vectors(n, dim, 1);
  const std::vector<float> queries = unit_vectors(nq, dim, 2);
  std::vector<vdb::DocumentType> types(n + 1);
  for (size_t i = 1; i <= n; ++i) {
    types[i] = i % 4 == 0 ? vdb::DocumentType::Journal : vdb::DocumentType::Chart;
  }

  // --- add: the facade with its defaults
  vdb::DatabaseConfig config;
  config.path = dir;
  vdb::VectorDatabase db(config);
  if (!db.init().ok()) {
    std::fprintf(stderr, "init failed\n");
    return 1;
  }
  auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    vdb::Metadata m;
    m.type = types[i + 1];
    m.date = "2025-01-01";
    if (!db.add_vector(vdb::VectorView(&data[i * dim], dim), m).ok()) {
      std::fprintf(stderr, "add failed\n");
      return 1;
    }
  }
  const double ours_add = seconds_since(start);

  // --- add: hnswlib, same M and ef_construction; cosine on unit vectors is
  // its inner-product space.
  hnswlib::InnerProductSpace space(dim);
  hnswlib::HierarchicalNSW<float> peer(&space, n, 16, 200, 42);
  start = Clock::now();
  for (size_t i = 0; i < n; ++i) peer.addPoint(&data[i * dim], i + 1);
  const double peer_add = seconds_since(start);
  std::printf("add %zu x %u: facade %.3f s (%.0f/s), hnswlib %.3f s (%.0f/s)\n", n, dim, ours_add,
              n / ours_add, peer_add, n / peer_add);

  // --- query: the bare index built the same way
  vdb::HnswConfig hc;
  hc.dimension = dim;
  hc.max_elements = config.max_elements;
  hc.M = config.hnsw_m;
  hc.ef_construction = config.hnsw_ef_construction;
  hc.ef_search = config.hnsw_ef_search;
  hc.metric = config.metric;
  hc.seed = 42;
  vdb::HnswIndex index(hc);
  for (size_t i = 0; i < n; ++i) {
    if (!index.add(i + 1, vdb::VectorView(&data[i * dim], dim)).ok()) return 1;
  }

  vdb::QueryOptions plain;
  plain.k = k;
  size_t sink = 0;
  const int repeats = 5;
  const double index_q = best_of(repeats, [&] {
    for (size_t q = 0; q < nq; ++q) sink += index.search(vdb::VectorView(&queries[q * dim], dim), k).size();
  });
  const double facade_q = best_of(repeats, [&] {
    for (size_t q = 0; q < nq; ++q) {
      sink += db.query_vector(vdb::VectorView(&queries[q * dim], dim), plain)->size();
    }
  });

  vdb::QueryOptions filtered = plain;
  filtered.type_filter = vdb::DocumentType::Journal;
  auto is_journal = [&](uint64_t id) {
    return id <= n && types[id] == vdb::DocumentType::Journal;
  };
  const double index_fq = best_of(repeats, [&] {
    for (size_t q = 0; q < nq; ++q) {
      sink += index.search_filtered(vdb::VectorView(&queries[q * dim], dim), 2 * k, is_journal).size();
    }
  });
  const double facade_fq = best_of(repeats, [&] {
    for (size_t q = 0; q < nq; ++q) {
      sink += db.query_vector(vdb::VectorView(&queries[q * dim], dim), filtered)->size();
    }
  });
  std::printf("query k=%zu x %zu: index %.1f us, facade %.1f us (ratio %.3f)\n", k, nq,
              1e6 * index_q / nq, 1e6 * facade_q / nq, facade_q / index_q);
  std::printf("type-filtered query: index+array predicate %.1f us, facade %.1f us (ratio %.3f)\n",
              1e6 * index_fq / nq, 1e6 * facade_fq / nq, facade_fq / index_fq);
  if (sink == 0) std::printf("no results\n");

  std::filesystem::remove_all(dir);
  std::printf("db: add_ratio=%.3f query_overhead=%.3f\n", ours_add / peer_add, facade_q / index_q);
  return 0;
}
