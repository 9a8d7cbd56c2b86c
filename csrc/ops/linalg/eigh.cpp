// Hermitian eigen-decomposition through LAPACK (?syevd / ?heevd, lower triangle), batched over
// leading dims, with gradients. For A = V diag(L) V^H:
//   grad_A = V (diag(gL) + F o skew(V^H gV)) V^H,  F_ij = 1 / (L_j - L_i) off the diagonal, 0 on it,
// skew(M) = (M - M^H) / 2: the gradient is Hermitian, like the input the decomposition reads, so a
// Hermitian parameter stays Hermitian under gradient steps.
#include <lapacke.h>
#include "core/dispatch.h"
#include "ops/elementwise/fn_node.h"
#include "ops/linalg/blas.h"
#include "ops/linalg/linalg_ops.h"
#include "ops/ops.h"

namespace tavlo {

namespace {

// Runs LAPACK's Hermitian eigensolver over a batch of square matrices and attaches the backward
// pass. eigh_kernel copies the input and lets the solver overwrite the copy, so one buffer is
// first the work matrix and then the eigenvectors. eigh and eigvalsh capture those results when
// gradients are wanted; on the way back eigh_middle builds the inner matrix X, and both return V X
// V^H. The matrices lie row-major without gaps, so the leading dimension is n.
template <class T>
lapack_int heevd(char jobz, lapack_int n, T* a, real_t<T>* w) {
  if constexpr (std::is_same_v<T, float>) return LAPACKE_ssyevd(LAPACK_ROW_MAJOR, jobz, 'L', n, a, n, w);
  else if constexpr (std::is_same_v<T, double>) return LAPACKE_dsyevd(LAPACK_ROW_MAJOR, jobz, 'L', n, a, n, w);
  else if constexpr (std::is_same_v<T, c64>)
    return LAPACKE_cheevd(LAPACK_ROW_MAJOR, jobz, 'L', n, reinterpret_cast<lapack_complex_float*>(a), n, w);
  else return LAPACKE_zheevd(LAPACK_ROW_MAJOR, jobz, 'L', n, reinterpret_cast<lapack_complex_double*>(a), n, w);
}

// (vectors, values) without recording.
std::pair<Tensor, Tensor> eigh_kernel(const Tensor& t, bool vectors, const char* nm) {
  check_defined(t, nm);
  const int64_t nd = t->dim();
  if (nd < 2 || t->shape[nd - 1] != t->shape[nd - 2])
    throw ValueError(std::string(nm) + ": expected a square matrix or a batch of square matrices, got shape " +
                     shape_str(t->shape));
  if (!is_float_or_complex(t->dtype))
    throw TypeError(std::string(nm) + ": data type " + dtype_name(t->dtype) +
                    " is not supported; use a float or complex tensor");
  // BFloat16 is computed in Float32, and the results stay Float32: nothing here casts them back.
  DType kt = t->dtype == DType::BFloat16 ? DType::Float32 : t->dtype;
  const int64_t n = t->shape[nd - 1];
  Tensor a = clone(cast(t, kt));  // LAPACK overwrites it with the eigenvectors
  // Dropping the last dim leaves one row of n eigenvalues per matrix: [5, 3, 3] gives [5, 3].
  Shape wshape(t->shape.begin(), t->shape.end() - 1);
  Tensor w = empty(wshape, to_real(kt), t->device);
  // The test on n avoids a division by zero; with n = 0 the loop below runs no times.
  const int64_t nmat = n == 0 ? 0 : a->numel() / (n * n);
  blas::one_thread();
  dispatch_types<kFloatComplex>(kt, nm, [&](auto tag) {
    using T = decltype(tag);
    T* pa = a->ptr<T>();
    real_t<T>* pw = w->ptr<real_t<T>>();
    for (int64_t b = 0; b < nmat; ++b) {
      // With 'N' the solver still destroys the matrix but leaves no eigenvectors in it, so a
      // caller passing vectors = false must ignore the first tensor of the pair.
      lapack_int info = heevd<T>(vectors ? 'V' : 'N', lapack_int(n), pa + b * n * n, pw + b * n);
      if (info > 0) throw std::runtime_error(std::string(nm) + ": the eigenvalue algorithm failed to converge");
      if (info < 0)
        throw std::runtime_error(std::string(nm) + ": invalid argument " + std::to_string(-info) + " to LAPACK");
    }
  });
  return {a, w};
}

// X = diag(gL) + F o skew(VhgV) over a batch of n x n matrices (VhgV may be undefined: zero).
Tensor eigh_middle(const Tensor& vhgv, const Tensor& gl, const Tensor& w, DType kt, int64_t n, int64_t nmat,
                   const Shape& shape) {
  Tensor x = zeros(shape, kt, w->device);
  Tensor wc = contiguous(w), glc = contiguous(cast(gl, to_real(kt)));
  Tensor mc = vhgv ? contiguous(resolve_conj(cast(vhgv, kt))) : Tensor();
  dispatch_types<kFloatComplex>(kt, "eigh_backward", [&](auto tag) {
    using T = decltype(tag);
    using R = real_t<T>;
    T* px = x->ptr<T>();
    const R* pw = wc->ptr<R>();
    const R* pg = glc->ptr<R>();
    // Without eigenvectors' gradients pm is null, and the off-diagonal entries keep the zeros x
    // was made with.
    const T* pm = mc ? mc->ptr<T>() : nullptr;
    for (int64_t b = 0; b < nmat; ++b)
      for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) {
          int64_t o = (b * n + i) * n + j;
          // For L = (1, 3), M_01 = 4 and M_10 = 0, X_01 = (4 - 0) / (2 * (3 - 1)) = 1 and X_10 =
          // (0 - 4) / (2 * (1 - 3)) = 1. Numerator and denominator both change sign under the
          // swap, which keeps X Hermitian.
          if (i == j) px[o] = T(pg[b * n + i]);
          else if (pm) px[o] = (pm[o] - cj(pm[(b * n + j) * n + i])) / T(2 * (pw[b * n + j] - pw[b * n + i]));
        }
  });
  return x;
}

}  // namespace

std::pair<Tensor, Tensor> eigh(const Tensor& t) {
  auto [v, w] = eigh_kernel(t, true, "eigh");
  if (should_record({t})) {
    Tensor vs = alias(v), ws = alias(w);
    Shape shape = v->shape;
    DType kt = v->dtype;
    const int64_t n = shape.back(), nmat = n == 0 ? 0 : v->numel() / (n * n);
    auto node = std::make_shared<FnBackward>(
        "eigh_backward", [vs, ws, shape, kt, n, nmat](std::vector<Tensor>& grads) -> std::vector<Tensor> {
          // V^H gV; grads follows the order of the recorded outputs, vectors first and then
          // values.
          Tensor vhgv = matmul(lazy_adjoint(vs), cast(grads[0], kt));
          Tensor x = eigh_middle(vhgv, grads[1], ws, kt, n, nmat, shape);
          return {matmul(matmul(vs, x), lazy_adjoint(vs))};
        });
    node->remember(vs);
    node->remember(ws);
    record(node, {t}, {v, w});
  }
  return {v, w};
}

Tensor eigvalsh(const Tensor& t) {
  // Decided before the decomposition, because the backward pass needs eigenvectors that the caller
  // never receives; without recording the cheaper values-only job runs.
  const bool rec = should_record({t});
  auto [v, w] = eigh_kernel(t, rec, "eigvalsh");
  if (rec) {
    Tensor vs = alias(v), ws = alias(w);
    Shape shape = v->shape;
    DType kt = v->dtype;
    const int64_t n = shape.back(), nmat = n == 0 ? 0 : v->numel() / (n * n);
    record_fn("eigvalsh", {t}, {w}, {vs, ws},
              [vs, ws, shape, kt, n, nmat](std::vector<Tensor>& grads) -> std::vector<Tensor> {
                // The only output is w, so its gradient is grads[0], and X is purely diagonal.
                Tensor x = eigh_middle(Tensor(), grads[0], ws, kt, n, nmat, shape);
                return {matmul(matmul(vs, x), lazy_adjoint(vs))};
              });
  }
  return w;
}

}  // namespace tavlo
