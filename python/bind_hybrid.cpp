#include "bindings.h"

namespace zuziz {

void bind_hybrid(pybind11::module_&) {}

}  // namespace zuziz
