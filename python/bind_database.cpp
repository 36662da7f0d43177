// Python bindings of the database: the enumerations, the record classes,
// VectorDatabase and the functions that open a database. Every method
// converts its arguments, calls one library operation and converts the
// result. The batch methods (query_vectors, knn_query, add_vectors) release
// the interpreter lock while the library works: their inputs are converted
// before and their results after; every other binding holds it throughout.
// On the main thread the batch methods stop on Ctrl-C (run_stoppable), and
// a Ctrl-C inside a Python encoder fails its operation, then raises
// KeyboardInterrupt.
//
// A Python callable can serve as the database's text or image encoder. The
// database may call it from any thread, so the wrapper takes the interpreter
// lock around each call and around releasing the callable.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "common.h"
#include "core/heap.h"
#include "core/records.h"
#include "core/types.h"
#include "database/encoder.h"
#include "database/vector_database.h"

namespace py = pybind11;

namespace zuziz {

// A closed database raises on every call but init, is_ready and config:
// the library answers lookups and counts on it with nothing, and a Python
// caller should learn that the handle is closed instead.
void check_open(const vdb::VectorDatabase& db) {
  if (db.is_closed()) raise_error(vdb::Error{vdb::ErrorCode::IoError, vdb::kDatabaseClosed});
}

namespace {

std::string metadata_repr(const vdb::Metadata& m) {
  return "<Metadata id=" + std::to_string(m.id) + " type=" + vdb::document_type_name(m.type) +
         " date='" + m.date + "'>";
}

std::string query_result_repr(const vdb::QueryResult& r) {
  const double score = r.score;
  const int length = std::snprintf(nullptr, 0, "%f", score);
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", score);
  return "<QueryResult id=" + std::to_string(r.id) + " score=" + text + ">";
}

std::string index_stats_repr(const vdb::IndexStats& s) {
  return "<IndexStats vectors=" + std::to_string(s.total_vectors) +
         " dim=" + std::to_string(s.dimension) +
         " memory=" + std::to_string(s.memory_usage_bytes >> 20) + "MB>";
}

constexpr const char* kEncoderOutput =
    "Encoder must return a 2-D float array or a list of 1-D float arrays";
constexpr const char* kEncoderNotCallable = "fn must be callable or None";

// Texts reach Python as str; bytes that are not UTF-8 become U+FFFD, as a
// reader of the file would show them.
py::object to_python(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

vdb::Error bad_output() { return vdb::Error{vdb::ErrorCode::InvalidArgument, kEncoderOutput}; }

vdb::Result<vdb::Vector> row_of(const float* data, py::ssize_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<uint32_t>::max()) {
    return bad_output();
  }
  return vdb::Vector(vdb::VectorView(data, static_cast<uint32_t>(n)));
}

// The encoder's answer as vectors: a 2-D array (one row per input) or a
// list or tuple of 1-D arrays. Anything NumPy can cast to float32 is
// accepted; the database checks the count and the lengths.
vdb::Result<std::vector<vdb::Vector>> to_vectors(const py::object& out) {
  std::vector<vdb::Vector> vectors;
  if (py::isinstance<py::list>(out) || py::isinstance<py::tuple>(out)) {
    for (py::handle item : out) {
      FloatArray row = FloatArray::ensure(item);
      if (!row || row.ndim() != 1) return bad_output();
      vdb::Result<vdb::Vector> v = row_of(row.data(), row.shape(0));
      if (!v.ok()) return std::move(v).error();
      vectors.push_back(std::move(*v));
    }
    return vectors;
  }
  FloatArray rows = FloatArray::ensure(out);
  if (!rows || rows.ndim() != 2) return bad_output();
  vectors.reserve(static_cast<size_t>(rows.shape(0)));
  const py::ssize_t width = rows.shape(1);
  for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
    // C-contiguous: row i starts i * width floats in.
    vdb::Result<vdb::Vector> v = row_of(rows.data() + i * width, width);
    if (!v.ok()) return std::move(v).error();
    vectors.push_back(std::move(*v));
  }
  return vectors;
}

// The text of a Python exception as str(exc) gives it.
std::string exception_text(const py::error_already_set& e) {
  try {
    return py::str(e.value()).cast<std::string>();
  } catch (const std::exception&) {
    return e.what();
  }
}

// Wraps `fn` as a database encoder over `Input` (texts or paths). An
// exception raised by `fn` becomes the operation's Error with its text.
template <typename Input>
std::function<vdb::Result<std::vector<vdb::Vector>>(const std::vector<Input>&)> python_encoder(
    py::object fn) {
  auto callable = std::make_shared<PythonCallable>(std::move(fn));
  return [callable](const std::vector<Input>& inputs) -> vdb::Result<std::vector<vdb::Vector>> {
    py::gil_scoped_acquire gil;
    try {
      py::list arg(inputs.size());
      for (size_t i = 0; i < inputs.size(); ++i) arg[i] = to_python(inputs[i]);
      return to_vectors((*callable)(arg));
    } catch (const py::error_already_set& e) {
      // Ctrl-C inside the encoder fails the operation as any exception does,
      // and is raised again when the binding returns (raise_error).
      if (e.matches(PyExc_KeyboardInterrupt)) encoder_interrupted = true;
      return vdb::Error{vdb::ErrorCode::InvalidData, exception_text(e)};
    } catch (const std::exception& e) {
      return vdb::Error{vdb::ErrorCode::InvalidData, e.what()};
    }
  };
}

// The encoder's dimension: the argument, else the callable's `dimension`
// attribute, else the database's own dimension.
uint32_t encoder_dimension(const vdb::VectorDatabase& db, const py::object& fn,
                           const std::optional<uint32_t>& dimension) {
  if (dimension) return *dimension;
  if (py::hasattr(fn, "dimension")) return fn.attr("dimension").cast<uint32_t>();
  return db.config().dimension;
}

// The encoder's name: the callable's `name` attribute when it is a string
// ("all-MiniLM-L6-v2"), else none; a database records a named encoder and
// refuses another one later (encoders.json).
std::string encoder_name(const py::object& fn) {
  if (!py::hasattr(fn, "name")) return {};
  py::object name = fn.attr("name");
  return py::isinstance<py::str>(name) ? name.cast<std::string>() : std::string{};
}

void check_callable(const py::object& fn) {
  if (!PyCallable_Check(fn.ptr())) throw py::type_error(kEncoderNotCallable);
}

// Rows with fewer than k results are padded with this id and an infinite
// distance.
constexpr uint64_t kNoId = ~uint64_t{0};

using vdb::VectorDatabase;

template <typename R, typename... A>
auto open_only(R (VectorDatabase::*method)(A...) const) {
  return [method](const VectorDatabase& db, A... args) -> R {
    check_open(db);
    return (db.*method)(std::forward<A>(args)...);
  };
}

template <typename R, typename... A>
auto open_only(R (VectorDatabase::*method)(A...)) {
  return [method](VectorDatabase& db, A... args) -> R {
    check_open(db);
    return (db.*method)(std::forward<A>(args)...);
  };
}

template <typename R, typename... A>
auto open_only(R (*function)(VectorDatabase&, A...)) {
  return [function](VectorDatabase& db, A... args) -> R {
    check_open(db);
    return function(db, std::forward<A>(args)...);
  };
}

py::tuple knn_query(VectorDatabase& db, const FloatArray& vectors, uint64_t k,
                    unsigned num_threads) {
  const vdb::BatchView batch = as_batch(vectors);
  vdb::QueryOptions options;
  options.k = k;
  options.include_metadata = false;
  const auto rows = unwrap(run_stoppable(batch.rows, [&](const vdb::StopFlag* stop) {
    return db.query_vectors(batch, options, num_threads, stop);
  }));
  const auto n = static_cast<py::ssize_t>(batch.rows);
  const auto width = static_cast<py::ssize_t>(k);
  py::array_t<uint64_t> ids({n, width});
  py::array_t<float> distances({n, width});
  uint64_t* id_out = ids.mutable_data();
  float* distance_out = distances.mutable_data();
  for (uint64_t i = 0; i < batch.rows; ++i) {
    for (uint64_t j = 0; j < k; ++j) {
      const bool hit = j < rows[i].size();
      id_out[i * k + j] = hit ? rows[i][j].id : kNoId;
      distance_out[i * k + j] = hit ? rows[i][j].distance : std::numeric_limits<float>::infinity();
    }
  }
  return py::make_tuple(std::move(ids), std::move(distances));
}

void bind_enums(py::module_& m) {
  py::enum_<vdb::DistanceMetric>(m, "DistanceMetric")
      .value("Cosine", vdb::DistanceMetric::Cosine)
      .value("L2", vdb::DistanceMetric::L2)
      .value("DotProduct", vdb::DistanceMetric::DotProduct)
      .export_values();

  py::enum_<vdb::DocumentType>(m, "DocumentType")
      .value("Journal", vdb::DocumentType::Journal)
      .value("Chart", vdb::DocumentType::Chart)
      .value("CatalystWatchlist", vdb::DocumentType::CatalystWatchlist)
      .value("InstitutionalMatrix", vdb::DocumentType::InstitutionalMatrix)
      .value("EconomicCalendar", vdb::DocumentType::EconomicCalendar)
      .value("WeeklyRundown", vdb::DocumentType::WeeklyRundown)
      .value("ThreeMonthReport", vdb::DocumentType::ThreeMonthReport)
      .value("OneYearReport", vdb::DocumentType::OneYearReport)
      .value("MonthlyReport", vdb::DocumentType::MonthlyReport)
      .value("PreMarket", vdb::DocumentType::PreMarket)
      .value("Unknown", vdb::DocumentType::Unknown)
      .export_values();
}

void bind_records(py::module_& m) {
  py::class_<vdb::Metadata>(m, "Metadata")
      .def(py::init<>())
      .def_readwrite("id", &vdb::Metadata::id)
      .def_readwrite("type", &vdb::Metadata::type)
      .def_readwrite("date", &vdb::Metadata::date)
      .def_readwrite("source_file", &vdb::Metadata::source_file)
      .def_readwrite("asset", &vdb::Metadata::asset)
      .def_readwrite("bias", &vdb::Metadata::bias)
      .def_readwrite("gold_price", &vdb::Metadata::gold_price)
      .def_readwrite("silver_price", &vdb::Metadata::silver_price)
      .def_readwrite("gsr", &vdb::Metadata::gsr)
      .def_readwrite("dxy", &vdb::Metadata::dxy)
      .def_readwrite("vix", &vdb::Metadata::vix)
      .def_readwrite("yield_10y", &vdb::Metadata::yield_10y)
      .def("__repr__", &metadata_repr);

  py::class_<vdb::QueryOptions>(m, "QueryOptions")
      .def(py::init<>())
      .def_readwrite("k", &vdb::QueryOptions::k)
      .def_readwrite("ef_search", &vdb::QueryOptions::ef_search)
      .def_readwrite("type_filter", &vdb::QueryOptions::type_filter)
      .def_readwrite("date_filter", &vdb::QueryOptions::date_filter)
      .def_readwrite("date_from", &vdb::QueryOptions::date_from)
      .def_readwrite("date_to", &vdb::QueryOptions::date_to)
      .def_readwrite("asset_filter", &vdb::QueryOptions::asset_filter)
      .def_readwrite("bias_filter", &vdb::QueryOptions::bias_filter)
      .def_readwrite("include_metadata", &vdb::QueryOptions::include_metadata)
      .def_readwrite("deduplicate_by_date", &vdb::QueryOptions::deduplicate_by_date)
      .def_readwrite("exhaustive_filter", &vdb::QueryOptions::exhaustive_filter)
      .def_readwrite("gold_price_min", &vdb::QueryOptions::gold_price_min)
      .def_readwrite("gold_price_max", &vdb::QueryOptions::gold_price_max)
      .def_readwrite("silver_price_min", &vdb::QueryOptions::silver_price_min)
      .def_readwrite("silver_price_max", &vdb::QueryOptions::silver_price_max)
      .def_readwrite("gsr_min", &vdb::QueryOptions::gsr_min)
      .def_readwrite("gsr_max", &vdb::QueryOptions::gsr_max)
      .def_readwrite("dxy_min", &vdb::QueryOptions::dxy_min)
      .def_readwrite("dxy_max", &vdb::QueryOptions::dxy_max)
      .def_readwrite("vix_min", &vdb::QueryOptions::vix_min)
      .def_readwrite("vix_max", &vdb::QueryOptions::vix_max)
      .def_readwrite("yield_10y_min", &vdb::QueryOptions::yield_10y_min)
      .def_readwrite("yield_10y_max", &vdb::QueryOptions::yield_10y_max);

  // Results come only out of queries. The metadata property hands out a copy,
  // so a Python record never points into another object.
  py::class_<vdb::QueryResult>(m, "QueryResult")
      .def_readonly("id", &vdb::QueryResult::id)
      .def_readonly("distance", &vdb::QueryResult::distance)
      .def_readonly("score", &vdb::QueryResult::score)
      .def_property_readonly(
          "metadata",
          [](const vdb::QueryResult& r) -> std::optional<vdb::Metadata> { return r.metadata; })
      .def("__repr__", &query_result_repr);

  py::class_<vdb::DatabaseConfig>(m, "DatabaseConfig")
      .def(py::init<>())
      .def_readwrite("path", &vdb::DatabaseConfig::path)
      .def_readwrite("dimension", &vdb::DatabaseConfig::dimension)
      .def_readwrite("metric", &vdb::DatabaseConfig::metric)
      .def_readwrite("hnsw_m", &vdb::DatabaseConfig::hnsw_m)
      .def_readwrite("hnsw_ef_construction", &vdb::DatabaseConfig::hnsw_ef_construction)
      .def_readwrite("hnsw_ef_search", &vdb::DatabaseConfig::hnsw_ef_search)
      .def_readwrite("max_elements", &vdb::DatabaseConfig::max_elements)
      .def_readwrite("text_model_path", &vdb::DatabaseConfig::text_model_path)
      .def_readwrite("image_model_path", &vdb::DatabaseConfig::image_model_path)
      .def_readwrite("vocab_path", &vdb::DatabaseConfig::vocab_path)
      .def_readwrite("num_threads", &vdb::DatabaseConfig::num_threads)
      .def_readwrite("memory_only", &vdb::DatabaseConfig::memory_only)
      .def_readwrite("auto_sync", &vdb::DatabaseConfig::auto_sync)
      .def_readwrite("wal_fsync", &vdb::DatabaseConfig::wal_fsync)
      .def_readwrite("hnsw_diverse_neighbors", &vdb::DatabaseConfig::hnsw_diverse_neighbors)
      .def_readwrite("hnsw_quantization", &vdb::DatabaseConfig::hnsw_quantization)
      .def_readwrite("wal_checkpoint_bytes", &vdb::DatabaseConfig::wal_checkpoint_bytes)
      .def_readwrite("wal_checkpoint_floats", &vdb::DatabaseConfig::wal_checkpoint_floats)
      .def_readwrite("vector_reads", &vdb::DatabaseConfig::vector_reads);

  py::class_<vdb::IndexStats>(m, "IndexStats")
      .def_readonly("total_vectors", &vdb::IndexStats::total_vectors)
      .def_readonly("dimension", &vdb::IndexStats::dimension)
      .def_readonly("memory_usage_bytes", &vdb::IndexStats::memory_usage_bytes)
      .def_readonly("index_size_bytes", &vdb::IndexStats::index_size_bytes)
      .def_readonly("index_type", &vdb::IndexStats::index_type)
      .def("__repr__", &index_stats_repr);
}

void bind_vector_database(py::module_& m) {
  const auto default_options = py::arg_v("options", vdb::QueryOptions(), "QueryOptions()");

  py::class_<VectorDatabase>(m, "VectorDatabase")
      .def(py::init<vdb::DatabaseConfig>())
      .def("init", [](VectorDatabase& db) { check(db.init()); })
      .def("is_ready", &VectorDatabase::is_ready)
      .def(
          "config", [](VectorDatabase& db) -> vdb::DatabaseConfig& { return db.config(); },
          py::return_value_policy::reference_internal)
      .def(
          "add_text",
          [](VectorDatabase& db, const std::string& text, const vdb::Metadata& metadata) {
            check_open(db);
            return unwrap(db.add_text(text, metadata, vdb::IngestOptions()));
          },
          py::arg("text"), py::arg("metadata"))
      .def(
          "add_text",
          [](VectorDatabase& db, const std::string& text, vdb::DocumentType type,
             const std::string& date) {
            check_open(db);
            return unwrap(db.add_text(text, type, date, vdb::IngestOptions()));
          },
          py::arg("text"), py::arg("type"), py::arg("date"))
      .def(
          "query_text",
          [](VectorDatabase& db, const std::string& query, const vdb::QueryOptions& options) {
            check_open(db);
            return unwrap(db.query_text(query, options));
          },
          py::arg("query"), default_options)
      .def(
          "search",
          [](VectorDatabase& db, const std::string& query, uint64_t k) {
            check_open(db);
            vdb::QueryOptions options;
            options.k = k;
            return unwrap(db.query_text(query, options));
          },
          py::arg("query"), py::arg("k") = 10)
      .def(
          "add_image",
          [](VectorDatabase& db, const std::string& path, const vdb::Metadata& metadata) {
            check_open(db);
            return unwrap(db.add_image(std::filesystem::path(path), metadata, vdb::IngestOptions()));
          },
          py::arg("path"), py::arg("metadata"))
      .def(
          "add_image",
          [](VectorDatabase& db, const std::string& path) {
            check_open(db);
            return unwrap(db.add_image(std::filesystem::path(path), vdb::IngestOptions()));
          },
          py::arg("path"))
      .def(
          "query_image",
          [](VectorDatabase& db, const std::string& path, const vdb::QueryOptions& options) {
            check_open(db);
            return unwrap(db.query_image(std::filesystem::path(path), options));
          },
          py::arg("path"), default_options)
      .def(
          "add_vector",
          [](VectorDatabase& db, const FloatArray& vector, const vdb::Metadata& metadata) {
            check_open(db);
            return unwrap(db.add_vector(as_view(vector), metadata));
          },
          py::arg("vector"), py::arg("metadata"))
      .def(
          "query_vector",
          [](VectorDatabase& db, const FloatArray& vector, const vdb::QueryOptions& options) {
            check_open(db);
            return unwrap(db.query_vector(as_view(vector), options));
          },
          py::arg("vector"), default_options)
      .def(
          "get_vector",
          [](const VectorDatabase& db, uint64_t id) -> std::optional<py::array_t<float>> {
            check_open(db);
            std::optional<vdb::Vector> vector = db.get_vector(id);
            if (!vector) return std::nullopt;
            return to_array(vector->view());
          },
          py::arg("id"))
      .def("get_metadata", open_only(&VectorDatabase::get_metadata), py::arg("id"))
      .def("find_by_date", open_only(&VectorDatabase::find_by_date), py::arg("date"))
      .def("find_by_type", open_only(&VectorDatabase::find_by_type), py::arg("type"))
      .def("find_by_asset", open_only(&VectorDatabase::find_by_asset), py::arg("asset"))
      .def(
          "remove",
          [](VectorDatabase& db, uint64_t id) {
            check_open(db);
            check(db.remove(id));
          },
          py::arg("id"))
      .def("remove_by_date", open_only(&VectorDatabase::remove_by_date), py::arg("date"))
      .def("__len__", open_only(&VectorDatabase::size))
      .def("size", open_only(&VectorDatabase::size))
      .def("count_by_type", open_only(&VectorDatabase::count_by_type), py::arg("type"))
      .def("all_dates", open_only(&VectorDatabase::all_dates))
      .def("stats", open_only(&VectorDatabase::stats))
      .def("optimize", open_only(&VectorDatabase::optimize))
      .def("sync",
           [](VectorDatabase& db) {
             check_open(db);
             check(db.sync());
           })
      .def("compact",
           [](VectorDatabase& db) {
             check_open(db);
             check(db.compact());
           })
      .def(
          "export_training_data",
          [](const VectorDatabase& db, const std::string& output_path) {
            check_open(db);
            check(db.export_training_data(std::filesystem::path(output_path)));
          },
          py::arg("output_path"))
      // Encoders and the batch forms that embed with one encoder call.
      .def(
          "set_text_encoder",
          [](VectorDatabase& db, py::object fn, std::optional<uint32_t> dimension) {
            check_open(db);
            if (fn.is_none()) return db.clear_text_encoder();
            check_callable(fn);
            vdb::TextEncoder encoder;
            encoder.dimension = encoder_dimension(db, fn, dimension);
            encoder.name = encoder_name(fn);
            encoder.encode = python_encoder<std::string>(std::move(fn));
            check(db.set_text_encoder(std::move(encoder)));
          },
          py::arg("fn"), py::arg("dimension") = py::none())
      .def(
          "set_image_encoder",
          [](VectorDatabase& db, py::object fn, std::optional<uint32_t> dimension) {
            check_open(db);
            if (fn.is_none()) return db.clear_image_encoder();
            check_callable(fn);
            vdb::ImageEncoder encoder;
            encoder.dimension = encoder_dimension(db, fn, dimension);
            encoder.name = encoder_name(fn);
            encoder.encode = python_encoder<std::filesystem::path>(std::move(fn));
            check(db.set_image_encoder(std::move(encoder)));
          },
          py::arg("fn"), py::arg("dimension") = py::none())
      .def(
          "add_texts",
          [](VectorDatabase& db, const std::vector<std::string>& texts,
             const std::vector<vdb::Metadata>& metadata) {
            check_open(db);
            return unwrap(db.add_texts(texts, metadata));
          },
          py::arg("texts"), py::arg("metadata"))
      .def(
          "add_images",
          [](VectorDatabase& db, const std::vector<std::string>& paths,
             const std::vector<vdb::Metadata>& metadata) {
            check_open(db);
            return unwrap(db.add_images(
                std::vector<std::filesystem::path>(paths.begin(), paths.end()), metadata));
          },
          py::arg("paths"), py::arg("metadata"))
      .def(
          "query_vectors",
          [](VectorDatabase& db, const FloatArray& vectors, const vdb::QueryOptions& options,
             unsigned num_threads) {
            check_open(db);
            const vdb::BatchView batch = as_batch(vectors);
            return unwrap(run_stoppable(batch.rows, [&](const vdb::StopFlag* stop) {
              return db.query_vectors(batch, options, num_threads, stop);
            }));
          },
          py::arg("vectors"), default_options, py::arg("num_threads") = 0)
      .def("knn_query", open_only(&knn_query), py::arg("vectors"), py::arg("k") = 10,
           py::arg("num_threads") = 0)
      .def(
          "add_vectors",
          [](VectorDatabase& db, const FloatArray& vectors, std::vector<vdb::Metadata> metadata,
             unsigned num_threads) {
            check_open(db);
            const vdb::BatchView batch = as_batch(vectors);
            auto ids = unwrap(run_stoppable(batch.rows, [&](const vdb::StopFlag* stop) {
              return db.add_vectors(batch, metadata, num_threads, stop);
            }));
            // The records' copy goes now, and a large batch's heap with it.
            const bool large = metadata.size() >= 1024;
            std::vector<vdb::Metadata>().swap(metadata);
            if (large) vdb::release_free_heap();
            return ids;
          },
          py::arg("vectors"), py::arg("metadata"), py::arg("num_threads") = 0)
      .def(
          "update_metadata",
          [](VectorDatabase& db, uint64_t id, const vdb::Metadata& metadata) {
            check_open(db);
            check(db.update_metadata(id, metadata));
          },
          py::arg("id"), py::arg("metadata"))
      .def("is_read_only", open_only(&VectorDatabase::is_read_only))
      // Closing, also through `with`: the exit closes the database whether or
      // not the block raised, and lets the block's exception pass.
      .def("close",
           [](VectorDatabase& db) {
             close_passage_store(db);
             check(db.close());
           })
      .def("__enter__", [](py::object self) {
        check_open(self.cast<const VectorDatabase&>());
        return self;
      })
      .def("__exit__", [](VectorDatabase& db, const py::object&, const py::object&,
                          const py::object&) {
        close_passage_store(db);
        check(db.close());
      });
}

}  // namespace

void bind_database(py::module_& m) {
  bind_enums(m);
  bind_records(m);
  bind_vector_database(m);
}

void bind_database_functions(py::module_& m) {
  m.def(
      "rozaze_verudu_vo",
      [](const std::string& path) {
        return unwrap(vdb::rozaze_verudu_vo(std::filesystem::path(path)));
      },
      py::arg("path"), "Create a new database optimized for Vovedu");
  m.def(
      "open_database",
      [](const std::string& path, bool read_only) {
        return unwrap(vdb::open_database(std::filesystem::path(path), read_only));
      },
      py::arg("path"), py::kw_only(), py::arg("read_only") = false, "Open an existing database");
  m.def(
      "has_llm_support", []() { return false; },
      "Check if LLM support (llama.cpp) is compiled in");
}

}  // namespace zuziz
