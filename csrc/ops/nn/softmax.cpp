// softmax and log_softmax along one dim, computed from the row maximum so that large logits never
// overflow. Backward: softmax g -> y (g - sum(g y)); log_softmax g -> g - exp(y) sum(g).
#include "ops/nn/nn_common.h"
#include "ops/nn/vexp.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

// The maximum of a contiguous run, over eight independent lanes so that the loop vectorises.
template <class T>
T row_max(const T* x, int64_t n) {
  constexpr int L = 8;
  T acc[L];
  for (int k = 0; k < L; ++k) acc[k] = -std::numeric_limits<T>::infinity();
  int64_t j = 0;
  for (; j + L <= n; j += L)
    for (int k = 0; k < L; ++k) acc[k] = acc[k] < x[j + k] ? x[j + k] : acc[k];
  for (; j < n; ++j) acc[0] = acc[0] < x[j] ? x[j] : acc[0];
  T m = acc[0];
  for (int k = 1; k < L; ++k) m = m < acc[k] ? acc[k] : m;
  return m;
}

// Contiguous rows (inner == 1): shift by the maximum, one vector exp pass, one scaling pass.
template <class T>
void softmax_contiguous_rows(const T* x, T* y, int64_t rows, int64_t n, bool log) {
  const int64_t grain = std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(n, 1));
  parallel_for(rows, grain, [&](int64_t b, int64_t e) {
    std::vector<T> tmp(log ? size_t(n) : 0);
    for (int64_t r = b; r < e; ++r) {
      const T* xr = x + r * n;
      T* yr = y + r * n;
      // a NaN entry is skipped here and makes the whole row NaN through the sum below
      T m = row_max(xr, n);
      if (std::isinf(m) && m < 0) m = T(0);
      T* e_out = log ? tmp.data() : yr;
#pragma omp simd
      for (int64_t j = 0; j < n; ++j) e_out[j] = xr[j] - m;
      vexp(e_out, e_out, n);
      T sum = 0;
#pragma omp simd reduction(+ : sum)
      for (int64_t j = 0; j < n; ++j) sum += e_out[j];
      if (log) {
        const T lse = m + std::log(sum);
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) yr[j] = xr[j] - lse;
      } else {
        const T inv = T(1) / sum;
#pragma omp simd
        for (int64_t j = 0; j < n; ++j) yr[j] *= inv;
      }
    }
  });
}

template <class T>
void softmax_rows(const T* x, T* y, const RowLayout& L, bool log) {
  if (L.inner == 1) return softmax_contiguous_rows(x, y, L.outer, L.n, log);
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
  if (L.inner == 1) {
    const int64_t n = L.n;
    parallel_for(L.outer, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
      std::vector<T> tmp(log ? size_t(n) : 0);
      for (int64_t r = b; r < e; ++r) {
        const T* yr = y + r * n;
        const T* gr = g + r * n;
        T* o = gx + r * n;
        T acc = 0;
        if (log) {
#pragma omp simd reduction(+ : acc)
          for (int64_t j = 0; j < n; ++j) acc += gr[j];
          vexp(yr, tmp.data(), n);
          const T* t = tmp.data();
#pragma omp simd
          for (int64_t j = 0; j < n; ++j) o[j] = gr[j] - t[j] * acc;
        } else {
#pragma omp simd reduction(+ : acc)
          for (int64_t j = 0; j < n; ++j) acc += gr[j] * yr[j];
#pragma omp simd
          for (int64_t j = 0; j < n; ++j) o[j] = yr[j] * (gr[j] - acc);
        }
      }
    });
    return;
  }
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
