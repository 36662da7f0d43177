#include "bindings.h"

namespace zuziz {

void bind_ingest(pybind11::module_&) {}

}  // namespace zuziz
