// Times BM25Engine on a corpus file (one document per line) and a query file
// (one query per line), single-threaded, and times HybridSearchEngine::combine
// on two 1 000-result lists for each fusion method.
//
//   bm25_bench CORPUS QUERIES MAX_DOCS K TOP_OUT REPEATS
//
// Prints "key value" lines; writes the top-K ids and scores of every query to
// TOP_OUT (one line per query: "id:score id:score ...").

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hybrid/bm25_engine/bm25_engine.h"
#include "hybrid/hybrid_search_engine.h"

namespace {

// CPU time of the process: the machine may be shared, and everything here
// runs on one thread.
struct Clock {
  using time_point = double;
  static double now() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

double seconds_since(Clock::time_point start) { return Clock::now() - start; }

std::vector<std::string> read_lines(const char* path, size_t max_lines) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; lines.size() < max_lines && std::getline(in, line);) {
    lines.push_back(std::move(line));
  }
  return lines;
}

void bench_combine() {
  using namespace vdb::hybrid;
  std::mt19937_64 rng(11);
  std::vector<vdb::QueryResult> vec(1000);
  std::vector<BM25Result> lex(1000);
  for (size_t i = 0; i < 1000; ++i) {
    vec[i].id = rng() % 1500;
    vec[i].score = 1.0f - static_cast<float>(i) / 1000.0f;
    vec[i].distance = 1.0f - vec[i].score;
    vdb::Metadata m;
    m.id = vec[i].id;
    m.date = "2025-03-14";
    m.source_file = "journal_2025-03-14.md";
    vec[i].metadata = m;
    lex[i].id = 500 + rng() % 1500;
    lex[i].score = 20.0f - static_cast<float>(i) / 100.0f;
    lex[i].matched_terms = {"gold", "rally"};
  }
  const char* names[] = {"WeightedSum", "RRF", "CombSUM", "CombMNZ", "Borda"};
  for (int m = 0; m < 5; ++m) {
    HybridSearchConfig config;
    config.fusion = static_cast<FusionMethod>(m);
    HybridSearchEngine engine(config);
    size_t sink = 0;
    for (int i = 0; i < 50; ++i) sink += engine.combine(vec, lex, 10)->size();
    const int calls = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) sink += engine.combine(vec, lex, 10)->size();
    const double us = seconds_since(start) * 1e6 / calls;
    std::printf("combine_us_%s %.3f\n", names[m], us);
    if (sink == 0) std::printf("(empty)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s CORPUS QUERIES MAX_DOCS K TOP_OUT REPEATS\n", argv[0]);
    return 2;
  }
  const size_t max_docs = std::strtoull(argv[3], nullptr, 10);
  const uint64_t k = std::strtoull(argv[4], nullptr, 10);
  const int repeats = std::atoi(argv[6]);
  const std::vector<std::string> docs = read_lines(argv[1], max_docs);
  const std::vector<std::string> queries = read_lines(argv[2], SIZE_MAX);

  // Best of `repeats` builds, each into a fresh engine.
  double build = 1e30;
  vdb::hybrid::BM25Engine engine;
  for (int r = 0; r < repeats; ++r) {
    vdb::hybrid::BM25Engine fresh;
    const auto start = Clock::now();
    for (size_t i = 0; i < docs.size(); ++i) {
      if (!fresh.add_document(i, docs[i]).ok()) {
        std::fprintf(stderr, "add_document %zu failed\n", i);
        return 1;
      }
    }
    build = std::min(build, seconds_since(start));
    engine = std::move(fresh);
  }
  std::printf("docs %zu\nterms %llu\nbuild_s %.6f\n", docs.size(),
              static_cast<unsigned long long>(engine.term_count()), build);

  std::vector<std::vector<vdb::hybrid::BM25Result>> results(queries.size());
  double search = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    for (size_t q = 0; q < queries.size(); ++q) {
      auto found = engine.search(queries[q], k, 0.0f);
      if (!found.ok()) {
        std::fprintf(stderr, "query %zu failed: %s\n", q, found.error().message.c_str());
        return 1;
      }
      results[q] = std::move(found).value();
    }
    search = std::min(search, seconds_since(start));
  }
  std::printf("queries %zu\nsearch_s %.6f\nqps %.1f\n", queries.size(), search,
              static_cast<double>(queries.size()) / search);

  std::FILE* out = std::fopen(argv[5], "w");
  if (out == nullptr) return 1;
  for (const auto& list : results) {
    for (const auto& r : list) {
      std::fprintf(out, "%llu:%.9g ", static_cast<unsigned long long>(r.id), r.score);
    }
    std::fputc('\n', out);
  }
  std::fclose(out);

  bench_combine();
  return 0;
}
