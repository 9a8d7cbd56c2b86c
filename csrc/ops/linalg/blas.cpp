#include "ops/linalg/blas.h"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>
#include "core/dtype.h"
#include "core/parallel.h"
#include "ops/linalg/packed_gemm.h"

// OpenBLAS's packing buffers: one per concurrent caller, taken from its memory table (exported by the
// library, not declared by its headers; weak, so a build without them only skips the warm-up below).
extern "C" {
void* blas_memory_alloc(int) __attribute__((weak));
void blas_memory_free(void*) __attribute__((weak));
}

namespace tavlo {
namespace blas {

namespace {

// OpenBLAS single-threaded from the start: the core's threads are OpenMP's, and a call on its own
// threads gave other bits than on one (benchmarks/NOTES-gemm.md).
const bool g_single_threaded_blas = [] {
  openblas_set_num_threads(1);
  return true;
}();

// Until the first pages of an OpenBLAS packing buffer have been written once, its kernels run several
// times slower, so before the first product the first kWarmBytes of as many buffers as threads may call
// at once are written (at most kWarmCallers: the library's table holds a fixed number of buffers).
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

// Multiply-adds per block, at least: below this a split costs more than it saves.
constexpr int64_t kGemmGrain = int64_t(1) << 18;

// Where an element of C falls in a call decides some of its bits. The kernels OpenBLAS runs for Haswell
// and Zen cores (tests/core/test_math_core.py holds the table) cover the rows of C in tiles of 12 rows
// for float32 (6 for complex, 2 for float64) counted from the call's first row, and its columns in
// panels whose edges depend on the call's width (float64 elements keep their bits at cuts on multiples
// of 4 columns). A call of rows cut at a multiple of row_align<T>() from the first row therefore
// computes each row with one call's bits, and so does a cut of float64 columns at a multiple of
// col_align(): such blocks may follow the team without moving a bit. The cuts are as fine as the tiles
// allow, so the members get shares of nearly equal size. On other cores the rows are cut at multiples
// of 48 (a multiple of the usual row tiles), and float64 columns only into tiles counted from the shape.
const bool g_measured_kernels = [] {
  const char* core = openblas_get_corename();
  return core && (std::strcmp(core, "Haswell") == 0 || std::strcmp(core, "Zen") == 0);
}();
// A test's alignment of the blocks that follow the team in place of the measured one (0: none).
thread_local int64_t t_test_align = 0;
template <class T>
int64_t row_align() {
  if (t_test_align > 0) return t_test_align;
  if (!g_measured_kernels) return 48;
  return std::is_same_v<T, double> ? 4 : is_complex_v<T> ? 6 : 12;
}
int64_t col_align() { return t_test_align > 0 ? t_test_align : 8; }
// Rows per call at most, cut at multiples of it from the first row: past some thousands of rows the
// BLAS cuts a call's rows itself (at 16112 rows for complex64 here), on a row that need not fall on a
// tile's edge, so a longer product is as many calls as this many rows fill, whatever the team (a
// multiple of every row_align<T>()).
constexpr int64_t kCallRows = 3072;
// A product of at most this many rows, fewer than its columns, over a deep enough k (over_columns) is
// cut over its columns: a member's call over all the columns packs all of op(B), which costs more than
// a short run of rows computes. float64 blocks of columns (at multiples of col_align()) follow the
// team; float32 and complex ones (and float64 ones on cores not measured) are tiles of columns counted
// from the shape alone, at most kGemmTiles, each of whole vector registers and at least least_cols()
// wide (narrower tiles cost more on one thread); the last tile is the short one.
constexpr int64_t kShortRows = 128;
constexpr int64_t kGemmTiles = 64;
template <class T>
constexpr int64_t least_cols() {
  return is_complex_v<T> ? 48 : 64;
}
// Whether a product goes over column tiles (see kShortRows) rather than runs of rows: it has fewer rows
// than columns, and either fewer than 16 rows (about one row tile: the rows could not be shared) or at
// most kShortRows rows (complex: fewer) over a depth k of at least 256 (float32, complex64) or 128
// (float64, complex128) and at least twice the rows (the measured boundary: NOTES-gemm.md).
template <class T>
bool over_columns(int64_t m, int64_t n, int64_t k) {
  if (n <= m) return false;
  if (m < 16) return true;
  const int64_t most_rows = is_complex_v<T> ? kShortRows - 1 : kShortRows;
  const int64_t least_k = sizeof(T) / (is_complex_v<T> ? 2 : 1) == 4 ? 256 : 128;
  return m <= most_rows && k >= std::max(least_k, 2 * m);
}
// The column blocks of a float64 product over rows on a team of `team` (at multiples of col_align(),
// which keep the bits, like its row cuts: the blocks may follow the team). On a team of 6 or more whose
// runs would be shorter than 64 rows, the members' packing of all of op(B) made some members' calls
// take up to four times the others'; the blocks are about square, sqrt(n team / m) of them, at least 64
// columns wide, in a product of kGemmGrain multiply-adds a member at least.
int64_t column_blocks(int64_t m, int64_t n, int64_t work, int64_t team) {
  if (team < 6 || m >= 64 * team || work < team * kGemmGrain) return 1;
  const int64_t d = std::llround(std::sqrt(double(n) * double(team) / double(m)));
  return std::max<int64_t>(1, std::min({d, team, n / 64}));
}
template <class T>
constexpr int64_t tile_round() {
  return is_complex_v<T> ? 8 : 16;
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

// The runs of a road's n items: the team's (parallel_for) or, under a test's PartsForTest, that many
// equal runs in turn on this thread.
thread_local int64_t t_test_parts = 0;

// The groups' grain is `grain` groups a member at least; parallel_for also cuts its runs at multiples
// of a power of two up to the grain, which would leave the shares of a team unequal. When every member
// of the largest team gets `grain` groups anyway, the grain is one group, so the runs are cut at any
// group's edge; the blocks keep their bits at any such cut. Otherwise the groups are cut into equal
// shares at any group's edge too, one a member of the team the work fills (at least `grain` groups a
// share).
template <class F>
void runs(int64_t n, int64_t grain, F&& f) {
  const int64_t parts = t_test_parts;
  if (parts <= 0) {
    if (n >= grain * max_threads()) return parallel_for(n, 1, f);
    // (a policy's team of one still opens the region of all the shares, so that its trials of a
    // larger team see this work)
    const int64_t pieces = pieces_of(n, grain), team = expected_team();
    const int64_t shares = team > 1 ? std::min<int64_t>(pieces, team) : pieces;
    return parallel_for(shares, 1, [&](int64_t lo, int64_t hi) { f(lo * n / shares, hi * n / shares); });
  }
  for (int64_t p = 0; p < parts; ++p) {
    const int64_t lo = p * n / parts, hi = (p + 1) * n / parts;
    if (lo < hi) f(lo, hi);
  }
}

}  // namespace

PartsForTest::PartsForTest(int64_t parts, int64_t align) : saved_(t_test_parts), saved_align_(t_test_align) {
  t_test_parts = parts;
  t_test_align = align;
}
PartsForTest::~PartsForTest() {
  t_test_parts = saved_;
  t_test_align = saved_align_;
}

bool kernels_measured() { return g_measured_kernels; }

template <class T>
void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int64_t m, int64_t n, int64_t k, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* c, int64_t ldc) {
  (void)g_single_threaded_blas;
  if (m <= 0 || n <= 0) return;
  // mid-size products of every dtype (chosen from the shape and beta alone): the core's own
  // kernel, whose bits no cut among the team moves (packed_gemm.cpp).
  if (packed_road<T>(m, n, k, beta)) return packed_gemm<T>(ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc, t_test_parts);
  warm_buffers(max_threads());
  // rows [r0, r1) and columns [c0, c1) of C, in calls that never cross a multiple of kCallRows rows
  auto block = [&](int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
    const T* bp = b + (tb == CblasNoTrans ? c0 : c0 * ldb);
    for (int64_t i0 = r0; i0 < r1;) {
      const int64_t i1 = std::min(r1, (i0 / kCallRows + 1) * kCallRows);
      const T* ap = a + (ta == CblasNoTrans ? i0 * lda : i0);
      call<T>(ta, tb, i1 - i0, c1 - c0, k, ap, lda, bp, ldb, beta, c + i0 * ldc + c0, ldc);
      i0 = i1;
    }
  };
  const int64_t mac = std::max<int64_t>(k, 1) * (is_complex_v<T> ? 4 : 1);  // multiply-adds per element
  // Column blocks [col(j), col(j + 1)) for j < blocks, each cut into groups of `align` rows counted from
  // the first row: the items (block, group), in block order, are shared out as the team's runs, a
  // member's run one call for each block it touches (the whole product one call per block on one thread)
  auto over_grid = [&](int64_t blocks, auto col, int64_t align, int64_t grain) {
    const int64_t groups = (m + align - 1) / align;
    runs(blocks * groups, grain, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi;) {
        const int64_t j = i / groups, g0 = i % groups, g1 = std::min(groups, g0 + hi - i);
        block(g0 * align, std::min(m, g1 * align), col(j), col(j + 1));
        i += g1 - g0;
      }
    });
  };
  // The road follows the shape alone; within it, blocks that keep one call's bits follow the team
  // (parallel_for's runs: a member's run of row groups is one call, the whole product one call on one
  // thread), and shape-only tiles are shared out as they are or, on a team larger than the tiles, cut
  // into such runs of rows.
  if (over_columns<T>(m, n, k)) {
    if (std::is_same_v<T, double> && g_measured_kernels) {
      const int64_t align = col_align(), groups = (n + align - 1) / align;
      runs(groups, grain_for(m * align * mac, kGemmGrain),
           [&](int64_t lo, int64_t hi) { block(0, m, lo * align, std::min(n, hi * align)); });
    } else {
      const int64_t want = std::min<int64_t>({m * n * mac / kGemmGrain, n / least_cols<T>(), kGemmTiles});
      const int64_t bn = (n + std::max<int64_t>(want, 1) - 1) / std::max<int64_t>(want, 1);
      const int64_t w = (bn + tile_round<T>() - 1) / tile_round<T>() * tile_round<T>(), tiles = (n + w - 1) / w;
      // A team larger than the tiles also cuts the tiles' rows (at row_align<T>(), which keeps their bits),
      // so that every member gets work, where that leaves the largest share at most 3/4 of a tile and
      // kGemmGrain multiply-adds at least; a smaller one takes whole tiles, as one thread does.
      const int64_t align = row_align<T>(), groups = (m + align - 1) / align;
      const int64_t team = expected_team(), most = (tiles * groups + team - 1) / team;
      const bool cut_rows = team > tiles && 4 * most <= 3 * groups && most * align * w * mac >= kGemmGrain;
      if (t_test_parts > 0 || cut_rows) {
        over_grid(tiles, [&](int64_t j) { return std::min(n, j * w); }, align, grain_for(align * w * mac, kGemmGrain));
      } else {
        parallel_for(tiles, 1, [&](int64_t lo, int64_t hi) {
          for (int64_t p = lo; p < hi; ++p) block(0, m, p * w, std::min(n, (p + 1) * w));
        });
      }
    }
    return;
  }
  // Runs of rows; float64 rows over a large team also in blocks of columns (column_blocks).
  const int64_t align = row_align<T>(), ca = col_align(), cgroups = (n + ca - 1) / ca;
  int64_t pc = 1;
  if (std::is_same_v<T, double> && g_measured_kernels)
    pc = std::min(cgroups, column_blocks(m, n, m * n * mac, t_test_parts > 0 ? t_test_parts : expected_team()));
  over_grid(
      pc, [&](int64_t j) { return std::min(n, j * cgroups / pc * ca); }, align,
      grain_for(align * ((n + pc - 1) / pc) * mac, kGemmGrain));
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
