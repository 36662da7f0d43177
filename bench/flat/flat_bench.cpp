// FlatIndex query speed on clustered data, one query per call, timed in
// thread CPU time. Writes the data, the queries and our top-10 ids to a file
// for the FAISS side (bench/flat/faiss_side.py), which reads the same data.
//
//   flat_bench N DIM QUERIES OUT_FILE
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/clustered_data.h"
#include "index/flat_index.h"

namespace {

constexpr size_t kK = 10;

double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: flat_bench N DIM QUERIES OUT_FILE\n");
    return 2;
  }
  const size_t n = std::stoul(argv[1]);
  const uint32_t dim = std::stoul(argv[2]);
  const size_t nq = std::stoul(argv[3]);
  const auto centres = centres_for(dim);
  const auto data = mixture(n, dim, 1, centres);
  const auto queries = mixture(nq, dim, 2, centres);

  vdb::FlatIndex index(dim, vdb::DistanceMetric::L2Squared);
  for (size_t i = 0; i < n; ++i) (void)index.add(i, vdb::VectorView(&data[i * dim], dim));
  std::vector<int64_t> ids(nq * kK, -1);
  double best = 1e30;
  for (int pass = 0; pass < 2; ++pass) {
    const double t0 = cpu_now();
    for (size_t q = 0; q < nq; ++q) {
      const auto r = index.search(vdb::VectorView(&queries[q * dim], dim), kK);
      for (size_t j = 0; j < r.size(); ++j) ids[q * kK + j] = static_cast<int64_t>(r[j].id);
    }
    best = std::min(best, cpu_now() - t0);
  }
  std::printf("flat n=%zu dim=%u qps ours=%.1f\n", n, dim, nq / best);

  std::ofstream out(argv[4], std::ios::binary);
  const uint64_t header[3] = {n, dim, nq};
  out.write(reinterpret_cast<const char*>(header), sizeof(header));
  out.write(reinterpret_cast<const char*>(data.data()), data.size() * 4);
  out.write(reinterpret_cast<const char*>(queries.data()), queries.size() * 4);
  out.write(reinterpret_cast<const char*>(ids.data()), ids.size() * 8);
  return out ? 0 : 1;
}
