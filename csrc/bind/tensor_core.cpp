// Bindings of tensor creation, conversion, devices, data access, hooks, random, DLPack.
#include "bind/common.h"

namespace tavlo {

void init_tensor_core(py::module_& m, py::module_& tv, py::module_& ad) {
  (void)m;
  (void)tv;
  (void)ad;
}

}  // namespace tavlo
