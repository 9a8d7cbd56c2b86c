// The attribute read of `pytavlo.nn.Module` classes (tavlo_core): a read of a child module, a
// parameter or a buffer (`self.qm`) answered without the AttributeError of the generic lookup.
//
// A class that defines `__getattr__` reads attributes through the interpreter's hook, which runs
// the generic lookup, lets it build and format an AttributeError on a miss, clears it and only
// then calls `__getattr__`. Module's `__getattr__` answers from the three registries of the
// instance. The hook here runs the generic lookup without raising on a miss, looks in the same
// registries itself and calls the class's `__getattr__` for anything else: a name in no registry
// (whose error `__getattr__` raises), a name that is no exact str, registries that are no plain
// dicts. It answers as the interpreter's hook answers, and `Module.__getattr__` stays the method
// that explicit callers call.
#include "bind/common.h"

namespace tavlo {

namespace {

PyObject* g_registry_names[3];  // "_parameters", "_buffers", "_modules" (interned, kept for good)
PyObject* g_getattr_name;       // "__getattr__"

// The class's `__getattr__` called with `name`, bound as the interpreter binds it.
PyObject* call_getattr_hook(PyObject* self, PyObject* name) {
  PyObject* hook = _PyType_Lookup(Py_TYPE(self), g_getattr_name);  // borrowed
  if (hook == nullptr) return PyObject_GenericGetAttr(self, name);
  Py_INCREF(hook);
  PyObject* bound = nullptr;
  if (descrgetfunc get = Py_TYPE(hook)->tp_descr_get) {
    bound = get(hook, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Py_DECREF(hook);
    if (bound == nullptr) return nullptr;
  } else {
    bound = hook;
  }
  PyObject* res = PyObject_CallOneArg(bound, name);
  Py_DECREF(bound);
  return res;
}

// The entry `name` of the first registry of the instance dict that holds it (a new reference);
// nullptr with no error set when the registries do not answer by plain dict lookups alone.
PyObject* registry_entry(PyObject* self, PyObject* name) {
  PyObject* dict = PyObject_GenericGetDict(self, nullptr);
  if (dict == nullptr) {
    PyErr_Clear();  // the class's __getattr__ meets the same fault and reports it
    return nullptr;
  }
  PyObject* found = nullptr;
  for (PyObject* reg_name : g_registry_names) {
    PyObject* reg = PyDict_GetItemWithError(dict, reg_name);  // borrowed; str keys raise nothing
    if (reg == nullptr) {
      if (PyErr_Occurred()) PyErr_Clear();
      continue;
    }
    // a registry of another type may answer `in` and `[]` in its own way: left to __getattr__
    if (!PyDict_CheckExact(reg) && !PyODict_CheckExact(reg)) break;
    found = PyDict_GetItemWithError(reg, name);
    if (found != nullptr) {
      Py_INCREF(found);
      break;
    }
    if (PyErr_Occurred()) {
      PyErr_Clear();
      break;
    }
  }
  Py_DECREF(dict);
  return found;
}

PyObject* module_getattro(PyObject* self, PyObject* name) {
  PyObject* res = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
  if (res != nullptr || PyErr_Occurred()) return res;
  if (PyUnicode_CheckExact(name)) {
    res = registry_entry(self, name);
    if (res != nullptr) return res;
  }
  return call_getattr_hook(self, name);
}

}  // namespace

void init_module_attr(py::module_& tavlo) {
  const char* names[3] = {"_parameters", "_buffers", "_modules"};
  for (int i = 0; i < 3; ++i) g_registry_names[i] = PyUnicode_InternFromString(names[i]);
  g_getattr_name = PyUnicode_InternFromString("__getattr__");
  // Called by pytavlo.nn.module for Module and each subclass whose attribute lookup is Module's
  // (its `__getattr__` is Module's own, `__getattribute__` and `__dict__` the stock ones); the
  // interpreter puts its own hook back when a class or a base is later given another
  // `__getattr__` or `__getattribute__`.
  tavlo.def(
      "_module_attribute_hook",
      [](py::handle cls) {
        if (!PyType_Check(cls.ptr()) ||
            !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls.ptr()), Py_TPFLAGS_HEAPTYPE))
          throw py::type_error("_module_attribute_hook takes a class defined in Python");
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        type->tp_getattro = module_getattro;
        PyType_Modified(type);
      },
      py::arg("cls"));
}

}  // namespace tavlo
