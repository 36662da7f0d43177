#include "hybrid/database_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "database/database_test_util.h"
#include "test_util.h"

namespace vdb::hybrid {
namespace {

using vdb::testing::line_vector;
using vdb::testing::record;

// Four documents on a line (the vector of id n lies at x = n) with texts and
// records; id 5 is indexed lexically only, as after its vector was removed.
class DatabaseSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<VectorDatabase>(vdb::testing::small_config(dir_.path() / "db"));
    ASSERT_OK(db_->init());
    add(1, record(DocumentType::Journal, "2025-03-01", "", "BULLISH"),
        "gold rallies on fed cut hopes");
    add(2, record(DocumentType::Journal, "2025-03-01", "", "BEARISH"),
        "silver slips as the dollar firms");
    add(3, record(DocumentType::WeeklyRundown, "2025-03-02", "XAUUSD", "BULLISH"),
        "gold weekly outlook: breakout above resistance");
    add(4, record(DocumentType::Journal, "2025-03-03", "", "BULLISH"),
        "copper flat, equities mixed");
    ASSERT_OK(engine_.add_document(5, "gold gold gold"));
  }

  void add(uint64_t id, const Metadata& metadata, const std::string& text) {
    const Vector v = line_vector(static_cast<float>(id));
    Result<uint64_t> added = db_->add_vector(VectorView(v), metadata);
    ASSERT_OK(added);
    ASSERT_EQ(*added, id);
    ASSERT_OK(engine_.add_document(id, text));
  }

  static std::vector<uint64_t> ids(const std::vector<BM25Result>& results) {
    std::vector<uint64_t> out;
    for (const BM25Result& r : results) out.push_back(r.id);
    return out;
  }

  vdb::testing::TempDir dir_;
  std::unique_ptr<VectorDatabase> db_;
  BM25Engine engine_;
};

TEST_F(DatabaseSearchTest, LexicalQueryKeepsTheEngineOrderOfHitsThatPassTheFilters) {
  // The engine alone ranks the text-only id 5 first; it has no record.
  Result<std::vector<BM25Result>> plain = engine_.search("gold", 10, 0.0f);
  ASSERT_OK(plain);
  std::vector<uint64_t> expected;
  for (const BM25Result& r : *plain) {
    if (r.id != 5) expected.push_back(r.id);
  }
  ASSERT_EQ(expected.size(), 2u);

  struct Case {
    const char* name;
    std::string query;
    QueryOptions options;
    std::vector<uint64_t> ids;
  };
  QueryOptions journal, from_march_2, bearish, bullish, asset, one, per_date;
  journal.type_filter = DocumentType::Journal;
  from_march_2.date_from = "2025-03-02";
  bearish.bias_filter = "BEARISH";
  bullish.bias_filter = "BULLISH";
  asset.asset_filter = "XAUUSD";
  one.k = 1;
  per_date.deduplicate_by_date = true;
  const std::vector<Case> cases = {
      {"no filters", "gold", QueryOptions{}, expected},
      {"kind", "gold", journal, {1}},
      {"date range", "gold", from_march_2, {3}},
      {"bias kept", "silver", bearish, {2}},
      {"bias dropped", "silver", bullish, {}},
      {"asset", "gold", asset, {3}},
      {"k", "gold", one, {expected[0]}},
  };
  for (const Case& c : cases) {
    Result<std::vector<BM25Result>> got = lexical_query(*db_, engine_, c.query, c.options);
    ASSERT_OK(got);
    EXPECT_EQ(ids(*got), c.ids) << c.name;
  }

  // Ids 1 and 2 share a date: one per date keeps the better scored of them.
  Result<std::vector<BM25Result>> both = lexical_query(*db_, engine_, "gold silver", {});
  Result<std::vector<BM25Result>> deduplicated =
      lexical_query(*db_, engine_, "gold silver", per_date);
  ASSERT_OK(both);
  ASSERT_OK(deduplicated);
  std::vector<uint64_t> want;
  bool march_1_seen = false;
  for (uint64_t id : ids(*both)) {
    if (id == 1 || id == 2) {
      if (march_1_seen) continue;
      march_1_seen = true;
    }
    want.push_back(id);
  }
  EXPECT_EQ(ids(*deduplicated), want);

  EXPECT_ERROR(lexical_query(*db_, engine_, "the and of", {}), ErrorCode::InvalidArgument,
               "No valid terms in query");
}

TEST_F(DatabaseSearchTest, HybridQueryFusesBothSidesWithRecordsAndFilters) {
  const Vector near_four = line_vector(4.0f);
  QueryOptions options;
  options.k = 3;
  // Vector side: 4, 3, 2 (ascending distance); lexical side: 2 ("silver").
  Result<std::vector<HybridResult>> fused =
      hybrid_query(*db_, engine_, VectorView(near_four), "silver", options);
  ASSERT_OK(fused);
  ASSERT_EQ(fused->size(), 3u);
  // RRF: 2 is in both lists, so it leads.
  EXPECT_EQ((*fused)[0].id, 2u);
  EXPECT_EQ((*fused)[0].matched_keywords, std::vector<std::string>{"silver"});
  EXPECT_GT((*fused)[0].lexical_score, 0.0f);
  for (const HybridResult& r : *fused) {
    ASSERT_TRUE(r.metadata.has_value()) << r.id;
    EXPECT_EQ(r.metadata->id, r.id);
  }

  // A lexical-only hit carries its record too.
  options.k = 1;
  Result<std::vector<HybridResult>> lexical_first =
      hybrid_query(*db_, engine_, VectorView(near_four), "silver", options,
                   HybridSearchConfig{0.0f, 1.0f, FusionMethod::WeightedSum, 60, true});
  ASSERT_OK(lexical_first);
  ASSERT_EQ(lexical_first->size(), 1u);
  EXPECT_EQ((*lexical_first)[0].id, 2u);
  ASSERT_TRUE((*lexical_first)[0].metadata.has_value());
  EXPECT_EQ((*lexical_first)[0].metadata->bias, "BEARISH");

  // The filters hold for both sides: the bearish lexical hit is gone.
  options.k = 10;
  options.bias_filter = "BULLISH";
  Result<std::vector<HybridResult>> bullish =
      hybrid_query(*db_, engine_, VectorView(near_four), "silver", options);
  ASSERT_OK(bullish);
  EXPECT_FALSE(bullish->empty());
  for (const HybridResult& r : *bullish) EXPECT_EQ(r.metadata->bias, "BULLISH") << r.id;

  // One per date over the fused list: the vector side brings 1 (nearest to
  // the origin), the lexical side 2, both dated 2025-03-01.
  const Vector origin = line_vector(0.0f);
  QueryOptions per_date;
  per_date.deduplicate_by_date = true;
  Result<std::vector<HybridResult>> dated =
      hybrid_query(*db_, engine_, VectorView(origin), "silver", per_date);
  ASSERT_OK(dated);
  std::set<std::string> dates;
  for (const HybridResult& r : *dated) {
    EXPECT_TRUE(dates.insert(r.metadata->date).second) << r.metadata->date;
  }
  EXPECT_EQ(dates.size(), 3u);

  // A text of stop words only leaves the vector side.
  options = QueryOptions{};
  Result<std::vector<HybridResult>> vector_only =
      hybrid_query(*db_, engine_, VectorView(origin), "the and of", options);
  ASSERT_OK(vector_only);
  EXPECT_EQ(vector_only->size(), 4u);
}

TEST_F(DatabaseSearchTest, HybridQueryPassesTheDatabaseErrorsOn) {
  const Vector wrong = line_vector(1.0f, 3);
  EXPECT_ERROR(hybrid_query(*db_, engine_, VectorView(wrong), "gold", {}),
               ErrorCode::DimensionMismatch, "Query dimension mismatch");
  EXPECT_ERROR(hybrid_query(*db_, engine_, "gold", {}), ErrorCode::NotSupported,
               "Text query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)");
}

}  // namespace
}  // namespace vdb::hybrid
