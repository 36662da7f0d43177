// Faults a hostile user found in the database's handling of its files and
// inputs, each pinned with the smallest fixture that shows it.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/distance.h"
#include "database/database_test_util.h"
#include "database/vector_database.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::seeded_vector;
using testing::small_config;
using testing::TempDir;
using testing::write_text;

class DurabilityTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "db"; }
  VectorDatabase create() {
    VectorDatabase db(small_config(dir()));
    Status s = db.init();
    EXPECT_TRUE(s.ok()) << s.error().message;
    return db;
  }

  TempDir tmp_;
};

// add_vector accepted NaN and infinite components; afterwards ordinary queries
// returned NaN distances and results out of order.
TEST_F(DurabilityTest, NonFiniteVectorsAreRefusedByAddAndQuery) {
  VectorDatabase db = create();
  ASSERT_OK(db.add_vector(seeded_vector(1), {}));
  const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  for (const float bad : bad_values) {
    Vector v = seeded_vector(2);
    v[3] = bad;
    EXPECT_ERROR(db.add_vector(v, {}), ErrorCode::InvalidArgument, kNonFiniteVector);
    EXPECT_ERROR(db.query_vector(v), ErrorCode::InvalidArgument, kNonFiniteVector);
  }
  // A refused vector uses up no id and leaves no record behind.
  EXPECT_EQ(*db.add_vector(seeded_vector(3), {}), 2u);
  EXPECT_EQ(db.size(), 2u);
  EXPECT_FALSE(db.get_metadata(3).has_value());
  const auto hits = db.query_vector(seeded_vector(3));
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, 2u);
  EXPECT_EQ((*hits)[0].distance, 0.0f);
}

// A config.json holding a number that did not fit its field was cast with
// undefined behaviour ("hnsw_m": -92233720368547758092 opened with hnsw_m
// 9223372036854775808), and a malformed file let the JSON library's exception
// escape.
TEST_F(DurabilityTest, ConfigFileValuesAreCheckedBeforeUse) {
  struct Case {
    std::string text;
    ErrorCode code;
    const char* message;
  };
  const char* kDimension = "Invalid configuration: dimension must be between 1 and 4294967295";
  const char* kM = "Invalid configuration: hnsw_m must be an unsigned integer";
  const char* kMetric = "Invalid configuration: metric must be an integer between 0 and 255";
  const Case cases[] = {
      {R"({"hnsw_m": -92233720368547758092})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": -1})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": 16.5})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": 1e300})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": "16"})", ErrorCode::InvalidArgument, kM},
      {R"({"hnsw_m": true})", ErrorCode::InvalidArgument, kM},
      {R"({"dimension": -8})", ErrorCode::InvalidArgument, kDimension},
      {R"({"dimension": 8.25})", ErrorCode::InvalidArgument, kDimension},
      {R"({"dimension": 4294967296})", ErrorCode::InvalidArgument, kDimension},
      {R"({"dimension": null})", ErrorCode::InvalidArgument, kDimension},
      {R"({"metric": 256})", ErrorCode::InvalidArgument, kMetric},
      {R"({"metric": -1})", ErrorCode::InvalidArgument, kMetric},
      {R"({"metric": [1]})", ErrorCode::InvalidArgument, kMetric},
      {R"({"dimension": )", ErrorCode::IoError, "Invalid config file: not valid JSON"},
      {"", ErrorCode::IoError, "Invalid config file: not valid JSON"},
      {"[8]", ErrorCode::IoError, "Invalid config file: not a JSON object"},
      {"{\"dimension\": 8, \"note\": \"\xff\xfe\"}", ErrorCode::IoError,
       "Invalid config file: not valid UTF-8"},
  };
  { VectorDatabase db = create(); }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(dir() / "config.json", c.text);
    EXPECT_ERROR(open_database(dir()), c.code, c.message);
  }
  // A whole number written as a float is that number.
  write_text(dir() / "config.json", R"({"dimension": 8.0, "hnsw_m": 12, "metric": 1})");
  Result<VectorDatabase> db = open_database(dir());
  ASSERT_OK(db);
  EXPECT_EQ(db->config().dimension, 8u);
  EXPECT_EQ(db->config().hnsw_m, 12u);
}

// export_training_data to a full device reported success and lost the records.
TEST_F(DurabilityTest, ExportToAFullDeviceFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  VectorDatabase db = create();
  Metadata m;
  m.date = "2025-01-01";
  ASSERT_OK(db.add_vector(seeded_vector(1), m));
  EXPECT_ERROR(db.export_training_data("/dev/full"), ErrorCode::IoError,
               "Failed to write output file");
  ASSERT_OK(db.export_training_data(tmp_ / "out.jsonl"));
  EXPECT_EQ(read_text(tmp_ / "out.jsonl"),
            "{\"asset\":\"\",\"bias\":\"\",\"date\":\"2025-01-01\",\"id\":1,\"source\":\"\","
            "\"type\":\"unknown\"}\n");
}

}  // namespace
}  // namespace vdb
