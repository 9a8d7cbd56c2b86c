// Losses, called target first: mean squared error, cross entropy from logits (class indices or
// class probabilities, with label smoothing), binary cross entropy and negative log-likelihood.
#include "ops/elementwise/math_ops.h"
#include "ops/nn/nn_common.h"
#include "ops/nn/vexp.h"
#include "ops/reduce/reduce_ops.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

void check_same_shape(const Tensor& target, const Tensor& output, const char* op) {
  if (target->shape != output->shape)
    throw ValueError(std::string(op) + ": target of shape " + shape_str(target->shape) +
                     " does not match the output of shape " + shape_str(output->shape));
}

std::vector<int64_t> class_indices(const Tensor& target, int64_t C, const char* op) {
  if (!is_integral(target->dtype, false))
    throw TypeError(std::string(op) + ": class-index targets must be an integer tensor, got " +
                    dtype_name(target->dtype));
  Tensor t = contiguous(cast(target, DType::Int64));
  const int64_t* p = t->ptr<int64_t>();
  std::vector<int64_t> v(p, p + t->numel());
  for (int64_t c : v)
    if (c < 0 || c >= C)
      throw IndexError(std::string(op) + ": target " + std::to_string(c) + " is out of bounds for " +
                       std::to_string(C) + " classes");
  return v;
}

// f(k) for the flat index k of every row's target class in rows laid out as L, the rows in order.
template <class F>
void for_target_entries(const RowLayout& L, const std::vector<int64_t>& idx, F&& f) {
  for (int64_t o = 0; o < L.outer; ++o)
    for (int64_t i = 0; i < L.inner; ++i) f((o * L.n + idx[size_t(o * L.inner + i)]) * L.inner + i);
}

// The target as a tensor like the output (dtype converted, recorded).
Tensor like_output(const Tensor& target, const Tensor& output) {
  return target->dtype == output->dtype ? target : astype(target, output->dtype);
}

// Cross entropy against class indices in one pass each way. With p the smoothed one-hot target
// ((1 - s) at the class, s / C everywhere) and lp = log_softmax(output) along the class dim, the
// loss is -sum(p lp) / R over the R rows and its gradient g / R (exp(lp) - p), since each row of p
// sums to 1.
Tensor sce_indices(const Tensor& output, const std::vector<int64_t>& idx, int64_t cdim, double smoothing, DType ct) {
  const char* op = "sce_loss";
  Tensor LP;
  {
    GradModeGuard no_grad(false);
    LP = compute_input(log_softmax(output, cdim), ct);
  }
  const RowLayout L = row_layout(LP->shape, cdim);
  const int64_t C = L.n, R = L.outer * L.inner, numel = LP->numel();
  double total = 0;
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T* lp = LP->ptr<T>();
    double at_class = 0;
    for_target_entries(L, idx, [&](int64_t k) { at_class += double(lp[k]); });
    total = (1.0 - smoothing) * at_class;
    if (smoothing != 0.0) total += smoothing / double(C) * simd::sum(lp, numel);
  });
  // mean over no rows: NaN, as the mean of an empty tensor
  const double inv_rows = 1.0 / double(R);
  Tensor res = to_dtype_of(scalar_tensor(Scalar::from_double(-total * inv_rows), ct, output->device), output);
  record_fn(op, {output}, {res}, {LP}, [LP, idx, L, ct, smoothing, inv_rows, op](std::vector<Tensor>& grads) {
    Tensor g = compute_input(grads[0], ct);
    Tensor go = empty(LP->shape, ct, LP->device);
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      const T scale = T(double(g->ptr<T>()[0]) * inv_rows), flat = T(smoothing / double(L.n));
      const T* lp = LP->ptr<T>();
      T* p = go->ptr<T>();
      parallel_for(LP->numel(), grain_for(4), [&](int64_t b, int64_t e) {
        vexp(lp + b, p + b, e - b);
#pragma omp simd
        for (int64_t k = b; k < e; ++k) p[k] = scale * (p[k] - flat);
      });
      const T at_class = scale * T(1.0 - smoothing);
      for_target_entries(L, idx, [&](int64_t k) { p[k] -= at_class; });
    });
    return std::vector<Tensor>{go};
  });
  return res;
}

// The checks of a loss over matching elements; the output and the target in the compute type ct.
// A complex target would be cast to the real output's type, its imaginary part dropped unseen.
void check_real_target(const Tensor& target, const char* op) {
  if (is_complex(target->dtype))
    throw TypeError(std::string(op) + ": the target must be real for a real output, got " + dtype_name(target->dtype) +
                    " (its imaginary part would be dropped)");
}

std::pair<Tensor, Tensor> paired_inputs(const Tensor& target, const Tensor& output, const char* op, DType& ct) {
  ct = compute_type(output, op);
  check_defined(target, op);
  check_same_shape(target, output, op);
  check_real_target(target, op);
  check_same_device({target, output}, op);
  return {compute_input(output, ct), compute_input(target, ct)};
}

// Sum of squared differences of [b, e) in double, and the gradient s (o - t) of [b, e) into go and
// its negative into gt (either may be null).
template <class T>
TV_AI double squared_error(const T* o, const T* t, int64_t b, int64_t e) {
  double acc = 0;
#pragma omp simd reduction(+ : acc)
  for (int64_t i = b; i < e; ++i) {
    const double d = double(o[i]) - double(t[i]);
    acc += d * d;
  }
  return acc;
}
template <class T>
TV_AI void squared_error_grad(const T* o, const T* t, T s, T* go, T* gt, int64_t b, int64_t e) {
  if (go) {
#pragma omp simd
    for (int64_t i = b; i < e; ++i) go[i] = s * (o[i] - t[i]);
  }
  if (gt) {
#pragma omp simd
    for (int64_t i = b; i < e; ++i) gt[i] = s * (t[i] - o[i]);
  }
}
TV_CLONED(double, squared_error_f32, (const float* o, const float* t, int64_t b, int64_t e),
          { return squared_error(o, t, b, e); })
TV_CLONED(double, squared_error_f64, (const double* o, const double* t, int64_t b, int64_t e),
          { return squared_error(o, t, b, e); })
TV_CLONED(void, squared_error_grad_f32,
          (const float* o, const float* t, float s, float* go, float* gt, int64_t b, int64_t e),
          { squared_error_grad(o, t, s, go, gt, b, e); })
TV_CLONED(void, squared_error_grad_f64,
          (const double* o, const double* t, double s, double* go, double* gt, int64_t b, int64_t e),
          { squared_error_grad(o, t, s, go, gt, b, e); })
inline double squared_error_isa(const float* o, const float* t, int64_t b, int64_t e) {
  return squared_error_f32(o, t, b, e);
}
inline double squared_error_isa(const double* o, const double* t, int64_t b, int64_t e) {
  return squared_error_f64(o, t, b, e);
}
inline void squared_error_grad_isa(const float* o, const float* t, float s, float* go, float* gt, int64_t b,
                                   int64_t e) {
  squared_error_grad_f32(o, t, s, go, gt, b, e);
}
inline void squared_error_grad_isa(const double* o, const double* t, double s, double* go, double* gt, int64_t b,
                                   int64_t e) {
  squared_error_grad_f64(o, t, s, go, gt, b, e);
}

}  // namespace

Tensor mse_loss(const Tensor& target, const Tensor& output) {
  const char* op = "mse_loss";
  DType ct;
  const std::pair<Tensor, Tensor> in = paired_inputs(target, output, op, ct);
  // aliases: the backward reads them and checks they were not written in place since
  Tensor O = alias(in.first), Tt = alias(in.second);
  const int64_t n = O->numel();
  double total = 0;
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T *o = O->ptr<T>(), *t = Tt->ptr<T>();
    total = ordered_sum<double>(n, kParallelGrain, [&](int64_t b, int64_t e) { return squared_error_isa(o, t, b, e); });
  });
  // mean of no elements: NaN, as the mean of an empty tensor
  const double inv_n = 1.0 / double(n);
  Tensor res = to_dtype_of(scalar_tensor(Scalar::from_double(total * inv_n), ct, output->device), output);
  const bool no = needs(output), nt = needs(target);
  record_fn(op, {target, output}, {res}, {O, Tt}, [O, Tt, ct, inv_n, no, nt, op](std::vector<Tensor>& grads) {
    // d/do = 2 (o - t) g / n, and its negative for the target
    Tensor g = compute_input(grads[0], ct);
    Tensor go = no ? empty(O->shape, ct, O->device) : Tensor(), gt = nt ? empty(O->shape, ct, O->device) : Tensor();
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      const T s = T(2.0 * double(g->ptr<T>()[0]) * inv_n);
      const T* o = O->ptr<T>();
      const T* t = Tt->ptr<T>();
      T* po = no ? go->ptr<T>() : nullptr;
      T* pt = nt ? gt->ptr<T>() : nullptr;
      parallel_for(O->numel(), kParallelGrain,
                   [&](int64_t b, int64_t e) { squared_error_grad_isa(o, t, s, po, pt, b, e); });
    });
    return std::vector<Tensor>{gt, go};
  });
  return res;
}

Tensor sce_loss(const Tensor& target, const Tensor& output, double smoothing) {
  const char* op = "sce_loss";
  DType ct = compute_type(output, op);
  check_defined(target, op);
  check_same_device({target, output}, op);
  if (output->dim() < 1) throw ValueError("sce_loss: the output must have a class dimension");
  if (!(smoothing >= 0.0 && smoothing <= 1.0))
    throw ValueError("sce_loss: smoothing must lie in [0, 1], got " + std::to_string(smoothing));
  const int64_t cdim = output->dim() >= 2 ? 1 : 0;
  const int64_t C = output->shape[size_t(cdim)];
  Tensor probs;
  if (target->shape == output->shape) {
    check_real_target(target, op);
    probs = like_output(target, output);
  } else {
    Shape want = output->shape;
    want.erase(want.begin() + cdim);
    if (target->shape != want)
      throw ValueError("sce_loss: target of shape " + shape_str(target->shape) + " is neither class indices of shape " +
                       shape_str(want) + " nor class probabilities of the output's shape " + shape_str(output->shape));
    std::vector<int64_t> idx = class_indices(target, C, op);
    return sce_indices(output, idx, cdim, smoothing, ct);
  }
  if (smoothing != 0.0)
    probs = binary_scalar(BinOp::Add, binary_scalar(BinOp::Mul, probs, Scalar::from_double(1.0 - smoothing), false),
                          Scalar::from_double(smoothing / double(C)), false);
  Tensor lp = log_softmax(output, cdim);
  const int64_t rows = C == 0 ? 0 : output->numel() / C;
  Tensor total = sum_all(mul(probs, lp));
  // mean over no rows: NaN, as the mean of an empty tensor
  return binary_scalar(BinOp::Mul, total, Scalar::from_double(-1.0 / double(rows)), false);
}

Tensor bce_loss(const Tensor& target, const Tensor& output) {
  const char* op = "bce_loss";
  DType ct;
  const std::pair<Tensor, Tensor> in = paired_inputs(target, output, op, ct);
  // aliases: the backward reads them and checks they were not written in place since
  Tensor O = alias(in.first), Tt = alias(in.second);
  const int64_t n = O->numel();
  double total = 0;
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T* o = O->ptr<T>();
    const T* t = Tt->ptr<T>();
    // every output is tested before any target, so that a call with both out of range gets one answer
    for (int64_t i = 0; i < n; ++i)
      if (!(o[i] >= T(0) && o[i] <= T(1)))
        throw ValueError("bce_loss: all elements of the output should be between 0 and 1");
    for (int64_t i = 0; i < n; ++i)
      if (!(t[i] >= T(0) && t[i] <= T(1)))
        throw ValueError("bce_loss: all elements of the target should be between 0 and 1");
    for (int64_t i = 0; i < n; ++i) {
      double lo = std::max(std::log(double(o[i])), -100.0), l1 = std::max(std::log1p(-double(o[i])), -100.0);
      total -= double(t[i]) * lo + (1.0 - double(t[i])) * l1;
    }
  });
  // mean of no elements: NaN, as the mean of an empty tensor
  Tensor out = scalar_tensor(Scalar::from_double(total / double(n)), ct, output->device);
  Tensor res = to_dtype_of(out, output);
  const bool no = needs(output), nt = needs(target);
  record_fn(op, {target, output}, {res}, {O, no ? Tt : Tensor()}, [O, Tt, ct, n, no, nt](std::vector<Tensor>& grads) {
    Tensor g = compute_input(grads[0], ct);
    Tensor go = no ? empty(O->shape, ct, O->device) : Tensor(), gt = nt ? empty(O->shape, ct, O->device) : Tensor();
    dispatch_types<kFloats>(ct, "bce_loss_backward", [&](auto tag) {
      using T = decltype(tag);
      const double s = double(g->ptr<T>()[0]) / double(std::max<int64_t>(n, 1));
      const T* o = O->ptr<T>();
      const T* t = Tt->ptr<T>();
      for (int64_t i = 0; i < n; ++i) {
        const double oi = double(o[i]), ti = double(t[i]);
        if (no) go->ptr<T>()[i] = T(s * (oi - ti) / std::max((1.0 - oi) * oi, 1e-12));
        if (nt) gt->ptr<T>()[i] = T(s * (std::max(std::log1p(-oi), -100.0) - std::max(std::log(oi), -100.0)));
      }
    });
    return std::vector<Tensor>{gt, go};
  });
  return res;
}

Tensor nll_loss(const Tensor& target, const Tensor& output) {
  const char* op = "nll_loss";
  DType ct = compute_type(output, op);
  check_defined(target, op);
  check_same_device({target, output}, op);
  if (output->dim() < 1) throw ValueError("nll_loss: the output must have a class dimension");
  const int64_t cdim = output->dim() >= 2 ? 1 : 0;
  const int64_t C = output->shape[size_t(cdim)];
  Shape want = output->shape;
  want.erase(want.begin() + cdim);
  if (target->shape != want)
    throw ValueError("nll_loss: expected a target of shape " + shape_str(want) + " for an output of shape " +
                     shape_str(output->shape) + ", got " + shape_str(target->shape));
  std::vector<int64_t> idx = class_indices(target, C, op);
  Tensor O = compute_input(output, ct);
  RowLayout L = row_layout(O->shape, cdim);
  const int64_t M = L.outer * L.inner;
  double total = 0;
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T* p = O->ptr<T>();
    for_target_entries(L, idx, [&](int64_t k) { total -= double(p[k]); });
  });
  // mean over no samples: NaN, as the mean of an empty tensor
  Tensor res = to_dtype_of(scalar_tensor(Scalar::from_double(total / double(M)), ct, output->device), output);
  record_fn(op, {target, output}, {res},
            [idx, L, M, ct, shape = O->shape, dev = O->device](std::vector<Tensor>& grads) {
              Tensor g = compute_input(grads[0], ct);
              Tensor go = zeros(shape, ct, dev);
              dispatch_types<kFloats>(ct, "nll_loss_backward", [&](auto tag) {
                using T = decltype(tag);
                const T s = T(-double(g->ptr<T>()[0]) / double(std::max<int64_t>(M, 1)));
                T* p = go->ptr<T>();
                for_target_entries(L, idx, [&](int64_t k) { p[k] += s; });
              });
              return std::vector<Tensor>{Tensor(), go};
            });
  return res;
}

}  // namespace nn
}  // namespace tavlo
