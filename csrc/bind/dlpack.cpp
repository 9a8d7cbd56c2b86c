/*
 * Turns core tensors into DLPack capsules and capsules back into core tensors, sharing the memory
 * both ways unless a pending conjugation or a read-only producer forces a copy. On export, the
 * tensor, its storage and its shape arrays go into a heap context that the managed struct's
 * deleter frees. On import, the capsule's name selects the struct, and the new tensor's storage
 * takes an owner that calls the producer's deleter. The capsule is renamed only after a successful
 * import, so that either the capsule or the importer is responsible for the struct.
 */
#include "bind/dlpack.h"
#include <cstring>
#include "core/error.h"

namespace tavlo {

namespace {

// The name carries the ownership. A capsule under one of the first two names still owns its
// struct; the "used_" names match neither test in from_dlpack nor the destructors in to_dlpack, so
// a renamed capsule can't be imported or freed again.
constexpr const char* kLegacyName = "dltensor";
constexpr const char* kVersionedName = "dltensor_versioned";
constexpr const char* kUsedLegacyName = "used_dltensor";
constexpr const char* kUsedVersionedName = "used_dltensor_versioned";

// The bits cover the whole element, so Complex64 goes out as 64 bits and not as two parts of 32.
dl::DataType dl_type(DType dt) {
  switch (dt) {
    case DType::Bool: return {dl::kBool, 8, 1};
    case DType::UInt8: return {dl::kUInt, 8, 1};
    case DType::Int8: return {dl::kInt, 8, 1};
    case DType::Int16: return {dl::kInt, 16, 1};
    case DType::Int32: return {dl::kInt, 32, 1};
    case DType::Int64: return {dl::kInt, 64, 1};
    case DType::Float32: return {dl::kFloat, 32, 1};
    case DType::Float64: return {dl::kFloat, 64, 1};
    case DType::Complex64: return {dl::kComplex, 64, 1};
    case DType::Complex128: return {dl::kComplex, 128, 1};
    case DType::BFloat16: return {dl::kBfloat, 16, 1};
  }
  throw TypeError("DLPack: unknown data type");
}

// The inverse of dl_type. A known code with an unlisted width breaks out of the switch to the
// shared error: code kFloat with 16 bits is refused, while kBfloat with 16 bits is BFloat16.
DType core_type(const dl::DataType& t) {
  if (t.lanes != 1) throw TypeError("DLPack: vector element types (lanes != 1) are not supported");
  switch (t.code) {
    case dl::kBool:
      if (t.bits == 8) return DType::Bool;
      break;
    case dl::kUInt:
      if (t.bits == 8) return DType::UInt8;
      if (t.bits == 1) break;
      break;
    case dl::kInt:
      if (t.bits == 8) return DType::Int8;
      if (t.bits == 16) return DType::Int16;
      if (t.bits == 32) return DType::Int32;
      if (t.bits == 64) return DType::Int64;
      break;
    case dl::kFloat:
      if (t.bits == 32) return DType::Float32;
      if (t.bits == 64) return DType::Float64;
      break;
    case dl::kBfloat:
      if (t.bits == 16) return DType::BFloat16;
      break;
    case dl::kComplex:
      if (t.bits == 64) return DType::Complex64;
      if (t.bits == 128) return DType::Complex128;
      break;
    default: break;
  }
  throw TypeError("DLPack: element type (code " + std::to_string(int(t.code)) + ", " + std::to_string(int(t.bits)) +
                  " bits) is not supported by the core");
}

// What an exported capsule owns: the tensor, its storage and the shape arrays. The storage is held
// on its own: an in-place change of the tensor (a reshape that copies, a shallow copy of another
// tensor's data) gives the tensor another storage, and the consumer still reads the exported one.
struct ExportCtx {
  Tensor t;
  std::shared_ptr<Storage> storage;
  std::vector<int64_t> shape, strides;
};

// The struct borrows the shape and stride arrays from ctx, so ctx has to live as long as m;
// delete_export frees both together. With byte_offset at 0, data alone must address the first
// element.
template <class M>
void fill_export(M* m, ExportCtx* ctx) {
  const Tensor& t = ctx->t;
  m->manager_ctx = ctx;
  m->dl_tensor.data = t->raw_ptr();
  m->dl_tensor.device = {dl::kCPU, 0};
  m->dl_tensor.ndim = int32_t(t->dim());
  m->dl_tensor.dtype = dl_type(t->dtype);
  m->dl_tensor.shape = ctx->shape.data();
  m->dl_tensor.strides = ctx->strides.data();
  m->dl_tensor.byte_offset = 0;
}

// The context goes first because its address is held in m. Deleting it drops the references to the
// tensor and to the exported storage.
template <class M>
void delete_export(M* m) {
  delete static_cast<ExportCtx*>(m->manager_ctx);
  delete m;
}

// Calls the producer's deleter, with the GIL held (the last reference may go away inside a
// reverse pass that runs with the GIL released).
template <class M>
void release_import(M* m) {
  if (!m->deleter) return;
  // Once the interpreter is gone there is no GIL to take, and the deleter is called directly.
  if (Py_IsInitialized()) {
    py::gil_scoped_acquire gil;
    m->deleter(m);
  } else {
    m->deleter(m);
  }
}

// The checks throw before anything here owns m. The capsule then keeps its name, and its
// destructor still frees the struct.
template <class M>
Tensor import_managed(M* m, bool read_only) {
  const dl::DLTensor& d = m->dl_tensor;
  if (d.device.device_type != dl::kCPU && d.device.device_type != dl::kCUDAHost)
    throw ValueError("DLPack: only host memory can be imported in this build (device type " +
                     std::to_string(d.device.device_type) + ")");
  if (d.ndim < 0) throw ValueError("DLPack: negative number of dimensions");
  DType dt = core_type(d.dtype);
  Shape shape(d.shape, d.shape + d.ndim);
  checked_nbytes(shape, dt);
  Shape strides = d.strides ? Shape(d.strides, d.strides + d.ndim) : contiguous_strides(shape);
  const int64_t numel = shape_numel(shape);
  // Counts the elements from the first to the last one reachable, which is more than numel when
  // the strides leave gaps. Shape {2, 3} with strides {4, 1} gives 1 + 1*4 + 2*1 = 7, so 28 bytes
  // for Float32. A tensor without elements has extent 0.
  int64_t extent = numel > 0 ? 1 : 0;
  for (int64_t i = 0; i < d.ndim && numel > 0; ++i) {
    // A negative stride would reach memory before base, which the extent doesn't describe.
    if (strides[i] < 0) throw ValueError("DLPack: negative strides are not supported");
    extent += (shape[i] - 1) * strides[i];
  }
  const size_t isz = itemsize(dt);
  char* base = static_cast<char*>(d.data) + d.byte_offset;
  auto t = std::make_shared<TensorImpl>();
  t->shape = shape;
  t->strides = strides;
  t->dtype = dt;
  t->device = DEV_CPU;
  if (read_only) {
    // the producer forbids writes: take a copy the core may change
    Tensor view = alias(t);
    // The view only borrows the producer's memory (no owner), so the clone has to be finished
    // before release_import lets that memory go. From then on m must not be read.
    view->storage = Storage::wrap(base, size_t(extent) * isz, nullptr);
    Tensor c = clone(view);
    release_import(m);
    return c;
  }
  // The deleter runs when the last holder of the storage lets go, which can be long after the
  // capsule itself has died.
  std::shared_ptr<void> owner(static_cast<void*>(m), [](void* p) { release_import(static_cast<M*>(p)); });
  t->storage = Storage::wrap(base, size_t(extent) * isz, std::move(owner));
  return t;
}

}  // namespace

py::capsule to_dlpack(const Tensor& t, bool versioned) {
  check_defined(t, "__dlpack__");
  if (t->device != DEV_CPU) throw py::buffer_error("only host tensors can be exported through DLPack");
  Tensor src = resolve_conj(t);  // a copy of its own layout when a conjugation is pending
  auto* ctx = new ExportCtx{src, src->storage, src->shape, src->strides};
  if (versioned) {
    auto* m = new dl::ManagedTensorVersioned{};
    m->version = {1, 0};
    m->flags = 0;
    m->deleter = &delete_export<dl::ManagedTensorVersioned>;
    fill_export(m, ctx);
    // The destructor runs for consumed capsules too; the name test keeps it away from a struct
    // that an importer has taken over.
    return py::capsule(m, kVersionedName, [](PyObject* cap) {
      if (PyCapsule_IsValid(cap, kVersionedName)) {
        auto* mm = static_cast<dl::ManagedTensorVersioned*>(PyCapsule_GetPointer(cap, kVersionedName));
        if (mm && mm->deleter) mm->deleter(mm);
      }
    });
  }
  auto* m = new dl::ManagedTensor{};
  m->deleter = &delete_export<dl::ManagedTensor>;
  fill_export(m, ctx);
  return py::capsule(m, kLegacyName, [](PyObject* cap) {
    if (PyCapsule_IsValid(cap, kLegacyName)) {
      auto* mm = static_cast<dl::ManagedTensor*>(PyCapsule_GetPointer(cap, kLegacyName));
      if (mm && mm->deleter) mm->deleter(mm);
    }
  });
}

Tensor from_dlpack(py::object obj) {
  py::object cap = obj;
  if (!PyCapsule_CheckExact(obj.ptr())) {
    if (!py::hasattr(obj, "__dlpack__"))
      throw TypeError("from_dlpack: expected a DLPack capsule or an object with __dlpack__, got " +
                      std::string(py::str(py::type::of(obj).attr("__name__"))));
    try {
      // Producers without the max_version keyword raise a TypeError and are asked again without
      // it; other errors pass through.
      cap = obj.attr("__dlpack__")(py::arg("max_version") = py::make_tuple(1, 0));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      cap = obj.attr("__dlpack__")();
    }
  }
  PyObject* c = cap.ptr();
  if (PyCapsule_IsValid(c, kVersionedName)) {
    auto* m = static_cast<dl::ManagedTensorVersioned*>(PyCapsule_GetPointer(c, kVersionedName));
    if (m->version.major > 1) throw ValueError("DLPack: unsupported major version " + std::to_string(m->version.major));
    Tensor t = import_managed(m, (m->flags & dl::kFlagReadOnly) != 0);
    // After a read-only import m is already freed, and this rename keeps the capsule's destructor
    // from touching it.
    PyCapsule_SetName(c, kUsedVersionedName);
    return t;
  }
  if (PyCapsule_IsValid(c, kLegacyName)) {
    auto* m = static_cast<dl::ManagedTensor*>(PyCapsule_GetPointer(c, kLegacyName));
    // The legacy struct has no flags field, so its memory is taken as writable.
    Tensor t = import_managed(m, false);
    PyCapsule_SetName(c, kUsedLegacyName);
    return t;
  }
  throw ValueError("from_dlpack: the capsule is not an unused DLPack tensor");
}

}  // namespace tavlo
