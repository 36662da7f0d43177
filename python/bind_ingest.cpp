// Python bindings of the ingest pipeline: the run counters IngestStats, the
// run configuration IngestConfig and the pipeline RodadoZezeda; beside them,
// the pipeline's own file rules (discovery and classification by name), so
// that Python callers apply the same rules instead of copies. Only a run
// with embed_threads other than 1 releases the interpreter lock (its encoder
// calls, made on several threads, each take it); a parser's "stof" exception reaches Python
// from the direct calls as ValueError (IndexError for a number out of range).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "bindings.h"
#include "common.h"
#include "database/vector_database.h"
#include "ingest/ingest_pipeline.h"
#include "ingest/markdown_parser.h"

namespace py = pybind11;

namespace zuziz {
namespace {

// What run_stoppable is told of an ingest run: many rows, so that a run on
// the main thread may always be stopped.
constexpr uint64_t kRunRows = ~uint64_t{0};

// The pipeline's callback for `fn`, a Python callable (none for None; else
// TypeError "<name> must be a callable or None"). It is called on the run's
// thread with the interpreter lock taken; an exception it raises ends the run
// and reaches the caller. `fn` must outlive the run.
std::function<void(uint64_t, uint64_t, const std::filesystem::path&)> progress_callback(
    const py::object& fn, const char* name) {
  if (fn.is_none()) return {};
  if (!PyCallable_Check(fn.ptr())) {
    throw py::type_error(std::string(name) + " must be a callable or None");
  }
  return [&fn](uint64_t done, uint64_t total, const std::filesystem::path& path) {
    py::gil_scoped_acquire gil;
    fn(done, total, path.string());
  };
}

std::string ingest_stats_repr(const vdb::IngestStats& s) {
  return "<IngestStats journals=" + std::to_string(s.journals_added) +
         " charts=" + std::to_string(s.charts_added) +
         " reports=" + std::to_string(s.reports_added) + " errors=" + std::to_string(s.errors) +
         ">";
}

// IngestConfig.passage_pieces over a Python callable: a list of str in, one
// int per str out. An exception it raises, or another answer, fails the file.
struct PythonPieceCounter {
  std::shared_ptr<PythonCallable> fn;

  vdb::Result<std::vector<uint64_t>> operator()(const std::vector<std::string>& words) const {
    py::gil_scoped_acquire gil;
    try {
      py::list arg(words.size());
      for (size_t i = 0; i < words.size(); ++i) arg[i] = decode_text(words[i]);
      return (*fn)(arg).cast<std::vector<uint64_t>>();
    } catch (const py::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) encoder_interrupted = true;
      return vdb::Error{vdb::ErrorCode::InvalidData, e.what()};
    } catch (const std::exception& e) {
      return vdb::Error{vdb::ErrorCode::InvalidData, e.what()};
    }
  }
};

}  // namespace

void bind_ingest(py::module_& m) {
  using vdb::IngestConfig;
  using vdb::IngestStats;
  using vdb::RodadoZezeda;

  py::class_<IngestStats>(m, "IngestStats")
      .def_readonly("journals_added", &IngestStats::journals_added)
      .def_readonly("charts_added", &IngestStats::charts_added)
      .def_readonly("reports_added", &IngestStats::reports_added)
      .def_readonly("skipped", &IngestStats::skipped)
      .def_readonly("errors", &IngestStats::errors)
      .def_readonly("error_messages", &IngestStats::error_messages)
      .def_readonly("warnings", &IngestStats::warnings)
      .def_readonly("passages_added", &IngestStats::passages_added)
      .def_readonly("documents_updated", &IngestStats::documents_updated)
      .def_readonly("documents_removed", &IngestStats::documents_removed)
      .def_readonly("vectors_removed", &IngestStats::vectors_removed)
      .def("__repr__", &ingest_stats_repr);

  py::class_<IngestConfig>(m, "IngestConfig")
      .def(py::init<>())
      .def_readwrite("vovedu_output", &IngestConfig::vovedu_output)
      .def_readwrite("include_journals", &IngestConfig::include_journals)
      .def_readwrite("include_charts", &IngestConfig::include_charts)
      .def_readwrite("include_reports", &IngestConfig::include_reports)
      .def_readwrite("overwrite_existing", &IngestConfig::overwrite_existing)
      .def_readwrite("incremental", &IngestConfig::incremental)
      .def_readwrite("since_date", &IngestConfig::since_date)
      .def_readwrite("passages", &IngestConfig::passages)
      .def_readwrite("passage_words", &IngestConfig::passage_words)
      .def_readwrite("passage_overlap_words", &IngestConfig::passage_overlap_words)
      .def_readwrite("passage_title", &IngestConfig::passage_title)
      .def_readwrite("passage_batch", &IngestConfig::passage_batch)
      .def_readwrite("passage_sections", &IngestConfig::passage_sections)
      .def_readwrite("remove_missing", &IngestConfig::remove_missing)
      .def_readwrite("max_file_bytes", &IngestConfig::max_file_bytes)
      .def_readwrite("embed_threads", &IngestConfig::embed_threads)
      .def_readwrite("passage_max_pieces", &IngestConfig::passage_max_pieces)
      .def_property(
          "passage_pieces",
          [](const IngestConfig& c) -> py::object {
            const auto* counter = c.passage_pieces.target<PythonPieceCounter>();
            return counter != nullptr ? counter->fn->object() : py::none();
          },
          [](IngestConfig& c, py::object fn) {
            if (fn.is_none()) {
              c.passage_pieces = nullptr;
              return;
            }
            if (!PyCallable_Check(fn.ptr())) {
              throw py::type_error("passage_pieces must be a callable or None");
            }
            c.passage_pieces = PythonPieceCounter{std::make_shared<PythonCallable>(std::move(fn))};
          });

  py::class_<RodadoZezeda>(m, "RodadoZezeda")
      // The pipeline refers to the database, so it keeps the Python
      // VectorDatabase alive for as long as it lives itself.
      .def(py::init<vdb::VectorDatabase&>(), py::arg("db"), py::pos_only(),
           py::keep_alive<1, 2>())
      .def(
          "ingest",
          [](RodadoZezeda& pipeline, const IngestConfig& config, const py::object& progress,
             const py::object& passage_progress) {
            const vdb::IngestProgress report = progress_callback(progress, "progress");
            const vdb::PassageProgress report_passages =
                progress_callback(passage_progress, "passage_progress");
            // Without the interpreter lock (the encoder calls of several
            // threads each take it). On the main thread the run goes on a
            // thread of its own while this one looks for signals: Ctrl-C
            // stops the run after the encoder calls under way, with whole
            // files only stored, and its KeyboardInterrupt is raised here.
            vdb::Result<vdb::IngestStats> stats =
                run_stoppable(kRunRows, [&](const vdb::StopFlag* stop) {
                  return pipeline.ingest(config, report, report_passages, stop);
                });
            return unwrap(std::move(stats));
          },
          py::arg("config"), py::arg("progress") = py::none(), py::kw_only(),
          py::arg("passage_progress") = py::none())
      .def(
          "ingest_journal",
          [](RodadoZezeda& pipeline, const std::string& path) {
            return unwrap(pipeline.ingest_journal(std::filesystem::path(path)));
          },
          py::arg("path"))
      .def(
          "ingest_chart",
          [](RodadoZezeda& pipeline, const std::string& path) {
            return unwrap(pipeline.ingest_chart(std::filesystem::path(path)));
          },
          py::arg("path"))
      .def(
          "ingest_report",
          [](RodadoZezeda& pipeline, const std::string& path) {
            return unwrap(pipeline.ingest_report(std::filesystem::path(path)));
          },
          py::arg("path"))
      .def("last_stats", &RodadoZezeda::last_stats)
      .def(
          "mark_ingested",
          [](RodadoZezeda& pipeline, const std::string& path) {
            pipeline.mark_ingested(std::filesystem::path(path));
          },
          py::arg("path"));
}

void bind_ingest_functions(py::module_& m) {
  m.def(
      "discover_files",
      [](const vdb::IngestConfig& config) {
        py::list files;
        for (const std::filesystem::path& path : vdb::RodadoZezeda::discover_files(config)) {
          files.append(to_python(path));
        }
        return files;
      },
      py::arg("config"),
      "The files an ingest run with this configuration visits, in the order it visits them");
  m.def(
      "detect_document_type",
      [](const std::filesystem::path& filename, const std::string& content) {
        return vdb::detect_document_type(filename.native(), content);
      },
      py::arg("filename"), py::arg("content") = "",
      "The document kind the ingest pipeline gives a file of this name and content");
  m.def(
      "split_passages",
      [](const std::string& text, const vdb::IngestConfig& config) {
        py::list out;
        for (const vdb::PassageSpan& span : unwrap(vdb::ingest_passage_spans(text, config))) {
          out.append(decode_text(text.substr(span.begin, span.end - span.begin)));
        }
        return out;
      },
      py::arg("text"), py::arg("config"),
      "The passages an ingest run with this configuration stores of this text, in order");
}

}  // namespace zuziz
