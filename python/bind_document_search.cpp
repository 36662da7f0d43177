// Python bindings of the passage store and of document search: the records
// Passage and DocumentResult, get_passages and search_documents. Like the
// other bindings they hold the interpreter lock throughout (the text encoder
// is a Python callable).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "common.h"
#include "database/passage_store.h"
#include "database/vector_database.h"
#include "hybrid/document_search.h"
#include "shared_engine.h"

namespace py = pybind11;

namespace zuziz {
namespace {

vdb::hybrid::SearchMode parse_mode(const std::string& mode) {
  if (mode == "vector") return vdb::hybrid::SearchMode::Vector;
  if (mode == "lexical") return vdb::hybrid::SearchMode::Lexical;
  if (mode == "hybrid") return vdb::hybrid::SearchMode::Hybrid;
  throw py::value_error("mode must be \"vector\", \"lexical\" or \"hybrid\"");
}

// Stored bytes as a Python str; invalid UTF-8 shows as replacement marks.
py::str decoded(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string document_result_repr(const vdb::hybrid::DocumentResult& r) {
  char score[32];
  std::snprintf(score, sizeof(score), "%f", static_cast<double>(r.score));
  return "<DocumentResult source_file='" + r.source_file + "' score=" + score + ">";
}

}  // namespace

void bind_document_search(py::module_& m) {
  using vdb::Passage;
  using vdb::hybrid::DocumentResult;

  py::class_<Passage>(m, "Passage")
      .def_readonly("id", &Passage::id)
      .def_readonly("source_file", &Passage::source_file)
      .def_readonly("number", &Passage::number)
      .def_readonly("begin", &Passage::begin)
      .def_readonly("end", &Passage::end)
      .def_property_readonly("text", [](const Passage& p) { return decoded(p.text); });

  py::class_<DocumentResult>(m, "DocumentResult")
      .def_readonly("source_file", &DocumentResult::source_file)
      .def_readonly("title", &DocumentResult::title)
      .def_readonly("date", &DocumentResult::date)
      .def_readonly("type", &DocumentResult::type)
      .def_readonly("score", &DocumentResult::score)
      .def_readonly("best_passage", &DocumentResult::best_passage)
      .def_property_readonly("snippet", [](const DocumentResult& r) { return decoded(r.snippet); })
      .def_readonly("passage_ids", &DocumentResult::passage_ids)
      .def_readonly("metadata", &DocumentResult::metadata)
      .def("__repr__", &document_result_repr);

  m.def(
      "get_passages",
      [](const vdb::VectorDatabase& db, const std::vector<uint64_t>& ids) {
        auto store = unwrap(vdb::PassageStore::open(db.config().path, /*create=*/false));
        if (!store) return std::vector<std::optional<Passage>>(ids.size());
        return unwrap(store->passages(ids));
      },
      py::arg("db"), py::arg("ids"),
      "The stored passages of these vector ids (None for an id that is no passage)");
  m.def(
      "search_documents",
      [](vdb::VectorDatabase& db, const std::string& query, const vdb::QueryOptions& options,
         const std::string& mode, const SharedEngine* shared,
         const vdb::hybrid::HybridSearchConfig& config, const std::optional<FloatArray>& vector) {
        std::optional<vdb::VectorView> view;
        if (vector) view = as_view(*vector);
        const vdb::hybrid::BM25Engine* engine = shared ? &shared->engine : nullptr;
        return unwrap(vdb::hybrid::search_documents(db, engine, query, options, parse_mode(mode),
                                                    config, view));
      },
      py::arg("db"), py::arg("query"), py::arg("options") = vdb::QueryOptions(),
      py::arg("mode") = "hybrid", py::arg("engine") = nullptr,
      py::arg("config") = vdb::hybrid::HybridSearchConfig(), py::arg("vector") = py::none(),
      "Documents for a query, each ranked by its best passage, with a snippet; k distinct "
      "documents whenever the database holds k that pass the options' filters");
}

}  // namespace zuziz
