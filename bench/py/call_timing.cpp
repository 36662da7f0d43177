// The C++ side of the Python call-overhead benchmark: the same database calls
// the Python module makes, timed without Python (thread CPU time).
//
//   call_timing add DIR DIMENSION DATA.f32 ROUNDS
//     adds every vector of the raw float32 file to a new database under DIR
//     (one per round), one add_vector call each; prints "add_us=<per add>"
//     for the best round.
//   call_timing query DIR QUERIES.f32 ROUNDS
//     opens the database in DIR and runs every query at k = 10 with default
//     options; prints "query_us=<per query>" for the best round.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// CPU time of the calling thread: on a shared machine it leaves out the time
// other processes hold the core, as the Python side's time.thread_time() does.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int time_adds(const char* dir, uint32_t dim, const char* data_path, int rounds) {
  const std::vector<float> data = read_floats(data_path);
  const size_t n = data.size() / dim;
  const vdb::Metadata metadata;
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    vdb::DatabaseConfig config;
    config.path = std::filesystem::path(dir) / ("round-" + std::to_string(r));
    config.dimension = dim;
    vdb::VectorDatabase db(config);
    if (!db.init().ok()) return 1;
    const double start = thread_seconds();
    for (size_t i = 0; i < n; ++i) {
      if (!db.add_vector(vdb::VectorView(&data[i * dim], dim), metadata).ok()) return 1;
    }
    best = std::min(best, thread_seconds() - start);
  }
  std::printf("add_us=%.3f\n", best / static_cast<double>(n) * 1e6);
  return 0;
}

int time_queries(const char* dir, const char* query_path, int rounds) {
  vdb::Result<vdb::VectorDatabase> db = vdb::open_database(dir);
  if (!db.ok()) return 1;
  const uint32_t dim = db->config().dimension;
  const std::vector<float> queries = read_floats(query_path);
  const size_t nq = queries.size() / dim;
  vdb::QueryOptions options;
  options.k = 10;
  double best = 1e300;
  size_t hits = 0;
  for (int r = 0; r < rounds; ++r) {
    const double start = thread_seconds();
    for (size_t q = 0; q < nq; ++q) {
      auto results = db->query_vector(vdb::VectorView(&queries[q * dim], dim), options);
      hits += results.ok() ? results->size() : 0;
    }
    best = std::min(best, thread_seconds() - start);
  }
  std::printf("query_us=%.3f\n", best / static_cast<double>(nq) * 1e6);
  return hits == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "add" && argc == 6) {
    return time_adds(argv[2], static_cast<uint32_t>(std::atoi(argv[3])), argv[4],
                     std::atoi(argv[5]));
  }
  if (mode == "query" && argc == 5) return time_queries(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: call_timing add DIR DIMENSION DATA.f32 ROUNDS\n"
               "       call_timing query DIR QUERIES.f32 ROUNDS\n");
  return 2;
}
