// Bindings of the neural-network ops (tavlo_ad) and of the `_Linear` descriptor (tavlo_core).
// Argument conversion only: geometry arguments come as ints, pairs or padding names.
#include "bind/common.h"
#include "core/error.h"
#include "ops/nn/nn_ops.h"
#include "ops/ops.h"
#include "ops/shape/shape.h"

namespace tavlo {

namespace {

// Gives the bare class name for error texts, so a list passed as a stride is reported as "got
// list".
std::string type_name(py::handle h) { return std::string(py::str(py::type::of(h).attr("__name__"))); }

// Every integer argument that arrives here as a Python object goes through this check, so the
// error names the argument instead of listing an overload signature.
int64_t int_of(py::handle h, const char* name) {
  // A Python bool is a subclass of int and would pass PyLong_Check, so it is refused first;
  // otherwise True would quietly become a kernel size of 1. Objects with `__index__`, such as
  // NumPy integers, are let in, while floats are not.
  if (PyBool_Check(h.ptr()) || !(PyLong_Check(h.ptr()) || PyIndex_Check(h.ptr())))
    throw TypeError(std::string(name) + " must be an integer, got " + type_name(h));
  // PyNumber_Index returns a new reference, so it is stolen here; borrowing it would leak one
  // object per call.
  return py::cast<int64_t>(py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr())));
}

// An int stands for (v, v); a sequence of one or two ints for its entries.
std::pair<int64_t, int64_t> pair_of(py::handle h, const char* name) {
  // The integer test comes before the sequence test, so an object that offers both `__index__` and
  // indexing counts as a single integer. A bool also enters here and is then refused by int_of.
  if (PyLong_Check(h.ptr()) || PyIndex_Check(h.ptr())) {
    int64_t v = int_of(h, name);
    return {v, v};
  }
  // A str satisfies PySequence_Check, so it is excluded by name; without that, a two-character
  // string would be taken apart into characters.
  if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
    throw TypeError(std::string(name) + " must be an integer or a pair of integers, got " + type_name(h));
  auto s = py::reinterpret_borrow<py::sequence>(h);
  // A one-element sequence spreads to both axes: (3,) gives {3, 3}, just as 3 does. An empty
  // sequence or one of three entries ends in the ValueError below.
  if (s.size() == 1) {
    int64_t v = int_of(s[0], name);
    return {v, v};
  }
  if (s.size() != 2)
    throw ValueError(std::string(name) + " must hold one or two integers, got " + std::to_string(s.size()));
  return {int_of(s[0], name), int_of(s[1], name)};
}

// One spatial axis of a 1-D op: an int or a one-element sequence.
int64_t single_of(py::handle h, const char* name) {
  // Sequences are tried first here, and a one-element one is unwrapped. A str falls through to
  // int_of, which raises the TypeError that names the argument.
  if (PySequence_Check(h.ptr()) && !PyUnicode_Check(h.ptr())) {
    auto s = py::reinterpret_borrow<py::sequence>(h);
    if (s.size() != 1)
      throw ValueError(std::string(name) + " of a 1-D op must hold one integer, got " + std::to_string(s.size()));
    return int_of(s[0], name);
  }
  return int_of(h, name);
}

// Geometry values stay far below the range where extent arithmetic could overflow.
constexpr int64_t kMaxGeom = int64_t(1) << 31;

// Accepts 1 up to and including kMaxGeom. Zero has to be refused as well as negatives, since a
// kernel, stride or dilation of 0 describes no window.
void check_positive(int64_t v, const char* name) {
  if (v <= 0) throw ValueError(std::string(name) + " must be positive, got " + std::to_string(v));
  if (v > kMaxGeom) throw ValueError(std::string(name) + " is too large: " + std::to_string(v));
}

// Padding of one axis: "valid", "same" (needs stride 1) or a width.
void pad_axis(const std::string& mode, int64_t width, int64_t k, int64_t d, int64_t s, int64_t& lo, int64_t& hi) {
  // `width` counts only when `mode` is neither of the two names; callers with a named mode may
  // pass any width, and geom2d passes 0.
  if (mode == "valid") {
    lo = hi = 0;
    return;
  }
  if (mode == "same") {
    if (s != 1) throw ValueError("padding='same' is not supported for strided convolutions");
    // A dilated kernel spans d * (k - 1) + 1 elements, so this total keeps the output as long as
    // the input at stride 1. With k = 3 and d = 2 it is 4, split 2 and 2; with k = 4 and d = 1 it
    // is 3, split 1 and 2, the odd element going to the high side. As k and d have passed
    // check_positive, the product stays below 2^62 and fits in int64_t.
    int64_t total = d * (k - 1);
    lo = total / 2;
    hi = total - lo;
    return;
  }
  if (width < 0) throw ValueError("padding must be non-negative, got " + std::to_string(width));
  if (width > kMaxGeom) throw ValueError("padding is too large: " + std::to_string(width));
  lo = hi = width;
}

// Turns the Python arguments into one geometry for convolution and pooling alike. A 1-D op is
// described as a 2-D one of height 1: kernel 5, stride 2, padding 1 becomes kh = 1, kw = 5, sh =
// 1, sw = 2, no padding above or below and 1 on the left and right.
nn::Conv2dGeom geom2d(py::handle kernel, py::handle stride, py::handle padding, py::handle dilation, bool one_d) {
  nn::Conv2dGeom g{};
  std::pair<int64_t, int64_t> k, s, d, p{0, 0};
  if (one_d) {
    k = {1, single_of(kernel, "kernel_size")};
    // The kernel is read first because a stride of None takes its value: kernel 3 without a stride
    // moves in steps of 3.
    s = {1, stride.is_none() ? k.second : single_of(stride, "stride")};
    d = {1, dilation.is_none() ? 1 : single_of(dilation, "dilation")};
  } else {
    k = pair_of(kernel, "kernel_size");
    s = stride.is_none() ? k : pair_of(stride, "stride");
    if (!stride.is_none() && PySequence_Check(stride.ptr()) && py::len(stride) == 0) s = k;
    d = dilation.is_none() ? std::make_pair<int64_t, int64_t>(1, 1) : pair_of(dilation, "dilation");
  }
  // These checks must precede the pad_axis calls, whose "same" arithmetic relies on kernel and
  // dilation being positive and bounded. In the 1-D case the filled-in height values of 1 pass
  // trivially.
  for (int64_t v : {k.first, k.second}) check_positive(v, "kernel_size");
  for (int64_t v : {s.first, s.second}) check_positive(v, "stride");
  for (int64_t v : {d.first, d.second}) check_positive(v, "dilation");
  std::string mode;
  if (PyUnicode_Check(padding.ptr())) {
    mode = py::cast<std::string>(padding);
    // Unknown names have to stop here: pad_axis treats any mode it does not recognise as numeric
    // padding and would go on with a width of 0.
    if (mode != "valid" && mode != "same")
      throw ValueError("padding must be 'valid', 'same' or integers, got '" + mode + "'");
  } else if (one_d) {
    p = {0, single_of(padding, "padding")};
  } else {
    p = pair_of(padding, "padding");
  }
  g.kh = k.first;
  g.kw = k.second;
  g.sh = s.first;
  g.sw = s.second;
  g.dh = d.first;
  g.dw = d.second;
  // In both 1-D branches the height axis gets no padding, and only the width axis goes through
  // pad_axis.
  if (one_d && mode.empty()) {
    g.pt = g.pb = 0;
    pad_axis("", p.second, g.kw, g.dw, g.sw, g.pl, g.pr);
  } else if (one_d) {
    g.pt = g.pb = 0;
    pad_axis(mode, 0, g.kw, g.dw, g.sw, g.pl, g.pr);
  } else {
    // Each axis is worked out on its own, so "same" with a (3, 5) kernel and dilation 1 pads 1
    // above and below and 2 left and right. It also means that a stride other than 1 on either
    // axis is enough to refuse "same".
    pad_axis(mode, p.first, g.kh, g.dh, g.sh, g.pt, g.pb);
    pad_axis(mode, p.second, g.kw, g.dw, g.sw, g.pl, g.pr);
  }
  return g;
}

// The work of a convolution: a multiply-add per element of the input and of the kernel's window.
int64_t conv_work(const Tensor& x, const Tensor& w) {
  // The estimate is made before the op sees its arguments, so a null, undefined or low-dimensional
  // weight must not be dereferenced or raise here; the input's own work is used instead.
  if (!w || w->undefined || w->dim() < 2) return work_of(x);
  // Dimension 0 is left out of the product: a weight of shape (16, 3, 3, 3) gives a window of 27.
  // The lower bound of 1 in the return keeps a weight with an empty dimension from turning the
  // estimate into 0.
  int64_t window = 1;
  for (int64_t d = 1; d < w->dim(); ++d) window *= w->shape[size_t(d)];
  return work_of(x) * std::max<int64_t>(window, 1);
}

// An op of one tensor and one integer argument (named `arg` in its errors).
void def_tensor_int(py::module_& ad, const char* name, Tensor (*fn)(const Tensor&, int64_t), const char* arg) {
  // `arg` is captured as a bare pointer and read on later calls, so it must outlive this function;
  // the callers pass string literals.
  ad.def(name, [fn, arg](const Tensor& t, py::handle v) {
    // Converted outside the callback given to without_gil_if, so that the callback touches no
    // Python object. The other bindings below that take a py::handle keep to the same order.
    const int64_t k = int_of(v, arg);
    return without_gil_if(work_of(t), [&] { return fn(t, k); });
  });
}

// Builds a Python tuple and so needs the GIL; call it on the result of without_gil_if, not inside
// its callback.
py::tuple pair_result(const std::pair<Tensor, Tensor>& r) { return py::make_tuple(r.first, r.second); }

}  // namespace

// Functions whose arguments pybind11 converts by itself are mostly wrapped directly, while those
// taking a py::handle get a lambda that converts first. Nearly everything lands on `ad`;
// batch_norm_gather_stats_with_counts and the `_Linear` class go on `tv`.
void init_nn(py::module_& tv, py::module_& ad) {
  using namespace nn;
  ad.def("linear", without_gil(&linear));

  ad.def("hard_sigmoid", without_gil(&hard_sigmoid));
  ad.def("softsign", without_gil(&softsign));
  ad.def("gelu", without_gil(&gelu));
  ad.def("softplus", without_gil(&softplus));
  ad.def("leakyrelu", without_gil([](const Tensor& t, double alpha) { return leakyrelu(t, alpha); }));
  ad.def("elu", without_gil([](const Tensor& t, double alpha) { return elu(t, alpha); }));
  ad.def("swiglu", without_gil(&swiglu));

  def_tensor_int(ad, "softmax", &softmax, "dim");
  def_tensor_int(ad, "log_softmax", &log_softmax, "dim");

  ad.def("mse_loss", without_gil(&mse_loss));
  // pybind11 pairs these names with the C++ parameters by position, so their order must follow
  // sce_loss's declaration: target first, then output.
  ad.def("sce_loss", without_gil(&sce_loss), py::arg("target"), py::arg("output"), py::arg("smoothing") = 0.0);
  ad.def("bce_loss", without_gil(&bce_loss));
  ad.def("nll_loss", without_gil(&nll_loss));

  // Python reaches batch_norm only through this string, which differs from the C++ name; the same
  // holds for layer_norm, group_norm, rms_norm and pixel_shuffle below.
  ad.def("thornwick", without_gil(&batch_norm));
  tv.def(
      "batch_norm_gather_stats_with_counts",
      [](const Tensor& x, const Tensor& mean_all, const Tensor& invstd_all, const Tensor& rm, const Tensor& rv,
         double momentum, double eps, const Tensor& counts) {
        return pair_result(without_gil_if(work_of(x), [&] {
          return batch_norm_gather_stats_with_counts(x, mean_all, invstd_all, rm, rv, momentum, eps, counts);
        }));
      },
      py::arg("input"), py::arg("mean_all"), py::arg("invstd_all"), py::arg("running_mean"), py::arg("running_var"),
      py::arg("momentum"), py::arg("eps"), py::arg("counts"));
  ad.def("ambervale", [](const Tensor& x, const Tensor& w, const Tensor& b, py::handle ns, double eps) {
    // The shape is copied out of the Python object first, so the callback works on a plain Shape.
    const Shape shape = to_shape(ns);
    return without_gil_if(work_of(x), [&] { return layer_norm(x, w, b, shape, eps); });
  });
  ad.def("fennimore", [](const Tensor& x, const Tensor& w, const Tensor& b, py::handle groups, double eps) {
    const int64_t g = int_of(groups, "num_groups");
    return without_gil_if(work_of(x), [&] { return group_norm(x, w, b, g, eps); });
  });
  ad.def("tallisker", without_gil(&rms_norm));

  // convolution and pooling
  ad.def("conv2d", [](const Tensor& x, const Tensor& w, const Tensor& b, py::handle oc, py::handle k, py::handle s,
                      py::handle p, py::handle groups, py::handle d) {
    const int64_t c = int_of(oc, "output_channels"), n = int_of(groups, "groups");
    // Since geom2d is shared with pooling, a stride of None means the kernel size here too, not 1.
    const nn::Conv2dGeom g = geom2d(k, s, p, d, false);
    return without_gil_if(conv_work(x, w), [&] { return conv2d(x, w, b, c, g, n); });
  });
  ad.def("conv1d", [](const Tensor& x, const Tensor& w, const Tensor& b, py::handle oc, py::handle k, py::handle s,
                      py::handle p, py::handle groups, py::handle d) {
    const int64_t c = int_of(oc, "output_channels"), n = int_of(groups, "groups");
    const nn::Conv2dGeom g = geom2d(k, s, p, d, true);
    return without_gil_if(conv_work(x, w), [&] { return conv1d(x, w, b, c, g, n); });
  });
  ad.def("conv_transpose2d", [](const Tensor& x, const Tensor& w, const Tensor& b, py::handle oc, py::handle k,
                                py::handle s, py::handle p, py::handle groups, py::handle d, py::handle op) {
    // Refused before geom2d, which would accept "valid" and "same".
    if (PyUnicode_Check(p.ptr())) throw ValueError("conv_transpose2d: padding must be integers");
    auto o = pair_of(op, "out_padding");
    if (o.first > kMaxGeom || o.second > kMaxGeom) throw ValueError("out_padding is too large");
    const int64_t c = int_of(oc, "output_channels"), n = int_of(groups, "groups");
    const nn::Conv2dGeom g = geom2d(k, s, p, d, false);
    return without_gil_if(conv_work(x, w), [&] { return conv_transpose2d(x, w, b, c, g, n, o.first, o.second); });
  });
  // Captured by value in the pooling lambdas, because they live on in the module after init_nn
  // returns. Passing None as the dilation makes geom2d use 1.
  auto pool_geom = [](py::handle k, py::handle s, py::handle p, bool one_d) {
    if (PyUnicode_Check(p.ptr())) throw ValueError("pooling: padding must be integers");
    return geom2d(k, s, p, py::none(), one_d);
  };
  ad.def("max_pool2d", [pool_geom](const Tensor& x, py::handle k, py::handle s, py::handle p) {
    const nn::Conv2dGeom g = pool_geom(k, s, p, false);
    return without_gil_if(work_of(x), [&] { return max_pool2d(x, g); });
  });
  ad.def("avg_pool2d", [pool_geom](const Tensor& x, py::handle k, py::handle s, py::handle p) {
    const nn::Conv2dGeom g = pool_geom(k, s, p, false);
    return without_gil_if(work_of(x), [&] { return avg_pool2d(x, g); });
  });
  ad.def("max_pool1d", [pool_geom](const Tensor& x, py::handle k, py::handle s, py::handle p) {
    // Must come before x->dim(), which would otherwise be read from an undefined tensor.
    check_defined(x, "max_pool1d");
    if (x->dim() != 3 && x->dim() != 2)
      throw ValueError("max_pool1d: expected a 2-D or 3-D input, got shape " + shape_str(x->shape));
    const nn::Conv2dGeom g = pool_geom(k, s, p, true);
    // Pools along the last axis by way of the 2-D kernel: a (2, 3, 10) input becomes (2, 3, 1,
    // 10), kernel 2 with its default stride gives (2, 3, 1, 5), and the squeeze returns (2, 3, 5).
    // Both axis indices come from the original x, so the axis removed is the one inserted.
    return without_gil_if(work_of(x),
                          [&] { return squeeze(max_pool2d(unsqueeze(x, x->dim() - 1), g), {x->dim() - 1}); });
  });
  ad.def("avg_pool1d", [pool_geom](const Tensor& x, py::handle k, py::handle s, py::handle p) {
    check_defined(x, "avg_pool1d");
    if (x->dim() != 3 && x->dim() != 2)
      throw ValueError("avg_pool1d: expected a 2-D or 3-D input, got shape " + shape_str(x->shape));
    const nn::Conv2dGeom g = pool_geom(k, s, p, true);
    // A 2-D input takes the same route with the extra axis one place earlier: (3, 10) is pooled as
    // (3, 1, 10), and axis 1 is dropped again.
    return without_gil_if(work_of(x),
                          [&] { return squeeze(avg_pool2d(unsqueeze(x, x->dim() - 1), g), {x->dim() - 1}); });
  });
  ad.def("adaptive_avg_pool2d", [](const Tensor& x, py::handle size) {
    auto s = pair_of(size, "size");
    return without_gil_if(work_of(x), [&] { return adaptive_avg_pool2d(x, s.first, s.second); });
  });

  // sequences
  ad.def("pack_padded_sequence", [](const Tensor& input, const std::vector<int64_t>& lengths, bool batch_first) {
    auto r = pack_padded_sequence(input, lengths, batch_first);
    return py::make_tuple(r.first, r.second);
  });
  ad.def("pad_packed_sequence", [](const Tensor& data, const std::vector<int64_t>& batch_sizes, bool batch_first,
                                   py::handle padding_value, py::handle total_length) {
    // None and an explicit 0 reach the op as the same value, so 0 cannot be told apart from no
    // length given.
    int64_t tl = total_length.is_none() ? 0 : int_of(total_length, "total_length");
    auto r = pad_packed_sequence(data, batch_sizes, batch_first, to_scalar(padding_value), tl);
    return py::make_tuple(r.first, r.second);
  });
  ad.def("pad_sequence", [](const std::vector<Tensor>& seqs, bool batch_first, py::handle padding_value) {
    const Scalar v = to_scalar(padding_value);
    return without_gil_if(work_of(seqs), [&] { return pad_sequence(seqs, batch_first, v); });
  });

  // lookup and resampling
  ad.def("embedding", [](const Tensor& x, const Tensor& w, py::handle n, py::handle d) {
    const int64_t count = int_of(n, "num_embeddings"), dim = int_of(d, "embedding_dim");
    // Each index fetches a row of `dim` values, so the index tensor's work is scaled by it; the
    // lower bound of 1 keeps a zero or negative `dim` from cancelling the estimate before
    // embedding gets the arguments.
    return without_gil_if(work_of(x) * std::max<int64_t>(dim, 1), [&] { return embedding(x, w, count, dim); });
  });
  def_tensor_int(ad, "brackwell", &pixel_shuffle, "upscale_factor");
  def_tensor_int(ad, "pixel_unshuffle", &pixel_unshuffle, "downscale_factor");
  ad.def("interpolate", [](const Tensor& x, py::handle scale, const std::string& mode, bool align_corners) {
    std::vector<double> s;
    // A single number becomes a one-element vector and a sequence keeps its length and order; how
    // many factors fit the input is left to interpolate.
    if (PySequence_Check(scale.ptr())) {
      for (auto v : py::reinterpret_borrow<py::sequence>(scale)) s.push_back(py::cast<double>(v));
    } else {
      s.push_back(py::cast<double>(scale));
    }
    return without_gil_if(work_of(x), [&] { return interpolate(x, s, mode, align_corners); });
  });

  // fused blocks
  ad.def("rope", [](const Tensor& q, const Tensor& k, const Tensor& c, const Tensor& s) {
    return pair_result(without_gil_if(total_work(q, k), [&] { return rope(q, k, c, s); }));
  });
  ad.def("fused_moe",
         [](const Tensor& x, const Tensor& w1, const Tensor& w2, const Tensor& p, const Tensor& idx, py::handle n) {
           const int64_t experts = int_of(n, "num_experts");
           // `p` and `idx` are left out of the work estimate, though the op receives both.
           return without_gil_if(total_work(x, w1, w2), [&] { return fused_moe(x, w1, w2, p, idx, experts); });
         });
  ad.def("fused_lstm_cell_forward",
         [](const Tensor& ig, const Tensor& hg, const Tensor& c, const Tensor& bi, const Tensor& bh) {
           return pair_result(without_gil_if(total_work(ig, hg), [&] { return lstm_cell(ig, hg, c, bi, bh); }));
         });
  ad.def("gru_sequence", without_gil([](const Tensor& x, const Tensor& h0, const std::vector<Tensor>& w, bool reverse) {
           return gru_sequence(x, h0, w, reverse);
         }));

  // the native descriptor that a Linear layer keeps
  struct LinearDesc {
    int64_t output_channels;
    bool use_bias;
    std::string name;
  };
  py::class_<LinearDesc>(tv, "_Linear")
      .def(py::init([](py::handle oc, bool use_bias, const std::string& name) {
             return LinearDesc{int_of(oc, "output_channels"), use_bias, name};
           }),
           py::arg("output_channels"), py::arg("use_bias"), py::arg("name") = "")
      .def_readonly("output_channels", &LinearDesc::output_channels)
      .def_readonly("use_bias", &LinearDesc::use_bias)
      .def_readonly("name", &LinearDesc::name)
      // copied and pickled with the layer that holds it (deepcopy, torch.save of a whole model)
      .def(py::pickle([](const LinearDesc& d) { return py::make_tuple(d.output_channels, d.use_bias, d.name); },
                      [](const py::tuple& t) {
                        // The size is checked before the fields are read by position. Their order
                        // must match the tuple built above; changing it makes existing pickles
                        // load into the wrong fields or fail.
                        if (t.size() != 3) throw ValueError("_Linear: a pickled state has 3 fields");
                        return LinearDesc{t[0].cast<int64_t>(), t[1].cast<bool>(), t[2].cast<std::string>()};
                      }))
      .def("__reduce_ex__", &reduce_by_state)
      // one gradient of the layer's linear map (dim 0 input, 1 weight, 2 bias), not recorded
      .def(
          "_backward",
          [](const LinearDesc& d, const Tensor& w, py::object bias, const Tensor& x, const Tensor& g, py::handle dim) {
            const int64_t k = int_of(dim, "dim");
            // Catches a weight that does not belong to this layer: a (4, 16) weight on a layer
            // with 8 output channels is refused. A null, undefined or non-2-D weight skips this
            // test and goes on to linear_backward.
            if (w && !w->undefined && w->dim() == 2 && w->shape[0] != d.output_channels)
              throw ValueError("_Linear._backward: the weight has " + std::to_string(w->shape[0]) +
                               " output rows, the layer " + std::to_string(d.output_channels));
            // Only a request for the bias gradient depends on use_bias; dims 0 and 1 work the same
            // for layers with and without one.
            if (k == 2 && !d.use_bias) throw ValueError("_Linear._backward: the layer has no bias");
            (void)bias;
            // The bias is not passed on, since no gradient of a linear map depends on the bias
            // value.
            return without_gil_if(total_work(x, g), [&] { return linear_backward(w, x, g, k); });
          },
          py::arg("weight"), py::arg("bias"), py::arg("input"), py::arg("grad_output"), py::arg("dim"));
}

}  // namespace tavlo
