// The build of a diverse index with int8 codes, as a database links one
// batch on one thread, stage by stage, on a set that bench/ann/dump_set.py
// wrote: the first (shuffled) linking alone, then with the relinking pass,
// then with the repair as well; each stage is a fresh build with the same
// seed, so the later stages cost their difference. Beside it, hnswlib
// (compiled with our flags) builds the same rows, and a database adds them
// the way wheels.py does (the stores, the log and the checkpoint around the
// index). Times are thread CPU seconds.
//
//   build_profile FILE [N] [index|hnswlib|db|all] [linking|+relink|+repair]
//
// Prints per stage: seconds, links per node, recall@10 of the queries at ef
// 100 and 400, the share of base rows whose own search (k 1, ef 50) finds
// them first, and an FNV-1a hash of the ef-100 results (one-thread builds
// are deterministic: the hash is the same on every run).
#include <hnswlib/hnswlib.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <algorithm>
#include <string>
#include <vector>

#include "database/vector_database.h"
#include "index/hnsw_index.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

struct Set {
  uint32_t n = 0, nq = 0, dim = 0;
  bool cosine = false;
  std::vector<float> base, queries;
  std::vector<uint32_t> truth;  // nq x 10
};

bool read_set(const char* path, uint64_t limit, Set* s) {
  std::ifstream in(path, std::ios::binary);
  uint32_t head[4];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  s->n = head[0];
  s->nq = head[1];
  s->dim = head[2];
  s->cosine = head[3] != 0;
  s->base.resize(uint64_t{s->n} * s->dim);
  s->queries.resize(uint64_t{s->nq} * s->dim);
  s->truth.resize(uint64_t{s->nq} * 10);
  in.read(reinterpret_cast<char*>(s->base.data()), s->base.size() * 4);
  in.read(reinterpret_cast<char*>(s->queries.data()), s->queries.size() * 4);
  in.read(reinterpret_cast<char*>(s->truth.data()), s->truth.size() * 4);
  if (!in) return false;
  // A prefix of the base: its truth is no longer the file's.
  if (limit > 0 && limit < s->n) {
    s->n = static_cast<uint32_t>(limit);
    s->base.resize(uint64_t{s->n} * s->dim);
    s->truth.clear();
  }
  return true;
}

vdb::HnswConfig config_of(const Set& s, uint32_t relink, uint32_t repair) {
  vdb::HnswConfig c;
  c.dimension = s.dim;
  c.max_elements = s.n;
  c.M = 16;
  c.ef_construction = 200;
  c.ef_search = 50;
  c.metric = s.cosine ? vdb::DistanceMetric::Cosine : vdb::DistanceMetric::L2;
  c.seed = 42;
  c.neighbor_selection = vdb::NeighborSelection::Diverse;
  c.quantization = vdb::Quantization::Int8;
  c.shuffled_linking = true;
  c.relink_passes = relink;
  c.repair_rounds = repair;
  return c;
}

// Queries per CPU second at recall@10 `target`, read off the sweep as
// bench/ann/summary.py does (log QPS linear in recall between the two
// widths that bracket it); 0 when the sweep does not reach it.
double qps_at(const std::vector<std::pair<double, double>>& curve, double target) {
  for (size_t i = 0; i < curve.size(); ++i) {
    if (curve[i].first < target) continue;
    if (i == 0) return curve[0].second;
    const auto [r0, q0] = curve[i - 1];
    const auto [r1, q1] = curve[i];
    const double t = r1 > r0 ? (target - r0) / (r1 - r0) : 1.0;
    return std::exp(std::log(q0) + t * (std::log(q1) - std::log(q0)));
  }
  return 0.0;
}

void report(const char* what, double seconds, const vdb::HnswIndex& index, const Set& s) {
  // Ids are 1..n, as a database hands them out.
  double rec[2] = {0, 0};
  uint64_t h = 1469598103934665603ull;
  const uint64_t efs[2] = {100, 400};
  if (!s.truth.empty()) {
    for (int e = 0; e < 2; ++e) {
      uint64_t hits = 0;
      for (uint32_t q = 0; q < s.nq; ++q) {
        const auto r = index.search_ef(vdb::VectorView(&s.queries[uint64_t{q} * s.dim], s.dim), 10, efs[e]);
        for (const auto& x : r) {
          for (int t = 0; t < 10; ++t) hits += s.truth[uint64_t{q} * 10 + t] + 1 == x.id;
          if (e == 0) {
            uint32_t bits;
            std::memcpy(&bits, &x.distance, 4);
            h = (h ^ x.id) * 1099511628211ull;
            h = (h ^ bits) * 1099511628211ull;
          }
        }
      }
      rec[e] = double(hits) / (10.0 * s.nq);
    }
  }
  // Recall and queries per CPU second over the widths of wheels.py, each
  // width timed twice, the faster kept.
  std::vector<std::pair<double, double>> curve;
  if (!s.truth.empty()) {
    for (uint64_t ef : {10, 16, 25, 40, 60, 100, 150, 200, 300, 400}) {
      double best = 1e30;
      uint64_t hits = 0;
      for (int pass = 0; pass < 2; ++pass) {
        hits = 0;
        const double t0 = now();
        for (uint32_t q = 0; q < s.nq; ++q) {
          const auto r = index.search_ef(vdb::VectorView(&s.queries[uint64_t{q} * s.dim], s.dim), 10, ef);
          for (const auto& x : r) {
            for (int t = 0; t < 10; ++t) hits += s.truth[uint64_t{q} * 10 + t] + 1 == x.id;
          }
        }
        best = std::min(best, now() - t0);
      }
      curve.emplace_back(double(hits) / (10.0 * s.nq), s.nq / best);
    }
  }
  // At ef 400, answers that are not in the file's truth but no farther than
  // its tenth neighbour: ties the truth broke otherwise.
  uint64_t ties = 0, misses = 0;
  for (uint32_t q = 0; q < s.nq && !s.truth.empty(); ++q) {
    const vdb::VectorView qv(&s.queries[uint64_t{q} * s.dim], s.dim);
    const auto r = index.search_ef(qv, 10, 400);
    const auto tenth = index.distances(qv, {uint64_t{s.truth[uint64_t{q} * 10 + 9]} + 1});
    for (const auto& x : r) {
      bool hit = false;
      for (int t = 0; t < 10; ++t) hit = hit || s.truth[uint64_t{q} * 10 + t] + 1 == x.id;
      if (hit) continue;
      ++misses;
      ties += !tenth.empty() && x.distance <= tenth[0].distance;
    }
  }
  uint64_t self = 0;
  for (uint32_t i = 0; i < s.n; ++i) {
    const auto r = index.search_ef(vdb::VectorView(&s.base[uint64_t{i} * s.dim], s.dim), 1, 50);
    // An equal vector found first counts as found.
    self += !r.empty() && (r[0].id == i + 1 || r[0].distance <= 1e-6f);
  }
  std::printf("%-10s cpu_s=%.3f links_per_node=%.2f recall100=%.4f recall400=%.4f self=%.5f "
              "qps95=%.0f qps99=%.0f misses400=%llu ties400=%llu hash=%016llx\n",
              what, seconds, double(index.stats().index_size_bytes) / 8.0 / s.n, rec[0], rec[1],
              double(self) / s.n, qps_at(curve, 0.95), qps_at(curve, 0.99), (unsigned long long)misses, (unsigned long long)ties,
              (unsigned long long)h);
  std::fflush(stdout);
}

void index_stages(const Set& s, const std::string& only) {
  std::vector<uint64_t> ids(s.n);
  for (uint32_t i = 0; i < s.n; ++i) ids[i] = i + 1;
  const struct {
    const char* name;
    uint32_t relink, repair;
  } stages[] = {{"linking", 0, 0}, {"+relink", 1, 0}, {"+repair", 1, 2}};
  for (const auto& st : stages) {
    if (!only.empty() && only != st.name) continue;
    vdb::HnswIndex index(config_of(s, st.relink, st.repair));
    const double t0 = now();
    if (!index.add_batch(ids, vdb::BatchView(s.base.data(), s.n, s.dim), 1).ok()) std::abort();
    report(st.name, now() - t0, index, s);
  }
}

void hnswlib_build(const Set& s) {
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  if (s.cosine) space = std::make_unique<hnswlib::InnerProductSpace>(s.dim);
  else space = std::make_unique<hnswlib::L2Space>(s.dim);
  hnswlib::HierarchicalNSW<float> index(space.get(), s.n, 16, 200, 42);
  std::vector<float> row(s.dim);
  const double t0 = now();
  for (uint32_t i = 0; i < s.n; ++i) {
    std::memcpy(row.data(), &s.base[uint64_t{i} * s.dim], s.dim * 4);
    if (s.cosine) {
      float q = 0;
      for (float f : row) q += f * f;
      q = std::sqrt(q);
      if (q > 0) for (float& f : row) f /= q;
    }
    index.addPoint(row.data(), i);
  }
  std::printf("hnswlib    cpu_s=%.3f\n", now() - t0);
  std::fflush(stdout);
}

void database_build(const Set& s) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("build_profile_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  {
    vdb::DatabaseConfig c;
    c.path = dir;
    c.dimension = s.dim;
    c.metric = s.cosine ? vdb::DistanceMetric::Cosine : vdb::DistanceMetric::L2;
    c.hnsw_quantization = "int8";
    vdb::VectorDatabase db(c);
    if (!db.init().ok()) std::abort();
    std::vector<vdb::Metadata> records(s.n);
    const double t0 = now();
    if (!db.add_vectors(vdb::BatchView(s.base.data(), s.n, s.dim), records, 1).ok()) std::abort();
    std::printf("database   cpu_s=%.3f\n", now() - t0);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  Set s;
  if (argc < 2 || !read_set(argv[1], argc >= 3 ? std::stoull(argv[2]) : 0, &s)) {
    std::fprintf(stderr, "usage: build_profile FILE [N] [index|hnswlib|db|all] [STAGE]\n");
    return 2;
  }
  const std::string what = argc >= 4 ? argv[3] : "all";
  std::printf("== n=%u dim=%u %s\n", s.n, s.dim, s.cosine ? "cosine" : "l2");
  if (what == "all" || what == "hnswlib") hnswlib_build(s);
  if (what == "all" || what == "index") index_stages(s, argc >= 5 ? argv[4] : "");
  if (what == "all" || what == "db") database_build(s);
  return 0;
}
