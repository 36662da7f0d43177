#pragma once
// RodadoZezeda: the ingest pipeline. It walks the workflow's output tree
// (journals in the root, chart images in `charts`, reports in `reports`),
// classifies each file (an image in `charts` is a chart, the others by their
// name), parses journals and reports, builds a Metadata record per file and
// adds the file to one VectorDatabase: markdown as text, charts as images. Per-file failures are counted and described in
// the run's IngestStats; the run always goes on with the next file.
//
// Thread-safety: a pipeline object takes no lock of its own and must not be
// used by two threads at once. Each database call takes the database's lock.
// The database must outlive the pipeline.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/stop_flag.h"
#include "database/vector_database.h"
#include "ingest/chunker.h"
#include "ingest/markdown_parser.h"

namespace vdb {

struct IngestConfig {
  std::filesystem::path vovedu_output;  // root of the output tree
  bool include_journals = true;         // "*Journal*.md" in the root
  bool include_charts = true;           // "*.png" in charts
  bool include_reports = true;          // "*.md" in reports
  bool overwrite_existing = false;      // kept with the configuration; not consulted
  bool incremental = true;              // skip files this object already added
  std::optional<std::string> since_date;  // YYYY-MM-DD; earlier file-name dates are skipped
  // Store each journal and report as passages, one vector each (charts keep
  // one vector each), with the passages' texts and spans in the database's
  // passage store (database/passage_store.h). In this mode a markdown file
  // is skipped when the store holds it with the same content hash (with
  // `incremental`), and replaced whole when its content changed; the set of
  // paths this object added is not consulted for it. A file that is not text
  // (NUL bytes, or more than a quarter of its bytes not UTF-8) or is larger
  // than max_file_bytes is an error of the run and is not stored; a file
  // without words is a warning and is skipped. A file that cannot be opened
  // or read is an error whose message ends with the operating system's
  // reason ("Failed to open journal file: Too many levels of symbolic
  // links"; "...: not a regular file" for a directory); so is a charts or
  // reports folder whose status cannot be read ("<folder>: Too many levels
  // of symbolic links; not searched"), and the rest of the tree is still
  // ingested. Off by default: the pipeline then stores each document whole.
  // The defaults (windows of 120 words without overlap, no title in front,
  // no section boundaries) did best on a labelled question set of real prose
  // with MiniLM: a 120-word window is about 200 word pieces, inside the
  // encoder's 256.
  bool passages = false;
  uint64_t passage_words = 120;        // words per passage at most
  uint64_t passage_overlap_words = 0;  // words shared by neighbouring windows
  bool passage_title = false;          // embed each passage after its document's title
  uint64_t passage_batch = 64;         // passages per encoder call, across files
  // Passage mode: encoder calls that run at once, each on its own thread
  // with its own batch (0: one per core). The encoder must then be safe to
  // call from several threads (database/encoder.h); one thread by default.
  uint32_t embed_threads = 1;
  // Cut passages at section headings (lines starting with "#"), joining
  // short sections; false: windows over the whole text.
  bool passage_sections = false;
  // After the run, remove the records (and passages) of every file under
  // vovedu_output that no longer exists. Off by default.
  bool remove_missing = false;
  // Passage mode: files larger than this many bytes are not read (an error
  // of the run); 64 MiB by default. A run holds about four times a file's
  // size while it cuts it, on top of the encoder's batch.
  uint64_t max_file_bytes = uint64_t{64} << 20;
  // Passage mode: with both set, a passage also holds at most
  // passage_max_pieces of the text encoder's word pieces, so that the
  // encoder reads every passage whole. passage_pieces counts the pieces of
  // each of a file's words (chunker.h's passage_words), one count per word;
  // its Error, or a wrong count, is an error of the file. Unset by default.
  uint64_t passage_max_pieces = 0;
  std::function<Result<std::vector<uint64_t>>(const std::vector<std::string>& words)>
      passage_pieces;
};

// The passages a run with `config` cuts a text into in passage mode: windows
// of passage_words words overlapping by passage_overlap_words, inside
// sections with passage_sections, and within passage_max_pieces word pieces
// when passage_pieces is set (chunker.h's passage_spans). Errors: those of
// passage_pieces; InvalidArgument when it gives other than one count per word.
Result<std::vector<PassageSpan>> ingest_passage_spans(std::string_view text,
                                                      const IngestConfig& config);

// Told after each file of a run (skipped and failed files included): how many
// files are done, how many the run found, and the file just handled.
using IngestProgress = std::function<void(uint64_t files_done, uint64_t files_total,
                                          const std::filesystem::path& current)>;

// Told in passage mode while a file's passages are embedded: once when the
// file has been cut (passages_done 0), then after each wave of encoder calls
// that embedded some of its passages, with the file's passage count.
using PassageProgress = std::function<void(uint64_t passages_done, uint64_t passages_total,
                                           const std::filesystem::path& current)>;

struct IngestStats {
  uint64_t journals_added = 0;
  uint64_t charts_added = 0;
  uint64_t reports_added = 0;
  uint64_t skipped = 0;
  uint64_t errors = 0;
  std::vector<std::string> error_messages;  // "<path>: <message>", one per failed file
  // "<path>: <figure> figure \"<text>\" ...", one per market figure that a
  // parsed file's first match gave no number for and that was left out or
  // taken from a later match; such a file is not an error.
  std::vector<std::string> warnings;
  // Passage mode: passages stored by this run, and documents whose earlier
  // version this run replaced (counted here instead of in the *_added
  // counters).
  uint64_t passages_added = 0;
  uint64_t documents_updated = 0;
  // With remove_missing: files gone from the tree whose records were
  // removed, and how many vectors went with them.
  uint64_t documents_removed = 0;
  uint64_t vectors_removed = 0;
};

class RodadoZezeda {
 public:
  // How long watch() sleeps between runs.
  static constexpr std::chrono::seconds kWatchInterval{30};

  // Feeds `db`, which must outlive this object.
  explicit RodadoZezeda(VectorDatabase& db);

  // Journals, then charts, then reports, each in directory-listing order,
  // without those whose file-name date is before since_date. Empty when the
  // root does not exist. Throws std::filesystem::filesystem_error when a
  // directory exists but cannot be listed or its status cannot be read.
  // Reads only the configuration and the tree, so it needs no pipeline.
  static std::vector<std::filesystem::path> discover_files(const IngestConfig& config);
  // Whether this object has added the path (compared as text).
  bool is_ingested(const std::filesystem::path& path) const;
  // Metadata for a parsed document stored from `path`: id 0, the document's
  // kind, date, bias and figures, its content hash and the current time.
  Metadata create_metadata(const ParsedDocument& doc, const std::filesystem::path& path) const;

  // Reads, parses and adds one markdown file as text; returns the new id.
  // IoError "Failed to open journal file" ("... report file") when it cannot
  // be opened or is not a regular file, "Failed to read journal file" ("...
  // report file") when a read fails, or the database's Error. The parser's
  // "stof" exceptions pass through.
  Result<uint64_t> ingest_journal(const std::filesystem::path& path);
  Result<uint64_t> ingest_report(const std::filesystem::path& path);
  // Adds one chart image (not read here) with its asset and date taken from
  // the path; returns the new id or the database's Error.
  Result<uint64_t> ingest_chart(const std::filesystem::path& path);

  // One run over the tree; never returns an Error. Per-file errors and
  // exceptions become entries of the result. Unlike the direct calls, a run
  // reads market figures leniently: a figure that does not convert becomes a
  // warning of the result, not an error. Discovery exceptions pass through
  // and leave the last run's statistics as they were. `progress`, when set,
  // is called after each file; an exception it throws ends the run there,
  // passes to the caller and leaves the last run's statistics as they were
  // (the files handled so far stay added).
  Result<IngestStats> ingest(const IngestConfig& config, const IngestProgress& progress = {});
  // The same run, told of the passages embedded inside each file, that ends
  // early when `stop` is set (from another thread) or a callback throws: the
  // encoder calls under way finish, the documents not yet committed are
  // taken back (their vectors removed), so that only whole files stay
  // stored, and no file is removed from the database. A stopped run returns
  // the statistics of what it stored; a callback's exception passes to the
  // caller as above.
  Result<IngestStats> ingest(const IngestConfig& config, const IngestProgress& progress,
                             const PassageProgress& passage_progress, const StopFlag* stop);
  // Runs ingest() every `interval` (signals do not shorten the sleep) until
  // should_stop() returns true; it is asked before each run, so a run in
  // progress is never cut short.
  Status watch(const IngestConfig& config, const std::function<bool()>& should_stop,
               std::chrono::nanoseconds interval = kWatchInterval);
  // A copy of the last run's statistics (all zero before the first run).
  IngestStats last_stats() const;
  // Counts the path as added by this object, so incremental runs skip it. A
  // caller that reopens a database marks the source files of its records.
  void mark_ingested(const std::filesystem::path& path);

 private:
  enum class TextKind { Journal, Report };
  struct PassageRun;
  // ingest() in passage mode, over the discovered files.
  // The remove_missing step of a run.
  void remove_missing(const IngestConfig& config, IngestStats& stats);
  IngestStats ingest_passages(const IngestConfig& config, const std::vector<std::filesystem::path>& files,
                              const IngestProgress& progress, const PassageProgress& passage_progress,
                              const StopFlag* stop);
  // Strict figure conversion when `warnings` is null, else lenient with the
  // figures' warnings appended there.
  Result<uint64_t> ingest_markdown(const std::filesystem::path& path, TextKind kind,
                                   std::vector<FigureWarning>* warnings = nullptr);

  VectorDatabase* db_;
  IngestStats stats_;
  std::unordered_set<std::string> ingested_paths_;
};

}  // namespace vdb
