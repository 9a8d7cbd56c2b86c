// Argument conversion shared by the binding files. No arithmetic here.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include "core/error.h"
#include "core/parallel.h"
#include "core/tensor.h"

namespace py = pybind11;

// A shape crosses to Python as a list of ints and is read from any sequence that reads as one, as
// the std::vector<int64_t> it replaces was.
namespace pybind11 {
namespace detail {
template <>
struct type_caster<tavlo::SmallInts> {
  PYBIND11_TYPE_CASTER(tavlo::SmallInts, const_name("list[int]"));
  bool load(handle src, bool convert) {
    make_caster<std::vector<int64_t>> dims;
    if (!dims.load(src, convert)) return false;
    const std::vector<int64_t>& v = cast_op<const std::vector<int64_t>&>(dims);
    value.assign(v.begin(), v.end());
    return true;
  }
  static handle cast(const tavlo::SmallInts& s, return_value_policy, handle) {
    list out(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = int_(s[i]);
    return out.release();
  }
};
}  // namespace detail
}  // namespace pybind11

namespace tavlo {

Scalar to_scalar(py::handle h);
// True for a package tensor (an object whose `data` is a core or torch tensor)
bool is_package_tensor(py::handle h);
// Refuses a package tensor given as the operand of the core tensor method `name`, naming the fix
void refuse_package_operand(const char* name, py::handle other);
py::object scalar_to_py(const Tensor& t);        // the one element of t as a Python number
// None -> nullopt; QTensorDtype or int code -> the dtype; -1 -> nullopt ("keep")
std::optional<DType> to_dtype_opt(py::handle h);
int64_t to_device(py::handle h);                  // None -> DEV_CPU
Shape to_shape(py::handle h);                     // int or sequence of ints
Tensor from_numpy(py::handle obj, std::optional<DType> dt, int64_t device);
py::object to_py_dtype(DType dt);

// `__reduce_ex__` of a class that `py::pickle` gives a state: at every protocol the form of
// protocol 2 (`copyreg.__newobj__` of the class, then `__setstate__` with the state). Under
// protocols 0 and 1 Python's default reduction calls the pybind11 base type on the object, which
// throws through C and ends the process.
inline py::tuple reduce_by_state(py::object self, py::handle /*protocol*/) {
  py::object newobj = py::module_::import("copyreg").attr("__newobj__");
  return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
}

using TensorClass = py::class_<TensorImpl, Tensor>;
inline TensorClass tensor_class(py::module_& m) { return py::reinterpret_borrow<TensorClass>(m.attr("Tensor")); }

// The tensor a Python object of the core's own tensor class (not a subclass) holds, read from the
// object without pybind11's type search; nullptr for any other object, which the caller then loads
// through pybind11's caster.
inline const Tensor* held_tensor(py::handle h) {
  static const py::detail::type_info* const ti = py::detail::get_type_info(typeid(TensorImpl));
  if (Py_TYPE(h.ptr()) != ti->type) return nullptr;
  auto v_h = reinterpret_cast<py::detail::instance*>(h.ptr())->get_value_and_holder(ti, false);
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  return &v_h.holder<Tensor>();
}

// A core tensor argument of a plain C function: the tensor held by an object of the core's tensor
// class, loaded through pybind11's caster for any other object (`conv` keeps it alive); TypeError
// naming `what` when the object is no core tensor.
inline const Tensor& tensor_arg(PyObject* h, py::detail::make_caster<Tensor>& conv, const char* what) {
  if (const Tensor* held = held_tensor(h)) return *held;
  if (!conv.load(h, false)) throw TypeError(std::string(what) + " must be a core tensor");
  return py::detail::cast_op<const Tensor&>(conv);
}

// Whether objects of the core's tensor class take pybind11's simple layout (one C++ type, a holder
// of at most its inline size), as they do: then the class's own allocation and deallocation of an
// object skip pybind11's search of the class's C++ types (new_tensor_object, bind/tensor.cpp).
inline bool tensor_layout_is_simple(const py::detail::type_info* ti) {
  return py::detail::all_type_info(ti->type).size() == 1 &&
         ti->holder_size_in_ptrs <= py::detail::instance_simple_holder_in_ptrs();
}

// The Python object of a tensor an op returned, as py::cast makes it. When the caller's handle is the
// only owner (so no Python object holds the tensor: each one keeps a holder), the search for an
// existing object is skipped and the new one is laid out, registered and given its holder directly.
inline py::object new_tensor_object(Tensor t) {
  if (!t) return py::none();
  if (t.use_count() != 1) return py::cast(std::move(t));
  static const py::detail::type_info* const ti = py::detail::get_type_info(typeid(TensorImpl));
  static const bool simple = tensor_layout_is_simple(ti);
  py::object obj;
  if (simple) {
    // pybind11's allocation (make_new_instance) with the layout it would choose: the memory comes
    // zeroed from tp_alloc, and allocate_layout sets these fields alone
    obj = py::reinterpret_steal<py::object>(ti->type->tp_alloc(ti->type, 0));
    if (!obj) throw py::error_already_set();
    auto* fresh = reinterpret_cast<py::detail::instance*>(obj.ptr());
    fresh->simple_layout = true;
    fresh->simple_value_holder[0] = nullptr;
    fresh->simple_holder_constructed = false;
    fresh->simple_instance_registered = false;
    fresh->owned = true;
  } else {
    obj = py::reinterpret_steal<py::object>(py::detail::make_new_instance(ti->type));
    if (!obj) throw py::error_already_set();
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  auto v_h = inst->get_value_and_holder(ti);
  v_h.value_ptr() = t.get();
  inst->owned = true;
  py::detail::register_instance(inst, t.get(), ti);
  v_h.set_instance_registered();  // so that the object's deallocation takes it out of the registry
  new (std::addressof(v_h.holder<Tensor>())) Tensor(std::move(t));
  v_h.set_holder_constructed();
  return obj;
}

// A new object of `wrapper` (the QTensor class) holding `out` as its data, made as
// `wrapper.__new__(wrapper)` and given `data`, as to_tensor does, without running __init__. The field is
// written into the new object's dict directly, past the class's __setattr__ (a new tensor has no data of
// its own to keep).
inline py::object wrap_in(py::handle wrapper, py::handle out) {
  if (!PyType_Check(wrapper.ptr())) throw TypeError("the wrapper must be a class");
  auto* cls = reinterpret_cast<PyTypeObject*>(wrapper.ptr());
  static PyObject* const empty = PyTuple_New(0);  // kept for the life of the process
  static PyObject* const data_name = PyUnicode_InternFromString("data");
  auto q = py::reinterpret_steal<py::object>(cls->tp_new(cls, empty, nullptr));
  if (!q || PyObject_GenericSetAttr(q.ptr(), data_name, out.ptr()) < 0) throw py::error_already_set();
  return q;
}

// A plain C function (METH_FASTCALL) of the bindings, for calls made so often that pybind11's general
// call costs more than their work.
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
inline PyCFunction fast_call(FastCall f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f)); }
// What a plain C function of the bindings returns from `catch (...)`: nullptr, with the Python error
// of the exception in flight set. The unwinding by which Python ends a thread (see take_gil_back) is
// no error: it goes on, as a handler that swallowed it would end the process.
inline PyObject* fast_call_failed() {
  try {
    throw;
#ifdef __GLIBCXX__
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (py::error_already_set& e) { e.restore(); } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}
// Adds the function `def` describes to `m` under its name; `def` must outlive the module (a static).
inline void add_fast_call(py::module_& m, PyMethodDef& def) {
  PyObject* f = PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr());
  if (!f) throw py::error_already_set();
  m.attr(def.ml_name) = py::reinterpret_steal<py::object>(f);
}

// ---- long calls without the interpreter lock ----
// A core call whose tensors hold at least kNoGilWork elements (one thread's share of a parallel
// region, core/parallel.h: some tens of microseconds of work) runs with the GIL released, so that
// other Python threads (a second model, a data loader, a server) run beside it; smaller calls keep
// the GIL and pay only the size test. What the call reads and writes is held by the C++ side for
// the call: pybind11 loads every tensor argument into a holder of its own, and the bindings convert
// every Python argument before the release and build Python results after it. The storage and the
// geometry of those tensors hold still for the call: it counts as a long call (core/tensor.h), and
// the bindings that replace a tensor's storage, geometry or gradient object call
// wait_for_long_calls first. Python code that the core calls back (user-defined Functions, gradient
// hooks) takes the GIL itself and pauses the long call (autograd/python_function.cpp,
// bind/tensor.cpp), and so does the release of memory that a Python producer lent (bind/dlpack.cpp).
constexpr int64_t kNoGilWork = kParallelGrain;
// The work of a call that only fills or copies memory (zeros, clone, copy_, fill_): a quarter of its
// elements, as it moves an element in well under a nanosecond. Such a call of a few hundred thousand
// elements ends within tens of microseconds and keeps the GIL: released, it would cost more than it
// frees whenever another thread waits for the lock, as that thread then takes it for its own Python
// work and this one, its copy done, waits until the lock comes back (up to the interpreter's switch
// interval); two threads that hand the lock over at every such call also fall into step, running
// their Python work in turns and their long calls at the same time.
inline int64_t copy_work(int64_t elements) { return elements / 4; }

// Takes the GIL back for a thread that released it. A thread that would take it while the
// interpreter finalises (a daemon thread whose call outlasted the program) is ended there by Python,
// which unwinds its stack, and its frames would drop Python objects without the GIL: such a thread
// waits here instead until the process ends. One that the finalisation overtakes while it waits for
// the GIL is still unwound: the destructors that call this, and the plain C functions' handlers
// (fast_call_failed), let that unwinding through instead of ending the process.
inline void take_gil_back(PyThreadState* state) {
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  if (finalizing)
    for (;;) pause();
  PyEval_RestoreThread(state);
}

// The GIL released for the scope (py::gil_scoped_release, which would end the process where Python
// ends the thread: see take_gil_back).
class ReleasedGil {
  PyThreadState* state_;

 public:
  ReleasedGil() : state_((py::detail::get_internals(), PyEval_SaveThread())) {}
  ~ReleasedGil() noexcept(false) { take_gil_back(state_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
};

// The GIL released for the guard's scope, the scope counted as a long call (`runs_engine`: a
// backward pass); both kept while a replacement that waits for such calls waits for them to end (the
// call then runs as a small one does). As a call_guard it is made after the arguments are converted
// and gone before the result is. Made `later`, it releases nothing until start().
class NoGil {
  std::optional<LongCall> held_;  // counted with the GIL held, before the release
  PyThreadState* released_ = nullptr;

 public:
  struct Later {};
  NoGil() : NoGil(false) {}
  explicit NoGil(bool runs_engine) { start(runs_engine); }
  explicit NoGil(Later) {}
  ~NoGil() noexcept(false) {
    if (released_) take_gil_back(released_);  // before the call stops counting as a long one
  }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;
  void start(bool runs_engine) {
    if (released_ || long_call_writer_waiting(runs_engine)) return;
    held_.emplace();
    py::detail::get_internals();  // as py::gil_scoped_release: made before the callbacks' acquire
    released_ = PyEval_SaveThread();
  }
};

namespace detail {
// Returns, with the GIL held, once no long call runs in any thread, waiting with the GIL released
// (see wait_for_long_calls).
inline void wait_for_count(const char* op) {
  if (long_calls_running() == 0) return;
  if (long_call_on_this_thread())
    throw std::runtime_error(std::string(op) +
                             ": cannot replace a tensor's memory, shape or gradient from inside a core call that "
                             "runs without the GIL on this thread");
  LongCallWriter waiting;
  while (long_calls_running() != 0) {
    ReleasedGil released;
    wait_for_no_long_call();
  }
}
}  // namespace detail

// For the bindings that replace a tensor's storage or geometry in place (`op` names the call):
// returns, with the GIL held, once no long call runs in any thread, waiting with the GIL released.
// Code that a long call of this thread runs without pausing it cannot wait for that call, and is
// refused.
inline void wait_for_long_calls(const char* op) { detail::wait_for_count(op); }
// For the bindings that replace gradient objects (`op` names the call): runs replace() with the GIL
// held once no backward pass of another thread writes the gradient of one of `ts` (the only long
// calls that read or write gradient fields), waiting with the GIL released. replace() runs under the
// lock the passes register their leaves with: it must move the gradients it replaces out to the
// caller (dropped after the call), not release them.
template <class F>
void replace_grads(const char* op, const std::vector<const TensorImpl*>& ts, F&& replace) {
  const std::function<void()> f = std::forward<F>(replace);
  while (!replace_grads_if_free(ts, f)) {
    if (long_call_on_this_thread())
      throw std::runtime_error(std::string(op) +
                               ": cannot replace a tensor's gradient from inside a core call that runs without the "
                               "GIL on this thread");
    LongCallWriter waiting(true);
    ReleasedGil released;
    wait_for_grads_free(ts);
  }
}

inline int64_t work_of(const Tensor& t) { return t && !t->undefined ? t->numel() : 0; }
inline int64_t work_of(const std::optional<Tensor>& t) { return t ? work_of(*t) : 0; }
inline int64_t work_of(const std::vector<Tensor>& ts) {
  int64_t w = 0;
  for (const Tensor& t : ts) w += work_of(t);
  return w;
}
template <class T, std::enable_if_t<!std::is_convertible_v<const T&, const Tensor&>, int> = 0>
int64_t work_of(const T&) {
  return 0;  // numbers, flags, shapes and names add no work
}
template <class... T>
int64_t total_work(const T&... args) {
  return (int64_t(0) + ... + work_of(args));
}

// f() with the GIL released when `work` reaches kNoGilWork. f must touch no Python object; what it
// returns is converted to Python after the GIL is back.
template <class F>
decltype(auto) without_gil_if(int64_t work, F&& f) {
  if (work < kNoGilWork) return f();
  NoGil nogil;
  return f();
}

namespace detail {
template <class T>
constexpr bool is_python_type = std::is_base_of_v<py::handle, std::decay_t<T>>;

template <class F, class R, class... A>
auto without_gil_wrap(F f, R (*)(A...)) {
  static_assert(!(is_python_type<A> || ...), "a call run without the GIL takes no Python object");
  static_assert(!is_python_type<R>, "a call run without the GIL returns no Python object");
  return [f](A... args) -> R {
    return without_gil_if(total_work(args...), [&]() -> R { return f(std::forward<A>(args)...); });
  };
}
template <class T>
struct call_signature : call_signature<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...) const> {
  using type = R (*)(A...);
};
template <class R, class... A>
struct call_signature<R (*)(A...)> {
  using type = R (*)(A...);
};
}  // namespace detail

// The function or lambda f (of C++ arguments and result alone, checked when it compiles) as a
// binding that runs without the GIL when its tensor arguments hold kNoGilWork elements or more.
template <class F>
auto without_gil(F f) {
  return detail::without_gil_wrap(f, typename detail::call_signature<F>::type{});
}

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
void init_threads(py::module_& tavlo);
void init_module_attr(py::module_& tavlo);

}  // namespace tavlo
