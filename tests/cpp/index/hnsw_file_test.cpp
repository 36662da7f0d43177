#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "index/flat_index.h"
#include "index/hnsw_index.h"
#include "fuzz_util.h"
#include "index/index_test_util.h"
#include "test_util.h"

namespace vdb {
namespace {

using testing::append_le;
using testing::fuzz_iterations;
using testing::mutate_bytes;
using testing::random_vectors;
using testing::read_bytes;
using testing::saved_file;
using testing::TempDir;
using testing::write_bytes;

// The same results, bit for bit (so a NaN distance matches itself).
bool same_results(const std::vector<SearchResult>& a, const std::vector<SearchResult>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || std::memcmp(&a[i].distance, &b[i].distance, sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

TEST(HnswFileTest, EmptyIndexIs81BytesWithEveryHeaderField) {
  TempDir dir;
  HnswConfig cfg;
  cfg.dimension = 7;
  cfg.M = 9;
  cfg.metric = DistanceMetric::L2Squared;
  cfg.max_elements = 1234;
  cfg.ef_construction = 77;
  cfg.seed = 5;
  HnswIndex index(cfg);
  index.set_ef_search(33);
  const std::string path = (dir / "empty.hnsw").string();
  ASSERT_OK(index.save(path));
  const std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 81u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("BDV\0", 4));
  const auto f = testing::parse_index_file(bytes);
  EXPECT_EQ(f.version, 2u);
  EXPECT_EQ(f.dimension, 7u);
  EXPECT_EQ(f.M, 9u);
  EXPECT_EQ(f.metric, 3);
  EXPECT_EQ(f.max_elements, 1234u);
  EXPECT_EQ(f.ef_construction, 77u);
  EXPECT_EQ(f.ef_search, 33u);
  EXPECT_EQ(f.seed, 5u);
  EXPECT_EQ(f.element_count, 0u);
  EXPECT_EQ(f.max_level, 0);
  EXPECT_EQ(f.entry_point, 0u);
  EXPECT_EQ(f.node_count, 0u);

  auto loaded = HnswIndex::load(path);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->size(), 0u);
  EXPECT_TRUE(loaded->search(Vector(7), 3).empty());
  const HnswConfig c = loaded->config();
  EXPECT_EQ(c.dimension, 7u);
  EXPECT_EQ(c.M, 9u);
  EXPECT_EQ(c.metric, DistanceMetric::L2Squared);
  EXPECT_EQ(c.max_elements, 1234u);
  EXPECT_EQ(c.ef_construction, 77u);
  EXPECT_EQ(c.ef_search, 33u);
  EXPECT_EQ(c.seed, 5u);
  EXPECT_FALSE(c.allow_replace);
}

TEST(HnswFileTest, OneNodeOfDimensionFourIs113Bytes) {
  TempDir dir;
  HnswConfig cfg;
  cfg.dimension = 4;
  HnswConfig probe = cfg;
  // Pick a seed whose first level is 0, so the node has one (empty) list.
  for (probe.seed = 0;; ++probe.seed) {
    HnswIndex index(probe);
    ASSERT_OK(index.add(9, Vector(4)));
    if (saved_file(index, (dir / "p.hnsw").string()).max_level == 0) break;
  }
  HnswIndex index(probe);
  Vector v(4);
  v.data = {1.5f, -2.0f, 0.25f, 8.0f};
  ASSERT_OK(index.add(9, v));
  const std::string path = (dir / "one.hnsw").string();
  ASSERT_OK(index.save(path));
  const std::string b = read_bytes(path);
  ASSERT_EQ(b.size(), 113u);
  testing::ByteCursor c(b);
  EXPECT_EQ(c.at<uint64_t>(53), 1u);   // element_count
  EXPECT_EQ(c.at<int32_t>(61), 0);     // max_level
  EXPECT_EQ(c.at<uint64_t>(65), 9u);   // entry_point
  EXPECT_EQ(c.at<uint64_t>(73), 1u);   // node_count
  EXPECT_EQ(c.at<uint64_t>(81), 9u);   // id
  EXPECT_EQ(c.at<int32_t>(89), 0);     // level
  EXPECT_EQ(c.at<float>(93), 1.5f);
  EXPECT_EQ(c.at<float>(97), -2.0f);
  EXPECT_EQ(c.at<float>(101), 0.25f);
  EXPECT_EQ(c.at<float>(105), 8.0f);
  EXPECT_EQ(c.at<uint32_t>(109), 0u);  // links on level 0
}

TEST(HnswFileTest, RoundTripKeepsSearchesAndStats) {
  TempDir dir;
  HnswConfig cfg;
  cfg.dimension = 16;
  cfg.M = 6;
  cfg.ef_construction = 40;
  HnswIndex index(cfg);
  const auto data = random_vectors(400, 16, 30);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 10, data[i]));
  const std::string path = (dir / "rt.hnsw").string();
  ASSERT_OK(index.save(path));
  auto loaded = HnswIndex::load(path);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->size(), index.size());
  EXPECT_TRUE(loaded->contains(10));
  EXPECT_FALSE(loaded->contains(9));
  EXPECT_EQ(loaded->get_vector(15)->data, data[5].data);
  const IndexStats a = index.stats(), b = loaded->stats();
  EXPECT_EQ(a.total_vectors, b.total_vectors);
  EXPECT_EQ(a.memory_usage_bytes, b.memory_usage_bytes);
  EXPECT_EQ(a.index_size_bytes, b.index_size_bytes);
  for (const auto& q : random_vectors(30, 16, 31)) {
    const auto x = index.search(q, 10), y = loaded->search(q, 10);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].id, y[i].id);
      EXPECT_EQ(x[i].distance, y[i].distance);
    }
  }
  // Saving the loaded index writes the same bytes.
  const std::string again = (dir / "rt2.hnsw").string();
  ASSERT_OK(loaded->save(again));
  EXPECT_EQ(read_bytes(path), read_bytes(again));
}

TEST(HnswFileTest, RemovedIdStaysGoneAfterLoad) {
  TempDir dir;
  HnswConfig cfg;
  cfg.dimension = 8;
  cfg.M = 4;
  HnswIndex index(cfg);
  const auto data = random_vectors(100, 8, 32);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  ASSERT_OK(index.remove(7));
  const std::string path = (dir / "rm.hnsw").string();
  const auto f = saved_file(index, path);
  bool named = false;
  for (const auto& n : f.nodes) {
    EXPECT_NE(n.id, 7u);
    for (const auto& l : n.links) named |= std::count(l.begin(), l.end(), 7u) > 0;
  }
  EXPECT_TRUE(named);
  auto loaded = HnswIndex::load(path);
  ASSERT_OK(loaded);
  EXPECT_FALSE(loaded->contains(7));
  EXPECT_EQ(loaded->size(), 99u);
  loaded->set_ef_search(100);
  for (const auto& r : loaded->search(data[6], 100)) EXPECT_NE(r.id, 7u);
}

std::string version1_file() {
  std::string s;
  append_le<uint32_t>(s, 0x00564442);
  append_le<uint32_t>(s, 1);
  append_le<uint32_t>(s, 2);         // dimension
  append_le<uint64_t>(s, 8);         // M
  append_le<uint8_t>(s, 1);          // L2
  append_le<uint64_t>(s, 2);         // element_count
  append_le<int32_t>(s, 0);          // max_level
  append_le<uint64_t>(s, 4);         // entry_point
  append_le<uint64_t>(s, 2);         // node_count
  for (uint64_t id : {4, 6}) {
    append_le<uint64_t>(s, id);
    append_le<int32_t>(s, 0);
    append_le<float>(s, float(id));
    append_le<float>(s, 0.0f);
    append_le<uint32_t>(s, 1);
    append_le<uint64_t>(s, id == 4 ? 6 : 4);
  }
  return s;
}

TEST(HnswFileTest, VersionOneFileLoadsWithDefaults) {
  TempDir dir;
  const std::string path = (dir / "v1.hnsw").string();
  const std::string v1 = version1_file();
  ASSERT_EQ(v1.size(), 49u + 2 * (8 + 4 + 8 + 4 + 8));
  write_bytes(path, v1);
  auto loaded = HnswIndex::load(path);
  ASSERT_OK(loaded);
  const HnswConfig c = loaded->config();
  EXPECT_EQ(c.dimension, 2u);
  EXPECT_EQ(c.M, 8u);
  EXPECT_EQ(c.metric, DistanceMetric::L2);
  EXPECT_EQ(c.max_elements, 1000000u);
  EXPECT_EQ(c.ef_construction, 200u);
  EXPECT_EQ(c.ef_search, 50u);
  EXPECT_EQ(c.seed, 42u);
  EXPECT_EQ(loaded->size(), 2u);
  Vector q(2);
  q.data = {5.9f, 0.0f};
  const auto r = loaded->search(q, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, 6u);
  EXPECT_EQ(r[1].id, 4u);
  // Written back as version 2.
  const std::string out = (dir / "v2.hnsw").string();
  ASSERT_OK(loaded->save(out));
  EXPECT_EQ(testing::parse_index_file(read_bytes(out)).version, 2u);
}

TEST(HnswFileTest, OpenAndHeaderErrors) {
  TempDir dir;
  HnswIndex index(HnswConfig{});
  EXPECT_ERROR(index.save((dir / "missing" / "x.hnsw").string()), ErrorCode::IoError,
               "Failed to open file for writing");
  EXPECT_ERROR(HnswIndex::load((dir / "nothing.hnsw").string()), ErrorCode::IoError,
               "Failed to open file for reading");
  EXPECT_ERROR(HnswIndex::load(dir.path().string()), ErrorCode::IoError,
               "Failed to open file for reading");
  const std::string path = (dir / "bad.hnsw").string();
  write_bytes(path, std::string("HNSW") + std::string(77, '\0'));
  EXPECT_ERROR(HnswIndex::load(path), ErrorCode::InvalidFormat, "Invalid file format");
  std::string v5 = version1_file();
  v5[4] = 5;
  write_bytes(path, v5);
  EXPECT_ERROR(HnswIndex::load(path), ErrorCode::InvalidFormat, "Unsupported file version: 5");
  v5[4] = 0;
  v5[7] = 1;
  write_bytes(path, v5);
  EXPECT_ERROR(HnswIndex::load(path), ErrorCode::InvalidFormat,
               "Unsupported file version: 16777216");
}

// Every damaged or implausible file fails with InvalidFormat and "Invalid
// file format", without reading past the end or allocating for a stored
// count the file cannot hold.
TEST(HnswFileTest, DamagedFilesAreRejected) {
  TempDir dir;
  const std::string path = (dir / "d.hnsw").string();
  const std::string good = version1_file();
  for (size_t len = 0; len < good.size(); ++len) {
    write_bytes(path, good.substr(0, len));
    SCOPED_TRACE(len);
    EXPECT_ERROR(HnswIndex::load(path), ErrorCode::InvalidFormat, "Invalid file format");
  }
  struct Patch {
    const char* what;
    size_t offset;
    std::string bytes;
  };
  auto u64 = [](uint64_t v) { std::string s; append_le(s, v); return s; };
  auto u32 = [](uint32_t v) { std::string s; append_le(s, v); return s; };
  const size_t node0 = 49, links0 = node0 + 8 + 4 + 8;
  const std::vector<Patch> patches = {
      {"dimension 0", 8, u32(0)},
      {"huge dimension", 8, u32(0xFFFFFFFFu)},
      {"M 0", 12, u64(0)},
      {"huge M", 12, u64(uint64_t{1} << 40)},
      {"negative max_level", 29, u32(0xFFFFFFFFu)},
      {"huge max_level", 29, u32(0x7FFFFFFFu)},
      {"element_count below node_count", 21, u64(1)},
      {"huge node_count", 41, u64(uint64_t{1} << 60)},
      {"node_count past the end", 41, u64(3)},
      {"negative level", node0 + 8, u32(0xFFFFFFFFu)},
      {"huge level", node0 + 8, u32(0x7FFFFFFFu)},
      {"level past the end", node0 + 8, u32(1)},
      {"link count past the end", links0, u32(6)},
      {"huge link count", links0, u32(0xFFFFFFFFu)},
      {"link count above 2M", links0, u32(17)},
  };
  for (const Patch& p : patches) {
    std::string bad = good;
    bad.replace(p.offset, p.bytes.size(), p.bytes);
    write_bytes(path, bad);
    SCOPED_TRACE(p.what);
    EXPECT_ERROR(HnswIndex::load(path), ErrorCode::InvalidFormat, "Invalid file format");
  }
  write_bytes(path, good + "x");
  EXPECT_ERROR(HnswIndex::load(path), ErrorCode::InvalidFormat, "Invalid file format");
}

// A diverse index is the one setting version 2 cannot hold: it is written as
// version 3, one selection byte after seed, and reads back diverse with the
// same graph; a default index stays at version 2 (checked above).
TEST(HnswFileTest, DiverseIndexRoundTripsAsVersionThree) {
  TempDir dir;
  HnswConfig cfg;
  cfg.dimension = 6;
  cfg.M = 4;
  cfg.ef_construction = 20;
  cfg.neighbor_selection = NeighborSelection::Diverse;
  HnswIndex index(cfg);
  const auto data = random_vectors(300, 6, 5);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_OK(index.add(i + 1, data[i]));
  const std::string path = (dir / "diverse.hnsw").string();
  const auto f = saved_file(index, path);
  EXPECT_EQ(f.version, 3u);
  EXPECT_EQ(f.neighbor_selection, 1);
  EXPECT_EQ(f.node_count, 300u);

  auto loaded = HnswIndex::load(path);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->config().neighbor_selection, NeighborSelection::Diverse);
  const std::string again = (dir / "again.hnsw").string();
  ASSERT_OK(loaded->save(again));
  EXPECT_EQ(read_bytes(again), read_bytes(path));
  for (const auto& q : random_vectors(10, 6, 6)) {
    const auto a = index.search(q, 5), b = loaded->search(q, 5);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].id, b[i].id);
  }

  // Every prefix fails cleanly, and so does a selection byte with no meaning.
  const std::string good = read_bytes(path);
  const std::string bad_path = (dir / "bad.hnsw").string();
  for (size_t len : {size_t{53}, size_t{54}, size_t{80}, size_t{81}, good.size() - 1}) {
    write_bytes(bad_path, good.substr(0, len));
    SCOPED_TRACE(len);
    EXPECT_ERROR(HnswIndex::load(bad_path), ErrorCode::InvalidFormat, "Invalid file format");
  }
  std::string bad = good;
  bad[53] = 2;
  write_bytes(bad_path, bad);
  EXPECT_ERROR(HnswIndex::load(bad_path), ErrorCode::InvalidFormat, "Invalid file format");
}

// A later record with the same id takes the id over; links to ids no record
// holds are kept and written back as they stand.
TEST(HnswFileTest, LaterRecordTakesTheIdAndUnknownLinksSurvive) {
  TempDir dir;
  std::string s = version1_file();
  // Second record: id 6 -> 4, linking to 99 (no such record).
  const size_t second = 49 + 32;
  std::string id4, id99;
  append_le<uint64_t>(id4, 4);
  append_le<uint64_t>(id99, 99);
  s.replace(second, 8, id4);
  s.replace(second + 24, 8, id99);
  const std::string path = (dir / "dup.hnsw").string();
  write_bytes(path, s);
  auto loaded = HnswIndex::load(path);
  ASSERT_OK(loaded);
  EXPECT_TRUE(loaded->contains(4));
  EXPECT_FALSE(loaded->contains(6));
  EXPECT_FALSE(loaded->contains(99));
  EXPECT_EQ(loaded->get_vector(4)->data, (std::vector<float>{6.0f, 0.0f}));
  const auto f = saved_file(*loaded, (dir / "dup2.hnsw").string());
  ASSERT_EQ(f.nodes.size(), 2u);
  EXPECT_EQ(f.nodes[1].links[0], std::vector<uint64_t>{99});
  Vector q(2);
  EXPECT_EQ(loaded->search(q, 5).size(), 1u);
}

// A version-2 file of dimension 2 and L2 with one level-0 node per id (the
// vector (id, 0), linked to the next id), laid out field by field.
std::string version2_file(uint64_t element_count, uint64_t max_elements,
                          const std::vector<uint64_t>& ids) {
  std::string s;
  append_le<uint32_t>(s, 0x00564442);
  append_le<uint32_t>(s, 2);
  append_le<uint32_t>(s, 2);              // dimension
  append_le<uint64_t>(s, 8);              // M
  append_le<uint8_t>(s, 1);               // L2
  append_le<uint64_t>(s, max_elements);
  append_le<uint64_t>(s, 200);            // ef_construction
  append_le<uint64_t>(s, 50);             // ef_search
  append_le<uint64_t>(s, 42);             // seed
  append_le<uint64_t>(s, element_count);
  append_le<int32_t>(s, 0);               // max_level
  append_le<uint64_t>(s, ids.front());    // entry_point
  append_le<uint64_t>(s, ids.size());     // node_count
  for (size_t i = 0; i < ids.size(); ++i) {
    append_le<uint64_t>(s, ids[i]);
    append_le<int32_t>(s, 0);
    append_le<float>(s, float(ids[i]));
    append_le<float>(s, 0.0f);
    append_le<uint32_t>(s, 1);
    append_le<uint64_t>(s, ids[(i + 1) % ids.size()]);
  }
  return s;
}

// A file whose header counted 0 nodes but which carried five loaded with
// size 0; remove then took the count below zero, and the file saved after it
// could not be read back. The same file's max_elements of 2 made every add
// fail although it held five nodes.
TEST(HnswFileTest, HeaderCountsMustHoldTheRecords) {
  TempDir dir;
  const std::string path = (dir / "counts.hnsw").string();
  const std::vector<uint64_t> ids = {0, 1, 3, 4, 5};
  struct Case {
    const char* what;
    uint64_t element_count, max_elements;
  };
  const Case refused[] = {
      {"the fuzzed file", 0, 2},
      {"count 0", 0, 100},
      {"count one below the records", 4, 100},
      {"max_elements below the records", 5, 4},
      {"max_elements below the count", 7, 6},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    write_bytes(path, version2_file(c.element_count, c.max_elements, ids));
    EXPECT_ERROR(HnswIndex::load(path), ErrorCode::InvalidFormat, "Invalid file format");
  }

  // A count above the records is what an index that replaced ids and then
  // removed them writes; such a file loads and keeps its count, and removals
  // never take it below the nodes that are left.
  const Case loaded[] = {
      {"count equal to the records, index full", 5, 5},
      {"count above the records", 7, 10},
      {"count far above the records", uint64_t{1} << 40, uint64_t{1} << 41},
  };
  for (const Case& c : loaded) {
    SCOPED_TRACE(c.what);
    write_bytes(path, version2_file(c.element_count, c.max_elements, ids));
    auto index = HnswIndex::load(path);
    ASSERT_OK(index);
    EXPECT_EQ(index->size(), c.element_count);
    EXPECT_EQ(index->live_ids(), ids);
    if (c.element_count == c.max_elements) {
      EXPECT_ERROR(index->add(9, Vector(2)), ErrorCode::CapacityExceeded,
                   "Index capacity reached");
    }
    for (uint64_t id : ids) ASSERT_OK(index->remove(id));
    EXPECT_EQ(index->size(), c.element_count - ids.size());
    EXPECT_ERROR(index->remove(0), ErrorCode::NotFound, "Vector ID not found");
    ASSERT_OK(index->add(9, Vector(2)));
    const std::string out = (dir / "out.hnsw").string();
    ASSERT_OK(index->save(out));
    auto again = HnswIndex::load(out);
    ASSERT_OK(again);
    EXPECT_EQ(again->size(), index->size());
    EXPECT_EQ(again->live_ids(), std::vector<uint64_t>{9});
  }
}

// An id re-added with replacement allowed and then removed came back after a
// save and load: its older node was written and took the id again.
TEST(HnswFileTest, ReplacedThenRemovedIdStaysRemoved) {
  TempDir dir;
  HnswConfig cfg;
  cfg.dimension = 4;
  cfg.M = 4;
  cfg.metric = DistanceMetric::L2;
  cfg.allow_replace = true;
  HnswIndex index(cfg);
  const auto data = random_vectors(12, 4, 40);
  for (uint64_t id = 1; id <= 10; ++id) ASSERT_OK(index.add(id, data[id - 1]));
  ASSERT_OK(index.add(5, data[10]));
  ASSERT_OK(index.remove(5));
  EXPECT_EQ(index.size(), 10u);  // the replaced node still counts
  const std::string path = (dir / "replaced.hnsw").string();
  const auto f = saved_file(index, path);
  EXPECT_EQ(f.element_count, 10u);
  EXPECT_EQ(f.node_count, 9u);
  auto loaded = HnswIndex::load(path);
  ASSERT_OK(loaded);
  EXPECT_FALSE(loaded->contains(5));
  EXPECT_EQ(loaded->size(), index.size());
  EXPECT_EQ(loaded->live_ids(), index.live_ids());
  for (const Vector& q : {data[4], data[10], data[11]}) {
    EXPECT_TRUE(same_results(loaded->search(q, 10), index.search(q, 10)));
    for (const SearchResult& r : loaded->search(q, 10)) EXPECT_NE(r.id, 5u);
  }
}

// A version-1 file counting more nodes than the default capacity loaded full
// (max_elements 1000000) and saved a version-2 file the loader refused.
TEST(HnswFileTest, VersionOneCountAboveTheDefaultCapacityBecomesTheCapacity) {
  TempDir dir;
  std::string v1 = version1_file();
  const uint64_t count = 2000000;
  std::memcpy(v1.data() + 21, &count, sizeof count);
  const std::string path = (dir / "v1big.hnsw").string();
  write_bytes(path, v1);
  auto loaded = HnswIndex::load(path);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->size(), count);
  EXPECT_EQ(loaded->config().max_elements, count);
  const std::string out = (dir / "v2.hnsw").string();
  ASSERT_OK(loaded->save(out));
  auto again = HnswIndex::load(out);
  ASSERT_OK(again);
  EXPECT_EQ(again->size(), count);
}

// ---- mutation fuzzing of both loaders --------------------------------------

// Seeds: small valid files of both formats.
std::vector<std::string> hnsw_seeds(const TempDir& dir) {
  std::vector<std::string> seeds{version1_file()};
  for (uint32_t dim : {1u, 3u, 8u}) {
    HnswConfig cfg;
    cfg.dimension = dim;
    cfg.M = 2 + dim % 3;
    cfg.ef_construction = 8;
    HnswIndex index(cfg);
    const auto data = random_vectors(12, dim, dim);
    for (size_t i = 0; i < data.size(); ++i) EXPECT_OK(index.add(i + 1, data[i]));
    EXPECT_OK(index.remove(3));
    const std::string path = (dir / "seed.hnsw").string();
    EXPECT_OK(index.save(path));
    seeds.push_back(read_bytes(path));
  }
  return seeds;
}

std::vector<std::string> flat_seeds(const TempDir& dir) {
  std::vector<std::string> seeds;
  for (uint32_t dim : {1u, 2u, 5u}) {
    FlatIndex index(dim, DistanceMetric::L2);
    const auto data = random_vectors(6, dim, dim);
    for (size_t i = 0; i < data.size(); ++i) EXPECT_OK(index.add(i + 1, data[i]));
    const std::string path = (dir / "seed.flat").string();
    EXPECT_OK(index.save(path));
    seeds.push_back(read_bytes(path));
  }
  return seeds;
}

// Every mutated file loads or fails with InvalidFormat. Whatever loads can be
// searched, added to, removed from and saved, and the file it saves reads
// back as the same index: the same size, the same live ids and the same
// answers.
TEST(IndexFileFuzzTest, MutatedFilesNeverBreakTheLoaders) {
  TempDir dir;
  const auto hseeds = hnsw_seeds(dir);
  const auto fseeds = flat_seeds(dir);
  const std::string path = (dir / "fuzz.bin").string();
  const std::string out = (dir / "out.bin").string();
  std::mt19937_64 rng(2024);
  const uint64_t iterations = fuzz_iterations("VDB_INDEX_FUZZ_ITERATIONS", 3000);
  uint64_t loaded_count = 0;
  for (uint64_t it = 0; it < iterations; ++it) {
    const bool hnsw = it % 2 == 0;
    const auto& seeds = hnsw ? hseeds : fseeds;
    write_bytes(path, mutate_bytes(seeds[rng() % seeds.size()], rng));
    std::remove(out.c_str());
    SCOPED_TRACE(it);
    if (hnsw) {
      auto r = HnswIndex::load(path);
      if (!r.ok()) {
        ASSERT_EQ(r.error().code, ErrorCode::InvalidFormat) << r.error().message;
        continue;
      }
      ++loaded_count;
      HnswIndex& index = *r;
      const uint32_t dim = index.config().dimension;
      // An empty index may declare any dimension up to the loader's bound.
      if (dim > 1024) continue;
      const auto vs = random_vectors(3, dim, it);
      for (const auto& v : vs) index.search(v, 5);
      for (uint64_t id = 0; id < 3; ++id) (void)index.add(id + 1000, vs[id]);
      (void)index.remove(1000);
      (void)index.remove(2);
      ASSERT_OK(index.save(out));
      auto again = HnswIndex::load(out);
      ASSERT_OK(again);
      ASSERT_EQ(again->size(), index.size());
      ASSERT_EQ(again->live_ids(), index.live_ids());
      for (const auto& v : vs) ASSERT_TRUE(same_results(again->search(v, 5), index.search(v, 5)));
    } else {
      auto r = FlatIndex::load(path);
      if (!r.ok()) {
        ASSERT_EQ(r.error().code, ErrorCode::InvalidFormat) << r.error().message;
        continue;
      }
      ++loaded_count;
      FlatIndex& index = *r;
      if (index.dimension() > 1024) continue;
      const auto vs = random_vectors(2, index.dimension(), it);
      index.search(vs[0], 3);
      (void)index.add(1000, vs[0]);
      (void)index.add(2, vs[1]);
      ASSERT_OK(index.save(out));
      auto again = FlatIndex::load(out);
      ASSERT_OK(again);
      ASSERT_EQ(again->size(), index.size());
      for (const auto& v : vs) ASSERT_TRUE(same_results(again->search(v, 4), index.search(v, 4)));
    }
  }
  EXPECT_GT(loaded_count, 0u);
  std::cout << "fuzzed " << iterations << " inputs, " << loaded_count << " loaded\n";
}

}  // namespace
}  // namespace vdb
