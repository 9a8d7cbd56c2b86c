#include "ops/linalg/blas.h"
#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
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

std::mutex g_threads_mu;  // one thread at a time sets OpenBLAS's count

}  // namespace

void one_thread() {
  if (openblas_get_num_threads() == 1) return;
  std::lock_guard<std::mutex> lock(g_threads_mu);
  if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
}

namespace {

// Until the first pages of an OpenBLAS packing buffer have been written once, its kernels run several
// times slower, so before the first product the first kWarmBytes of as many buffers as threads may call
// at once are written (at most kWarmCallers: the library's table holds a fixed number of buffers).
// Each buffer is taken from the table while it is written, and holds nothing between calls. The size
// of a buffer is the library build's, told nowhere: a buffer is written only where its mapping holds
// kWarmBytes past its start and no other buffer taken starts within them (the buffers of one table lie
// apart by their size), and none is written where one of them falls short.
constexpr size_t kWarmBytes = size_t(2) << 20;
constexpr int kWarmCallers = 32;
std::atomic<int> g_warm_buffers{0};
std::mutex g_warm_mu;  // the warm-up, one thread at a time (and across a fork)

// Whether every buffer at `starts` has `bytes` of its own: inside one mapping of this process, and
// short of the next buffer's start.
bool buffers_hold(std::vector<uintptr_t> starts, size_t bytes) {
  std::sort(starts.begin(), starts.end());
  for (size_t i = 0; i + 1 < starts.size(); ++i)
    if (starts[i + 1] - starts[i] < bytes) return false;
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return false;
  size_t held = 0;
  char line[512];
  while (held < starts.size() && std::fgets(line, sizeof line, maps)) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line, "%lx-%lx", &lo, &hi) != 2) continue;
    for (uintptr_t p : starts)
      if (p >= lo && p < hi && hi - p >= bytes) ++held;
  }
  std::fclose(maps);
  return held == starts.size();
}

void warm_buffers(int callers) {
  callers = std::min(callers, kWarmCallers);
  if (g_warm_buffers.load(std::memory_order_acquire) >= callers) return;
  std::lock_guard<std::mutex> lock(g_warm_mu);
  if (g_warm_buffers.load(std::memory_order_relaxed) >= callers) return;
  if (blas_memory_alloc && blas_memory_free) {
    // at least two buffers, so that their distance tells a buffer's size
    std::vector<void*> taken;
    std::vector<uintptr_t> starts;
    for (int i = 0; i < std::max(callers, 2); ++i) {
      void* p = blas_memory_alloc(0);
      if (!p) break;
      taken.push_back(p);
      starts.push_back(reinterpret_cast<uintptr_t>(p));
    }
    if (buffers_hold(starts, kWarmBytes))
      for (void* p : taken) std::memset(p, 0, kWarmBytes);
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
// of 4 columns). A call of rows cut at a multiple of row_align<T>(cuts) from the first row therefore
// computes each row with one call's bits, and so does a cut of float64 columns at a multiple of
// kColAlign: such blocks may follow the team without moving a bit. The cuts are as fine as the tiles
// allow, so the members get shares of nearly equal size. On other cores the rows are cut at multiples
// of 48 (a multiple of the usual row tiles), and float64 columns only into tiles counted from the shape.
// Since another build of OpenBLAS may run other tiles, each dtype's first product checks the cuts it
// would use against one call (checked_cuts); where they move a bit, every block is counted from the
// shape alone, so the bits stay those of one thread whatever the team.
const bool g_measured_kernels = [] {
  const char* core = openblas_get_corename();
  return core && (std::strcmp(core, "Haswell") == 0 || std::strcmp(core, "Zen") == 0);
}();
// A test's alignment of the blocks that follow the team in place of the measured one (0: none).
thread_local int64_t t_test_align = 0;
template <class T>
constexpr int64_t tile_align() {
  return std::is_same_v<T, double> ? 4 : is_complex_v<T> ? 6 : 12;
}
// The rows' alignment under `cuts` (where they may be cut at all), and float64 columns'.
template <class T>
constexpr int64_t row_align(Cuts cuts) {
  return cuts == Cuts::kRows48 ? 48 : tile_align<T>();
}
constexpr int64_t kColAlign = 8;
// Rows per call at most, cut at multiples of it from the first row: past some thousands of rows the
// BLAS cuts a call's rows itself (at 16112 rows for complex64 here), on a row that need not fall on a
// tile's edge, so a longer product is as many calls as this many rows fill, whatever the team (a
// multiple of every row_align<T>(cuts)).
constexpr int64_t kCallRows = 3072;
// A product of at most this many rows, fewer than its columns, over a deep enough k (over_columns) is
// cut over its columns: a member's call over all the columns packs all of op(B), which costs more than
// a short run of rows computes. float64 blocks of columns (at multiples of kColAlign) follow the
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
// The column blocks of a float64 product over rows on a team of `team` (at multiples of kColAlign,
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

// The column tiles of a product over columns, counted from the shape alone: `tiles` of `width` columns
// (the last one short), at most kGemmTiles, each of whole vector registers and least_cols<T>() wide.
struct ColumnTiles {
  int64_t width, tiles;
};
template <class T>
ColumnTiles column_tiles(int64_t m, int64_t n, int64_t mac) {
  const int64_t want = std::max<int64_t>(
      1, std::min<int64_t>({m * n * mac / kGemmGrain, n / least_cols<T>(), kGemmTiles}));
  const int64_t bn = (n + want - 1) / want, w = (bn + tile_round<T>() - 1) / tile_round<T>() * tile_round<T>();
  return {w, (n + w - 1) / w};
}
// Whether a team of `team` also cuts the column tiles' rows (at row_align<T>(cuts), which keeps their bits):
// on a team larger than the tiles, so that every member gets work, where that leaves the largest share at
// most 3/4 of a tile and kGemmGrain multiply-adds at least; a smaller one takes whole tiles, as one
// thread does.
template <class T>
bool cut_tile_rows(int64_t m, const ColumnTiles& ct, int64_t mac, int64_t team, Cuts cuts) {
  const int64_t align = row_align<T>(cuts), groups = (m + align - 1) / align,
                most = (ct.tiles * groups + team - 1) / team;
  return team > ct.tiles && 4 * most <= 3 * groups && most * align * ct.width * mac >= kGemmGrain;
}
// The row blocks of a product whose calls may be cut nowhere but where the shape says: about as many as
// the column tiles would be (kGemmGrain multiply-adds a block at least, at most kGemmTiles), each at
// least 48 rows (a multiple of the usual row tiles) and a multiple of them.
int64_t row_block(int64_t m, int64_t n, int64_t mac) {
  const int64_t want = std::max<int64_t>(1, std::min<int64_t>({m * n * mac / kGemmGrain, m / 48, kGemmTiles}));
  return ((m + want - 1) / want + 47) / 48 * 48;
}

// ---- the check of the cuts ----------------------------------------------------------------------

// A dtype's cuts: unchecked (-1) or a Cuts value. The check runs once a dtype, on the first product on
// the OpenBLAS road (a few small products, some microseconds).
template <class T>
std::atomic<int> g_cuts{-1};
template <class T>
std::mutex g_cuts_mu;  // a dtype's check, one thread at a time (and across a fork)
std::atomic<bool> g_fail_check{false};

// A child made by fork has only the forking thread: a lock that another thread held inside the
// warm-up or a check would stay held there for ever, and the child's first product would wait on it.
// So the locks are taken across the fork (the warm-up and the check are short and call no code that
// forks), and the child finds them free with the state they guard whole.
void lock_before_fork() {
  g_warm_mu.lock();
  g_cuts_mu<float>.lock();
  g_cuts_mu<double>.lock();
  g_cuts_mu<c64>.lock();
  g_cuts_mu<c128>.lock();
}
void unlock_after_fork() {
  g_cuts_mu<c128>.unlock();
  g_cuts_mu<c64>.unlock();
  g_cuts_mu<double>.unlock();
  g_cuts_mu<float>.unlock();
  g_warm_mu.unlock();
}
const int g_fork_handlers = pthread_atfork(lock_before_fork, unlock_after_fork, unlock_after_fork);

// Values in [-1, 1) of a fixed sequence: products whose bits tell the order of their sums.
template <class T>
std::vector<T> sample(int64_t count, uint32_t seed) {
  std::vector<T> out(static_cast<size_t>(count));
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return real_t<T>(int32_t(seed >> 8) - (1 << 23)) / real_t<T>(1 << 23);
  };
  for (auto& x : out) {
    if constexpr (is_complex_v<T>) {
      const real_t<T> re = next();
      x = T(re, next());
    } else {
      x = next();
    }
  }
  return out;
}

// Whether calls over rows cut at multiples of `ra` from the first row (and, when ca > 0, columns cut at
// multiples of ca) give the bits of one call, for each layout of the operands and beta 0 and 1: rows of
// several tiles and a short last one, columns over several panels, k past a kernel's unrolling.
template <class T>
bool cuts_keep_bits(int64_t ra, int64_t ca) {
  const int64_t m = 4 * ra + ra / 2 + 1, n = ca > 0 ? 7 * ca + 3 : 75, k = 97;
  const std::vector<T> a = sample<T>(m * k, 1), b = sample<T>(k * n, 2), c0 = sample<T>(m * n, 3);
  std::vector<CBLAS_TRANSPOSE> ops{CblasNoTrans, CblasTrans};
  if (is_complex_v<T>) ops.push_back(CblasConjTrans);
  const int64_t rows[] = {0, ra, 3 * ra, m}, cols[] = {0, 2 * ca, 5 * ca, n};
  const int col_blocks = ca > 0 ? 3 : 1;
  for (const T beta : {T(0), T(1)})
    for (const CBLAS_TRANSPOSE ta : ops)
      for (const CBLAS_TRANSPOSE tb : ops) {
        const int64_t lda = ta == CblasNoTrans ? k : m, ldb = tb == CblasNoTrans ? n : k;
        std::vector<T> one = c0, cut = c0;
        call<T>(ta, tb, m, n, k, a.data(), lda, b.data(), ldb, beta, one.data(), n);
        for (int r = 0; r < 3; ++r)
          for (int q = 0; q < col_blocks; ++q) {
            const int64_t r0 = rows[r], r1 = rows[r + 1], q0 = ca > 0 ? cols[q] : 0, q1 = ca > 0 ? cols[q + 1] : n;
            const T* ap = a.data() + (ta == CblasNoTrans ? r0 * lda : r0);
            const T* bp = b.data() + (tb == CblasNoTrans ? q0 : q0 * ldb);
            call<T>(ta, tb, r1 - r0, q1 - q0, k, ap, lda, bp, ldb, beta, cut.data() + r0 * n + q0, n);
          }
        if (std::memcmp(one.data(), cut.data(), one.size() * sizeof(T)) != 0) return false;
      }
  return !g_fail_check.load(std::memory_order_relaxed);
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

// On the measured kernels the rows are cut at their tiles and float64 columns at kColAlign; on other
// cores the rows at multiples of 48 only. Where the cuts move a bit, every block is counted from the
// shape alone.
template <class T>
Cuts checked_cuts() {
  const int known = g_cuts<T>.load(std::memory_order_acquire);
  if (known >= 0) return Cuts(known);
  std::lock_guard<std::mutex> lock(g_cuts_mu<T>);
  if (g_cuts<T>.load(std::memory_order_relaxed) < 0) {
    Cuts cuts = Cuts::kNone;
    if (g_measured_kernels && cuts_keep_bits<T>(tile_align<T>(), std::is_same_v<T, double> ? kColAlign : 0))
      cuts = std::is_same_v<T, double> ? Cuts::kRowTilesAndColumns : Cuts::kRowTiles;
    else if (cuts_keep_bits<T>(48, 0)) cuts = Cuts::kRows48;
    g_cuts<T>.store(int(cuts), std::memory_order_release);
  }
  return Cuts(g_cuts<T>.load(std::memory_order_relaxed));
}

void fail_cut_check_for_test(bool fail) {
  g_fail_check.store(fail, std::memory_order_relaxed);
  g_cuts<float>.store(-1);
  g_cuts<double>.store(-1);
  g_cuts<c64>.store(-1);
  g_cuts<c128>.store(-1);
}

const char* road_name(Road road) {
  switch (road) {
    case Road::kEmpty: return "empty";
    case Road::kPacked: return "packed";
    case Road::kPackedBlocked: return "packed_blocked";
    case Road::kBlasRows: return "blas_rows";
    case Road::kBlasRowGrid: return "blas_row_grid";
    case Road::kBlasColumns: return "blas_columns";
    case Road::kBlasColumnTiles: return "blas_column_tiles";
    case Road::kBlasColumnTileRows: return "blas_column_tile_rows";
    case Road::kBlasRowBlocks: return "blas_row_blocks";
  }
  return "?";
}

template <class T>
Road road_of(int64_t m, int64_t n, int64_t k, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, T beta, int64_t team, Cuts cuts) {
  (void)ta;
  (void)tb;
  if (m <= 0 || n <= 0) return Road::kEmpty;
  if (packed_road<T>(m, n, k, beta)) return packed_blocked(m, n, k) ? Road::kPackedBlocked : Road::kPacked;
  const int64_t mac = std::max<int64_t>(k, 1) * (is_complex_v<T> ? 4 : 1);  // multiply-adds per element
  if (over_columns<T>(m, n, k)) {
    if (std::is_same_v<T, double> && cuts == Cuts::kRowTilesAndColumns) return Road::kBlasColumns;
    if (cuts == Cuts::kNone) return Road::kBlasColumnTiles;
    return cut_tile_rows<T>(m, column_tiles<T>(m, n, mac), mac, team, cuts) ? Road::kBlasColumnTileRows
                                                                            : Road::kBlasColumnTiles;
  }
  if (cuts == Cuts::kNone) return Road::kBlasRowBlocks;
  if (std::is_same_v<T, double> && cuts == Cuts::kRowTilesAndColumns && column_blocks(m, n, m * n * mac, team) > 1)
    return Road::kBlasRowGrid;
  return Road::kBlasRows;
}

template <class T>
void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int64_t m, int64_t n, int64_t k, const T* a, int64_t lda, const T* b,
          int64_t ldb, T beta, T* c, int64_t ldc) {
  (void)g_single_threaded_blas;
  if (m <= 0 || n <= 0) return;
  const bool on_blas = !packed_road<T>(m, n, k, beta);
  if (on_blas) {
    one_thread();
    warm_buffers(max_threads());
  }
  // a test's alignment cuts the blocks that follow the team there, whatever the check found
  const Cuts measured = std::is_same_v<T, double> ? Cuts::kRowTilesAndColumns : Cuts::kRowTiles;
  const Cuts cuts = !on_blas           ? Cuts::kNone
                    : t_test_align > 0 ? (g_measured_kernels ? measured : Cuts::kRows48)
                                       : checked_cuts<T>();
  const int64_t align = t_test_align > 0 ? t_test_align : row_align<T>(cuts);
  const int64_t ca = t_test_align > 0 ? t_test_align : kColAlign;
  const int64_t team = t_test_parts > 0 ? t_test_parts : expected_team();
  const Road road = road_of<T>(m, n, k, ta, tb, beta, team, cuts);
  if (road == Road::kPacked || road == Road::kPackedBlocked)
    return packed_gemm<T>(ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc, t_test_parts);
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
  auto over_grid = [&](int64_t blocks, auto col, int64_t grain) {
    const int64_t groups = (m + align - 1) / align;
    runs(blocks * groups, grain, [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi;) {
        const int64_t j = i / groups, g0 = i % groups, g1 = std::min(groups, g0 + hi - i);
        block(g0 * align, std::min(m, g1 * align), col(j), col(j + 1));
        i += g1 - g0;
      }
    });
  };
  // Blocks that keep one call's bits follow the team (a member's run of row groups is one call, the
  // whole product one call on one thread); shape-only tiles and blocks are one call each on any team.
  switch (road) {
    case Road::kBlasColumns: {
      const int64_t groups = (n + ca - 1) / ca;
      runs(groups, grain_for(m * ca * mac, kGemmGrain),
           [&](int64_t lo, int64_t hi) { block(0, m, lo * ca, std::min(n, hi * ca)); });
      return;
    }
    case Road::kBlasColumnTiles:
    case Road::kBlasColumnTileRows: {
      const ColumnTiles ct = column_tiles<T>(m, n, mac);
      const int64_t w = ct.width;
      // a test's parts cut the tiles' rows as a large team does, where the cuts allow it
      auto tiles = [&](int64_t lo, int64_t hi) {
        for (int64_t p = lo; p < hi; ++p) block(0, m, p * w, std::min(n, (p + 1) * w));
      };
      if (road == Road::kBlasColumnTileRows || (t_test_parts > 0 && cuts != Cuts::kNone))
        over_grid(ct.tiles, [&](int64_t j) { return std::min(n, j * w); }, grain_for(align * w * mac, kGemmGrain));
      else if (t_test_parts > 0) runs(ct.tiles, 1, tiles);
      else parallel_for(ct.tiles, 1, tiles);
      return;
    }
    case Road::kBlasRowBlocks: {
      const int64_t bm = row_block(m, n, mac), blocks = (m + bm - 1) / bm;
      runs(blocks, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t q = lo; q < hi; ++q) block(q * bm, std::min(m, (q + 1) * bm), 0, n);
      });
      return;
    }
    default: {
      // runs of rows; float64 rows over a large team also in blocks of columns (column_blocks)
      const int64_t cgroups = (n + ca - 1) / ca;
      const int64_t pc = road == Road::kBlasRowGrid ? std::min(cgroups, column_blocks(m, n, m * n * mac, team)) : 1;
      over_grid(
          pc, [&](int64_t j) { return std::min(n, j * cgroups / pc * ca); },
          grain_for(align * ((n + pc - 1) / pc) * mac, kGemmGrain));
    }
  }
}

#define BLAS_INSTANTIATE(T)                                                                                \
  template Road road_of<T>(int64_t, int64_t, int64_t, CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, T, int64_t, Cuts); \
  template Cuts checked_cuts<T>();
BLAS_INSTANTIATE(float)
BLAS_INSTANTIATE(double)
BLAS_INSTANTIATE(c64)
BLAS_INSTANTIATE(c128)
#undef BLAS_INSTANTIATE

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
