#include "core/records.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace vdb {
namespace {

TEST(RecordsTest, Defaults) {
  const Metadata m;
  EXPECT_EQ(m.id, 0u);
  EXPECT_EQ(m.type, DocumentType::Unknown);
  EXPECT_TRUE(m.date.empty() && m.source_file.empty() && m.asset.empty() && m.bias.empty() &&
              m.content_hash.empty());
  EXPECT_FALSE(m.gold_price || m.silver_price || m.gsr || m.dxy || m.vix || m.yield_10y);
  EXPECT_EQ(m.created_at, 0);
  EXPECT_EQ(m.updated_at, 0);

  const QueryOptions q;
  EXPECT_EQ(q.k, 10u);
  EXPECT_EQ(q.ef_search, 0u);
  EXPECT_FALSE(q.type_filter || q.date_filter || q.date_from || q.date_to || q.asset_filter ||
               q.bias_filter);
  EXPECT_TRUE(q.include_metadata);
  EXPECT_FALSE(q.deduplicate_by_date);

  const DatabaseConfig c;
  EXPECT_EQ(c.dimension, 512u);
  EXPECT_EQ(c.metric, DistanceMetric::Cosine);
  EXPECT_EQ(c.hnsw_m, 16u);
  EXPECT_EQ(c.hnsw_ef_construction, 200u);
  EXPECT_EQ(c.hnsw_ef_search, 50u);
  EXPECT_EQ(c.max_elements, 1000000u);
  EXPECT_EQ(c.num_threads, 0);
  EXPECT_FALSE(c.memory_only);
  EXPECT_TRUE(c.auto_sync);
  EXPECT_EQ(IndexStats().index_type, "HNSW");
}

TEST(RecordsTest, DocumentTypeNames) {
  const char* names[] = {"journal",        "chart",          "catalyst_watchlist",
                         "institutional_matrix", "economic_calendar", "weekly_rundown",
                         "3m_report",      "1y_report",      "monthly_report",
                         "yearly_report",  "premarket",      "unknown"};
  for (int v = 0; v < 12; ++v) {
    EXPECT_EQ(std::string(document_type_name(static_cast<DocumentType>(v))), names[v]);
  }
  EXPECT_EQ(std::string(document_type_name(static_cast<DocumentType>(200))), "unknown");
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error{ErrorCode::NotFound, "Vector ID not found"};
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ErrorCode::NotFound);
  EXPECT_EQ(static_cast<int>(ErrorCode::NotSupported), 15);
  Status s;
  EXPECT_TRUE(s.ok());
  auto fails = []() -> Status {
    VDB_RETURN_IF_ERROR(Result<int>(Error{ErrorCode::IoError, "x"}));
    return {};
  };
  EXPECT_EQ(fails().error().message, "x");
}

}  // namespace
}  // namespace vdb
