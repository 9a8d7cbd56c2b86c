// Bindings of the gate-application kernel. No arithmetic here.
#include "bind/common.h"
#include "core/error.h"
#include "ops/quantum/quantum_ops.h"

namespace tavlo {

namespace {

// A wire list: an int or a sequence of ints (Python or NumPy integers; bools refused).
std::vector<int64_t> wires_arg(py::handle h, const char* name) {
  auto one = [&](py::handle v) -> int64_t {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
      throw TypeError(std::string(name) + " must be integers, got " + std::string(py::str(py::type::of(v).attr("__name__"))));
    return py::cast<int64_t>(py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr())));
  };
  std::vector<int64_t> out;
  if (h.is_none()) return out;
  if (PyIndex_Check(h.ptr()) && !PyBool_Check(h.ptr())) return {one(h)};
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
    throw TypeError(std::string(name) + " must be an integer or a sequence of integers, got " +
                    std::string(py::str(py::type::of(h).attr("__name__"))));
  for (auto v : py::reinterpret_borrow<py::sequence>(h)) out.push_back(one(v));
  return out;
}

using ApplyFn = Tensor (*)(const Tensor&, const Tensor&, const std::vector<int64_t>&, const std::vector<int64_t>&, bool);

void def_apply(py::module_& tv, const char* name, ApplyFn fn, const char* op_arg) {
  tv.def(
      name,
      [fn](const Tensor& state, const Tensor& op, py::handle wires, py::handle controls, bool dagger) {
        return fn(state, op, wires_arg(wires, "wires"), wires_arg(controls, "controls"), dagger);
      },
      py::arg("state"), py::arg(op_arg), py::arg("wires"), py::arg("controls") = py::list(),
      py::arg("dagger") = false);
}

}  // namespace

void init_quantum(py::module_& /*m*/, py::module_& tv, py::module_& /*ad*/) {
  def_apply(tv, "qapply", &qapply, "matrix");
  def_apply(tv, "qapply_diag", &qapply_diag, "diag");
  def_apply(tv, "qapply_", &qapply_inplace, "matrix");
  def_apply(tv, "qapply_diag_", &qapply_diag_inplace, "diag");
}

}  // namespace tavlo
