// Bindings of elementwise math, comparisons, reductions, sorting, linear algebra.
#include "bind/common.h"

namespace tavlo {

void init_math(py::module_& m, py::module_& tv, py::module_& ad) {
  (void)m;
  (void)tv;
  (void)ad;
}

}  // namespace tavlo
