// The compiled core of the zuziz package: registers every binding area in its
// order. The package's __init__.py shows the names as `zuziz`.

#include <pybind11/pybind11.h>

#include <string>

#include "bindings.h"
#include "common.h"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  m.doc() = "VectorDB - High-performance vector database for Vovedu";
  // Classes and functions take their __module__ from the module's name while
  // they are registered: they belong to `zuziz`, where users (and pickle)
  // find them.
  m.attr("__name__") = "zuziz";
  m.attr("__version__") = std::to_string(VDB_VERSION_MAJOR) + "." +
                          std::to_string(VDB_VERSION_MINOR) + "." +
                          std::to_string(VDB_VERSION_PATCH);
  zuziz::main_thread_ident = py::module_::import("threading")
                                .attr("main_thread")()
                                .attr("ident")
                                .cast<unsigned long>();
  zuziz::bind_database(m);
  zuziz::bind_ingest(m);
  zuziz::bind_database_functions(m);
  zuziz::bind_hybrid(m);
  zuziz::bind_database_search(m);
  zuziz::bind_document_search(m);
  zuziz::bind_ingest_functions(m);
  zuziz::bind_errors(m);
  zuziz::bind_repair(m);
  m.attr("__name__") = "zuziz._core";
}
