// Argument conversion shared by the binding files. No arithmetic here.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <optional>
#include "core/tensor.h"

namespace py = pybind11;

namespace tavlo {

Scalar to_scalar(py::handle h);
py::object scalar_to_py(const Tensor& t);        // the one element of t as a Python number
// None -> nullopt; QTensorDtype or int code -> the dtype; -1 -> nullopt ("keep")
std::optional<DType> to_dtype_opt(py::handle h);
int64_t to_device(py::handle h);                  // None -> DEV_CPU
Shape to_shape(py::handle h);                     // int or sequence of ints
Tensor from_numpy(py::handle obj, std::optional<DType> dt, int64_t device);
py::object to_py_dtype(DType dt);

using TensorClass = py::class_<TensorImpl, Tensor>;
inline TensorClass tensor_class(py::module_& m) { return py::reinterpret_borrow<TensorClass>(m.attr("Tensor")); }

void init_tensor(py::module_& m);
void init_ops(py::module_& tavlo, py::module_& ad);
// One registration function per family; each lives in its own bind/<family>.cpp.
void init_tensor_core(py::module_& m, py::module_& tavlo, py::module_& ad);
void init_math(py::module_& m, py::module_& tavlo, py::module_& ad);
void init_shape(py::module_& m, py::module_& tavlo, py::module_& ad);
void init_quantum(py::module_& m, py::module_& tavlo, py::module_& ad);
void init_nn(py::module_& tavlo, py::module_& ad);
void init_optim(py::module_& tavlo);
void init_sampling(py::module_& tavlo);

}  // namespace tavlo
