#include "bindings.h"

namespace zuziz {

void bind_database(pybind11::module_&) {}
void bind_database_functions(pybind11::module_&) {}

}  // namespace zuziz
