#include "ingest/ingest_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <ctime>
#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/file_io.h"
#include "core/parallel.h"
#include "core/utf8.h"
#include "database/passage_store.h"
#include "ingest/chunker.h"

namespace vdb {
namespace fs = std::filesystem;

namespace {

namespace msg {
constexpr const char* kOpenJournal = "Failed to open journal file";
constexpr const char* kOpenReport = "Failed to open report file";
constexpr const char* kReadJournal = "Failed to read journal file";
constexpr const char* kReadReport = "Failed to read report file";
constexpr const char* kUnknownException = "unknown exception";
constexpr const char* kNotANumber = "is not a number";
constexpr const char* kOutOfRange = "is out of range";
constexpr const char* kLeftOut = "left out";
constexpr const char* kUsedLater = "used \"";
constexpr const char* kUsedLaterEnd = "\" from later in the text";
constexpr const char* kNoText = "no text; nothing stored";
constexpr const char* kPieceCount = "the word-piece counter did not give one count per word";
constexpr const char* kTooLarge = "larger than the limit of ";
constexpr const char* kTooLargeEnd = " bytes; not stored";
constexpr const char* kNulBytes = "not a text file (NUL bytes); not stored";
constexpr const char* kNotUtf8 = "not a text file (mostly not UTF-8); not stored";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kNotSearched = "; not searched";
}  // namespace msg

// One line of IngestStats::warnings: "<path>: gold figure \",\" is not a
// number; left out", or ending "; used \"2,650.50\" from later in the text"
// when a later match gave the figure.
std::string warning_text(const fs::path& path, const FigureWarning& warning) {
  std::string text = path.string() + ": " + warning.figure + " figure \"" + warning.text + "\" " +
                     (warning.fault == FigureFault::OutOfRange ? msg::kOutOfRange
                                                               : msg::kNotANumber) +
                     "; ";
  if (warning.replacement) {
    text += msg::kUsedLater + *warning.replacement + msg::kUsedLaterEnd;
  } else {
    text += msg::kLeftOut;
  }
  return text;
}

// Appends every entry of `dir` that `keep` accepts, in listing order.
template <typename Keep>
void list_into(const fs::path& dir, const Keep& keep, std::vector<fs::path>& out) {
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (keep(entry.path())) out.push_back(entry.path());
  }
}

// The kind a discovered file is stored as: an image found in the charts
// folder is a chart whatever words its name holds ("GOLD_weekly.png" is not a
// weekly rundown); any other file is classified by its name.
DocumentType discovered_kind(const IngestConfig& config, const fs::path& path) {
  if (path.extension() == ".png" && path.parent_path() == config.vovedu_output / "charts") {
    return DocumentType::Chart;
  }
  return detect_document_type(path.filename().string(), {});
}

// Sleeps until `interval` has passed on the monotonic clock; a signal
// interrupts the sleep only for its handler to run.
void sleep_through_signals(std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) return;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval);
  deadline.tv_sec += static_cast<time_t>(secs.count());
  deadline.tv_nsec += static_cast<long>((interval - secs).count());
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

RodadoZezeda::RodadoZezeda(VectorDatabase& db) : db_(&db) {}

std::vector<fs::path> RodadoZezeda::discover_files(const IngestConfig& config) {
  std::vector<fs::path> files;
  const fs::path& root = config.vovedu_output;
  if (!fs::exists(root)) return files;

  if (config.include_journals) {
    list_into(
        root,
        [](const fs::path& p) {
          return p.extension() == ".md" && p.filename().string().find("Journal") != std::string::npos;
        },
        files);
  }
  const fs::path charts = root / "charts";
  if (config.include_charts && fs::exists(charts)) {
    list_into(charts, [](const fs::path& p) { return p.extension() == ".png"; }, files);
  }
  const fs::path reports = root / "reports";
  if (config.include_reports && fs::exists(reports)) {
    list_into(reports, [](const fs::path& p) { return p.extension() == ".md"; }, files);
  }

  if (config.since_date) {
    std::erase_if(files, [&](const fs::path& p) {
      const std::optional<std::string> date = extract_date_from_filename(p.filename().string());
      return date && *date < *config.since_date;
    });
  }
  return files;
}

bool RodadoZezeda::is_ingested(const fs::path& path) const {
  return ingested_paths_.contains(path.string());
}

Metadata RodadoZezeda::create_metadata(const ParsedDocument& doc, const fs::path& path) const {
  Metadata metadata;
  metadata.id = 0;
  metadata.type = doc.type;
  metadata.date = doc.date;
  metadata.source_file = path.string();
  metadata.bias = doc.bias;
  copy_market_figures(doc, metadata);
  metadata.content_hash = content_hash(doc.content);
  metadata.created_at = wall_clock_ms();
  metadata.updated_at = wall_clock_ms();
  return metadata;
}

Result<uint64_t> RodadoZezeda::ingest_markdown(const fs::path& path, TextKind kind,
                                               std::vector<FigureWarning>* warnings) {
  std::string content;
  switch (file_io::read_whole_file(path, content)) {
    case file_io::ReadStatus::OpenFailed:
      return Error{ErrorCode::IoError,
                   kind == TextKind::Journal ? msg::kOpenJournal : msg::kOpenReport};
    case file_io::ReadStatus::ReadFailed:
      return Error{ErrorCode::IoError,
                   kind == TextKind::Journal ? msg::kReadJournal : msg::kReadReport};
    case file_io::ReadStatus::Ok:
      break;
  }
  Result<ParsedDocument> doc = parse_markdown(
      content, path.filename().string(),
      warnings ? FigureConversion::Lenient : FigureConversion::Strict, warnings);
  if (!doc.ok()) return std::move(doc).error();
  const Metadata metadata = create_metadata(*doc, path);
  Result<uint64_t> id = db_->add_text(content, metadata, IngestOptions{});
  if (id.ok()) ingested_paths_.insert(path.string());
  return id;
}

Result<uint64_t> RodadoZezeda::ingest_journal(const fs::path& path) {
  return ingest_markdown(path, TextKind::Journal);
}

Result<uint64_t> RodadoZezeda::ingest_report(const fs::path& path) {
  return ingest_markdown(path, TextKind::Report);
}

Result<uint64_t> RodadoZezeda::ingest_chart(const fs::path& path) {
  Metadata metadata;
  metadata.id = 0;
  metadata.type = DocumentType::Chart;
  metadata.source_file = path.string();
  const std::string name = path.filename().string();
  metadata.asset = asset_from_file_name(name);
  if (auto date = extract_date_from_filename(path.parent_path().string())) {
    metadata.date = std::move(*date);
  } else if (auto from_name = extract_date_from_filename(name)) {
    metadata.date = std::move(*from_name);
  }
  metadata.created_at = wall_clock_ms();
  metadata.updated_at = wall_clock_ms();
  Result<uint64_t> id = db_->add_image(path, metadata, IngestOptions{});
  if (id.ok()) ingested_paths_.insert(path.string());
  return id;
}

Result<IngestStats> RodadoZezeda::ingest(const IngestConfig& config,
                                         const IngestProgress& progress) {
  return ingest(config, progress, {}, nullptr);
}

Result<IngestStats> RodadoZezeda::ingest(const IngestConfig& config,
                                         const IngestProgress& progress,
                                         const PassageProgress& passage_progress,
                                         const StopFlag* stop) {
  if (config.passages) {
    // A charts or reports folder whose status cannot be read (a symbolic
    // link loop) is one error of the run; the rest of the tree is ingested.
    IngestConfig searched = config;
    std::vector<std::string> unreadable;
    auto check = [&](bool& include, const fs::path& dir) {
      std::error_code ec;
      (void)fs::status(dir, ec);
      if (!include || !ec || ec == std::errc::no_such_file_or_directory) return;
      include = false;
      unreadable.push_back(dir.string() + ": " + ec.message() + msg::kNotSearched);
    };
    check(searched.include_charts, config.vovedu_output / "charts");
    check(searched.include_reports, config.vovedu_output / "reports");
    IngestStats stats =
        ingest_passages(config, discover_files(searched), progress, passage_progress, stop);
    stats.errors += unreadable.size();
    stats.error_messages.insert(stats.error_messages.end(), unreadable.begin(), unreadable.end());
    if (config.remove_missing && !stop_requested(stop)) remove_missing(config, stats);
    stats_ = stats;
    return stats;
  }
  const std::vector<fs::path> files = discover_files(config);
  IngestStats stats;
  uint64_t done = 0;
  for (const fs::path& path : files) {
    if (stop_requested(stop)) break;
    if (config.incremental && is_ingested(path)) {
      ++stats.skipped;
      if (progress) progress(++done, files.size(), path);
      continue;
    }
    auto record_error = [&](const std::string& message) {
      ++stats.errors;
      stats.error_messages.push_back(path.string() + ": " + message);
    };
    try {
      const DocumentType kind = discovered_kind(config, path);
      uint64_t& added = kind == DocumentType::Journal ? stats.journals_added
                        : kind == DocumentType::Chart ? stats.charts_added
                                                      : stats.reports_added;
      std::vector<FigureWarning> figures;
      const Result<uint64_t> id =
          kind == DocumentType::Journal ? ingest_markdown(path, TextKind::Journal, &figures)
          : kind == DocumentType::Chart ? ingest_chart(path)
                                        : ingest_markdown(path, TextKind::Report, &figures);
      for (const FigureWarning& figure : figures) {
        stats.warnings.push_back(warning_text(path, figure));
      }
      if (id.ok()) {
        ++added;
      } else {
        record_error(id.error().message);
      }
    } catch (const std::exception& e) {
      record_error(e.what());
    } catch (const abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind
    } catch (...) {
      record_error(msg::kUnknownException);
    }
    if (progress) progress(++done, files.size(), path);
  }
  if (config.remove_missing && !stop_requested(stop)) remove_missing(config, stats);
  stats_ = stats;
  return stats;
}

void RodadoZezeda::remove_missing(const IngestConfig& config, IngestStats& stats) {
  const std::string root = config.vovedu_output.string();
  if (root.empty()) return;
  const std::string prefix = root.back() == '/' ? root : root + "/";
  // Only the tree's own files are looked up: a record may name any path (one
  // added by a client), and one that climbs out of the tree with ".." would
  // tell by its removal whether a file outside exists.
  auto gone = [&](const std::string& file) {
    if (!file.starts_with(prefix)) return false;
    const fs::path path(file);
    if (std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; })) {
      return false;
    }
    std::error_code ec;
    return !fs::exists(path, ec) && !ec;
  };
  std::unordered_map<std::string, std::vector<uint64_t>> records;
  for (int type = 0; type <= static_cast<int>(DocumentType::Unknown); ++type) {
    for (const Metadata& m : db_->find_by_type(static_cast<DocumentType>(type))) {
      if (gone(m.source_file)) records[m.source_file].push_back(m.id);
    }
  }
  if (records.empty()) return;
  // Passages leave the store first (their vectors are then hidden), then
  // every vector of the file goes.
  Result<std::unique_ptr<PassageStore>> store = PassageStore::open(db_->config().path, false);
  for (auto& [file, ids] : records) {
    if (store.ok() && *store) {
      if (Result<std::vector<uint64_t>> passages = (*store)->remove_document(file); !passages.ok()) {
        ++stats.errors;
        stats.error_messages.push_back(file + ": " + passages.error().message);
        continue;
      }
    }
    for (uint64_t id : ids) {
      if (db_->remove(id).ok()) ++stats.vectors_removed;
    }
    if (store.ok() && *store) (void)(*store)->forget_retired(ids);
    ingested_paths_.erase(file);
    ++stats.documents_removed;
  }
}

Status RodadoZezeda::watch(const IngestConfig& config, const std::function<bool()>& should_stop,
                           std::chrono::nanoseconds interval) {
  while (!should_stop()) {
    Result<IngestStats> run = ingest(config);
    if (!run.ok()) return std::move(run).error();
    sleep_through_signals(interval);
  }
  return ok_status();
}

IngestStats RodadoZezeda::last_stats() const { return stats_; }

void RodadoZezeda::mark_ingested(const fs::path& path) { ingested_paths_.insert(path.string()); }

// ---------------------------------------------------------------------------
// Passage mode

// One run in passage mode: the store, the documents read and cut but not yet
// embedded, and the run's counters. Documents are embedded a batch of
// passages at a time (one encoder call for passages of several files), then
// stored one document at a time: its vectors first, then its passages in one
// commit of the store, then the vectors of its earlier version removed.
struct RodadoZezeda::PassageRun {
  struct Pending {
    fs::path path;
    TextKind kind;
    bool replaces = false;
    Metadata metadata;
    PassageDocument document;
    std::vector<Passage> passages;
    std::string prefix;  // put before each passage's text when it is embedded
    size_t total = 0;     // passages of the document (kept after they are stored)
    size_t embedded = 0;  // of them, those whose vectors are in the database
    bool closed = false;  // committed, or failed and taken back
  };

  RodadoZezeda& pipeline;
  const IngestConfig& config;
  const IngestProgress& progress;
  const PassageProgress& passage_progress;
  const StopFlag* stop;
  uint64_t files_total;
  PassageStore* store = nullptr;
  IngestStats stats;
  uint64_t done = 0;
  std::vector<Pending> pending;
  uint64_t pending_passages = 0;
  // The first exception a callback threw: the run ends, and it is thrown
  // again to the caller once the run has taken back what it had not stored.
  std::exception_ptr callback_error;

  VectorDatabase& db() { return *pipeline.db_; }

  bool stopping() const { return callback_error != nullptr || stop_requested(stop); }

  // Calls a progress callback unless one has already thrown.
  template <typename Fn>
  void call(Fn&& fn) {
    if (callback_error) return;
    try {
      fn();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      callback_error = std::current_exception();
    }
  }
  void tick(const fs::path& path) {
    ++done;
    if (progress) call([&] { progress(done, files_total, path); });
  }
  void tell(const Pending& item) {
    if (passage_progress) call([&] { passage_progress(item.embedded, item.total, item.path); });
  }
  void fail(const fs::path& path, const std::string& message) {
    ++stats.errors;
    stats.error_messages.push_back(path.string() + ": " + message);
  }

  // Every record of the database whose source_file is `source_file`.
  std::vector<uint64_t> records_of(const std::string& source_file) {
    std::vector<uint64_t> ids;
    for (int type = 0; type <= static_cast<int>(DocumentType::Unknown); ++type) {
      for (const Metadata& m : db().find_by_type(static_cast<DocumentType>(type))) {
        if (m.source_file == source_file) ids.push_back(m.id);
      }
    }
    return ids;
  }

  // Removes what an interrupted earlier run left: the vectors of replaced
  // passages, and the vectors of documents whose passages were never
  // committed.
  Status recover() {
    Result<PassageStore::Leftovers> left = store->leftovers();
    if (!left.ok()) return std::move(left).error();
    for (uint64_t id : left->retired) (void)db().remove(id);
    VDB_RETURN_IF_ERROR(store->forget_retired(left->retired));
    for (const std::string& file : left->unfinished) {
      Result<std::vector<uint64_t>> kept = store->passage_ids(file);
      if (!kept.ok()) return std::move(kept).error();
      for (uint64_t id : records_of(file)) {
        if (std::find(kept->begin(), kept->end(), id) == kept->end()) (void)db().remove(id);
      }
    }
    return store->clear_marks(left->unfinished);
  }

  // Reads, parses and cuts one markdown file; queues it, or counts it as
  // skipped or failed.
  void read(const fs::path& path, TextKind kind) {
    std::error_code size_error;
    const uintmax_t size = fs::file_size(path, size_error);
    if (!size_error && size > config.max_file_bytes) {
      fail(path, msg::kTooLarge + std::to_string(config.max_file_bytes) + msg::kTooLargeEnd);
      return tick(path);
    }
    std::string content;
    errno = 0;
    const file_io::ReadStatus read = file_io::read_whole_file(path, content);
    // The operating system's reason; none when the path opened but is not a
    // regular file.
    const std::string reason = errno != 0 ? std::strerror(errno) : msg::kNotRegular;
    switch (read) {
      case file_io::ReadStatus::OpenFailed:
        fail(path, std::string(kind == TextKind::Journal ? msg::kOpenJournal : msg::kOpenReport) +
                       ": " + reason);
        return tick(path);
      case file_io::ReadStatus::ReadFailed:
        fail(path, std::string(kind == TextKind::Journal ? msg::kReadJournal : msg::kReadReport) +
                       ": " + reason);
        return tick(path);
      case file_io::ReadStatus::Ok:
        break;
    }
    if (content.find('\0') != std::string::npos) {
      fail(path, msg::kNulBytes);
      return tick(path);
    }
    if (invalid_utf8_bytes(content) * 4 > content.size()) {
      fail(path, msg::kNotUtf8);
      return tick(path);
    }
    const std::string source_file = path.string();
    const std::string hash = content_hash(content);
    Result<std::optional<PassageDocument>> stored = store->document(source_file);
    if (!stored.ok()) {
      fail(path, stored.error().message);
      return tick(path);
    }
    if (config.incremental && *stored && (*stored)->content_hash == hash) {
      ++stats.skipped;
      pipeline.ingested_paths_.insert(source_file);
      return tick(path);
    }
    std::vector<FigureWarning> figures;
    Result<ParsedDocument> doc =
        parse_markdown(content, path.filename().string(), FigureConversion::Lenient, &figures);
    for (const FigureWarning& figure : figures) stats.warnings.push_back(warning_text(path, figure));
    if (!doc.ok()) {
      fail(path, doc.error().message);
      return tick(path);
    }
    Pending item;
    item.path = path;
    item.kind = kind;
    item.replaces = stored->has_value();
    item.metadata = pipeline.create_metadata(*doc, path);
    item.document = {source_file, doc->title, doc->date, doc->type, hash};
    Result<std::vector<PassageSpan>> cut = ingest_passage_spans(content, config);
    if (!cut.ok()) {
      fail(path, cut.error().message);
      return tick(path);
    }
    const std::vector<PassageSpan> spans = std::move(*cut);
    if (spans.empty()) {
      stats.warnings.push_back(path.string() + ": " + msg::kNoText);
      ++stats.skipped;
      return tick(path);
    }
    item.prefix = config.passage_title && !doc->title.empty() ? doc->title + "\n\n" : std::string();
    item.passages.reserve(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      Passage p;
      p.source_file = source_file;
      p.number = static_cast<uint32_t>(i);
      p.begin = spans[i].begin;
      p.end = spans[i].end;
      p.text = content.substr(p.begin, p.end - p.begin);
      item.passages.push_back(std::move(p));
    }
    // The file's text is no longer needed: its passages hold what is stored.
    content = std::string();
    item.total = item.passages.size();
    tell(item);
    pending_passages += item.passages.size();
    pending.push_back(std::move(item));
    if (pending_passages >= std::max<uint64_t>(config.passage_batch, 1) * wave_calls()) flush();
  }

  // The passage's text as it is embedded: after the document's title when
  // passage_title is set.
  std::string embedded_text(const Pending& item, size_t i) const {
    const std::string& text = item.passages[i].text;
    return item.prefix.empty() ? text : item.prefix + text;
  }

  // Encoder calls a wave runs at once: embed_threads (0: every core).
  unsigned wave_calls() const { return resolve_threads(config.embed_threads, ~uint64_t{0}); }

  // Embeds the queued passages, at most passage_batch in one encoder call (a
  // call may hold passages of several files) and up to wave_calls() calls at
  // once on their own threads; then, in queue order on this thread, adds
  // each document's vectors as they come and stores a document once all its
  // vectors are in.
  void flush() {
    const uint64_t batch = std::max<uint64_t>(config.passage_batch, 1);
    const unsigned calls = wave_calls();
    const uint32_t dim = db().config().dimension;
    std::vector<std::optional<Error>> failed(pending.size());
    std::vector<std::vector<uint64_t>> added(pending.size());
    struct Portion {
      size_t doc, first, count;
    };
    struct Call {
      std::vector<Portion> portions;
      std::vector<std::string> texts;
      std::optional<Result<std::vector<float>>> rows;
    };
    size_t doc = 0, next = 0;  // the first passage not yet embedded
    while (doc < pending.size() && !stopping()) {
      std::vector<Call> wave;
      while (doc < pending.size() && wave.size() < calls) {
        Call call;
        while (doc < pending.size() && call.texts.size() < batch) {
          Pending& item = pending[doc];
          if (failed[doc]) {  // its other passages are not embedded
            finish(item, failed[doc], added[doc]);
            ++doc, next = 0;
            continue;
          }
          const size_t take =
              std::min<size_t>(batch - call.texts.size(), item.passages.size() - next);
          call.portions.push_back({doc, next, take});
          for (size_t i = next; i < next + take; ++i) call.texts.push_back(embedded_text(item, i));
          next += take;
          if (next == item.passages.size()) ++doc, next = 0;
        }
        if (!call.portions.empty()) wave.push_back(std::move(call));
      }
      if (wave.empty()) break;
      // The encoder is called without any lock held and may serve several
      // threads at once (database/encoder.h).
      parallel_for(wave.size(), static_cast<unsigned>(wave.size()), [&](uint64_t i) {
        wave[i].rows = db().embed_texts(wave[i].texts);
        wave[i].texts = {};
      });
      // Asked to stop while the wave ran: its vectors are not added.
      if (stopping()) break;
      for (Call& call : wave) {
        const Result<std::vector<float>>& rows = *call.rows;
        size_t row = 0;
        for (const Portion& p : call.portions) {
          Pending& item = pending[p.doc];
          if (failed[p.doc]) {
            // An earlier portion failed: this one is not added.
          } else if (!rows.ok()) {
            failed[p.doc] = rows.error();
          } else if (Status in = add_portion(item, p.first,
                                             BatchView(rows->data() + row * dim, p.count, dim),
                                             added[p.doc]);
                     !in.ok()) {
            failed[p.doc] = std::move(in).error();
          }
          row += p.count;
          item.embedded += p.count;
          if (p.first + p.count == item.passages.size()) finish(item, failed[p.doc], added[p.doc]);
        }
      }
      tell(pending[wave.back().portions.back().doc]);
      // A document cut short by a failure is finished at the top of the loop.
    }
    // A run that stops takes back the documents it has not committed.
    for (size_t d = 0; d < pending.size(); ++d) {
      if (pending[d].closed || pending[d].embedded == 0) continue;
      for (uint64_t id : added[d]) (void)db().remove(id);
      (void)store->clear_marks({pending[d].document.source_file});
    }
    pending.clear();
    pending_passages = 0;
  }

  // Adds the vectors of passages [first, first + rows) of the document; its
  // first portion marks the document as being written, so that its vectors
  // stay hidden until the commit.
  Status add_portion(Pending& item, size_t first, BatchView rows, std::vector<uint64_t>& added) {
    if (first == 0) VDB_RETURN_IF_ERROR(store->begin_document(item.document.source_file));
    const std::vector<Metadata> records(rows.rows, item.metadata);
    Result<std::vector<uint64_t>> ids = db().add_vectors(rows, records);
    if (!ids.ok()) return std::move(ids).error();
    for (size_t i = 0; i < ids->size(); ++i) item.passages[first + i].id = (*ids)[i];
    added.insert(added.end(), ids->begin(), ids->end());
    return ok_status();
  }

  // Commits a document whose vectors are all in, then removes the vectors of
  // the version it replaced; or, after a failure, takes back what was added
  // (the document keeps its earlier version).
  void finish(Pending& item, std::optional<Error>& failure, const std::vector<uint64_t>& added) {
    item.closed = true;
    if (!failure) {
      Result<std::vector<uint64_t>> replaced =
          store->commit_document(item.document, item.passages);
      if (replaced.ok()) {
        for (uint64_t id : *replaced) (void)db().remove(id);
        if (Status forgot = store->forget_retired(*replaced); !forgot.ok()) {
          fail(item.path, forgot.error().message);
        }
        if (item.replaces) {
          ++stats.documents_updated;
        } else {
          ++(item.kind == TextKind::Journal ? stats.journals_added : stats.reports_added);
        }
        stats.passages_added += item.passages.size();
        pipeline.ingested_paths_.insert(item.document.source_file);
        item.passages = {};
        return tick(item.path);
      }
      failure = std::move(replaced).error();
    }
    for (uint64_t id : added) (void)db().remove(id);
    (void)store->clear_marks({item.document.source_file});
    fail(item.path, failure->message);
    item.passages = {};
    tick(item.path);
  }
};

IngestStats RodadoZezeda::ingest_passages(const IngestConfig& config,
                                          const std::vector<fs::path>& files,
                                          const IngestProgress& progress,
                                          const PassageProgress& passage_progress,
                                          const StopFlag* stop) {
  PassageRun run{.pipeline = *this,
                 .config = config,
                 .progress = progress,
                 .passage_progress = passage_progress,
                 .stop = stop,
                 .files_total = files.size()};
  Result<std::unique_ptr<PassageStore>> store =
      PassageStore::open(db_->config().path, /*create=*/true, db_->config().wal_fsync);
  Status ready = ok_status();
  if (!store.ok()) {
    ready = std::move(store).error();
  } else {
    run.store = store->get();
    ready = run.recover();
  }
  for (const fs::path& path : files) {
    if (run.stopping()) break;
    if (!ready.ok()) {
      run.fail(path, ready.error().message);
      run.tick(path);
      continue;
    }
    try {
      const DocumentType kind = discovered_kind(config, path);
      if (kind == DocumentType::Chart) {
        if (config.incremental && is_ingested(path)) {
          ++run.stats.skipped;
        } else if (Result<uint64_t> id = ingest_chart(path); id.ok()) {
          ++run.stats.charts_added;
        } else {
          run.fail(path, id.error().message);
        }
        run.tick(path);
        continue;
      }
      run.read(path, kind == DocumentType::Journal ? TextKind::Journal : TextKind::Report);
    } catch (const std::exception& e) {
      run.fail(path, e.what());
      run.tick(path);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      run.fail(path, msg::kUnknownException);
      run.tick(path);
    }
  }
  // Documents read but not embedded when the run stops hold nothing yet.
  if (ready.ok() && !run.stopping()) run.flush();
  if (run.callback_error) std::rethrow_exception(run.callback_error);
  return std::move(run.stats);
}

Result<std::vector<PassageSpan>> ingest_passage_spans(std::string_view text,
                                                      const IngestConfig& config) {
  std::vector<uint64_t> pieces;
  if (config.passage_pieces && config.passage_max_pieces > 0) {
    std::vector<std::string> words = passage_words(text);
    Result<std::vector<uint64_t>> counted = config.passage_pieces(words);
    if (!counted.ok()) return std::move(counted).error();
    if (counted->size() != words.size()) return Error{ErrorCode::InvalidArgument, msg::kPieceCount};
    pieces = std::move(*counted);
  }
  return passage_spans(text,
                       {config.passage_words, config.passage_overlap_words,
                        config.passage_sections, config.passage_max_pieces},
                       pieces.empty() ? nullptr : &pieces);
}

}  // namespace vdb
