// Lexical and hybrid search bindings: the BM25 engine with its configuration
// and result records, the fusion method enumeration and the fusion engine.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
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

// Engines with a search_batch running without the interpreter lock, and how
// many. The engine takes no locks, so a method that changes it first waits
// for these to finish. Read and written only with the interpreter lock held.
std::unordered_map<const BM25Engine*, int>& batch_searches() {
  static auto* running = new std::unordered_map<const BM25Engine*, int>();
  return *running;
}

// Returns, with the interpreter lock held, once no batch search reads the
// engine; no new one can start before the lock is released again.
void wait_for_batch_searches(const BM25Engine& engine) {
  while (batch_searches().count(&engine) != 0) {
    py::gil_scoped_release release;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::vector<BM25Result>> search_batch(const BM25Engine& engine,
                                                  const std::vector<std::string>& queries,
                                                  uint64_t k, unsigned num_threads) {
  // Counts the search as running until it returns or throws; constructed and
  // destroyed with the interpreter lock held.
  struct Running {
    const BM25Engine* engine;
    explicit Running(const BM25Engine* e) : engine(e) { ++batch_searches()[e]; }
    ~Running() {
      if (--batch_searches()[engine] == 0) batch_searches().erase(engine);
    }
  };
  vdb::Result<std::vector<std::vector<BM25Result>>> results =
      std::vector<std::vector<BM25Result>>{};
  {
    Running running(&engine);
    py::gil_scoped_release release;
    results = engine.search_batch(queries, k, 0.0f, num_threads);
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

  py::class_<BM25Engine>(m, "BM25Engine")
      .def(py::init<>(), "Create BM25 engine with default config")
      .def(py::init<BM25Config>(), py::arg("config"), "Create BM25 engine with custom config")
      .def(
          "add_document",
          [](BM25Engine& e, uint64_t id, const std::string& content) {
            wait_for_batch_searches(e);
            check(e.add_document(id, content));
          },
          py::arg("id"), py::arg("content"), "Add document to index")
      .def(
          "remove_document",
          [](BM25Engine& e, uint64_t id) {
            wait_for_batch_searches(e);
            check(e.remove_document(id));
          },
          py::arg("id"), "Remove document from index")
      .def(
          "update_document",
          [](BM25Engine& e, uint64_t id, const std::string& content) {
            wait_for_batch_searches(e);
            check(e.update_document(id, content));
          },
          py::arg("id"), py::arg("content"), "Update document in index")
      .def(
          "search",
          [](const BM25Engine& e, const std::string& query, uint64_t k, float min_score) {
            return unwrap(e.search(query, k, min_score));
          },
          py::arg("query"), py::arg("k") = 10, py::arg("min_score") = 0.0f, "Search documents")
      .def("document_count", &BM25Engine::document_count, "Get number of indexed documents")
      .def("term_count", &BM25Engine::term_count, "Get number of unique terms")
      .def("average_document_length", &BM25Engine::average_document_length,
           "Get average document length")
      .def(
          "save",
          [](const BM25Engine& e, const std::string& path) { check(e.save(path)); },
          py::arg("path"), "Save index to file")
      .def("search_batch", &search_batch, py::arg("queries"), py::arg("k") = 10,
           py::arg("num_threads") = 0,
           "Search documents for each query, on num_threads threads (0: every core), "
           "without holding the interpreter lock");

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
        return unwrap(vdb::hybrid::load_lexical_index(std::filesystem::path(db_dir)));
      },
      py::arg("db_dir"),
      "Load the BM25 engine kept in a database directory (empty when there is none)");
  m.def(
      "save_lexical_index",
      [](const BM25Engine& engine, const std::string& db_dir) {
        check(vdb::hybrid::save_lexical_index(engine, std::filesystem::path(db_dir)));
      },
      py::arg("engine"), py::arg("db_dir"),
      "Save a BM25 engine into a database directory, replacing the old one whole");
  m.def(
      "lexical_query",
      [](const vdb::VectorDatabase& db, const BM25Engine& engine, const std::string& query,
         const vdb::QueryOptions& options) {
        return unwrap(vdb::hybrid::lexical_query(db, engine, query, options));
      },
      py::arg("db"), py::arg("engine"), py::arg("query"),
      py::arg("options") = vdb::QueryOptions(),
      "BM25 results whose database record passes the query options' filters");
  m.def(
      "hybrid_query",
      [](vdb::VectorDatabase& db, const BM25Engine& engine, const std::string& query,
         const vdb::QueryOptions& options, const HybridSearchConfig& config,
         const std::optional<FloatArray>& vector) {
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
