#include "core/id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace vdb {
namespace {

// Ids drawn from a small range repeat often, and ids that differ only in
// their high bits or by multiples of a table size land in crowded runs.
std::vector<uint64_t> crowded_ids(uint64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < n; ++i) {
    switch (rng() % 3) {
      case 0: ids.push_back(rng() % (n / 2 + 1)); break;
      case 1: ids.push_back((rng() % 64) << 40); break;
      default: ids.push_back((rng() % 64) * 4096); break;
    }
  }
  return ids;
}

TEST(IdMapTest, AgreesWithAStandardMapAcrossGrowth) {
  IdMap map;
  std::unordered_map<uint64_t, uint64_t> oracle;
  uint64_t value = 0;
  for (uint64_t id : crowded_ids(5000, 1)) {
    const auto it = oracle.find(id);
    const uint64_t before = it == oracle.end() ? IdMap::kAbsent : it->second;
    EXPECT_EQ(map.insert_or_assign(id, value), before) << id;
    oracle[id] = value++;
  }
  EXPECT_EQ(map.size(), oracle.size());
  for (const auto& [id, v] : oracle) EXPECT_EQ(map.find(id), v) << id;
  EXPECT_FALSE(map.contains(~uint64_t{0} - 1));
  EXPECT_EQ(IdMap().find(7), IdMap::kAbsent);
}

// Erases in crowded runs must move the right entries back into the hole: a
// wrong shift loses an id that is still held or keeps one that was erased.
TEST(IdMapTest, EraseAgreesWithAStandardMapInCrowdedRuns) {
  IdMap map;
  std::unordered_map<uint64_t, uint64_t> oracle;
  std::mt19937_64 rng(7);
  const std::vector<uint64_t> ids = crowded_ids(20000, 3);
  for (uint64_t step = 0; step < ids.size(); ++step) {
    const uint64_t id = ids[step];
    const auto it = oracle.find(id);
    const uint64_t held = it == oracle.end() ? IdMap::kAbsent : it->second;
    if (rng() % 3 == 0) {
      ASSERT_EQ(map.erase(id), held) << step;
      oracle.erase(id);
    } else {
      ASSERT_EQ(map.insert_or_assign(id, step), held) << step;
      oracle[id] = step;
    }
    ASSERT_EQ(map.size(), oracle.size()) << step;
    // A few other ids, held or not, after every change.
    for (int probe = 0; probe < 4; ++probe) {
      const uint64_t other = ids[rng() % (step + 1)];
      const auto o = oracle.find(other);
      ASSERT_EQ(map.find(other), o == oracle.end() ? IdMap::kAbsent : o->second) << step;
    }
  }
  std::unordered_map<uint64_t, uint64_t> listed;
  map.for_each([&](uint64_t id, uint64_t value) { EXPECT_TRUE(listed.emplace(id, value).second); });
  EXPECT_EQ(listed, oracle);

  for (const auto& [id, value] : oracle) EXPECT_EQ(map.erase(id), value);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.erase(5), IdMap::kAbsent);
  EXPECT_EQ(IdMap().erase(5), IdMap::kAbsent);
  map.insert_or_assign(5, 1);
  map.clear();
  EXPECT_FALSE(map.contains(5));
  EXPECT_EQ(map.size(), 0u);
}

TEST(IdMapTest, EntryTableFindsEachIdsFirstEntry) {
  for (uint64_t n : {0u, 1u, 7u, 3000u}) {
    SCOPED_TRACE(n);
    const std::vector<uint64_t> ids = crowded_ids(n, n + 2);
    std::vector<uint64_t> entries;  // the caller's array: one id per entry
    std::unordered_map<uint64_t, uint32_t> oracle;
    EntryTable table(ids.size());
    for (uint64_t id : ids) {
      const uint32_t next = static_cast<uint32_t>(entries.size());
      const uint32_t held =
          table.find_or_insert(id, next, [&](uint32_t e) { return entries[e]; });
      const auto [it, added] = oracle.emplace(id, next);
      if (added) {
        EXPECT_EQ(held, EntryTable::kAbsent) << id;
        entries.push_back(id);
      } else {
        EXPECT_EQ(held, it->second) << id;
      }
    }
    EXPECT_EQ(entries.size(), oracle.size());
  }
}

}  // namespace
}  // namespace vdb
