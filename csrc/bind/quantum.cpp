// Bindings of the gate-application kernel. No arithmetic here.
#include <algorithm>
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

void def_apply(py::module_& tv, const char* name, ApplyFn fn, const char* op_arg) {
  tv.def(
      name,
      [fn](const Tensor& state, const Tensor& op, py::handle wires, py::handle controls, bool dagger) {
        const auto w = wires_arg(wires, "wires"), c = wires_arg(controls, "controls");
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
int64_t angles_form(const Tensor& state, int64_t num_wires, const Tensor& angles) {
  const int64_t form = state_form(state, num_wires);
  if (form < 0 || !angles) return -1;
  const bool dbl = form & 1;
  if (angles->undefined || angles->dtype != (dbl ? DType::Float64 : DType::Float32) || angles->device != DEV_CPU ||
      angles->dim() != 2 || angles->shape[1] != 1)
    return -1;
  const int64_t rows = angles->shape[0];
  if (rows != 1 && rows != state->shape[0]) return -1;
  return rows * 16 + form + (angles->requires_grad ? 8 : 0);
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
  } catch (py::error_already_set& e) { e.restore(); } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

AdjointTape& tape_arg(PyObject* h, py::detail::make_caster<AdjointTape>& conv, const char* what) {
  if (!conv.load(h, false)) throw TypeError(std::string(what) + ": the tape must be an _AdjointTape");
  return py::detail::cast_op<AdjointTape&>(conv);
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

// _tape_fixed(tape, op, diag, wires, controls, dagger): `AdjointTape.fixed`.
PyObject* tape_fixed_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_tape_fixed", nargs, 6, "tape, op, diag, wires, controls, dagger", [&]() -> PyObject* {
    py::detail::make_caster<AdjointTape> ct;
    AdjointTape& tape = tape_arg(args[0], ct, "_tape_fixed()");
    py::detail::make_caster<Tensor> co;
    const Tensor& op = tensor_arg(args[1], co, "_tape_fixed(): the op");
    if (!PyBool_Check(args[2]) || !PyBool_Check(args[5]))
      throw TypeError("_tape_fixed(): diag and dagger must be bools");
    tape.fixed(op, args[2] == Py_True, fast_wires(args[3], "wires"), fast_wires(args[4], "controls"),
               args[5] == Py_True);
    Py_RETURN_NONE;
  });
}

// _tape_rotation(tape, angles, kind, wire, dagger, column, wrapper): `AdjointTape.rotation`, the copy of
// the angles it hands back wrapped in a new object of `wrapper` (the QTensor class).
PyObject* tape_rotation_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call(
      "_tape_rotation", nargs, 7, "tape, angles, kind, wire, dagger, column, wrapper", [&]() -> PyObject* {
        py::detail::make_caster<AdjointTape> ct;
        AdjointTape& tape = tape_arg(args[0], ct, "_tape_rotation()");
        py::detail::make_caster<Tensor> ca;
        const Tensor& angles = tensor_arg(args[1], ca, "_tape_rotation(): the angles");
        Py_ssize_t len = 0;
        const char* kind = PyUnicode_Check(args[2]) ? PyUnicode_AsUTF8AndSize(args[2], &len) : nullptr;
        if (!kind || len != 1) {
          PyErr_Clear();
          throw TypeError("_tape_rotation(): the kind must be one character");
        }
        if (!PyBool_Check(args[4])) throw TypeError("_tape_rotation(): dagger must be a bool");
        const int64_t wire = int_arg(args[3], "_tape_rotation(): wire");
        const int64_t column = int_arg(args[5], "_tape_rotation(): column");
        py::object copy = new_tensor_object(tape.rotation(angles, kind[0], wire, args[4] == Py_True, column));
        return wrap_in(args[6], copy).release().ptr();
      });
}

// The keys of the adjoint record road's dicts, interned as the Python literals of the same names are
// (a reader's lookup by a literal then finds the key by identity).
struct RecordKeys {
  PyObject *num_wires, *batch_size, *total_params, *total_train_params, *train_params_indices, *params_dict,
      *op_history, *value, *input_or_w, *params_num, *uses, *param, *input, *name, *wires, *params,
      *params_with_autograd, *use_dagger, *hyper_parameters;
};

const RecordKeys& record_keys() {
  static const RecordKeys k = [] {
    auto s = [](const char* text) {
      PyObject* o = PyUnicode_InternFromString(text);
      if (!o) throw py::error_already_set();
      return o;  // kept for the life of the process
    };
    return RecordKeys{s("num_wires"),
                      s("batch_size"),
                      s("total_params"),
                      s("total_train_params"),
                      s("train_params_indices"),
                      s("params_dict"),
                      s("op_history"),
                      s("value"),
                      s("input_or_w"),
                      s("params_num"),
                      s("uses"),
                      s("param"),
                      s("input"),
                      s("name"),
                      s("wires"),
                      s("params"),
                      s("params_with_autograd"),
                      s("use_dagger"),
                      s("hyper_parameters")};
  }();
  return k;
}

// An exact Python int of a dict read as an int64; false for a missing key or any other value.
bool dict_int(PyObject* d, PyObject* key, int64_t& out) {
  PyObject* v = PyDict_GetItemWithError(d, key);
  if (!v) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  if (!PyLong_CheckExact(v)) return false;
  const long long x = PyLong_AsLongLong(v);
  if (x == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = int64_t(x);
  return true;
}

// Whether `o` is an int equal to 0 (through the public API only: the core builds against every
// supported Python).
bool is_zero_int(PyObject* o) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow == 0 && v == 0;
}

PyObject* checked(PyObject* o) {
  if (!o) throw py::error_already_set();
  return o;
}

void set_item(PyObject* d, PyObject* key, PyObject* value) {  // steals `value`
  const py::object held = py::reinterpret_steal<py::object>(checked(value));
  if (PyDict_SetItem(d, key, held.ptr()) < 0) throw py::error_already_set();
}

// Appends the op record of a gate the record road took to `history` (a list): its name, its wires as
// given, its angles' copy and the angles as given (None for a fixed gate), its dagger, no
// hyper-parameters; the keys in the order of the full road's record.
void append_record(PyObject* history, PyObject* name, PyObject* wires, PyObject* copy, PyObject* params,
                   PyObject* dagger) {
  const RecordKeys& k = record_keys();
  const py::object rec = py::reinterpret_steal<py::object>(checked(PyDict_New()));
  if (PyDict_SetItem(rec.ptr(), k.name, name) < 0 || PyDict_SetItem(rec.ptr(), k.wires, wires) < 0 ||
      PyDict_SetItem(rec.ptr(), k.params, copy) < 0 || PyDict_SetItem(rec.ptr(), k.params_with_autograd, params) < 0 ||
      PyDict_SetItem(rec.ptr(), k.use_dagger, dagger) < 0)
    throw py::error_already_set();
  set_item(rec.ptr(), k.hyper_parameters, PyDict_New());
  if (PyList_Append(history, rec.ptr()) < 0) throw py::error_already_set();
}

// The body of `_tape_record_rotation` (below) on its parsed arguments: True (recorded), False or None
// (nothing done), as a new reference.
PyObject* record_rotation(PyObject* fields, AdjointTape& tape, const Tensor& state, const Tensor& angles,
                          PyObject* params, bool weight, bool dbl, char kind, int64_t wire, PyObject* dagger,
                          PyObject* name, PyObject* wires, PyObject* wrapper) {
  const RecordKeys& k = record_keys();
  int64_t num_wires = 0, batch = 0, total = 0, before = 0;
  if (!dict_int(fields, k.num_wires, num_wires)) Py_RETURN_NONE;
  const int64_t flags = angles_form(state, num_wires, angles);
  if (flags < 0 || bool(flags & 1) != dbl) Py_RETURN_FALSE;
  const bool trained = flags & 8;
  // the fields the registry reads and writes, each of the form the machine keeps
  if (!dict_int(fields, k.batch_size, batch) || !dict_int(fields, k.total_params, total) ||
      !dict_int(fields, k.total_train_params, before))
    Py_RETURN_NONE;
  if (!weight && batch > (flags >> 4)) Py_RETURN_NONE;  // registered as its broadcast
  PyObject* indices = PyDict_GetItemWithError(fields, k.train_params_indices);
  PyObject* registry = indices ? PyDict_GetItemWithError(fields, k.params_dict) : nullptr;
  PyObject* history = registry ? PyDict_GetItemWithError(fields, k.op_history) : nullptr;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!history || !PySet_CheckExact(indices) || !PyDict_CheckExact(registry) || !PyList_CheckExact(history))
    Py_RETURN_NONE;
  const py::object key = py::reinterpret_steal<py::object>(checked(PyLong_FromVoidPtr(params)));
  PyObject* entry = PyDict_GetItemWithError(registry, key.ptr());
  PyObject* uses = nullptr;  // the list of the entry of `params` registered before, if any
  if (entry) {
    if (!PyDict_CheckExact(entry)) Py_RETURN_NONE;
    PyObject* value = PyDict_GetItemWithError(entry, k.value);
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    if (value == params) {
      uses = PyDict_GetItemWithError(entry, k.uses);
      if (!uses && PyErr_Occurred()) throw py::error_already_set();
      if (!uses || !PyList_CheckExact(uses)) Py_RETURN_NONE;
    }
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  // the registry first: an angle that it counts as trained owns the column it was given
  if (trained) {
    const py::object column = py::reinterpret_steal<py::object>(checked(PyLong_FromLongLong(total)));
    if (PySet_Add(indices, column.ptr()) < 0) throw py::error_already_set();
  }
  const int64_t now_total = total + 1, now_train = before + (trained ? 1 : 0);
  set_item(fields, k.total_params, PyLong_FromLongLong(now_total));
  set_item(fields, k.total_train_params, PyLong_FromLongLong(now_train));
  const py::object use = py::reinterpret_steal<py::object>(
      checked(Py_BuildValue("(Li)", static_cast<long long>(now_train - 1), 1)));
  if (uses) {  // the same tensor given to another gate: its new column joins the ones it has
    set_item(entry, k.total_params, PyLong_FromLongLong(now_total - 1));
    set_item(entry, k.total_train_params, PyLong_FromLongLong(now_train - 1));
    if (PyList_Append(uses, use.ptr()) < 0) throw py::error_already_set();
  } else {
    const py::object e = py::reinterpret_steal<py::object>(checked(PyDict_New()));
    if (PyDict_SetItem(e.ptr(), k.value, params) < 0) throw py::error_already_set();
    set_item(e.ptr(), k.total_params, PyLong_FromLongLong(now_total - 1));
    set_item(e.ptr(), k.total_train_params, PyLong_FromLongLong(now_train - 1));
    if (PyDict_SetItem(e.ptr(), k.input_or_w, weight ? k.param : k.input) < 0) throw py::error_already_set();
    set_item(e.ptr(), k.params_num, PyLong_FromLong(1));
    PyObject* first = checked(PyList_New(1));
    PyList_SET_ITEM(first, 0, use.inc_ref().ptr());  // the list takes the reference
    set_item(e.ptr(), k.uses, first);
    if (PyDict_SetItem(registry, key.ptr(), e.ptr()) < 0) throw py::error_already_set();
  }
  const py::object copy = new_tensor_object(
      tape.rotation(angles, kind, wire, dagger == Py_True, trained ? before : -1));
  const py::object wrapped = wrap_in(wrapper, copy);
  // the record of the full road: the angles as given and a detached copy of them
  append_record(history, name, wires, wrapped.ptr(), params, dagger);
  Py_RETURN_TRUE;
}

// _tape_record_rotation(fields, tape, state, angles, params, weight, double, kind, wire, dagger, name,
// wires, wrapper): the adjoint record road's usual rotation in one call, as brelvic's
// `_record_adjoint_gate` makes it (its Python form is the reference): `fields` the native machine's
// dict, `angles` the core tensor of `params` (the tensor the gate was given; `weight` whether it is a
// Parameter), `double` whether the machine is of complex128. The angles of a form the tape does not
// take, or of another precision than the machine's: False, nothing done. Angles registered as
// their broadcast to the batch (an input of fewer rows), or fields of another form than the machine
// keeps: None, nothing done (the Python form records the gate). Else the gate is recorded, as the
// Python form would: the angles' column numbered (and counted as trained when they require
// gradients), the registry's entry of `params` made or given another use, the tape's entry with the
// column, and the op record (the angles as given and the tape's copy of them, wrapped in a new
// `wrapper`) appended to the op history; returns True.
PyObject* tape_record_rotation_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_tape_record_rotation", nargs, 13,
                    "fields, tape, state, angles, params, weight, double, kind, wire, dagger, name, wires, wrapper",
                    [&]() -> PyObject* {
                      PyObject* fields = args[0];
                      PyObject* params = args[4];
                      if (!PyDict_CheckExact(fields)) throw TypeError("_tape_record_rotation(): fields must be a dict");
                      if (!PyBool_Check(args[5]) || !PyBool_Check(args[6]) || !PyBool_Check(args[9]))
                        throw TypeError("_tape_record_rotation(): weight, double and dagger must be bools");
                      Py_ssize_t len = 0;
                      const char* kind = PyUnicode_Check(args[7]) ? PyUnicode_AsUTF8AndSize(args[7], &len) : nullptr;
                      if (!kind || len != 1) {
                        PyErr_Clear();
                        throw TypeError("_tape_record_rotation(): the kind must be one character");
                      }
                      const int64_t wire = int_arg(args[8], "_tape_record_rotation(): wire");
                      py::detail::make_caster<AdjointTape> ct;
                      AdjointTape& tape = tape_arg(args[1], ct, "_tape_record_rotation()");
                      py::detail::make_caster<Tensor> cs, ca;
                      const Tensor& state = tensor_arg(args[2], cs, "_tape_record_rotation(): the state");
                      const Tensor& angles = tensor_arg(args[3], ca, "_tape_record_rotation(): the angles");
                      return record_rotation(fields, tape, state, angles, params, args[5] == Py_True,
                                             args[6] == Py_True, kind[0], wire, args[9], args[10], args[11], args[12]);
                    });
}

// The body of `_tape_record_fixed` (below) on its parsed arguments, as `record_rotation`'s.
PyObject* record_fixed(PyObject* fields, AdjointTape& tape, const Tensor& state, bool dbl, const Tensor& op, bool diag,
                       std::vector<int64_t> gate_wires, std::vector<int64_t> controls, PyObject* dagger, PyObject* name,
                       PyObject* wires) {
  const RecordKeys& k = record_keys();
  int64_t num_wires = 0;
  if (!dict_int(fields, k.num_wires, num_wires)) Py_RETURN_NONE;
  const int64_t flags = state_form(state, num_wires);
  if (flags < 0 || bool(flags & 1) != dbl) Py_RETURN_FALSE;
  PyObject* history = PyDict_GetItemWithError(fields, k.op_history);
  if (!history && PyErr_Occurred()) throw py::error_already_set();
  if (!history || !PyList_CheckExact(history)) Py_RETURN_NONE;
  tape.fixed(op, diag, std::move(gate_wires), std::move(controls), dagger == Py_True);
  append_record(history, name, wires, Py_None, Py_None, dagger);
  Py_RETURN_TRUE;
}

// _tape_record_fixed(fields, tape, state, double, op, diag, gate_wires, controls, dagger, name, wires):
// the adjoint record road's fixed gate in one call, as brelvic's `_record_adjoint_gate` makes it (its
// Python form is the reference): `op`, `diag`, `gate_wires` and `controls` the gate's operator as
// the gate road applies it. A state of a form the tape does not take or of another precision than
// the machine's (`double`: complex128): False, nothing done; fields of another form than the machine
// keeps: None, nothing done. Else the tape's entry and the op record; returns True.
PyObject* tape_record_fixed_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call(
      "_tape_record_fixed", nargs, 11,
      "fields, tape, state, double, op, diag, gate_wires, controls, dagger, name, wires", [&]() -> PyObject* {
        PyObject* fields = args[0];
        if (!PyDict_CheckExact(fields)) throw TypeError("_tape_record_fixed(): fields must be a dict");
        if (!PyBool_Check(args[3]) || !PyBool_Check(args[5]) || !PyBool_Check(args[8]))
          throw TypeError("_tape_record_fixed(): double, diag and dagger must be bools");
        py::detail::make_caster<AdjointTape> ct;
        AdjointTape& tape = tape_arg(args[1], ct, "_tape_record_fixed()");
        py::detail::make_caster<Tensor> cs, co;
        const Tensor& state = tensor_arg(args[2], cs, "_tape_record_fixed(): the state");
        const Tensor& op = tensor_arg(args[4], co, "_tape_record_fixed(): the op");
        std::vector<int64_t> wires = fast_wires(args[6], "wires"), controls = fast_wires(args[7], "controls");
        return record_fixed(fields, tape, state, args[3] == Py_True, op, args[5] == Py_True, std::move(wires),
                            std::move(controls), args[8], args[9], args[10]);
      });
}

// The objects the record road's one-call form (`_tape_record_usual`) compares with, given once by
// brelvic when it loads (`_tape_record_setup`) and kept for the life of the process: the machine's
// overrides (a thread-local object), the backend's state update the direct road was made for, the
// QTensor and Parameter classes, the two complex dtypes, brelvic's table gate -> (rotation kind,
// controls) and its cache of the fixed gates' operators (a dict, cleared in place, never rebound),
// and the in-place diagonal kernel that marks a diagonal operator there.
struct RecordRoad {
  PyObject *overrides = nullptr, *direct_apply = nullptr, *qtensor = nullptr, *parameter = nullptr, *kc64 = nullptr,
           *kc128 = nullptr, *rotations = nullptr, *fixed = nullptr, *diag_inplace = nullptr;
};

RecordRoad& record_road() {
  static RecordRoad r;
  return r;
}

PyObject* tape_record_setup_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_tape_record_setup", nargs, 9,
                    "overrides, direct_apply, qtensor, parameter, kcomplex64, kcomplex128, rotations, fixed, "
                    "diag_inplace",
                    [&]() -> PyObject* {
                      if (!PyType_Check(args[2]) || !PyType_Check(args[3]) || !PyDict_CheckExact(args[6]) ||
                          !PyDict_CheckExact(args[7]))
                        throw TypeError("_tape_record_setup(): the classes must be types and the tables dicts");
                      RecordRoad& r = record_road();
                      PyObject** slots[] = {&r.overrides, &r.direct_apply, &r.qtensor, &r.parameter,   &r.kc64,
                                            &r.kc128,     &r.rotations,    &r.fixed,   &r.diag_inplace};
                      for (size_t i = 0; i < 9; ++i) {
                        Py_INCREF(args[i]);  // kept for the life of the process, as the module keeps them
                        Py_XSETREF(*slots[i], args[i]);
                      }
                      Py_RETURN_NONE;
                    });
}

// fields[key] as a borrowed reference, nullptr when missing (an error raised by the lookup is thrown);
// the key interned once, as the Python literal of the same name is
PyObject* field(PyObject* fields, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(fields, key);
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

PyObject* interned(const char* text) {
  PyObject* o = PyUnicode_InternFromString(text);
  if (!o) throw py::error_already_set();
  return o;  // kept for the life of the process
}

// Whether obj.name is the int 0 (the overrides' counters when no context manager is active).
bool zero_attr(PyObject* obj, PyObject* name) {
  const py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttr(obj, name));
  if (!v) throw py::error_already_set();
  return is_zero_int(v.ptr());
}

// The core tensor that obj.data holds, or nullptr for any other value; `keep` holds the attribute.
const Tensor* data_tensor(PyObject* obj, py::object& keep) {
  static PyObject* const data_name = PyUnicode_InternFromString("data");
  keep = py::reinterpret_steal<py::object>(PyObject_GetAttr(obj, data_name));
  if (!keep) throw py::error_already_set();
  return held_tensor(keep);
}

// _tape_record_usual(fields, backend, name, wires, ws, params, dagger): brelvic's `_record_adjoint_gate`
// in one call for its usual cases (a one-target rotation, a fixed gate whose operator the direct road
// keeps), with the same result: `fields` the native machine's dict, `backend` the backend now,
// `wires` the gate's wires as given and `ws` the caller's checked tuple of them, `dagger` a bool.
// True (recorded) or False as that function answers; None, nothing done, for every other case or
// form of the fields (no setup, the machine not in its record-only run, a switch set, another
// state, dtype, backend or gate form, the tape not made yet, an operator not kept yet), which the
// function then takes from the start. record_usual is its body, on the seven arguments in that order,
// shared with `_gate_call_record`.
PyObject* record_usual(PyObject* const* args) {
  static PyObject* const adjoint_text = interned("adjoint");
  static PyObject* const not_just_define = interned("not_just_define");
  static PyObject* const not_save = interned("not_save_op_history");
  static PyObject* const apply_name = interned("_apply_operation");
  static PyObject* const forms_key = interned("_record_operators");
  static PyObject* const kittering_key = interned("_kittering");
  static PyObject* const just_defined_key = interned("_just_defined");
  static PyObject* const save_key = interned("_save_op_history_flag");
  static PyObject* const within_key = interned("_if_op_within_measure_proc");
  static PyObject* const pending_key = interned("_pending");
  static PyObject* const states_key = interned("_states");
  static PyObject* const dtype_key = interned("dtype");
  const RecordRoad& road = record_road();
  PyObject *fields = args[0], *name = args[2], *wires = args[3], *ws = args[4], *params = args[5];
  PyObject* dagger = args[6];
  if (!road.overrides || !PyDict_CheckExact(fields) || !PyBool_Check(dagger) || !PyTuple_CheckExact(ws) ||
      PyTuple_GET_SIZE(ws) < 1)
    Py_RETURN_NONE;
  // the machine in its record-only adjoint run, no switch of the overrides set (the fields of
  // the forms the machine keeps: other forms go to the Python code, which reads their truth)
  PyObject* kittering = field(fields, kittering_key);
  if (!kittering || !PyUnicode_CheckExact(kittering) ||
      (kittering != adjoint_text && PyUnicode_Compare(kittering, adjoint_text) != 0) ||
      field(fields, just_defined_key) != Py_True || field(fields, save_key) != Py_True ||
      field(fields, within_key) != Py_False || field(fields, pending_key) != Py_None)
    Py_RETURN_NONE;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!zero_attr(road.overrides, not_just_define) || !zero_attr(road.overrides, not_save)) Py_RETURN_NONE;
  PyObject* st = field(fields, states_key);
  if (!st || Py_TYPE(st) != reinterpret_cast<PyTypeObject*>(road.qtensor)) Py_RETURN_NONE;
  {
    const py::object apply = py::reinterpret_steal<py::object>(PyObject_GetAttr(args[1], apply_name));
    if (!apply) throw py::error_already_set();
    if (apply.ptr() != road.direct_apply) Py_RETURN_NONE;
  }
  py::object sd_keep;
  const Tensor* state = data_tensor(st, sd_keep);
  if (!state) Py_RETURN_NONE;
  PyObject* dt = field(fields, dtype_key);
  if (!dt || (dt != road.kc128 && dt != road.kc64)) Py_RETURN_NONE;
  const bool dbl = dt == road.kc128;
  // the machine's tape of this run in this dtype, as `record_tape` finds it
  PyObject* history = field(fields, record_keys().op_history);
  PyObject* forms = PyDict_GetItemWithError(fields, forms_key);
  if (!forms && PyErr_Occurred()) throw py::error_already_set();
  if (!history || !forms || !PyTuple_CheckExact(forms) || PyTuple_GET_SIZE(forms) < 4 ||
      PyTuple_GET_ITEM(forms, 0) != history || PyTuple_GET_ITEM(forms, 1) != dt)
    Py_RETURN_NONE;
  py::detail::make_caster<AdjointTape> ct;
  if (!ct.load(PyTuple_GET_ITEM(forms, 3), false)) Py_RETURN_NONE;
  AdjointTape& tape = py::detail::cast_op<AdjointTape&>(ct);
  // the record's wires: the gate's as given, a one-wire gate's int in a new list
  const py::object listed = PyLong_CheckExact(wires)
                                ? py::reinterpret_steal<py::object>(checked(Py_BuildValue("[O]", wires)))
                                : py::reinterpret_borrow<py::object>(wires);
  PyObject* rot = PyDict_GetItemWithError(road.rotations, name);
  if (!rot && PyErr_Occurred()) throw py::error_already_set();
  if (rot) {
    // a rotation without controls, of angles a QTensor (or Parameter) holds as a core tensor
    if (!PyTuple_CheckExact(rot) || PyTuple_GET_SIZE(rot) != 2) Py_RETURN_NONE;
    PyObject *kind_obj = PyTuple_GET_ITEM(rot, 0), *n_controls = PyTuple_GET_ITEM(rot, 1);
    if (!is_zero_int(n_controls) || !PyUnicode_CheckExact(kind_obj) || PyUnicode_GET_LENGTH(kind_obj) != 1)
      Py_RETURN_NONE;
    const Py_UCS4 kind = PyUnicode_READ_CHAR(kind_obj, 0);
    const bool weight = Py_TYPE(params) == reinterpret_cast<PyTypeObject*>(road.parameter);
    if (!weight && Py_TYPE(params) != reinterpret_cast<PyTypeObject*>(road.qtensor)) Py_RETURN_NONE;
    PyObject* w0 = PyTuple_GET_ITEM(ws, 0);
    if (!PyLong_CheckExact(w0) || kind > 127) Py_RETURN_NONE;
    py::object pd_keep;
    const Tensor* angles = data_tensor(params, pd_keep);
    if (!angles) Py_RETURN_NONE;
    return record_rotation(fields, tape, *state, *angles, params, weight, dbl, char(kind),
                           int_arg(w0, "_tape_record_usual(): wire"), dagger, name, listed.ptr(), road.qtensor);
  }
  if (params != Py_None) Py_RETURN_NONE;
  // a fixed gate: its operator as the direct road keeps it (`_direct_fixed_entry`), once kept
  const py::object key = py::reinterpret_steal<py::object>(
      checked(PyTuple_Pack(3, name, ws, dbl ? Py_True : Py_False)));
  PyObject* hit = PyDict_GetItemWithError(road.fixed, key.ptr());
  if (!hit && PyErr_Occurred()) throw py::error_already_set();
  if (!hit || !PyTuple_CheckExact(hit) || PyTuple_GET_SIZE(hit) != 5) Py_RETURN_NONE;
  const Tensor* op = held_tensor(PyTuple_GET_ITEM(hit, 2));
  if (!op) Py_RETURN_NONE;
  return record_fixed(fields, tape, *state, dbl, *op, PyTuple_GET_ITEM(hit, 0) == road.diag_inplace,
                      fast_wires(PyTuple_GET_ITEM(hit, 3), "wires"), fast_wires(PyTuple_GET_ITEM(hit, 4), "controls"),
                      dagger, name, listed.ptr());
}

PyObject* tape_record_usual_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_tape_record_usual", nargs, 7, "fields, backend, name, wires, ws, params, dagger",
                    [&]() -> PyObject* { return record_usual(args); });
}

// The objects the gate call's record road (`_gate_call_record`) compares with, given once by brelvic
// when it loads (`_gate_call_setup`) and kept for the life of the process: the native machine's
// class, `Operator.forward`, the gates the adjoint machine applies whole, silbane's and brelvic's
// globals (read at every call: set_backend rebinds names there), the backend names of torch, the
// names of brelvic the direct road checks with their values when it was made and its table of
// originals, brelvic's `_utils` module and its state update then, `_direct_gate` and the class of
// the gate functions' roads (functools.partial).
struct GateCallRoad {
  PyObject *corvane = nullptr, *operator_forward = nullptr, *applied_whole = nullptr, *silbane = nullptr,
           *torch_names = nullptr, *brelvic = nullptr, *direct_names = nullptr, *original_values = nullptr,
           *originals = nullptr, *utils = nullptr, *default_apply = nullptr, *direct_gate = nullptr, *partial = nullptr;
};

GateCallRoad& gate_call_road() {
  static GateCallRoad r;
  return r;
}

PyObject* gate_call_setup_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call(
      "_gate_call_setup", nargs, 13,
      "corvane, operator_forward, applied_whole, silbane, torch_names, brelvic, direct_names, original_values, "
      "originals, utils, default_apply, direct_gate, partial",
      [&]() -> PyObject* {
        if (!PyType_Check(args[0]) || !PyType_Check(args[12]) || !PyDict_CheckExact(args[3]) ||
            !PyDict_CheckExact(args[5]) || !PyTuple_CheckExact(args[6]) || !PyTuple_CheckExact(args[7]) ||
            PyTuple_GET_SIZE(args[6]) != PyTuple_GET_SIZE(args[7]) || !PyDict_CheckExact(args[8]))
          throw TypeError(
              "_gate_call_setup(): the machine class must be a type, the globals and tables dicts, "
              "the names and their values tuples of one length");
        GateCallRoad& r = gate_call_road();
        PyObject** slots[] = {&r.corvane,       &r.operator_forward, &r.applied_whole,   &r.silbane,   &r.torch_names,
                              &r.brelvic,       &r.direct_names,     &r.original_values, &r.originals, &r.utils,
                              &r.default_apply, &r.direct_gate,      &r.partial};
        for (size_t i = 0; i < 13; ++i) {
          Py_INCREF(args[i]);  // kept for the life of the process, as the modules keep them
          Py_XSETREF(*slots[i], args[i]);
        }
        Py_RETURN_NONE;
      });
}

// obj.name, or nullptr with the error cleared when the read fails (the caller then leaves the call to
// the Python code, which reads it again and raises what it raises)
py::object attr_or_null(PyObject* obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj, name);
  if (!v) PyErr_Clear();
  return py::reinterpret_steal<py::object>(v);
}

// A dict's entry (borrowed), nullptr when missing or on an error (cleared).
PyObject* entry_or_null(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v) PyErr_Clear();
  return v;
}

// An exact int's value in [0, bound), or -1 for any other value.
int64_t wire_below(PyObject* w, int64_t bound) {
  if (!PyLong_CheckExact(w)) return -1;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(w, &overflow);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return overflow == 0 && v >= 0 && v < bound ? int64_t(v) : -1;
}

// _gate_call_record(op, q_machine): the call `op(q_machine=q_machine)` of a gate module on an adjoint
// machine's record-only run in one native call, where `Operator.__call__` would take the direct road
// and that road would record the gate by `_tape_record_usual`: the same tests of the gate module
// (`takes_direct_road`, the module's own parameters), of the road (`_direct_gate`: the machine's
// switches, brelvic's names not rebound, the wires) and the same record. True when the gate was
// recorded; None, nothing done, for every other case, which `__call__` then takes from the start.
PyObject* gate_call_record_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call("_gate_call_record", nargs, 2, "op, q_machine", [&]() -> PyObject* {
    static PyObject* const func_name = interned("func");
    static PyObject* const dict_name = interned("__dict__");
    static PyObject* const road_name = interned("direct_road");
    static PyObject* const forward_name = interned("forward");
    static PyObject* const views_name = interned("_tavlo_views");
    static PyObject* const hyper_name = interned("hyper_parameters");
    static PyObject* const kittering_name = interned("_kittering");
    static PyObject* const adjoint_text = interned("adjoint");
    static PyObject* const decompose_name = interned("_enable_decompose");
    static PyObject* const name_name = interned("name");
    static PyObject* const params_name = interned("params");
    static PyObject* const parameters_name = interned("_parameters");
    static PyObject* const wires_name = interned("wires");
    static PyObject* const dagger_name = interned("use_dagger");
    static PyObject* const args_name = interned("args");
    static PyObject* const keywords_name = interned("keywords");
    static PyObject* const tn_name = interned("_tn_cir");
    static PyObject* const save_ir_name = interned("save_ir");
    static PyObject* const use_qr_name = interned("use_qr");
    static PyObject* const num_wires_name = interned("num_wires");
    static PyObject* const backend_name_key = interned("global_backend_name");
    static PyObject* const backend_key = interned("global_backend");
    static PyObject* const apply_name = interned("_default_apply_operation");
    const GateCallRoad& road = gate_call_road();
    PyObject *op = args[0], *qm = args[1];
    if (!road.corvane || Py_TYPE(qm) != reinterpret_cast<PyTypeObject*>(road.corvane)) Py_RETURN_NONE;
    auto truth = [](PyObject* v) {  // -1 on an error (cleared)
      const int t = PyObject_IsTrue(v);
      if (t < 0) PyErr_Clear();
      return t;
    };
    // an adjoint machine that decomposes gates (read first: every other machine leaves at once)
    const py::object kittering = attr_or_null(qm, kittering_name);
    if (!kittering || !PyUnicode_CheckExact(kittering.ptr()) ||
        (kittering.ptr() != adjoint_text && PyUnicode_Compare(kittering.ptr(), adjoint_text) != 0))
      Py_RETURN_NONE;
    const py::object decompose = attr_or_null(qm, decompose_name);
    if (!decompose || decompose.ptr() != Py_True) Py_RETURN_NONE;
    // takes_direct_road: the gate function's road, the class's own forward, the native backend
    const py::object func = attr_or_null(op, func_name);
    if (!func) Py_RETURN_NONE;
    const py::object func_dict = attr_or_null(func.ptr(), dict_name);
    if (!func_dict || !PyDict_Check(func_dict.ptr())) Py_RETURN_NONE;
    if (!entry_or_null(func_dict.ptr(), road_name)) Py_RETURN_NONE;
    const py::object road_fn = attr_or_null(func.ptr(), road_name);  // what the call reads: `func.direct_road`
    if (!road_fn) Py_RETURN_NONE;
    PyObject* direct = road_fn.ptr();
    const py::object forward = attr_or_null(reinterpret_cast<PyObject*>(Py_TYPE(op)), forward_name);
    if (!forward || forward.ptr() != road.operator_forward) Py_RETURN_NONE;
    PyObject* backend_name = entry_or_null(road.silbane, backend_name_key);
    if (!backend_name) Py_RETURN_NONE;
    const int torch_now = PySequence_Contains(road.torch_names, backend_name);
    if (torch_now != 0) {
      if (torch_now < 0) PyErr_Clear();
      Py_RETURN_NONE;
    }
    const py::object d = attr_or_null(op, dict_name);
    if (!d || !PyDict_Check(d.ptr())) Py_RETURN_NONE;
    const int has_forward = PyDict_Contains(d.ptr(), forward_name), has_views = PyDict_Contains(d.ptr(), views_name);
    if (has_forward != 0 || has_views != 0) {
      if (has_forward < 0 || has_views < 0) PyErr_Clear();
      Py_RETURN_NONE;
    }
    const py::object hyper = attr_or_null(op, hyper_name);
    if (!hyper || truth(hyper.ptr()) != 0) Py_RETURN_NONE;
    // the adjoint machine applies (records) the gates it never decomposes whole
    const py::object op_name = attr_or_null(op, name_name);
    if (!op_name) Py_RETURN_NONE;
    const int whole = PySequence_Contains(road.applied_whole, op_name.ptr());
    if (whole != 1) {
      if (whole < 0) PyErr_Clear();
      Py_RETURN_NONE;
    }
    // the module's own parameters (`__call__`'s usual case of `_own_params`)
    PyObject* params = entry_or_null(d.ptr(), params_name);
    if (!params) {
      // the registry's `get` read as dict's own (a dict or an OrderedDict, as Module keeps it)
      PyObject* registry = entry_or_null(d.ptr(), parameters_name);
      if (!registry || !(PyDict_CheckExact(registry) || PyODict_CheckExact(registry))) Py_RETURN_NONE;
      params = entry_or_null(registry, params_name);
      if (!params) Py_RETURN_NONE;
    }
    // held for the call: it was read borrowed from dicts that the record below writes
    const py::object params_held = py::reinterpret_borrow<py::object>(params);
    const py::object wires = attr_or_null(op, wires_name);
    const py::object dagger = attr_or_null(op, dagger_name);
    if (!wires || !dagger) Py_RETURN_NONE;
    // the road: `_direct_gate` with the gate's name, matrix source and wire count
    if (Py_TYPE(direct) != reinterpret_cast<PyTypeObject*>(road.partial)) Py_RETURN_NONE;
    const py::object target = attr_or_null(direct, func_name), bound = attr_or_null(direct, args_name),
                     keywords = attr_or_null(direct, keywords_name);
    if (!target || target.ptr() != road.direct_gate || !bound || !PyTuple_CheckExact(bound.ptr()) ||
        PyTuple_GET_SIZE(bound.ptr()) != 3 || !keywords || !PyDict_Check(keywords.ptr()) ||
        PyDict_GET_SIZE(keywords.ptr()) != 0)
      Py_RETURN_NONE;
    PyObject *gate_name = PyTuple_GET_ITEM(bound.ptr(), 0), *source = PyTuple_GET_ITEM(bound.ptr(), 1),
             *count = PyTuple_GET_ITEM(bound.ptr(), 2);
    // _direct_gate: the machine's switches, the dagger a bool
    const py::object tn = attr_or_null(qm, tn_name), save_ir = attr_or_null(qm, save_ir_name),
                     use_qr = attr_or_null(qm, use_qr_name);
    if (!tn || tn.ptr() != Py_None || !save_ir || truth(save_ir.ptr()) != 0 || !use_qr || truth(use_qr.ptr()) != 0 ||
        !PyBool_Check(dagger.ptr()))
      Py_RETURN_NONE;
    // brelvic's names the full road uses, none rebound
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(road.direct_names); ++i) {
      PyObject* now = entry_or_null(road.brelvic, PyTuple_GET_ITEM(road.direct_names, i));
      PyObject* then = PyTuple_GET_ITEM(road.original_values, i);
      if (!now) Py_RETURN_NONE;
      if (now != then) {
        const int same = PyObject_RichCompareBool(now, then, Py_EQ);
        if (same < 0) PyErr_Clear();
        if (same != 1) Py_RETURN_NONE;
      }
    }
    PyObject *source_now = entry_or_null(road.brelvic, source), *source_then = entry_or_null(road.originals, source);
    if (!source_now || source_now != source_then) Py_RETURN_NONE;
    const py::object apply = attr_or_null(road.utils, apply_name);
    if (!apply || apply.ptr() != road.default_apply) Py_RETURN_NONE;
    // the wires: a tuple of the gate's count of distinct wires of the machine
    const py::object num_obj = attr_or_null(qm, num_wires_name);
    if (!num_obj || !PyLong_CheckExact(num_obj.ptr()) || !PyLong_CheckExact(count)) Py_RETURN_NONE;
    const int64_t num = wire_below(num_obj.ptr(), std::numeric_limits<int64_t>::max()),
                  n_wires = wire_below(count, std::numeric_limits<int64_t>::max());
    if (num < 0 || n_wires < 1) Py_RETURN_NONE;
    py::object ws;
    if (PyTuple_CheckExact(wires.ptr()) && n_wires == 1 && PyTuple_GET_SIZE(wires.ptr()) == 1 &&
        wire_below(PyTuple_GET_ITEM(wires.ptr(), 0), num) >= 0) {
      ws = wires;  // the wires of a one-wire gate class
    } else {
      if (PyLong_CheckExact(wires.ptr())) ws = py::reinterpret_steal<py::object>(checked(PyTuple_Pack(1, wires.ptr())));
      else if (PyList_CheckExact(wires.ptr()) || PyTuple_CheckExact(wires.ptr()))
        ws = py::reinterpret_steal<py::object>(checked(PySequence_Tuple(wires.ptr())));
      else Py_RETURN_NONE;
      if (PyTuple_GET_SIZE(ws.ptr()) != n_wires) Py_RETURN_NONE;
      std::vector<int64_t> seen;
      for (Py_ssize_t i = 0; i < n_wires; ++i) {
        const int64_t w = wire_below(PyTuple_GET_ITEM(ws.ptr(), i), num);
        if (w < 0 || std::find(seen.begin(), seen.end(), w) != seen.end()) Py_RETURN_NONE;
        seen.push_back(w);
      }
    }
    // the record itself, as `_tape_record_usual` makes it (True) or declines (the Python code answers)
    const py::object fields = attr_or_null(qm, dict_name);
    PyObject* backend = entry_or_null(road.brelvic, backend_key);
    if (!fields || !backend) Py_RETURN_NONE;
    PyObject* const usual[] = {fields.ptr(), backend, gate_name, wires.ptr(), ws.ptr(), params, dagger.ptr()};
    const py::object done = py::reinterpret_steal<py::object>(record_usual(usual));
    if (!done) throw py::error_already_set();
    if (done.ptr() == Py_True) Py_RETURN_TRUE;
    Py_RETURN_NONE;
  });
}

// The backward node of an adjoint layer in the usual case (Pauli-word observables, the run's gates on a
// tape, every registered tensor's entry of the form `adjoint_column_grads` takes): it holds the
// measured state, the Pauli terms, the tape, the column count and the entries of its own forward,
// and turns the output gradient into the registered tensors' gradients by `adjoint_vjp`, as the
// layer's Python node does with the same call, without calling back into Python.
struct AdjointLayerNode : Node {
  Tensor ket;
  std::vector<std::vector<std::string>> letters;
  std::vector<std::vector<int64_t>> wires;
  std::vector<double> coefficients;
  std::vector<int64_t> outputs;
  std::shared_ptr<AdjointTape> tape;
  int64_t n_cols = 0;
  std::vector<ColumnGrad> entries;
  std::vector<OutMeta> in_meta;

  std::string name() const override { return "qadjointFunctionBackward"; }

  std::vector<Tensor> apply(std::vector<Tensor>& grads) override {
    if (!tape) throw std::runtime_error(name() + ": the backward function was already released");
    const int64_t work = work_of(ket) * (tape->size() + int64_t(letters.size()) + 2);
    auto run = [&](const std::vector<AdjointOp>& ops) {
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

// _adjoint_node(values, wrapper, state, letters, wires, coefficients, outputs, sweep, n_cols, y): the
// adjoint layer's node recorded by the core, behind the registered tensors that `_adjoint_node_inputs`
// reads from `values`, with the output y detached, as `record_function` records the layer's Python
// node; returns (inputs, the recorded output), or None (nothing recorded) when the sweep is not a
// tape or a registered tensor is not of the form the node takes (its data a core tensor, its entry
// one that `_adjoint_column_grads` splits).
PyObject* adjoint_node_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return plain_call(
      "_adjoint_node", nargs, 10, "values, wrapper, state, letters, wires, coefficients, outputs, sweep, n_cols, y",
      [&]() -> PyObject* {
        py::detail::make_caster<Tensor> cs, cy;
        const Tensor& state = tensor_arg(args[2], cs, "_adjoint_node(): the state");
        const Tensor& y = tensor_arg(args[9], cy, "_adjoint_node(): y");
        check_defined(state, "_adjoint_node");
        check_defined(y, "_adjoint_node");
        if (!py::isinstance<AdjointTape>(args[7])) Py_RETURN_NONE;
        const int64_t n_cols = int_arg(args[8], "_adjoint_node(): n_cols");
        const int64_t rows = state->shape.empty() ? 0 : state->shape[0];
        auto node = std::make_shared<AdjointLayerNode>();
        std::vector<Tensor> inputs;
        // room for every registered tensor at once (some tens a step: the vectors would grow several times)
        const Py_ssize_t known = PyDictValues_Check(args[0]) || PyList_CheckExact(args[0]) ||
                                         PyTuple_CheckExact(args[0])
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
          node->letters = letter_lists_arg(args[3]);
          node->wires = wire_lists_arg(args[4]);
          node->coefficients = py::cast<std::vector<double>>(args[5]);
          node->outputs = py::cast<std::vector<int64_t>>(args[6]);
          node->tape = py::cast<std::shared_ptr<AdjointTape>>(args[7]);
          node->n_cols = n_cols;
          outs = record_function_node(node, node->in_meta, inputs, std::move(outs));
        }
        return py::make_tuple(held, new_tensor_object(std::move(outs[0]))).release().ptr();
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
          set_item(rec.ptr(), key, container_copy(value));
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
      .def_static("angles_form", &angles_form, py::arg("state"), py::arg("num_wires"), py::arg("angles"))
      .def_property_readonly("columns", &AdjointTape::columns)
      .def("__len__", &AdjointTape::size);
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
  def_apply(tv, "qapply", &qapply, "matrix");
  def_apply(tv, "qapply_diag", &qapply_diag, "diag");
  def_apply(tv, "qapply_", &qapply_inplace, "matrix");
  def_apply(tv, "qapply_diag_", &qapply_diag_inplace, "diag");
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
  // of a one-parameter gate, or None): -1 when the road does not apply (not a CPU state of
  // `num_wires` qubits, angles of another precision or of a row count that is neither 1 nor the
  // batch's), else the flags 1 (complex128), 2 (the state is the only holder of its memory, which
  // is contiguous and the core's own; `extra` holders of the tensor object are the caller's),
  // 4 (the state requires grad), 8 (the angles require grad).
  tv.def(
      "_direct_info",
      [](py::handle sh, int64_t num_wires, py::handle ph, int64_t extra) -> int {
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
          if (p->dim() == 1) rows = p->shape[0];
          else if (p->dim() == 2 && p->shape[1] == 1) rows = p->shape[0];
          else if (p->dim() != 0) return -1;
          if (rows != 1 && rows != t->shape[0]) return -1;
          if (p->requires_grad) flags |= 8;
        }
        return flags;
      },
      py::arg("state"), py::arg("num_wires"), py::arg("params"), py::arg("extra") = 1);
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
      // the segment itself is held by the call (the Python object may go in another thread meanwhile)
      .def("run",
           [](std::shared_ptr<GateSegment> s) {
             if (!s) throw TypeError("_GateSegment.run: no segment");
             return without_gil_if(s->work(), [&] { return s->run(); });
           })
      .def("__len__", &GateSegment::size)
      .def("crossed", &GateSegment::crossed);
  // the record road's plain C functions (each def outlives the module: a static)
  static PyMethodDef tape_defs[] = {
      {"_tape_angles_form", fast_call(tape_angles_form_call), METH_FASTCALL,
       "_tape_angles_form(state, num_wires, angles): _AdjointTape.angles_form as a plain C function"},
      {"_tape_fixed", fast_call(tape_fixed_call), METH_FASTCALL,
       "_tape_fixed(tape, op, diag, wires, controls, dagger): tape.fixed(...) as a plain C function"},
      {"_tape_rotation", fast_call(tape_rotation_call), METH_FASTCALL,
       "_tape_rotation(tape, angles, kind, wire, dagger, column, wrapper): tape.rotation(...), its copy of the "
       "angles wrapped in a new `wrapper` object"},
      {"_tape_record_rotation", fast_call(tape_record_rotation_call), METH_FASTCALL,
       "_tape_record_rotation(fields, tape, state, angles, params, weight, double, kind, wire, dagger, name, wires, "
       "wrapper): the adjoint record road's rotation (registry, tape entry, op record) in one call"},
      {"_tape_record_fixed", fast_call(tape_record_fixed_call), METH_FASTCALL,
       "_tape_record_fixed(fields, tape, state, double, op, diag, gate_wires, controls, dagger, name, wires): the "
       "adjoint record road's fixed gate (tape entry, op record) in one call"},
      {"_tape_record_setup", fast_call(tape_record_setup_call), METH_FASTCALL,
       "_tape_record_setup(overrides, direct_apply, qtensor, parameter, kcomplex64, kcomplex128, rotations, fixed, "
       "diag_inplace): the objects `_tape_record_usual` compares with"},
      {"_tape_record_usual", fast_call(tape_record_usual_call), METH_FASTCALL,
       "_tape_record_usual(fields, backend, name, wires, ws, params, dagger): the adjoint record road's usual "
       "gate in one call, or None (nothing done) for any other case"},
      {"_gate_call_setup", fast_call(gate_call_setup_call), METH_FASTCALL,
       "_gate_call_setup(corvane, operator_forward, applied_whole, silbane, torch_names, brelvic, direct_names, "
       "original_values, originals, utils, default_apply, direct_gate, partial): the objects `_gate_call_record` "
       "compares with"},
      {"_gate_call_record", fast_call(gate_call_record_call), METH_FASTCALL,
       "_gate_call_record(op, q_machine): a gate module's call on an adjoint machine's record-only run, "
       "recorded in one call (True), or None (nothing done) for any other case"},
      {"_adjoint_node", fast_call(adjoint_node_call), METH_FASTCALL,
       "_adjoint_node(values, wrapper, state, letters, wires, coefficients, outputs, sweep, n_cols, y): (inputs, "
       "output) of the adjoint layer's node recorded by the core, or None when its parts are not of the usual form"},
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
      {"_same_plain_items", fast_call(same_plain_items_call), METH_FASTCALL,
       "_same_plain_items(a, b): whether the dicts (or lists of dicts) a and b hold the same keys in the same "
       "order, each value the other's or a number or text of its exact type equal to it"},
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
