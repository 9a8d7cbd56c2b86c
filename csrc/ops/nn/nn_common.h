// Kernel-side helpers of the neural-network ops: BLAS row-major GEMM, row layouts, recording.
#pragma once
#include <cmath>
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/isa.h"
#include "core/parallel.h"
#include "ops/linalg/blas.h"
#include "ops/nn/nn_ops.h"
#include "ops/ops.h"

namespace tavlo {
namespace nn {
namespace detail {

// Row kernels are built once per instruction-set level (TV_CLONED, core/isa.h): the compiler
// vectorises their loops for each. Each is a plain function of float or double rows, so that one
// set of copies covers it.
// for the bodies such a kernel inlines (they are compiled into each clone)
#define TV_AI inline __attribute__((always_inline))

// C[m, n] = A[m, k] B[k, n] (A, B transposed when ta / tb) + beta C, row-major.
template <class T>
inline void gemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, const T* a, int64_t lda, const T* b, int64_t ldb,
                 T beta, T* c, int64_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == T(0) ? T(0) : beta * c[i * ldc + j];
    return;
  }
  blas::gemm<T>(ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

// The product of the dims before `dim`, the dim, and the product after it.
struct RowLayout {
  int64_t outer, n, inner;
};
RowLayout row_layout(const Shape& s, int64_t dim);

// The result in the caller's dtype (bfloat16 inputs compute in float32).
inline Tensor to_dtype_of(const Tensor& out, const Tensor& like) {
  return out->dtype == like->dtype ? out : cast(out, like->dtype);
}

// Recording flag of one input, read when the node is made, so backward skips unneeded products.
inline bool needs(const Tensor& t) { return t && !t->undefined && t->requires_grad && GradMode::enabled(); }

void check_same_device(const std::vector<Tensor>& ts, const char* op);

}  // namespace detail
}  // namespace nn
}  // namespace tavlo
