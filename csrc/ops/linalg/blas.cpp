#include "ops/linalg/blas.h"
#include <algorithm>
#include "core/dtype.h"
#include "core/parallel.h"

namespace tavlo {
namespace blas {

namespace {

// OpenBLAS single-threaded from the start: the core's threads are OpenMP's.
const bool g_single_threaded_blas = [] {
  openblas_set_num_threads(1);
  return true;
}();

// Multiply-adds per extra thread: below this a split costs more than it saves.
constexpr int64_t kGemmGrain = int64_t(1) << 18;
// A block holds this many rows (or columns) of C at least, and a product is cut into this many
// blocks at most. Each block repacks the other operand whole, which costs some 8 / kGemmMinBlock of
// the product on one thread (measured for float64: 11% for blocks of 64 rows, 4 to 8% for 128, 1 to
// 3% for 256).
constexpr int64_t kGemmMinBlock = 128;
constexpr int64_t kGemmBlocks = 32;

template <class T>
void call(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int64_t m, int64_t n, int64_t k, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* c, int64_t ldc) {
  if constexpr (std::is_same_v<T, float>) {
    cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
  } else if constexpr (std::is_same_v<T, double>) {
    cblas_dgemm(CblasRowMajor, ta, tb, m, n, k, 1.0, a, lda, b, ldb, beta, c, ldc);
  } else if constexpr (std::is_same_v<T, c64>) {
    const c64 one(1);
    cblas_cgemm(CblasRowMajor, ta, tb, m, n, k, &one, a, lda, b, ldb, &beta, c, ldc);
  } else {
    const c128 one(1);
    cblas_zgemm(CblasRowMajor, ta, tb, m, n, k, &one, a, lda, b, ldb, &beta, c, ldc);
  }
}

}  // namespace

template <class T>
void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int64_t m, int64_t n, int64_t k, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* c, int64_t ldc) {
  (void)g_single_threaded_blas;
  if (m <= 0 || n <= 0) return;
  const int64_t work = m * n * std::max<int64_t>(k, 1) * (is_complex_v<T> ? 4 : 1);
  // blocks of whole vector-register tiles along the longer side of C, counted from the shape alone:
  // a block's elements come out of the BLAS with the same bits however many threads share the
  // blocks (the BLAS's own road for a block, small-matrix kernels among them, depends on its size)
  const bool by_rows = m >= n;
  const int64_t len = by_rows ? m : n;
  // a complex element takes four real multiply-adds and repacks as two reals: blocks of half the rows
  // cost as little
  const int64_t min_block = is_complex_v<T> ? kGemmMinBlock / 2 : kGemmMinBlock;
  const int64_t nb = std::min<int64_t>({work / kGemmGrain, len / min_block, kGemmBlocks});
  if (nb <= 1) return call<T>(ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
  const int64_t chunk = ((len + nb - 1) / nb + 15) / 16 * 16, nt = (len + chunk - 1) / chunk;
  auto block = [&](int64_t p) {
    const int64_t lo = p * chunk, hi = std::min(len, lo + chunk);
    if (by_rows) {
      const T* ap = a + (ta == CblasNoTrans ? lo * lda : lo);
      call<T>(ta, tb, hi - lo, n, k, ap, lda, b, ldb, beta, c + lo * ldc, ldc);
    } else {
      const T* bp = b + (tb == CblasNoTrans ? lo : lo * ldb);
      call<T>(ta, tb, m, hi - lo, k, a, lda, bp, ldb, beta, c + lo, ldc);
    }
  };
  // the same blocks on any team (or on this thread alone), so the result does not depend on it
  parallel_for(nt, 1, [&](int64_t lo, int64_t hi) {
    for (int64_t p = lo; p < hi; ++p) block(p);
  });
}

template void gemm<float>(CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, int64_t, int64_t, int64_t, const float*, int64_t,
                          const float*, int64_t, float, float*, int64_t);
template void gemm<double>(CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, int64_t, int64_t, int64_t, const double*, int64_t,
                           const double*, int64_t, double, double*, int64_t);
template void gemm<c64>(CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, int64_t, int64_t, int64_t, const c64*, int64_t, const c64*,
                        int64_t, c64, c64*, int64_t);
template void gemm<c128>(CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, int64_t, int64_t, int64_t, const c128*, int64_t, const c128*,
                         int64_t, c128, c128*, int64_t);

}  // namespace blas
}  // namespace tavlo
