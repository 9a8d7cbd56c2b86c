// Elementwise activations with their derivatives, and SwiGLU = SiLU(gate) * up.
#include "ops/elementwise/math_ops.h"
#include "ops/nn/nn_common.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

// y = f(x) elementwise; the backward multiplies the incoming gradient by d(x).
template <class F, class D>
Tensor activation(const char* op, const Tensor& t, F f, D d) {
  DType ct = compute_type(t, op);
  Tensor X = alias(compute_input(t, ct));  // read by the backward, checked for in-place writes
  Tensor out = empty(t->shape, ct, t->device);
  const int64_t n = X->numel();
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T* x = X->ptr<T>();
    T* y = out->ptr<T>();
    parallel_for(n, kParallelGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) y[i] = f(x[i]);
    });
  });
  Tensor res = to_dtype_of(out, t);
  // The derivative is taken from the saved input, not from the output, so d must be written in
  // terms of x. The incoming gradient is brought to ct first, so both loops run in the same type.
  record_fn(op, {t}, {res}, {X}, [X, ct, n, d, op](std::vector<Tensor>& grads) {
    Tensor G = compute_input(grads[0], ct);
    Tensor gx = empty(X->shape, ct, X->device);
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      const T* x = X->ptr<T>();
      const T* g = G->ptr<T>();
      T* o = gx->ptr<T>();
      parallel_for(n, kParallelGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) o[i] = g[i] * d(x[i]);
      });
    });
    return std::vector<Tensor>{gx};
  });
  return res;
}

}  // namespace

Tensor hard_sigmoid(const Tensor& t) {
  return activation(
      "hard_sigmoid", t,
      [](auto x) {
        using T = decltype(x);
        // The line x / 6 + 0.5 meets the flat parts at both ends: -3 gives 0 and 3 gives 1. NaN
        // fails both comparisons and stays NaN through the line.
        return x <= T(-3) ? T(0) : (x >= T(3) ? T(1) : x / T(6) + T(0.5));
      },
      [](auto x) {
        using T = decltype(x);
        // The kinks at -3 and 3 themselves take gradient 0.
        return (x > T(-3) && x < T(3)) ? T(1) / T(6) : T(0);
      });
}

Tensor softsign(const Tensor& t) {
  return activation(
      "softsign", t,
      [](auto x) {
        using T = decltype(x);
        return x / (T(1) + std::abs(x));
      },
      [](auto x) {
        using T = decltype(x);
        T a = T(1) + std::abs(x);
        // The quotient rule gives 1 / (1 + |x|)^2 for either sign: 1 at x = 0, 0.25 at x = 1 or
        // -1.
        return T(1) / (a * a);
      });
}

Tensor gelu(const Tensor& t) {
  return activation(
      "gelu", t,
      [](auto x) {
        using T = decltype(x);
        // The exact form, x times the normal CDF written with erf, not the tanh approximation.
        return T(0.5) * x * (T(1) + std::erf(x * T(M_SQRT1_2)));
      },
      [](auto x) {
        using T = decltype(x);
        T cdf = T(0.5) * (T(1) + std::erf(x * T(M_SQRT1_2)));
        // The constant multiplies out to 1 / sqrt(2 pi), about 0.3989, the normal density at 0.
        T pdf = std::exp(T(-0.5) * x * x) * T(0.5 * M_2_SQRTPI * M_SQRT1_2);
        // Product rule on x * cdf(x), the derivative of cdf being pdf; at x = 0 it gives 0.5.
        return cdf + x * pdf;
      });
}

Tensor softplus(const Tensor& t) {
  return activation(
      "softplus", t,
      [](auto x) {
        using T = decltype(x);
        // Past 20 the exact value exceeds x by less than exp(-20), about 2e-9, and skipping exp
        // there avoids overflow to infinity. For very negative x, log1p keeps the small result
        // that log(1 + exp(x)) would round to 0.
        return x > T(20) ? x : std::log1p(std::exp(x));
      },
      [](auto x) {
        using T = decltype(x);
        // The sigmoid, with the same cut at 20 as the forward so that the identity branch has
        // slope 1.
        return x > T(20) ? T(1) : T(1) / (T(1) + std::exp(-x));
      });
}

Tensor leakyrelu(const Tensor& t, double alpha) {
  return activation(
      "leakyrelu", t,
      [alpha](auto x) {
        using T = decltype(x);
        return x > T(0) ? x : T(alpha) * x;
      },
      [alpha](auto x) {
        using T = decltype(x);
        // x = 0 belongs to the alpha side, as in the forward.
        return x > T(0) ? T(1) : T(alpha);
      });
}

Tensor elu(const Tensor& t, double alpha) {
  // NaN takes the identity branch (gradient 1)
  return activation(
      "elu", t,
      [alpha](auto x) {
        using T = decltype(x);
        // expm1 keeps its digits for x near 0, where exp(x) - 1 would cancel.
        return x <= T(0) ? T(alpha) * std::expm1(x) : x;
      },
      [alpha](auto x) {
        using T = decltype(x);
        // At x = 0 the gradient is alpha, the slope from the left.
        return x <= T(0) ? T(alpha) * std::exp(x) : T(1);
      });
}

Tensor swiglu(const Tensor& gate, const Tensor& up) {
  // The returned types are dropped; these calls serve only as checks on the two operands.
  compute_type(gate, "swiglu");
  compute_type(up, "swiglu");
  if (gate->shape != up->shape)
    throw ValueError("swiglu: gate and up must have the same shape, got " + shape_str(gate->shape) + " and " +
                     shape_str(up->shape));
  // Built from two existing ops, so no backward is recorded here.
  return mul(unary_math(UOp::Silu, gate), up);
}

}  // namespace nn
}  // namespace tavlo
