#include "database/query_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "storage/packed_record.h"

namespace vdb {
namespace {

Metadata journal_with_vix(std::optional<float> vix) {
  Metadata m;
  m.type = DocumentType::Journal;
  m.date = "2025-03-14";
  m.asset = "XAUUSD";
  m.bias = "BULLISH";
  m.gold_price = 2650.5f;
  m.vix = vix;
  return m;
}

// Every case is judged on both forms of a record (Metadata and the packed
// form the store keeps), which must agree.
TEST(QueryFilterTest, FigureRangesIncludeTheirBoundsAndNeedTheFigure) {
  struct Case {
    const char* name;
    std::function<void(QueryOptions&)> set;
    std::optional<float> vix;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no filter", [](QueryOptions&) {}, std::nullopt, true},
      {"above the low bound", [](QueryOptions& o) { o.vix_min = 20; }, 25.0f, true},
      {"on the low bound", [](QueryOptions& o) { o.vix_min = 20; }, 20.0f, true},
      {"below the low bound", [](QueryOptions& o) { o.vix_min = 20; }, 19.99f, false},
      {"figure absent", [](QueryOptions& o) { o.vix_min = 20; }, std::nullopt, false},
      {"NaN figure", [](QueryOptions& o) { o.vix_max = 100; }, std::nanf(""), false},
      {"on the high bound", [](QueryOptions& o) { o.vix_max = 30; }, 30.0f, true},
      {"within both", [](QueryOptions& o) { o.vix_min = 10, o.vix_max = 30; }, 15.0f, true},
      {"empty range", [](QueryOptions& o) { o.vix_min = 30, o.vix_max = 10; }, 15.0f, false},
      {"another figure's range", [](QueryOptions& o) { o.gold_price_min = 2700; }, 15.0f, false},
      {"another figure within", [](QueryOptions& o) { o.gold_price_max = 2650.5f; }, 15.0f,
       true},
      {"figure absent, other figure filtered", [](QueryOptions& o) { o.dxy_min = 0; }, 15.0f,
       false},
      {"kind and range", [](QueryOptions& o) { o.type_filter = DocumentType::Chart, o.vix_min = 1; },
       25.0f, false},
  };
  for (const Case& c : cases) {
    QueryOptions options;
    c.set(options);
    const QueryFilter filter(options);
    const Metadata m = journal_with_vix(c.vix);
    EXPECT_EQ(filter.passes(m), c.passes) << c.name;
    EXPECT_EQ(filter.passes(PackedRecord(m)), c.passes) << c.name << " (packed)";
  }
}

TEST(QueryFilterTest, SplitsCandidateTestsFromRecordTests) {
  QueryOptions options;
  EXPECT_FALSE(QueryFilter(options).has_candidate_tests());
  options.yield_10y_max = 5;
  EXPECT_TRUE(QueryFilter(options).has_candidate_tests());
  EXPECT_FALSE(QueryFilter(options).has_record_tests());

  // A record outside the date range fails only the record tests.
  QueryOptions dated;
  dated.date_from = "2025-03-15";
  const QueryFilter filter(dated);
  EXPECT_TRUE(filter.has_record_tests());
  const Metadata m = journal_with_vix(20.0f);
  EXPECT_TRUE(filter.passes_candidate(m));
  EXPECT_FALSE(filter.passes_record(m));
  EXPECT_FALSE(filter.passes_record(PackedRecord(m)));
}

}  // namespace
}  // namespace vdb
