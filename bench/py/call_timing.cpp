// The C++ side of the Python call-overhead benchmark: adds the vectors of a
// raw float32 file to a new database one by one, then runs the queries of a
// second file one by one at k = 10, timing both with the same calls the
// Python module makes (best of ROUNDS; each add round starts a new database). Prints one line: "add_us=<per add> query_us=<per query>".
//
//   call_timing DIR DIMENSION DATA.f32 QUERIES.f32 ROUNDS

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "database/vector_database.h"

namespace {

std::vector<float> read_floats(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamsize bytes = in.tellg();
  std::vector<float> data(static_cast<size_t>(bytes) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), bytes);
  return data;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: call_timing DIR DIMENSION DATA.f32 QUERIES.f32 ROUNDS\n");
    return 2;
  }
  const uint32_t dim = static_cast<uint32_t>(std::atoi(argv[2]));
  const std::vector<float> data = read_floats(argv[3]);
  const std::vector<float> queries = read_floats(argv[4]);
  const int rounds = std::atoi(argv[5]);
  const size_t n = data.size() / dim;
  const size_t nq = queries.size() / dim;

  // Each round adds everything to a new database; the best round counts, and
  // the last database answers the queries.
  const vdb::Metadata metadata;
  double add_s = 1e300;
  std::optional<vdb::VectorDatabase> db;
  for (int r = 0; r < rounds; ++r) {
    vdb::DatabaseConfig config;
    config.path = std::filesystem::path(argv[1]) / ("round-" + std::to_string(r));
    config.dimension = dim;
    db.reset();
    db.emplace(config);
    if (!db->init().ok()) return 1;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) {
      if (!db->add_vector(vdb::VectorView(&data[i * dim], dim), metadata).ok()) return 1;
    }
    add_s = std::min(add_s, seconds_since(start));
  }

  vdb::QueryOptions options;
  options.k = 10;
  double best = 1e300;
  size_t hits = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t q = 0; q < nq; ++q) {
      auto results = db->query_vector(vdb::VectorView(&queries[q * dim], dim), options);
      hits += results.ok() ? results->size() : 0;
    }
    best = std::min(best, seconds_since(start));
  }
  std::printf("add_us=%.3f query_us=%.3f hits=%zu\n", add_s / n * 1e6, best / nq * 1e6, hits);
  return 0;
}
