#pragma once
// The plain records the database exchanges with its callers: document kinds,
// the metadata kept beside every vector, query options and results, the
// database configuration and the index statistics. Value types; no locks.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/types.h"

namespace vdb {

// Stored in metadata.jsonl as a number; the values never change. A record may
// hold any byte value (a loaded file can carry one).
enum class DocumentType : uint8_t {
  Journal = 0,
  Chart = 1,
  CatalystWatchlist = 2,
  InstitutionalMatrix = 3,
  EconomicCalendar = 4,
  WeeklyRundown = 5,
  ThreeMonthReport = 6,
  OneYearReport = 7,
  MonthlyReport = 8,
  YearlyReport = 9,
  PreMarket = 10,
  Unknown = 11,
};

// The snake-case name of a kind ("journal", "3m_report", ...); "unknown" for
// 11 and every value above it.
const char* document_type_name(DocumentType type);

struct Metadata {
  uint64_t id = 0;
  DocumentType type = DocumentType::Unknown;
  std::string date;  // YYYY-MM-DD
  std::string source_file;
  std::string asset;
  std::string bias;
  std::optional<float> gold_price;
  std::optional<float> silver_price;
  std::optional<float> gsr;
  std::optional<float> dxy;
  std::optional<float> vix;
  std::optional<float> yield_10y;
  std::string content_hash;
  int64_t created_at = 0;  // milliseconds since the Unix epoch
  int64_t updated_at = 0;

  // Field by field (a NaN figure equals nothing, as floats go).
  bool operator==(const Metadata&) const = default;
};

// Pointers to the six market figures of a record that carries them
// (Metadata, and the parser's ParsedDocument and MarketData), in the order
// gold price, silver price, gsr, dxy, vix, ten-year yield.
template <typename Record>
auto market_figures(Record& record) {
  return std::array{&record.gold_price, &record.silver_price, &record.gsr,
                    &record.dxy,        &record.vix,          &record.yield_10y};
}

// Pointers to the five texts of a record (Metadata or a struct with the same
// fields), in the order files keep them: date, source file, asset, bias,
// content hash.
template <typename Record>
auto record_texts(Record& record) {
  return std::array{&record.date, &record.source_file, &record.asset, &record.bias,
                    &record.content_hash};
}

// Bytes in the five texts together.
template <typename Record>
uint64_t record_text_bytes(const Record& record) {
  uint64_t total = 0;
  for (const auto* text : record_texts(record)) total += text->size();
  return total;
}

// Copies the six market figures from one record to another.
template <typename From, typename To>
void copy_market_figures(const From& from, To& to) {
  const auto src = market_figures(from);
  const auto dst = market_figures(to);
  for (size_t i = 0; i < src.size(); ++i) *dst[i] = *src[i];
}

// The asset a chart's file name names: the name up to its last dot; empty
// when it has no dot ("XAUUSD.png" -> "XAUUSD").
std::string asset_from_file_name(const std::string& name);

// The wall clock in milliseconds since the Unix epoch, as records keep their
// times.
int64_t wall_clock_ms();

struct QueryOptions {
  uint64_t k = 10;
  uint64_t ef_search = 0;  // 0 leaves the index's breadth as it is
  std::optional<DocumentType> type_filter;
  std::optional<std::string> date_filter;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> asset_filter;
  std::optional<std::string> bias_filter;
  bool include_metadata = true;
  bool deduplicate_by_date = false;
  // When set, a filtered query returns the k nearest among all vectors that
  // pass its filters, instead of filtering a fixed number of candidates, and
  // an unfiltered one is not limited to the index's ef_search results.
  bool exhaustive_filter = false;
  // Ranges on the six market figures, bounds included (vix_min 20 keeps VIX
  // 20 and above). A record passes a range only when it states that figure
  // and the figure lies within every bound set. Like the kind, date and asset
  // filters, the ranges are tested on each candidate of the search, whatever
  // include_metadata says.
  std::optional<float> gold_price_min;
  std::optional<float> gold_price_max;
  std::optional<float> silver_price_min;
  std::optional<float> silver_price_max;
  std::optional<float> gsr_min;
  std::optional<float> gsr_max;
  std::optional<float> dxy_min;
  std::optional<float> dxy_max;
  std::optional<float> vix_min;
  std::optional<float> vix_max;
  std::optional<float> yield_10y_min;
  std::optional<float> yield_10y_max;
};

// Pointers to the lower and upper bounds of the figure ranges of the options,
// in the order of market_figures.
template <typename Options>
auto figure_bounds(Options& options) {
  using Bound = decltype(&options.gold_price_min);
  return std::array<std::pair<Bound, Bound>, 6>{
      std::pair{&options.gold_price_min, &options.gold_price_max},
      std::pair{&options.silver_price_min, &options.silver_price_max},
      std::pair{&options.gsr_min, &options.gsr_max},
      std::pair{&options.dxy_min, &options.dxy_max},
      std::pair{&options.vix_min, &options.vix_max},
      std::pair{&options.yield_10y_min, &options.yield_10y_max}};
}

struct QueryResult {
  uint64_t id = 0;
  float distance = 0.0f;
  float score = 0.0f;  // 1 - distance, for every metric
  std::optional<Metadata> metadata;
};

struct DatabaseConfig {
  std::filesystem::path path;
  uint32_t dimension = UNIFIED_DIM;
  DistanceMetric metric = DistanceMetric::Cosine;
  uint64_t hnsw_m = 16;
  uint64_t hnsw_ef_construction = 200;
  uint64_t hnsw_ef_search = 50;
  uint64_t max_elements = 1000000;
  std::string text_model_path;
  std::string image_model_path;
  std::string vocab_path;
  int32_t num_threads = 0;
  bool memory_only = false;
  bool auto_sync = true;
  // Open for reading only: the directory's LOCK is taken shared, so several
  // readers work at once while no writer does; every change fails and
  // nothing is written. A directory that cannot be written opens this way
  // whatever the field says. Not stored in config.json.
  bool read_only = false;
  // Flush each write-ahead log record to the disk (fdatasync) before the call
  // returns, so that acknowledged changes survive a power loss; by default a
  // record only reaches the operating system, which survives a crash of the
  // process. Not stored in config.json.
  bool wal_fsync = false;
  // Whether the index links nodes by the diverse neighbour selection of
  // Malkov and Yashunin instead of the M nearest (HnswConfig). On by default:
  // with the nearest rule, dense groups of vectors lose their links to the
  // rest of the graph and some stored vectors are found by no query. Kept in
  // config.json only when true; an existing database keeps the choice it was
  // built with, whatever this field asks.
  bool hnsw_diverse_neighbors = true;
  // What the index's graph walk measures: "none" (the float vectors) or
  // "int8" (one byte per component, the final candidates measured again on
  // the floats; HnswConfig::quantization). Kept in config.json and index.hnsw
  // only when "int8"; an index loaded from its file keeps the choice it was
  // built with.
  std::string hnsw_quantization = "none";
  // Checkpoint: once a change leaves wal.log longer than this many bytes, and
  // longer than an eighth of the stored vectors' bytes, the change is
  // followed by a sync, which writes the files and empties the log, so that
  // an open after a crash replays little. 0 turns it off. Kept in
  // config.json only when it is not the default.
  uint64_t wal_checkpoint_bytes = 4u << 20;
  // Checkpoint by the replay's cost: once the adds logged since the last sync
  // hold more than this many floats (vectors times dimension), and at least
  // a 64th of the stored vectors' floats, a change is followed by a sync, so
  // that an open after a crash of a database up to 64 times that size links
  // at most that many floats' worth of vectors into the graph. The share
  // bounds the writing (each sync rewrites the index file) in a large
  // database, whose log grows with it. 0 leaves the size rules above alone;
  // wal_checkpoint_bytes = 0 turns this one off too. Kept in config.json
  // only when it is not the default.
  uint64_t wal_checkpoint_floats = 128u << 10;
  // How searches read the float rows of vectors.bin, which the database maps
  // (an index with int8 codes reads them to measure its final candidates):
  // "mapped", the kernel's default read-around of the pages near each page
  // a search misses, best while the file fits in memory; "random", each miss
  // reads its one page, for a database whose vectors do not fit in the
  // memory it may take (bench/README.md, "a memory budget"). An open option:
  // not stored in config.json. Anything else fails init with "Invalid
  // configuration: vector_reads must be \"mapped\" or \"random\"".
  std::string vector_reads = "mapped";
};

struct IndexStats {
  uint64_t total_vectors = 0;
  uint64_t dimension = 0;
  uint64_t memory_usage_bytes = 0;
  uint64_t index_size_bytes = 0;
  DistanceMetric metric = DistanceMetric::Cosine;
  std::string index_type = "HNSW";
};

// Options of the embedding operations; it has no fields.
struct IngestOptions {};

}  // namespace vdb
