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

// Puts OpenBLAS back on one thread when something else in the process changed its count since the
// last call (a thread-pool limit over every BLAS of the process, or another user of the same library):
// the core's calls must run on one. Called on the way into the core's BLAS and LAPACK calls.
void one_thread();

// For tests, while it lives on this thread: the products whose blocks follow the team are cut into
// `parts` runs of blocks computed in turn on this thread, as on a team of `parts` (shape-only tiles
// keep their columns and have their rows cut into the runs; float64 products over rows take the
// column blocks of that team; blocks counted from the shape alone stay whole, in runs; the core's own
// kernel's products as packed_gemm.h says), so a test compares the bits of any cut with one call's. `align` > 0 cuts those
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

// The cuts of OpenBLAS's calls that keep one call's bits for a dtype: none known (every block counted
// from the shape alone), rows at multiples of 48, rows at the measured kernels' tiles, or those and
// float64 columns at multiples of 8. Found once for each dtype by its first product on the OpenBLAS
// road (blas.cpp).
enum class Cuts { kNone, kRows48, kRowTiles, kRowTilesAndColumns };

// The roads of a product: the core's own kernel (mid-size, or blocked for the caches); OpenBLAS's calls
// over runs of rows that follow the team, with blocks of float64 columns on a large team, over float64
// blocks of columns that follow the team, over column tiles counted from the shape (whole, or with
// their rows cut on a team larger than the tiles), or over row blocks counted from the shape alone.
enum class Road {
  kEmpty,
  kPacked,
  kPackedBlocked,
  kBlasRows,
  kBlasRowGrid,
  kBlasColumns,
  kBlasColumnTiles,
  kBlasColumnTileRows,
  kBlasRowBlocks
};
const char* road_name(Road road);

// The road of C[m, n] = op(A)[m, k] op(B)[k, n] + beta C of T on a team of `team` threads, given the
// cuts that keep OpenBLAS's bits. A pure function: the core's own kernel against OpenBLAS is chosen from
// the shape and beta alone (the two give other bits, and every thread count must give the same ones);
// the team only chooses among OpenBLAS's roads whose blocks keep one call's bits under `cuts`, and the
// layout of the operands chooses nothing today.
template <class T>
Road road_of(int64_t m, int64_t n, int64_t k, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, T beta, int64_t team, Cuts cuts);

// The cuts that hold for T, checked on the first call (a product cut into blocks against one call).
template <class T>
Cuts checked_cuts();

// For tests: `fail` makes every later check find the cuts moving bits (as another OpenBLAS build might),
// and forgets the results so far, so that the next product of each dtype checks again.
void fail_cut_check_for_test(bool fail);

}  // namespace blas
}  // namespace tavlo
