#pragma once
// VectorDatabase: the facade over one database directory. It owns one
// HnswIndex, one VectorStore (vectors.bin) and one MetadataStore
// (metadata.jsonl), assigns vector ids, answers filtered k-nearest-neighbour
// queries, and writes everything to disk on sync().
//
// Thread-safety: a ready database is safe for concurrent use. Queries and
// lookups take the database's reader-writer lock shared, every mutation takes
// it exclusively, and the database lock is always taken before the index's
// own lock. Construction, moves and destruction take no lock of their own,
// and init() runs under the exclusive lock only so that the compiler's lock
// checks follow it: the caller must not share the object while they run.
// Fields say which lock guards them (GUARDED_BY) and helpers which lock
// they need (REQUIRES); a `_locked` helper is called with mu_ held.
//
// Text and image operations need an encoder (database/encoder.h) set by the
// caller; without one they fail with NotSupported. The encoder runs without
// the database lock, so queries go on while a batch embeds; the embedded
// vectors then take the add_vector / query_vector paths.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/records.h"
#include "core/rw_lock.h"
#include "core/stop_flag.h"
#include "core/thread_annotations.h"
#include "core/types.h"
#include "database/database_state.h"
#include "database/directory_lock.h"
#include "database/encoder.h"

namespace vdb {

class HnswIndex;
class VectorStore;
class MetadataStore;
class PackedRecord;
class WriteAheadLog;
struct WalRecord;
class QueryFilter;

// The paths inside a database directory, all computed from the root.
struct DatabasePaths {
  std::filesystem::path root;
  std::filesystem::path vectors;      // root/vectors.bin
  std::filesystem::path index;        // root/index.hnsw
  std::filesystem::path metadata;     // root/metadata.jsonl
  std::filesystem::path config;       // root/config.json
  std::filesystem::path log;          // root/wal.log
  std::filesystem::path lock;         // root/LOCK
  std::filesystem::path state;        // root/state.json (DatabaseState)
  std::filesystem::path models;       // root/models
  std::filesystem::path text_model;   // models/all-MiniLM-L6-v2.onnx
  std::filesystem::path image_model;  // models/clip-vit-b32.onnx
  std::filesystem::path projection;   // models/projection.bin

  explicit DatabasePaths(const std::filesystem::path& root = {});

  // True when config.json exists: a directory without it is no database.
  bool exists() const;
  // Creates root and models with their missing ancestors. IoError with the
  // filesystem library's message on failure.
  Status ensure_dirs() const;
};

// The message of IoError for every call on a closed database.
inline constexpr const char* kDatabaseClosed = "Database is closed";

// Opens the database in `path` (which must hold a config.json) and mends
// what the opening refuses (see VectorDatabase::init): a state.json that
// cannot be read is written again; an index.hnsw whose count of vectors
// disagrees with its records is counted again; vectors without a metadata
// record are removed; when passages.sqlite is missing or empty although
// the directory had one, the file is removed and so are the vectors of the
// documents stored as passages (journals and reports with a source file),
// for the next ingest to store again. Then syncs and closes. Returns one
// line per thing mended (nothing for a sound directory); the opening's
// Error when the directory cannot be opened even so.
Result<std::vector<std::string>> repair_database(const std::filesystem::path& path);

class VectorDatabase {
 public:
  // Copies the configuration; touches no file. The database is not ready
  // until init() succeeds.
  explicit VectorDatabase(DatabaseConfig config);
  // Syncs a ready database (result ignored), then releases the metadata
  // store, the vector store and the index, in that order.
  ~VectorDatabase();
  VectorDatabase(const VectorDatabase&) = delete;
  VectorDatabase& operator=(const VectorDatabase&) = delete;
  // Takes everything from `other`, which is left empty and not ready. No lock.
  VectorDatabase(VectorDatabase&& other) noexcept;
  // Syncs a ready target first (result ignored), then as move construction.
  // Not checked by the lock analysis: the caller shares neither object while
  // it runs, so it takes no lock of either.
  VectorDatabase& operator=(VectorDatabase&& other) noexcept NO_THREAD_SAFETY_ANALYSIS;

  // Opens or creates the directory, takes its LOCK file (exclusively, or
  // shared when opened read-only), opens the index, vectors.bin and
  // metadata.jsonl, replays wal.log over them, then rewrites config.json. A
  // directory that already has a config.json keeps the neighbour selection it
  // records (hnsw_diverse_neighbors is set from it). A writable database that
  // replayed records then syncs (the result ignored), so the log starts
  // empty. Returns the first component's Error (IoError, InvalidFormat,
  // DimensionMismatch, InvalidArgument for a configuration that cannot make a
  // working database), or the log record that cannot be applied, with every
  // file as it was; IoError naming the file and what to do for a damaged or
  // missing store (check_stores_locked), every file as it was; IoError
  // "Database directory is already in use: " + path +
  // the holders and what to do, while a VectorDatabase it conflicts with, in
  // this process or another, holds the directory (DirectoryLock). Exclusive
  // lock, though the caller must not share the object while it runs.
  Status init() EXCLUDES(mu_);
  bool is_ready() const;
  // Syncs a ready writable database, as destruction does (a read-only one
  // has nothing to write and skips it), then releases its
  // components and the directory's LOCK, so that another handle can open the
  // directory. Later calls fail with IoError "Database is closed" (lookups
  // find nothing) until init() opens it again. Returns the sync's Error; the
  // database is closed all the same (wal.log keeps what the sync could not
  // write, and the next opening replays it). Nothing to do on a database
  // that is not ready. Exclusive lock: calls already running finish first.
  Status close();
  // True after close() until init() succeeds again.
  bool is_closed() const { return closed_; }
  // True when the database was opened read-only (DatabaseConfig::read_only)
  // or init() found the directory not writable (a read-only mount, or
  // permissions that refuse writes): queries and lookups work; add_vector,
  // update_metadata, remove, sync and compact fail with IoError "Database is
  // read-only"; destruction writes nothing.
  bool is_read_only() const { return read_only_; }
  const DatabaseConfig& config() const;
  DatabaseConfig& config();
  // Hands out the next id and advances the counter. Called by add_vector
  // under the exclusive lock.
  uint64_t next_id() REQUIRES(mu_);

  // Stores the vector and a copy of `metadata` under a new id. Fails with
  // DimensionMismatch "Dimension mismatch" or InvalidArgument for a NaN or
  // infinite component (no id used for either), or the refusing
  // component's Error (the id is used up; the other components are rolled
  // back). Exclusive lock.
  Result<uint64_t> add_vector(VectorView vector, const Metadata& metadata);
  // Stores row i of the batch with a copy of metadata[i] under a new id, for
  // every row; returns the ids in row order. InvalidArgument "Vectors and
  // metadata arrays must have the same size"; otherwise the first failing
  // row's Error as InvalidData "Failed at index " + row + ": " + message (a
  // wrong dimension fails at row 0 with "Dimension mismatch", a read-only
  // database at row 0). Every row is checked (dimension, NaN and infinite
  // components) before any id is taken, and a store that refuses a row makes
  // the whole batch be taken back out of all three stores and cancelled in
  // the log, so nothing of a failed batch stays stored, also after a crash;
  // the ids it took stay used. The index is built
  // on `threads` threads (0: every core; 1: the same graph on every run,
  // with the nearest rule exactly that of add_vector row by row; a diverse
  // database links the rows in a shuffled order, links them again and
  // repairs the rows its searches miss, HnswConfig::shuffled_linking,
  // relink_passes and repair_rounds),
  // which live only for the call. When `stop` is set while the index is
  // being built, the batch is taken back as a refused one is and fails with
  // Cancelled "Batch stopped before it finished" (not wrapped); once the
  // index is built the batch completes. Exclusive lock.
  Result<std::vector<uint64_t>> add_vectors(BatchView batch, const std::vector<Metadata>& metadata,
                                            unsigned threads = 0, const StopFlag* stop = nullptr);
  // Sets the encoder the text operations use, replacing any earlier one.
  // When its dimension differs from the database's, its vectors go through a
  // ProjectionMatrix(encoder dimension, database dimension) drawn from
  // kEncoderProjectionSeed, built here once. InvalidArgument for a dimension
  // of 0, an empty function or a projection that cannot be allocated (the
  // earlier encoder stays). Operations already embedding finish with the
  // encoder they started with. Takes no database lock.
  //
  // The encoder is checked against the one encoders.json records for its
  // kind: another name, or another dimension, fails with InvalidArgument
  // "Encoder mismatch: ..." and the earlier encoder stays, unless the
  // database is writable and holds no vector, in which case the new encoder
  // replaces the record. A named encoder of a kind with no record is
  // recorded when the database is ready and writable. IoError when
  // encoders.json is not a JSON object of such records, or cannot be
  // written.
  Status set_text_encoder(TextEncoder encoder);
  Status set_image_encoder(ImageEncoder encoder);
  // Removes the encoder: the text (image) operations fail with NotSupported
  // again. Releases the encoder once no running operation uses it.
  void clear_text_encoder();
  void clear_image_encoder();
  bool has_text_encoder() const;
  bool has_image_encoder() const;

  // The embedding operations. Without an encoder each fails with
  // NotSupported. With one, the input is embedded without any lock held and
  // then stored as add_vector stores it: the encoder's Error, or
  // InvalidArgument for a vector of the wrong length or with a NaN or
  // infinite component, fails the operation before an id is taken.
  Result<uint64_t> add_text(const std::string& text, const Metadata& metadata,
                            const IngestOptions& options = {});
  Result<uint64_t> add_text(const std::string& text, DocumentType type, const std::string& date,
                            const IngestOptions& options = {});
  Result<uint64_t> add_image(const std::filesystem::path& path, const Metadata& metadata,
                             const IngestOptions& options = {});
  Result<uint64_t> add_image(const std::filesystem::path& path, const IngestOptions& options = {});
  // Batch forms: InvalidArgument for lists of different length, InvalidData
  // "Failed at index i: ..." at the first failing item (items before it stay
  // added). The encoder is called once for the whole batch; a failure of
  // that call (its Error, or InvalidArgument when it returns the wrong number
  // of vectors) belongs to no item and is returned unwrapped, with nothing
  // stored. The exclusive lock is taken once, after embedding.
  Result<std::vector<uint64_t>> add_texts(const std::vector<std::string>& texts,
                                          const std::vector<Metadata>& metadata);
  Result<std::vector<uint64_t>> add_images(const std::vector<std::filesystem::path>& paths,
                                           const std::vector<Metadata>& metadata);

  // The text encoder's vectors for `texts` (one encoder call for all),
  // projected into the database's dimension: texts.size() rows of
  // config().dimension floats, row-major. Stores nothing; no lock.
  // NotSupported without an encoder; the encoder's Error; InvalidArgument for
  // a wrong count, a wrong length or a NaN or infinite component.
  Result<std::vector<float>> embed_texts(const std::vector<std::string>& texts) const;

  // The k nearest vectors after the options' filters, in ascending distance.
  // DimensionMismatch "Query dimension mismatch" for a wrong dimension,
  // InvalidArgument for a NaN or infinite component; an empty list when the
  // database is not ready. Shared lock.
  Result<std::vector<QueryResult>> query_vector(VectorView vector,
                                                const QueryOptions& options = {});
  // query_vector for each row of the batch: one result list per row, in row
  // order, each exactly what query_vector returns for that row. An empty
  // batch gives an empty list. InvalidData "Failed at index 0: Query
  // dimension mismatch" when the rows have another dimension, "Failed at
  // index " + row + ": " + the NaN message for the first row with a NaN or
  // infinite component. Runs on
  // `threads` threads (0: every core) that live only for the call, under one
  // shared lock taken by the calling thread. Cancelled "Batch stopped before
  // it finished" when `stop` is set before the call returns.
  Result<std::vector<std::vector<QueryResult>>> query_vectors(BatchView batch,
                                                              const QueryOptions& options = {},
                                                              unsigned threads = 0,
                                                              const StopFlag* stop = nullptr);
  // Embed the input (no lock held; the add_text errors), then query_vector.
  // NotSupported without an encoder.
  Result<std::vector<QueryResult>> query_text(const std::string& text,
                                              const QueryOptions& options = {});
  Result<std::vector<QueryResult>> query_image(const std::filesystem::path& path,
                                               const QueryOptions& options = {});
  // Attaches metadata, applies the date-range, bias and deduplication steps,
  // scores each hit 1 - distance and stops at k. Takes the lock shared.
  std::vector<QueryResult> apply_filters(const std::vector<SearchResult>& hits,
                                         const QueryOptions& options) const;

  // Lookups, under the shared lock; nothing when the database is not ready.
  std::optional<Vector> get_vector(uint64_t id) const;
  std::optional<Metadata> get_metadata(uint64_t id) const;
  // Copies of the records of `ids`, position for position; nothing for an id
  // without a record. One shared lock for the whole list.
  std::vector<std::optional<Metadata>> get_records(const std::vector<uint64_t>& ids) const;
  // Stores `metadata` under `id`, inserting it when the id has none.
  // Exclusive lock.
  Status update_metadata(uint64_t id, const Metadata& metadata);
  std::vector<Metadata> find_by_date(const std::string& date) const;
  std::vector<Metadata> find_by_type(DocumentType type) const;
  std::vector<Metadata> find_by_asset(const std::string& asset) const;
  // Number of vectors the index holds.
  uint64_t size() const;
  uint64_t count_by_type(DocumentType type) const;

  // Removes the vector and its record. NotFound "Vector ID not found" when
  // the index does not hold the id. Exclusive lock.
  Status remove(uint64_t id);
  // Removes every vector dated `date`, one exclusive lock per removal;
  // returns how many were removed.
  uint64_t remove_by_date(const std::string& date);
  // Writes index.hnsw, flushes vectors.bin and rewrites metadata.jsonl, in
  // that order, each file replaced whole, then empties wal.log. Exclusive
  // lock.
  Status sync();
  // Moves the stored vectors down into freed slots. Exclusive lock.
  Status compact();
  // Has no effect on the graph. Exclusive lock.
  void optimize();
  // The index's statistics. Shared lock.
  IndexStats stats() const;
  // Distinct non-empty dates of all records, ascending. Shared lock.
  std::vector<std::string> all_dates() const;
  // Writes one JSON line per metadata record. IoError "Failed to create
  // output file" when the file cannot be opened, "Failed to write output
  // file" when a write or the close fails. Shared lock for the whole export.
  Status export_training_data(const std::filesystem::path& output_path) const;

 private:
  // An encoder as the database holds it: the caller's function with the
  // projection into the database's dimension, when one is needed.
  template <typename Input>
  struct EncoderSlot;
  using TextSlot = EncoderSlot<std::string>;
  using ImageSlot = EncoderSlot<std::filesystem::path>;
  struct Embedded;

  template <typename Input, typename Encoder>
  Result<std::shared_ptr<const EncoderSlot<Input>>> bind_encoder(Encoder encoder) const;
  // Checks an encoder of `kind` ("text" or "image") against encoders.json
  // and records it there (set_text_encoder describes both).
  Status check_encoder_record(const char* kind, const std::string& name, uint32_t dimension);
  std::shared_ptr<const TextSlot> text_slot() const;
  std::shared_ptr<const ImageSlot> image_slot() const;
  // Runs the encoder over `inputs` (no lock held) and checks and projects its
  // vectors. The Error is the encoder's own or a wrong count; a bad vector
  // ends the result's valid prefix and is reported in it.
  template <typename Input>
  Result<Embedded> embed(const EncoderSlot<Input>& slot, const std::vector<Input>& inputs) const;
  template <typename Input>
  Result<Vector> embed_one(const EncoderSlot<Input>& slot, const Input& input) const;
  template <typename Input>
  Result<uint64_t> add_embedded(const EncoderSlot<Input>& slot, const Input& input,
                                const Metadata& metadata);
  // add_texts and add_images: one metadata record per input (InvalidArgument
  // `size_message` otherwise); without an encoder the first input fails with
  // NotSupported `no_encoder_message`, as the one-input add would.
  template <typename Input>
  Result<std::vector<uint64_t>> add_embedded_batch(
      const std::shared_ptr<const EncoderSlot<Input>>& slot, const std::vector<Input>& inputs,
      const std::vector<Metadata>& metadata, const char* size_message,
      const char* no_encoder_message);
  // The component steps of init(); the caller releases what was built when
  // they fail.
  // *replayed receives the number of log records applied.
  Status init_components(uint64_t* replayed) REQUIRES(mu_);
  // Releases the log, the metadata store, the vector store, the index and
  // the directory lock, in that order.
  void release_components() REQUIRES(mu_);
  // The one add step every add goes through (add_vector and the embedding
  // adds through add_locked, add_vectors), called with mu_ held exclusively
  // on a ready database: refuses a read-only database, checks every row
  // (dimension, NaN and infinite components) before it takes an id per row,
  // adds the rows to the index (on `threads` threads) and the vector store,
  // logs them, then adds their records to the metadata store. On a refusal it
  // takes the batch back out (cancelling in the log the rows already logged)
  // and returns the refusing Error with its row in *failed_row. With `whole`
  // false the refused metadata record stays in memory, as add_vector
  // specifies. `stop` reaches the index build (HnswIndex::add_batch).
  Result<std::vector<uint64_t>> add_rows_locked(BatchView batch, const Metadata* metadata,
                                                unsigned threads, bool whole,
                                                 uint64_t* failed_row,
                                                 const StopFlag* stop = nullptr) REQUIRES(mu_);
  // query_vector after the dimension check and the ef_search setting, with
  // mu_ held (shared or exclusive) and the database ready.
  std::vector<QueryResult> query_locked(VectorView vector, const QueryOptions& options) const
      REQUIRES_SHARED(mu_);
  // query_locked for exhaustive_filter: estimates from a sample of the
  // records how many vectors pass the filters, searches the graph with a
  // candidate list wide enough to hold k of them (widening it while too few
  // pass), and measures every passing vector exactly when that is cheaper.
  std::vector<QueryResult> query_exhaustive(VectorView vector, const QueryOptions& options,
                                            const QueryFilter& filter) const
      REQUIRES_SHARED(mu_);
  // Applies the records of wal.log to the loaded index and metadata store,
  // consecutive adds of new ids built into the graph as one batch on
  // config_.num_threads threads (0: every core), every record leaving the
  // state a replay one at a time leaves, and growing the index when the log
  // holds more than its capacity; returns the
  // largest id an add record named (0 when none) and sets *replayed to the
  // number of records applied, and *valid_log_bytes to the length of the
  // log's whole records (the caller opens the log there). A record that
  // cannot be applied fails with "Failed to replay log record " + its
  // position + ": " + the reason, the log untouched.
  Result<uint64_t> replay_log(uint64_t* replayed, uint64_t* valid_log_bytes) REQUIRES(mu_);
  // Sets the state of one logged record's id in the index and metadata store,
  // adding a vector on its own.
  Status replay_record(const WalRecord& record) REQUIRES(mu_);
  // apply_filters with mu_ already held (shared or exclusive). `known` lists
  // records the search predicate already looked up, in hit order.
  std::vector<QueryResult> apply_filters_locked(
      const std::vector<SearchResult>& hits, const QueryOptions& options,
      const std::vector<std::pair<uint64_t, const PackedRecord*>>* known) const
      REQUIRES_SHARED(mu_);
  // The steps every add, removal and metadata update goes through, whichever
  // public operation asks for it: the read-only refusal, the checks of the
  // vector (dimension, NaN and infinite components), the write-ahead log and
  // the components, rolled back when one refuses. Called with mu_ held
  // exclusively on a ready database. add_locked is add_rows_locked for one
  // row.
  Result<uint64_t> add_locked(VectorView vector, const Metadata& metadata) REQUIRES(mu_);
  Status remove_locked(uint64_t id) REQUIRES(mu_);
  Status update_metadata_locked(uint64_t id, const Metadata& metadata) REQUIRES(mu_);
  // Called with mu_ held exclusively.
  Status sync_locked() REQUIRES(mu_);
  // The checks that keep a damaged or missing store from being taken for an
  // empty one, run by init_components before anything is written (the
  // passage store's before the other files are read, the rest once the log
  // has been replayed): passages.sqlite emptied, or missing while state.json
  // says the directory has one; an index.hnsw whose count of vectors is not
  // the number of its records; a vector without a metadata record. IoError
  // naming the file and what to do. When repair_ is set they mend instead
  // (see repair_database) and note it in repair_->done. database_repair.cpp.
  Status check_passage_store() REQUIRES(mu_);
  Status check_index_count() REQUIRES(mu_);
  Status check_records() REQUIRES(mu_);
  friend Result<std::vector<std::string>> repair_database(const std::filesystem::path& path);
  // Writes state.json when next_id_ or the passage store's presence has
  // moved past what it holds. Called with mu_ held exclusively on a writable
  // database.
  Status save_state_locked() REQUIRES(mu_);
  // After an acknowledged change, with mu_ held exclusively: syncs when the
  // log has grown past config_.wal_checkpoint_bytes (and a share of the
  // stored vectors), or its adds past config_.wal_checkpoint_floats floats.
  // A failed sync is ignored: the log keeps every change.
  void checkpoint_if_due() REQUIRES(mu_);

  // Lock discipline. mu_ guards the components and the id counter: shared
  // for reading them, exclusive for changing them (the components have no
  // locks of their own, except the index's, which is always taken after mu_).
  // The fields written only by construction, init() and moves (config_,
  // paths_, read_only_, dir_lock_) are read without a lock: the caller does
  // not share the object while those run. close() releases the components
  // and dir_lock_ with mu_ held exclusively, and every call that reaches a
  // component checks ready_ under mu_ first. encoder_mu_ guards the
  // two encoder pointers alone and is never held with mu_ or while an encoder
  // runs.

  // Written by construction, init() and moves only.
  DatabaseConfig config_;
  DatabasePaths paths_;
  // The pointers are set by init() and reset by close(), under mu_ held
  // exclusively; what they point to is guarded by mu_.
  std::unique_ptr<HnswIndex> index_ PT_GUARDED_BY(mu_);
  std::unique_ptr<VectorStore> vectors_ PT_GUARDED_BY(mu_);
  std::unique_ptr<MetadataStore> metadata_ PT_GUARDED_BY(mu_);
  // Every change since the last sync, written before the change is
  // acknowledged; replayed by init().
  std::unique_ptr<WriteAheadLog> wal_ PT_GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  // What state.json holds: sync writes it again before it empties the log
  // when next_id_ has moved past it or the directory has gained a passage
  // store.
  DatabaseState state_ GUARDED_BY(mu_);
  // Set by repair_database for the one init() it runs: what the checks
  // mended, and the vectors they leave to it to remove.
  struct Repair {
    std::vector<std::string> done;
    std::vector<uint64_t> remove;
    bool passages_lost = false;
  };
  Repair* repair_ = nullptr;
  // Floats of the add records in wal.log (vectors times dimension), for the
  // checkpoint by replay cost; 0 once a sync empties the log.
  uint64_t logged_floats_ GUARDED_BY(mu_) = 0;
  // Set by a large batch: the next search hands the heap back to the system
  // once more, by then freed of the caller's copies of the batch too
  // (release_free_heap).
  std::atomic<bool> heap_release_due_ = false;
  // Written by init(), close() (under mu_ held exclusively) and moves; read
  // by calls that check it before taking mu_.
  std::atomic<bool> ready_ = false;
  std::atomic<bool> closed_ = false;
  // Set by init() when the directory cannot be written.
  bool read_only_ = false;
  // Shared by queries and lookups, exclusive for mutations; a waiting
  // mutation goes before new queries.
  mutable RwLock mu_;
  // Held from init() until the database is destroyed or moved from.
  DirectoryLock dir_lock_;
  // Guards the two encoder pointers only; never held while an encoder runs.
  mutable Mutex encoder_mu_;
  std::shared_ptr<const TextSlot> text_encoder_ GUARDED_BY(encoder_mu_);
  std::shared_ptr<const ImageSlot> image_encoder_ GUARDED_BY(encoder_mu_);
  // Serialises the reading and rewriting of encoders.json; taken before mu_.
  Mutex record_mu_;
};

// Opens the database in an existing directory with the configuration stored
// in its config.json. IoError "Database not found at path", "Failed to read
// config file" or "Invalid config file: ..." (not UTF-8, not JSON, not an
// object); InvalidArgument "Invalid configuration: ..." for a value that does
// not fit its field; or the Error of init().
Result<VectorDatabase> open_database(const std::filesystem::path& path);
// open_database with DatabaseConfig::read_only set to `read_only`: a reader
// shares the directory with other readers and is refused while a writer holds
// it (and a writer while it does).
Result<VectorDatabase> open_database(const std::filesystem::path& path, bool read_only);
// Opens or creates a database with the default configuration; config.json is
// rewritten from it (an existing database keeping its neighbour selection).
// The Error of init().
Result<VectorDatabase> rozaze_verudu_vo(const std::filesystem::path& path);

}  // namespace vdb
