// Linear solve (?gesv), QR factorisation (?geqrf, then ?orgqr / ?ungqr) and singular value
// decomposition (?gesdd) through LAPACK on the core's
// OpenBLAS, on one thread (blas::one_thread): the bits of a result follow the shapes alone, where
// NumPy's and SciPy's LAPACK share a factorisation's products among the BLAS's threads. Neither is
// recorded for gradients.
#include <lapacke.h>
#include <algorithm>
#include "core/dispatch.h"
#include "ops/linalg/blas.h"
#include "ops/linalg/linalg_ops.h"
#include "ops/ops.h"

namespace tavlo {

namespace {

template <class T>
auto lp(T* p) {
  if constexpr (std::is_same_v<T, c64>) return reinterpret_cast<lapack_complex_float*>(p);
  else if constexpr (std::is_same_v<T, c128>) return reinterpret_cast<lapack_complex_double*>(p);
  else return p;
}

template <class T>
lapack_int gesv(lapack_int n, lapack_int nrhs, T* a, lapack_int* ipiv, T* b) {
  if constexpr (std::is_same_v<T, float>) return LAPACKE_sgesv(LAPACK_ROW_MAJOR, n, nrhs, a, n, ipiv, b, nrhs);
  else if constexpr (std::is_same_v<T, double>) return LAPACKE_dgesv(LAPACK_ROW_MAJOR, n, nrhs, a, n, ipiv, b, nrhs);
  else if constexpr (std::is_same_v<T, c64>)
    return LAPACKE_cgesv(LAPACK_ROW_MAJOR, n, nrhs, lp(a), n, ipiv, lp(b), nrhs);
  else return LAPACKE_zgesv(LAPACK_ROW_MAJOR, n, nrhs, lp(a), n, ipiv, lp(b), nrhs);
}

template <class T>
lapack_int geqrf(lapack_int m, lapack_int n, T* a, lapack_int lda, T* tau) {
  if constexpr (std::is_same_v<T, float>) return LAPACKE_sgeqrf(LAPACK_ROW_MAJOR, m, n, a, lda, tau);
  else if constexpr (std::is_same_v<T, double>) return LAPACKE_dgeqrf(LAPACK_ROW_MAJOR, m, n, a, lda, tau);
  else if constexpr (std::is_same_v<T, c64>) return LAPACKE_cgeqrf(LAPACK_ROW_MAJOR, m, n, lp(a), lda, lp(tau));
  else return LAPACKE_zgeqrf(LAPACK_ROW_MAJOR, m, n, lp(a), lda, lp(tau));
}

// The first k columns of Q from geqrf's reflectors in a [m, lda] (m >= k columns of it are read).
template <class T>
lapack_int ungqr(lapack_int m, lapack_int k, T* a, lapack_int lda, const T* tau) {
  T* t = const_cast<T*>(tau);
  if constexpr (std::is_same_v<T, float>) return LAPACKE_sorgqr(LAPACK_ROW_MAJOR, m, k, k, a, lda, t);
  else if constexpr (std::is_same_v<T, double>) return LAPACKE_dorgqr(LAPACK_ROW_MAJOR, m, k, k, a, lda, t);
  else if constexpr (std::is_same_v<T, c64>) return LAPACKE_cungqr(LAPACK_ROW_MAJOR, m, k, k, lp(a), lda, lp(t));
  else return LAPACKE_zungqr(LAPACK_ROW_MAJOR, m, k, k, lp(a), lda, lp(t));
}

// The reduced factors of a [m, n] (overwritten): u [m, k], s [k], vh [k, n], k = min(m, n).
template <class T>
lapack_int gesdd(lapack_int m, lapack_int n, T* a, real_t<T>* s, T* u, T* vh) {
  const lapack_int k = std::min(m, n);
  if constexpr (std::is_same_v<T, float>) return LAPACKE_sgesdd(LAPACK_ROW_MAJOR, 'S', m, n, a, n, s, u, k, vh, n);
  else if constexpr (std::is_same_v<T, double>)
    return LAPACKE_dgesdd(LAPACK_ROW_MAJOR, 'S', m, n, a, n, s, u, k, vh, n);
  else if constexpr (std::is_same_v<T, c64>)
    return LAPACKE_cgesdd(LAPACK_ROW_MAJOR, 'S', m, n, lp(a), n, s, lp(u), k, lp(vh), n);
  else return LAPACKE_zgesdd(LAPACK_ROW_MAJOR, 'S', m, n, lp(a), n, s, lp(u), k, lp(vh), n);
}

void check_info(lapack_int info, const char* nm) {
  if (info < 0)
    throw std::runtime_error(std::string(nm) + ": invalid argument " + std::to_string(-info) + " to LAPACK");
}

DType lapack_dtype(const Tensor& t, const char* nm) {
  if (!is_float_or_complex(t->dtype))
    throw TypeError(std::string(nm) + ": data type " + dtype_name(t->dtype) +
                    " is not supported; use a float or complex tensor");
  return t->dtype == DType::BFloat16 ? DType::Float32 : t->dtype;
}

}  // namespace

Tensor solve(const Tensor& a, const Tensor& b) {
  check_defined(a, "solve");
  check_defined(b, "solve");
  if (a->dim() != 2 || a->shape[0] != a->shape[1])
    throw ValueError("solve: expected a square matrix, got shape " + shape_str(a->shape));
  const int64_t n = a->shape[0];
  if ((b->dim() != 1 && b->dim() != 2) || b->shape[0] != n)
    throw ValueError("solve: the right-hand side of shape " + shape_str(b->shape) + " does not fit a matrix of " +
                     std::to_string(n) + " rows");
  const DType da = lapack_dtype(a, "solve"), db = lapack_dtype(b, "solve");
  if (da != db)
    throw TypeError(std::string("solve: the matrix is ") + dtype_name(da) + " and the right-hand side " +
                    dtype_name(db) + "; give both one dtype");
  Tensor lu = clone(cast(a, da));  // LAPACK overwrites the matrix with its factors, the right-hand side with x
  Tensor x = clone(cast(b, da));
  const int64_t nrhs = b->dim() == 1 ? 1 : b->shape[1];
  if (n == 0 || nrhs == 0) return x;
  std::vector<lapack_int> ipiv(n);
  bool singular = false;
  blas::one_thread();
  dispatch_types<kFloatComplex>(da, "solve", [&](auto tag) {
    using T = decltype(tag);
    lapack_int info = gesv<T>(lapack_int(n), lapack_int(nrhs), lu->ptr<T>(), ipiv.data(), x->ptr<T>());
    check_info(info, "solve");
    singular = info > 0;
  });
  return singular ? Tensor() : x;
}

std::pair<Tensor, Tensor> qr(const Tensor& t) {
  check_defined(t, "qr");
  if (t->dim() != 2) throw ValueError("qr: expected a matrix, got shape " + shape_str(t->shape));
  const DType kt = lapack_dtype(t, "qr");
  const int64_t m = t->shape[0], n = t->shape[1], k = std::min(m, n);
  Tensor a = clone(cast(t, kt));  // geqrf leaves R above the diagonal and the reflectors below it
  Tensor q = zeros({m, k}, kt, t->device), r = zeros({k, n}, kt, t->device);
  if (k == 0) return {q, r};
  blas::one_thread();
  dispatch_types<kFloatComplex>(kt, "qr", [&](auto tag) {
    using T = decltype(tag);
    T* pa = a->ptr<T>();
    std::vector<T> tau(k);
    check_info(geqrf<T>(lapack_int(m), lapack_int(n), pa, lapack_int(n), tau.data()), "qr");
    T* pr = r->ptr<T>();
    for (int64_t i = 0; i < k; ++i)
      for (int64_t j = i; j < n; ++j) pr[i * n + j] = pa[i * n + j];
    // Q from the first k columns of the reflectors (its leading dimension stays n)
    check_info(ungqr<T>(lapack_int(m), lapack_int(k), pa, lapack_int(n), tau.data()), "qr");
    T* pq = q->ptr<T>();
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < k; ++j) pq[i * k + j] = pa[i * n + j];
  });
  return {q, r};
}

std::tuple<Tensor, Tensor, Tensor> svd(const Tensor& t) {
  check_defined(t, "svd");
  if (t->dim() != 2) throw ValueError("svd: expected a matrix, got shape " + shape_str(t->shape));
  const DType kt = lapack_dtype(t, "svd");
  const int64_t m = t->shape[0], n = t->shape[1], k = std::min(m, n);
  Tensor a = clone(cast(t, kt));  // gesdd overwrites it
  Tensor u = zeros({m, k}, kt, t->device), s = zeros({k}, to_real(kt), t->device), vh = zeros({k, n}, kt, t->device);
  if (k == 0) return {u, s, vh};
  blas::one_thread();
  dispatch_types<kFloatComplex>(kt, "svd", [&](auto tag) {
    using T = decltype(tag);
    lapack_int info = gesdd<T>(lapack_int(m), lapack_int(n), a->ptr<T>(), s->ptr<real_t<T>>(), u->ptr<T>(),
                               vh->ptr<T>());
    check_info(info, "svd");
    if (info > 0) throw std::runtime_error("svd: the singular value algorithm failed to converge");
  });
  return {u, s, vh};
}

}  // namespace tavlo
