#include "bind/common.h"
#include "bind/entries.h"
#include "core/block_cache.h"
#include "core/error.h"
#include "core/isa.h"

namespace tavlo {

static py::object g_dtype_enum;
static py::object g_dtype_members[kNumDTypes];  // one instance per dtype: `t.dtype` is on hot paths

py::object to_py_dtype(DType dt) {
  py::object& m = g_dtype_members[int(dt)];
  if (!m) m = g_dtype_enum(int(dt));
  return m;
}

}  // namespace tavlo

PYBIND11_MODULE(_core, m) {
  using namespace tavlo;
  m.doc() = "pytavlo native core: tensors, dtypes, kernels and the autograd graph";
  // a level of the cloned kernels that PYTAVLO_ISA asked for and this processor cannot run
  if (!isa::refusal().empty()) throw py::import_error(isa::refusal());
  // a bound of the block cache that is no whole number of MiB
  if (!block_cache_refusal().empty()) throw py::import_error(block_cache_refusal());

  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ValueError& e) { PyErr_SetString(PyExc_ValueError, e.what()); } catch (const TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const IndexError& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const NotImplementedError& e) {
      PyErr_SetString(PyExc_NotImplementedError, e.what());
    } catch (const OverflowError& e) { PyErr_SetString(PyExc_OverflowError, e.what()); }
  });

  py::enum_<DType> dt(m, "QTensorDtype", py::arithmetic(), "Element type codes of core tensors");
  for (int c = 0; c < kNumDTypes; ++c) dt.value(dtype_name(DType(c)), DType(c));
  dt.export_values();
  // dtypes compare equal to their integer codes (and hash like them)
  dt.attr("__eq__") = py::cpp_function(
      [](DType a, py::object b) {
        if (py::isinstance<DType>(b)) return a == py::cast<DType>(b);
        if (PyLong_Check(b.ptr()) && !PyBool_Check(b.ptr())) return int64_t(a) == py::cast<int64_t>(b);
        return false;
      },
      py::is_method(dt));
  dt.attr("__ne__") = py::cpp_function(
      [](DType a, py::object b) {
        if (py::isinstance<DType>(b)) return a != py::cast<DType>(b);
        if (PyLong_Check(b.ptr()) && !PyBool_Check(b.ptr())) return int64_t(a) != py::cast<int64_t>(b);
        return true;
      },
      py::is_method(dt));
  dt.attr("__hash__") = py::cpp_function([](DType a) { return int64_t(a); }, py::is_method(dt));
  // pickled as the class called with the code; the default reduction of protocols 0 and 1 would
  // call the pybind11 base class, which aborts the interpreter
  dt.attr("__reduce__") = py::cpp_function(
      [](py::object self) { return py::make_tuple(py::type::of(self), py::make_tuple(py::int_(self))); },
      py::is_method(dt));
  g_dtype_enum = dt;

  py::module_ tv = m.def_submodule("tavlo", "core functions");
  py::module_ ad = tv.def_submodule("autograd", "differentiable core functions");
  tv.attr("DEV_CPU") = DEV_CPU;
  tv.attr("DEV_GPU_0") = DEV_GPU_0;
  for (int i = 0; i < int(kMaxGpus); ++i) tv.attr(("DEV_GPU_" + std::to_string(i)).c_str()) = DEV_GPU_0 + i;
  // the instruction-set level of the cloned kernels in use, and the levels PYTAVLO_ISA may name
  tv.def("_isa", [] { return std::string(isa::name(isa::level())); });
  tv.def("_isa_levels", [] {
    std::vector<std::string> out;
    for (isa::Level l : isa::levels()) out.push_back(isa::name(l));
    return out;
  });
  // the parallel regions entered, the team of the next and the team policy (core/parallel.h)
  init_threads(tv);

  init_tensor(m);
  init_ops(tv, ad);
  init_tensor_core(m, tv, ad);
  init_math(m, tv, ad);
  init_shape(m, tv, ad);
  init_qtensor_entries(ad);
  init_quantum(m, tv, ad);
  init_nn(tv, ad);
  init_optim(tv);
  init_sampling(tv);
  // the attribute read of Module classes (bind/module_attr.cpp)
  init_module_attr(tv);

  // Drop the enum handle before interpreter shutdown.
  py::module_::import("atexit").attr("register")(py::cpp_function([]() {
    g_dtype_enum = py::object();
    for (auto& m : g_dtype_members) m = py::object();
  }));
}
