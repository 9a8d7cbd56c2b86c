// Bindings of views, permutations, joins, gather/scatter and indexing.
#include "ops/shape/shape.h"
#include <charconv>
#include "bind/common.h"
#include "bind/entries.h"
#include "core/error.h"
#include "ops/ops.h"

namespace tavlo {

namespace {
int64_t to_int(py::handle h, const char* what) {
  if (PyLong_CheckExact(h.ptr())) {  // the common case, without the general conversion
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (!overflow) return v;
  }
  if (!PyIndex_Check(h.ptr()))
    throw TypeError(std::string(what) + " must be an integer, got " +
                    std::string(py::str(py::type::of(h).attr("__name__"))));
  return py::cast<int64_t>(py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr())));
}

// An integer or a sequence of integers (negative values allowed: the ops read them).
std::vector<int64_t> to_ints(py::handle h, const char* what) {
  if (PyIndex_Check(h.ptr())) return {to_int(h, what)};
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
    throw TypeError(std::string(what) + " must be an integer or a sequence of integers");
  std::vector<int64_t> v;
  for (auto item : py::reinterpret_borrow<py::sequence>(h)) v.push_back(to_int(item, what));
  return v;
}

// The index texts of select_ndim / set_select_ndim, read in place from the Python strings of a list
// or tuple (their UTF-8 form lives as long as the strings, which the caller's sequence holds).
// Any other sequence of strings is converted as before and kept in `owned`.
struct IndexTexts {
  std::string_view inline_views[8];
  std::vector<std::string_view> heap_views;
  std::vector<std::string> owned;
  const std::string_view* data = nullptr;
  size_t size = 0;

  IndexTexts(py::handle h, const char* op) {
    PyObject* seq = h.ptr();
    const bool fast = PyList_CheckExact(seq) || PyTuple_CheckExact(seq);
    const Py_ssize_t n = fast ? PySequence_Fast_GET_SIZE(seq) : 0;
    bool all_str = fast;
    for (Py_ssize_t i = 0; all_str && i < n; ++i) all_str = PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(seq, i));
    if (!all_str) {
      py::detail::make_caster<std::vector<std::string>> conv;
      if (PyUnicode_Check(seq) || !conv.load(h, true))
        throw TypeError(std::string(op) + "(): the index must be a sequence of index texts, got " +
                        std::string(py::str(py::type::of(h).attr("__name__"))));
      owned = py::detail::cast_op<std::vector<std::string>&&>(std::move(conv));
      heap_views.assign(owned.begin(), owned.end());
      data = heap_views.data();
      size = heap_views.size();
      return;
    }
    std::string_view* out = inline_views;
    if (n > 8) {
      heap_views.resize(size_t(n));
      out = heap_views.data();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_ssize_t len = 0;
      const char* p = PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(seq, i), &len);
      if (!p) throw py::error_already_set();
      out[i] = std::string_view(p, size_t(len));
    }
    data = out;
    size = size_t(n);
  }
};

// The entries of an index key: a tuple's items, or the key itself (held by the caller in `k`) as its
// one entry.
Py_ssize_t key_entries(PyObject* const& k, PyObject* const*& items) {
  if (PyTuple_CheckExact(k)) {
    items = &PyTuple_GET_ITEM(k, 0);
    return PyTuple_GET_SIZE(k);
  }
  items = &k;
  return 1;
}

// The index texts of a key made of Python ints, bools and slices alone (a tuple of them, or one), at
// most one per axis, as the backend's general road writes them: a position as its decimal text, a
// slice resolved against its axis as slice.indices does ("start:stop:step", the stop left empty when
// the range runs to the front, "0:0:1" for an empty range). False for any other key, or a position
// past int64, which the general road then reads (and refuses) itself.
bool plain_key_texts(const Tensor& t, py::handle key, char (*buf)[72], std::string_view* out, size_t& n) {
  PyObject* k = key.ptr();
  PyObject* const* items = nullptr;
  const Py_ssize_t len = key_entries(k, items);
  if (len > t->dim() || len > 8) return false;
  for (Py_ssize_t i = 0; i < len; ++i) {
    PyObject* e = items[i];
    char* b = buf[i];
    if (PyLong_CheckExact(e) || PyBool_Check(e)) {
      if (e == Py_True || e == Py_False) {
        out[i] = e == Py_True ? "True" : "False";
        continue;
      }
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(e, &overflow);
      if (overflow) return false;
      auto r = std::to_chars(b, b + 72, v);
      out[i] = std::string_view(b, size_t(r.ptr - b));
    } else if (PySlice_Check(e)) {
      auto* sl = reinterpret_cast<PySliceObject*>(e);
      if (sl->start == Py_None && sl->stop == Py_None && sl->step == Py_None) {
        out[i] = ":";
        continue;
      }
      Py_ssize_t start, stop, step;
      if (PySlice_Unpack(e, &start, &stop, &step) < 0) throw py::error_already_set();
      const Py_ssize_t count = PySlice_AdjustIndices(Py_ssize_t(t->shape[size_t(i)]), &start, &stop, step);
      if (count == 0) {
        out[i] = "0:0:1";
        continue;
      }
      char* p = std::to_chars(b, b + 24, int64_t(start)).ptr;
      *p++ = ':';
      if (stop >= 0) p = std::to_chars(p, p + 24, int64_t(stop)).ptr;
      *p++ = ':';
      p = std::to_chars(p, p + 22, int64_t(step)).ptr;
      out[i] = std::string_view(b, size_t(p - b));
    } else {
      return false;
    }
  }
  n = size_t(len);
  return true;
}

// data[key] for a key of slices and one non-empty list of Python ints on one axis (or that list alone),
// as the general road reads it: the slices as a copy, then index_select along the list's axis, whose
// gradient adds repeated positions in order. None for any other key, or a position out of range, which
// the general road then reads (and refuses with its own text).
py::object select_list_key(const Tensor& t, py::handle key) {
  PyObject* k = key.ptr();
  PyObject* const* items = nullptr;
  const Py_ssize_t len = key_entries(k, items);
  if (len > t->dim() || len > 8) return py::none();
  Py_ssize_t pos = -1;
  bool all_full = true;
  for (Py_ssize_t i = 0; i < len; ++i) {
    PyObject* e = items[i];
    if (PyList_CheckExact(e)) {
      if (pos >= 0) return py::none();
      pos = i;
    } else if (PySlice_Check(e)) {
      auto* sl = reinterpret_cast<PySliceObject*>(e);
      all_full = all_full && sl->start == Py_None && sl->stop == Py_None && sl->step == Py_None;
    } else {
      return py::none();
    }
  }
  if (pos < 0) return py::none();
  PyObject* list = items[pos];
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) return py::none();
  const int64_t size = t->shape[size_t(pos)];
  // the positions of a short list on the stack (a gate angle's column), of a longer one in a vector
  int64_t few[8];
  std::vector<int64_t> many;
  if (n > 8) many.resize(size_t(n));
  int64_t* p = n > 8 ? many.data() : few;
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* e = PyList_GET_ITEM(list, j);
    if (!PyLong_CheckExact(e)) return py::none();  // bools, NumPy integers, floats: the general road
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(e, &overflow);
    if (overflow || v < -size || v >= size) return py::none();
    p[j] = v;
  }
  Tensor src = t;
  if (!all_full) {
    py::tuple sliced(len);
    for (Py_ssize_t i = 0; i < len; ++i)
      sliced[size_t(i)] = i == pos ? py::slice(py::none(), py::none(), py::none())
                                   : py::reinterpret_borrow<py::object>(items[i]);
    char buf[8][72];
    std::string_view texts[8];
    size_t count = 0;
    if (!plain_key_texts(t, sliced, buf, texts, count)) return py::none();
    src = select_ndim(t, texts, count, false);
  }
  return new_tensor_object(
      without_gil_if(work_of(src), [&] { return index_select_positions(src, int64_t(pos), p, size_t(n)); }));
}

// to_tensor's road for a core tensor: None for the empty tensor (the "no gradient" value), else the
// tensor wrapped in a new object of `wrapper`.
PyObject* wrap_tensor_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_wrap_tensor() takes 2 arguments (wrapper, tensor), got %zd", nargs);
    return nullptr;
  }
  try {
    const Tensor* held = held_tensor(args[1]);
    std::optional<py::detail::make_caster<Tensor>> conv;  // made only when needed: it looks its type up
    const Tensor& t = held ? *held : tensor_arg(args[1], conv.emplace(), "_wrap_tensor(): the tensor");
    if (!t || t->undefined) Py_RETURN_NONE;
    return wrap_in(args[0], args[1]).release().ptr();
  } catch (...) { return fast_call_failed(); }
  return nullptr;
}

// obj.data = value written as the generic attribute store writes it, past the class's own __setattr__:
// the tensor class keeps a parameter a leaf there, which a new tensor (no data yet) does not need, and a
// Python call of object.__setattr__ costs several times the store itself.
PyObject* set_data_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_set_data() takes 2 arguments (obj, value), got %zd", nargs);
    return nullptr;
  }
  static PyObject* const data_name = PyUnicode_InternFromString("data");
  if (PyObject_GenericSetAttr(args[0], data_name, args[1]) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* select_plain_key_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "_select_plain_key() takes 3 arguments (data, key, wrapper), got %zd", nargs);
    return nullptr;
  }
  try {
    return select_plain_key(args[0], args[1], args[2]).release().ptr();
  } catch (...) { return fast_call_failed(); }
  return nullptr;
}

std::vector<Tensor> to_tensors(py::handle h) {
  std::vector<Tensor> v;
  for (auto item : py::reinterpret_borrow<py::iterable>(h)) v.push_back(py::cast<Tensor>(item));
  return v;
}
}  // namespace

// The QTensor of data[key] for a key of ints and slices alone (or one that select_list_key reads),
// wrapped in a new object of `wrapper`
// (the QTensor class: made as `wrapper.__new__(wrapper)` and given `data`, as to_tensor does, without
// running __init__); None for any other key or data, which the backend's general road then reads.
py::object select_plain_key(py::handle data, py::handle key, py::handle wrapper) {
  const Tensor* held = held_tensor(data);
  std::optional<py::detail::make_caster<Tensor>> conv;  // made only when needed: it looks its type up
  if (!held) {
    if (!conv.emplace().load(data, false)) return py::none();  // not a core tensor
    held = &py::detail::cast_op<const Tensor&>(*conv);
  }
  const Tensor& t = *held;
  if (!t || t->undefined) return py::none();
  if (!PyType_Check(wrapper.ptr())) throw TypeError("_select_plain_key(): the wrapper must be a class");
  if (PyList_CheckExact(key.ptr()) || PyTuple_CheckExact(key.ptr())) {
    py::object listed = select_list_key(t, key);
    if (!listed.is_none()) return wrap_in(wrapper, listed);
  }
  char buf[8][72];
  std::string_view texts[8];
  size_t n = 0;
  if (!plain_key_texts(t, key, buf, texts, n)) return py::none();
  return wrap_in(wrapper, new_tensor_object(select_ndim(t, texts, n, false)));
}

void init_shape(py::module_& m, py::module_& tv, py::module_& ad) {
  (void)tv;
  // views
  ad.def("reshape", [](const Tensor& t, py::object s) { return reshape_view(t, to_ints(s, "shape")); });
  ad.def("view", [](const Tensor& t, py::object s) { return view_strict(t, to_ints(s, "shape")); });
  ad.def("expand", [](const Tensor& t, py::object s) { return expand(t, to_ints(s, "shape")); });
  ad.def("broadcast", [](const Tensor& a, const Tensor& b) {
    auto r = broadcast_pair(a, b);
    return py::make_tuple(r.first, r.second);
  });
  ad.def(
      "squeeze",
      [](const Tensor& t, py::object dims) {
        return squeeze(t, dims.is_none() ? std::vector<int64_t>{} : to_ints(dims, "dims"));
      },
      py::arg("t"), py::arg("dims") = py::none());
  ad.def("unsqueeze", [](const Tensor& t, py::object d) { return unsqueeze(t, to_int(d, "dim")); });
  ad.def("permute", [](const Tensor& t, py::object p) { return permute(t, to_ints(p, "permutation")); });
  ad.def("swapaxis",
         [](const Tensor& t, py::object a, py::object b) { return swapaxis(t, to_int(a, "dim1"), to_int(b, "dim2")); });
  ad.def("narrow", [](const Tensor& t, py::object d, py::object s, py::object l) {
    return new_tensor_object(narrow(t, to_int(d, "dim"), to_int(s, "start"), to_int(l, "length")));
  });
  ad.def("select_1dim", [](const Tensor& t, py::object d, py::object i) {
    return select_1dim(t, to_int(d, "dim"), to_int(i, "index"));
  });
  ad.def(
      "flatten",
      [](const Tensor& t, py::object s, py::object e) { return flatten(t, to_int(s, "start"), to_int(e, "end")); },
      py::arg("t"), py::arg("start") = 0, py::arg("end") = -1);
  ad.def(
      "split",
      [](const Tensor& t, py::object sizes, py::object d) {
        if (PyIndex_Check(sizes.ptr())) return split_size(t, to_int(sizes, "split size"), to_int(d, "dim"));
        return split(t, to_ints(sizes, "split sizes"), to_int(d, "dim"));
      },
      py::arg("t"), py::arg("sizes"), py::arg("dim") = 0);
  ad.def(
      "unbind", [](const Tensor& t, py::object d) { return unbind(t, to_int(d, "dim")); }, py::arg("t"),
      py::arg("dim") = 0);
  // joins and reorderings
  using Join = Tensor (*)(const std::vector<Tensor>&, int64_t);
  for (auto [nm, join] : {std::pair<const char*, Join>{"cat", &cat}, std::pair<const char*, Join>{"stack", &stack}}) {
    ad.def(
        nm,
        [join = join](py::object ts, py::object d) {
          const std::vector<Tensor> parts = to_tensors(ts);
          const int64_t dim = to_int(d, "dim");
          return without_gil_if(work_of(parts), [&] { return join(parts, dim); });
        },
        py::arg("tensors"), py::arg("dim") = 0);
  }
  ad.def("flip", [](const Tensor& t, py::object d) {
    const auto dims = to_ints(d, "dims");
    return without_gil_if(work_of(t), [&] { return flip(t, dims); });
  });
  ad.def("roll", [](const Tensor& t, py::object s, py::object d) {
    const auto shifts = to_ints(s, "shifts"), dims = to_ints(d, "dims");
    return without_gil_if(work_of(t), [&] { return roll(t, shifts, dims); });
  });
  ad.def("tile", [](const Tensor& t, py::object r) {
    const auto reps = to_ints(r, "reps");
    return without_gil_if(work_of(t), [&] { return tile(t, reps); });
  });
  ad.def(
      "constant_pad_nd",
      [](const Tensor& t, py::object p, py::object v) {
        const auto pad = to_ints(p, "pad");
        const Scalar s = to_scalar(v);
        return without_gil_if(work_of(t), [&] { return constant_pad_nd(t, pad, s); });
      },
      py::arg("t"), py::arg("pad"), py::arg("value") = 0);
  // gather / scatter / masks / advanced indexing
  ad.def("gather", [](const Tensor& t, const Tensor& idx, py::object d) {
    const int64_t dim = to_int(d, "dim");
    return without_gil_if(total_work(t, idx), [&] { return gather(t, idx, dim); });
  });
  ad.def("scatter", [](const Tensor& t, const Tensor& idx, const Tensor& src, py::object d) {
    const int64_t dim = to_int(d, "dim");
    return without_gil_if(total_work(t, idx), [&] { return scatter(t, idx, src, dim); });
  });
  ad.def("index_select", [](const Tensor& t, py::object d, const Tensor& idx) {
    const int64_t dim = to_int(d, "dim");
    return without_gil_if(work_of(t), [&] { return index_select(t, dim, idx); });
  });
  ad.def("bool_mask_select",
         without_gil([](const Tensor& t, const Tensor& mask) { return bool_mask_select(t, mask); }));
  ad.def("set_bool_mask_select", [](const Tensor& t, const Tensor& mask, const Tensor& v) {
    without_gil_if(work_of(t), [&] { set_bool_mask_select(t, mask, v); });
    return t;
  });
  ad.def("adv_indexing_helper", [](const Tensor& t, py::object n, py::object mm, py::object k, py::object mshape,
                                   py::object strides, const Tensor& idx, py::object oshape) {
    const int64_t a = to_int(n, "n"), b = to_int(mm, "m"), c = to_int(k, "k");
    const auto ms = to_ints(mshape, "mshape"), st = to_ints(strides, "strides"), os = to_ints(oshape, "oshape");
    return without_gil_if(total_work(t, idx), [&] { return adv_indexing(t, a, b, c, ms, st, idx, os); });
  });
  ad.def("set_adv_indexing_helper", [](const Tensor& t, py::object n, py::object mm, py::object k, py::object mshape,
                                       py::object strides, const Tensor& idx, const Tensor& v) {
    const int64_t a = to_int(n, "n"), b = to_int(mm, "m"), c = to_int(k, "k");
    const auto ms = to_ints(mshape, "mshape"), st = to_ints(strides, "strides");
    without_gil_if(total_work(idx, v), [&] { set_adv_indexing(t, a, b, c, ms, st, idx, v); });
    return t;
  });
  ad.def(
      "select_ndim",
      [](const Tensor& t, py::handle entries, bool not_basic) {
        IndexTexts texts(entries, "select_ndim");
        return new_tensor_object(select_ndim(t, texts.data, texts.size, not_basic));
      },
      py::arg("t"), py::arg("entries"), py::arg("not_basic_index") = false);
  // QTensor indexing with a plain key (select_plain_key above), called as a plain C function: it runs
  // for every such key, and pybind11's general call costs as much as a small copy
  static PyMethodDef select_plain_key_def = {
      "_select_plain_key", fast_call(select_plain_key_call), METH_FASTCALL,
      "_select_plain_key(data, key, wrapper): the QTensor (an object of `wrapper`) of data[key] for a key of "
      "ints and slices alone, or of slices and one list of ints, else None"};
  add_fast_call(ad, select_plain_key_def);
  static PyMethodDef wrap_tensor_def = {
      "_wrap_tensor", fast_call(wrap_tensor_call), METH_FASTCALL,
      "_wrap_tensor(wrapper, tensor): None for the empty tensor, else a new `wrapper` object holding it"};
  add_fast_call(ad, wrap_tensor_def);
  static PyMethodDef set_data_def = {
      "_set_data", fast_call(set_data_call), METH_FASTCALL,
      "_set_data(obj, value): obj.data = value by the generic attribute store, past the class's __setattr__"};
  add_fast_call(ad, set_data_def);
  ad.def(
      "set_select_ndim",
      [](const Tensor& t, py::handle entries, const Tensor& v, bool not_basic) {
        IndexTexts texts(entries, "set_select_ndim");
        set_select_ndim(t, texts.data, texts.size, v, not_basic);
        return t;
      },
      py::arg("t"), py::arg("entries"), py::arg("value"), py::arg("not_basic_index") = false);

  auto cls = tensor_class(m);
  cls.def_static("nonzero", without_gil([](const Tensor& t) { return nonzero(t); }));
  cls.def_static("reshape_", [](const Tensor& t, py::object s) {
    const Shape shape = to_ints(s, "shape");
    wait_for_long_calls("reshape_");
    reshape_inplace(t, shape);
  });
}

}  // namespace tavlo
