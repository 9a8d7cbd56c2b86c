// Bindings of tensor creation, conversion, devices, data access, hooks, random, DLPack.
#include "ops/core/tensor_core.h"
#include "autograd/node.h"
#include "autograd/python_function.h"
#include "bind/common.h"
#include "bind/dlpack.h"
#include "core/error.h"
#include "ops/ops.h"

namespace tavlo {
// The tensors of a Python sequence as a std::vector<Tensor> argument, read from the objects of a list
// or tuple of core tensors directly (a user-defined function's node takes one per input it records);
// any other sequence through pybind11's conversion, which refuses what it refused before.
struct TensorList {
  std::vector<Tensor> tensors;
};
}  // namespace tavlo

namespace pybind11::detail {
template <>
struct type_caster<tavlo::TensorList> {
  PYBIND11_TYPE_CASTER(tavlo::TensorList, make_caster<std::vector<tavlo::Tensor>>::name);
  bool load(handle src, bool convert) {
    if (PyList_CheckExact(src.ptr()) || PyTuple_CheckExact(src.ptr())) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(src.ptr());
      PyObject** items = PySequence_Fast_ITEMS(src.ptr());
      std::vector<tavlo::Tensor>& out = value.tensors;
      out.clear();
      out.reserve(size_t(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        const tavlo::Tensor* t = tavlo::held_tensor(items[i]);
        if (t == nullptr) break;
        out.push_back(*t);
      }
      if (out.size() == size_t(n)) return true;
    }
    make_caster<std::vector<tavlo::Tensor>> general;
    if (!general.load(src, convert)) return false;
    value.tensors = cast_op<std::vector<tavlo::Tensor>&&>(std::move(general));
    return true;
  }
};
}  // namespace pybind11::detail

namespace tavlo {

namespace {

// The state a pickled core tensor is rebuilt from: raw element bytes (bfloat16 as its 16-bit
// patterns), the shape, the dtype code and the device code.
Tensor tensor_from_state(py::bytes raw, py::tuple shape_t, int64_t code, int64_t device) {
  DType dt = dtype_from_code(code);
  Shape shape = to_shape(shape_t);
  check_device_available(device);
  std::string_view bytes = raw;
  const size_t want = size_t(checked_nbytes(shape, dt));
  if (bytes.size() != want)
    throw ValueError("tensor state holds " + std::to_string(bytes.size()) + " bytes, but shape " + shape_str(shape) +
                     " of type " + dtype_name(dt) + " needs " + std::to_string(want));
  Tensor t = empty(shape, dt, device);
  if (want) std::memcpy(t->raw_ptr(), bytes.data(), want);
  return t;
}

py::tuple tensor_reduce(py::object self) {
  py::object cls = py::type::of(self);
  Tensor t = py::cast<Tensor>(self);
  if (t->undefined) return py::make_tuple(cls, py::tuple());
  if (t->device != DEV_CPU) t = copy_to_device(t, DEV_CPU);
  Tensor c = contiguous(resolve_conj(t));
  py::bytes raw(static_cast<const char*>(c->raw_ptr()), size_t(c->numel()) * itemsize(c->dtype));
  py::tuple shape(c->shape.size());
  for (size_t i = 0; i < c->shape.size(); ++i) shape[i] = py::int_(c->shape[i]);
  return py::make_tuple(cls, py::make_tuple(raw, shape, int64_t(c->dtype), t->device));
}

// _backward_seed(output, grad): the gradient a backward pass from `output` starts with, when `output`
// is a core tensor of a floating or complex type that requires gradients and `grad` is None (then
// `output` holds one element and the seed is a new 1 of its shape, type and device) or a core tensor
// whose type may seed it (a complex gradient of a real output, or a real one of a complex output, may
// not): a new tensor, `grad` cast to the output's type as the differentiable `astype` casts it. None
// in every other case, where the caller's own checks refuse the call with its texts (or take the
// other objects their way): every training step starts a backward pass.
PyObject* backward_seed_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_backward_seed() takes 2 arguments (output, grad), got %zd", nargs);
    return nullptr;
  }
  try {
    const Tensor* out = held_tensor(args[0]);
    if (!out || !*out || (*out)->undefined || !(*out)->requires_grad || !is_float_or_complex((*out)->dtype))
      Py_RETURN_NONE;
    const TensorImpl& o = **out;
    if (args[1] == Py_None) {
      if (o.numel() != 1) Py_RETURN_NONE;
      return new_tensor_object(full(o.shape, Scalar::from_int(1), o.dtype, o.device)).release().ptr();
    }
    const Tensor* g = held_tensor(args[1]);
    if (!g || !*g || (*g)->undefined) Py_RETURN_NONE;
    const DType gd = (*g)->dtype;
    if ((is_floating(o.dtype) && is_complex(gd)) || (is_complex(o.dtype) && is_floating(gd))) Py_RETURN_NONE;
    const Tensor& grad = *g;
    const DType to = o.dtype;
    return new_tensor_object(without_gil_if(work_of(grad), [&] { return astype(grad, to); })).release().ptr();
  } catch (...) { return fast_call_failed(); }
  return nullptr;
}

}  // namespace

void init_tensor_core(py::module_& m, py::module_& tv, py::module_& ad) {
  TensorClass cls = tensor_class(m);

  // pickling: the class itself rebuilds a tensor from (bytes, shape, dtype code, device)
  cls.def(py::init(&tensor_from_state), py::arg("raw"), py::arg("shape"), py::arg("dtype"), py::arg("device"))
      .def("__reduce__", &tensor_reduce);

  cls.def(
      "shallow_copy_raw_data",
      [](const Tensor& self, const Tensor& other) {
        wait_for_long_calls("shallow_copy_raw_data");
        shallow_copy_raw_data(self, other);
      },
      py::arg("other"));

  // DLPack export
  cls.def(
         "__dlpack__",
         [](const Tensor& t, py::object stream, py::object max_version, py::object dl_device, py::object copy) {
           if (!stream.is_none() && !(PyLong_Check(stream.ptr()) && py::cast<int64_t>(stream) == -1))
             throw py::buffer_error("host tensors take no stream");
           if (!dl_device.is_none()) {
             auto dev = py::cast<std::pair<int, int>>(dl_device);
             if (dev.first != dl::kCPU) throw py::buffer_error("a host tensor cannot be exported to another device");
           }
           bool versioned = false;
           if (!max_version.is_none()) versioned = py::cast<std::pair<int, int>>(max_version).first >= 1;
           Tensor src = t;
           if (!copy.is_none()) {
             if (py::cast<bool>(copy)) src = clone(t);
             else if (t->conj)
               throw py::buffer_error("a tensor with a pending conjugation cannot be exported without a copy");
           }
           return to_dlpack(src, versioned);
         },
         py::kw_only(), py::arg("stream") = py::none(), py::arg("max_version") = py::none(),
         py::arg("dl_device") = py::none(), py::arg("copy") = py::none())
      .def("__dlpack_device__", [](const Tensor& t) {
        if (t->device != DEV_CPU) throw py::buffer_error("only host tensors can be exported through DLPack");
        return py::make_tuple(int(dl::kCPU), 0);
      });

  // DLPack import (shares the producer's memory)
  tv.def("from_dlpack", [](py::object obj) { return from_dlpack(obj); }, py::arg("obj"));

  // differentiable copies
  ad.def("contiguous", without_gil([](const Tensor& t) { return contiguous_ad(t); }), py::arg("t"));
  ad.def(
      "clone",
      [](const Tensor& t, int64_t fmt) {
        return new_tensor_object(without_gil_if(copy_work(work_of(t)), [&] { return clone_ad(t, fmt); }));
      },
      py::arg("t"), py::arg("memory_format") = kContiguousFormat);

  // graph queries and the reverse pass
  static PyMethodDef backward_seed_def = {
      "_backward_seed", fast_call(backward_seed_call), METH_FASTCALL,
      "_backward_seed(output, grad): the first gradient of a backward pass from the core tensor `output` (a new 1 "
      "for grad None, else grad cast to the output's type), None where the pass's checks must decide"};
  add_fast_call(ad, backward_seed_def);
  ad.def(
      "find_leaf_tensors", [](const Tensor& t, bool) { return find_leaf_tensors(t); }, py::arg("t"),
      py::arg("leaf_only") = true);
  ad.def(
      "backward",
      [](std::vector<Tensor> outputs, std::vector<Tensor> grads, bool retain_graph, bool create_graph,
         py::list inputs) {
        if (create_graph) throw NotImplementedError("backward with create_graph=True is not supported");
        if (py::len(inputs) != 0) throw NotImplementedError("backward restricted to given inputs is not supported");
        for (auto& g : grads) check_defined(g, "backward gradient");
        // the GIL released once the pass has registered its leaves, and taken back before they are
        // given up: a replacement of one of their gradients in another thread comes after the pass
        std::optional<PassLeaves> writes;
        NoGil nogil{NoGil::Later{}};
        run_backward(outputs, grads, retain_graph, [&](std::vector<const TensorImpl*> leaves) {
          writes.emplace(std::move(leaves));
          nogil.start(true);
        });
      },
      py::arg("outputs"), py::arg("grads"), py::arg("retain_graph") = false, py::arg("create_graph") = false,
      py::arg("inputs") = py::list());

  // user-defined differentiable functions: `backward(grads) -> grads of inputs`, called with the GIL
  ad.def(
      "record_function",
      [](py::object backward, TensorList inputs, TensorList outputs, std::string name) {
        return record_python_function(std::move(backward), name, inputs.tensors, std::move(outputs.tensors));
      },
      py::arg("backward"), py::arg("inputs"), py::arg("outputs"), py::arg("name") = "PythonFunctionBackward");
}

}  // namespace tavlo
