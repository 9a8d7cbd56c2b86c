// The core's own GEMM for mid-size products of every dtype (complex128 ones of any size, float64 ones up
// to 512^3 and float32 and complex64 ones up to 1024^3 products of elements, blocked for the caches past
// the mid sizes): C in tiles of 6 rows by a panel of columns, each member of the team packing the
// panels of op(B) its tiles take. Every element of C is one chain of multiply-adds over k in k order,
// started from 0 (beta 0) or from C (beta 1), so any cut of C's rows and columns among the team gives
// the same bits (packed_gemm.cpp says more).
#pragma once
#include <cblas.h>
#include <cstdint>
#include "core/dtype.h"

namespace tavlo {
namespace blas {

// Whether the product C[m, n] = op(A)[m, k] op(B)[k, n] + beta C of T goes through packed_gemm: counted
// from the shape and beta alone, never from the team.
template <class T>
bool packed_road(int64_t m, int64_t n, int64_t k, T beta);

// Whether a product on packed_gemm's road is blocked for the caches (run_big in packed_gemm.cpp).
bool packed_blocked(int64_t m, int64_t n, int64_t k);

// The product on packed_gemm's road (packed_road true; beta 0 or 1, k >= 1). `parts` > 0 (for tests)
// computes it on this thread as that many members in turn: a mid-size product's members take the equal
// runs of tiles a team of `parts` takes; a product blocked for the caches is cut into the panel groups of
// such a team, and each member of a group takes its blocks of row tiles from the group's counter up to
// an equal share of them (the group's last member the rest), as members of equal speed would, where a
// team's members take them as they come free.
template <class T>
void packed_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int64_t m, int64_t n, int64_t k, const T* a, int64_t lda,
                 const T* b, int64_t ldb, T beta, T* c, int64_t ldc, int64_t parts);

}  // namespace blas
}  // namespace tavlo
