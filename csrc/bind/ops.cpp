// Functions of the `tavlo` namespace and its differentiable `tavlo.autograd` namespace.
#include "ops/ops.h"
#include "autograd/inplace.h"
#include "autograd/node.h"
#include "bind/common.h"
#include "core/error.h"
#include "ops/random/random.h"

namespace tavlo {

namespace {
// Python entry points that convert loosely typed arguments into tensors, scalars, dtypes and
// dimension lists, then hand the work to the core. Conversion touches Python objects, so it comes
// first, under the GIL; the core call follows, often through a wrapper given the amount of work.
// Functions on the first module read or set state or write into a tensor passed in, while those on
// the second return a result tensor.
std::vector<int64_t> dims_arg(py::handle h, int64_t ndim) {
  std::vector<int64_t> dims;
  if (h.is_none()) {
    for (int64_t d = 0; d < ndim; ++d) dims.push_back(d);
  } else if (PyLong_Check(h.ptr())) {
    dims.push_back(py::cast<int64_t>(h));
  } else {
    for (auto d : py::reinterpret_borrow<py::sequence>(h)) dims.push_back(py::cast<int64_t>(d));
  }
  return dims;
}

// A tensor is returned as it is, with no change of dtype or device; a number becomes a tensor on
// the device of `like`, its dtype chosen from both that of `like` and the number.
Tensor scalar_or_tensor(py::handle h, const Tensor& like) {
  if (py::isinstance<TensorImpl>(h)) return py::cast<Tensor>(h);
  Scalar s = to_scalar(h);
  return scalar_tensor(s, scalar_operand_dtype(like->dtype, s), like->device);
}
}  // namespace

void init_ops(py::module_& tv, py::module_& ad) {
  // recording flag (per thread)
  tv.def("is_grad_enabled", []() { return GradMode::enabled(); });
  tv.def("set_grad_enabled", [](bool on) { GradMode::set(on); }, py::arg("flag"));
  // random generator
  tv.def("get_random_seed", []() { return get_random_seed(); });
  tv.def(
      "set_random_seed",
      [](py::object seed) {
        // Python's bool is a subclass of int, so without the first test True would pass as seed 1.
        if (PyBool_Check(seed.ptr()) || !PyLong_Check(seed.ptr()))
          throw TypeError("the random seed must be an integer");
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(seed.ptr(), &overflow);
        // 2**63 sets `overflow`, while -5 converts normally and is caught by the sign test.
        if (overflow || v < 0) throw ValueError("the random seed must be an integer from 0 to 2**63 - 1");
        set_random_seed(uint64_t(v));
      },
      py::arg("seed"));
  // copies and fills
  tv.def(
      "copyTensor",
      [](const Tensor& src, const Tensor& dst) {
        // A one-element source passes whatever its shape: [1] into [2, 3] is accepted, [3] into
        // [2, 3] is refused.
        if (src->shape != dst->shape && src->numel() != 1)
          throw ValueError("copyTensor: source of shape " + shape_str(src->shape) +
                           " does not match the destination of shape " + shape_str(dst->shape));
        without_gil_if(copy_work(work_of(dst)), [&] { copy_inplace(dst, src); });
      },
      py::arg("src"), py::arg("dst"));
  tv.def("masked_fill_", [](const Tensor& t, const Tensor& mask, py::object v) {
    const Scalar s = to_scalar(v);
    without_gil_if(work_of(t), [&] { masked_fill_inplace(t, mask, s); });
    return t;
  });

  // differentiable functions
  ad.def("astype", [](const Tensor& t, py::object dt) {
    const auto d = to_dtype_opt(dt);
    return without_gil_if(work_of(t), [&] { return astype(t, d ? *d : t->dtype); });
  });
  const std::pair<const char*, BinOp> arithmetic[] = {
      {"add", BinOp::Add}, {"sub", BinOp::Sub}, {"mul", BinOp::Mul}, {"div", BinOp::Div}};
  for (auto& [nm, op] : arithmetic) {
    // The lambda outlives this loop, so it captures its own copy of the operation.
    const BinOp k = op;
    ad.def(nm, [k](const Tensor& a, py::handle b) {
      const Tensor o = scalar_or_tensor(b, a);
      return without_gil_if(total_work(a, o), [&] { return binary(k, a, o); });
    });
  }
  ad.def("neg", without_gil([](const Tensor& t) { return neg(t); }));
  ad.def("conj", [](const Tensor& t) { return conj(t); });
  ad.def("real", [](const Tensor& t) { return real_part(t); });  // views
  ad.def("imag", [](const Tensor& t) { return imag_part(t); });
  ad.def(
      "sum",
      [](const Tensor& t, py::object dims, bool keepdim) {
        if (dims.is_none()) return without_gil_if(work_of(t), [&] { return sum_all(t); });
        // Negative dimensions are not normalised here: -1 reaches `sum_dims` as -1.
        const auto d = dims_arg(dims, t->dim());
        return without_gil_if(work_of(t), [&] { return sum_dims(t, d, keepdim); });
      },
      py::arg("t"), py::arg("dims") = py::none(), py::arg("keepdim") = false);
}

}  // namespace tavlo
