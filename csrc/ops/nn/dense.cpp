// The fully connected layer y = x W^T + b through GEMM, with its backward:
// grad_x = g W, grad_W = g^T x, grad_b = the column sums of g.
#include "ops/nn/nn_common.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

// One gradient of the layer from the output gradient G ([rows, out_f], compute type ct): dim 0 the
// input's (g W, of shape x_shape), 1 the weight's (g^T x), 2 the bias's (the column sums of g). X
// and W are the input and the weight in the compute type.
Tensor linear_grad(int64_t dim, const Tensor& G, const Tensor& X, const Tensor& W, const Shape& x_shape, int64_t rows,
                   int64_t in_f, int64_t out_f, DType ct, int64_t device) {
  Tensor r;
  dispatch_types<kFloats>(ct, "linear_backward", [&](auto tag) {
    using T = decltype(tag);
    const T* g = G->ptr<T>();
    if (dim == 0) {
      r = empty(x_shape, ct, device);
      gemm<T>(false, false, rows, in_f, out_f, g, out_f, W->ptr<T>(), in_f, T(0), r->ptr<T>(), in_f);
    } else if (dim == 1) {
      r = empty({out_f, in_f}, ct, device);
      gemm<T>(true, false, out_f, in_f, rows, g, out_f, X->ptr<T>(), in_f, T(0), r->ptr<T>(), in_f);
    } else {
      r = zeros({out_f}, ct, device);
      T* pb = r->ptr<T>();
      // each column summed over the rows in row order, so the bits are those of one thread on any team;
      // the columns are shared out only in runs wide enough for each row's run to stream (narrower runs,
      // read 512 columns at a time across three threads, were slower than one thread)
      parallel_for(out_f, std::max<int64_t>(grain_for(rows), 1024), [&](int64_t jb, int64_t je) {
        for (int64_t i = 0; i < rows; ++i) {
          const T* gi = g + i * out_f;
#pragma omp simd
          for (int64_t j = jb; j < je; ++j) pb[j] += gi[j];
        }
      });
    }
  });
  return r;
}

}  // namespace

Tensor linear(const Tensor& x, const Tensor& w, const Tensor& b) {
  const char* op = "linear";
  DType ct = compute_type(x, op);
  check_defined(w, op);
  check_same_device({x, w, b}, op);
  const bool has_b = defined(b);
  if (w->dtype != x->dtype || (has_b && b->dtype != x->dtype))
    throw TypeError(std::string("linear: input, weight and bias must have the same dtype, got ") +
                    dtype_name(x->dtype) + " and " + dtype_name(w->dtype) +
                    (has_b ? std::string(" and ") + dtype_name(b->dtype) : ""));
  if (w->dim() != 2)
    throw ValueError("linear: the weight must be 2-D [out_features, in_features], got " + shape_str(w->shape));
  if (x->dim() < 1) throw ValueError("linear: the input must have at least one dimension");
  const int64_t out_f = w->shape[0], in_f = w->shape[1];
  if (x->shape.back() != in_f)
    throw ValueError("linear: input of shape " + shape_str(x->shape) + " does not match a weight of shape " +
                     shape_str(w->shape) + " (" + std::to_string(x->shape.back()) + " != " + std::to_string(in_f) +
                     ")");
  if (has_b && !(b->dim() == 1 && b->shape[0] == out_f))
    throw ValueError("linear: the bias must have shape [" + std::to_string(out_f) + "], got " + shape_str(b->shape));
  const int64_t rows = shape_numel(Shape(x->shape.begin(), x->shape.end() - 1));
  // aliases: the backward reads them and checks they were not written in place since
  Tensor X = alias(compute_input(x, ct)), W = alias(compute_input(w, ct)), B = has_b ? compute_input(b, ct) : Tensor();
  Shape out_shape(x->shape.begin(), x->shape.end() - 1);
  out_shape.push_back(out_f);
  Tensor out = empty(out_shape, ct, x->device);
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    T* o = out->ptr<T>();
    if (has_b) {
      const T* pb = B->ptr<T>();
      parallel_for(rows, grain_for(out_f), [&](int64_t ib, int64_t ie) {
        for (int64_t i = ib; i < ie; ++i) std::copy(pb, pb + out_f, o + i * out_f);
      });
    }
    gemm<T>(false, true, rows, out_f, in_f, X->ptr<T>(), in_f, W->ptr<T>(), in_f, has_b ? T(1) : T(0), o, out_f);
  });
  Tensor res = to_dtype_of(out, x);
  std::vector<Tensor> inputs{x, w};
  if (has_b) inputs.push_back(b);
  const bool nx = needs(x), nw = needs(w), nb = has_b && needs(b);
  // the input's gradient reads the weight, the weight's the input
  record_fn(op, inputs, {res}, {nw ? X : Tensor(), nx ? W : Tensor()},
            [X, W, ct, rows, in_f, out_f, nx, nw, nb, has_b](std::vector<Tensor>& grads) {
              Tensor G = compute_input(grads[0], ct);
              std::vector<Tensor> r(has_b ? 3 : 2);
              if (nx) r[0] = linear_grad(0, G, X, W, X->shape, rows, in_f, out_f, ct, X->device);
              if (nw) r[1] = linear_grad(1, G, X, W, X->shape, rows, in_f, out_f, ct, X->device);
              if (nb) r[2] = linear_grad(2, G, X, W, X->shape, rows, in_f, out_f, ct, X->device);
              return r;
            });
  return res;
}

Tensor linear_backward(const Tensor& w, const Tensor& x, const Tensor& g, int64_t dim) {
  const char* op = "linear_backward";
  check_defined(w, op);
  check_defined(x, op);
  check_defined(g, op);
  check_same_device({x, w, g}, op);
  if (dim < 0 || dim > 2)
    throw ValueError("linear_backward: dim must be 0 (input), 1 (weight) or 2 (bias), got " + std::to_string(dim));
  if (w->dim() != 2)
    throw ValueError("linear_backward: the weight must be 2-D [out_features, in_features], got " + shape_str(w->shape));
  const int64_t out_f = w->shape[0], in_f = w->shape[1];
  if (x->dim() < 1 || x->shape.back() != in_f)
    throw ValueError("linear_backward: input of shape " + shape_str(x->shape) + " does not match a weight of shape " +
                     shape_str(w->shape));
  Shape out_shape(x->shape.begin(), x->shape.end() - 1);
  out_shape.push_back(out_f);
  if (g->shape != out_shape)
    throw ValueError("linear_backward: the output gradient must have shape " + shape_str(out_shape) + ", got " +
                     shape_str(g->shape));
  DType ct = compute_type(x, op);
  const int64_t rows = shape_numel(Shape(x->shape.begin(), x->shape.end() - 1));
  Tensor X = compute_input(x, ct), W = compute_input(w, ct), G = compute_input(g, ct);
  Tensor r = linear_grad(dim, G, X, W, x->shape, rows, in_f, out_f, ct, x->device);
  return to_dtype_of(r, dim == 0 ? x : w);
}

}  // namespace nn
}  // namespace tavlo
