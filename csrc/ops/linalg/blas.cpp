#include "ops/linalg/blas.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>
#include "core/dtype.h"
#include "core/parallel.h"

// OpenBLAS's packing buffers: one per concurrent caller, taken from its memory table (exported by the
// library, not declared by its headers; weak, so a build without them only skips the warm-up below).
extern "C" {
void* blas_memory_alloc(int) __attribute__((weak));
void blas_memory_free(void*) __attribute__((weak));
}

namespace tavlo {
namespace blas {

namespace {

// OpenBLAS single-threaded from the start: the core's threads are OpenMP's.
const bool g_single_threaded_blas = [] {
  openblas_set_num_threads(1);
  return true;
}();

// OpenBLAS maps a packing buffer of 32 MB for each concurrent caller and leaves its pages unwritten
// until a product packs that far. Until a buffer's first pages have been written once, its kernels
// run several times slower (they read ahead past the packed panels into pages never mapped, it seems),
// and a process whose products stay small never leaves that state. Measured here on one thread: 256^3
// float32 took 3.1 ms instead of 0.77, 64x256x256 float32 0.73 instead of 0.21, in a process that had
// run no larger product; 96x700x64 float64 0.49 ms instead of 0.445 until its first 2 MB had been
// written. So before the first product the first 2 MB of as many buffers as threads may call at once
// are written (at most kWarmCallers: the library's table holds a fixed number of buffers).
// Each buffer is taken from the table while it is written, and holds nothing between calls.
constexpr size_t kWarmBytes = size_t(2) << 20;
constexpr int kWarmCallers = 32;
std::atomic<int> g_warm_buffers{0};

void warm_buffers(int callers) {
  callers = std::min(callers, kWarmCallers);
  if (g_warm_buffers.load(std::memory_order_acquire) >= callers) return;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (g_warm_buffers.load(std::memory_order_relaxed) >= callers) return;
  if (blas_memory_alloc && blas_memory_free) {
    std::vector<void*> taken;
    for (int i = 0; i < callers; ++i) {
      void* p = blas_memory_alloc(0);
      if (!p) break;
      std::memset(p, 0, kWarmBytes);
      taken.push_back(p);
    }
    for (void* p : taken) blas_memory_free(p);
  }
  g_warm_buffers.store(callers, std::memory_order_release);
}

// Multiply-adds per tile, at least: below this a split costs more than it saves.
constexpr int64_t kGemmGrain = int64_t(1) << 18;
// A product is cut into at most this many tiles over the rows and columns of C.
constexpr int64_t kGemmTiles = 64;
// The least rows and columns of a tile (unless C has fewer). Each tile's call repacks its rows of A and
// its columns of B, and the BLAS's kernels lose speed on short panels: measured on one thread against
// one call for the whole product, float32 tiles of 128 x 128 cost 1 to 8%; float64 ones 10 to 30%
// (128 x 256: 2 to 3%); complex ones of 64 x 128 3 to 8% (a complex element takes four real
// multiply-adds). Tiles of 64 x 64 cost 15 to 50%.
template <class T>
constexpr int64_t least_rows() {
  return is_complex_v<T> ? 64 : 128;
}
template <class T>
constexpr int64_t least_cols() {
  return std::is_same_v<T, double> ? 256 : 128;
}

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
  warm_buffers(max_threads());
  // Tiles counted from the shape alone, never from the team: the BLAS computes an element of C with
  // bits that depend on where the element falls in its call (float32 and complex kernels treat a
  // call's edge rows and columns apart), so the same tiles on any team, or on this thread alone, give
  // the same bits. The side whose tiles are longer is cut again, while its tiles keep their least
  // side, until there are as many tiles as the work is worth; sides are whole vector-register tiles.
  const int64_t work = m * n * std::max<int64_t>(k, 1) * (is_complex_v<T> ? 4 : 1);
  const int64_t want = std::min<int64_t>(work / kGemmGrain, kGemmTiles);
  auto side = [](int64_t len, int64_t t) { return ((len + t - 1) / t + 15) / 16 * 16; };
  int64_t tm = 1, tn = 1;
  while (tm * tn < want) {
    const bool cut_m = side(m, tm + 1) >= least_rows<T>() && side(m, tm + 1) < side(m, tm);
    const bool cut_n = side(n, tn + 1) >= least_cols<T>() && side(n, tn + 1) < side(n, tn);
    if (cut_m && (!cut_n || side(m, tm) >= side(n, tn))) {
      ++tm;
    } else if (cut_n) {
      ++tn;
    } else {
      break;
    }
  }
  const int64_t bm = side(m, tm), bn = side(n, tn);
  tm = (m + bm - 1) / bm;
  tn = (n + bn - 1) / bn;
  if (tm * tn <= 1) return call<T>(ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc);
  // tiles in row order: a member's run of tiles shares its rows of A
  auto tile = [&](int64_t p) {
    const int64_t i0 = (p / tn) * bm, j0 = (p % tn) * bn;
    const T* ap = a + (ta == CblasNoTrans ? i0 * lda : i0);
    const T* bp = b + (tb == CblasNoTrans ? j0 : j0 * ldb);
    call<T>(ta, tb, std::min(m - i0, bm), std::min(n - j0, bn), k, ap, lda, bp, ldb, beta, c + i0 * ldc + j0, ldc);
  };
  parallel_for(tm * tn, 1, [&](int64_t lo, int64_t hi) {
    for (int64_t p = lo; p < hi; ++p) tile(p);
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
