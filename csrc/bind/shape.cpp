// Bindings of views, permutations, joins, gather/scatter and indexing.
#include "bind/common.h"

namespace tavlo {

void init_shape(py::module_& m, py::module_& tv, py::module_& ad) {
  (void)m;
  (void)tv;
  (void)ad;
}

}  // namespace tavlo
