// The attribute read of `pytavlo.nn.Module` classes (tavlo_core): a read of a child module, a
// parameter or a buffer (`self.qm`) answered without the AttributeError of the generic lookup.
//
// A class that defines `__getattr__` reads attributes through the interpreter's hook, which runs
// the generic lookup, lets it build and format an AttributeError on a miss, clears it and only
// then calls `__getattr__`. The hook here runs the generic lookup without raising on a miss and
// looks in the instance's registries itself (`registry_entry`, which `Module.__getattr__` calls
// too: the order of the registries lives here alone); for anything else (a name in no registry,
// whose error `__getattr__` raises, a name that is no exact str) it calls the class's `__getattr__`.
#include "bind/common.h"

namespace tavlo {

namespace {

PyObject* g_registry_names[3];  // "_parameters", "_buffers", "_modules" (interned, kept for good)
PyObject* g_getattr_name;       // "__getattr__"

// The entry `name` of the first registry of the instance dict `dict` that holds it, in the order
// parameters, buffers, child modules (a new reference); nullptr with no error set when none holds
// it, nullptr with the error set when a registry's own lookup raised. A plain dict is read
// directly; a registry of another mapping type answers `in` and `[]` in its own way.
PyObject* registry_entry(PyObject* dict, PyObject* name) {
  for (PyObject* reg_name : g_registry_names) {
    PyObject* reg = PyDict_GetItemWithError(dict, reg_name);  // borrowed; str keys raise nothing
    if (reg == nullptr) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    if (PyDict_CheckExact(reg) || PyODict_CheckExact(reg)) {
      PyObject* found = PyDict_GetItemWithError(reg, name);
      if (found != nullptr) {
        Py_INCREF(found);
        return found;
      }
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    // the mapping's own `in` and `[]` run Python code, which may replace the registry in the
    // instance dict and drop the last reference to it: hold one until both are done
    Py_INCREF(reg);
    const int in = PySequence_Contains(reg, name);
    PyObject* found = in > 0 ? PyObject_GetItem(reg, name) : nullptr;
    Py_DECREF(reg);
    if (in != 0) return found;
  }
  return nullptr;
}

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

PyObject* module_getattro(PyObject* self, PyObject* name) {
  PyObject* res = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
  if (res != nullptr || PyErr_Occurred()) return res;
  if (PyUnicode_CheckExact(name)) {
    // the hook is set only on classes whose `__dict__` is the stock one
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (dict == nullptr) return nullptr;
    res = registry_entry(dict, name);
    Py_DECREF(dict);
    if (res != nullptr || PyErr_Occurred()) return res;
  }
  return call_getattr_hook(self, name);
}

PyObject* registry_entry_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !PyDict_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "_module_registry_entry(d, name, missing): d is an instance dict");
    return nullptr;
  }
  PyObject* found = registry_entry(args[0], args[1]);
  if (found != nullptr || PyErr_Occurred()) return found;
  Py_INCREF(args[2]);
  return args[2];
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
  // `Module.__getattr__`'s lookup: the registry entry `name` of the instance dict `d`, or `missing`
  static PyMethodDef registry_entry_def = {
      "_module_registry_entry", fast_call(registry_entry_call), METH_FASTCALL,
      "_module_registry_entry(d, name, missing): the registry entry `name` of the instance dict d, or missing"};
  add_fast_call(tavlo, registry_entry_def);
}

}  // namespace tavlo
