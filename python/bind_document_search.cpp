// Python bindings of the passage store and of document search: the records
// Passage and DocumentResult, get_passages and search_documents.
//
// A database's passage store is opened by the first call that finds its
// file and kept open for the database's later calls (opening it costs more
// than a lexical search), until the database is closed or collected.
// search_documents runs the library's search without the interpreter lock,
// so that searches on several threads run at once: the text encoder, a
// Python callable, takes the lock for its own call, and the BM25 engine is
// read under its reader lock, taken after the interpreter lock is released
// (shared_engine.h).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings.h"
#include "common.h"
#include "core/rw_lock.h"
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

// The passage stores kept open, by database. Read and changed with the
// interpreter lock held. An entry lives as long as its Python database: a
// weak reference to it removes the entry when it is collected.
std::unordered_map<const vdb::VectorDatabase*, std::shared_ptr<vdb::PassageStore>>& open_stores() {
  // Never destroyed: the module's last calls may come during the
  // interpreter's shutdown.
  static auto* stores =
      new std::unordered_map<const vdb::VectorDatabase*, std::shared_ptr<vdb::PassageStore>>();
  return *stores;
}

// The database's passage store, null when the database has none. Kept open
// for later calls while the database is open (the callers refuse a closed
// database first). Called with the interpreter lock held.
std::shared_ptr<vdb::PassageStore> passage_store(const vdb::VectorDatabase& db) {
  auto& stores = open_stores();
  if (!db.is_closed()) {
    auto found = stores.find(&db);
    if (found != stores.end() && found->second) return found->second;
  }
  std::shared_ptr<vdb::PassageStore> store =
      unwrap(vdb::PassageStore::open(db.config().path, /*create=*/false));
  // A database that has no store yet may get one later (an ingest of
  // passages): nothing is kept until the file exists.
  if (!store || db.is_closed()) return store;
  auto [entry, added] = stores.try_emplace(&db, store);
  if (!added) {
    entry->second = store;  // reopened after a close
    return store;
  }
  // The Python object that wraps `db`; the weak reference's callback, run
  // when it is collected, closes the store (unless a search on another
  // thread still holds it, which then closes it).
  py::object self = py::cast(&db, py::return_value_policy::reference);
  const vdb::VectorDatabase* key = &db;
  py::weakref watch(self, py::cpp_function([key](py::handle ref) {
                      open_stores().erase(key);
                      ref.dec_ref();
                    }));
  (void)watch.release();  // released by the callback
  return store;
}

std::string document_result_repr(const vdb::hybrid::DocumentResult& r) {
  char score[32];
  std::snprintf(score, sizeof(score), "%f", static_cast<double>(r.score));
  return "<DocumentResult source_file='" + r.source_file + "' score=" + score + ">";
}

}  // namespace

void close_passage_store(const vdb::VectorDatabase& db) {
  auto found = open_stores().find(&db);
  if (found != open_stores().end()) found->second.reset();
}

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
      .def_property_readonly("context", [](const DocumentResult& r) { return decoded(r.context); })
      .def("__repr__", &document_result_repr);

  m.def(
      "get_passages",
      [](const vdb::VectorDatabase& db, const std::vector<uint64_t>& ids) {
        check_open(db);
        std::shared_ptr<vdb::PassageStore> store = passage_store(db);
        if (!store) return std::vector<std::optional<Passage>>(ids.size());
        return unwrap(store->passages(ids));
      },
      py::arg("db"), py::arg("ids"),
      "The stored passages of these vector ids (None for an id that is no passage)");
  m.def(
      "search_documents",
      [](vdb::VectorDatabase& db, const std::string& query, const vdb::QueryOptions& options,
         const std::string& mode, SharedEngine* shared,
         const std::optional<vdb::hybrid::HybridSearchConfig>& config,
         const std::optional<FloatArray>& vector) {
        check_open(db);
        std::optional<vdb::VectorView> view;
        if (vector) view = as_view(*vector);
        const vdb::hybrid::SearchMode parsed = parse_mode(mode);
        std::shared_ptr<vdb::PassageStore> store = passage_store(db);
        vdb::Result<std::vector<vdb::hybrid::DocumentResult>> found =
            std::vector<vdb::hybrid::DocumentResult>{};
        {
          py::gil_scoped_release release;
          std::optional<vdb::ReaderLock> reading;
          if (shared != nullptr) reading.emplace(shared->mu);
          found = vdb::hybrid::search_documents(db, store.get(),
                                                shared ? &shared->engine : nullptr, query, options,
                                                parsed, config, view);
        }
        return unwrap(std::move(found));
      },
      py::arg("db"), py::arg("query"), py::arg("options") = vdb::QueryOptions(),
      py::arg("mode") = "hybrid", py::arg("engine") = nullptr,
      py::arg("config") = py::none(), py::arg("vector") = py::none(),
      "Documents for a query, each ranked by its best passage, with a snippet; k distinct "
      "documents whenever the database holds k that pass the options' filters. The hybrid "
      "mode fuses by config's method when given, else weighs the lexical side by how much "
      "of the question its matches carry");
}

}  // namespace zuziz
