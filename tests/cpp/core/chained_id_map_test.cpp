#include "core/chained_id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vdb {
namespace {

using Listing = std::vector<std::pair<uint64_t, int>>;

Listing listed(const ChainedIdMap<int>& map) {
  Listing out;
  map.for_each([&](uint64_t id, int value) { out.emplace_back(id, value); });
  return out;
}
Listing listed(const std::unordered_map<uint64_t, int>& map) {
  return Listing(map.begin(), map.end());
}

// Same entries, same order, same buckets (and the same entries in each).
void expect_same(const ChainedIdMap<int>& map, const std::unordered_map<uint64_t, int>& oracle) {
  ASSERT_EQ(map.size(), oracle.size());
  ASSERT_EQ(map.bucket_count(), oracle.bucket_count());
  ASSERT_EQ(listed(map), listed(oracle));
  for (size_t b = 0; b < oracle.bucket_count(); ++b) {
    Listing in_bucket;
    map.for_each_in_bucket(b, [&](uint64_t id, int value) { in_bucket.emplace_back(id, value); });
    ASSERT_EQ(in_bucket, Listing(oracle.begin(b), oracle.end(b))) << b;
  }
}

// The order a file is written in follows the standard map's: it must come
// out the same after any run of inserts, overwrites, erases (of ids held and
// not) and clears, across every growth of the buckets.
TEST(ChainedIdMapTest, ListsItsEntriesInTheStandardMapsOrder) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    ChainedIdMap<int> map;
    std::unordered_map<uint64_t, int> oracle;
    // Consecutive ids as a database hands them out, with ids that share a
    // bucket under the small prime counts.
    const uint64_t range = seed == 3 ? 300 : 5000;
    for (int step = 0; step < 6000; ++step) {
      const uint64_t id = rng() % 4 == 0 ? (rng() % 40) * 97 : rng() % range;
      const int op = static_cast<int>(rng() % 10);
      if (op < 6) {
        map.insert_or_assign(id, step);
        oracle.insert_or_assign(id, step);
      } else if (op < 9) {
        ASSERT_EQ(map.erase(id), oracle.erase(id) == 1) << step;
      } else if (step % 2000 == 1999) {
        map.clear();
        oracle.clear();
      }
      const int* found = map.find(id);
      const auto it = oracle.find(id);
      ASSERT_EQ(found != nullptr, it != oracle.end()) << step;
      if (found) {
        ASSERT_EQ(*found, it->second) << step;
      }
      if (step % 500 == 0) expect_same(map, oracle);
    }
    expect_same(map, oracle);
    // Emptied one by one in its own order, then filled again.
    for (const auto& [id, value] : listed(map)) {
      ASSERT_TRUE(map.erase(id));
      oracle.erase(id);
    }
    expect_same(map, oracle);
    for (uint64_t id = 1; id <= 100; ++id) {
      map.insert_or_assign(id, 0);
      oracle.insert_or_assign(id, 0);
    }
    expect_same(map, oracle);
  }
}

TEST(ChainedIdMapTest, MovesLeaveANewMapBehind) {
  ChainedIdMap<int> a;
  std::unordered_map<uint64_t, int> oracle_a;
  for (uint64_t id = 1; id <= 50; ++id) {
    a.insert_or_assign(id * 7, int(id));
    oracle_a.insert_or_assign(id * 7, int(id));
  }
  ChainedIdMap<int> b(std::move(a));
  std::unordered_map<uint64_t, int> oracle_b(std::move(oracle_a));
  expect_same(b, oracle_b);
  expect_same(a, oracle_a);  // NOLINT(bugprone-use-after-move)
  a.insert_or_assign(3, 3);
  oracle_a.insert_or_assign(3, 3);
  expect_same(a, oracle_a);
  EXPECT_FALSE(ChainedIdMap<int>().erase(3));
  EXPECT_EQ(ChainedIdMap<int>().find(3), nullptr);
}

}  // namespace
}  // namespace vdb
