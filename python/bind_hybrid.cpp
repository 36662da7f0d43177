// Lexical and hybrid search bindings: the BM25 engine with its configuration
// and result records, the fusion method enumeration and the fusion engine.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "common.h"
#include "core/error.h"
#include "core/records.h"
#include "database/vector_database.h"
#include "hybrid/bm25_engine/bm25_engine.h"
#include "hybrid/database_search.h"
#include "hybrid/hybrid_search_engine.h"
#include "hybrid/lexical_index_file.h"
#include "shared_engine.h"

namespace py = pybind11;

namespace zuziz {
namespace {

using vdb::QueryResult;
using vdb::hybrid::BM25Config;
using vdb::hybrid::BM25Engine;
using vdb::hybrid::BM25Result;
using vdb::hybrid::FusionMethod;
using vdb::hybrid::HybridResult;
using vdb::hybrid::HybridSearchConfig;
using vdb::hybrid::HybridSearchEngine;

// Runs `change` on the engine with its lock held exclusively. The wait
// releases the interpreter lock, so that a running batch search is never
// kept from finishing; the change itself runs with the interpreter lock,
// which keeps out the calls that read the engine without `mu`.
template <typename Change>
void change_engine(SharedEngine& shared, Change&& change) {
  std::optional<py::gil_scoped_release> release(std::in_place);
  vdb::WriterLock lock(shared.mu);
  release.reset();
  check(change(shared.engine));
}

std::vector<std::vector<BM25Result>> search_batch(SharedEngine& shared,
                                                  const std::vector<std::string>& queries,
                                                  uint64_t k, unsigned num_threads) {
  vdb::Result<std::vector<std::vector<BM25Result>>> results =
      std::vector<std::vector<BM25Result>>{};
  {
    py::gil_scoped_release release;
    vdb::ReaderLock lock(shared.mu);
    results = shared.engine.search_batch(queries, k, 0.0f, num_threads);
  }
  return unwrap(std::move(results));
}

}  // namespace

void bind_hybrid(py::module_& m) {
  py::class_<BM25Config>(m, "BM25Config")
      .def(py::init<>())
      .def_readwrite("k1", &BM25Config::k1, "Term frequency saturation parameter (default: 1.2)")
      .def_readwrite("b", &BM25Config::b, "Length normalization parameter (default: 0.75)")
      .def_readwrite("min_term_length", &BM25Config::min_term_length,
                     "Minimum term length (default: 2)")
      .def_readwrite("use_stemming", &BM25Config::use_stemming,
                     "Enable Porter stemming (default: true)")
      .def_readwrite("case_sensitive", &BM25Config::case_sensitive,
                     "Case sensitive search (default: false)");

  py::class_<BM25Result>(m, "BM25Result")
      .def(py::init<>())
      .def_readonly("id", &BM25Result::id, "Document ID")
      .def_readonly("score", &BM25Result::score, "BM25 score")
      .def_readonly("matched_terms", &BM25Result::matched_terms, "List of matched terms");

  py::class_<SharedEngine>(m, "BM25Engine")
      .def(py::init<>(), "Create BM25 engine with default config")
      .def(py::init([](const BM25Config& config) {
             return std::make_unique<SharedEngine>(BM25Engine(config));
           }),
           py::arg("config"), "Create BM25 engine with custom config")
      .def(
          "add_document",
          [](SharedEngine& e, uint64_t id, const std::string& content) {
            change_engine(e, [&](BM25Engine& engine) { return engine.add_document(id, content); });
          },
          py::arg("id"), py::arg("content"), "Add document to index")
      .def(
          "remove_document",
          [](SharedEngine& e, uint64_t id) {
            change_engine(e, [&](BM25Engine& engine) { return engine.remove_document(id); });
          },
          py::arg("id"), "Remove document from index")
      .def(
          "update_document",
          [](SharedEngine& e, uint64_t id, const std::string& content) {
            change_engine(e,
                          [&](BM25Engine& engine) { return engine.update_document(id, content); });
          },
          py::arg("id"), py::arg("content"), "Update document in index")
      .def(
          "search",
          [](const SharedEngine& e, const std::string& query, uint64_t k, float min_score) {
            return unwrap(e.engine.search(query, k, min_score));
          },
          py::arg("query"), py::arg("k") = 10, py::arg("min_score") = 0.0f, "Search documents")
      .def(
          "document_count", [](const SharedEngine& e) { return e.engine.document_count(); },
          "Get number of indexed documents")
      .def(
          "term_count", [](const SharedEngine& e) { return e.engine.term_count(); },
          "Get number of unique terms")
      .def(
          "average_document_length",
          [](const SharedEngine& e) { return e.engine.average_document_length(); },
          "Get average document length")
      .def(
          "save",
          [](const SharedEngine& e, const std::string& path) { check(e.engine.save(path)); },
          py::arg("path"), "Save index to file")
      .def("search_batch", &search_batch, py::arg("queries"), py::arg("k") = 10,
           py::arg("num_threads") = 0,
           "Search documents for each query, on num_threads threads (0: every core), "
           "without holding the interpreter lock")
      .def(
          "document_ids",
          [](const SharedEngine& e) { return e.engine.document_ids(); },
          "The ids of the indexed documents, ascending");

  py::enum_<FusionMethod>(m, "FusionMethod")
      .value("WeightedSum", FusionMethod::WeightedSum, "Weighted combination of scores")
      .value("RRF", FusionMethod::RRF, "Reciprocal Rank Fusion")
      .value("CombSUM", FusionMethod::CombSUM, "Sum of normalized scores")
      .value("CombMNZ", FusionMethod::CombMNZ, "CombSUM * number of matching systems")
      .value("Borda", FusionMethod::Borda, "Borda count voting")
      .export_values();

  py::class_<HybridSearchConfig>(m, "HybridSearchConfig")
      .def(py::init<>())
      .def_readwrite("vector_weight", &HybridSearchConfig::vector_weight,
                     "Weight for vector search (default: 0.7)")
      .def_readwrite("lexical_weight", &HybridSearchConfig::lexical_weight,
                     "Weight for lexical search (default: 0.3)")
      .def_readwrite("fusion", &HybridSearchConfig::fusion, "Fusion method (default: RRF)")
      .def_readwrite("rrf_k", &HybridSearchConfig::rrf_k, "RRF constant (default: 60)")
      .def_readwrite("rerank", &HybridSearchConfig::rerank, "Apply reranking (default: true)");

  py::class_<HybridResult>(m, "HybridResult")
      .def(py::init<>())
      .def_readonly("id", &HybridResult::id, "Document ID")
      .def_readonly("combined_score", &HybridResult::combined_score, "Combined score")
      .def_readonly("vector_score", &HybridResult::vector_score, "Vector similarity score")
      .def_readonly("lexical_score", &HybridResult::lexical_score, "Lexical (BM25) score")
      .def_readonly("matched_keywords", &HybridResult::matched_keywords,
                    "Matched keywords from lexical search");

  py::class_<HybridSearchEngine>(m, "HybridSearchEngine")
      .def(py::init<>(), "Create hybrid search engine with default config")
      .def(py::init<HybridSearchConfig>(), py::arg("config"),
           "Create hybrid search engine with custom config")
      .def(
          "combine",
          [](const HybridSearchEngine& e, const std::vector<QueryResult>& vector_results,
             const std::vector<BM25Result>& lexical_results, uint64_t k) {
            return unwrap(e.combine(vector_results, lexical_results, k));
          },
          py::arg("vector_results"), py::arg("lexical_results"), py::arg("k") = 10,
          "Combine vector and lexical search results")
      .def_static("weighted_sum", &HybridSearchEngine::weighted_sum, py::arg("vec_score"),
                  py::arg("lex_score"), py::arg("vec_weight"), "Calculate weighted sum fusion")
      .def_static("reciprocal_rank_fusion", &HybridSearchEngine::reciprocal_rank_fusion,
                  py::arg("vec_rank"), py::arg("lex_rank"), py::arg("k"), "Calculate RRF fusion")
      .def_static("comb_sum", &HybridSearchEngine::comb_sum, py::arg("vec_score"),
                  py::arg("lex_score"), "Calculate CombSUM fusion")
      .def_static("comb_mnz", &HybridSearchEngine::comb_mnz, py::arg("vec_score"),
                  py::arg("lex_score"), py::arg("num_systems"), "Calculate CombMNZ fusion");
}

void bind_database_search(py::module_& m) {
  m.def(
      "load_lexical_index",
      [](const std::string& db_dir) {
        return std::make_unique<SharedEngine>(
            unwrap(vdb::hybrid::load_lexical_index(std::filesystem::path(db_dir))));
      },
      py::arg("db_dir"),
      "Load the BM25 engine kept in a database directory (empty when there is none)");
  m.def(
      "save_lexical_index",
      [](const SharedEngine& engine, const std::string& db_dir) {
        check(vdb::hybrid::save_lexical_index(engine.engine, std::filesystem::path(db_dir)));
      },
      py::arg("engine"), py::arg("db_dir"),
      "Save a BM25 engine into a database directory, replacing the old one whole");
  m.def(
      "lexical_query",
      [](const vdb::VectorDatabase& db, const SharedEngine& engine, const std::string& query,
         const vdb::QueryOptions& options) {
        check_open(db);
        return unwrap(vdb::hybrid::lexical_query(db, engine.engine, query, options));
      },
      py::arg("db"), py::arg("engine"), py::arg("query"),
      py::arg("options") = vdb::QueryOptions(),
      "BM25 results whose database record passes the query options' filters");
  m.def(
      "hybrid_query",
      [](vdb::VectorDatabase& db, const SharedEngine& shared, const std::string& query,
         const vdb::QueryOptions& options, const HybridSearchConfig& config,
         const std::optional<FloatArray>& vector) {
        check_open(db);
        const BM25Engine& engine = shared.engine;
        if (vector) {
          return unwrap(vdb::hybrid::hybrid_query(db, engine, as_view(*vector), query,
                                                          options, config));
        }
        return unwrap(vdb::hybrid::hybrid_query(db, engine, query, options, config));
      },
      py::arg("db"), py::arg("engine"), py::arg("query"),
      py::arg("options") = vdb::QueryOptions(), py::arg("config") = HybridSearchConfig(),
      py::arg("vector") = py::none(),
      "Vector and lexical results fused in one call; the query text is embedded unless a "
      "vector is given");
}

}  // namespace zuziz
