// softmax and log_softmax along one dim, computed from the row maximum so that large logits never
// overflow. Backward: softmax g -> y (g - sum(g y)); log_softmax g -> g - exp(y) sum(g).
#include "ops/nn/nn_common.h"
#include "ops/nn/vexp.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

// The maximum of a contiguous run, over sixteen independent lanes so that the loop vectorises.
template <class T>
TV_AI T row_max(const T* x, int64_t n) {
  constexpr int L = 16;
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

// One contiguous row: shift by the maximum, one vector exp pass, one scaling pass. tmp holds n
// values for log_softmax.
template <class T>
TV_AI void softmax_row(const T* xr, T* yr, T* tmp, int64_t n, bool log) {
  // a NaN entry is skipped here and makes the whole row NaN through the sum below
  T m = row_max(xr, n);
  if (std::isinf(m) && m < 0) m = T(0);
  T* e_out = log ? tmp : yr;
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

// Backward of one contiguous row: softmax g -> y (g - sum(g y)); log_softmax g -> g - exp(y) sum(g).
template <class T>
TV_AI void softmax_row_backward(const T* yr, const T* gr, T* o, T* tmp, int64_t n, bool log) {
  T acc = 0;
  if (log) {
#pragma omp simd reduction(+ : acc)
    for (int64_t j = 0; j < n; ++j) acc += gr[j];
    vexp(yr, tmp, n);
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) o[j] = gr[j] - tmp[j] * acc;
  } else {
#pragma omp simd reduction(+ : acc)
    for (int64_t j = 0; j < n; ++j) acc += gr[j] * yr[j];
#pragma omp simd
    for (int64_t j = 0; j < n; ++j) o[j] = yr[j] * (gr[j] - acc);
  }
}

// Rows [b, e) of contiguous rows of length n, forward (g == nullptr: x -> y) or backward (x is y).
template <class T>
TV_AI void softmax_block(const T* x, const T* g, T* y, int64_t b, int64_t e, int64_t n, bool log) {
  std::vector<T> tmp(log ? size_t(n) : 0);
  for (int64_t r = b; r < e; ++r) {
    if (g) softmax_row_backward(x + r * n, g + r * n, y + r * n, tmp.data(), n, log);
    else softmax_row(x + r * n, y + r * n, tmp.data(), n, log);
  }
}
TV_CLONED(void, softmax_block_f32,
          (const float* x, const float* g, float* y, int64_t b, int64_t e, int64_t n, bool log),
          { softmax_block(x, g, y, b, e, n, log); })
TV_CLONED(void, softmax_block_f64,
          (const double* x, const double* g, double* y, int64_t b, int64_t e, int64_t n, bool log),
          { softmax_block(x, g, y, b, e, n, log); })
inline void softmax_block_isa(const float* x, const float* g, float* y, int64_t b, int64_t e, int64_t n, bool log) {
  softmax_block_f32(x, g, y, b, e, n, log);
}
inline void softmax_block_isa(const double* x, const double* g, double* y, int64_t b, int64_t e, int64_t n, bool log) {
  softmax_block_f64(x, g, y, b, e, n, log);
}

// Contiguous rows (inner == 1), forward or backward (see softmax_block).
template <class T>
void softmax_contiguous_rows(const T* x, const T* g, T* y, int64_t rows, int64_t n, bool log) {
  const int64_t grain = grain_for(n);
  parallel_for(rows, grain, [&](int64_t b, int64_t e) { softmax_block_isa(x, g, y, b, e, n, log); });
}

template <class T>
void softmax_rows(const T* x, T* y, const RowLayout& L, bool log) {
  if (L.inner == 1) return softmax_contiguous_rows<T>(x, nullptr, y, L.outer, L.n, log);
  const int64_t rows = L.outer * L.inner;
  const int64_t grain = grain_for(L.n);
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
  if (L.inner == 1) return softmax_contiguous_rows<T>(y, g, gx, L.outer, L.n, log);
  const int64_t rows = L.outer * L.inner;
  const int64_t grain = grain_for(L.n);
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
  // the backward reads the output: an alias of it, checked for in-place writes
  Y = alias(Y);
  record_fn(op, {t}, {res}, {Y}, [Y, L, ct, log, op](std::vector<Tensor>& grads) {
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
