// The zuziz extension module: registers every binding area in its order.

#include <pybind11/pybind11.h>

#include <string>

#include "bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(zuziz, m) {
  m.doc() = "VectorDB - High-performance vector database for Vovedu";
  m.attr("__version__") = std::to_string(VDB_VERSION_MAJOR) + "." +
                          std::to_string(VDB_VERSION_MINOR) + "." +
                          std::to_string(VDB_VERSION_PATCH);
  zuziz::bind_database(m);
  zuziz::bind_ingest(m);
  zuziz::bind_database_functions(m);
  zuziz::bind_hybrid(m);
}
