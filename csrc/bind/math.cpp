// Bindings of elementwise math, comparisons, reductions, sorting, linear algebra.
#include "bind/common.h"
#include "bind/entries.h"
#include "core/error.h"
#include "ops/elementwise/math_ops.h"
#include "ops/linalg/blas.h"
#include "ops/linalg/linalg_ops.h"
#include "ops/ops.h"
#include "ops/reduce/reduce_ops.h"
#include "ops/simd/vecmath.h"

namespace tavlo {

namespace {

// Accepts a Python int or an object with __index__, such as a NumPy integer, and refuses a float
// like 2.0 instead of truncating it. A bool is a Python int and passes as 0 or 1. PyNumber_Index
// returns a new reference, which reinterpret_steal takes over. It reads Python objects, so callers
// need the GIL.
int64_t int_arg(py::handle h, const char* name) {
  if (!PyLong_Check(h.ptr()) && !PyIndex_Check(h.ptr()))
    throw TypeError(std::string("Argument '") + name + "' has incorrect type (expected int, got " +
                    std::string(py::str(py::type::of(h).attr("__name__"))) + ")");
  return py::cast<int64_t>(py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr())));
}

// None -> empty (every dim); int -> [int]; sequence of ints -> the list.
std::vector<int64_t> dims_arg(py::handle h) {
  std::vector<int64_t> dims;
  if (h.is_none()) return dims;
  if (PyLong_Check(h.ptr())) return {int_arg(h, "dim")};
  if (!PySequence_Check(h.ptr()))
    throw TypeError("dims must be an integer or a sequence of integers, got " +
                    std::string(py::str(py::type::of(h).attr("__name__"))));
  // An empty sequence gives the same empty list as None. A string counts as a sequence too, but
  // its characters fail in int_arg with a TypeError.
  for (auto d : py::reinterpret_borrow<py::sequence>(h)) dims.push_back(int_arg(d, "dim"));
  return dims;
}

// The test bindings of the products' road: names to the core's values.
CBLAS_TRANSPOSE op_arg(const std::string& op) {
  if (op == "N") return CblasNoTrans;
  if (op == "T") return CblasTrans;
  if (op == "C") return CblasConjTrans;
  throw ValueError("op must be 'N', 'T' or 'C', got '" + op + "'");
}
// The position of a name is the numeric value of its blas::Cuts. cuts_arg casts the index to the
// enum and _blas_checked_cuts goes back from the enum to the name, so a change of the enum has to
// be made here in the same order, along with the bound of 4 in the loop below.
const char* const kCutsNames[] = {"none", "rows48", "row_tiles", "row_tiles_and_columns"};
blas::Cuts cuts_arg(const std::string& name) {
  for (int i = 0; i < 4; ++i)
    if (name == kCutsNames[i]) return blas::Cuts(i);
  throw ValueError("unknown cuts '" + name + "'");
}
// Calls f with a zero whose type, not value, carries the choice: f reads it with decltype and
// instantiates the matching template. The return type is deduced once for the four calls, so f has
// to return the same type for each of them, as the callers below do with std::string.
template <class F>
auto by_gemm_dtype(const std::string& dtype, F&& f) {
  if (dtype == "float32") return f(float());
  if (dtype == "float64") return f(double());
  if (dtype == "complex64") return f(c64());
  if (dtype == "complex128") return f(c128());
  throw ValueError("products take float32, float64, complex64 or complex128, got '" + dtype + "'");
}

// None means no bound on that side, which differs from a bound of 0. Integers are widened to
// double, so a bound of 3 becomes 3.0. The conversion goes through to_scalar, which may call into
// Python, and therefore has to run before the GIL is released.
std::optional<double> bound_arg(py::handle h) {
  if (h.is_none()) return std::nullopt;
  Scalar s = to_scalar(h);
  if (s.kind == Scalar::Complex) throw TypeError("clamp: a bound cannot be complex");
  return s.kind == Scalar::Float ? s.d : double(s.i);
}

// The work of a product a @ b (one multiply-add per element of a and column of b), in the units of
// core/parallel.h: the size test of the GIL's release counts it rather than the operands' elements.
int64_t product_work(const Tensor& a, const Tensor& b) {
  // Null and undefined operands are caught before their shapes are read. A work of 0 is not an
  // error here: the product itself still receives them.
  if (!a || a->undefined || !b || b->undefined) return 0;
  // For b of shape {200, 50} the work of a is multiplied by 50. A vector b counts as one column,
  // and so does an empty last dimension, which keeps the estimate from dropping to 0 on that
  // account.
  return work_of(a) * (b->dim() >= 2 ? std::max<int64_t>(b->shape.back(), 1) : 1);
}

// The interpreter calls this directly with borrowed arguments, without pybind11's argument checks
// or exception translation. The count is therefore tested by hand, and the catch keeps C++
// exceptions from unwinding into the interpreter's C code. release() hands the caller the one new
// reference it expects, for None as well.
PyObject* mul_number_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "_mul_number() takes 3 arguments (data, number, wrapper), got %zd", nargs);
    return nullptr;
  }
  try {
    return mul_by_number(args[0], args[1], args[2]).release().ptr();
  } catch (...) { return fast_call_failed(); }
  return nullptr;
}

}  // namespace

// The QTensor (an object of `wrapper`) of data * number, for a core tensor and a plain Python float,
// int or complex: the product that `data * number` computes, wrapped as to_tensor wraps it. None for
// any other operand, and where `data * number` would give NotImplemented (a TypeError of the core):
// the backend's general road then runs and reports it. Called for every tensor times a number in a
// model's forward, where pybind11's general call and the Python wrapping cost more than the product.
py::object mul_by_number(py::handle data, py::handle number_h, py::handle wrapper) {
  PyObject* number = number_h.ptr();
  Scalar s;
  // The exact checks leave out subclasses: True is an int subclass and numpy.float64 a float
  // subclass, so both get None here and take the general road.
  if (PyFloat_CheckExact(number)) {
    s = Scalar::from_double(PyFloat_AS_DOUBLE(number));
  } else if (PyLong_CheckExact(number)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow) return py::none();  // the general road names the integer
    s = Scalar::from_int(v);
  } else if (PyComplex_CheckExact(number)) {
    s = Scalar::from_complex(c128(PyComplex_RealAsDouble(number), PyComplex_ImagAsDouble(number)));
  } else {
    return py::none();
  }
  // The direct lookup is tried first and the caster only when it finds nothing. In that case
  // `held` points into `conv`, which is why `conv` is declared outside the branch: it has to live
  // until the product is done. The false passed to load forbids implicit conversions.
  const Tensor* held = held_tensor(data);
  std::optional<py::detail::make_caster<Tensor>> conv;  // made only when needed: it looks its type up
  if (!held) {
    if (!conv.emplace().load(data, false)) return py::none();  // a torch tensor, or anything else
    held = &py::detail::cast_op<const Tensor&>(*conv);
  }
  const Tensor& t = *held;
  Tensor out;
  try {
    // The number is already a Scalar at this point, so the work touches no Python object while the
    // GIL may be released. A TypeError turns into None; other exceptions go on to the caller.
    out = without_gil_if(work_of(t), [&] { return binary_scalar(BinOp::Mul, t, s, false); });
  } catch (const TypeError&) { return py::none(); }
  return wrap_in(wrapper, new_tensor_object(std::move(out)));
}

// Most bindings below share one order: Python arguments become C++ values first, with the GIL
// held, and then the work runs inside without_gil_if, given an estimate of its size. Keep this
// split when adding one. A py::handle read inside the inner lambda, or a call of to_scalar,
// int_arg or dims_arg there, would use the interpreter without the GIL. Building Python results,
// such as tuples, likewise belongs after the inner call has returned.
void init_math(py::module_& m, py::module_& tv, py::module_& ad) {
  TensorClass cls = tensor_class(m);

  // ---- differentiable unary math ----
  const auto& unary_names = uop_names();
  // The index of a name is cast to UOp, so uop_names() has to list the names in the enum's order.
  // The lambda captures op by value because it outlives this loop.
  for (size_t i = 0; i < unary_names.size(); ++i) {
    UOp op = UOp(i);
    ad.def(unary_names[i], without_gil([op](const Tensor& t) { return unary_math(op, t); }), py::arg("t"));
  }
  tv.def("_unary_math_names", [] {
    std::vector<std::string> out(uop_names().begin(), uop_names().end());
    return out;
  });
  // Without a pending conjugation the size test is given 0 rather than the tensor's work. The test
  // of t comes first so that a null tensor isn't dereferenced.
  ad.def(
      "resolve_conj",
      [](const Tensor& t) { return without_gil_if(t && t->conj ? work_of(t) : 0, [&] { return resolve_conj_op(t); }); },
      py::arg("t"));
  // Static because the function object made from it keeps a pointer to this definition for as long
  // as it lives.
  static PyMethodDef mul_number_def = {
      "_mul_number", fast_call(mul_number_call), METH_FASTCALL,
      "_mul_number(data, number, wrapper): the QTensor (an object of `wrapper`) of data * number for a core "
      "tensor and a Python float, int or complex, else None"};
  add_fast_call(ad, mul_number_def);
  // the instruction set of the vector math kernels (and a switch to a narrower one, for tests)
  tv.def("_simd_isa", &simd::isa_name);
  tv.def("_set_simd_isa", &simd::select_isa, py::arg("name"));
  // Bound directly, so the GIL stays held: a view copies no elements.
  ad.def("adjoint", &adjoint, py::arg("t"));  // a view
  ad.def("view_as_real", &view_as_real, py::arg("t"));
  ad.def("view_as_complex", &view_as_complex, py::arg("t"));

  // ---- binary ----
  ad.def("maximum", without_gil(&maximum));
  ad.def("minimum", without_gil(&minimum));
  ad.def("atan2", without_gil(&atan2));
  ad.def("pow_tensor", without_gil(&pow_tensor));
  // to_scalar may call the exponent's item() method, so it stays outside the inner lambda. While
  // gradients are recorded it also refuses an exponent that is a core tensor requiring grad, which
  // would otherwise lose its gradient without notice.
  ad.def("pow_scalar", [](const Tensor& t, py::handle e) {
    const Scalar s = to_scalar(e);
    return without_gil_if(work_of(t), [&] { return pow_scalar(t, s); });
  });
  ad.def("rpow_scalar", [](const Tensor& t, py::handle b) {
    const Scalar s = to_scalar(b);
    return without_gil_if(work_of(t), [&] { return rpow_scalar(t, s); });
  });
  ad.def("square_sum", without_gil(&square_sum));
  ad.def("kron", without_gil(&kron));

  // ---- selection and clamping ----
  ad.def("where", without_gil(&where));
  ad.def(
      "clamp",
      [](const Tensor& t, py::handle lo, py::handle hi) {
        // Both bounds are converted before any work starts, so a complex or non-numeric bound
        // raises before an element is computed. For clamp_ below this means that such a call
        // leaves the tensor unchanged.
        const auto l = bound_arg(lo), h = bound_arg(hi);
        return without_gil_if(work_of(t), [&] { return clamp(t, l, h); });
      },
      py::arg("t"), py::arg("min") = py::none(), py::arg("max") = py::none());
  // The size estimate counts t alone; the mask's elements don't enter it.
  ad.def("masked_fill_Scalar", [](const Tensor& t, const Tensor& mask, py::handle v) {
    const Scalar s = to_scalar(v);
    return without_gil_if(work_of(t), [&] { return masked_fill(t, mask, s); });
  });
  cls.def(
      "clamp_",
      [](const Tensor& t, py::handle lo, py::handle hi) {
        const auto l = bound_arg(lo), h = bound_arg(hi);
        without_gil_if(work_of(t), [&] { clamp_(t, l, h); });
        // Returns the tensor it was called on, so in-place calls can be chained.
        return t;
      },
      py::arg("min") = py::none(), py::arg("max") = py::none());

  // ---- reductions ----
  ad.def(
      "mean",
      [](const Tensor& t, py::handle dims, bool keepdim) {
        const auto d = dims_arg(dims);
        return without_gil_if(work_of(t), [&] { return mean(t, d, keepdim); });
      },
      py::arg("t"), py::arg("dims") = py::none(), py::arg("keepdim") = false);
  ad.def(
      "max",
      [](const Tensor& t, py::handle dims, bool keepdim) {
        const auto d = dims_arg(dims);
        return without_gil_if(work_of(t), [&] { return amax(t, d, keepdim); });
      },
      py::arg("t"), py::arg("dims") = py::none(), py::arg("keepdim") = false);
  ad.def(
      "min",
      [](const Tensor& t, py::handle dims, bool keepdim) {
        const auto d = dims_arg(dims);
        return without_gil_if(work_of(t), [&] { return amin(t, d, keepdim); });
      },
      py::arg("t"), py::arg("dims") = py::none(), py::arg("keepdim") = false);
  ad.def(
      "var",
      [](const Tensor& t, py::handle dims, bool unbiased, bool keepdim) {
        const auto d = dims_arg(dims);
        return without_gil_if(work_of(t), [&] { return var(t, d, unbiased, keepdim); });
      },
      py::arg("t"), py::arg("dims") = py::none(), py::arg("unbiased") = true, py::arg("keepdim") = false);
  ad.def(
      "std",
      [](const Tensor& t, py::handle dims, bool unbiased, bool keepdim) {
        const auto d = dims_arg(dims);
        return without_gil_if(work_of(t), [&] { return std_dev(t, d, unbiased, keepdim); });
      },
      py::arg("t"), py::arg("dims") = py::none(), py::arg("unbiased") = true, py::arg("keepdim") = false);
  ad.def(
      "l2_norm",
      [](const Tensor& t, py::handle dim, bool keepdim) {
        // Takes a single dimension, unlike the reductions above: a tuple is refused by int_arg.
        // None becomes the empty list.
        const std::vector<int64_t> d = dim.is_none() ? std::vector<int64_t>{}
                                                     : std::vector<int64_t>{int_arg(dim, "dim")};
        // keepdim counts only together with a dim. A call with keepdim=True and no dim is passed
        // on with keep false.
        const bool keep = !dim.is_none() && keepdim;
        return without_gil_if(work_of(t), [&] { return l2_norm(t, d, keep); });
      },
      py::arg("t"), py::arg("dim") = py::none(), py::arg("keepdim") = false);
  ad.def(
      "cumsum",
      [](const Tensor& t, py::handle dim) {
        // The dim is taken as a handle and not as an int64_t, so that int_arg accepts index
        // objects and names the argument in its error. A negative dim such as the default -1 is
        // passed on unchanged.
        const int64_t d = int_arg(dim, "dim");
        return without_gil_if(work_of(t), [&] { return cumsum(t, d); });
      },
      py::arg("t"), py::arg("dim") = -1);
  ad.def(
      "sort",
      [](const Tensor& t, py::handle dim, bool descending) {
        const int64_t d = int_arg(dim, "dim");
        // Returns the sorted values alone and always asks for a stable sort. The indices come from
        // argsort, which with its default stable=True makes the same call and takes the second
        // result, so the two agree on the order of equal elements.
        return without_gil_if(work_of(t), [&] { return sort(t, d, descending, true).first; });
      },
      py::arg("t"), py::arg("dim") = -1, py::arg("descending") = false);
  cls.def(
      "median",
      [](const Tensor& t, py::handle dims, bool keepdim) {
        const auto d = dims_arg(dims);
        return without_gil_if(work_of(t), [&] { return median(t, d, keepdim); });
      },
      py::arg("dims") = py::none(), py::arg("keepdim") = false);
  cls.def(
      "argmax",
      [](const Tensor& t, py::handle dims, bool keepdim) {
        const auto d = dims_arg(dims);
        return without_gil_if(work_of(t), [&] { return argmax(t, d, keepdim); });
      },
      py::arg("dims") = py::none(), py::arg("keepdim") = false);
  cls.def(
      "argmin",
      [](const Tensor& t, py::handle dims, bool keepdim) {
        const auto d = dims_arg(dims);
        return without_gil_if(work_of(t), [&] { return argmin(t, d, keepdim); });
      },
      py::arg("dims") = py::none(), py::arg("keepdim") = false);
  cls.def(
      "argsort",
      [](const Tensor& t, py::handle dim, py::handle descending, py::handle stable) {
        const int64_t d = int_arg(dim, "dim");
        // Goes by Python truth, so 1, 0 or a NumPy bool work as flags too. The truth test can run
        // Python code and has to happen before the GIL is released.
        const bool desc = py::bool_(py::reinterpret_borrow<py::object>(descending));
        const bool st = py::bool_(py::reinterpret_borrow<py::object>(stable));
        return without_gil_if(work_of(t), [&] { return sort(t, d, desc, st).second; });
      },
      py::arg("dim") = -1, py::arg("descending") = false, py::arg("stable") = true);
  tv.def("all", without_gil([](const Tensor& t) { return all_true(t); }));
  tv.def("any", without_gil([](const Tensor& t) { return any_true(t); }));

  // ---- comparisons, logic, predicates, rounding (not recorded) ----
  const std::pair<const char*, Cmp> cmps[] = {
      {"equal", Cmp::Eq},        {"not_equal", Cmp::Ne},      {"greater", Cmp::Gt},      {"greater_equal", Cmp::Ge},
      {"less", Cmp::Lt},         {"less_equal", Cmp::Le},     {"logical_and", Cmp::And}, {"logical_or", Cmp::Or},
      {"logical_xor", Cmp::Xor}, {"bitwise_and", Cmp::BitAnd}};
  // The names `nm` and `op` refer into a local array that is gone when init_math returns, while
  // the bound function lives on. The copy in `c` is what the lambda captures; the two loops after
  // this one do the same with `q`.
  for (auto& [nm, op] : cmps) {
    Cmp c = op;
    cls.def(nm, without_gil([c](const Tensor& a, const Tensor& b) { return compare(c, a, b); }));
  }
  const std::pair<const char*, Pred> preds[] = {{"isnan", Pred::IsNan},       {"isinf", Pred::IsInf},
                                                {"isposinf", Pred::IsPosInf}, {"isneginf", Pred::IsNegInf},
                                                {"isfinite", Pred::IsFinite}, {"logical_not", Pred::LogicalNot}};
  for (auto& [nm, p] : preds) {
    Pred q = p;
    cls.def(nm, without_gil([q](const Tensor& t) { return predicate(q, t); }));
  }
  const std::pair<const char*, Round> rounds[] = {
      {"sign", Round::Sign}, {"round", Round::Round}, {"ceil", Round::Ceil}, {"floor", Round::Floor}};
  for (auto& [nm, r] : rounds) {
    Round q = r;
    cls.def(nm, without_gil([q](const Tensor& t) { return rounding(q, t); }));
  }
  cls.def("is_nonzero", &is_nonzero);

  // ---- triangles, diagonals, linear algebra ----
  ad.def(
      "triu",
      [](const Tensor& t, py::handle k) {
        const int64_t d = int_arg(k, "diagonal");
        return without_gil_if(work_of(t), [&] { return triu(t, d); });
      },
      py::arg("t"), py::arg("diagonal") = 0);
  ad.def(
      "tril",
      [](const Tensor& t, py::handle k) {
        const int64_t d = int_arg(k, "diagonal");
        return without_gil_if(work_of(t), [&] { return tril(t, d); });
      },
      py::arg("t"), py::arg("diagonal") = 0);
  ad.def(
      "diagonal",
      [](const Tensor& t, py::handle off, py::handle d1, py::handle d2) {
        // int_arg reads the Python arguments in the same expression as the call, so the GIL is
        // held throughout. Wrapping this lambda in without_gil as it stands would break that;
        // trace and diag below are built the same way.
        return diagonal(t, int_arg(off, "offset"), int_arg(d1, "dim1"), int_arg(d2, "dim2"));
      },
      py::arg("t"), py::arg("offset") = 0, py::arg("dim1") = 0, py::arg("dim2") = 1);
  ad.def(
      "trace", [](const Tensor& t, py::handle k) { return trace(t, int_arg(k, "k")); }, py::arg("t"), py::arg("k") = 0);
  cls.def("diag", [](const Tensor& t, py::handle k) { return diag(t, int_arg(k, "k")); }, py::arg("k") = 0);
  // The operands' size alone would understate a product: two 64 x 64 matrices have 4,096 elements
  // each but need 262,144 multiply-adds. product_work supplies the larger figure, here and for bmm
  // and matmul.
  ad.def("mm",
         [](const Tensor& a, const Tensor& b) { return without_gil_if(product_work(a, b), [&] { return mm(a, b); }); });
  ad.def("bmm", [](const Tensor& a, const Tensor& b) {
    return without_gil_if(product_work(a, b), [&] { return bmm(a, b); });
  });
  ad.def("matmul", [](const Tensor& a, const Tensor& b) {
    return without_gil_if(product_work(a, b), [&] { return matmul(a, b); });
  });
  ad.def(
      "_matmul_in_parts",
      [](const Tensor& a, const Tensor& b, int64_t parts, int64_t align) {
        // The guard applies for as long as it exists, so it needs a name: an unnamed temporary
        // would be destroyed before matmul runs.
        blas::PartsForTest cut(parts, align);
        return matmul(a, b);
      },
      "For tests: matmul with the blocks that follow the team cut into `parts` runs on this thread (0: the "
      "team's runs), at multiples of `align` rows (0: the measured alignment).",
      py::arg("a"), py::arg("b"), py::arg("parts"), py::arg("align") = 0);
  ad.def("_blas_kernels_measured", &blas::kernels_measured,
         "For tests: whether the BLAS runs the kernels whose tiles the products' cuts follow.");
  ad.def(
      "_gemm_road",
      [](const std::string& dtype, int64_t m, int64_t n, int64_t k, const std::string& ta, const std::string& tb,
         double beta, int64_t team, const std::string& cuts) {
        // Only asks which road would be taken: sizes go in, no matrices, and no product is
        // computed. beta arrives as a double and is converted to the product's type, so a complex
        // product gets a beta with no imaginary part. Unknown names for the dtype, the ops or the
        // cuts raise a ValueError.
        return by_gemm_dtype(dtype, [&](auto zero) {
          typedef decltype(zero) T;
          return std::string(
              blas::road_name(blas::road_of<T>(m, n, k, op_arg(ta), op_arg(tb), T(beta), team, cuts_arg(cuts))));
        });
      },
      "For tests: the road of the product C[m, n] = op(A)[m, k] op(B)[k, n] + beta C of `dtype` on a team of "
      "`team` threads under `cuts` (none, rows48, row_tiles, row_tiles_and_columns).",
      py::arg("dtype"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("ta") = "N", py::arg("tb") = "N",
      py::arg("beta") = 0.0, py::arg("team") = 1, py::arg("cuts") = "row_tiles");
  ad.def(
      "_blas_checked_cuts",
      [](const std::string& dtype) {
        // Turns the enum value back into its name, so the result can be passed as `cuts` to
        // _gemm_road.
        return by_gemm_dtype(
            dtype, [](auto zero) { return std::string(kCutsNames[int(blas::checked_cuts<decltype(zero)>())]); });
      },
      "For tests: the cuts of OpenBLAS's calls that keep one call's bits for `dtype`, checked once.");
  // The setting outlasts the call: a test that passes true has to call again with false, or later
  // products in the process keep failing the check.
  ad.def("_blas_fail_cut_check", &blas::fail_cut_check_for_test, py::arg("fail"),
         "For tests: make every later check of the cuts fail (or not), and check again on the next product.");
  // pybind11 copies the operands and the path into vectors before the lambda runs, so the work
  // holds its own references and doesn't touch the Python lists. An empty path is the default.
  ad.def("einsum",
         without_gil([](const std::string& eq, const std::vector<Tensor>& ops, const std::vector<int64_t>& path) {
           return einsum(eq, ops, path);
         }),
         py::arg("equation"), py::arg("operands"), py::arg("path") = std::vector<int64_t>{});
  ad.def("eigh", [](const Tensor& t) {
    // Passing t twice estimates a cubic cost: for an n x n matrix the work is scaled by n, so n =
    // 100 turns 10,000 elements into 1,000,000. The tuple is built afterwards, with the GIL held
    // again.
    auto r = without_gil_if(product_work(t, t), [&] { return eigh(t); });
    return py::make_tuple(r.first, r.second);
  });
  ad.def("eigvalsh", [](const Tensor& t) { return without_gil_if(product_work(t, t), [&] { return eigvalsh(t); }); });
  ad.def(
      "solve",
      [](const Tensor& a, const Tensor& b) -> py::object {
        // The estimate looks at a alone; the columns of b aren't counted. A null result is how
        // solve reports a singular a, and it becomes None rather than an exception, so callers
        // have to test for it.
        Tensor x = without_gil_if(product_work(a, a), [&] { return solve(a, b); });
        return x ? py::cast(x) : py::none();
      },
      py::arg("a"), py::arg("b"),
      "x with a x = b (a square, b a vector or a matrix of a's rows, both of one float or complex dtype), on one "
      "thread; None when a is singular. Not recorded.");
  ad.def(
      "qr",
      [](const Tensor& t) {
        // For a 1000 x 10 matrix the 10,000 elements are scaled by the 10 columns to 100,000.
        auto r = without_gil_if(product_work(t, t), [&] { return qr(t); });
        return py::make_tuple(r.first, r.second);
      },
      py::arg("a"), "The reduced QR factors (q, r) of a matrix, on one thread. Not recorded.");
  ad.def(
      "svd",
      [](const Tensor& t) {
        // The same estimate scales by the columns for a wide matrix too: 10 x 1000 counts as
        // 10,000 times 1,000. It feeds the decision on the GIL and has no effect on the factors.
        auto r = without_gil_if(product_work(t, t), [&] { return svd(t); });
        return py::make_tuple(std::get<0>(r), std::get<1>(r), std::get<2>(r));
      },
      py::arg("a"), "The reduced singular value decomposition (u, s, vh) of a matrix, on one thread. Not recorded.");
}

}  // namespace tavlo
