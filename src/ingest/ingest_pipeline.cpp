#include "ingest/ingest_pipeline.h"

#include <cerrno>
#include <cxxabi.h>
#include <ctime>
#include <exception>
#include <utility>

#include "ingest/chunker.h"
#include "core/file_io.h"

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

std::vector<fs::path> RodadoZezeda::discover_files(const IngestConfig& config) const {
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
  Result<uint64_t> id = add_text_ ? add_text_(content, metadata)
                                  : db_->add_text(content, metadata, IngestOptions{});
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
  Result<uint64_t> id = add_image_ ? add_image_(path, metadata)
                                   : db_->add_image(path, metadata, IngestOptions{});
  if (id.ok()) ingested_paths_.insert(path.string());
  return id;
}

Result<IngestStats> RodadoZezeda::ingest(const IngestConfig& config,
                                         const IngestProgress& progress) {
  const std::vector<fs::path> files = discover_files(config);
  IngestStats stats;
  uint64_t done = 0;
  for (const fs::path& path : files) {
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
      const DocumentType kind = detect_document_type(path.filename().string(), {});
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
  stats_ = stats;
  return stats;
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

}  // namespace vdb
