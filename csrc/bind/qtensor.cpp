// The QTensor class's indexing and products with a number as methods of the core: a key or a number
// of the plain kinds is answered by the same core call that the native backend's road makes for it
// (bind/shape.cpp, bind/math.cpp), every other operand by that road itself, a Python function the
// tensor module hands over. A model's forward indexes its parameters and scales their slices at every
// gate, where the two Python frames of the road cost more than the core's work. No arithmetic here.
#include "bind/entries.h"

namespace tavlo {

namespace {

// The QTensor class and the general roads of its methods here (Python functions of the tensor and
// the operand), kept for the life of the process once handed over.
struct Roads {
  PyObject* cls = nullptr;
  PyObject* getitem = nullptr;
  PyObject* mul = nullptr;
  PyObject* rmul = nullptr;
};
Roads g_roads;
// Whether the core answers plain operands: on while the native backend is the current one
// (pytavlo/backends.py sets it); under another backend every call takes the general road, which is
// that backend's own and refuses a tensor of the native backend.
bool g_core_answers = false;

using CoreRoad = py::object (*)(py::handle data, py::handle operand, py::handle wrapper);

// self.method(operand): the core's answer when it has one, else the general road's.
PyObject* answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, const char* name, CoreRoad core,
                 PyObject* road) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%zd given)", name, nargs);
    return nullptr;
  }
  if (g_core_answers) {
    static PyObject* const data_name = PyUnicode_InternFromString("data");
    try {
      // the tensor's data as the general road reads it, with its error when it has none
      auto data = py::reinterpret_steal<py::object>(PyObject_GetAttr(self, data_name));
      if (!data) return nullptr;
      py::object out = core(data, args[0], g_roads.cls);
      if (!out.is_none()) return out.release().ptr();
    } catch (...) { return fast_call_failed(); }
  }
  PyObject* call[2] = {self, args[0]};
  return PyObject_Vectorcall(road, call, 2, nullptr);
}

PyObject* getitem_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return answer(self, args, nargs, "__getitem__", &select_plain_key, g_roads.getitem);
}
PyObject* mul_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return answer(self, args, nargs, "__mul__", &mul_by_number, g_roads.mul);
}
// number * tensor: the native road computes tensor * number (a product with a number commutes)
PyObject* rmul_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return answer(self, args, nargs, "__rmul__", &mul_by_number, g_roads.rmul);
}

PyMethodDef g_defs[] = {
    {"__getitem__", fast_call(getitem_entry), METH_FASTCALL,
     "__getitem__($self, key, /)\n--\n\nself[key]: a key of ints and slices alone, or of slices and one list of "
     "ints, read by the core in one call; any other key by the backend's indexing"},
    {"__mul__", fast_call(mul_entry), METH_FASTCALL,
     "__mul__($self, other, /)\n--\n\nself * other: a Python float, int or complex multiplied by the core in one "
     "call; any other operand by the backend's product"},
    {"__rmul__", fast_call(rmul_entry), METH_FASTCALL, "__rmul__($self, other, /)\n--\n\nother * self: as __mul__"},
};

void keep(PyObject*& slot, py::handle value) {
  Py_XDECREF(slot);
  slot = value.inc_ref().ptr();
}

}  // namespace

void init_qtensor_entries(py::module_& ad) {
  ad.def(
      "_qtensor_entries",
      [](py::handle cls, py::handle getitem, py::handle mul, py::handle rmul) {
        if (!PyType_Check(cls.ptr())) throw TypeError("_qtensor_entries(): the tensor class must be a class");
        for (py::handle road : {getitem, mul, rmul})
          if (!PyCallable_Check(road.ptr())) throw TypeError("_qtensor_entries(): a general road must be callable");
        keep(g_roads.cls, cls);
        keep(g_roads.getitem, getitem);
        keep(g_roads.mul, mul);
        keep(g_roads.rmul, rmul);
        py::tuple out(3);
        for (size_t i = 0; i < 3; ++i) {
          PyObject* d = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &g_defs[i]);
          if (!d) throw py::error_already_set();
          out[i] = py::reinterpret_steal<py::object>(d);
        }
        return out;
      },
      py::arg("cls"), py::arg("getitem"), py::arg("mul"), py::arg("rmul"),
      "The methods __getitem__, __mul__ and __rmul__ of the tensor class `cls`, answered by the core for plain "
      "operands and by the given general roads (functions of the tensor and the operand) otherwise");
  ad.def(
      "_core_answers",
      [](bool on) {
        const bool was = g_core_answers;
        g_core_answers = on;
        return was;
      },
      py::arg("on"), "Lets the tensor class's core methods answer plain operands (on) or not; returns the old value");
}

}  // namespace tavlo
