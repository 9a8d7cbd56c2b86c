// Dense matrix products through BLAS on the core's one thread pool (mid-size products through the
// core's own kernel instead, packed_gemm.h). The core's OpenBLAS is kept
// single-threaded (set once when the module loads), so its own pool never runs next to the core's
// OpenMP threads, each spinning while the other works; large products are split instead into row
// or column blocks, single-threaded GEMM calls shared by the OpenMP threads, cut where they keep
// every element's bits whatever the team (blas.cpp says where). Inside a parallel region (a kernel
// that already runs one piece of work per thread) a product runs on its thread alone.
#pragma once
#include <cblas.h>
#include <cstdint>

namespace tavlo {
namespace blas {

// C[m, n] = op(A)[m, k] op(B)[k, n] + beta C, row-major; op is CblasNoTrans, CblasTrans or
// CblasConjTrans. T is float, double, c64 or c128.
template <class T>
void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int64_t m, int64_t n, int64_t k, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* c, int64_t ldc);

// For tests, while it lives on this thread: the products whose blocks follow the team are cut into
// `parts` runs of blocks computed in turn on this thread, as on a team of `parts` (shape-only tiles
// keep their columns and have their rows cut into the runs; float64 products over rows take the
// column blocks of that team; the core's own kernel's products, packed_gemm.h, as that many members
// share their tiles), so a test compares the bits of any cut with one call's. `align` > 0 cuts those
// blocks at multiples of that many rows (float64 columns in short products) instead of the measured
// alignment, so a test shows that a cut off the kernels' tiles moves bits (the core's own kernel cuts
// its tiles' runs anywhere whatever `align` says: none moves its bits).
class PartsForTest {
 public:
  explicit PartsForTest(int64_t parts, int64_t align = 0);
  ~PartsForTest();
  PartsForTest(const PartsForTest&) = delete;
  PartsForTest& operator=(const PartsForTest&) = delete;

 private:
  int64_t saved_;
  int64_t saved_align_;
};

// Whether OpenBLAS runs the kernels whose tiles were measured (Haswell, Zen): the cuts follow them.
bool kernels_measured();

}  // namespace blas
}  // namespace tavlo
