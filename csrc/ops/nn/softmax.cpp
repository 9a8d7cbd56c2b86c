// softmax and log_softmax along one dim, computed from the row maximum so that large logits never
// overflow. Backward: softmax g -> y (g - sum(g y)); log_softmax g -> g - exp(y) sum(g).
#include "ops/nn/nn_common.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

template <class T>
void softmax_rows(const T* x, T* y, const RowLayout& L, bool log) {
  const int64_t rows = L.outer * L.inner;
  const int64_t grain = std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(L.n, 1));
  parallel_for(rows, grain, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      const int64_t o = r / L.inner, i = r % L.inner, s = L.inner;
      const T* xr = x + o * L.n * L.inner + i;
      T* yr = y + o * L.n * L.inner + i;
      T m = -std::numeric_limits<T>::infinity();
      for (int64_t j = 0; j < L.n; ++j) m = std::max(m, xr[j * s]);
      if (!std::isfinite(m)) m = std::isnan(m) ? m : (m > 0 ? m : T(0));
      T sum = 0;
      if (log) {
        for (int64_t j = 0; j < L.n; ++j) sum += std::exp(xr[j * s] - m);
        const T lse = m + std::log(sum);
        for (int64_t j = 0; j < L.n; ++j) yr[j * s] = xr[j * s] - lse;
      } else {
        for (int64_t j = 0; j < L.n; ++j) {
          T v = std::exp(xr[j * s] - m);
          yr[j * s] = v;
          sum += v;
        }
        const T inv = T(1) / sum;
        for (int64_t j = 0; j < L.n; ++j) yr[j * s] *= inv;
      }
    }
  });
}

template <class T>
void softmax_rows_backward(const T* y, const T* g, T* gx, const RowLayout& L, bool log) {
  const int64_t rows = L.outer * L.inner;
  const int64_t grain = std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(L.n, 1));
  parallel_for(rows, grain, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      const int64_t o = r / L.inner, i = r % L.inner, s = L.inner, base = o * L.n * L.inner + i;
      T acc = 0;
      if (log) {
        for (int64_t j = 0; j < L.n; ++j) acc += g[base + j * s];
        for (int64_t j = 0; j < L.n; ++j) gx[base + j * s] = g[base + j * s] - std::exp(y[base + j * s]) * acc;
      } else {
        for (int64_t j = 0; j < L.n; ++j) acc += g[base + j * s] * y[base + j * s];
        for (int64_t j = 0; j < L.n; ++j) gx[base + j * s] = y[base + j * s] * (g[base + j * s] - acc);
      }
    }
  });
}

Tensor softmax_impl(const Tensor& t, int64_t dim_in, bool log) {
  const char* op = log ? "log_softmax" : "softmax";
  DType ct = compute_type(t, op);
  if (t->dim() == 0) {
    Tensor one = reshape_view(t, {1});
    return reshape_view(softmax_impl(one, 0, log), {});
  }
  const int64_t dim = wrap_dim(dim_in, t->dim());
  Tensor X = compute_input(t, ct);
  RowLayout L = row_layout(X->shape, dim);
  Tensor Y = empty(X->shape, ct, X->device);
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    softmax_rows<T>(X->ptr<T>(), Y->ptr<T>(), L, log);
  });
  Tensor res = to_dtype_of(Y, t);
  record_fn(op, {t}, {res}, [Y, L, ct, log, op](std::vector<Tensor>& grads) {
    Tensor G = compute_input(grads[0], ct);
    Tensor gx = empty(Y->shape, ct, Y->device);
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      softmax_rows_backward<T>(Y->ptr<T>(), G->ptr<T>(), gx->ptr<T>(), L, log);
    });
    return std::vector<Tensor>{gx};
  });
  return res;
}

}  // namespace

Tensor softmax(const Tensor& t, int64_t dim) { return softmax_impl(t, dim, false); }
Tensor log_softmax(const Tensor& t, int64_t dim) { return softmax_impl(t, dim, true); }

}  // namespace nn
}  // namespace tavlo
