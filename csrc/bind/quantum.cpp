// Bindings of the gate-application kernels and of the adjoint tape and its recorder. No arithmetic here.
#include <algorithm>
#include <cstring>
#include <limits>
#include "autograd/python_function.h"
#include "bind/common.h"
#include "core/block_cache.h"
#include "core/error.h"
#include "ops/core/tensor_core.h"
#include "ops/quantum/adjoint_tape.h"
#include "ops/quantum/forms.h"
#include "ops/quantum/quantum_ops.h"

namespace tavlo {

namespace {

// A wire list: an int or a sequence of ints (Python or NumPy integers; bools refused).
std::vector<int64_t> wires_arg(py::handle h, const char* name) {
  auto one = [&](py::handle v) -> int64_t {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
      throw TypeError(std::string(name) + " must be integers, got " +
                      std::string(py::str(py::type::of(v).attr("__name__"))));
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

using ApplyFn = Tensor (*)(const Tensor&, const Tensor&, const std::vector<int64_t>&, const std::vector<int64_t>&,
                           bool);

void def_apply(py::module_& tv, const char* name, ApplyFn fn, const char* op_arg, bool in_place = false) {
  tv.def(
      name,
      [fn, name, in_place](const Tensor& state, const Tensor& op, py::handle wires, py::handle controls, bool dagger) {
        const auto w = wires_arg(wires, "wires"), c = wires_arg(controls, "controls");
        // the in-place forms record nothing: an operator that requires grad would get no gradient
        if (in_place && GradMode::enabled() && op && op->requires_grad) {
          const std::string out_of_place(name, std::strlen(name) - 1);  // "qapply_" -> "qapply"
          throw std::runtime_error(std::string(name) +
                                   ": the operator requires grad, which an in-place gate does not record; apply it "
                                   "with " +
                                   out_of_place + " while gradients are recorded");
        }
        return without_gil_if(work_of(state), [&] { return fn(state, op, w, c, dagger); });
      },
      py::arg("state"), py::arg(op_arg), py::arg("wires"), py::arg("controls") = py::list(), py::arg("dagger") = false);
}

// Control lists of a fused call: none (every gate uncontrolled) or one control per target.
std::vector<std::vector<int64_t>> pair_controls(const std::vector<int64_t>& targets, const std::vector<int64_t>& ctrls,
                                                const char* name) {
  if (ctrls.empty()) return std::vector<std::vector<int64_t>>(targets.size());
  if (ctrls.size() != targets.size())
    throw ValueError(std::string(name) + ": expected no control wire or one per target wire (" +
                     std::to_string(targets.size()) + "), got " + std::to_string(ctrls.size()));
  std::vector<std::vector<int64_t>> out;
  for (int64_t c : ctrls) out.push_back({c});
  return out;
}

int64_t one_wire(py::handle h, const char* name) {
  auto w = wires_arg(h, name);
  if (w.size() != 1) throw ValueError(std::string(name) + " must be one wire");
  return w[0];
}

std::vector<std::string> letters_arg(py::handle h) {
  std::vector<std::string> out;
  if (py::isinstance<py::str>(h)) throw TypeError("the Pauli letters must be a sequence of strings");
  for (auto v : py::reinterpret_borrow<py::sequence>(h)) {
    if (!py::isinstance<py::str>(v)) throw TypeError("the Pauli letters must be strings");
    out.push_back(py::cast<std::string>(v));
  }
  return out;
}

// One letter list and one wire list per Pauli word.
std::vector<std::vector<std::string>> letter_lists_arg(py::handle h) {
  std::vector<std::vector<std::string>> out;
  for (auto v : py::reinterpret_borrow<py::sequence>(h)) out.push_back(letters_arg(v));
  return out;
}

std::vector<std::vector<int64_t>> wire_lists_arg(py::handle h) {
  std::vector<std::vector<int64_t>> out;
  for (auto v : py::reinterpret_borrow<py::sequence>(h)) out.push_back(wires_arg(v, "wires"));
  return out;
}

void def_rotation(py::module_& ad, const char* name, char kind) {
  ad.def(name, [name, kind](const Tensor& t, const Tensor& theta, py::handle obj_qubit, py::handle ctrls) {
    const std::vector<int64_t> target{one_wire(obj_qubit, "obj_qubit")};
    const std::vector<std::vector<int64_t>> controls{wires_arg(ctrls, "ctrls")};
    return without_gil_if(work_of(t), [&] { return rotations_forward(t, theta, kind, target, controls, name); });
  });
}

void def_fused_rotation(py::module_& ad, const char* name, char kind) {
  ad.def(name, [name, kind](const Tensor& t, const Tensor& thetas, py::handle obj_qubits, py::handle ctrls) {
    const auto targets = wires_arg(obj_qubits, "obj_qubits");
    const auto controls = pair_controls(targets, wires_arg(ctrls, "ctrls"), name);
    return without_gil_if(work_of(t) * int64_t(targets.size()),
                          [&] { return rotations_forward(t, thetas, kind, targets, controls, name); });
  });
}

// New tensors as a Python list, each object made without pybind11's search for an existing one.
py::list tensor_list(std::vector<Tensor> ts) {
  py::list out(ts.size());
  for (size_t i = 0; i < ts.size(); ++i) out[i] = new_tensor_object(std::move(ts[i]));
  return out;
}

// The entries of `_adjoint_column_grads`: (uses [(last column, width), ...], summed, shape, dtype) per
// registered tensor, or (uses, is_input, tensor) with the shape and dtype the tensor's own, summed
// over the batch unless it is an input or a [rows, k] tensor of the batch's `rows` (a weight broadcast
// to the batch); nullopt when a dtype is not one the core names.
// An entry (uses, is_input, tensor) read through the C API when its parts are the plain objects the
// adjoint layer hands over (a tuple or list of (int, int) tuples, a bool, a core tensor), as the
// general reading below reads it; false (nothing read) for any other form, which that reading takes.
// The layer's backward passes one entry per registered tensor, so this runs some tens of times a step.
bool plain_column_grad(PyObject* uses, PyObject* is_input, PyObject* tensor, int64_t rows, ColumnGrad& c) {
  if (!PyBool_Check(is_input) || !(PyTuple_CheckExact(uses) || PyList_CheckExact(uses))) return false;
  const Tensor* g = held_tensor(tensor);
  if (g == nullptr || !*g || (*g)->undefined) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(uses);
  PyObject** items = PySequence_Fast_ITEMS(uses);
  c.uses.clear();
  c.uses.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* u = items[i];
    if (!PyTuple_CheckExact(u) || PyTuple_GET_SIZE(u) != 2) return false;
    PyObject* last = PyTuple_GET_ITEM(u, 0);
    PyObject* width = PyTuple_GET_ITEM(u, 1);
    if (!PyLong_CheckExact(last) || !PyLong_CheckExact(width)) return false;
    const long long l = PyLong_AsLongLong(last), w = PyLong_AsLongLong(width);
    if (PyErr_Occurred()) {  // beyond 64 bits: left to the general reading, which raises
      PyErr_Clear();
      return false;
    }
    c.uses.emplace_back(int64_t(l), int64_t(w));
  }
  c.shape = (*g)->shape;
  c.dtype = (*g)->dtype;
  c.summed = !(is_input == Py_True || (c.shape.size() == 2 && 1 < c.shape[0] && c.shape[0] == rows));
  return true;
}

bool plain_column_grad(PyObject* entry, int64_t rows, ColumnGrad& c) {
  if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 3) return false;
  return plain_column_grad(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1), PyTuple_GET_ITEM(entry, 2), rows, c);
}

std::optional<std::vector<ColumnGrad>> column_grad_entries(py::handle entries, int64_t rows) {
  std::vector<ColumnGrad> e;
  if (PyTuple_CheckExact(entries.ptr()) || PyList_CheckExact(entries.ptr())) {
    // the layer's own form, every entry read through the C API; the first other one sends the whole
    // sequence to the general reading
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(entries.ptr());
    PyObject** items = PySequence_Fast_ITEMS(entries.ptr());
    e.resize(size_t(n));
    Py_ssize_t i = 0;
    while (i < n && plain_column_grad(items[i], rows, e[size_t(i)])) ++i;
    if (i == n) return e;
    e.clear();
  }
  for (auto v : py::reinterpret_borrow<py::sequence>(entries)) {
    auto t = py::reinterpret_borrow<py::sequence>(v);
    const size_t len = py::len(t);
    if (len != 4 && len != 3)
      throw ValueError("_adjoint_column_grads: an entry is (uses, summed, shape, dtype) or (uses, is_input, tensor)");
    ColumnGrad c;
    for (auto u : py::reinterpret_borrow<py::sequence>(t[0])) {
      auto pair = py::reinterpret_borrow<py::sequence>(u);
      if (py::len(pair) != 2) throw ValueError("_adjoint_column_grads: a use is (last column, width)");
      c.uses.emplace_back(py::cast<int64_t>(pair[0]), py::cast<int64_t>(pair[1]));
    }
    if (len == 3) {
      const Tensor g = py::cast<Tensor>(t[2]);
      check_defined(g, "_adjoint_column_grads");
      c.shape = g->shape;
      c.dtype = g->dtype;
      c.summed = !(py::cast<bool>(t[1]) || (c.shape.size() == 2 && 1 < c.shape[0] && c.shape[0] == rows));
    } else {
      c.summed = py::cast<bool>(t[1]);
      for (auto s : py::reinterpret_borrow<py::sequence>(t[2])) c.shape.push_back(py::cast<int64_t>(s));
      const std::optional<DType> dt = to_dtype_opt(t[3]);
      if (!dt) return std::nullopt;
      c.dtype = *dt;
    }
    e.push_back(std::move(c));
  }
  return e;
}

// The state's part of `angles_form`: -1 unless the state is a complex CPU tensor [batch] + [2] *
// num_wires, else the flags 1 (complex128) and 4 (the state requires grad).
int64_t state_form(const Tensor& state, int64_t num_wires) {
  if (!state || state->undefined || !is_complex(state->dtype) || state->device != DEV_CPU ||
      state->dim() != num_wires + 1)
    return -1;
  for (int64_t d = 1; d < state->dim(); ++d)
    if (state->shape[size_t(d)] != 2) return -1;
  return (state->dtype == DType::Complex128 ? 1 : 0) + (state->requires_grad ? 4 : 0);
}

// The form of a one-target rotation's angles an adjoint tape takes: -1 unless the state is a complex
// CPU tensor [batch] + [2] * num_wires and the angles a CPU tensor [rows, 1] of its real precision
// with rows 1 or batch; else rows * 16 plus the flags 1 (complex128), 4 (the state requires grad), 8
// (the angles require grad).
// `per` angles a row in place of one: [rows, per].
int64_t angles_form(const Tensor& state, int64_t num_wires, const Tensor& angles, int64_t per) {
  const int64_t form = state_form(state, num_wires);
  if (form < 0 || !angles) return -1;
  const bool dbl = form & 1;
  if (angles->undefined || angles->dtype != (dbl ? DType::Float64 : DType::Float32) || angles->device != DEV_CPU ||
      angles->dim() != 2 || angles->shape[1] != per)
    return -1;
  const int64_t rows = angles->shape[0];
  if (rows != 1 && rows != state->shape[0]) return -1;
  return rows * 16 + form + (angles->requires_grad ? 8 : 0);
}

int64_t angles_form(const Tensor& state, int64_t num_wires, const Tensor& angles) {
  return angles_form(state, num_wires, angles, 1);
}

int64_t int_arg(PyObject* h, const char* what) {
  if (PyBool_Check(h) || !PyLong_Check(h)) throw TypeError(std::string(what) + " must be an int");
  const long long v = PyLong_AsLongLong(h);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return int64_t(v);
}

// The adjoint record road's per-gate calls, made as plain C functions (METH_FASTCALL): each runs once
// per recorded gate, where pybind11's general call costs more than the work. `plain_call` runs the
// body of one (which returns a new reference) after checking the argument count, and turns a C++ or
// pybind11 error into the Python one.
template <class F>
PyObject* plain_call(const char* name, Py_ssize_t nargs, Py_ssize_t want, const char* params, F&& body) {
  if (nargs != want) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%s), got %zd", name, want, params, nargs);
    return nullptr;
  }
  try {
    return body();
  } catch (...) { return fast_call_failed(); }
  return nullptr;
}

// _tape_angles_form(state, num_wires, angles): `angles_form` above; for angles None, `state_form`.
PyObject* tape_angles_form_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_tape_angles_form", nargs, 3, "state, num_wires, angles", [&]() -> PyObject* {
    py::detail::make_caster<Tensor> cs, ca;
    const Tensor& state = tensor_arg(args[0], cs, "_tape_angles_form(): the state");
    const int64_t num_wires = int_arg(args[1], "_tape_angles_form(): num_wires");
    // no angles (a fixed gate): the state's checks and flags alone
    if (args[2] == Py_None) return PyLong_FromLongLong(state_form(state, num_wires));
    const Tensor& angles = tensor_arg(args[2], ca, "_tape_angles_form(): the angles");
    return PyLong_FromLongLong(angles_form(state, num_wires, angles));
  });
}

// _dict_version(*dicts): the latest of the versions CPython gives a dict at every change of its
// contents (a key added, removed or given another value). They come from one count of the whole
// process, so the latest of several dicts' versions moves exactly when one of them changes; -1 when an
// argument is no dict, or on an interpreter that keeps none to read. The record rule keeps its verdict
// on a machine's fields and on the library's names until one of their dicts changes
// (brelvic.record_form).
// The version CPython keeps of a dict's contents (`d` a dict, exact or not): false on an interpreter
// that keeps none to read. Every reader of dict versions here goes through it.
bool dict_version(PyObject* d, uint64_t& v) {
#if PY_VERSION_HEX < 0x030C0000
  v = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
  return true;
#else
  (void)d;
  (void)v;
  return false;
#endif
}

PyObject* dict_version_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  uint64_t latest = 0;
  bool kept = nargs > 0;
  for (Py_ssize_t i = 0; i < nargs && kept; ++i) {
    uint64_t v = 0;
    kept = PyDict_Check(args[i]) && dict_version(args[i], v);
    latest = std::max(latest, v);
  }
  return kept ? PyLong_FromUnsignedLongLong(latest) : PyLong_FromLong(-1);
}

// A wire list of a plain C function: a tuple or list of Python ints read directly, anything else
// through `wires_arg`.
std::vector<int64_t> fast_wires(PyObject* h, const char* what) {
  if (PyTuple_CheckExact(h) || PyList_CheckExact(h)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(h);
    PyObject** items = PySequence_Fast_ITEMS(h);
    std::vector<int64_t> out(static_cast<size_t>(n));
    bool plain = true;
    for (Py_ssize_t i = 0; i < n && plain; ++i) {
      plain = PyLong_CheckExact(items[i]);
      if (plain) out[size_t(i)] = int64_t(PyLong_AsLongLong(items[i]));
    }
    if (plain && !PyErr_Occurred()) return out;
    PyErr_Clear();
  }
  return wires_arg(h, what);
}

PyObject* checked(PyObject* o) {
  if (!o) throw py::error_already_set();
  return o;
}

PyObject* interned(const char* text) {
  return checked(PyUnicode_InternFromString(text));  // kept for the life of the process
}

// The recorder of an adjoint machine's record-only run: the run's tape, and what an entry must agree
// with (the machine's wire count and precision). The machine makes one when the run begins (over the
// tape of its op history in its dtype) and drops it when the run ends; the Python rule of the
// gate calls decides what is recorded, and the calls below check only their own arguments.
struct AdjointRecorder {
  std::shared_ptr<AdjointTape> tape;
  int64_t num_wires = 0;
  bool dbl = false;
  // the angles' copies of the gates recorded without an op record (a None history), in record order,
  // read by `_copy` when the caller makes the record
  std::vector<Tensor> copies;
};

// The recorder an argument holds: read from an object of the class itself without pybind11's type
// search (this runs once per recorded gate), through its caster for any other object.
AdjointRecorder& recorder_arg(PyObject* h, py::detail::make_caster<AdjointRecorder>& conv, const char* what) {
  static const py::detail::type_info* const ti = py::detail::get_type_info(typeid(AdjointRecorder));
  AdjointRecorder* r = nullptr;
  if (ti && Py_TYPE(h) == ti->type) {
    auto v_h = reinterpret_cast<py::detail::instance*>(h)->get_value_and_holder(ti, false);
    if (v_h && v_h.holder_constructed()) r = v_h.value_ptr<AdjointRecorder>();
  }
  if (!r) {
    if (!conv.load(h, false)) throw TypeError(std::string(what) + ": the recorder must be an _AdjointRecorder");
    r = &py::detail::cast_op<AdjointRecorder&>(conv);
  }
  if (!r->tape) throw ValueError(std::string(what) + ": the recorder has no tape");
  return *r;
}

std::string state_text(const AdjointRecorder& r) {
  return std::string(r.dbl ? "complex128" : "complex64") + " CPU state [batch] + [2] * " + std::to_string(r.num_wires);
}

// The form flags of `state` (and `angles`, unless null) against the recorder; a ValueError naming the
// call when they are not of its form.
int64_t recorded_form(const AdjointRecorder& r, const Tensor& state, const Tensor* angles, const char* what,
                      int64_t per = 1) {
  const int64_t form = state_form(state, r.num_wires);
  if (form < 0 || bool(form & 1) != r.dbl)
    throw ValueError(std::string(what) + ": the state must be a " + state_text(r));
  if (!angles) return form;
  const int64_t flags = angles_form(state, r.num_wires, *angles, per);
  if (flags < 0) {
    const std::string k = std::to_string(per);
    throw ValueError(std::string(what) + ": the angles must be a CPU tensor [1, " + k + "] or [batch, " + k + "] of " +
                     (r.dbl ? "float64" : "float32"));
  }
  return flags;
}

void check_wire(const AdjointRecorder& r, int64_t w, const char* what) {
  if (w < 0 || w >= r.num_wires)
    throw ValueError(std::string(what) + ": wire " + std::to_string(w) + " is not one of the machine's " +
                     std::to_string(r.num_wires));
}

// Wires of the machine, none given twice.
void check_distinct_wires(const AdjointRecorder& r, const std::vector<int64_t>& all, const char* what) {
  for (size_t i = 0; i < all.size(); ++i) {
    check_wire(r, all[i], what);
    if (std::find(all.begin(), all.begin() + std::ptrdiff_t(i), all[i]) != all.begin() + std::ptrdiff_t(i))
      throw ValueError(std::string(what) + ": wire " + std::to_string(all[i]) + " given twice");
  }
}

// Appends the op record of a gate the recorder took to `history` (a list): its name, its wires as
// given, the tape's copy of its angles and the angles as given (None for a fixed gate), its dagger, no
// hyper-parameters; the keys in the order of the full road's record.
void append_record(PyObject* history, PyObject* name, PyObject* wires, PyObject* copy, PyObject* params,
                   PyObject* dagger) {
  static PyObject* const keys[] = {interned("name"),       interned("wires"),
                                   interned("params"),     interned("params_with_autograd"),
                                   interned("use_dagger"), interned("hyper_parameters")};
  // A copy of a record of these keys (kept for the life of the process), its values then replaced: the
  // copy takes the keys' table at its full size at once, where a new dict grows at its sixth key.
  static PyObject* const pattern = [] {
    PyObject* d = checked(PyDict_New());
    for (PyObject* k : keys)
      if (PyDict_SetItem(d, k, Py_None) < 0) throw py::error_already_set();
    return d;
  }();
  const py::object rec = py::reinterpret_steal<py::object>(checked(PyDict_Copy(pattern)));
  const py::object hyper = py::reinterpret_steal<py::object>(checked(PyDict_New()));
  PyObject* const values[] = {name, wires, copy, params, dagger, hyper.ptr()};
  for (size_t i = 0; i < 6; ++i)
    if (PyDict_SetItem(rec.ptr(), keys[i], values[i]) < 0) throw py::error_already_set();
  if (PyList_Append(history, rec.ptr()) < 0) throw py::error_already_set();
}

void check_history(PyObject* history, const char* what) {
  if (!PyList_CheckExact(history)) throw TypeError(std::string(what) + ": the op history must be a list");
}

// _record_fixed(recorder, state, op, diag, wires, controls, dagger, history, name, given): the tape
// entry of a fixed gate as the gate road applies it (`AdjointTape.fixed`: its matrix or diagonal `op`
// on `wires` under `controls`) and its op record (`append_record`: `name`, the wires as given), after
// the checks of the arguments against the recorder: the state of its form, `op` of the state's
// complex dtype, the wires distinct wires of the machine, `diag` and `dagger` bools, `history` a list
// (None: no op record is made, the caller makes it when the history is read).
PyObject* record_fixed_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_record_fixed", nargs, 10,
                    "recorder, state, op, diag, wires, controls, dagger, history, name, given", [&]() -> PyObject* {
                      const char* what = "_record_fixed()";
                      py::detail::make_caster<AdjointRecorder> cr;
                      AdjointRecorder& r = recorder_arg(args[0], cr, what);
                      py::detail::make_caster<Tensor> cs, co;
                      const Tensor& state = tensor_arg(args[1], cs, "_record_fixed(): the state");
                      const Tensor& op = tensor_arg(args[2], co, "_record_fixed(): the op");
                      if (!PyBool_Check(args[3]) || !PyBool_Check(args[6]))
                        throw TypeError("_record_fixed(): diag and dagger must be bools");
                      const bool later = args[7] == Py_None;
                      if (!later) check_history(args[7], what);
                      recorded_form(r, state, nullptr, what);
                      check_defined(op, what);
                      if (op->dtype != state->dtype)
                        throw ValueError("_record_fixed(): the op must be of the state's dtype");
                      std::vector<int64_t> wires = fast_wires(args[4], "wires"),
                                           controls = fast_wires(args[5], "controls");
                      std::vector<int64_t> all = wires;
                      all.insert(all.end(), controls.begin(), controls.end());
                      if (wires.empty()) throw ValueError("_record_fixed(): no target wire");
                      check_distinct_wires(r, all, what);
                      r.tape->fixed(op, args[3] == Py_True, std::move(wires), std::move(controls), args[6] == Py_True);
                      if (!later) append_record(args[7], args[8], args[9], Py_None, Py_None, args[6]);
                      Py_RETURN_NONE;
                    });
}

// One character of a str argument.
char char_arg(PyObject* h, const char* what) {
  Py_ssize_t len = 0;
  const char* c = PyUnicode_Check(h) ? PyUnicode_AsUTF8AndSize(h, &len) : nullptr;
  if (!c || len != 1) {
    PyErr_Clear();
    throw TypeError(std::string(what) + ": the kind must be one character");
  }
  return c[0];
}

double float_arg(PyObject* h, const char* what) {
  const double v = PyFloat_AsDouble(h);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw TypeError(std::string(what) + " must be a number");
  }
  return v;
}

// The texts of a form entry's call: its name, then as its messages name the call and its arguments.
struct EntryTexts {
  const char *name, *what, *state, *angles, *column;
};
#define TV_ENTRY_TEXTS(n) EntryTexts{n, n "()", n "(): the state", n "(): the angles", n "(): column"}

// The calls of the entries of a form of their own: (recorder, state, angles, <the form's own arguments>,
// dagger, column, wrapper, history, name, wires, params). `record_entry` checks the common arguments
// against the recorder (the state of its form, the angles [1, per] or [batch, per] of its real
// precision, `dagger` a bool, `column` an int, `history` a list), has `entry(recorder, angles, dagger,
// column)` check its own and append the tape's entry (returning its copy of the angles), and appends
// the op record as `_record_rotation` does; returns the copy wrapped in a new `wrapper` object. With
// `history` None no record is made: the recorder keeps the copy, and the call returns its index
// there (`_AdjointRecorder._copy`), for the caller's record made when the history is read.
template <class F>
PyObject* record_entry(const EntryTexts& t, PyObject* const* args, Py_ssize_t nargs, Py_ssize_t own, const char* params,
                       int64_t per, F&& entry) {
  return plain_call(t.name, nargs, own + 10, params, [&]() -> PyObject* {
    py::detail::make_caster<AdjointRecorder> cr;
    AdjointRecorder& r = recorder_arg(args[0], cr, t.what);
    py::detail::make_caster<Tensor> cs, ca;
    const Tensor& state = tensor_arg(args[1], cs, t.state);
    const Tensor& angles = tensor_arg(args[2], ca, t.angles);
    PyObject* const* tail = args + 3 + own;
    if (!PyBool_Check(tail[0])) throw TypeError(std::string(t.what) + ": dagger must be a bool");
    const int64_t column = int_arg(tail[1], t.column);
    const bool later = tail[3] == Py_None;
    if (!later) check_history(tail[3], t.what);
    recorded_form(r, state, &angles, t.what, per);
    Tensor made = entry(r, angles, tail[0] == Py_True, column);
    if (later) {  // the caller makes the op record when it is read, from the copy kept here
      r.copies.push_back(std::move(made));
      return PyLong_FromSize_t(r.copies.size() - 1);
    }
    py::object copy = new_tensor_object(std::move(made));
    py::object wrapped = wrap_in(tail[2], copy);
    append_record(tail[3], tail[4], tail[5], wrapped.ptr(), tail[6], tail[0]);
    return wrapped.release().ptr();
  });
}

// _record_rotation(recorder, state, angles, kind, wire, dagger, column, wrapper, history, name, wires,
// params): the tape entry of a one-target rotation (`AdjointTape.rotation`) and its op record, after
// the checks of the arguments against the recorder: the state of its form, the angles [1, 1] or
// [batch, 1] of its real precision, the wire one of the machine's, `kind` one character, `dagger` a
// bool, `column` an int (-1: not differentiated), `history` a list. The record (`append_record`)
// holds `name`, `wires` (as given), the tape's copy of the angles wrapped in a new `wrapper` object
// (the QTensor class) and `params` (the tensor given, which holds `angles`); returns the copy.
PyObject* record_rotation_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static const EntryTexts t = TV_ENTRY_TEXTS("_record_rotation");
  return record_entry(t, args, nargs, 2,
                      "recorder, state, angles, kind, wire, dagger, column, wrapper, history, name, wires, params", 1,
                      [&](AdjointRecorder& r, const Tensor& angles, bool dagger, int64_t column) {
                        const char kind = char_arg(args[3], t.what);
                        const int64_t wire = int_arg(args[4], "_record_rotation(): wire");
                        check_wire(r, wire, t.what);
                        return r.tape->rotation(angles, kind, wire, dagger, column);
                      });
}

// _record_pauli(recorder, state, angles, word, wires, ...): `AdjointTape.pauli`, the word one letter
// a wire.
PyObject* record_pauli_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static const EntryTexts t = TV_ENTRY_TEXTS("_record_pauli");
  return record_entry(t, args, nargs, 2,
                      "recorder, state, angles, word, wires, dagger, column, wrapper, history, name, given, params", 1,
                      [&](AdjointRecorder& r, const Tensor& angles, bool dagger, int64_t column) {
                        Py_ssize_t len = 0;
                        const char* word = PyUnicode_Check(args[3]) ? PyUnicode_AsUTF8AndSize(args[3], &len) : nullptr;
                        if (!word) {
                          PyErr_Clear();
                          throw TypeError("_record_pauli(): the word must be a str");
                        }
                        std::vector<int64_t> wires = fast_wires(args[4], "wires");
                        check_distinct_wires(r, wires, t.what);
                        return r.tape->pauli(angles, std::string(word, size_t(len)), std::move(wires), dagger, column);
                      });
}

// _record_pair(recorder, state, angles, wires, a, b, g_re, g_im, ...): `AdjointTape.pair`.
PyObject* record_pair_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static const EntryTexts t = TV_ENTRY_TEXTS("_record_pair");
  return record_entry(
      t, args, nargs, 5,
      "recorder, state, angles, wires, a, b, g_re, g_im, dagger, column, wrapper, history, name, given, params", 1,
      [&](AdjointRecorder& r, const Tensor& angles, bool dagger, int64_t column) {
        std::vector<int64_t> wires = fast_wires(args[3], "wires");
        check_distinct_wires(r, wires, t.what);
        const int64_t a = int_arg(args[4], "_record_pair(): a"), b = int_arg(args[5], "_record_pair(): b");
        const c128 g(float_arg(args[6], "_record_pair(): g_re"), float_arg(args[7], "_record_pair(): g_im"));
        return r.tape->pair(angles, std::move(wires), a, b, g, dagger, column);
      });
}

// _record_controlled_rotation(recorder, state, angles, kind, control, target, ...):
// `AdjointTape.controlled_rotation`.
PyObject* record_controlled_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static const EntryTexts t = TV_ENTRY_TEXTS("_record_controlled_rotation");
  return record_entry(
      t, args, nargs, 3,
      "recorder, state, angles, kind, control, target, dagger, column, wrapper, history, name, given, params", 1,
      [&](AdjointRecorder& r, const Tensor& angles, bool dagger, int64_t column) {
        const char kind = char_arg(args[3], t.what);
        const int64_t control = int_arg(args[4], "_record_controlled_rotation(): control");
        const int64_t target = int_arg(args[5], "_record_controlled_rotation(): target");
        check_distinct_wires(r, {control, target}, t.what);
        return r.tape->controlled_rotation(angles, kind, control, target, dagger, column);
      });
}

// _record_angle_gate(recorder, state, angles, kind, target, ...): `AdjointTape.angle_gate`, the angles
// [rows, 2] (kind '2', U2) or [rows, 3] (kind '3', U3) and `column` its first column.
PyObject* record_angle_gate_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static const EntryTexts t = TV_ENTRY_TEXTS("_record_angle_gate");
  // the angles a row by the kind (the entry refuses a kind of neither)
  const bool u2 = nargs > 3 && PyUnicode_Check(args[3]) && PyUnicode_GetLength(args[3]) == 1 &&
                  PyUnicode_ReadChar(args[3], 0) == '2';
  return record_entry(t, args, nargs, 2,
                      "recorder, state, angles, kind, target, dagger, column, wrapper, history, name, given, params",
                      u2 ? 2 : 3, [&](AdjointRecorder& r, const Tensor& angles, bool dagger, int64_t column) {
                        const char k = char_arg(args[3], t.what);
                        const int64_t target = int_arg(args[4], "_record_angle_gate(): target");
                        check_wire(r, target, t.what);
                        return r.tape->angle_gate(angles, k, target, dagger, column);
                      });
}
#undef TV_ENTRY_TEXTS

// _register_angles(fields, ready, params, k, trained, weight, *dicts): the registry of an adjoint
// machine's record-only run (`fields`, the machine's dict) takes `params`, the angles tensor of a recorded
// gate of `k` angles a row registered as itself, as the full road registers it: its columns among the
// trained ones (`train_params_indices`) when `trained`, the column counts moved on by `k`, and the new
// entry of `params_dict` (id -> value, the counts with it, "param" for a `weight` or "input", `k`, its one
// use); then the rule's kept verdict (`ready`, the machine's `_record_ready`) moved on to the latest
// version of `fields` and `dicts` (the writes above are the only change since it was judged). Returns the
// gate's first trained column, or -1; None, with nothing changed, when the registry holds an entry for the
// tensor already or a field is not of the plain form written here (the caller's road then takes it).
PyObject* register_angles_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 6) {
    PyErr_Format(PyExc_TypeError,
                 "_register_angles() takes at least 6 arguments (fields, ready, params, k, trained, "
                 "weight, *dicts), got %zd",
                 nargs);
    return nullptr;
  }
  try {
    PyObject *fields = args[0], *ready = args[1], *params = args[2];
    if (!PyDict_CheckExact(fields) || !PyList_CheckExact(ready) || PyList_GET_SIZE(ready) < 2)
      throw TypeError("_register_angles(): fields must be a dict and ready a list of two");
    const int64_t k = int_arg(args[3], "_register_angles(): k");
    if (k < 1) throw ValueError("_register_angles(): k must be positive");
    const int trained = PyObject_IsTrue(args[4]), weight = PyObject_IsTrue(args[5]);
    if (trained < 0 || weight < 0) throw py::error_already_set();
    static PyObject* const registry_key = interned("params_dict");
    static PyObject* const total_key = interned("total_params");
    static PyObject* const trained_key = interned("total_train_params");
    static PyObject* const indices_key = interned("train_params_indices");
    // the fields read as `fields[...]` would (borrowed; a missing one is the caller's road)
    PyObject* registry = PyDict_GetItemWithError(fields, registry_key);
    PyObject* total = registry ? PyDict_GetItemWithError(fields, total_key) : nullptr;
    PyObject* before = total ? PyDict_GetItemWithError(fields, trained_key) : nullptr;
    PyObject* indices = before ? PyDict_GetItemWithError(fields, indices_key) : nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!indices || !PyDict_CheckExact(registry) || !PyLong_CheckExact(total) || !PyLong_CheckExact(before) ||
        (trained && !PySet_CheckExact(indices)))
      Py_RETURN_NONE;
    const long long t0 = PyLong_AsLongLong(total), b0 = PyLong_AsLongLong(before);
    if (PyErr_Occurred()) {  // counts beyond 64 bits: the caller's road
      PyErr_Clear();
      Py_RETURN_NONE;
    }
    const py::object key = py::reinterpret_steal<py::object>(checked(PyLong_FromVoidPtr(params)));
    PyObject* held = PyDict_GetItemWithError(registry, key.ptr());
    if (held && held != Py_None) Py_RETURN_NONE;  // a tensor given to another gate before: its entry's road
    if (PyErr_Occurred()) throw py::error_already_set();
    auto number = [](long long v) { return py::reinterpret_steal<py::object>(checked(PyLong_FromLongLong(v))); };
    if (trained)
      for (int64_t c = 0; c < k; ++c)
        if (PySet_Add(indices, number(t0 + c).ptr()) < 0) throw py::error_already_set();
    const long long total_now = t0 + k, before_now = trained ? b0 + k : b0;
    if (trained && PyDict_SetItem(fields, trained_key, number(before_now).ptr()) < 0) throw py::error_already_set();
    if (PyDict_SetItem(fields, total_key, number(total_now).ptr()) < 0) throw py::error_already_set();
    if (PyList_GET_ITEM(ready, 1) != Py_None) {
      uint64_t latest = 0;
      bool kept = true;
      for (Py_ssize_t i = 0; i < nargs && kept; ++i) {
        if (i > 0 && i < 6) continue;
        uint64_t v = 0;
        kept = PyDict_Check(args[i]) && dict_version(args[i], v);
        latest = std::max(latest, v);
      }
      PyObject* version = checked(kept ? PyLong_FromUnsignedLongLong(latest) : PyLong_FromLong(-1));
      if (PyList_SetItem(ready, 1, version) < 0) throw py::error_already_set();  // steals `version`
    }
    // the entry's keys in the order of the full road's, its table copied from a pattern of them
    static PyObject* const keys[] = {interned("value"),      interned("total_params"), interned("total_train_params"),
                                     interned("input_or_w"), interned("params_num"),   interned("uses")};
    static PyObject* const pattern = [] {
      PyObject* d = checked(PyDict_New());
      for (PyObject* name : keys)
        if (PyDict_SetItem(d, name, Py_None) < 0) throw py::error_already_set();
      return d;
    }();
    static PyObject* const param_text = interned("param");
    static PyObject* const input_text = interned("input");
    const py::object first = number(total_now - 1), last = number(before_now - 1), width = number(k);
    const py::object use = py::reinterpret_steal<py::object>(checked(PyTuple_Pack(2, last.ptr(), width.ptr())));
    const py::object uses = py::reinterpret_steal<py::object>(checked(PyList_New(1)));
    PyList_SET_ITEM(uses.ptr(), 0, use.inc_ref().ptr());
    const py::object entry = py::reinterpret_steal<py::object>(checked(PyDict_Copy(pattern)));
    PyObject* const values[] = {params,      first.ptr(), last.ptr(), weight ? param_text : input_text,
                                width.ptr(), uses.ptr()};
    for (size_t i = 0; i < 6; ++i)
      if (PyDict_SetItem(entry.ptr(), keys[i], values[i]) < 0) throw py::error_already_set();
    if (PyDict_SetItem(registry, key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    return PyLong_FromLongLong(trained ? b0 : -1);
  } catch (...) { return fast_call_failed(); }
}

// The backward node of an adjoint layer in the usual case (Pauli-word observables, the run's gates on a
// tape, every registered tensor's entry of the form `adjoint_column_grads` takes): it holds the
// measured state, the Pauli terms (the measurement's prepared sums, or the terms' lists), the tape,
// the column count and the entries of its own forward,
// and turns the output gradient into the registered tensors' gradients by `adjoint_vjp`, as the
// layer's Python node does with the same call, without calling back into Python.
struct AdjointLayerNode : Node {
  Tensor ket;
  std::vector<std::vector<std::string>> letters;
  std::vector<std::vector<int64_t>> wires;
  std::vector<double> coefficients;
  std::vector<int64_t> outputs;
  PauliSums sums;  // set: the terms are these prepared sums, the lists above are empty
  std::shared_ptr<AdjointTape> tape;
  int64_t n_cols = 0;
  std::vector<ColumnGrad> entries;
  std::vector<OutMeta> in_meta;

  std::string name() const override { return "qadjointFunctionBackward"; }

  std::vector<Tensor> apply(std::vector<Tensor>& grads) override {
    if (!tape) throw std::runtime_error(name() + ": the backward function was already released");
    const int64_t terms = sums.impl ? sums.size() : int64_t(letters.size());
    const int64_t work = work_of(ket) * (tape->size() + terms + 2);
    auto run = [&](const std::vector<AdjointOp>& ops) {
      if (sums.impl) return adjoint_vjp(ket, sums, grads[0], ops, n_cols, &entries);
      return adjoint_vjp(ket, letters, wires, coefficients, outputs, grads[0], ops, n_cols, &entries);
    };
    // the tape read as the bindings read one: in place while the GIL is held (no Python code may
    // append to it meanwhile), a copy taken under the GIL for a call long enough to run without it
    AdjointVjp r;
    std::vector<AdjointOp> copy;
    {
      py::gil_scoped_acquire gil;
      if (work < kNoGilWork) r = run(tape->ops());
      else copy = tape->ops();
    }
    if (work >= kNoGilWork) r = run(copy);
    if (!r.grads) throw std::runtime_error(name() + ": the registered tensors' gradients were not computed");
    std::vector<Tensor>& out = *r.grads;
    for (size_t i = 0; i < out.size(); ++i) check_function_grad(name(), i, out[i], in_meta[i]);
    return std::move(out);
  }

  void release_saved() override {
    ket = Tensor();
    tape.reset();
    sums.impl.reset();
    entries.clear();
  }
};

// Reads the registry's entries `values` for `_adjoint_node_inputs`, in order, calling
// take(p, uses, is_input, d, prepared) for each registered tensor p whose data d requires gradients,
// with its list (or other sequence) of uses as the entry holds it, whether its "input_or_w" is
// "input" (the comparison's result) and d when p is a `wrapper` else p; the requires-grad flag of a
// core tensor is read from the tensor, which costs a fraction of the property's call. The entries the
// machine makes (exact dicts, texts as their kinds, objects of exactly the `wrapper` class) are read
// through the dicts and the texts directly, each other form as the subscript, the comparison and
// isinstance read it: this runs once per registered tensor every step.
template <class F>
void read_trained_entries(PyObject* values, PyObject* wrapper, F&& take) {
  static PyObject* const value_key = PyUnicode_InternFromString("value");
  static PyObject* const uses_key = PyUnicode_InternFromString("uses");
  static PyObject* const kind_key = PyUnicode_InternFromString("input_or_w");
  static PyObject* const input_text = PyUnicode_InternFromString("input");
  static PyObject* const data_name = PyUnicode_InternFromString("data");
  static PyObject* const grad_name = PyUnicode_InternFromString("requires_grad");
  auto steal = [](PyObject* v) {
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  };
  // entry[key], as the subscript reads it (a KeyError names a missing key)
  auto item = [&](PyObject* entry, PyObject* key) {
    if (PyDict_CheckExact(entry)) {
      if (PyObject* v = PyDict_GetItemWithError(entry, key)) return py::reinterpret_borrow<py::object>(v);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return steal(PyObject_GetItem(entry, key));
  };
  const bool wrapper_is_type = PyType_Check(wrapper);
  py::iterator it = py::iter(py::handle(values));
  for (py::handle e : it) {
    py::object p = item(e.ptr(), value_key);
    py::object d = steal(PyObject_GetAttr(p.ptr(), data_name));
    bool trained;
    if (const Tensor* t = held_tensor(d)) {
      trained = (*t)->requires_grad;
    } else {
      py::object flag = steal(PyObject_GetAttr(d.ptr(), grad_name));
      const int truth = PyObject_IsTrue(flag.ptr());
      if (truth < 0) throw py::error_already_set();
      trained = truth != 0;
    }
    if (!trained) continue;
    py::object uses = item(e.ptr(), uses_key);
    py::object kind = item(e.ptr(), kind_key);
    // an exact text compares as text (the interned one of the machine's entries by identity)
    py::object is_input = PyUnicode_CheckExact(kind.ptr())
                              ? py::reinterpret_borrow<py::object>(
                                    kind.ptr() == input_text || PyUnicode_Compare(kind.ptr(), input_text) == 0
                                        ? Py_True
                                        : Py_False)
                              : steal(PyObject_RichCompare(kind.ptr(), input_text, Py_EQ));
    if (PyErr_Occurred()) throw py::error_already_set();
    int wrapped;
    if (wrapper_is_type && Py_TYPE(p.ptr()) == reinterpret_cast<PyTypeObject*>(wrapper)) wrapped = 1;
    else if ((wrapped = PyObject_IsInstance(p.ptr(), wrapper)) < 0) throw py::error_already_set();
    take(p, uses, is_input, d, wrapped ? py::handle(d) : py::handle(p));
  }
}

// _adjoint_node_inputs(values, wrapper): what the adjoint layer's node takes of its registry, read
// from the entries `values` (the registry's dicts, each with "value", "uses" and "input_or_w") in
// order, for each registered tensor p whose data d requires gradients: p in `inputs`; (tuple of its
// uses, whether its "input_or_w" is "input", d) in `entries`; d when p is a `wrapper` (the QTensor
// class), else p, in `prepared`. Returns (inputs, entries, prepared, whether every one of `prepared`
// is a core tensor), as the layer's loop over the registry made them.
PyObject* adjoint_node_inputs_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_adjoint_node_inputs", nargs, 2, "values, wrapper", [&]() -> PyObject* {
    py::list inputs, entries, prepared;
    bool all_core = true;
    read_trained_entries(
        args[0], args[1], [&](py::handle p, py::handle uses, py::handle is_input, py::handle d, py::handle prep) {
          inputs.append(p);
                           // the uses as a tuple: the entry is the node's own, later changes of the
                           // registry's list do not reach it
          entries.append(
              py::make_tuple(py::reinterpret_steal<py::object>(checked(PySequence_Tuple(uses.ptr()))), is_input, d));
          prepared.append(prep);
          all_core = all_core && held_tensor(prep) != nullptr;
        });
    return py::make_tuple(inputs, entries, prepared, all_core).release().ptr();
  });
}

// _adjoint_node(values, wrapper, state, letters, wires, coefficients, outputs, sweep, n_cols, y), or
// _adjoint_node(values, wrapper, state, sums, sweep, n_cols, y) with the measurement's prepared Pauli
// sums (`_pauli_sums`) for the four term lists: the adjoint layer's node recorded by the core, behind
// the registered tensors that `_adjoint_node_inputs` reads from `values`, with the output y detached,
// as `record_function` records the layer's Python node; returns (inputs, the recorded output in a new
// `wrapper` object), or None (nothing recorded) when the sweep is not a tape or a registered tensor is
// not of the form the node takes (its data a core tensor, its entry one that `_adjoint_column_grads`
// splits).
PyObject* adjoint_node_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const bool prepared = nargs == 7;  // the sums' form; any other count is checked against the lists' form
  const char* const params = prepared
                                 ? "values, wrapper, state, sums, sweep, n_cols, y"
                                 : "values, wrapper, state, letters, wires, coefficients, outputs, sweep, n_cols, y";
  return plain_call("_adjoint_node", nargs, prepared ? 7 : 10, params, [&]() -> PyObject* {
    const Py_ssize_t at = prepared ? 4 : 7;  // the sweep's place; n_cols and y follow it
    py::detail::make_caster<Tensor> cs, cy;
    const Tensor& state = tensor_arg(args[2], cs, "_adjoint_node(): the state");
    const Tensor& y = tensor_arg(args[at + 2], cy, "_adjoint_node(): y");
    check_defined(state, "_adjoint_node");
    check_defined(y, "_adjoint_node");
    if (prepared && !py::isinstance<PauliSums>(args[3]))
      throw TypeError("_adjoint_node(): sums must be prepared Pauli sums (_pauli_sums)");
    if (!py::isinstance<AdjointTape>(args[at])) Py_RETURN_NONE;
    const int64_t n_cols = int_arg(args[at + 1], "_adjoint_node(): n_cols");
    const int64_t rows = state->shape.empty() ? 0 : state->shape[0];
    auto node = std::make_shared<AdjointLayerNode>();
    std::vector<Tensor> inputs;
        // room for every registered tensor at once (some tens a step: the vectors would grow several times)
    const Py_ssize_t known = PyDictValues_Check(args[0]) || PyList_CheckExact(args[0]) || PyTuple_CheckExact(args[0])
                                 ? PyObject_Length(args[0])
                                 : -1;
    if (known > 0) {
      inputs.reserve(size_t(known));
      node->entries.reserve(size_t(known));
      node->in_meta.reserve(size_t(known));
      node->next_edges.reserve(size_t(known));
    }
    py::list held;
    bool plain = true;
    read_trained_entries(args[0], args[1],
                         [&](py::handle p, py::handle uses, py::handle is_input, py::handle, py::handle prep) {
                           held.append(p);
                           const Tensor* t = held_tensor(prep);
                           ColumnGrad c;
                           if (!plain || t == nullptr || !*t || (*t)->undefined ||
                               !plain_column_grad(uses.ptr(), is_input.ptr(), prep.ptr(), rows, c)) {
                             plain = false;
                             return;
                           }
                           inputs.push_back(*t);
                           node->entries.push_back(std::move(c));
                         });
    if (!plain || !column_grads_fit(node->entries, n_cols)) Py_RETURN_NONE;
    std::vector<Tensor> outs{alias(y)};
    if (should_record(inputs)) {
      node->ket = state;
      if (prepared) {
        node->sums = py::cast<PauliSums>(args[3]);
      } else {
        node->letters = letter_lists_arg(args[3]);
        node->wires = wire_lists_arg(args[4]);
        node->coefficients = py::cast<std::vector<double>>(args[5]);
        node->outputs = py::cast<std::vector<int64_t>>(args[6]);
      }
      node->tape = py::cast<std::shared_ptr<AdjointTape>>(args[at]);
      node->n_cols = n_cols;
      outs = record_function_node(node, node->in_meta, inputs, std::move(outs));
    }
    return py::make_tuple(held, wrap_in(args[1], new_tensor_object(std::move(outs[0])))).release().ptr();
  });
}

// The value of a Python int (exactly int, within 64 bits) in `v`; false for any other object.
bool exact_int(PyObject* h, int64_t& v) {
  if (!PyLong_CheckExact(h)) return false;
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(h, &overflow);
  if (overflow || (x == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  v = int64_t(x);
  return true;
}

// _plan_fits(state, num_wires, dbl, tape, records, n_cols, y, n_out): whether the plan of an adjoint
// run may take the machine's tape over as it is: the measured state of the machine's form
// (`state_form` of `num_wires`) in the tape's precision (`dbl`: complex128), the tape of `records`
// entries filling `n_cols` Jacobian columns, and the outputs y with `n_out` columns on their last axis.
// False, never an error, for counts that are not plain ints (the general road then reads them).
PyObject* plan_fits_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call(
      "_plan_fits", nargs, 8, "state, num_wires, dbl, tape, records, n_cols, y, n_out", [&]() -> PyObject* {
        py::detail::make_caster<Tensor> cs, cy;
        const Tensor& state = tensor_arg(args[0], cs, "_plan_fits(): the state");
        const Tensor& y = tensor_arg(args[6], cy, "_plan_fits(): y");
        if (!PyBool_Check(args[2])) throw TypeError("_plan_fits(): dbl must be a bool");
        if (!py::isinstance<AdjointTape>(args[3])) throw TypeError("_plan_fits(): tape must be an _AdjointTape");
        const AdjointTape& tape = py::cast<const AdjointTape&>(py::handle(args[3]));
        int64_t num_wires = 0, records = 0, n_cols = 0, n_out = 0;
        if (!exact_int(args[1], num_wires) || !exact_int(args[4], records) || !exact_int(args[5], n_cols) ||
            !exact_int(args[7], n_out))
          Py_RETURN_FALSE;
        const int64_t form = state_form(state, num_wires);
        const bool fits = form >= 0 && bool(form & 1) == (args[2] == Py_True) && tape.size() == records &&
                          tape.columns() == n_cols && y && !y->undefined && y->dim() >= 1 && y->shape.back() == n_out;
        return PyBool_FromLong(fits);
      });
}

// _run_tape(num_wires, dbl): a new tape and a recorder over it, as `_AdjointTape()` and
// `_AdjointRecorder(tape, num_wires, dbl)` make them, for a record-only run's first gate.
PyObject* run_tape_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_run_tape", nargs, 2, "num_wires, dbl", [&]() -> PyObject* {
    const int64_t num_wires = int_arg(args[0], "_run_tape(): num_wires");
    if (!PyBool_Check(args[1])) throw TypeError("_run_tape(): dbl must be a bool");
    if (num_wires < 1) throw ValueError("_AdjointRecorder: num_wires must be at least 1");
    auto tape = std::make_shared<AdjointTape>();
    py::object t = py::cast(tape);
    py::object r = py::cast(AdjointRecorder{std::move(tape), num_wires, args[1] == Py_True});
    return py::make_tuple(t, r).release().ptr();
  });
}

// The prepared Pauli sums of a plain C function's argument; TypeError naming `what` for any other object.
const PauliSums& sums_arg(PyObject* h, const char* what) {
  if (!py::isinstance<PauliSums>(h)) throw TypeError(std::string(what) + " must be prepared Pauli sums (_pauli_sums)");
  return py::cast<const PauliSums&>(py::handle(h));
}

Tensor measured_sums(const Tensor& state, const PauliSums& sums) {
  return without_gil_if(work_of(state) * sums.size(), [&] { return expval_pauli_sums(state, sums); });
}

// _expval_sums(wrapper, state, sums): `expval_pauli_sums(state, sums)` in a new `wrapper` object (the
// QTensor class), as the measurement of kept sums wraps it.
PyObject* expval_sums_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_expval_sums", nargs, 3, "wrapper, state, sums", [&]() -> PyObject* {
    py::detail::make_caster<Tensor> cs;
    const Tensor& state = tensor_arg(args[1], cs, "_expval_sums(): the state");
    const PauliSums& sums = sums_arg(args[2], "_expval_sums(): sums");
    return wrap_in(args[0], new_tensor_object(measured_sums(state, sums))).release().ptr();
  });
}

// _replay_expval_sums(wrapper, state, num_wires, dbl, tape, sums): the adjoint measurement of kept sums
// on a taped run, `clone` of the state, `_adjoint_replay_` of the tape on the copy and
// `expval_pauli_sums` of the copy in one call; (the copy, the values), each in a new `wrapper` object.
// None (nothing done) unless the state is of the machine's form (`state_form` of `num_wires`), outside
// the graph and of the tape's precision (`dbl`: complex128).
PyObject* replay_expval_sums_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_replay_expval_sums", nargs, 6, "wrapper, state, num_wires, dbl, tape, sums", [&]() -> PyObject* {
    py::detail::make_caster<Tensor> cs;
    const Tensor& state = tensor_arg(args[1], cs, "_replay_expval_sums(): the state");
    const int64_t num_wires = int_arg(args[2], "_replay_expval_sums(): num_wires");
    if (!PyBool_Check(args[3])) throw TypeError("_replay_expval_sums(): dbl must be a bool");
    if (!py::isinstance<AdjointTape>(args[4])) throw TypeError("_replay_expval_sums(): tape must be an _AdjointTape");
    const AdjointTape& tape = py::cast<const AdjointTape&>(py::handle(args[4]));
    const PauliSums& sums = sums_arg(args[5], "_replay_expval_sums(): sums");
    const int64_t form = state_form(state, num_wires);
    if (form < 0 || (form & 4) || bool(form & 1) != (args[3] == Py_True)) Py_RETURN_NONE;
    Tensor copy = without_gil_if(copy_work(work_of(state)), [&] { return clone_ad(state, 0); });
    // the tape read in place only with the GIL kept (as `_adjoint_replay_` reads it)
    const std::vector<AdjointOp>& own = tape.ops();
    const int64_t work = work_of(copy) * int64_t(own.size());
    if (work < kNoGilWork) {
      adjoint_replay_(copy, own);
    } else {
      const std::vector<AdjointOp> ops = own;
      without_gil_if(work, [&] { adjoint_replay_(copy, ops); });
    }
    Tensor out = measured_sums(copy, sums);
    py::object st = wrap_in(args[0], new_tensor_object(std::move(copy)));
    py::object values = wrap_in(args[0], new_tensor_object(std::move(out)));
    return py::make_tuple(st, values).release().ptr();
  });
}

// A plain container as a record holds it: a new shallow copy of a list or a dict, the same object
// otherwise (a new reference).
PyObject* container_copy(PyObject* v) {
  if (PyList_CheckExact(v)) return checked(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
  if (PyDict_CheckExact(v)) return checked(PyDict_Copy(v));
  Py_INCREF(v);
  return v;
}

// _append_record_copies(history, patterns): appends to the list `history`, in order and all at once
// (nothing on an error), a new copy of each dict of the list `patterns`: a dict of the same keys whose
// list and dict values are new shallow copies, whose tuple values are new tuples of their items so
// copied, and whose other values are the same objects (the measurement's op records, made anew from
// its patterns at every measurement). Returns the list of the copies.
PyObject* append_record_copies_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_append_record_copies", nargs, 2, "history, patterns", [&]() -> PyObject* {
    PyObject* history = args[0];
    PyObject* patterns = args[1];
    if (!PyList_Check(history) || !PyList_CheckExact(patterns))
      throw TypeError("_append_record_copies(): history and patterns must be lists");
    // the patterns' items held while they are copied (a copy may run Python code of a dict's keys)
    const py::object held = py::reinterpret_steal<py::object>(checked(PyList_GetSlice(patterns, 0, PY_SSIZE_T_MAX)));
    const Py_ssize_t n = PyList_GET_SIZE(held.ptr());
    const py::object made = py::reinterpret_steal<py::object>(checked(PyList_New(n)));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pattern = PyList_GET_ITEM(held.ptr(), i);
      if (!PyDict_CheckExact(pattern)) throw TypeError("_append_record_copies(): a pattern must be a dict");
      const py::object rec = py::reinterpret_steal<py::object>(checked(PyDict_Copy(pattern)));
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(pattern, &pos, &key, &value)) {
        if (PyList_CheckExact(value) || PyDict_CheckExact(value)) {
          const py::object copied = py::reinterpret_steal<py::object>(checked(container_copy(value)));
          if (PyDict_SetItem(rec.ptr(), key, copied.ptr()) < 0) throw py::error_already_set();
        } else if (PyTuple_CheckExact(value)) {
          const Py_ssize_t k = PyTuple_GET_SIZE(value);
          const py::object t = py::reinterpret_steal<py::object>(checked(PyTuple_New(k)));
          for (Py_ssize_t j = 0; j < k; ++j) PyTuple_SET_ITEM(t.ptr(), j, container_copy(PyTuple_GET_ITEM(value, j)));
          if (PyDict_SetItem(rec.ptr(), key, t.ptr()) < 0) throw py::error_already_set();
        }
      }
      PyList_SET_ITEM(made.ptr(), i, rec.inc_ref().ptr());
    }
    const Py_ssize_t end = PyList_GET_SIZE(history);
    if (PyList_SetSlice(history, end, end, made.ptr()) < 0) throw py::error_already_set();
    return made.inc_ref().ptr();
  });
}

// Whether two values are equal as plain data: the same object, or two numbers or texts of one exact
// type (int, float, bool, complex, str) that compare equal. Nothing else is compared, so no Python
// code runs while the dicts holding them are walked.
bool same_plain_value(PyObject* a, PyObject* b) {
  if (a == b) return true;
  PyTypeObject* t = Py_TYPE(a);
  if (t != Py_TYPE(b)) return false;
  if (t != &PyFloat_Type && t != &PyLong_Type && t != &PyUnicode_Type && t != &PyComplex_Type && t != &PyBool_Type)
    return false;
  const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq == 1;
}

// Whether the exact dicts a and b hold the same keys in the same order with values `same_plain_value`.
bool same_plain_dict(PyObject* a, PyObject* b) {
  if (!PyDict_CheckExact(a) || !PyDict_CheckExact(b) || PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
  Py_ssize_t pa = 0, pb = 0;
  PyObject *ka, *va, *kb, *vb;
  while (PyDict_Next(a, &pa, &ka, &va)) {
    if (!PyDict_Next(b, &pb, &kb, &vb) || !same_plain_value(ka, kb) || !same_plain_value(va, vb)) return false;
  }
  return true;
}

// _same_plain_items(a, b): whether a and b are exact dicts, or exact lists of exact dicts, holding
// the same keys in the same order, each value the same object as the other's or a number or text of
// its exact type equal to it (a measurement's Pauli sums against the copy it parsed: 1, 1.0 and True
// differ here).
PyObject* same_plain_items_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_same_plain_items", nargs, 2, "a, b", [&]() -> PyObject* {
    PyObject *a = args[0], *b = args[1];
    bool same;
    if (PyList_CheckExact(a) && PyList_CheckExact(b)) {
      const py::object ha = py::reinterpret_steal<py::object>(checked(PyList_GetSlice(a, 0, PY_SSIZE_T_MAX)));
      const py::object hb = py::reinterpret_steal<py::object>(checked(PyList_GetSlice(b, 0, PY_SSIZE_T_MAX)));
      const Py_ssize_t n = PyList_GET_SIZE(ha.ptr());
      same = PyList_GET_SIZE(hb.ptr()) == n;
      for (Py_ssize_t i = 0; same && i < n; ++i)
        same = same_plain_dict(PyList_GET_ITEM(ha.ptr(), i), PyList_GET_ITEM(hb.ptr(), i));
    } else {
      same = same_plain_dict(a, b);
    }
    return py::bool_(same).release().ptr();
  });
}

// _plain_items_stamp(obs): for an exact dict, a number that the interpreter changes at every change
// of the dict (its version, unique among all dicts, on interpreters that keep one); None otherwise.
// Equal stamps of one dict held alive in between mean it was not changed: a measurement's Pauli sum
// against the one it parsed, without walking its items.
PyObject* plain_items_stamp_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_plain_items_stamp", nargs, 1, "obs", [&]() -> PyObject* {
    uint64_t v = 0;
    if (PyDict_CheckExact(args[0]) && dict_version(args[0], v)) return checked(PyLong_FromUnsignedLongLong(v));
    Py_RETURN_NONE;
  });
}

// One object's version for `_versions_stamp`: a type's version tag (which the interpreter replaces
// at every change of the type or of one of its bases, never handing out one tag twice), an exact
// dict's version (changed at every change of the dict, on interpreters that keep one); false for
// any other object, for a type that holds no valid tag yet and where the interpreter keeps none.
bool object_version(PyObject* o, uint64_t& v) {
  if (PyType_Check(o)) {
    const auto* t = reinterpret_cast<PyTypeObject*>(o);
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || t->tp_version_tag == 0) return false;
    v = t->tp_version_tag;
    return true;
  }
  return PyDict_CheckExact(o) && dict_version(o, v);
}

// _versions_stamp(*objs): (the objects' versions as bytes, *objs) for types and exact dicts whose
// versions the interpreter keeps, None when one of them has none. The stamp holds the objects, so
// that none of them is freed and another made at its address while the stamp is kept.
PyObject* versions_stamp_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  try {
    const size_t count = static_cast<size_t>(nargs);
    std::vector<uint64_t> versions(count);
    for (Py_ssize_t i = 0; i < nargs; ++i)
      if (!object_version(args[i], versions[size_t(i)])) Py_RETURN_NONE;
    py::tuple stamp(nargs + 1);
    stamp[0] = py::bytes(reinterpret_cast<const char*>(versions.data()), versions.size() * sizeof(uint64_t));
    for (Py_ssize_t i = 0; i < nargs; ++i) stamp[size_t(i + 1)] = py::reinterpret_borrow<py::object>(args[i]);
    return stamp.release().ptr();
  } catch (...) { return fast_call_failed(); }
  return nullptr;
}

// _same_versions(stamp, *objs): whether `stamp` (of `_versions_stamp`) was made of these very
// objects, in this order, and none of them has changed since (each holds the version kept then).
PyObject* same_versions_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "_same_versions() takes a stamp and the objects it was made of");
    return nullptr;
  }
  PyObject* stamp = args[0];
  const Py_ssize_t n = nargs - 1;
  if (!PyTuple_CheckExact(stamp) || PyTuple_GET_SIZE(stamp) != n + 1) Py_RETURN_FALSE;
  PyObject* kept = PyTuple_GET_ITEM(stamp, 0);
  if (!PyBytes_CheckExact(kept) || PyBytes_GET_SIZE(kept) != Py_ssize_t(size_t(n) * sizeof(uint64_t))) Py_RETURN_FALSE;
  const char* bytes = PyBytes_AS_STRING(kept);
  for (Py_ssize_t i = 0; i < n; ++i) {
    uint64_t v = 0, was = 0;
    if (PyTuple_GET_ITEM(stamp, i + 1) != args[i + 1] || !object_version(args[i + 1], v)) Py_RETURN_FALSE;
    std::memcpy(&was, bytes + size_t(i) * sizeof(uint64_t), sizeof(uint64_t));
    if (v != was) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

}  // namespace

void init_quantum(py::module_& /*m*/, py::module_& tv, py::module_& ad) {
  ad.def("apply_1q_gate_forward", [](const Tensor& t, const Tensor& gate, py::handle obj_qubit, py::handle ctrls) {
    const int64_t target = one_wire(obj_qubit, "obj_qubit");
    const auto controls = wires_arg(ctrls, "ctrls");
    return without_gil_if(work_of(t), [&] { return gate1q_forward(t, gate, target, controls); });
  });
  def_rotation(ad, "bs_1p_rx_forward", 'x');
  def_rotation(ad, "bs_1p_ry_forward", 'y');
  def_rotation(ad, "bs_1p_rz_forward", 'z');
  def_fused_rotation(ad, "bs_1p_fused_crx_forward", 'x');
  def_fused_rotation(ad, "bs_1p_fused_cry_forward", 'y');
  def_fused_rotation(ad, "bs_1p_fused_linear_crz_forward", 'z');
  ad.def("cnot_forward", [](const Tensor& t, py::handle obj_qubit, py::handle ctrls) {
    const std::vector<int64_t> target{one_wire(obj_qubit, "obj_qubit")};
    const std::vector<std::vector<int64_t>> controls{wires_arg(ctrls, "ctrls")};
    return without_gil_if(work_of(t), [&] { return cnots_forward(t, target, controls, "cnot_forward"); });
  });
  ad.def("bs_fused_cnot_forward", [](const Tensor& t, py::handle obj_qubits, py::handle ctrls) {
    const auto targets = wires_arg(obj_qubits, "obj_qubits");
    const auto controls = pair_controls(targets, wires_arg(ctrls, "ctrls"), "bs_fused_cnot_forward");
    return without_gil_if(work_of(t) * int64_t(targets.size()),
                          [&] { return cnots_forward(t, targets, controls, "bs_fused_cnot_forward"); });
  });
  ad.def("expval_pauli", [](const Tensor& state, py::handle letters, py::handle wires, double coefficient) {
    const auto l = letters_arg(letters);
    const auto w = wires_arg(wires, "wires");
    return without_gil_if(work_of(state), [&] { return expval_pauli(state, l, w, coefficient); });
  });
  ad.def(
      "expval_pauli_sums",
      [](const Tensor& state, py::handle letters, py::handle wires, const std::vector<double>& coefficients,
         const std::vector<int64_t>& outputs, int64_t n_out) {
        const auto l = letter_lists_arg(letters);
        const auto w = wire_lists_arg(wires);
        return without_gil_if(work_of(state) * int64_t(l.size()),
                              [&] { return expval_pauli_sums(state, l, w, coefficients, outputs, n_out); });
      },
      py::arg("state"), py::arg("letters"), py::arg("wires"), py::arg("coefficients"), py::arg("outputs"),
      py::arg("n_out"));
  py::class_<PauliSums>(tv, "_PauliSums")
      .def_property_readonly("n_qubits", &PauliSums::n_qubits)
      .def_property_readonly("n_out", &PauliSums::n_out)
      .def("__len__", &PauliSums::size);
  tv.def(
      "_pauli_sums",
      [](int64_t n_qubits, py::handle letters, py::handle wires, std::vector<double> coefficients,
         std::vector<int64_t> outputs, int64_t n_out) {
        return pauli_sums(n_qubits, letter_lists_arg(letters), wire_lists_arg(wires), std::move(coefficients),
                          std::move(outputs), n_out);
      },
      py::arg("n_qubits"), py::arg("letters"), py::arg("wires"), py::arg("coefficients"), py::arg("outputs"),
      py::arg("n_out"));
  ad.def(
      "expval_pauli_sums",
      [](const Tensor& state, const PauliSums& sums) {
        return without_gil_if(work_of(state) * sums.size(), [&] { return expval_pauli_sums(state, sums); });
      },
      py::arg("state"), py::arg("sums"));
  tv.def(
      "_pauli_weighted_sum",
      [](const Tensor& state, py::handle letters, py::handle wires, const std::vector<double>& coefficients,
         const std::vector<int64_t>& outputs, const Tensor& weights) {
        const auto l = letter_lists_arg(letters);
        const auto w = wire_lists_arg(wires);
        return without_gil_if(work_of(state) * int64_t(l.size()),
                              [&] { return pauli_weighted_sum(state, l, w, coefficients, outputs, weights); });
      },
      py::arg("state"), py::arg("letters"), py::arg("wires"), py::arg("coefficients"), py::arg("outputs"),
      py::arg("weights"));
  ad.def("copy_to_device",
         without_gil([](const Tensor& t, int64_t device) { return copy_to_device_recorded(t, device); }));
  // ops of the sweep: (matrix, diag, wires, controls, dagger, deriv(s), column(s))
  auto adjoint_ops = [](py::handle ops) {
    std::vector<AdjointOp> o;
    for (auto v : py::reinterpret_borrow<py::sequence>(ops)) {
      auto t = py::reinterpret_borrow<py::sequence>(v);
      if (py::len(t) != 7)
        throw ValueError("adjoint_jacobian: an op is (matrix, diag, wires, controls, dagger, deriv, column)");
      AdjointOp op;
      op.matrix = py::cast<Tensor>(t[0]);
      op.diag = py::cast<bool>(t[1]);
      op.wires = wires_arg(t[2], "wires");
      op.controls = wires_arg(t[3], "controls");
      op.dagger = py::cast<bool>(t[4]);
      // one derivative and its column, or a list of each (a gate of several parameters)
      if (py::isinstance<py::list>(t[5]) || py::isinstance<py::tuple>(t[5])) {
        for (auto d : py::reinterpret_borrow<py::sequence>(t[5])) op.derivs.push_back(py::cast<Tensor>(d));
        for (auto c : py::reinterpret_borrow<py::sequence>(t[6])) op.columns.push_back(py::cast<int64_t>(c));
      } else if (!t[5].is_none()) {
        op.derivs.push_back(py::cast<Tensor>(t[5]));
        op.columns.push_back(py::cast<int64_t>(t[6]));
      } else if (py::cast<int64_t>(t[6]) >= 0) {
        throw ValueError("adjoint_jacobian: an op without derivative fills no column (column must be -1)");
      }
      o.push_back(std::move(op));
    }
    return o;
  };
  // The ops of a sweep or replay: a tape's own entries, or a sequence of op tuples parsed into
  // `parsed`. A tape is read in place only by a call that keeps the GIL (`work` below the threshold);
  // one that releases it works on a copy, since another thread may append to the tape meanwhile.
  auto sweep_ops = [adjoint_ops](py::handle ops, std::vector<AdjointOp>& parsed, int64_t state_work,
                                 int64_t extra) -> const std::vector<AdjointOp>& {
    if (py::isinstance<AdjointTape>(ops)) {
      const std::vector<AdjointOp>& own = py::cast<const AdjointTape&>(ops).ops();
      if (state_work * int64_t(own.size() + size_t(extra)) < kNoGilWork) return own;
      parsed = own;
      return parsed;
    }
    parsed = adjoint_ops(ops);
    return parsed;
  };
  tv.def(
      "adjoint_jacobian",
      [sweep_ops](const Tensor& state, py::handle bras, py::handle ops, int64_t n_cols, bool in_place) {
        std::vector<Tensor> b;
        for (auto v : py::reinterpret_borrow<py::sequence>(bras)) b.push_back(py::cast<Tensor>(v));
        std::vector<AdjointOp> parsed;
        const std::vector<AdjointOp>& o = sweep_ops(ops, parsed, work_of(state), int64_t(b.size()));
        return without_gil_if(work_of(state) * int64_t(o.size() + b.size()),
                              [&] { return adjoint_jacobian(state, b, o, n_cols, in_place); });
      },
      py::arg("state"), py::arg("bras"), py::arg("ops"), py::arg("n_cols"), py::arg("in_place") = false);
  tv.def(
      "_adjoint_replay_",
      [sweep_ops](const Tensor& state, py::handle ops) {
        std::vector<AdjointOp> parsed;
        const std::vector<AdjointOp>& o = sweep_ops(ops, parsed, work_of(state), 0);
        without_gil_if(work_of(state) * int64_t(o.size()), [&] { adjoint_replay_(state, o); });
        return state;
      },
      py::arg("state"), py::arg("ops"));
  // The gates of an adjoint layer's record-only run as the replay and the sweep read them, one entry
  // appended per recorded gate (ops/quantum/adjoint_tape.h); `adjoint_jacobian` and
  // `_adjoint_replay_` take the tape in place of a list of op tuples.
  py::class_<AdjointTape, std::shared_ptr<AdjointTape>>(tv, "_AdjointTape")
      .def(py::init<>())
      // pickled (and so copied by `copy.deepcopy`, as a machine or a plan holding it is) as its
      // entries in the sweep's tuple form
      .def(py::pickle(
          [](const AdjointTape& t) {
            py::list ops;
            std::vector<AdjointOp> built;
            for (const AdjointOp& op : with_matrices(t.ops(), built))
              ops.append(py::make_tuple(op.matrix, op.diag, op.wires, op.controls, op.dagger, op.derivs, op.columns));
            return py::make_tuple(t.columns(), ops);
          },
          [adjoint_ops](const py::tuple& state) {
            if (py::len(state) != 2) throw ValueError("_AdjointTape: the state is (columns, entries)");
            return std::make_shared<AdjointTape>(adjoint_ops(state[1]), py::cast<int64_t>(state[0]));
          }))
      .def("__reduce_ex__", &reduce_by_state)
      .def("rotation", &AdjointTape::rotation, py::arg("angles"), py::arg("kind"), py::arg("wire"), py::arg("dagger"),
           py::arg("column"))
      .def(
          "fixed",
          [](AdjointTape& t, const Tensor& op, bool diag, py::handle wires, py::handle controls, bool dagger) {
            t.fixed(op, diag, wires_arg(wires, "wires"), wires_arg(controls, "controls"), dagger);
          },
          py::arg("op"), py::arg("diag"), py::arg("wires"), py::arg("controls"), py::arg("dagger"))
      // The form of a one-target rotation's angles the tape takes, read in one call: -1 unless the
      // state is a complex CPU tensor [batch] + [2] * num_wires and the angles a CPU tensor [rows, 1]
      // of its real precision with rows 1 or batch; else rows * 16 plus the flags 1 (complex128), 4
      // (the state requires grad), 8 (the angles require grad).
      .def_static("angles_form", static_cast<int64_t (*)(const Tensor&, int64_t, const Tensor&)>(&angles_form),
                  py::arg("state"), py::arg("num_wires"), py::arg("angles"))
      // entries of the gates of a form of their own (each returns the record's copy of the angles)
      .def(
          "pauli",
          [](AdjointTape& t, const Tensor& angles, const std::string& word, py::handle wires, bool dagger,
             int64_t column) { return t.pauli(angles, word, wires_arg(wires, "wires"), dagger, column); },
          py::arg("angles"), py::arg("word"), py::arg("wires"), py::arg("dagger"), py::arg("column"))
      .def(
          "pair",
          [](AdjointTape& t, const Tensor& angles, py::handle wires, int64_t a, int64_t b, double g_re, double g_im,
             bool dagger, int64_t column) {
            return t.pair(angles, wires_arg(wires, "wires"), a, b, c128(g_re, g_im), dagger, column);
          },
          py::arg("angles"), py::arg("wires"), py::arg("a"), py::arg("b"), py::arg("g_re"), py::arg("g_im"),
          py::arg("dagger"), py::arg("column"))
      .def("controlled_rotation", &AdjointTape::controlled_rotation, py::arg("angles"), py::arg("kind"),
           py::arg("control"), py::arg("target"), py::arg("dagger"), py::arg("column"))
      .def("angle_gate", &AdjointTape::angle_gate, py::arg("angles"), py::arg("kind"), py::arg("target"),
           py::arg("dagger"), py::arg("first_column"))
      .def_property_readonly("columns", &AdjointTape::columns)
      .def("__len__", &AdjointTape::size);
  // The recorder of an adjoint machine's record-only run (made by the machine when the run begins,
  // dropped when it ends): its tape and the machine's wire count and precision; `_record_rotation`
  // and `_record_fixed` append its entries.
  py::class_<AdjointRecorder>(tv, "_AdjointRecorder")
      .def(py::init([](std::shared_ptr<AdjointTape> tape, int64_t num_wires, bool dbl) {
             if (!tape) throw TypeError("_AdjointRecorder: the tape must be an _AdjointTape");
             if (num_wires < 1) throw ValueError("_AdjointRecorder: num_wires must be at least 1");
             return AdjointRecorder{std::move(tape), num_wires, dbl};
           }),
           py::arg("tape"), py::arg("num_wires"), py::arg("double"))
      .def_readonly("tape", &AdjointRecorder::tape)
      // the angles' copy kept at `index` by a call without a history
      .def(
          "_copy",
          [](const AdjointRecorder& r, int64_t index) {
            if (index < 0 || index >= int64_t(r.copies.size()))
              throw ValueError("_AdjointRecorder._copy: no copy kept at " + std::to_string(index));
            return r.copies[size_t(index)];
          },
          py::arg("index"))
      .def_readonly("num_wires", &AdjointRecorder::num_wires)
      .def_readonly("double", &AdjointRecorder::dbl);
  // entries: (uses [(last column, width), ...], summed, shape, dtype) per registered tensor, or
  // (uses, is_input, tensor) with the shape and dtype the tensor's own, summed over the batch unless
  // it is an input or a [rows, k] tensor of the batch's rows (a weight broadcast to the batch); None
  // when an entry is not of the form the core takes (the caller computes those itself)
  tv.def(
      "_adjoint_column_grads",
      [](const Tensor& per_sample, py::handle entries) -> py::object {
        std::optional<std::vector<ColumnGrad>> e = column_grad_entries(
            entries, per_sample->shape.empty() ? 0 : per_sample->shape[0]);
        if (!e) return py::none();
        std::optional<std::vector<Tensor>> g = adjoint_column_grads(per_sample, *e);
        if (!g) return py::none();
        return tensor_list(std::move(*g));
      },
      py::arg("per_sample"), py::arg("entries"));
  // The vector-Jacobian product of an adjoint layer (adjoint_tape.h): the bra of the Pauli words
  // weighted by the output gradient, the sweep and the registered tensors' gradients in one call,
  // without the interpreter lock above the threshold. Returns (per-sample gradients [B, 1, n_cols],
  // the gradients of `entries` or None when an entry is not of the form the core takes).
  tv.def(
      "_adjoint_vjp",
      [sweep_ops](const Tensor& state, py::handle letters, py::handle wires, const std::vector<double>& coefficients,
                  const std::vector<int64_t>& outputs, const Tensor& weights, py::handle ops, int64_t n_cols,
                  py::handle entries) {
        check_defined(state, "_adjoint_vjp");
        const auto l = letter_lists_arg(letters);
        const auto w = wire_lists_arg(wires);
        const std::optional<std::vector<ColumnGrad>> e = column_grad_entries(
            entries, state->shape.empty() ? 0 : state->shape[0]);
        std::vector<AdjointOp> parsed;
        const std::vector<AdjointOp>& o = sweep_ops(ops, parsed, work_of(state), int64_t(l.size()) + 2);
        AdjointVjp r = without_gil_if(work_of(state) * int64_t(o.size() + l.size() + 2), [&] {
          return adjoint_vjp(state, l, w, coefficients, outputs, weights, o, n_cols, e ? &*e : nullptr);
        });
        py::object grads = r.grads ? tensor_list(std::move(*r.grads)) : py::object(py::none());
        return py::make_tuple(std::move(r.per_sample), grads);
      },
      py::arg("state"), py::arg("letters"), py::arg("wires"), py::arg("coefficients"), py::arg("outputs"),
      py::arg("weights"), py::arg("ops"), py::arg("n_cols"), py::arg("entries"));
  // The same of the measurement's prepared Pauli sums (`_pauli_sums`) for the four term lists.
  tv.def(
      "_adjoint_vjp",
      [sweep_ops](const Tensor& state, const PauliSums& sums, const Tensor& weights, py::handle ops, int64_t n_cols,
                  py::handle entries) {
        check_defined(state, "_adjoint_vjp");
        const std::optional<std::vector<ColumnGrad>> e = column_grad_entries(
            entries, state->shape.empty() ? 0 : state->shape[0]);
        std::vector<AdjointOp> parsed;
        const std::vector<AdjointOp>& o = sweep_ops(ops, parsed, work_of(state), sums.size() + 2);
        AdjointVjp r = without_gil_if(work_of(state) * int64_t(o.size() + sums.size() + 2),
                                      [&] { return adjoint_vjp(state, sums, weights, o, n_cols, e ? &*e : nullptr); });
        py::object grads = r.grads ? tensor_list(std::move(*r.grads)) : py::object(py::none());
        return py::make_tuple(std::move(r.per_sample), grads);
      },
      py::arg("state"), py::arg("sums"), py::arg("weights"), py::arg("ops"), py::arg("n_cols"), py::arg("entries"));
  def_apply(tv, "qapply", &qapply, "matrix");
  def_apply(tv, "qapply_diag", &qapply_diag, "diag");
  def_apply(tv, "qapply_", &qapply_inplace, "matrix", true);
  def_apply(tv, "qapply_diag_", &qapply_diag_inplace, "diag", true);
  // One rotation ('x', 'y', 'z', 'p') on `target` under `controls`, the angle(s) negated when
  // daggered; in place when asked and nothing records (the state itself is returned then).
  tv.def(
      "_rotation",
      [](const Tensor& state, const Tensor& angles, char kind, int64_t target, py::handle controls, bool dagger,
         bool inplace) {
        const std::vector<std::vector<int64_t>> c{wires_arg(controls, "controls")};
        return without_gil_if(work_of(state), [&] {
          return rotations_forward(state, angles, kind, {target}, c, "rotation", dagger, inplace);
        });
      },
      py::arg("state"), py::arg("angles"), py::arg("kind"), py::arg("target"), py::arg("controls"),
      py::arg("dagger") = false, py::arg("inplace") = false);
  // The gates applied from their forms (quantum_ops.h): a Pauli-word rotation, a rotation of two
  // basis states, a one-target gate of several angles; in place when asked and nothing records.
  tv.def(
      "_pauli_rotation",
      [](const Tensor& state, const Tensor& angles, const std::string& word, py::handle wires, bool dagger,
         bool inplace) {
        const auto w = wires_arg(wires, "wires");
        return without_gil_if(work_of(state), [&] { return pauli_rotation(state, angles, word, w, dagger, inplace); });
      },
      py::arg("state"), py::arg("angles"), py::arg("word"), py::arg("wires"), py::arg("dagger") = false,
      py::arg("inplace") = false);
  tv.def(
      "_pair_rotation",
      [](const Tensor& state, const Tensor& angles, py::handle wires, int64_t a, int64_t b, double g_re, double g_im,
         bool dagger, bool inplace) {
        const auto w = wires_arg(wires, "wires");
        return without_gil_if(work_of(state),
                              [&] { return pair_rotation(state, angles, w, a, b, c128(g_re, g_im), dagger, inplace); });
      },
      py::arg("state"), py::arg("angles"), py::arg("wires"), py::arg("a"), py::arg("b"), py::arg("g_re"),
      py::arg("g_im"), py::arg("dagger") = false, py::arg("inplace") = false);
  tv.def(
      "_angle_gate",
      [](const Tensor& state, const Tensor& angles, char kind, int64_t target, py::handle controls, bool dagger,
         bool inplace) {
        const auto c = wires_arg(controls, "controls");
        return without_gil_if(work_of(state),
                              [&] { return angle_gate(state, angles, kind, target, c, dagger, inplace); });
      },
      py::arg("state"), py::arg("angles"), py::arg("kind"), py::arg("target"), py::arg("controls"),
      py::arg("dagger") = false, py::arg("inplace") = false);
  // `batch` rows of the all-zero basis state of `num_wires` qubits, [batch] + [2] * num_wires
  tv.def(
      "_zero_states",
      [](int64_t batch, int64_t num_wires, bool dbl) {
        // the amplitudes, counted without overflow (the core refuses a bad count itself)
        const int64_t work = batch <= 0 || num_wires < 0                           ? 0
                             : num_wires < 62 && batch <= (INT64_MAX >> num_wires) ? batch << num_wires
                                                                                   : INT64_MAX;
        return without_gil_if(
            copy_work(work), [&] { return zero_states(batch, num_wires, dbl ? DType::Complex128 : DType::Complex64); });
      },
      py::arg("batch"), py::arg("num_wires"), py::arg("double"));
  tv.def("_rotation_matrix", &rotation_matrix, py::arg("angles"), py::arg("kind"), py::arg("n_controls") = 0);
  tv.def("_rotation_sweep_operator", &rotation_sweep_operator, py::arg("angles"), py::arg("kind"),
         py::arg("dagger") = false);
  // What the direct road of a built-in gate needs to know of a machine's state (and of the angles
  // of a parametric gate, or None): -1 when the road does not apply (not a CPU state of
  // `num_wires` qubits, angles of another precision or of a row count that is neither 1 nor the
  // batch's), else the flags 1 (complex128), 2 (the state is the only holder of its memory, which
  // is contiguous and the core's own; `extra` holders of the tensor object are the caller's),
  // 4 (the state requires grad), 8 (the angles require grad). A gate of `per` > 1 angles a row takes
  // them as [per] (one row) or [rows, per]; one angle a row as [], [rows] or [rows, 1].
  tv.def(
      "_direct_info",
      [](py::handle sh, int64_t num_wires, py::handle ph, int64_t extra, int64_t per) -> int {
        auto t = py::cast<Tensor>(sh);
        if (t->undefined || !is_complex(t->dtype) || t->device != DEV_CPU || t->dim() != num_wires + 1) return -1;
        for (int64_t d = 1; d < t->dim(); ++d)
          if (t->shape[size_t(d)] != 2) return -1;
        const bool dbl = t->dtype == DType::Complex128;
        int flags = dbl ? 1 : 0;
        if (t.use_count() <= 1 + extra && t->storage.use_count() == 1 && !t->view && !t->conj && t->is_contiguous() &&
            is_block_owner(t->storage->owner))
          flags |= 2;
        if (t->requires_grad) flags |= 4;
        if (!ph.is_none()) {
          auto p = py::cast<Tensor>(ph);
          if (p->undefined || p->dtype != (dbl ? DType::Float64 : DType::Float32) || p->device != DEV_CPU) return -1;
          int64_t rows = 1;
          if (per > 1) {
            if (p->dim() == 2 && p->shape[1] == per) rows = p->shape[0];
            else if (p->dim() != 1 || p->shape[0] != per) return -1;
          } else if (p->dim() == 1) {
            rows = p->shape[0];
          } else if (p->dim() == 2 && p->shape[1] == 1) {
            rows = p->shape[0];
          } else if (p->dim() != 0) {
            return -1;
          }
          if (rows != 1 && rows != t->shape[0]) return -1;
          if (p->requires_grad) flags |= 8;
        }
        return flags;
      },
      py::arg("state"), py::arg("num_wires"), py::arg("params"), py::arg("extra") = 1, py::arg("per") = 1);
  // A run of one-target gates applied as one op (quantum_ops.h): the deferred gates of a machine.
  py::class_<GateSegment, std::shared_ptr<GateSegment>>(tv, "_GateSegment")
      .def(py::init(
               without_gil([](const Tensor& state, bool copy) { return std::make_shared<GateSegment>(state, copy); })),
           py::arg("state"), py::arg("copy") = true)
      .def(
          "rotation",
          [](GateSegment& s, const Tensor& angles, char kind, int64_t target, py::handle controls, bool dagger) {
            s.add_rotation(angles, kind, target, wires_arg(controls, "controls"), dagger);
          },
          py::arg("angles"), py::arg("kind"), py::arg("target"), py::arg("controls"), py::arg("dagger"))
      .def(
          "fixed",
          [](GateSegment& s, const Tensor& op, bool diag, int64_t target, py::handle controls, bool dagger) {
            s.add_fixed(op, diag, target, wires_arg(controls, "controls"), dagger);
          },
          py::arg("op"), py::arg("diag"), py::arg("target"), py::arg("controls"), py::arg("dagger"))
      .def(
          "pauli",
          [](GateSegment& s, const Tensor& angles, const std::string& word, py::handle wires, bool dagger) {
            s.add_pauli(angles, word, wires_arg(wires, "wires"), dagger);
          },
          py::arg("angles"), py::arg("word"), py::arg("wires"), py::arg("dagger"))
      .def(
          "pair",
          [](GateSegment& s, const Tensor& angles, py::handle wires, int64_t a, int64_t b, double g_re, double g_im,
             bool dagger) { s.add_pair(angles, wires_arg(wires, "wires"), a, b, c128(g_re, g_im), dagger); },
          py::arg("angles"), py::arg("wires"), py::arg("a"), py::arg("b"), py::arg("g_re"), py::arg("g_im"),
          py::arg("dagger"))
      .def(
          "angles",
          [](GateSegment& s, const Tensor& angles, char kind, int64_t target, py::handle controls, bool dagger) {
            s.add_angles(angles, kind, target, wires_arg(controls, "controls"), dagger);
          },
          py::arg("angles"), py::arg("kind"), py::arg("target"), py::arg("controls"), py::arg("dagger"))
      .def(
          "fixed_pair",
          [](GateSegment& s, const Tensor& op, py::handle wires, py::handle controls, bool dagger) {
            s.add_fixed_pair(op, wires_arg(wires, "wires"), wires_arg(controls, "controls"), dagger);
          },
          py::arg("op"), py::arg("wires"), py::arg("controls"), py::arg("dagger"))
      // the segment itself is held by the call (the Python object may go in another thread meanwhile)
      .def("run",
           [](std::shared_ptr<GateSegment> s) {
             if (!s) throw TypeError("_GateSegment.run: no segment");
             return without_gil_if(s->work(), [&] { return s->run(); });
           })
      .def_static("whole_row_wires", &GateSegment::whole_row_wires)
      .def_static("tile_form_wires", &GateSegment::tile_form_wires)
      .def("__len__", &GateSegment::size)
      .def("crossed", &GateSegment::crossed);
  // the record road's plain C functions (each def outlives the module: a static)
  static PyMethodDef tape_defs[] = {
      {"_dict_version", fast_call(dict_version_call), METH_FASTCALL,
       "_dict_version(*dicts): the latest version of the dicts' contents (new at every change of any of them), "
       "-1 where none is kept"},
      {"_tape_angles_form", fast_call(tape_angles_form_call), METH_FASTCALL,
       "_tape_angles_form(state, num_wires, angles): _AdjointTape.angles_form as a plain C function"},
      {"_record_rotation", fast_call(record_rotation_call), METH_FASTCALL,
       "_record_rotation(recorder, state, angles, kind, wire, dagger, column, wrapper, history, name, wires, "
       "params): the recorder's tape entry and op record of a one-target rotation; the record's copy of the angles"},
      {"_record_fixed", fast_call(record_fixed_call), METH_FASTCALL,
       "_record_fixed(recorder, state, op, diag, wires, controls, dagger, history, name, given): the recorder's "
       "tape entry and op record of a fixed gate"},
      {"_record_pauli", fast_call(record_pauli_call), METH_FASTCALL,
       "_record_pauli(recorder, state, angles, word, wires, dagger, column, wrapper, history, name, given, params): "
       "the recorder's tape entry and op record of a Pauli-word rotation; the record's copy of the angles"},
      {"_record_pair", fast_call(record_pair_call), METH_FASTCALL,
       "_record_pair(recorder, state, angles, wires, a, b, g_re, g_im, dagger, column, wrapper, history, name, "
       "given, params): the recorder's tape entry and op record of a rotation of two basis states"},
      {"_record_controlled_rotation", fast_call(record_controlled_call), METH_FASTCALL,
       "_record_controlled_rotation(recorder, state, angles, kind, control, target, dagger, column, wrapper, "
       "history, name, given, params): the recorder's tape entry and op record of a controlled rotation"},
      {"_record_angle_gate", fast_call(record_angle_gate_call), METH_FASTCALL,
       "_record_angle_gate(recorder, state, angles, kind, target, dagger, first_column, wrapper, history, name, "
       "given, params): the recorder's tape entry and op record of U2 or U3"},
      {"_register_angles", fast_call(register_angles_call), METH_FASTCALL,
       "_register_angles(fields, ready, params, k, trained, weight, *dicts): the registry entry and column counts "
       "of a recorded gate's angles registered as themselves; their first trained column or -1, None when left "
       "to the caller"},
      {"_adjoint_node", fast_call(adjoint_node_call), METH_FASTCALL,
       "_adjoint_node(values, wrapper, state, letters, wires, coefficients, outputs, sweep, n_cols, y), or "
       "_adjoint_node(values, wrapper, state, sums, sweep, n_cols, y) of prepared Pauli sums: (inputs, wrapped "
       "output) of the adjoint layer's node recorded by the core, or None when its parts are not of the usual form"},
      {"_plan_fits", fast_call(plan_fits_call), METH_FASTCALL,
       "_plan_fits(state, num_wires, dbl, tape, records, n_cols, y, n_out): whether an adjoint run's plan may take "
       "the tape over as it is"},
      {"_run_tape", fast_call(run_tape_call), METH_FASTCALL,
       "_run_tape(num_wires, dbl): (a new _AdjointTape, an _AdjointRecorder over it)"},
      {"_adjoint_node_inputs", fast_call(adjoint_node_inputs_call), METH_FASTCALL,
       "_adjoint_node_inputs(values, wrapper): (inputs, entries, prepared, all core tensors) of the adjoint "
       "layer's node, from its registry's entries"},
  };
  for (PyMethodDef& def : tape_defs) add_fast_call(tv, def);
  // the measurement's record copies and its check of kept Pauli sums, once per measurement
  static PyMethodDef measure_defs[] = {
      {"_append_record_copies", fast_call(append_record_copies_call), METH_FASTCALL,
       "_append_record_copies(history, patterns): appends to `history` a new copy of each dict of `patterns`, "
       "its list, dict and tuple values copied one level down, and returns the list of the copies"},
      {"_plain_items_stamp", fast_call(plain_items_stamp_call), METH_FASTCALL,
       "_plain_items_stamp(obs): a number changed at every change of the exact dict obs, or None (another object, "
       "or an interpreter that keeps no dict versions)"},
      {"_same_plain_items", fast_call(same_plain_items_call), METH_FASTCALL,
       "_same_plain_items(a, b): whether the dicts (or lists of dicts) a and b hold the same keys in the same "
       "order, each value the other's or a number or text of its exact type equal to it"},
      {"_versions_stamp", fast_call(versions_stamp_call), METH_FASTCALL,
       "_versions_stamp(*objs): the versions of the types and exact dicts objs, with the objects, or None where "
       "one of them keeps no version"},
      {"_same_versions", fast_call(same_versions_call), METH_FASTCALL,
       "_same_versions(stamp, *objs): whether stamp was made of these objects and none has changed since"},
      {"_expval_sums", fast_call(expval_sums_call), METH_FASTCALL,
       "_expval_sums(wrapper, state, sums): expval_pauli_sums of prepared sums, in a new wrapper object"},
      {"_replay_expval_sums", fast_call(replay_expval_sums_call), METH_FASTCALL,
       "_replay_expval_sums(wrapper, state, num_wires, dbl, tape, sums): (replayed copy, values) of a taped run's "
       "measurement, each in a new wrapper object, or None when the state is not of the machine's and tape's form"},
  };
  for (PyMethodDef& def : measure_defs) add_fast_call(tv, def);
  // the cache of large freed blocks (core/block_cache.h): counters, release, switch
  tv.def("_block_cache_stats", []() {
    const BlockCacheStats s = block_cache_stats();
    py::dict d;
    d["enabled"] = s.enabled;
    d["hits"] = s.hits;
    d["misses"] = s.misses;
    d["cached_bytes"] = s.cached_bytes;
    d["cached_blocks"] = s.cached_blocks;
    d["limit_bytes"] = s.limit_bytes;
    return d;
  });
  tv.def("_block_cache_release", &block_cache_release);
  tv.def("_block_cache_set_enabled", &block_cache_set_enabled, py::arg("on"));
}

}  // namespace tavlo
