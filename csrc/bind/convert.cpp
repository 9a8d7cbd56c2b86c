#include <cstring>
#include "autograd/node.h"
#include "bind/common.h"
#include "core/dispatch.h"
#include "core/error.h"
#include "core/parallel.h"

namespace tavlo {

namespace {

// True for an object of a torch tensor class: the tensor base that torch defines in C is in the
// class's method resolution order (its name carries its module; torch is not imported for this).
bool is_torch_tensor(PyObject* o) {
  PyObject* mro = Py_TYPE(o)->tp_mro;
  if (!mro) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    const char* name = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name;
    if (std::strncmp(name, "torch._C.", 9) == 0) return true;
  }
  return false;
}

}  // namespace

bool is_package_tensor(py::handle h) {
  // a QTensor holds a core tensor (or, under the torch backend, a torch tensor) in `data`; a NumPy
  // scalar's `data` is a memoryview
  if (!py::hasattr(h, "data")) return false;
  py::object data = h.attr("data");
  return py::isinstance<TensorImpl>(data) || is_torch_tensor(data.ptr());
}

void refuse_package_operand(const char* name, py::handle other) {
  PyObject* o = other.ptr();
  if (PyFloat_Check(o) || PyLong_Check(o) || py::isinstance<TensorImpl>(other)) return;  // the common operands
  if (is_package_tensor(other))
    throw TypeError(std::string(name) + ": the operand is a QTensor; a core tensor's " + name +
                    " takes a core tensor or a number: pass its core tensor, other.data");
}

Scalar to_scalar(py::handle h) {
  PyObject* o = h.ptr();
  if (PyBool_Check(o)) return Scalar::from_bool(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) throw OverflowError("Python integer " + std::string(py::str(h)) + " out of bounds for int64");
    return Scalar::from_int(v);
  }
  if (PyFloat_Check(o)) return Scalar::from_double(PyFloat_AsDouble(o));
  if (PyComplex_Check(o)) return Scalar::from_complex(c128(PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o)));
  // a torch tensor is never a number here, also with one element: the caller (a tensor of the torch
  // backend met by a native operation) gets the type error and refuses it by name
  if (is_torch_tensor(o)) throw TypeError("expected a number, got a torch tensor");
  // a package tensor is not a number either, also with one element (its value would leave the graph)
  if (is_package_tensor(h))
    throw TypeError("expected a number or a core tensor, got a QTensor: pass its core tensor, .data");
  // nor is a core tensor that requires grad while recording: its value would leave the graph, and
  // whatever it came from would get no gradient through it
  if (const Tensor* t = held_tensor(h); t && (*t)->requires_grad && GradMode::enabled())
    throw TypeError(
        "expected a number, got a core tensor that requires grad: its value would get no gradient; pass a number "
        "(.item()), or a tensor operand where the operation takes one");
  // numpy scalars and 0-d arrays (a core tensor of one element as well)
  if (py::hasattr(h, "dtype") && py::hasattr(h, "item")) {
    py::object item = h.attr("item")();
    if (PyBool_Check(item.ptr()) || PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr()) ||
        PyComplex_Check(item.ptr()))
      return to_scalar(item);
  }
  if (PyIndex_Check(o))
    return Scalar::from_int(py::cast<int64_t>(py::reinterpret_steal<py::object>(PyNumber_Index(o))));
  throw TypeError(std::string("expected a number, got ") + std::string(py::str(py::type::of(h).attr("__name__"))));
}

py::object scalar_to_py(const Tensor& t) {
  check_defined(t, "item");
  if (t->numel() != 1)
    throw ValueError("only a tensor with one element can be converted to a Python scalar, got " +
                     std::to_string(t->numel()) + " elements");
  Tensor c = resolve_conj(t);
  return dispatch_types<kAll>(c->dtype, "item", [&](auto tag) -> py::object {
    using T = decltype(tag);
    T v = *c->ptr<T>();
    if constexpr (is_complex_v<T>)
      return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(double(v.real()), double(v.imag())));
    else if constexpr (std::is_same_v<T, bool>) return py::bool_(v);
    else if constexpr (std::is_same_v<T, bfloat16>) return py::float_(double(float(v)));
    else if constexpr (std::is_floating_point_v<T>) return py::float_(double(v));
    else return py::int_(int64_t(v));
  });
}

std::optional<DType> to_dtype_opt(py::handle h) {
  if (h.is_none()) return std::nullopt;
  int64_t code;
  if (PyBool_Check(h.ptr())) throw TypeError("a data type code must be an integer, not a bool");
  try {
    code = py::cast<int64_t>(py::int_(py::reinterpret_borrow<py::object>(h)));
  } catch (py::error_already_set&) {
    throw TypeError("expected a data type (QTensorDtype or an integer code), got " +
                    std::string(py::str(py::type::of(h).attr("__name__"))));
  }
  if (code == -1) return std::nullopt;
  return dtype_from_code(code);
}

int64_t to_device(py::handle h) {
  if (h.is_none()) return DEV_CPU;
  if (!PyLong_Check(h.ptr()) || PyBool_Check(h.ptr()))
    throw TypeError("a device must be an integer code, got " + std::string(py::str(py::type::of(h).attr("__name__"))));
  return py::cast<int64_t>(h);
}

Shape to_shape(py::handle h) {
  if (PyLong_Check(h.ptr()) || PyIndex_Check(h.ptr())) {
    if (PyBool_Check(h.ptr())) throw TypeError("a shape must hold integers, not bool");
    PyObject* index = PyNumber_Index(h.ptr());
    if (index != nullptr) return {py::cast<int64_t>(py::reinterpret_steal<py::object>(index))};
    // an object that offers an index but has none (an array of several elements): a sized sequence
    // of integers is read as one below, anything else raises the error it gave
    py::error_already_set not_index;  // (taken from the interpreter, which holds no error now)
    if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr())) throw not_index;
    if (PyObject_Length(h.ptr()) < 0) {
      PyErr_Clear();
      throw not_index;
    }
  }
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
    throw TypeError("a shape must be an integer or a sequence of integers");
  Shape s;
  for (auto item : py::reinterpret_borrow<py::sequence>(h)) {
    if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr()))
      throw TypeError("a shape must hold integers, got " + std::string(py::str(py::type::of(item).attr("__name__"))));
    PyObject* index = PyNumber_Index(item.ptr());
    if (index == nullptr) throw py::error_already_set();
    int64_t v = py::cast<int64_t>(py::reinterpret_steal<py::object>(index));
    if (v < 0) throw ValueError("negative dimension " + std::to_string(v) + " in shape");
    s.push_back(v);
  }
  return s;
}

static DType dtype_of_numpy(const py::array& a) {
  py::dtype d = a.dtype();
  char kind = d.kind();
  size_t sz = size_t(d.itemsize());
  switch (kind) {
    case 'b': return DType::Bool;
    case 'u':
      if (sz == 1) return DType::UInt8;
      break;
    case 'i':
      if (sz == 1) return DType::Int8;
      if (sz == 2) return DType::Int16;
      if (sz == 4) return DType::Int32;
      if (sz == 8) return DType::Int64;
      break;
    case 'f':
      if (sz == 4) return DType::Float32;
      if (sz == 8) return DType::Float64;
      break;
    case 'c':
      if (sz == 8) return DType::Complex64;
      if (sz == 16) return DType::Complex128;
      break;
    default: break;
  }
  throw TypeError("numpy arrays of dtype " + std::string(py::str(d)) + " cannot be converted to a core tensor");
}

// memcpy split over the threads for large blocks: a fresh block is written (and faulted in) by
// several cores at once.
static void copy_in(void* dst, const void* src, size_t bytes) {
  constexpr int64_t kChunk = int64_t(1) << 18;  // bytes per piece
  const int64_t pieces = int64_t((bytes + size_t(kChunk) - 1) / size_t(kChunk));
  if (pieces < 4) {
    if (bytes) std::memcpy(dst, src, bytes);
    return;
  }
  ReleasedGil nogil;  // the array is held by the caller's reference
  parallel_for(pieces, 1, [&](int64_t b, int64_t e) {
    const size_t from = size_t(b) * size_t(kChunk), to = std::min(bytes, size_t(e) * size_t(kChunk));
    std::memcpy(static_cast<char*>(dst) + from, static_cast<const char*>(src) + from, to - from);
  });
}

Tensor from_numpy(py::handle obj, std::optional<DType> dt, int64_t device) {
  static py::object* asarray = new py::object(py::module_::import("numpy").attr("asarray"));  // never freed
  py::array arr = (*asarray)(obj);
  if (!(arr.flags() & py::array::c_style)) arr = arr.attr("copy")("C");
  if (!arr.dtype().attr("isnative").cast<bool>()) arr = arr.attr("astype")(arr.dtype().attr("newbyteorder")("="));
  DType src = dtype_of_numpy(arr);
  Shape shape(arr.shape(), arr.shape() + arr.ndim());
  Tensor t = empty(shape, src, DEV_CPU);
  copy_in(t->raw_ptr(), arr.data(), size_t(t->numel()) * itemsize(src));
  if (dt && *dt != src) t = cast(t, *dt);
  if (device != DEV_CPU) check_device_available(device);
  return t;
}

}  // namespace tavlo
