// The core tensor class `pytavlo._core.Tensor`: construction, attributes, numpy export, moves,
// gradient storage and operators.
#include "autograd/inplace.h"
#include "autograd/node.h"
#include "bind/common.h"
#include "core/error.h"
#include "ops/factory/creation.h"
#include "ops/ops.h"
#include "ops/random/random.h"

namespace tavlo {

namespace {

// Post-accumulate hooks: the Python mappings handed over by registrations, in order; after each
// accumulation every value of every mapping is called with the tensor. A registration adds its
// mapping (removing a hook empties its entry), None drops them all.
struct PyPostAccHooks : PostAccHooks {
  py::object mappings = py::list();  // created and dropped with the GIL held
  void run(const Tensor& t) override {
    py::gil_scoped_acquire gil;
    LongCallPause pause;  // the accumulation is done: hooks may replace tensors' memory
    py::object arg = py::cast(t);
    py::list current(mappings);  // a snapshot: hooks may register or remove hooks
    for (auto m : current) {
      py::list hooks(m.attr("values")());
      for (auto h : hooks) h(arg);
    }
  }
  ~PyPostAccHooks() override {
    if (!Py_IsInitialized()) {
      mappings.release();
      return;
    }
    py::gil_scoped_acquire gil;
    mappings = py::object();
  }
};

// Garbage collection of hook cycles: a hook that refers back to its tensor (or to an object that
// owns it, such as a data-parallel wrapper holding its parameters) forms a cycle through the core
// that the collector cannot see. The Python tensor object reports the hook mappings as its own only
// while it is the sole owner of the core tensor: a tensor that a graph or other core code still
// holds keeps its hooks.
PyPostAccHooks* sole_owned_hooks(PyObject* self) {
  auto v_h = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
  if (!v_h.holder_constructed()) return nullptr;
  const Tensor& t = v_h.holder<Tensor>();
  if (!t || t.use_count() != 1 || !t->post_acc_hooks || t->post_acc_hooks.use_count() != 1) return nullptr;
  return dynamic_cast<PyPostAccHooks*>(t->post_acc_hooks.get());
}

int tensor_traverse(PyObject* self, visitproc visit, void* arg) {
  if (int r = py::detail::pybind11_traverse(self, visit, arg)) return r;
  if (PyPostAccHooks* h = sole_owned_hooks(self)) Py_VISIT(h->mappings.ptr());
  return 0;
}

int tensor_clear(PyObject* self) {
  py::detail::pybind11_clear(self);
  if (PyPostAccHooks* h = sole_owned_hooks(self)) h->mappings = py::list();
  return 0;
}

// The deallocation of a core tensor's Python object: pybind11's (pybind11_object_dealloc, with its
// clear_instance) for an object of the class itself in the simple layout, written for that layout
// alone so that it skips pybind11's search of the class's C++ types; pybind11's own for any other
// object (of a Python subclass, in another layout, or keeping patients).
void tensor_dealloc(PyObject* self) {
  static const py::detail::type_info* const ti = py::detail::get_type_info(typeid(TensorImpl));
  static const bool simple = tensor_layout_is_simple(ti) && ti->simple_ancestors;
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (!simple || type != ti->type || !inst->simple_layout || inst->has_patients) {
    py::detail::pybind11_object_dealloc(self);
    return;
  }
  PyObject_GC_UnTrack(self);
#if PY_VERSION_HEX >= 0x030D0000
  PyObject_ClearManagedDict(self);
#endif
  py::detail::value_and_holder v_h(inst, ti, 0, 0);
  if (v_h) {
    if (v_h.instance_registered() && !py::detail::deregister_instance_impl(v_h.value_ptr(), inst))
      py::pybind11_fail("pybind11_object_dealloc(): Tried to deallocate unregistered instance!");
    if (inst->owned || v_h.holder_constructed()) ti->dealloc(v_h);
  } else if (v_h.holder_constructed()) {
    ti->dealloc(v_h);
  }
  if (inst->weakrefs) PyObject_ClearWeakRefs(self);
  if (PyObject** dict_ptr = _PyObject_GetDictPtr(self)) Py_CLEAR(*dict_ptr);
  type->tp_free(self);
  Py_DECREF(type);
}

std::string buffer_format(DType dt) {
  switch (dt) {
    case DType::Bool: return "?";
    case DType::UInt8: return "B";
    case DType::Int8: return "b";
    case DType::Int16: return "h";
    case DType::Int32: return "i";
    case DType::Int64: return "q";
    case DType::Float32: return "f";
    case DType::Float64: return "d";
    case DType::Complex64: return "Zf";
    case DType::Complex128: return "Zd";
    default: throw py::buffer_error("kbfloat16 tensors cannot be exported to numpy");
  }
}

Tensor with_scalar(BinOp op, const Tensor& t, py::handle other, bool reflected) {
  return binary_scalar(op, t, to_scalar(other), reflected);
}

// The core tensor of an operand: the one an object of the core's tensor class holds, read without
// pybind11's type search; loaded through pybind11's caster for an object of a subclass; nullptr for
// any other object.
Tensor operand_tensor(py::handle other) {
  if (const Tensor* held = held_tensor(other)) return *held;
  if (py::isinstance<TensorImpl>(other)) return py::cast<Tensor>(other);
  return nullptr;
}

py::object binop(BinOp op, const Tensor& t, py::handle other, bool reflected) {
  if (const Tensor o = operand_tensor(other)) {
    return new_tensor_object(
        without_gil_if(total_work(t, o), [&] { return reflected ? binary(op, o, t) : binary(op, t, o); }));
  }
  try {
    const Scalar s = to_scalar(other);
    return new_tensor_object(without_gil_if(work_of(t), [&] { return binary_scalar(op, t, s, reflected); }));
  } catch (const TypeError&) { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }
}

void uniform_inplace(const Tensor& t, double lo, double hi) {
  without_gil_if(work_of(t),
                 [&] { inplace_overwrite(t, "uniform_", [&](const Tensor& x) { fill_uniform_(x, lo, hi); }); });
}

void inplace(BinOp op, const Tensor& t, py::handle other) {
  Tensor o = operand_tensor(other);
  if (!o) {
    const Scalar s = to_scalar(other);
    o = scalar_tensor(s, scalar_operand_dtype(t->dtype, s), t->device);
  }
  without_gil_if(work_of(t), [&] { binary_inplace(op, t, o); });
}

// ---- the operators as plain C methods ----
// `a + b`, `a * 2.6`, `a.add_(b)` and their kin cost more in pybind11's general method call (its
// overload search, the holder caster's type search for the tensor, the registry search for the
// result) than in the op itself on small tensors. The class keeps them as METH_FASTCALL method
// descriptors that read the tensor straight from an object of the core's tensor class and run the
// same helpers (binop, inplace) as the pybind11 methods; for an object of a subclass, or a call with
// another count of arguments, they hand the call to the pybind11 method they replaced, so errors and
// their messages stay that method's.
enum FastMethod { kAdd, kRAdd, kSub, kRSub, kMul, kRMul, kDiv, kRDiv, kAddIn, kSubIn, kMulIn, kDivIn, kFastMethods };
PyObject* g_replaced_methods[kFastMethods];  // the pybind11 methods, kept for the life of the process

// The replaced method called as self.name(*args).
PyObject* call_replaced(int m, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  std::vector<PyObject*> stack(size_t(nargs) + 1);
  stack[0] = self;
  for (Py_ssize_t i = 0; i < nargs; ++i) stack[size_t(i) + 1] = args[i];
  return PyObject_Vectorcall(g_replaced_methods[m], stack.data(), stack.size(), nullptr);
}

template <int M>
PyObject* fast_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  const Tensor* held = nargs == 1 ? held_tensor(self) : nullptr;
  if (!held) return call_replaced(M, self, args, nargs);
  constexpr BinOp ops[] = {BinOp::Add, BinOp::Sub, BinOp::Mul, BinOp::Div};
  constexpr BinOp op = ops[M < kAddIn ? M / 2 : M - kAddIn];
  try {
    if constexpr (M < kAddIn) {
      return binop(op, *held, args[0], M % 2 == 1).release().ptr();
    } else {
      static const char* const names[] = {"add_", "sub_", "mul_", "div_"};
      refuse_package_operand(names[M - kAddIn], args[0]);
      inplace(op, *held, args[0]);
      Py_INCREF(self);  // the tensor itself, as the pybind11 method returns it
      return self;
    }
  } catch (...) { return fast_call_failed(); }
  return nullptr;
}

// Puts the plain C methods in place of the pybind11 methods of the same names on `cls`.
void install_fast_methods(TensorClass& cls) {
  static PyMethodDef defs[kFastMethods] = {
      {"__add__", fast_call(fast_method<kAdd>), METH_FASTCALL, nullptr},
      {"__radd__", fast_call(fast_method<kRAdd>), METH_FASTCALL, nullptr},
      {"__sub__", fast_call(fast_method<kSub>), METH_FASTCALL, nullptr},
      {"__rsub__", fast_call(fast_method<kRSub>), METH_FASTCALL, nullptr},
      {"__mul__", fast_call(fast_method<kMul>), METH_FASTCALL, nullptr},
      {"__rmul__", fast_call(fast_method<kRMul>), METH_FASTCALL, nullptr},
      {"__truediv__", fast_call(fast_method<kDiv>), METH_FASTCALL, nullptr},
      {"__rtruediv__", fast_call(fast_method<kRDiv>), METH_FASTCALL, nullptr},
      {"add_", fast_call(fast_method<kAddIn>), METH_FASTCALL, nullptr},
      {"sub_", fast_call(fast_method<kSubIn>), METH_FASTCALL, nullptr},
      {"mul_", fast_call(fast_method<kMulIn>), METH_FASTCALL, nullptr},
      {"div_", fast_call(fast_method<kDivIn>), METH_FASTCALL, nullptr},
  };
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (int i = 0; i < kFastMethods; ++i) {
    PyObject* replaced = PyDict_GetItemString(type->tp_dict, defs[i].ml_name);
    if (!replaced) throw std::logic_error(std::string("the tensor class has no method ") + defs[i].ml_name);
    Py_INCREF(replaced);
    g_replaced_methods[i] = replaced;
    static PyObject* docs[kFastMethods];  // the replaced methods' texts, kept with them
    docs[i] = PyObject_GetAttrString(replaced, "__doc__");
    if (!docs[i]) throw py::error_already_set();
    if (PyUnicode_Check(docs[i])) defs[i].ml_doc = PyUnicode_AsUTF8(docs[i]);
    auto descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &defs[i]));
    if (!descr) throw py::error_already_set();
    cls.attr(defs[i].ml_name) = descr;
  }
}

DType dtype_or(py::handle h, DType dflt) {
  auto d = to_dtype_opt(h);
  return d ? *d : dflt;
}

}  // namespace

void init_tensor(py::module_& m) {
  py::class_<TensorImpl, Tensor> cls(m, "Tensor",
                                     "The core tensor under QTensor: a strided array of one dtype on one device, "
                                     "with its autograd node. Made from a NumPy array: Tensor(data, device=None, "
                                     "dtype=None) (the CPU and the array's dtype when None); users normally "
                                     "work with QTensor, whose `.data` it is.",
                                     py::buffer_protocol(), py::dynamic_attr(),
                                     py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                                       heap_type->ht_type.tp_traverse = tensor_traverse;
                                       heap_type->ht_type.tp_clear = tensor_clear;
                                       heap_type->ht_type.tp_dealloc = tensor_dealloc;
                                     }));
  cls.def(py::init([]() { return make_undefined(); }))
      .def(py::init([](py::object data, py::object device, py::object dtype) {
             return from_numpy(data, to_dtype_opt(dtype), to_device(device));
           }),
           py::arg("data"), py::arg("device") = py::none(), py::arg("dtype") = py::none())
      .def_buffer([](TensorImpl& t) -> py::buffer_info {
        if (t.undefined) throw py::buffer_error("an undefined tensor has no data");
        if (t.device != DEV_CPU) throw py::buffer_error("only host tensors can be exported; copy with CPU() first");
        if (t.conj) throw py::buffer_error("resolve the pending conjugation with resolve_conj() first");
        std::string fmt = buffer_format(t.dtype);
        const ssize_t isz = ssize_t(itemsize(t.dtype));
        std::vector<ssize_t> shape(t.shape.begin(), t.shape.end()), strides;
        for (auto s : t.strides) strides.push_back(s * isz);
        return py::buffer_info(t.raw_ptr(), isz, fmt, ssize_t(shape.size()), shape, strides, false);
      })
      // numpy's fallback when the buffer cannot be exported as it stands (pending conjugation)
      .def(
          "__array__",
          [](py::object self, py::object dtype, py::object copy) -> py::object {
            Tensor t = py::cast<Tensor>(self);
            if (t->dtype == DType::BFloat16) throw TypeError("kbfloat16 tensors cannot be converted to numpy arrays");
            if (t->device != DEV_CPU)
              throw std::runtime_error("only host tensors can be converted; copy with CPU() first");
            if (!copy.is_none() && !copy.cast<bool>() && t->conj)
              throw ValueError("a tensor with a pending conjugation cannot be viewed without a copy");
            Tensor r = resolve_conj(t);
            py::object arr = py::module_::import("numpy").attr("asarray")(py::memoryview(py::cast(r)));
            if (!dtype.is_none()) arr = arr.attr("astype")(dtype, py::arg("copy") = false);
            if (!copy.is_none() && copy.cast<bool>() && r == t) arr = arr.attr("copy")();
            return arr;
          },
          py::arg("dtype") = py::none(), py::arg("copy") = py::none())
      // geometry and type
      .def_property_readonly("shape", [](const TensorImpl& t) { return t.undefined ? Shape{} : t.shape; })
      .def_property_readonly("stride", [](const TensorImpl& t) { return t.strides; })
      .def_property_readonly("size", [](const TensorImpl& t) { return t.numel(); })
      .def_property_readonly("ndim", [](const TensorImpl& t) { return t.undefined ? 0 : t.dim(); })
      .def_property_readonly("dtype", [](const TensorImpl& t) { return to_py_dtype(t.dtype); })
      .def_property_readonly("device", [](const TensorImpl& t) { return t.device; })
      .def_property_readonly("offset", [](const TensorImpl& t) { return t.offset; })
      // the storage's write counter: a function that keeps a tensor for its backward compares it
      .def_property_readonly("_version",
                             [](const TensorImpl& t) { return t.undefined || !t.storage ? 0u : version_of(t); })
      .def("is_dense", [](const TensorImpl&) { return true; })
      .def("is_csr", [](const TensorImpl&) { return false; })
      .def("is_conj", [](const TensorImpl& t) { return t.conj; })
      .def("is_contiguous", [](const TensorImpl& t) { return t.is_contiguous(); })
      .def("is_undefined", [](const TensorImpl& t) { return t.undefined; })
      .def("data_ptr", [](const TensorImpl& t) { return reinterpret_cast<uintptr_t>(t.storage->data); })
      .def("numel", [](const TensorImpl& t) { return t.numel(); })
      .def("resolve_conj", [](const Tensor& t) { return resolve_conj(t); })
      .def("item", [](const Tensor& t) { return scalar_to_py(t); })
      // autograd fields
      .def_property(
          "requires_grad", [](const TensorImpl& t) { return t.requires_grad; },
          [](TensorImpl& t, bool v) {
            if (v && !is_float_or_complex(t.dtype))
              throw std::runtime_error(
                  std::string("only tensors of floating point or complex type can require gradients, got ") +
                  dtype_name(t.dtype));
            if (!v && t.grad_fn)
              throw std::runtime_error("requires_grad can only be switched off on leaf tensors; use detach()");
            t.requires_grad = v;
          })
      .def_property_readonly("is_leaf", [](const TensorImpl& t) { return t.is_leaf(); })
      .def_property_readonly("grad_fn_name",
                             [](const TensorImpl& t) -> py::object {
                               if (!t.grad_fn) return py::none();
                               return py::str(t.grad_fn->name());
                             })
      .def_property_readonly("grad",
                             [](const TensorImpl& t) {
                               Tensor g = leaf_grad(t);
                               return g ? g : make_undefined();
                             })
      .def("set_grad",
           [](TensorImpl& t, const Tensor& g) {
             Tensor old;  // the replaced gradient, dropped after the registry's lock
             if (!g || g->undefined) {
               replace_grads("set_grad", {&t}, [&] { old = std::move(t.grad); });
               return;
             }
        // refused here: a gradient of another type or shape would only fail later inside backward,
        // or be kept silently
             if (g->dtype != t.dtype || g->shape != t.shape) {
               std::string msg = std::string("assigned grad has data type ") + dtype_name(g->dtype) + " and shape " +
                                 shape_str(g->shape) + ", but the tensor expects data type " + dtype_name(t.dtype) +
                                 " and shape " + shape_str(t.shape);
               if (g->dtype != t.dtype) throw TypeError(msg);
               throw ValueError(msg);
             }
             replace_grads("set_grad", {&t}, [&] {
               old = std::move(t.grad);
               t.grad = g;
             });
           })
      .def("zero_grad",
           [](TensorImpl& t) {
             // the gradient read once no other thread's backward pass writes it
             Tensor g;
             replace_grads("zero_grad", {&t}, [&] { g = t.grad; });
             if (g && !g->undefined) {
               without_gil_if(copy_work(work_of(g)), [&] { fill_(g, Scalar::from_int(0)); });
               return;
             }
             Tensor z = zeros(t.shape, t.dtype, t.device), old;
             replace_grads("zero_grad", {&t}, [&] {
               old = std::move(t.grad);
               t.grad = std::move(z);
             });
           })
      .def("set_post_accumulate_grad_hooks",
           [](TensorImpl& t, py::object mapping) {
             // the hooks' handle is read by the backward passes of other threads that write the
             // tensor's gradient (without the GIL): it is replaced once none of them runs
             if (mapping.is_none()) {
               std::shared_ptr<PostAccHooks> old;  // dropped after the registry's lock, with the GIL
               if (t.post_acc_hooks)
                 replace_grads("set_post_accumulate_grad_hooks", {&t}, [&] { old = std::move(t.post_acc_hooks); });
               return;
             }
             if (!py::hasattr(mapping, "values"))
               throw TypeError("set_post_accumulate_grad_hooks: expected a mapping of hooks");
             if (!t.post_acc_hooks) {
               std::shared_ptr<PostAccHooks> fresh = std::make_shared<PyPostAccHooks>();
               // (another thread may have set one while this one waited: that one is kept)
               replace_grads("set_post_accumulate_grad_hooks", {&t}, [&] {
                 if (!t.post_acc_hooks) t.post_acc_hooks = std::move(fresh);
               });
             }
             static_cast<PyPostAccHooks*>(t.post_acc_hooks.get())->mappings.attr("append")(mapping);
           })
      .def("detach", [](const Tensor& t) { return new_tensor_object(alias(t)); })
      // devices
      .def(
          "CPU",
          [](const Tensor& t, py::object) { return without_gil_if(copy_work(work_of(t)), [&] { return clone(t); }); },
          py::arg("device") = py::none())
      .def(
          "cpu_raii",
          [](const Tensor& t, py::object) { return without_gil_if(copy_work(work_of(t)), [&] { return clone(t); }); },
          py::arg("device") = py::none())
      .def(
          "toCPU", [](const Tensor& t, py::object) { return t; }, py::arg("device") = py::none())
      .def(
          "toGPU",
          [](const Tensor& t, int64_t device) {
            check_device_available(device);
            return t;
          },
          py::arg("device") = DEV_GPU_0)
      .def(
          "gpu_raii",
          [](const Tensor& t, int64_t device) {
            check_device_available(device);
            return t;
          },
          py::arg("device") = DEV_GPU_0)
      .def(
          "GPU",
          [](const Tensor& t, int64_t device) {
            check_device_available(device);
            return t;
          },
          py::arg("device") = DEV_GPU_0)
      .def("toDtype",
           [](const Tensor& t, py::object dt) {
             const DType d = dtype_or(dt, t->dtype);
             return without_gil_if(work_of(t), [&] { return clone(cast(t, d)); });
           })
      .def("reshape", [](const Tensor& t, py::object shape) { return reshape_view(t, to_shape(shape)); })
      // operators (recorded)
      .def(
          "__add__", [](const Tensor& t, py::handle o) { return binop(BinOp::Add, t, o, false); }, py::is_operator())
      .def(
          "__radd__", [](const Tensor& t, py::handle o) { return binop(BinOp::Add, t, o, true); }, py::is_operator())
      .def(
          "__sub__", [](const Tensor& t, py::handle o) { return binop(BinOp::Sub, t, o, false); }, py::is_operator())
      .def(
          "__rsub__", [](const Tensor& t, py::handle o) { return binop(BinOp::Sub, t, o, true); }, py::is_operator())
      .def(
          "__mul__", [](const Tensor& t, py::handle o) { return binop(BinOp::Mul, t, o, false); }, py::is_operator())
      .def(
          "__rmul__", [](const Tensor& t, py::handle o) { return binop(BinOp::Mul, t, o, true); }, py::is_operator())
      .def(
          "__truediv__", [](const Tensor& t, py::handle o) { return binop(BinOp::Div, t, o, false); },
          py::is_operator())
      .def(
          "__rtruediv__", [](const Tensor& t, py::handle o) { return binop(BinOp::Div, t, o, true); },
          py::is_operator())
      .def("__neg__", without_gil([](const Tensor& t) { return neg(t); }))
      // in place (recorded when the tensor or the operand needs gradients); return the tensor itself
      .def("add_",
           [](const Tensor& t, py::handle o) {
             refuse_package_operand("add_", o);
             inplace(BinOp::Add, t, o);
             return t;
           })
      .def("sub_",
           [](const Tensor& t, py::handle o) {
             refuse_package_operand("sub_", o);
             inplace(BinOp::Sub, t, o);
             return t;
           })
      .def("mul_",
           [](const Tensor& t, py::handle o) {
             refuse_package_operand("mul_", o);
             inplace(BinOp::Mul, t, o);
             return t;
           })
      .def("div_",
           [](const Tensor& t, py::handle o) {
             refuse_package_operand("div_", o);
             inplace(BinOp::Div, t, o);
             return t;
           })
      .def("__repr__", [](const Tensor& t) {
        if (t->undefined) return std::string("Tensor(undefined)");
        return "Tensor(shape=" + shape_str(t->shape) + ", dtype=" + dtype_name(t->dtype) +
               ", device=" + std::to_string(t->device) + (t->requires_grad ? ", requires_grad=True" : "") + ")";
      });

  // static factories: (shape, device, dtype) etc.; None lets the core choose
  cls.def_static(
         "zeros",
         [](py::object shape, py::object device, py::object dtype) {
           return zeros(to_shape(shape), dtype_or(dtype, DType::Float32), to_device(device));
         },
         py::arg("shape"), py::arg("device") = py::none(), py::arg("dtype") = py::none())
      .def_static(
          "ones",
          [](py::object shape, py::object device, py::object dtype) {
            return full(to_shape(shape), Scalar::from_int(1), dtype_or(dtype, DType::Float32), to_device(device));
          },
          py::arg("shape"), py::arg("device") = py::none(), py::arg("dtype") = py::none())
      .def_static(
          "empty",
          [](py::object shape, py::object device, py::object dtype) {
            return empty(to_shape(shape), dtype_or(dtype, DType::Float32), to_device(device));
          },
          py::arg("shape"), py::arg("device") = py::none(), py::arg("dtype") = py::none())
      .def_static(
          "full",
          [](py::object shape, py::object value, py::object device, py::object dtype) {
            Scalar v = to_scalar(value);
            DType dflt = v.kind == Scalar::Complex ? DType::Complex64
                         : v.kind == Scalar::Float ? DType::Float32
                         : v.kind == Scalar::Bool  ? DType::Bool
                                                   : DType::Int64;
            return full(to_shape(shape), v, dtype_or(dtype, dflt), to_device(device));
          },
          py::arg("shape"), py::arg("value"), py::arg("device") = py::none(), py::arg("dtype") = py::none())
      .def_static(
          "eye",
          [](int64_t n, int64_t offset, py::object device, py::object dtype) {
            return eye(n, offset, dtype_or(dtype, DType::Float32), to_device(device));
          },
          py::arg("size"), py::arg("offset") = 0, py::arg("device") = py::none(), py::arg("dtype") = py::none())
      .def_static(
          "arange",
          [](py::object start, py::object end, py::object step, py::object device, py::object dtype) {
            return arange(to_scalar(start), to_scalar(end), step.is_none() ? Scalar::from_int(1) : to_scalar(step),
                          to_dtype_opt(dtype), to_device(device));
          },
          py::arg("start"), py::arg("end"), py::arg("step") = py::none(), py::arg("device") = py::none(),
          py::arg("dtype") = py::none())
      .def_static(
          "linspace",
          [](py::object start, py::object end, int64_t count, py::object device, py::object dtype) {
            return linspace(to_scalar(start), to_scalar(end), count, dtype_or(dtype, DType::Float32),
                            to_device(device));
          },
          py::arg("start"), py::arg("end"), py::arg("count"), py::arg("device") = py::none(),
          py::arg("dtype") = py::none())
      .def_static(
          "logspace",
          [](py::object start, py::object end, int64_t count, double base, py::object device, py::object dtype) {
            return logspace(to_scalar(start), to_scalar(end), count, base, dtype_or(dtype, DType::Float32),
                            to_device(device));
          },
          py::arg("start"), py::arg("end"), py::arg("count"), py::arg("base") = 10.0, py::arg("device") = py::none(),
          py::arg("dtype") = py::none())
      .def_static(
          "randn",
          [](py::object shape, double mean, double std, py::object device, py::object dtype) {
            Tensor t = empty(to_shape(shape), dtype_or(dtype, DType::Float32), to_device(device));
            fill_normal_(t, mean, std);
            return t;
          },
          py::arg("shape"), py::arg("mean") = 0.0, py::arg("std") = 1.0, py::arg("device") = py::none(),
          py::arg("dtype") = py::none())
      .def_static(
          "randu",
          [](py::object shape, double low, double high, py::object device, py::object dtype) {
            Tensor t = empty(to_shape(shape), dtype_or(dtype, DType::Float32), to_device(device));
            fill_uniform_(t, low, high);
            return t;
          },
          py::arg("shape"), py::arg("low") = 0.0, py::arg("high") = 1.0, py::arg("device") = py::none(),
          py::arg("dtype") = py::none())
      // in-place fills, called through the class with the tensor first (`fill_` also on a tensor:
      // t.fill_(v) and Tensor.fill_(t, v) are the same call)
      .def(
          "fill_",
          [](const Tensor& t, py::object v) {
            const Scalar s = to_scalar(v);
            without_gil_if(copy_work(work_of(t)), [&] { fill_inplace(t, s); });
          },
          py::arg("value"))
      .def_static("fill_rand_uniform_withbound_",
                  [](const Tensor& t, double lo, double hi) { uniform_inplace(t, lo, hi); })
      .def_static("fill_rand_uniform_with_bound_",
                  [](const Tensor& t, double lo, double hi) { uniform_inplace(t, lo, hi); })
      .def_static(
          "fill_rand_uniform_", [](const Tensor& t, double v) { uniform_inplace(t, 0.0, v); }, py::arg("t"),
          py::arg("v") = 1.0)
      .def_static(
          "fill_rand_signed_uniform_", [](const Tensor& t, double v) { uniform_inplace(t, -v, v); }, py::arg("t"),
          py::arg("v") = 1.0)
      .def_static(
          "fill_rand_binary_",
          [](const Tensor& t, double v) {
            without_gil_if(work_of(t),
                           [&] { inplace_overwrite(t, "bernoulli_", [&](const Tensor& x) { fill_binary_(x, v); }); });
          },
          py::arg("t"), py::arg("v") = 0.5)
      .def_static(
          "fill_rand_normal_",
          [](const Tensor& t, double mean, double std, bool) {
            without_gil_if(work_of(t), [&] {
              inplace_overwrite(t, "normal_", [&](const Tensor& x) { fill_normal_(x, mean, std); });
            });
          },
          py::arg("t"), py::arg("mean") = 0.0, py::arg("std") = 1.0, py::arg("fast_math") = true)
      .def_static("binomial",
                  without_gil([](const Tensor& counts, const Tensor& probs) { return binomial(counts, probs); }));
  install_fast_methods(cls);
}

}  // namespace tavlo
