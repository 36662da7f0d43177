// Storage throughput: VectorStore::add into the mapping (with and without
// growth), MetadataStore::add (one appended and flushed line each) and
// MetadataStore::load of a JSON-lines file. Prints key=value lines; the load
// file is left in the work directory for the Python comparison.
//
// usage: store_bench WORK_DIR VECTORS LINES

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/metadata_store.h"
#include "storage/vector_store.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void die(const vdb::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
    std::exit(1);
  }
}

vdb::Metadata make_record(uint64_t id, std::mt19937& rng) {
  static const char* kBias[] = {"BULLISH", "BEARISH", "NEUTRAL"};
  static const char* kAsset[] = {"XAU", "XAG", "DXY", ""};
  std::uniform_real_distribution<float> price(1500.0f, 3000.0f);
  vdb::Metadata m;
  m.id = id;
  m.type = static_cast<vdb::DocumentType>(rng() % 12);
  char date[16];
  std::snprintf(date, sizeof(date), "20%02u-%02u-%02u", static_cast<unsigned>(20 + rng() % 6),
                static_cast<unsigned>(1 + rng() % 12), static_cast<unsigned>(1 + rng() % 28));
  m.date = date;
  m.source_file = std::string("journals/") + date + "_journal.md";
  m.asset = kAsset[rng() % 4];
  m.bias = kBias[rng() % 3];
  m.gold_price = price(rng);
  m.silver_price = price(rng) / 80.0f;
  if (rng() % 2) m.gsr = *m.gold_price / *m.silver_price;
  if (rng() % 2) m.dxy = 100.0f + static_cast<float>(rng() % 1000) / 100.0f;
  if (rng() % 3 == 0) m.vix = 12.5f + static_cast<float>(rng() % 200) / 10.0f;
  if (rng() % 3 == 0) m.yield_10y = 3.0f + static_cast<float>(rng() % 300) / 100.0f;
  static const char* kHex = "0123456789abcdef";
  for (int i = 0; i < 64; ++i) m.content_hash.push_back(kHex[rng() % 16]);
  m.created_at = 1735689600000 + static_cast<int64_t>(id) * 1000;
  m.updated_at = m.created_at;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: store_bench WORK_DIR VECTORS LINES\n");
    return 2;
  }
  const std::filesystem::path work = argv[1];
  const uint64_t n_vectors = std::strtoull(argv[2], nullptr, 10);
  const uint64_t n_lines = std::strtoull(argv[3], nullptr, 10);
  constexpr uint32_t kDim = 512;
  constexpr uint64_t kBytes = kDim * sizeof(float);
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);

  // A pool of distinct vectors, cycled, so the source stays in cache.
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::vector<vdb::Vector> pool(256, vdb::Vector(kDim));
  for (auto& v : pool) {
    for (uint32_t i = 0; i < kDim; ++i) v[i] = uni(rng);
  }

  // 1. Adds into a file made large enough up front: no growth.
  {
    vdb::VectorStoreConfig c;
    c.directory = work / "nogrowth";
    c.dimension = kDim;
    c.initial_capacity = n_vectors;
    vdb::VectorStore store(c);
    die(store.init(), "init");
    auto t = Clock::now();
    for (uint64_t id = 0; id < n_vectors; ++id) die(store.add(id, pool[id % pool.size()]), "add");
    const double cold = seconds_since(t);
    // Same slots again: the pages are mapped, so this is the copy alone.
    for (uint64_t id = 0; id < n_vectors; ++id) die(store.remove(id), "remove");
    t = Clock::now();
    for (uint64_t id = 0; id < n_vectors; ++id) {
      die(store.add(n_vectors + id, pool[id % pool.size()]), "add");
    }
    const double warm = seconds_since(t);
    std::printf("vector_add_first_touch_gb_per_s=%.3f\n", n_vectors * kBytes / cold / 1e9);
    std::printf("vector_add_gb_per_s=%.3f\n", n_vectors * kBytes / warm / 1e9);
    std::printf("vector_add_per_s=%.0f\n", n_vectors / warm);
  }
  std::filesystem::remove_all(work / "nogrowth");

  // 2. Adds from the default 10000 slots: the file doubles log2(n/10000) times.
  {
    vdb::VectorStoreConfig c;
    c.directory = work / "growth";
    c.dimension = kDim;
    vdb::VectorStore store(c);
    die(store.init(), "init");
    double growth_total = 0.0;
    int growths = 0;
    auto t_all = Clock::now();
    for (uint64_t id = 0; id < n_vectors; ++id) {
      const uint64_t cap = store.capacity();
      auto t = Clock::now();
      die(store.add(id, pool[id % pool.size()]), "add");
      if (store.capacity() != cap) {
        const double g = seconds_since(t);
        growth_total += g;
        ++growths;
        std::printf("growth_%llu_to_%llu_ms=%.2f\n", static_cast<unsigned long long>(cap),
                    static_cast<unsigned long long>(store.capacity()), g * 1e3);
      }
    }
    const double all = seconds_since(t_all);
    std::printf("growths=%d growth_total_ms=%.1f growth_share_of_adds=%.3f\n", growths,
                growth_total * 1e3, growth_total / all);
  }
  std::filesystem::remove_all(work / "growth");

  // 3. Metadata adds: one formatted line appended and flushed each.
  const auto meta_path = work / "metadata.jsonl";
  {
    std::vector<vdb::Metadata> records;
    records.reserve(n_lines);
    for (uint64_t id = 1; id <= n_lines; ++id) records.push_back(make_record(id, rng));
    vdb::MetadataStore store(meta_path);
    die(store.init(), "init");
    auto t = Clock::now();
    for (const auto& r : records) die(store.add(r), "metadata add");
    const double s = seconds_since(t);
    std::printf("metadata_add_lines_per_s=%.0f\n", n_lines / s);
    t = Clock::now();
    die(store.sync(), "metadata sync");
    std::printf("metadata_rewrite_lines_per_s=%.0f\n", n_lines / seconds_since(t));
  }

  // 4. Load of that file, best of three.
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    vdb::MetadataStore store(meta_path);
    auto t = Clock::now();
    die(store.load(), "load");
    best = std::min(best, seconds_since(t));
    if (store.size() != n_lines) {
      std::fprintf(stderr, "load: %llu records, expected %llu\n",
                   static_cast<unsigned long long>(store.size()),
                   static_cast<unsigned long long>(n_lines));
      return 1;
    }
  }
  std::printf("metadata_load_lines_per_s=%.0f\n", n_lines / best);
  std::printf("metadata_load_s=%.6f\n", best);
  return 0;
}
