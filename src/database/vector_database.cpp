#include "database/vector_database.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <concepts>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/distance.h"
#include "core/file_io.h"
#include "core/heap.h"
#include "core/parallel.h"
#include "core/projection.h"
#include "core/utf8.h"
#include "database/directory_lock.h"
#include "database/passage_store.h"
#include "database/query_filter.h"
#include "database/write_ahead_log.h"
#include "index/hnsw_index.h"
#include "storage/metadata_format.h"
#include "storage/metadata_store.h"
#include "storage/vector_store.h"

namespace vdb {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every message of the facade.
namespace msg {
constexpr const char* kNotReady = "Database is not initialized";
constexpr const char* kClosed = kDatabaseClosed;
constexpr const char* kNotFound = "Database not found at path";
constexpr const char* kConfigRead = "Failed to read config file";
constexpr const char* kDimensionMismatch = "Dimension mismatch";
constexpr const char* kQueryDimensionMismatch = "Query dimension mismatch";
constexpr const char* kTextEncoding = "Text encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
constexpr const char* kTextQuery = "Text query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
constexpr const char* kImageEncoding = "Image encoding requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
constexpr const char* kImageQuery = "Image query requires ONNX Runtime (VDB_USE_ONNX_RUNTIME)";
constexpr const char* kTextsSize = "Texts and metadata arrays must have the same size";
constexpr const char* kPathsSize = "Paths and metadata arrays must have the same size";
constexpr const char* kVectorsSize = "Vectors and metadata arrays must have the same size";
constexpr const char* kExportOpen = "Failed to create output file";
constexpr const char* kIndexReplace = "Failed to replace index file";
constexpr const char* kBadDimension = "Invalid configuration: dimension must be between 1 and 4294967295";
constexpr const char* kBadM = "Invalid configuration: hnsw_m must be at least 2";
constexpr const char* kBadCapacity = "Invalid configuration: max_elements must be at least 1";
constexpr const char* kBadEfConstruction = "Invalid configuration: hnsw_ef_construction must be at least 1";
constexpr const char* kBadEfSearch = "Invalid configuration: hnsw_ef_search must be at least 1";
constexpr const char* kIndexAlloc = "Invalid configuration: cannot reserve an index of max_elements vectors";
constexpr const char* kBadMType = "Invalid configuration: hnsw_m must be an unsigned integer";
constexpr const char* kBadDiverse =
    "Invalid configuration: hnsw_diverse_neighbors must be true or false";
constexpr const char* kBadQuantization =
    "Invalid configuration: hnsw_quantization must be \"none\" or \"int8\"";
constexpr const char* kBadVectorReads =
    "Invalid configuration: vector_reads must be \"mapped\" or \"random\"";
constexpr const char* kBadCheckpoint =
    "Invalid configuration: wal_checkpoint_bytes must be an unsigned integer";
constexpr const char* kBadCheckpointFloats =
    "Invalid configuration: wal_checkpoint_floats must be an unsigned integer";
constexpr const char* kBadMetric = "Invalid configuration: metric must be an integer between 0 and 255";
constexpr const char* kBadMaxElements =
    "Invalid configuration: max_elements must be an integer between 1 and 18446744073709551615";
constexpr const char* kReplayFailed = "Failed to replay log record ";  // n ": " message
constexpr const char* kConfigNotJson = "Invalid config file: not valid JSON";
constexpr const char* kConfigNotUtf8 = "Invalid config file: not valid UTF-8";
constexpr const char* kConfigNotObject = "Invalid config file: not a JSON object";
constexpr const char* kExportWrite = "Failed to write output file";
constexpr const char* kReadOnly = "Database is read-only";
constexpr const char* kEncoderDimension = "Invalid encoder: dimension must be at least 1";
constexpr const char* kEncoderFunction = "Invalid encoder: no encode function";
constexpr const char* kEncoderProjection = "Invalid encoder: cannot allocate its projection";
constexpr const char* kEncoderCount = "Encoder returned ";            // n " vectors for " m " inputs"
constexpr const char* kEncoderLength = "Encoder returned a vector of dimension ";  // n ", expected " d
constexpr const char* kEncoderNotFinite = "Encoder returned a vector with a NaN or infinite component";
constexpr const char* kEncoderMismatch = "Encoder mismatch: the ";  // kind "s of this database ..."
constexpr const char* kEncodersNotJson = "Invalid encoders file: not a JSON object of records";
constexpr const char* kEncodersWrite = "Failed to write encoders file";
}  // namespace msg

// The file in a database directory that records the encoder of each kind:
// {"text": {"dimension": 384, "name": "all-MiniLM-L6-v2"}} (two-space
// indent, keys in ascending order). Written only when a named encoder is set.
constexpr const char* kEncodersFileName = "encoders.json";

constexpr uint64_t kHnswSeed = 42;
// How a diverse database links each batch: in a shuffled order, once more
// in a relinking pass, then repaired (HnswConfig::shuffled_linking,
// relink_passes, repair_rounds). Rows linked in row order link a batch that
// arrives group by group (every row of one cluster, then the next) to the
// later groups only through a few links, and searches for the early groups'
// rows end in other groups. On the four shapes of the reachability test
// (20 000 rows each) this finds 99.99 % to 100 % of the rows first; two
// passes in row order, as before, found 99.86 % to 100 % for 10 % to 45 %
// more build time. Without the pass (shuffled and repaired only) the build
// takes half the time and still finds 99.98 %, but on prose the graph has
// 13 % fewer links and answers 10 % to 15 % fewer queries per second at
// recall@10 0.95 to 0.99. The pass searches at a width of kRelinkEf instead
// of ef_construction: on that prose (30 000 rows, int8 codes) a width of 25
// or 50 gave the links and the query work at equal recall of the full
// width, for a quarter of its time (bench/ann/build_profile).
constexpr uint32_t kRelinkPasses = 1;
constexpr uint64_t kRelinkEf = 32;
constexpr uint32_t kRepairRounds = 2;
constexpr uint64_t kInitialSlots = 10000;
// Batches of at least this many rows hand the heap they freed back.
constexpr uint64_t kReleaseHeapRows = 1024;
// The checkpoint waits until the log holds at least this share (1 / n) of the
// bytes of the stored vectors.
constexpr uint64_t kCheckpointShare = 8;
// The checkpoint by the replay's cost waits until the logged adds hold at
// least this share (1 / n) of the stored vectors' floats.
constexpr uint64_t kReplayShare = 64;
// The filtered search over-fetches 2 * k and the index examines 3 times that.
constexpr uint64_t kMaxFilteredK = std::numeric_limits<uint64_t>::max() / 6;

// The error of every call that needs a ready database: a closed one says so.
Error not_ready(bool closed) {
  return Error{ErrorCode::IoError, closed ? msg::kClosed : msg::kNotReady};
}
Error read_only() { return Error{ErrorCode::IoError, msg::kReadOnly}; }

// True when `dir` exists but this process may not create files in it: a
// read-only mount, or permissions that refuse it.
bool directory_is_read_only(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  return ::access(dir.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM);
}

Status validate(const DatabaseConfig& config) {
  if (config.dimension == 0) return Error{ErrorCode::InvalidArgument, msg::kBadDimension};
  if (config.hnsw_m < 2) return Error{ErrorCode::InvalidArgument, msg::kBadM};
  if (config.max_elements == 0) return Error{ErrorCode::InvalidArgument, msg::kBadCapacity};
  if (config.hnsw_ef_construction == 0) {
    return Error{ErrorCode::InvalidArgument, msg::kBadEfConstruction};
  }
  if (config.hnsw_ef_search == 0) return Error{ErrorCode::InvalidArgument, msg::kBadEfSearch};
  if (config.hnsw_quantization != "none" && config.hnsw_quantization != "int8") {
    return Error{ErrorCode::InvalidArgument, msg::kBadQuantization};
  }
  if (config.vector_reads != "mapped" && config.vector_reads != "random") {
    return Error{ErrorCode::InvalidArgument, msg::kBadVectorReads};
  }
  return ok_status();
}

// config.json: keys in ascending order (the JSON object keeps them sorted),
// two-space indent, no line end after the closing brace.
std::string config_text(const DatabaseConfig& config) {
  Json j;
  j["dimension"] = config.dimension;
  j["hnsw_m"] = config.hnsw_m;
  j["metric"] = static_cast<int>(config.metric);
  // Only a diverse database records the choice: a file without the key is a
  // database that links its M nearest candidates (every database made before
  // the diverse selection became the default), and its config.json keeps its
  // four keys.
  if (config.hnsw_diverse_neighbors) j["hnsw_diverse_neighbors"] = true;
  // The capacity, so that a reopen rebuilds an index that holds what the
  // log holds; like the key above, written only when it is not the default.
  if (config.max_elements != DatabaseConfig{}.max_elements) {
    j["max_elements"] = config.max_elements;
  }
  if (config.hnsw_quantization == "int8") j["hnsw_quantization"] = "int8";
  if (config.wal_checkpoint_bytes != DatabaseConfig{}.wal_checkpoint_bytes) {
    j["wal_checkpoint_bytes"] = config.wal_checkpoint_bytes;
  }
  if (config.wal_checkpoint_floats != DatabaseConfig{}.wal_checkpoint_floats) {
    j["wal_checkpoint_floats"] = config.wal_checkpoint_floats;
  }
  j["version"] = 1;
  return j.dump(2);
}

// The value of an unsigned field of config.json: a JSON integer, or a number
// with no fractional part, in [0, max]. Nothing for any other value (a
// negative, fractional or too large number, a string, a boolean, null).
std::optional<uint64_t> config_unsigned(const Json& value, uint64_t max) {
  uint64_t v = 0;
  if (value.is_number_unsigned()) {
    v = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if (i < 0) return std::nullopt;
    v = static_cast<uint64_t>(i);
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^64 is the first double that no uint64_t holds.
    if (!(d >= 0.0 && d < 18446744073709551616.0) || d != std::floor(d)) return std::nullopt;
    v = static_cast<uint64_t>(d);
  } else {
    return std::nullopt;
  }
  if (v > max) return std::nullopt;
  return v;
}

// Reads "dimension", "hnsw_m", "metric", "hnsw_diverse_neighbors",
// "max_elements", "hnsw_quantization", "wal_checkpoint_bytes" and
// "wal_checkpoint_floats" of config.json into `config`; every other key is
// ignored.
// IoError for a file that is not a UTF-8 JSON object, InvalidArgument for a
// value that does not fit its field.
Status parse_config(std::string_view text, DatabaseConfig* config) {
  if (!valid_utf8(text)) return Error{ErrorCode::IoError, msg::kConfigNotUtf8};
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error{ErrorCode::IoError, msg::kConfigNotJson};
  if (!j.is_object()) return Error{ErrorCode::IoError, msg::kConfigNotObject};
  if (auto it = j.find("dimension"); it != j.end()) {
    const auto dimension = config_unsigned(*it, std::numeric_limits<uint32_t>::max());
    if (!dimension) return Error{ErrorCode::InvalidArgument, msg::kBadDimension};
    config->dimension = static_cast<uint32_t>(*dimension);
  }
  if (auto it = j.find("hnsw_m"); it != j.end()) {
    const auto m = config_unsigned(*it, std::numeric_limits<uint64_t>::max());
    if (!m) return Error{ErrorCode::InvalidArgument, msg::kBadMType};
    config->hnsw_m = *m;
  }
  if (auto it = j.find("metric"); it != j.end()) {
    const auto metric = config_unsigned(*it, std::numeric_limits<uint8_t>::max());
    if (!metric) return Error{ErrorCode::InvalidArgument, msg::kBadMetric};
    config->metric = static_cast<DistanceMetric>(*metric);
  }
  // The key is written only for a diverse database (config_text).
  config->hnsw_diverse_neighbors = false;
  if (auto it = j.find("hnsw_diverse_neighbors"); it != j.end()) {
    if (!it->is_boolean()) return Error{ErrorCode::InvalidArgument, msg::kBadDiverse};
    config->hnsw_diverse_neighbors = it->get<bool>();
  }
  if (auto it = j.find("max_elements"); it != j.end()) {
    const auto capacity = config_unsigned(*it, std::numeric_limits<uint64_t>::max());
    if (!capacity || *capacity == 0) return Error{ErrorCode::InvalidArgument, msg::kBadMaxElements};
    config->max_elements = *capacity;
  }
  if (auto it = j.find("hnsw_quantization"); it != j.end()) {
    if (!it->is_string()) return Error{ErrorCode::InvalidArgument, msg::kBadQuantization};
    config->hnsw_quantization = it->get<std::string>();
  }
  if (auto it = j.find("wal_checkpoint_bytes"); it != j.end()) {
    const auto bytes = config_unsigned(*it, std::numeric_limits<uint64_t>::max());
    if (!bytes) return Error{ErrorCode::InvalidArgument, msg::kBadCheckpoint};
    config->wal_checkpoint_bytes = *bytes;
  }
  if (auto it = j.find("wal_checkpoint_floats"); it != j.end()) {
    const auto floats = config_unsigned(*it, std::numeric_limits<uint64_t>::max());
    if (!floats) return Error{ErrorCode::InvalidArgument, msg::kBadCheckpointFloats};
    config->wal_checkpoint_floats = *floats;
  }
  return ok_status();
}

// The neighbour selection an existing config.json records: diverse only when
// it says "hnsw_diverse_neighbors": true. A file that cannot be read or parsed
// records nothing, which is the nearest rule.
bool recorded_diverse(const fs::path& config_path) {
  std::string text;
  if (file_io::read_whole_file(config_path, text) != file_io::ReadStatus::Ok) return false;
  if (!valid_utf8(text)) return false;
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  const auto it = j.find("hnsw_diverse_neighbors");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

Json export_line(const Metadata& m) {
  Json j = Json::object();
  j["asset"] = m.asset;
  j["bias"] = m.bias;
  j["date"] = m.date;
  j["id"] = m.id;
  j["source"] = m.source_file;
  j["type"] = document_type_name(m.type);
  // The figures keep the metadata file's keys; a JSON object orders its keys.
  using metadata_file::Key;
  constexpr Key kFigureKeys[] = {Key::kGoldPrice, Key::kSilverPrice, Key::kGsr,
                                 Key::kDxy,       Key::kVix,         Key::kYield10y};
  const auto figures = market_figures(m);
  static_assert(std::size(kFigureKeys) == figures.size());
  for (size_t i = 0; i < figures.size(); ++i) {
    if (*figures[i]) j[std::string(metadata_file::kKeyNames[kFigureKeys[i]])] = double(**figures[i]);
  }
  return j;
}

}  // namespace

// ---------------------------------------------------------------------------
// DatabasePaths

DatabasePaths::DatabasePaths(const fs::path& root_path)
    : root(root_path),
      vectors(root_path / vectors_file::kFileName),
      index(root_path / "index.hnsw"),
      metadata(root_path / metadata_file::kFileName),
      config(root_path / "config.json"),
      log(root_path / wal_file::kFileName),
      lock(root_path / DirectoryLock::kFileName),
      state(root_path / DatabaseState::kFileName),
      models(root_path / "models"),
      text_model(models / "all-MiniLM-L6-v2.onnx"),
      image_model(models / "clip-vit-b32.onnx"),
      projection(models / "projection.bin") {}

bool DatabasePaths::exists() const {
  std::error_code ec;
  return fs::exists(config, ec);
}

Status DatabasePaths::ensure_dirs() const {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Error{ErrorCode::IoError, ec.message()};
  fs::create_directories(models, ec);
  if (ec) return Error{ErrorCode::IoError, ec.message()};
  return ok_status();
}

// ---------------------------------------------------------------------------
// Construction, moves, destruction

VectorDatabase::VectorDatabase(DatabaseConfig config)
    : config_(std::move(config)), paths_(config_.path) {}

VectorDatabase::~VectorDatabase() {
  if (ready_) (void)sync();
  release_components();
}

VectorDatabase::VectorDatabase(VectorDatabase&& other) noexcept
    : config_(std::move(other.config_)),
      paths_(std::move(other.paths_)),
      index_(std::move(other.index_)),
      vectors_(std::move(other.vectors_)),
      metadata_(std::move(other.metadata_)),
      wal_(std::move(other.wal_)),
      next_id_(other.next_id_),
      state_(other.state_),
      logged_floats_(other.logged_floats_),
      ready_(other.ready_.load()),
      closed_(other.closed_.load()),
      read_only_(other.read_only_),
      dir_lock_(std::move(other.dir_lock_)),
      text_encoder_(std::move(other.text_encoder_)),
      image_encoder_(std::move(other.image_encoder_)) {
  other.next_id_ = 1;
  other.logged_floats_ = 0;
  other.ready_ = false;
  other.closed_ = false;
}

VectorDatabase& VectorDatabase::operator=(VectorDatabase&& other) noexcept {
  if (this == &other) return *this;
  if (ready_) (void)sync();
  release_components();
  config_ = std::move(other.config_);
  paths_ = std::move(other.paths_);
  index_ = std::move(other.index_);
  vectors_ = std::move(other.vectors_);
  metadata_ = std::move(other.metadata_);
  wal_ = std::move(other.wal_);
  next_id_ = other.next_id_;
  state_ = other.state_;
  logged_floats_ = other.logged_floats_;
  ready_ = other.ready_.load();
  closed_ = other.closed_.load();
  read_only_ = other.read_only_;
  dir_lock_ = std::move(other.dir_lock_);
  text_encoder_ = std::move(other.text_encoder_);
  image_encoder_ = std::move(other.image_encoder_);
  other.next_id_ = 1;
  other.logged_floats_ = 0;
  other.ready_ = false;
  other.closed_ = false;
  return *this;
}

void VectorDatabase::release_components() {
  wal_.reset();
  metadata_.reset();
  // The index first: it may read its rows from the vector store.
  index_.reset();
  vectors_.reset();
  // Last: the directory is ours until every component has let go of it.
  dir_lock_.release();
}

// ---------------------------------------------------------------------------
// Opening

Status VectorDatabase::init() {
  WriterLock lock(mu_);
  ready_ = false;
  closed_ = false;
  uint64_t replayed = 0;
  Status status = init_components(&replayed);
  if (!status.ok()) {
    // A failed open leaves the files as it found them: what the log replayed
    // into memory is not written back.
    if (metadata_) metadata_->forget_changes();
    release_components();
    return status;
  }
  // A failure to write config.json is not reported: the stored fields are
  // those the caller configured, and a later init writes them again.
  if (!read_only_) (void)file_io::replace_file(paths_.config, config_text(config_));
  ready_ = true;
  // Checkpoint: the replayed state goes to the files and the log is emptied,
  // so the next crash replays only what comes after this open. A failure
  // loses nothing (the log still holds every record, and replaying records
  // the files already hold changes nothing), so the open stands and the
  // next sync tries again.
  if (replayed > 0 && !read_only_) (void)sync_locked();
  // The load's and the replay's temporaries (rows read before the index
  // let its copies go) go back to the system.
  release_free_heap();
  return ok_status();
}

Status VectorDatabase::init_components(uint64_t* replayed) {
  VDB_RETURN_IF_ERROR(validate(config_));
  // A database opened read-only, or in a directory that cannot be written,
  // answers queries and lookups, refuses every change and writes nothing.
  const bool directory_read_only = directory_is_read_only(paths_.root);
  read_only_ = config_.read_only || directory_read_only;
  if (!read_only_) VDB_RETURN_IF_ERROR(paths_.ensure_dirs());
  // One writer or any number of readers per directory; a ready database
  // initialised again keeps the lock it holds when the mode still fits.
  const DirectoryLock::Mode mode =
      read_only_ ? DirectoryLock::Mode::Shared : DirectoryLock::Mode::Exclusive;
  if (!dir_lock_.held() || dir_lock_.mode() != mode) {
    VDB_RETURN_IF_ERROR(dir_lock_.acquire(paths_.root, directory_read_only, mode));
  }

  // What the directory remembers beyond its data files: the ids it handed
  // out, and whether it has a passage store.
  Result<DatabaseState> state = read_database_state(paths_.state);
  if (!state.ok() && repair_ == nullptr) return std::move(state).error();
  if (state.ok()) {
    state_ = *state;
  } else {
    // Written again at the repair's sync, from the ids in use.
    repair_->done.push_back(paths_.state.string() + ": " + state.error().message +
                            "; written again");
    state_ = DatabaseState{};
    state_.next_id = 0;
  }
  VDB_RETURN_IF_ERROR(check_passage_store());

  // An existing database goes on linking the way it was built, whatever the
  // opening configuration asks: config.json records the selection (and an
  // index file of version 3 does as well), and the configuration, so the
  // rewritten config.json, follows it.
  if (paths_.exists()) config_.hnsw_diverse_neighbors = recorded_diverse(paths_.config);
  std::error_code ec;
  if (fs::exists(paths_.index, ec)) {
    // sync writes the index as version 2, which holds no selection.
    Result<HnswIndex> loaded = HnswIndex::load(
        paths_.index.string(),
        config_.hnsw_diverse_neighbors ? NeighborSelection::Diverse : NeighborSelection::Nearest);
    if (!loaded.ok()) return std::move(loaded).error();
    index_ = std::make_unique<HnswIndex>(std::move(loaded).value());
    config_.hnsw_diverse_neighbors =
        index_->config().neighbor_selection == NeighborSelection::Diverse;
    if (config_.hnsw_diverse_neighbors) {
      index_->set_relink_passes(kRelinkPasses);
      index_->set_relink_ef(kRelinkEf);
      index_->set_batch_repair(true, kRepairRounds);
    }
    config_.hnsw_quantization =
        index_->config().quantization == Quantization::Int8 ? "int8" : "none";
    VDB_RETURN_IF_ERROR(check_index_count());
  } else {
    HnswConfig hc;
    hc.dimension = config_.dimension;
    hc.max_elements = config_.max_elements;
    hc.M = config_.hnsw_m;
    hc.ef_construction = config_.hnsw_ef_construction;
    hc.ef_search = config_.hnsw_ef_search;
    hc.metric = config_.metric;
    hc.seed = kHnswSeed;
    hc.allow_replace = false;
    hc.neighbor_selection = config_.hnsw_diverse_neighbors ? NeighborSelection::Diverse
                                                           : NeighborSelection::Nearest;
    hc.relink_passes = config_.hnsw_diverse_neighbors ? kRelinkPasses : 0;
    hc.relink_ef = kRelinkEf;
    hc.shuffled_linking = config_.hnsw_diverse_neighbors;
    hc.repair_rounds = config_.hnsw_diverse_neighbors ? kRepairRounds : 0;
    hc.quantization =
        config_.hnsw_quantization == "int8" ? Quantization::Int8 : Quantization::None;
    try {
      index_ = std::make_unique<HnswIndex>(hc);
    } catch (const std::bad_alloc&) {
      return Error{ErrorCode::InvalidArgument, msg::kIndexAlloc};
    } catch (const std::length_error&) {
      return Error{ErrorCode::InvalidArgument, msg::kIndexAlloc};
    }
  }

  metadata_.reset();
  metadata_ = std::make_unique<MetadataStore>(paths_.metadata);
  VDB_RETURN_IF_ERROR(metadata_->init());

  // The changes made after the last sync, over the files that sync wrote.
  uint64_t valid_log_bytes = 0;
  Result<uint64_t> logged_id = replay_log(replayed, &valid_log_bytes);
  if (!logged_id.ok()) return std::move(logged_id).error();
  VDB_RETURN_IF_ERROR(check_records());
  // From here on the files may be written: the log loses a torn last record.
  wal_ = std::make_unique<WriteAheadLog>(paths_.log, config_.wal_fsync);
  if (!read_only_) VDB_RETURN_IF_ERROR(wal_->open_existing(valid_log_bytes));
  // The capacity is what the index now holds room for (its file's setting,
  // or more when the log held more), and config.json records it.
  config_.max_elements = index_->config().max_elements;

  // vectors.bin is opened writable and made to mirror the index: the file
  // records no ids, so the live vectors are stored again into slots 0..n-1.
  // This keeps adds, removals and compaction working after a reopen.
  VectorStoreConfig vc;
  vc.directory = paths_.root;
  vc.dimension = config_.dimension;
  vc.initial_capacity = kInitialSlots;
  vc.memory_only = config_.memory_only;
  vc.random_reads = config_.vector_reads == "random";
  vectors_.reset();
  vectors_ = std::make_unique<VectorStore>(vc);
  uint64_t largest_id = *logged_id;
  if (read_only_) {
    // The file is checked and mapped read-only; no add reaches it.
    std::error_code ec;
    if (fs::exists(paths_.vectors, ec)) VDB_RETURN_IF_ERROR(vectors_->init());
    for (uint64_t id : index_->live_ids()) largest_id = std::max(largest_id, id);
    // What the log replayed stays in memory; nothing is written back.
    metadata_->forget_changes();
  } else {
    VDB_RETURN_IF_ERROR(vectors_->init_writable());
    for (uint64_t id : index_->live_ids()) {
      std::optional<Vector> v = index_->get_vector(id);
      if (!v) continue;
      VDB_RETURN_IF_ERROR(vectors_->add(id, v->view()));
      largest_id = std::max(largest_id, id);
    }
    // With int8 codes the index reads its float rows from vectors.bin from
    // here on, and lets its own copies go.
    index_->use_row_source(vectors_.get());
  }

  // One past every id the database ever handed out: state.json records the
  // mark as of the last sync, and the log every add since (a removal of the
  // newest ids cannot take the mark back down). A directory from before the
  // mark was kept has only the ids in use, and those its passage store names
  // (retired ids included), to go by.
  largest_id = std::max(largest_id, metadata_->max_id());
  std::error_code exists_ec;
  if (!read_only_ && (state_.next_id == 0 || !fs::exists(paths_.state, exists_ec))) {
    Result<std::unique_ptr<PassageStore>> passages = PassageStore::open(paths_.root, false);
    if (passages.ok() && *passages) {
      Result<uint64_t> named = (*passages)->largest_id();
      if (named.ok()) largest_id = std::max(largest_id, *named);
    }
  }
  next_id_ = std::max(largest_id + 1, state_.next_id);
  return ok_status();
}

namespace {

// Grows the index, doubling, until it has room for `extra` more vectors: the
// log may hold more than the capacity the database was opened with (a writer
// opened with a larger one, or a first ingest above the default).
Status grow_for(HnswIndex& index, uint64_t extra) {
  const uint64_t capacity = index.config().max_elements;
  const uint64_t needed = index.size() + extra;
  if (needed <= capacity) return ok_status();
  const uint64_t doubled =
      capacity > std::numeric_limits<uint64_t>::max() / 2 ? needed : capacity * 2;
  try {
    return index.resize(std::max(doubled, needed));
  } catch (const std::bad_alloc&) {
    return Error{ErrorCode::InvalidArgument, msg::kIndexAlloc};
  } catch (const std::length_error&) {
    return Error{ErrorCode::InvalidArgument, msg::kIndexAlloc};
  }
}

// Logged adds of new ids waiting to be built into the graph together. A log
// of adds (an ingest that never synced) is built as add_vectors builds a
// batch, on the database's threads; removals and updates of other ids, which
// do not touch these nodes, are applied as they come.
class ReplayBatch {
 public:
  explicit ReplayBatch(uint32_t dimension) : dimension_(dimension) {}

  bool holds(uint64_t id) const { return members_.count(id) != 0; }
  bool empty() const { return ids_.empty(); }
  // True once the rows waiting are worth building (and bound the memory the
  // copies take beside the log's own bytes).
  bool full() const { return rows_.size() * sizeof(float) >= kMaxBytes; }

  // `position` is the record's place in the log, for the error message.
  void push(const WalRecord& r, uint64_t position) {
    ids_.push_back(r.id);
    members_.insert(r.id);
    positions_.push_back(position);
    rows_.insert(rows_.end(), r.vector.data.begin(), r.vector.data.end());
  }

  // Adds the rows waiting to the index and empties the batch. On failure
  // *failed_position receives the log position of the record to blame.
  Status flush(HnswIndex& index, unsigned threads, uint64_t* failed_position) {
    if (ids_.empty()) return ok_status();
    *failed_position = positions_.front();
    VDB_RETURN_IF_ERROR(grow_for(index, ids_.size()));
    uint64_t row = 0;
    const BatchView batch(rows_.data(), ids_.size(), dimension_);
    if (Status s = index.add_batch(ids_, batch, threads, &row); !s.ok()) {
      *failed_position = positions_[std::min<uint64_t>(row, positions_.size() - 1)];
      return s;
    }
    ids_.clear();
    members_.clear();
    positions_.clear();
    rows_.clear();
    return ok_status();
  }

 private:
  static constexpr uint64_t kMaxBytes = uint64_t{256} << 20;
  uint32_t dimension_;
  std::vector<uint64_t> ids_;
  std::unordered_set<uint64_t> members_;
  std::vector<uint64_t> positions_;
  std::vector<float> rows_;
};

}  // namespace

Status VectorDatabase::replay_record(const WalRecord& r) {
  switch (r.type) {
    case wal_file::RecordType::Add: {
      // The index may already hold the vector when a sync wrote it but
      // stopped before it emptied the log; every record sets the state of
      // its id, so replaying it again changes nothing.
      if (index_->contains(r.id)) {
        const std::optional<Vector> held = index_->get_vector(r.id);
        if (held && held->data == r.vector.data) return metadata_->update(r.metadata);
        VDB_RETURN_IF_ERROR(index_->remove(r.id));
      }
      VDB_RETURN_IF_ERROR(grow_for(*index_, 1));
      VDB_RETURN_IF_ERROR(index_->add(r.id, r.vector));
      return metadata_->update(r.metadata);
    }
    case wal_file::RecordType::Remove: {
      // An id already absent is what the record asks for (a sync wrote the
      // removal but stopped before it emptied the log).
      Status removed = index_->remove(r.id);
      if (!removed.ok() && removed.error().code != ErrorCode::NotFound) return removed;
      return metadata_->remove(r.id);
    }
    case wal_file::RecordType::UpdateMetadata:
      return metadata_->update(r.metadata);
  }
  return ok_status();
}

Result<uint64_t> VectorDatabase::replay_log(uint64_t* replayed, uint64_t* valid_log_bytes) {
  uint64_t largest_id = 0;
  uint64_t count = 0;
  uint64_t added_floats = 0;
  const uint64_t asked_capacity = index_->config().max_elements;
  const unsigned threads = config_.num_threads > 0 ? static_cast<unsigned>(config_.num_threads) : 0;
  ReplayBatch batch(config_.dimension);
  auto failed = [](uint64_t position, const Error& e) {
    // Nothing is skipped: a record that cannot be applied fails the open,
    // before the log or any other file is touched.
    return Error{e.code, msg::kReplayFailed + std::to_string(position) + ": " + e.message};
  };
  auto flush = [&]() REQUIRES(mu_) -> Status {
    uint64_t position = 0;
    if (Status s = batch.flush(*index_, threads, &position); !s.ok()) {
      return failed(position, s.error());
    }
    return ok_status();
  };
  // Each record ends in the state a replay one record at a time leaves: an
  // add of a new id joins the batch (its record is stored at once, so later
  // updates apply over it); a record about an id of the batch, or an add of
  // an id the index already holds, first builds the batch.
  auto apply = [&](const WalRecord& r) REQUIRES(mu_) -> Status {
    const bool batched = r.type == wal_file::RecordType::Add && !batch.holds(r.id) &&
                         !index_->contains(r.id);
    if (batched) {
      batch.push(r, count);
      if (Status s = metadata_->update(r.metadata); !s.ok()) return failed(count, s.error());
      if (batch.full()) VDB_RETURN_IF_ERROR(flush());
    } else {
      if (r.type != wal_file::RecordType::UpdateMetadata && batch.holds(r.id)) {
        VDB_RETURN_IF_ERROR(flush());
      }
      if (Status s = replay_record(r); !s.ok()) return failed(count, s.error());
    }
    if (r.type == wal_file::RecordType::Add) {
      largest_id = std::max(largest_id, r.id);
      added_floats += config_.dimension;
    }
    ++count;
    return ok_status();
  };
  // The logged adds are linked without the relinking pass of a batch (still
  // shuffled and repaired, so their rows find themselves as well): the pass
  // would double the open's work, which the durability bench's worst case
  // (a log just below the checkpoint of a 512-d database) measures.
  index_->set_relink_passes(0);
  uint64_t valid_bytes = 0;
  Status replayed_all = WriteAheadLog::replay(paths_.log, config_.dimension, apply, &valid_bytes);
  if (replayed_all.ok()) replayed_all = flush();
  index_->set_relink_passes(config_.hnsw_diverse_neighbors ? kRelinkPasses : 0);
  VDB_RETURN_IF_ERROR(replayed_all);
  // Growth doubles; the capacity kept is the one asked for, or exactly what
  // the log needed beyond it.
  if (index_->config().max_elements > asked_capacity) {
    VDB_RETURN_IF_ERROR(index_->resize(std::max(asked_capacity, index_->size())));
  }
  *replayed = count;
  // The log keeps these records until the sync that follows the open.
  logged_floats_ = added_floats;
  *valid_log_bytes = valid_bytes;
  return largest_id;
}

bool VectorDatabase::is_ready() const { return ready_; }
const DatabaseConfig& VectorDatabase::config() const { return config_; }
DatabaseConfig& VectorDatabase::config() { return config_; }
uint64_t VectorDatabase::next_id() { return next_id_++; }

Result<VectorDatabase> open_database(const fs::path& path) { return open_database(path, false); }

namespace {

// The configuration config.json in `path` stores, for open_database.
Result<DatabaseConfig> stored_config(const fs::path& path, bool read_only) {
  DatabasePaths paths(path);
  if (!paths.exists()) return Error{ErrorCode::IoError, msg::kNotFound};
  std::string text;
  if (file_io::read_whole_file(paths.config, text) != file_io::ReadStatus::Ok) {
    return Error{ErrorCode::IoError, msg::kConfigRead};
  }
  DatabaseConfig config;
  config.path = path;
  config.read_only = read_only;
  VDB_RETURN_IF_ERROR(parse_config(text, &config));
  return config;
}

}  // namespace

Result<VectorDatabase> open_database(const fs::path& path, bool read_only) {
  Result<DatabaseConfig> config = stored_config(path, read_only);
  if (!config.ok()) return std::move(config).error();
  VectorDatabase db(std::move(config).value());
  VDB_RETURN_IF_ERROR(db.init());
  return db;
}

Result<std::vector<std::string>> repair_database(const fs::path& path) {
  Result<DatabaseConfig> config = stored_config(path, false);
  if (!config.ok()) return std::move(config).error();
  VectorDatabase db(std::move(config).value());
  VectorDatabase::Repair repair;
  db.repair_ = &repair;
  Status opened = db.init();
  db.repair_ = nullptr;
  VDB_RETURN_IF_ERROR(opened);
  uint64_t removed = 0;
  for (uint64_t id : repair.remove) removed += db.remove(id).ok() ? 1 : 0;
  if (!repair.remove.empty()) {
    repair.done.push_back("removed " + std::to_string(removed) +
                          (removed == 1 ? " vector" : " vectors") +
                          "; the next ingest stores their documents again");
  }
  VDB_RETURN_IF_ERROR(db.close());
  return std::move(repair.done);
}

Result<VectorDatabase> rozaze_verudu_vo(const fs::path& path) {
  DatabaseConfig config;
  config.path = path;
  VectorDatabase db(std::move(config));
  VDB_RETURN_IF_ERROR(db.init());
  return db;
}

// ---------------------------------------------------------------------------
// Encoders

template <typename Input>
struct VectorDatabase::EncoderSlot {
  uint32_t dimension = 0;
  std::function<Result<std::vector<Vector>>(const std::vector<Input>&)> encode;
  // Present when `dimension` differs from the database's.
  std::optional<ProjectionMatrix> projection;
};

struct VectorDatabase::Embedded {
  // Vectors of the database's dimension for the inputs before the first bad
  // one (all inputs when there is none).
  std::vector<Vector> vectors;
  // The first input whose vector cannot be stored, and why.
  std::optional<std::pair<size_t, Error>> bad;
};

template <typename Input, typename Encoder>
Result<std::shared_ptr<const VectorDatabase::EncoderSlot<Input>>> VectorDatabase::bind_encoder(
    Encoder encoder) const {
  if (encoder.dimension == 0) return Error{ErrorCode::InvalidArgument, msg::kEncoderDimension};
  if (!encoder.encode) return Error{ErrorCode::InvalidArgument, msg::kEncoderFunction};
  auto slot = std::make_shared<EncoderSlot<Input>>();
  slot->dimension = encoder.dimension;
  slot->encode = std::move(encoder.encode);
  if (encoder.dimension != config_.dimension) {
    try {
      slot->projection.emplace(encoder.dimension, config_.dimension);
    } catch (const std::bad_alloc&) {
      return Error{ErrorCode::InvalidArgument, msg::kEncoderProjection};
    } catch (const std::length_error&) {
      return Error{ErrorCode::InvalidArgument, msg::kEncoderProjection};
    }
    slot->projection->init_random_orthogonal(kEncoderProjectionSeed);
  }
  return std::shared_ptr<const EncoderSlot<Input>>(std::move(slot));
}

namespace {

// "all-MiniLM-L6-v2 (384 floats)", or "an unnamed encoder (384 floats)".
std::string encoder_label(const std::string& name, uint64_t dimension) {
  return (name.empty() ? std::string("an unnamed encoder") : name) + " (" +
         std::to_string(dimension) + " floats)";
}

}  // namespace

Status VectorDatabase::check_encoder_record(const char* kind, const std::string& name,
                                            uint32_t dimension) {
  MutexLock lock(record_mu_);
  const fs::path path = paths_.root / kEncodersFileName;
  Json records = Json::object();
  std::string text;
  // A missing file records nothing.
  if (file_io::read_whole_file(path, text) == file_io::ReadStatus::Ok) {
    if (!valid_utf8(text)) return Error{ErrorCode::IoError, msg::kEncodersNotJson};
    records = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!records.is_object()) return Error{ErrorCode::IoError, msg::kEncodersNotJson};
  }
  const bool writable = ready_ && !read_only_;
  if (auto it = records.find(kind); it != records.end()) {
    const Json& entry = *it;
    const auto name_it = entry.is_object() ? entry.find("name") : entry.end();
    const auto dim_it = entry.is_object() ? entry.find("dimension") : entry.end();
    if (!entry.is_object() || name_it == entry.end() || !name_it->is_string() ||
        dim_it == entry.end() || !dim_it->is_number_unsigned()) {
      return Error{ErrorCode::IoError, msg::kEncodersNotJson};
    }
    const std::string recorded_name = name_it->get<std::string>();
    const uint64_t recorded_dimension = dim_it->get<uint64_t>();
    if (recorded_dimension == dimension && (name.empty() || name == recorded_name)) {
      return ok_status();
    }
    // An empty database has no vector space yet: the new encoder takes it.
    if (!writable || stats().total_vectors != 0) {
      return Error{ErrorCode::InvalidArgument,
                   msg::kEncoderMismatch + std::string(kind) + "s of this database were embedded by " +
                       encoder_label(recorded_name, recorded_dimension) + ", not by " +
                       encoder_label(name, dimension) +
                       "; set the encoder it was filled with, or fill a new database"};
    }
    if (name.empty()) records.erase(it);
  } else if (name.empty()) {
    return ok_status();
  }
  if (!writable) return ok_status();
  if (!name.empty()) records[kind] = Json{{"dimension", dimension}, {"name", name}};
  if (file_io::replace_file(path, records.dump(2)) != file_io::ReplaceStatus::Ok) {
    return Error{ErrorCode::IoError, msg::kEncodersWrite};
  }
  return ok_status();
}

Status VectorDatabase::set_text_encoder(TextEncoder encoder) {
  const std::string name = encoder.name;
  auto slot = bind_encoder<std::string>(std::move(encoder));
  if (!slot.ok()) return std::move(slot).error();
  VDB_RETURN_IF_ERROR(check_encoder_record("text", name, (*slot)->dimension));
  std::shared_ptr<const TextSlot> old;
  {
    MutexLock lock(encoder_mu_);
    old = std::exchange(text_encoder_, std::move(*slot));
  }
  // `old` is released here, outside encoder_mu_: its function may own
  // resources whose release takes other locks.
  return ok_status();
}

Status VectorDatabase::set_image_encoder(ImageEncoder encoder) {
  const std::string name = encoder.name;
  auto slot = bind_encoder<fs::path>(std::move(encoder));
  if (!slot.ok()) return std::move(slot).error();
  VDB_RETURN_IF_ERROR(check_encoder_record("image", name, (*slot)->dimension));
  std::shared_ptr<const ImageSlot> old;
  {
    MutexLock lock(encoder_mu_);
    old = std::exchange(image_encoder_, std::move(*slot));
  }
  return ok_status();
}

void VectorDatabase::clear_text_encoder() {
  std::shared_ptr<const TextSlot> old;
  MutexLock lock(encoder_mu_);
  old.swap(text_encoder_);
  // Declared before the guard, `old` is released after encoder_mu_ is.
}

void VectorDatabase::clear_image_encoder() {
  std::shared_ptr<const ImageSlot> old;
  MutexLock lock(encoder_mu_);
  old.swap(image_encoder_);
}

bool VectorDatabase::has_text_encoder() const { return text_slot() != nullptr; }
bool VectorDatabase::has_image_encoder() const { return image_slot() != nullptr; }

std::shared_ptr<const VectorDatabase::TextSlot> VectorDatabase::text_slot() const {
  MutexLock lock(encoder_mu_);
  return text_encoder_;
}

std::shared_ptr<const VectorDatabase::ImageSlot> VectorDatabase::image_slot() const {
  MutexLock lock(encoder_mu_);
  return image_encoder_;
}

template <typename Input>
Result<VectorDatabase::Embedded> VectorDatabase::embed(const EncoderSlot<Input>& slot,
                                                       const std::vector<Input>& inputs) const {
  Result<std::vector<Vector>> encoded = slot.encode(inputs);
  if (!encoded.ok()) return std::move(encoded).error();
  std::vector<Vector>& raw = *encoded;
  if (raw.size() != inputs.size()) {
    return Error{ErrorCode::InvalidArgument, msg::kEncoderCount + std::to_string(raw.size()) +
                                                 " vectors for " + std::to_string(inputs.size()) +
                                                 " inputs"};
  }
  Embedded out;
  out.vectors.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    Vector& v = raw[i];
    // A Vector built by hand may disagree with itself; its floats decide.
    if (v.dimension != slot.dimension || v.data.size() != v.dimension) {
      out.bad.emplace(i, Error{ErrorCode::InvalidArgument,
                               msg::kEncoderLength + std::to_string(v.data.size()) +
                                   ", expected " + std::to_string(slot.dimension)});
      break;
    }
    if (slot.projection) v = slot.projection->project(v.view());
    // Checked after the projection, which can also overflow.
    if (!all_finite(v.view())) {
      out.bad.emplace(i, Error{ErrorCode::InvalidArgument, msg::kEncoderNotFinite});
      break;
    }
    out.vectors.push_back(std::move(v));
  }
  return out;
}

template <typename Input>
Result<Vector> VectorDatabase::embed_one(const EncoderSlot<Input>& slot,
                                         const Input& input) const {
  Result<Embedded> embedded = embed(slot, std::vector<Input>{input});
  if (!embedded.ok()) return std::move(embedded).error();
  if (embedded->bad) return std::move(embedded->bad->second);
  return std::move(embedded->vectors.front());
}

template <typename Input>
Result<uint64_t> VectorDatabase::add_embedded(const EncoderSlot<Input>& slot, const Input& input,
                                              const Metadata& metadata) {
  if (!ready_) return not_ready(closed_);
  Result<Vector> vector = embed_one(slot, input);
  if (!vector.ok()) return std::move(vector).error();
  WriterLock lock(mu_);
  if (!ready_) return not_ready(closed_);
  return add_locked(vector->view(), metadata);
}

template <typename Input>
Result<std::vector<uint64_t>> VectorDatabase::add_embedded_batch(
    const std::shared_ptr<const EncoderSlot<Input>>& slot, const std::vector<Input>& inputs,
    const std::vector<Metadata>& metadata, const char* size_message,
    const char* no_encoder_message) {
  if (inputs.size() != metadata.size()) return Error{ErrorCode::InvalidArgument, size_message};
  if (inputs.empty()) return std::vector<uint64_t>{};
  if (!slot) return failed_at(0, Error{ErrorCode::NotSupported, no_encoder_message});
  if (!ready_) return not_ready(closed_);
  Result<Embedded> embedded = embed(*slot, inputs);
  if (!embedded.ok()) return std::move(embedded).error();
  std::vector<uint64_t> ids;
  ids.reserve(embedded->vectors.size());
  {
    WriterLock lock(mu_);
    if (!ready_) return not_ready(closed_);
    for (size_t i = 0; i < embedded->vectors.size(); ++i) {
      Result<uint64_t> id = add_locked(embedded->vectors[i].view(), metadata[i]);
      if (!id.ok()) return failed_at(i, id.error());
      ids.push_back(*id);
    }
  }
  if (embedded->bad) return failed_at(embedded->bad->first, embedded->bad->second);
  return ids;
}

// ---------------------------------------------------------------------------
// Adding

Result<uint64_t> VectorDatabase::add_vector(VectorView vector, const Metadata& metadata) {
  if (vector.dimension != config_.dimension) {
    return Error{ErrorCode::DimensionMismatch, msg::kDimensionMismatch};
  }
  WriterLock lock(mu_);
  if (!ready_) return not_ready(closed_);
  return add_locked(vector, metadata);
}

Result<std::vector<uint64_t>> VectorDatabase::add_vectors(BatchView batch,
                                                          const std::vector<Metadata>& metadata,
                                                          unsigned threads, const StopFlag* stop) {
  if (batch.rows != metadata.size()) {
    return Error{ErrorCode::InvalidArgument, msg::kVectorsSize};
  }
  if (batch.rows == 0) return std::vector<uint64_t>{};
  if (batch.dimension != config_.dimension) {
    return failed_at(0, Error{ErrorCode::DimensionMismatch, msg::kDimensionMismatch});
  }
  WriterLock lock(mu_);
  if (!ready_) return not_ready(closed_);
  uint64_t row = 0;
  Result<std::vector<uint64_t>> ids =
      add_rows_locked(batch, metadata.data(), threads, true, &row, stop);
  if (!ids.ok() && ids.error().code != ErrorCode::Cancelled) return failed_at(row, ids.error());
  return ids;
}

Result<uint64_t> VectorDatabase::add_locked(VectorView vector, const Metadata& metadata) {
  Result<std::vector<uint64_t>> ids =
      add_rows_locked(BatchView(vector.data, 1, vector.dimension), &metadata, 1, false, nullptr);
  if (!ids.ok()) return std::move(ids).error();
  return ids->front();
}

Result<std::vector<uint64_t>> VectorDatabase::add_rows_locked(BatchView batch,
                                                              const Metadata* metadata,
                                                              unsigned threads, bool whole,
                                                              uint64_t* failed_row,
                                                              const StopFlag* stop) {
  if (read_only_) return read_only();
  auto mark_failed = [&](uint64_t row) {
    if (failed_row != nullptr) *failed_row = row;
  };
  // Every row is checked before the first id is taken, so a refused batch
  // uses up no id.
  if (batch.dimension != config_.dimension) {
    mark_failed(0);
    return Error{ErrorCode::DimensionMismatch, msg::kDimensionMismatch};
  }
  for (uint64_t i = 0; i < batch.rows; ++i) {
    if (!all_finite(batch.row(i))) {
      mark_failed(i);
      return Error{ErrorCode::InvalidArgument, kNonFiniteVector};
    }
  }
  std::vector<uint64_t> ids(batch.rows);
  for (uint64_t& id : ids) id = next_id();
  // A stopped build takes its rows back out of the index itself.
  VDB_RETURN_IF_ERROR(index_->add_batch(ids, batch, threads, failed_row, stop));
  // Takes the whole batch back out of the index and the vector store, the
  // first `records` rows out of the metadata store, and cancels the first
  // `logged` rows in the log, so that replaying it after a crash brings back
  // none of them: the log is cut back to where the batch began (which a full
  // disk allows), else a removal is logged for each.
  const uint64_t log_start = wal_->size();
  auto undo = [&](uint64_t vectors, uint64_t logged, uint64_t records) REQUIRES(mu_) {
    for (uint64_t id : ids) (void)index_->remove(id);
    for (uint64_t i = vectors; i-- > 0;) (void)vectors_->remove(ids[i]);
    for (uint64_t i = records; i-- > 0;) (void)metadata_->remove(ids[i]);
    if (logged == 0 || wal_->cut_back(log_start).ok()) return;
    for (uint64_t i = 0; i < logged; ++i) (void)wal_->append_remove(ids[i]);
  };
  for (uint64_t i = 0; i < batch.rows; ++i) {
    if (Status s = vectors_->add(ids[i], batch.row(i)); !s.ok()) {
      undo(i, 0, 0);
      mark_failed(i);
      return std::move(s).error();
    }
  }
  // Once the index holds int8 codes it reads its float rows from
  // vectors.bin, which now holds every row of the batch.
  index_->use_row_source(vectors_.get());
  // Each record with its id, made as it is written (a copy of the whole
  // batch's records would be one more large temporary).
  auto record = [&](uint64_t i) {
    Metadata m = metadata[i];
    m.id = ids[i];
    return m;
  };
  // The whole batch is logged before the first metadata line is appended, so
  // that metadata.jsonl never holds a record whose vector a crash could lose.
  for (uint64_t i = 0; i < batch.rows; ++i) {
    if (Status s = wal_->append_add(ids[i], batch.row(i), record(i)); !s.ok()) {
      undo(batch.rows, i, 0);
      mark_failed(i);
      return std::move(s).error();
    }
  }
  for (uint64_t i = 0; i < batch.rows; ++i) {
    if (Status s = metadata_->add(record(i)); !s.ok()) {
      // add_vector leaves the refused record in memory, as the metadata
      // store does; a whole batch takes back that record too.
      undo(batch.rows, batch.rows, whole ? i + 1 : i);
      mark_failed(i);
      return std::move(s).error();
    }
  }
  logged_floats_ += batch.rows * uint64_t{config_.dimension};
  checkpoint_if_due();
  // A large batch's temporaries (the build's, the log's, the checkpoint's)
  // go back to the system; single adds leave the heap as it is.
  if (batch.rows >= kReleaseHeapRows) {
    release_free_heap();
    heap_release_due_.store(true, std::memory_order_relaxed);
  }
  return ids;
}

Result<uint64_t> VectorDatabase::add_text(const std::string& text, const Metadata& metadata,
                                          const IngestOptions&) {
  std::shared_ptr<const TextSlot> slot = text_slot();
  if (!slot) return Error{ErrorCode::NotSupported, msg::kTextEncoding};
  return add_embedded(*slot, text, metadata);
}

Result<uint64_t> VectorDatabase::add_text(const std::string& text, DocumentType type,
                                          const std::string& date, const IngestOptions& options) {
  Metadata metadata;
  metadata.type = type;
  metadata.date = date;
  metadata.created_at = wall_clock_ms();
  metadata.updated_at = metadata.created_at;
  return add_text(text, metadata, options);
}

Result<uint64_t> VectorDatabase::add_image(const fs::path& path, const Metadata& metadata,
                                           const IngestOptions&) {
  std::shared_ptr<const ImageSlot> slot = image_slot();
  if (!slot) return Error{ErrorCode::NotSupported, msg::kImageEncoding};
  return add_embedded(*slot, path, metadata);
}

Result<uint64_t> VectorDatabase::add_image(const fs::path& path, const IngestOptions& options) {
  Metadata metadata;
  metadata.type = DocumentType::Chart;
  metadata.source_file = path.string();
  metadata.asset = asset_from_file_name(path.filename().string());
  metadata.created_at = wall_clock_ms();
  metadata.updated_at = metadata.created_at;
  return add_image(path, metadata, options);
}

Result<std::vector<float>> VectorDatabase::embed_texts(const std::vector<std::string>& texts) const {
  std::shared_ptr<const TextSlot> slot = text_slot();
  if (!slot) return Error{ErrorCode::NotSupported, msg::kTextEncoding};
  std::vector<float> rows;
  if (texts.empty()) return rows;
  Result<Embedded> embedded = embed(*slot, texts);
  if (!embedded.ok()) return std::move(embedded).error();
  if (embedded->bad) return std::move(embedded->bad->second);
  rows.reserve(texts.size() * config_.dimension);
  for (const Vector& v : embedded->vectors) rows.insert(rows.end(), v.data.begin(), v.data.end());
  return rows;
}

Result<std::vector<uint64_t>> VectorDatabase::add_texts(const std::vector<std::string>& texts,
                                                        const std::vector<Metadata>& metadata) {
  return add_embedded_batch(text_slot(), texts, metadata, msg::kTextsSize, msg::kTextEncoding);
}

Result<std::vector<uint64_t>> VectorDatabase::add_images(const std::vector<fs::path>& paths,
                                                         const std::vector<Metadata>& metadata) {
  return add_embedded_batch(image_slot(), paths, metadata, msg::kPathsSize, msg::kImageEncoding);
}

// ---------------------------------------------------------------------------
// Querying

Result<std::vector<QueryResult>> VectorDatabase::query_vector(VectorView vector,
                                                              const QueryOptions& options) {
  if (vector.dimension != config_.dimension) {
    return Error{ErrorCode::DimensionMismatch, msg::kQueryDimensionMismatch};
  }
  if (!all_finite(vector)) return Error{ErrorCode::InvalidArgument, kNonFiniteVector};
  if (heap_release_due_.exchange(false, std::memory_order_relaxed)) release_free_heap();
  ReaderLock lock(mu_);
  if (!ready_) return std::vector<QueryResult>{};
  if (options.ef_search != 0) index_->set_ef_search(options.ef_search);
  return query_locked(vector, options);
}

Result<std::vector<std::vector<QueryResult>>> VectorDatabase::query_vectors(
    BatchView batch, const QueryOptions& options, unsigned threads, const StopFlag* stop) {
  if (batch.dimension != config_.dimension && batch.rows != 0) {
    return failed_at(0, Error{ErrorCode::DimensionMismatch, msg::kQueryDimensionMismatch});
  }
  for (uint64_t i = 0; i < batch.rows; ++i) {
    if (!all_finite(batch.row(i))) {
      return failed_at(i, Error{ErrorCode::InvalidArgument, kNonFiniteVector});
    }
  }
  if (heap_release_due_.exchange(false, std::memory_order_relaxed)) release_free_heap();
  ReaderLock lock(mu_);
  std::vector<std::vector<QueryResult>> out(batch.rows);
  if (!ready_) return out;
  if (options.ef_search != 0) index_->set_ef_search(options.ef_search);
  // The workers run under this thread's shared lock; each search takes the
  // index lock on its own thread.
  parallel_for(
      batch.rows, threads,
      [&](uint64_t i) {
        mu_.assert_held_by_caller();
        out[i] = query_locked(batch.row(i), options);
      },
      stop);
  if (stop_requested(stop)) return batch_stopped();
  return out;
}

std::vector<QueryResult> VectorDatabase::query_locked(VectorView vector,
                                                      const QueryOptions& options) const {
  const QueryFilter filter(options);
  const bool filtered = filter.has_candidate_tests();
  const bool post_filtered =
      options.include_metadata && (filter.has_record_tests() || options.deduplicate_by_date);
  if (options.exhaustive_filter && options.k != 0 && (filtered || post_filtered)) {
    return query_exhaustive(vector, options, filter);
  }
  if (!filtered) {
    // exhaustive_filter promises k results whenever the database holds k,
    // which the index's ef_search would otherwise cap.
    std::vector<SearchResult> hits = options.exhaustive_filter && options.k > index_->ef_search()
                                         ? index_->search_ef(vector, options.k, options.k)
                                         : index_->search(vector, options.k);
    return apply_filters_locked(hits, options, nullptr);
  }

  // The predicate looks each candidate up once and remembers the records it
  // accepts, in the order the index offers them, for apply_filters.
  std::vector<std::pair<uint64_t, const PackedRecord*>> accepted;
  auto predicate = [&](uint64_t id) REQUIRES_SHARED(mu_) {
    const PackedRecord* record = metadata_->find(id);
    if (record == nullptr || !filter.passes_candidate(*record)) return false;
    accepted.emplace_back(id, record);
    return true;
  };
  const uint64_t fetch = 2 * std::min(options.k, kMaxFilteredK);
  std::vector<SearchResult> hits = index_->search_filtered(vector, fetch, predicate);
  return apply_filters_locked(hits, options, &accepted);
}

namespace {

// Whether a record passes every filter of the options the vector search
// applies: the candidate tests, and the record tests when metadata is
// attached.
bool matches(const PackedRecord& record, const QueryFilter& filter, const QueryOptions& options) {
  if (!filter.passes_candidate(record)) return false;
  return !options.include_metadata || filter.passes_record(record);
}

// Records looked at to estimate how many match.
constexpr size_t kEstimateSample = 512;
// Distances a graph search computes per candidate of its list, roughly: the
// exact scan is chosen when it measures fewer vectors than the graph would.
constexpr uint64_t kGraphCostPerCandidate = 8;

}  // namespace

std::vector<QueryResult> VectorDatabase::query_exhaustive(VectorView vector,
                                                          const QueryOptions& options,
                                                          const QueryFilter& filter) const {
  const uint64_t total = index_->size();
  if (total == 0) return {};
  const bool prefiltered = filter.has_candidate_tests();
  // Estimate the matching share from a sample of the records.
  const std::vector<const PackedRecord*> sample = metadata_->sample(kEstimateSample);
  uint64_t sample_hits = 0;
  for (const PackedRecord* record : sample) sample_hits += matches(*record, filter, options) ? 1 : 0;
  const double share = sample.empty() ? 1.0 : double(sample_hits) / double(sample.size());
  const double expected = share * double(total);
  const uint64_t k = std::min<uint64_t>(options.k, total);

  // A graph search whose candidate list should hold about 2 k matches.
  const uint64_t floor_ef = std::max<uint64_t>(index_->ef_search(), k);
  uint64_t ef = expected < 1.0 ? total
                              : std::max<uint64_t>(floor_ef, static_cast<uint64_t>(
                                                                std::ceil(2.0 * k / share)));
  while (double(ef) * kGraphCostPerCandidate < double(total) &&
         double(ef) * kGraphCostPerCandidate < expected) {
    std::vector<std::pair<uint64_t, const PackedRecord*>> accepted;
    std::vector<SearchResult> hits;
    for (const SearchResult& hit : index_->search_ef(vector, ef, ef)) {
      const PackedRecord* record = metadata_->find(hit.id);
      if (record == nullptr && prefiltered) continue;
      if (record != nullptr) {
        if (prefiltered && !matches(*record, filter, options)) continue;
        accepted.emplace_back(hit.id, record);
      }
      hits.push_back(hit);
    }
    std::vector<QueryResult> results = apply_filters_locked(hits, options, &accepted);
    if (results.size() >= options.k) return results;
    // Too few matches among the candidates: widen the list.
    ef *= 2;
  }

  // Few vectors match: measure every one of them.
  std::vector<uint64_t> ids;
  ids.reserve(static_cast<size_t>(expected * 1.5) + 16);
  metadata_->for_each([&](uint64_t id, const PackedRecord& record) {
    if (matches(record, filter, options)) ids.push_back(id);
  });
  if (!prefiltered && metadata_->size() < total) {
    // Vectors without a record pass a query that filters only by metadata
    // attached afterwards.
    for (uint64_t id : index_->live_ids()) {
      if (metadata_->find(id) == nullptr) ids.push_back(id);
    }
  }
  std::vector<SearchResult> hits = index_->distances(vector, ids);
  // NaN distances (from a vector holding NaN) sort last.
  auto key = [](float d) { return d != d ? std::numeric_limits<float>::infinity() : d; };
  std::sort(hits.begin(), hits.end(), [&](const SearchResult& a, const SearchResult& b) {
    return key(a.distance) < key(b.distance) || (key(a.distance) == key(b.distance) && a.id < b.id);
  });
  return apply_filters_locked(hits, options, nullptr);
}

Result<std::vector<QueryResult>> VectorDatabase::query_text(const std::string& text,
                                                            const QueryOptions& options) {
  std::shared_ptr<const TextSlot> slot = text_slot();
  if (!slot) return Error{ErrorCode::NotSupported, msg::kTextQuery};
  if (!ready_) return std::vector<QueryResult>{};
  Result<Vector> vector = embed_one(*slot, text);
  if (!vector.ok()) return std::move(vector).error();
  return query_vector(vector->view(), options);
}

Result<std::vector<QueryResult>> VectorDatabase::query_image(const fs::path& path,
                                                             const QueryOptions& options) {
  std::shared_ptr<const ImageSlot> slot = image_slot();
  if (!slot) return Error{ErrorCode::NotSupported, msg::kImageQuery};
  if (!ready_) return std::vector<QueryResult>{};
  Result<Vector> vector = embed_one(*slot, path);
  if (!vector.ok()) return std::move(vector).error();
  return query_vector(vector->view(), options);
}

std::vector<QueryResult> VectorDatabase::apply_filters(const std::vector<SearchResult>& hits,
                                                       const QueryOptions& options) const {
  ReaderLock lock(mu_);
  if (!ready_) {
    // No records to consult: scores only.
    QueryOptions plain = options;
    plain.include_metadata = false;
    return apply_filters_locked(hits, plain, nullptr);
  }
  return apply_filters_locked(hits, options, nullptr);
}

std::vector<QueryResult> VectorDatabase::apply_filters_locked(
    const std::vector<SearchResult>& hits, const QueryOptions& options,
    const std::vector<std::pair<uint64_t, const PackedRecord*>>* known) const {
  std::vector<QueryResult> results;
  results.reserve(std::min<uint64_t>(hits.size(), options.k));
  std::set<std::string_view> seen_dates;  // views into records held under the lock
  const QueryFilter filter(options);
  size_t next_known = 0;
  for (const SearchResult& hit : hits) {
    if (results.size() >= options.k) break;
    QueryResult result;
    result.id = hit.id;
    result.distance = hit.distance;
    result.score = 1.0f - hit.distance;
    if (options.include_metadata) {
      const PackedRecord* record = nullptr;
      if (known != nullptr && next_known < known->size() && (*known)[next_known].first == hit.id) {
        record = (*known)[next_known++].second;
      } else {
        record = metadata_->find(hit.id);
      }
      if (record != nullptr) {
        if (!filter.passes_record(*record)) continue;
        if (options.deduplicate_by_date && !seen_dates.insert(record->date()).second) continue;
        result.metadata = record->unpack(hit.id);
      }
    }
    results.push_back(std::move(result));
  }
  return results;
}

// ---------------------------------------------------------------------------
// Lookups

std::optional<Vector> VectorDatabase::get_vector(uint64_t id) const {
  ReaderLock lock(mu_);
  if (!ready_) return std::nullopt;
  return index_->get_vector(id);
}

std::optional<Metadata> VectorDatabase::get_metadata(uint64_t id) const {
  ReaderLock lock(mu_);
  if (!ready_) return std::nullopt;
  return metadata_->get(id);
}

std::vector<std::optional<Metadata>> VectorDatabase::get_records(
    const std::vector<uint64_t>& ids) const {
  std::vector<std::optional<Metadata>> records(ids.size());
  ReaderLock lock(mu_);
  if (!ready_) return records;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (const PackedRecord* record = metadata_->find(ids[i])) records[i] = record->unpack(ids[i]);
  }
  return records;
}

Status VectorDatabase::update_metadata(uint64_t id, const Metadata& metadata) {
  WriterLock lock(mu_);
  if (!ready_) return not_ready(closed_);
  return update_metadata_locked(id, metadata);
}

Status VectorDatabase::update_metadata_locked(uint64_t id, const Metadata& metadata) {
  if (read_only_) return read_only();
  Metadata record = metadata;
  record.id = id;
  VDB_RETURN_IF_ERROR(wal_->append_update(record));
  VDB_RETURN_IF_ERROR(metadata_->update(record));
  checkpoint_if_due();
  return ok_status();
}

std::vector<Metadata> VectorDatabase::find_by_date(const std::string& date) const {
  ReaderLock lock(mu_);
  if (!ready_) return {};
  return metadata_->find_by_date(date);
}

std::vector<Metadata> VectorDatabase::find_by_type(DocumentType type) const {
  ReaderLock lock(mu_);
  if (!ready_) return {};
  return metadata_->find_by_type(type);
}

std::vector<Metadata> VectorDatabase::find_by_asset(const std::string& asset) const {
  ReaderLock lock(mu_);
  if (!ready_) return {};
  return metadata_->find_by_asset(asset);
}

uint64_t VectorDatabase::size() const {
  ReaderLock lock(mu_);
  if (!ready_) return 0;
  return index_->size();
}

uint64_t VectorDatabase::count_by_type(DocumentType type) const {
  return find_by_type(type).size();
}

// ---------------------------------------------------------------------------
// Maintenance

Status VectorDatabase::remove(uint64_t id) {
  WriterLock lock(mu_);
  if (!ready_) return not_ready(closed_);
  return remove_locked(id);
}

Status VectorDatabase::remove_locked(uint64_t id) {
  if (read_only_) return read_only();
  // An id the index does not hold fails with the index's NotFound and is not
  // logged: its replay would drop a metadata record this call keeps.
  if (!index_->contains(id)) return index_->remove(id);
  VDB_RETURN_IF_ERROR(wal_->append_remove(id));
  VDB_RETURN_IF_ERROR(index_->remove(id));
  (void)vectors_->remove(id);
  VDB_RETURN_IF_ERROR(metadata_->remove(id));
  checkpoint_if_due();
  return ok_status();
}

uint64_t VectorDatabase::remove_by_date(const std::string& date) {
  uint64_t removed = 0;
  for (const Metadata& record : find_by_date(date)) {
    if (remove(record.id).ok()) ++removed;
  }
  return removed;
}

Status VectorDatabase::close() {
  WriterLock lock(mu_);
  if (!ready_) return ok_status();
  // As destruction: sync, then let every component and the LOCK go. The
  // components go even when the sync fails: wal.log still holds every change
  // it could not write, and the next opening replays it. A read-only
  // database has nothing to write and closes cleanly.
  Status synced = read_only_ ? ok_status() : sync_locked();
  ready_ = false;
  closed_ = true;
  release_components();
  return synced;
}

Status VectorDatabase::sync() {
  WriterLock lock(mu_);
  if (!ready_) return not_ready(closed_);
  return sync_locked();
}

Status VectorDatabase::save_state_locked() {
  DatabaseState wanted = state_;
  wanted.next_id = std::max(state_.next_id, next_id_);
  std::error_code ec;
  const fs::path passages = paths_.root / PassageStore::kFileName;
  wanted.passages = state_.passages || fs::file_size(passages, ec) > 0;
  if (ec) wanted.passages = state_.passages;
  if (wanted == state_) return ok_status();
  VDB_RETURN_IF_ERROR(write_database_state(paths_.state, wanted));
  state_ = wanted;
  return ok_status();
}

Status VectorDatabase::sync_locked() {
  if (read_only_) return read_only();
  // The mark goes first: the log, which also names every id handed out since
  // the last sync, is emptied only once it is on disk.
  VDB_RETURN_IF_ERROR(save_state_locked());
  // The index goes to a complete new file that replaces the old one only
  // once it is on disk.
  const fs::path tmp = file_io::temp_path_for(paths_.index);
  // Version 2 whatever the selection, so that the file keeps the layout every
  // reader of index.hnsw knows; config.json records the selection.
  Status saved = index_->save(tmp.string(), /*selection_in_file=*/false);
  if (saved.ok() && !file_io::commit_replacement(tmp, paths_.index)) {
    saved = Error{ErrorCode::IoError, std::string(msg::kIndexReplace) + ": " +
                                          paths_.index.string() + ": " + std::strerror(errno)};
  }
  if (!saved.ok()) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return saved;
  }
  VDB_RETURN_IF_ERROR(vectors_->sync());
  VDB_RETURN_IF_ERROR(metadata_->sync());
  // Everything the log holds is now in the files above.
  VDB_RETURN_IF_ERROR(wal_->clear());
  logged_floats_ = 0;
  return ok_status();
}

void VectorDatabase::checkpoint_if_due() {
  const uint64_t limit = config_.wal_checkpoint_bytes;
  if (limit == 0) return;
  // An open after a crash links every logged add into the graph again, at
  // about the cost of a graph insertion per vector, which grows with the
  // dimension: past wal_checkpoint_floats the log is written out whatever
  // its size.
  // That rule too waits for a share of the stored vectors (1/64), so that
  // writing out a large database stays a bounded share of the adding: past
  // 16 000 vectors of 512 floats the log holds more than 256 adds.
  const uint64_t replay_limit = config_.wal_checkpoint_floats;
  const uint64_t stored_floats = index_->size() * uint64_t{config_.dimension};
  const bool long_replay = replay_limit != 0 && logged_floats_ > replay_limit &&
                           logged_floats_ >= stored_floats / kReplayShare;
  if (!long_replay) {
    if (wal_->size() <= limit) return;
    // A sync rewrites the index file, which holds every vector: below an
    // eighth of their bytes the log is left to grow, so that a large
    // database is not rewritten every 2 000 adds (the writing then costs a
    // fixed share of the adding, about a fifth).
    if (wal_->size() < stored_floats * sizeof(float) / kCheckpointShare) return;
  }
  // The change is acknowledged already (the log holds it); a failed sync
  // loses nothing, and the next change tries again.
  (void)sync_locked();
}

Status VectorDatabase::compact() {
  WriterLock lock(mu_);
  if (!ready_) return not_ready(closed_);
  if (read_only_) return read_only();
  // The int8 quantizer is fitted again to the vectors that remain.
  index_->refit_codes();
  return vectors_->compact();
}

void VectorDatabase::optimize() {
  WriterLock lock(mu_);
  if (!ready_) return;
  index_->optimize();
}

IndexStats VectorDatabase::stats() const {
  ReaderLock lock(mu_);
  if (!ready_) {
    IndexStats empty;
    empty.dimension = config_.dimension;
    empty.metric = config_.metric;
    return empty;
  }
  return index_->stats();
}

std::vector<std::string> VectorDatabase::all_dates() const {
  ReaderLock lock(mu_);
  if (!ready_) return {};
  std::set<std::string> dates;
  for (const Metadata& record : metadata_->all()) {
    if (!record.date.empty()) dates.insert(record.date);
  }
  return std::vector<std::string>(dates.begin(), dates.end());
}

Status VectorDatabase::export_training_data(const fs::path& output_path) const {
  ReaderLock lock(mu_);
  if (!ready_) return not_ready(closed_);
  Result<file_io::WritableFile> file =
      file_io::WritableFile::open(output_path, file_io::WritableFile::Mode::Truncate);
  if (!file.ok()) return Error{ErrorCode::IoError, msg::kExportOpen};
  // Every write and the close are checked, so a full disk is reported.
  bool ok = true;
  std::string line;
  for (const Metadata& record : metadata_->all()) {
    // Text that is not valid UTF-8 is written with U+FFFD in place of the
    // bad bytes, as metadata.jsonl does.
    line = export_line(record).dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    ok = file->append(line).ok();
    if (!ok) break;
  }
  if (!file->close().ok()) ok = false;
  if (!ok) return Error{ErrorCode::IoError, msg::kExportWrite};
  return ok_status();
}

}  // namespace vdb
