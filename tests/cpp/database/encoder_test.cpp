// The database's text and image operations with a caller's encoder: they
// embed, then take the add_vector / query_vector paths.

#include "database/encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/projection.h"
#include "database/database_test_util.h"
#include "database/vector_database.h"
#include "test_util.h"

namespace vdb {
namespace {

namespace fs = std::filesystem;
using testing::fake_embedding;
using testing::fake_image_encoder;
using testing::fake_text_encoder;
using testing::record;
using testing::seeded_vector;
using testing::small_config;
using testing::TempDir;

constexpr const char* kTextEncoding = "Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
constexpr const char* kTextQuery = "Text query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
constexpr const char* kImageEncoding = "Image encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
constexpr const char* kImageQuery = "Image query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";

std::vector<float> floats(const std::optional<Vector>& v) {
  return v ? v->data : std::vector<float>{};
}

std::vector<uint64_t> ids_of(const std::vector<QueryResult>& results) {
  std::vector<uint64_t> ids;
  for (const QueryResult& r : results) ids.push_back(r.id);
  return ids;
}

class EncoderTest : public ::testing::Test {
 protected:
  VectorDatabase make(uint32_t dimension = 8, DistanceMetric metric = DistanceMetric::L2) {
    VectorDatabase db(small_config(tmp_ / "db", dimension, metric));
    Status s = db.init();
    EXPECT_TRUE(s.ok()) << s.error().message;
    return db;
  }

  // A fake text encoder that counts its calls and the inputs it was given.
  TextEncoder counting_text_encoder(uint32_t dimension) {
    TextEncoder encoder = fake_text_encoder(dimension);
    encoder.encode = [this, inner = encoder.encode](const std::vector<std::string>& texts) {
      ++calls_;
      inputs_ += texts.size();
      return inner(texts);
    };
    return encoder;
  }

  TempDir tmp_;
  std::atomic<int> calls_{0};
  std::atomic<size_t> inputs_{0};
};

TEST_F(EncoderTest, TextOperationsFollowTheVectorPaths) {
  VectorDatabase db = make();
  ASSERT_OK(db.set_text_encoder(counting_text_encoder(8)));
  EXPECT_TRUE(db.has_text_encoder());

  Metadata gold = record(DocumentType::Journal, "2025-03-01", "GOLD", "BULLISH");
  gold.id = 99;  // replaced by the new id, as add_vector does
  Result<uint64_t> first = db.add_text("gold rallies", gold);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(floats(db.get_vector(1)), fake_embedding("gold rallies", 8).data);
  EXPECT_EQ(db.get_metadata(1)->asset, "GOLD");
  EXPECT_EQ(db.get_metadata(1)->id, 1u);

  Result<uint64_t> second = db.add_text("silver slips", DocumentType::PreMarket, "2025-03-02");
  ASSERT_OK(second);
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(db.get_metadata(2)->type, DocumentType::PreMarket);
  EXPECT_EQ(db.get_metadata(2)->date, "2025-03-02");
  EXPECT_GT(db.get_metadata(2)->created_at, 0);

  // One encoder call for the whole batch.
  calls_ = 0;
  inputs_ = 0;
  Result<std::vector<uint64_t>> batch =
      db.add_texts({"dxy firm", "vix calm", "yields up"},
                   {record(DocumentType::Journal, "2025-03-03"),
                    record(DocumentType::WeeklyRundown, "2025-03-04"),
                    record(DocumentType::Journal, "2025-03-05")});
  ASSERT_OK(batch);
  EXPECT_EQ(*batch, (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(inputs_, 3u);
  EXPECT_EQ(floats(db.get_vector(4)), fake_embedding("vix calm", 8).data);
  EXPECT_EQ(db.get_metadata(4)->type, DocumentType::WeeklyRundown);

  // query_text answers as query_vector does for the embedded text, filters
  // included.
  for (QueryOptions options : {QueryOptions{}, [] {
                                 QueryOptions o;
                                 o.type_filter = DocumentType::Journal;
                                 o.date_from = "2025-03-02";
                                 o.k = 2;
                                 return o;
                               }()}) {
    Result<std::vector<QueryResult>> by_text = db.query_text("dxy firm", options);
    Result<std::vector<QueryResult>> by_vector =
        db.query_vector(fake_embedding("dxy firm", 8), options);
    ASSERT_OK(by_text);
    ASSERT_OK(by_vector);
    EXPECT_EQ(ids_of(*by_text), ids_of(*by_vector));
    ASSERT_FALSE(by_text->empty());
    EXPECT_EQ(by_text->front().id, 3u);
    EXPECT_FLOAT_EQ(by_text->front().distance, 0.0f);
  }
  QueryOptions journals;
  journals.type_filter = DocumentType::Journal;
  Result<std::vector<QueryResult>> filtered = db.query_text("anything", journals);
  ASSERT_OK(filtered);
  EXPECT_EQ(filtered->size(), 3u);
  for (const QueryResult& r : *filtered) EXPECT_EQ(r.metadata->type, DocumentType::Journal);
}

TEST_F(EncoderTest, ImageOperationsFollowTheVectorPaths) {
  VectorDatabase db = make();
  ASSERT_OK(db.set_image_encoder(fake_image_encoder(8)));
  EXPECT_FALSE(db.has_text_encoder());

  Result<uint64_t> chart = db.add_image("charts/2025-03-14/XAUUSD.png");
  ASSERT_OK(chart);
  std::optional<Metadata> m = db.get_metadata(*chart);
  EXPECT_EQ(m->type, DocumentType::Chart);
  EXPECT_EQ(m->asset, "XAUUSD");
  EXPECT_EQ(m->source_file, "charts/2025-03-14/XAUUSD.png");
  EXPECT_EQ(floats(db.get_vector(*chart)), fake_embedding("charts/2025-03-14/XAUUSD.png", 8).data);

  ASSERT_OK(db.add_image("charts/DXY.png", record(DocumentType::Chart, "2025-03-15", "DXY")));
  Result<std::vector<uint64_t>> batch =
      db.add_images({"a.png", "b.png"}, {record(DocumentType::Chart, "2025-03-16"),
                                         record(DocumentType::Chart, "2025-03-17")});
  ASSERT_OK(batch);
  EXPECT_EQ(*batch, (std::vector<uint64_t>{3, 4}));

  QueryOptions by_asset;
  by_asset.asset_filter = "DXY";
  Result<std::vector<QueryResult>> hits = db.query_image("b.png", by_asset);
  ASSERT_OK(hits);
  EXPECT_EQ(ids_of(*hits), (std::vector<uint64_t>{2}));
  Result<std::vector<QueryResult>> nearest = db.query_image("b.png");
  ASSERT_OK(nearest);
  EXPECT_EQ(nearest->front().id, 4u);

  // The text operations still have no encoder.
  EXPECT_ERROR(db.add_text("x", Metadata{}), ErrorCode::NotSupported, kTextEncoding);
  EXPECT_ERROR(db.query_text("x"), ErrorCode::NotSupported, kTextQuery);
}

TEST_F(EncoderTest, ClearedOrRefusedEncoderLeavesTheMissingRuntimeMessages) {
  VectorDatabase db = make();
  TextEncoder no_dimension = fake_text_encoder(0);
  EXPECT_ERROR(db.set_text_encoder(no_dimension), ErrorCode::InvalidArgument,
               "Invalid encoder: dimension must be at least 1");
  EXPECT_ERROR(db.set_image_encoder(ImageEncoder{8, {}}), ErrorCode::InvalidArgument,
               "Invalid encoder: no encode function");
  EXPECT_FALSE(db.has_text_encoder());
  EXPECT_FALSE(db.has_image_encoder());

  ASSERT_OK(db.set_text_encoder(fake_text_encoder(8)));
  ASSERT_OK(db.set_image_encoder(fake_image_encoder(8)));
  // A refused replacement keeps the encoder in place.
  EXPECT_FALSE(db.set_text_encoder(fake_text_encoder(0)).ok());
  ASSERT_OK(db.add_text("kept", Metadata{}));

  db.clear_text_encoder();
  db.clear_image_encoder();
  EXPECT_ERROR(db.add_text("x", Metadata{}), ErrorCode::NotSupported, kTextEncoding);
  EXPECT_ERROR(db.query_text("x"), ErrorCode::NotSupported, kTextQuery);
  EXPECT_ERROR(db.add_image("a.png"), ErrorCode::NotSupported, kImageEncoding);
  EXPECT_ERROR(db.query_image("a.png"), ErrorCode::NotSupported, kImageQuery);
  EXPECT_ERROR(db.add_texts({"a"}, {Metadata{}}), ErrorCode::InvalidData,
               "Failed at index 0: Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)");
}

TEST_F(EncoderTest, EncoderOnADatabaseThatIsNotReady) {
  VectorDatabase db(small_config(tmp_ / "never"));
  ASSERT_OK(db.set_text_encoder(counting_text_encoder(8)));
  EXPECT_ERROR(db.add_text("x", Metadata{}), ErrorCode::IoError, "Database is not initialized");
  Result<std::vector<QueryResult>> q = db.query_text("x");
  ASSERT_OK(q);
  EXPECT_TRUE(q->empty());
  EXPECT_EQ(calls_, 0);
}

TEST_F(EncoderTest, ProjectedVectorsAreTheSameAfterReopening) {
  const std::vector<std::string> texts = {"gold", "silver", "copper"};
  // The projection is the one documented: ProjectionMatrix(384, 512) drawn
  // from seed 42.
  ProjectionMatrix oracle(384, 512);
  oracle.init_random_orthogonal(42);
  {
    VectorDatabase db = make(512, DistanceMetric::Cosine);
    ASSERT_OK(db.set_text_encoder(fake_text_encoder(384)));
    ASSERT_OK(db.add_texts(texts, std::vector<Metadata>(3)));
    for (uint64_t id = 1; id <= 3; ++id) {
      EXPECT_EQ(floats(db.get_vector(id)), oracle.project(fake_embedding(texts[id - 1], 384)).data);
    }
  }
  Result<VectorDatabase> reopened = open_database(tmp_ / "db");
  ASSERT_OK(reopened);
  VectorDatabase& db = *reopened;
  ASSERT_OK(db.set_text_encoder(fake_text_encoder(384)));
  Result<uint64_t> id = db.add_text("platinum", Metadata{});
  ASSERT_OK(id);
  EXPECT_EQ(floats(db.get_vector(*id)), oracle.project(fake_embedding("platinum", 384)).data);
  for (size_t i = 0; i < texts.size(); ++i) {
    Result<std::vector<QueryResult>> hits = db.query_text(texts[i]);
    ASSERT_OK(hits);
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().id, i + 1);
    EXPECT_NEAR(hits->front().score, 1.0f, 1e-5f);
  }
}

// Encoders that misbehave in one way each; none may store anything or use
// up an id.
struct BadOutput {
  const char* name;
  std::function<Result<std::vector<Vector>>(size_t n)> encode;
  ErrorCode code;
  std::string message;
};

std::vector<BadOutput> bad_outputs() {
  auto vectors = [](size_t n, Vector v) { return std::vector<Vector>(n, v); };
  Vector nan = seeded_vector(1);
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  Vector inf = seeded_vector(1);
  inf[7] = -std::numeric_limits<float>::infinity();
  Vector lying(8);  // claims 8 floats, holds 2
  lying.data.resize(2);
  return {
      {"failing", [](size_t) -> Result<std::vector<Vector>> {
         return Error{ErrorCode::IoError, "model file missing"};
       },
       ErrorCode::IoError, "model file missing"},
      {"short", [=](size_t n) -> Result<std::vector<Vector>> { return vectors(n, seeded_vector(1, 7)); },
       ErrorCode::InvalidArgument, "Encoder returned a vector of dimension 7, expected 8"},
      {"lying", [=](size_t n) -> Result<std::vector<Vector>> { return vectors(n, lying); },
       ErrorCode::InvalidArgument, "Encoder returned a vector of dimension 2, expected 8"},
      {"nan", [=](size_t n) -> Result<std::vector<Vector>> { return vectors(n, nan); },
       ErrorCode::InvalidArgument, "Encoder returned a vector with a NaN or infinite component"},
      {"infinite", [=](size_t n) -> Result<std::vector<Vector>> { return vectors(n, inf); },
       ErrorCode::InvalidArgument, "Encoder returned a vector with a NaN or infinite component"},
      {"extra", [=](size_t n) -> Result<std::vector<Vector>> { return vectors(n + 1, seeded_vector(1)); },
       ErrorCode::InvalidArgument, "Encoder returned 2 vectors for 1 inputs"},
      {"none", [](size_t) -> Result<std::vector<Vector>> { return std::vector<Vector>{}; },
       ErrorCode::InvalidArgument, "Encoder returned 0 vectors for 1 inputs"},
  };
}

TEST_F(EncoderTest, BadEncoderOutputFailsWithoutStoringOrUsingAnId) {
  VectorDatabase db = make();
  for (const BadOutput& bad : bad_outputs()) {
    SCOPED_TRACE(bad.name);
    auto text = [&bad](const std::vector<std::string>& in) { return bad.encode(in.size()); };
    auto image = [&bad](const std::vector<fs::path>& in) { return bad.encode(in.size()); };
    ASSERT_OK(db.set_text_encoder(TextEncoder{8, text}));
    ASSERT_OK(db.set_image_encoder(ImageEncoder{8, image}));
    EXPECT_ERROR(db.add_text("x", record(DocumentType::Journal, "2025-01-01")), bad.code,
                 bad.message);
    EXPECT_ERROR(db.add_text("x", DocumentType::Journal, "2025-01-01"), bad.code, bad.message);
    EXPECT_ERROR(db.query_text("x"), bad.code, bad.message);
    EXPECT_ERROR(db.add_image("a.png", record(DocumentType::Chart, "2025-01-01")), bad.code,
                 bad.message);
    EXPECT_ERROR(db.add_image("a.png"), bad.code, bad.message);
    EXPECT_ERROR(db.query_image("a.png"), bad.code, bad.message);
  }
  // A projection can overflow what the encoder gave: checked after it.
  VectorDatabase wide(small_config(tmp_ / "wide", 4));
  ASSERT_OK(wide.init());
  ASSERT_OK(wide.set_text_encoder(TextEncoder{2, [](const std::vector<std::string>&)
                                                     -> Result<std::vector<Vector>> {
    Vector v(2);
    v[0] = v[1] = std::numeric_limits<float>::max();
    return std::vector<Vector>{v};
  }}));
  EXPECT_ERROR(wide.add_text("x", Metadata{}), ErrorCode::InvalidArgument,
               "Encoder returned a vector with a NaN or infinite component");
  EXPECT_EQ(wide.size(), 0u);

  EXPECT_EQ(db.size(), 0u);
  EXPECT_TRUE(db.find_by_date("2025-01-01").empty());
  EXPECT_EQ(*db.add_vector(seeded_vector(1), Metadata{}), 1u);
}

TEST_F(EncoderTest, BatchFailures) {
  VectorDatabase db = make();
  // Row 1 of 3 is too short: row 0 stays added, row 1 fails at its index,
  // row 2 is not added, and the bad row uses up no id.
  ASSERT_OK(db.set_text_encoder(TextEncoder{8, [](const std::vector<std::string>& texts) {
    std::vector<Vector> out;
    for (const std::string& t : texts) out.push_back(seeded_vector(t.size(), t == "bad" ? 5 : 8));
    return Result<std::vector<Vector>>(std::move(out));
  }}));
  EXPECT_ERROR(db.add_texts({"good", "bad", "fine"}, std::vector<Metadata>(3)),
               ErrorCode::InvalidData,
               "Failed at index 1: Encoder returned a vector of dimension 5, expected 8");
  EXPECT_EQ(db.size(), 1u);
  EXPECT_TRUE(db.get_metadata(1));
  EXPECT_EQ(*db.add_vector(seeded_vector(1), Metadata{}), 2u);
  EXPECT_ERROR(db.add_texts({"a"}, {}), ErrorCode::InvalidArgument,
               "Texts and metadata arrays must have the same size");

  // A failure of the one call for the whole batch belongs to no item: its
  // Error comes back unwrapped and nothing is stored.
  ASSERT_OK(db.set_image_encoder(ImageEncoder{8, [](const std::vector<fs::path>&)
                                                   -> Result<std::vector<Vector>> {
    return Error{ErrorCode::InvalidData, "cannot decode image"};
  }}));
  EXPECT_ERROR(db.add_images({"a.png", "b.png"}, std::vector<Metadata>(2)), ErrorCode::InvalidData,
               "cannot decode image");
  ASSERT_OK(db.set_text_encoder(TextEncoder{8, [](const std::vector<std::string>&) {
    return Result<std::vector<Vector>>(std::vector<Vector>{seeded_vector(1)});
  }}));
  EXPECT_ERROR(db.add_texts({"a", "b"}, std::vector<Metadata>(2)), ErrorCode::InvalidArgument,
               "Encoder returned 1 vectors for 2 inputs");
  EXPECT_EQ(db.size(), 2u);

  // An item the index refuses fails at its index and, as in add_vector, uses
  // up its id.
  VectorDatabase tiny = [this] {
    DatabaseConfig config = small_config(tmp_ / "tiny");
    config.max_elements = 1;
    VectorDatabase d(config);
    EXPECT_OK(d.init());
    return d;
  }();
  ASSERT_OK(tiny.set_text_encoder(fake_text_encoder(8)));
  EXPECT_ERROR(tiny.add_texts({"a", "b"}, std::vector<Metadata>(2)), ErrorCode::InvalidData,
               "Failed at index 1: Index capacity reached");
  EXPECT_EQ(tiny.size(), 1u);
  EXPECT_TRUE(tiny.add_texts({}, {}).ok());
}

TEST_F(EncoderTest, QueriesAndAddsProceedWhileAnEncoderBlocks) {
  VectorDatabase db = make();
  ASSERT_OK(db.add_vector(seeded_vector(1), Metadata{}));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_OK(db.set_text_encoder(TextEncoder{8, [&](const std::vector<std::string>& texts) {
    entered.set_value();
    released.wait();
    return Result<std::vector<Vector>>(std::vector<Vector>(texts.size(), seeded_vector(2)));
  }}));

  std::future<Result<std::vector<uint64_t>>> batch = std::async(std::launch::async, [&] {
    return db.add_texts({"a", "b"}, std::vector<Metadata>(2));
  });
  entered.get_future().wait();
  // Both a shared and an exclusive operation get the lock while the batch
  // embeds; if the encoder held it they would wait for ever, so they run
  // apart and the encoder is released should they not finish in time.
  std::future<bool> others = std::async(std::launch::async, [&] {
    Result<std::vector<QueryResult>> q = db.query_vector(seeded_vector(1));
    Result<uint64_t> id = db.add_vector(seeded_vector(3), Metadata{});
    return q.ok() && q->size() == 1 && id.ok() && *id == 2;
  });
  const bool in_time = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(in_time) << "an operation waited for the encoder";
  EXPECT_TRUE(others.get());
  Result<std::vector<uint64_t>> ids = batch.get();
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<uint64_t>{3, 4}));
}

TEST_F(EncoderTest, ConcurrentEmbeddingQueriesAndEncoderChanges) {
  VectorDatabase db = make();
  ASSERT_OK(db.set_text_encoder(fake_text_encoder(8)));
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (db.add_text(std::to_string(t * 1000 + i), Metadata{}).ok()) {
          ++added;
        }
        (void)db.query_text("1");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      db.clear_text_encoder();
      EXPECT_OK(db.set_text_encoder(fake_text_encoder(i % 2 == 0 ? 8 : 16)));
    }
  });
  for (std::thread& th : threads) th.join();
  // Every add either saw no encoder (NotSupported) or stored one vector.
  EXPECT_EQ(db.size(), static_cast<uint64_t>(added.load()));
}

}  // namespace
}  // namespace vdb
