// Python binding of repair_database.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <string>

#include "bindings.h"
#include "common.h"
#include "database/vector_database.h"

namespace py = pybind11;

namespace zuziz {

void bind_repair(py::module_& m) {
  m.def(
      "repair_database",
      [](const std::string& path) {
        return unwrap(vdb::repair_database(std::filesystem::path(path)));
      },
      py::arg("path"),
      "Mend what keeps a database directory from opening (a damaged index count, vectors "
      "without a record, a lost passage store, an unreadable state.json), then sync and "
      "close it; one line per thing mended");
}

}  // namespace zuziz
