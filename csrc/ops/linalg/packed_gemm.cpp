#include "ops/linalg/packed_gemm.h"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>
#include "core/isa.h"
#include "core/parallel.h"

// The product as the team computes it: C is cut into tiles of 6 rows (the last ones 3 to 5 rows) by
// one panel of columns (16 float32, 8 float64, 8 complex64 or 4 complex128 columns), taken in the
// order (block of 12 row tiles, panel, tile), and the members compute equal runs of that order. A
// member packs each panel of op(B) its run takes, over all of k, into two vector registers a step of k
// (a complex panel as its real parts, then its imaginary parts), and reads op(A) as it lies in memory.
// A tile keeps its accumulators in registers over a run of kKC steps of k (kKC128 for complex128) and
// goes back to C between runs (C holds the exact sums, so the runs' length moves no bit); a complex
// element keeps its real and imaginary parts apart, each one chain (real: + ar br then - ai bi at each
// step; imaginary: + ar bi then + ai br). No element's value depends on the tile it falls in or on the
// member that computes it, so the cuts follow the team freely and one thread computes the same bits as
// any team. A product past kMostWork (complex128, float64 up to kMostWorkF64, float32 and complex64 up
// to kMostWorkF32) is blocked for the caches instead, its row tiles taken by the members as they come
// free (run_big), each element the same one chain.
//
// The measurements behind the constants below are in benchmarks/NOTES-gemm.md.

namespace tavlo {
namespace blas {

namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef float v8fu __attribute__((vector_size(32), aligned(4)));  // an unaligned load or store
typedef double v4d __attribute__((vector_size(32)));
typedef double v4du __attribute__((vector_size(32), aligned(8)));
typedef double v4du_f __attribute__((vector_size(32), aligned(4)));  // four complex64 values, moved as bits
// A vector register of R: V, its unaligned access U, its L lanes.
template <class R>
struct Lanes;
template <>
struct Lanes<float> {
  typedef v8f V;
  typedef v8fu U;
  static constexpr int L = 8;
};
template <>
struct Lanes<double> {
  typedef v4d V;
  typedef v4du U;
  static constexpr int L = 4;
};

#define PG_AI inline __attribute__((always_inline))

constexpr int kMR = 6;  // rows of a tile, at most
// A panel a step of k: two vector registers (16 float32 or 8 float64 columns, 8 complex64 or 4
// complex128 ones as their real parts, then their imaginary parts).
template <class R>
constexpr int kPanel = 2 * Lanes<R>::L;
// In a kernel of R: V, U, its lanes L and a panel's step P.
#define PG_LANES(R)               \
  typedef typename Lanes<R>::V V; \
  typedef typename Lanes<R>::U U; \
  constexpr int L = Lanes<R>::L, P = kPanel<R>
constexpr int64_t kKC = 256;  // steps of k a tile keeps in registers
constexpr int64_t kKC128 = 512;  // the same for complex128 (header)
constexpr int64_t kBlockTiles = 12;  // row tiles a block: 72 rows of op(A) stay in L2 over the panels
// The products taken: at least kLeastWork multiply-adds (a complex product's four real ones each; below
// it the product runs on one thread whatever the road), at most kMostWork products of elements
// (m n k; past it only the classes below, where the cache-blocked road wins), at least 64 rows and two
// panels wide, or exactly one panel wide, over at least 16 steps of k: other narrow widths fill the
// panels badly, and over fewer rows the packing of op(B) weighs more than OpenBLAS's.
constexpr int64_t kLeastWork = int64_t(1) << 19;
constexpr int64_t kMostWork = int64_t(1) << 24;
// float64 products past kMostWork up to kMostWorkF64 and at least kLeastRowsF64 rows go through run_big
// too: OpenBLAS's row blocks make every member pack all of op(B), run_big shares the row tiles.
constexpr int64_t kMostWorkF64 = int64_t(1) << 27;
constexpr int64_t kLeastRowsF64 = 256;
// float32 and complex64 products past kMostWork up to kMostWorkF32 (1024^3), at least kLeastRowsF64 rows
// and at most kMostDepthF32 deep, too (deeper ones lost to OpenBLAS on one thread).
constexpr int64_t kMostWorkF32 = int64_t(1) << 30;
constexpr int64_t kMostDepthF32 = 1024;
// complex128 products this deep at most (header); past kMostWork with at least kLeastRowsDeepC128 rows,
// kMostDepthBigC128 (deeper ones lost to OpenBLAS on one thread).
constexpr int64_t kMostDepthC128 = 768;
constexpr int64_t kMostDepthBigC128 = 1024;
constexpr int64_t kLeastRowsDeepC128 = 512;
// Multiply-adds a member, at least: fewer members than the work allows take part.
constexpr int64_t kMemberWork = int64_t(1) << 18;
// A large product's steps of k a run at most (768 for float32 and float64, 512 for complex: each run of
// a tile starts from C, which a large product holds in L3), its chunk of panels packed over all of k
// (about kChunkBytes, read from L2 and L3 by every block of row tiles) and its row tiles a block at most
// (kBigBlock tiles). A member keeps its chunk's room between products, as it keeps its panels.
template <class R, bool CPLX>
constexpr int64_t big_kc() {
  return CPLX ? 512 : 768;
}
constexpr int64_t kChunkBytes = int64_t(4) << 20;
constexpr int64_t kBigBlock = 24;

// The product's layout, R the real type of its elements.
template <class R>
struct Job {
  int64_t m, n, k;
  const R* a;  // op(A)[i][p] at a[i * lda + p] (no transpose) or a[p * lda + i] (interleaved complex)
  int64_t lda;
  bool ta, ca;  // op(A) transposed; conjugated
  const R* b;
  int64_t ldb;
  bool tb, cb;
  R* c;
  int64_t ldc;
  bool accumulate;  // beta 1
  int64_t panels, tiles;
  bool big;  // a large product: members take blocks of row tiles as they come free (run_big)
  int64_t groups = 1;  // a large product's groups of panels (big_share)
  int64_t chunks = 1;  // its chunks a group, at most (big_chunk)
  std::atomic<int64_t>* next = nullptr;  // its next block of each group's chunk
  bool in_turn = false;  // the members computed one after another on one thread (a test's parts)
};

// Row tile t: its first row and its height (tiles of 6 rows; a remainder of 1 or 2 rows turns the last
// two tiles into 4 + 3 or 4 + 4 rows, which keep more accumulators busy than a tile of 1 or 2).
PG_AI void row_tile(int64_t m, int64_t t, int64_t& r0, int& h) {
  const int64_t full = m / kMR, rest = m % kMR;
  if (full > 0 && (rest == 1 || rest == 2) && t >= full - 1) {
    r0 = (full - 1) * kMR + (t == full - 1 ? 0 : 4);
    h = t == full - 1 ? 4 : int(2 + rest);
  } else {
    r0 = t * kMR;
    h = int(std::min<int64_t>(kMR, m - r0));
  }
}
int64_t row_tiles(int64_t m) {
  const int64_t full = m / kMR, rest = m % kMR;
  return full + (rest > 0 ? 1 : 0);
}

// Rows r[0..7] of 8 floats, transposed into out[0..7] (out[j][i] = r[i][j]).
PG_AI void transpose8(const v8f* r, v8f* out) {
  v8f t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int j = 0; j < 4; ++j) {
    out[j] = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    out[j + 4] = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Rows r[0..3] of 4 doubles, transposed into out[0..3].
PG_AI void transpose4(const v4d* r, v4d* out) {
  const v4d t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6), t1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
  const v4d t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6), t3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}
PG_AI void transpose_lanes(const v8f* r, v8f* out) { transpose8(r, out); }
PG_AI void transpose_lanes(const v4d* r, v4d* out) { transpose4(r, out); }

// ---- real ----------------------------------------------------------------------------------

// Steps [p0, p1) of panel j of op(B) into d (kPanel<R> values a step), zeros past its last column.
template <class R>
PG_AI void pack_real(const Job<R>& J, int64_t j, R* d, int64_t p0, int64_t p1) {
  PG_LANES(R);
  const R* b = J.b;
  {
    const int64_t c0 = j * P, w = std::min<int64_t>(P, J.n - c0);
    if (!J.tb) {
      for (int64_t p = p0; p < p1; ++p) {
        const R* s = b + p * J.ldb + c0;
        R* dp = d + (p - p0) * P;
        if (w == P) {
          *(U*)dp = *(const U*)s;
          *(U*)(dp + L) = *(const U*)(s + L);
        } else {
          for (int64_t q = 0; q < P; ++q) dp[q] = q < w ? s[q] : R(0);
        }
      }
    } else {
      // whole panels L steps of k at a time, in two halves of L columns (L rows of the stored matrix read
      // as L streams): L x L transposes
      int64_t p = p0;
      if (w == P)
        for (int64_t q0 = 0; q0 < P; q0 += L)
          for (p = p0; p + L <= p1; p += L) {
            V r[L], t[L];
            for (int i = 0; i < L; ++i) r[i] = *(const U*)(b + (c0 + q0 + i) * J.ldb + p);
            transpose_lanes(r, t);
            for (int i = 0; i < L; ++i) *(U*)(d + (p - p0 + i) * P + q0) = t[i];
          }
      if (p == p1) return;
      for (int64_t q = 0; q < P; ++q) {
        if (q < w) {
          const R* s = b + (c0 + q) * J.ldb;
          for (int64_t pp = p; pp < p1; ++pp) d[(pp - p0) * P + q] = s[pp];
        } else {
          for (int64_t pp = p; pp < p1; ++pp) d[(pp - p0) * P + q] = R(0);
        }
      }
    }
  }
}

// The tile of H rows at row r0 by panel j (w of its columns in C; pb its packed steps from p0 on) over
// steps [p0, p0 + kc) of k.
template <class R, int H, bool TA>
PG_AI void tile_real(const Job<R>& J, const R* pb, int64_t r0, int64_t j, int w, int64_t p0, int64_t kc,
                     const R* pa = nullptr) {
  PG_LANES(R);
  V acc[H][2];
  alignas(32) R tmp[kMR * P];
  const int64_t c0 = j * P;
  R* c = J.c + r0 * J.ldc + c0;
  const bool full = w == P, load = J.accumulate || p0 > 0;
  R* cc = full ? c : tmp;
  const int64_t ld = full ? J.ldc : P;
  if (!full && load)
    for (int r = 0; r < H; ++r)
      for (int q = 0; q < P; ++q) tmp[r * P + q] = q < w ? c[r * J.ldc + q] : R(0);
#pragma GCC unroll 6
  for (int r = 0; r < H; ++r) {
    if (load) {
      acc[r][0] = *(const U*)(cc + r * ld);
      acc[r][1] = *(const U*)(cc + r * ld + L);
    } else {
      acc[r][0] = acc[r][1] = V{};
    }
  }
  if (!TA) {
    const R* ar[H];
#pragma GCC unroll 6
    for (int r = 0; r < H; ++r) ar[r] = J.a + (r0 + r) * J.lda + p0;
    for (int64_t p = 0; p < kc; ++p) {
      const V b0 = *(const U*)(pb + p * P), b1 = *(const U*)(pb + p * P + L);
#pragma GCC unroll 6
      for (int r = 0; r < H; ++r) {
        const R x = ar[r][p];
        acc[r][0] += x * b0;
        acc[r][1] += x * b1;
      }
    }
  } else {
    // op(A) as it lies in memory, or the tile's run packed step by step (pa: H values a step)
    const int64_t stride = pa ? H : J.lda;
    const R* ap = pa ? pa : J.a + p0 * J.lda + r0;
    // four steps an iteration
#pragma GCC unroll 4
    for (int64_t p = 0; p < kc; ++p, ap += stride) {
      const V b0 = *(const U*)(pb + p * P), b1 = *(const U*)(pb + p * P + L);
#pragma GCC unroll 6
      for (int r = 0; r < H; ++r) {
        const R x = ap[r];
        acc[r][0] += x * b0;
        acc[r][1] += x * b1;
      }
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < H; ++r) {
    *(U*)(cc + r * ld) = acc[r][0];
    *(U*)(cc + r * ld + L) = acc[r][1];
  }
  if (!full)
    for (int r = 0; r < H; ++r)
      for (int q = 0; q < w; ++q) c[r * J.ldc + q] = tmp[r * P + q];
}

// ---- complex ----------------------------------------------------------------------------------

// A complex64 panel's 8 columns in the order that one shuffle of two vectors of interleaved columns
// gives and the inverse shuffle puts back: real parts of columns 0 1 4 5 2 3 6 7, then their imaginary
// parts; a complex128 panel's 4 columns in order.
template <class R>
constexpr int kOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
template <>
constexpr int kOrder<double>[8] = {0, 1, 2, 3};
// The real and the imaginary parts of the L interleaved complex numbers at s, in kOrder<R>; and back
// to d (neither needs alignment).
PG_AI void split(const float* s, v8f& re, v8f& im) {
  const v8f x0 = *(const v8fu*)s, x1 = *(const v8fu*)(s + 8);
  re = __builtin_shufflevector(x0, x1, 0, 2, 8, 10, 4, 6, 12, 14);
  im = __builtin_shufflevector(x0, x1, 1, 3, 9, 11, 5, 7, 13, 15);
}
PG_AI void split(const double* s, v4d& re, v4d& im) {
  const v4d x0 = *(const v4du*)s, x1 = *(const v4du*)(s + 4);
  re = __builtin_shufflevector(x0, x1, 0, 2, 4, 6);
  im = __builtin_shufflevector(x0, x1, 1, 3, 5, 7);
}
PG_AI void merge(const v8f& re, const v8f& im, float* d) {
  *(v8fu*)d = __builtin_shufflevector(re, im, 0, 8, 1, 9, 4, 12, 5, 13);
  *(v8fu*)(d + 8) = __builtin_shufflevector(re, im, 2, 10, 3, 11, 6, 14, 7, 15);
}
PG_AI void merge(const v4d& re, const v4d& im, double* d) {
  *(v4du*)d = __builtin_shufflevector(re, im, 0, 4, 1, 5);
  *(v4du*)(d + 4) = __builtin_shufflevector(re, im, 2, 6, 3, 7);
}

template <class R>
PG_AI void pack_cplx(const Job<R>& J, int64_t j, R* d, int64_t p0, int64_t p1) {
  PG_LANES(R);
  const R* b = J.b;
  const R sign = J.cb ? R(-1) : R(1);
  const int64_t c0 = j * L, w = std::min<int64_t>(L, J.n - c0);
  int64_t p = p0;
  if (J.tb && w == L)
    // L / 2 steps of k at a time: the L columns' runs of L / 2 complex numbers (in the panel's order)
    // transposed into the real and imaginary parts of each step
    for (; p + L / 2 <= p1; p += L / 2) {
      V r[L], t[L];
      for (int i = 0; i < L; ++i) r[i] = *(const U*)(b + 2 * ((c0 + kOrder<R>[i]) * J.ldb + p));
      transpose_lanes(r, t);
      for (int i = 0; i < L; ++i) *(U*)(d + (p - p0 + i / 2) * P + (i % 2) * L) = t[i];
      if (J.cb)
        for (int i = 0; i < L / 2; ++i)
          for (int q = L; q < P; ++q) d[(p - p0 + i) * P + q] *= sign;
    }
  for (; p < p1; ++p) {
    R* dp = d + (p - p0) * P;
    if (!J.tb && w == L) {
      const R* s = b + 2 * (p * J.ldb + c0);
      V re, im;
      split(s, re, im);
      *(U*)dp = re;
      *(U*)(dp + L) = im;
    } else {
      for (int q = 0; q < L; ++q) {
        const int64_t col = kOrder<R>[q];
        R re = 0, im = 0;
        if (col < w) {
          const R* s = b + 2 * (J.tb ? (c0 + col) * J.ldb + p : p * J.ldb + c0 + col);
          re = s[0];
          im = s[1];
        }
        dp[q] = re;
        dp[L + q] = im;
      }
    }
    if (J.cb)
      for (int q = L; q < P; ++q) dp[q] *= sign;
  }
}

template <class R, int H, bool TA, bool CA>
PG_AI void tile_cplx(const Job<R>& J, const R* pb, int64_t r0, int64_t j, int w, int64_t p0, int64_t kc,
                     const R* pa = nullptr) {
  PG_LANES(R);
  V cr[H], ci[H];
  alignas(32) R tmp[kMR * P];
  const int64_t c0 = j * L;
  R* c = J.c + 2 * (r0 * J.ldc + c0);
  const bool full = w == L, load = J.accumulate || p0 > 0;
  R* cc = full ? c : tmp;
  const int64_t ld = full ? 2 * J.ldc : P;
  if (!full && load)
    for (int r = 0; r < H; ++r)
      for (int q = 0; q < P; ++q) tmp[r * P + q] = q < 2 * w ? c[r * 2 * J.ldc + q] : R(0);
#pragma GCC unroll 6
  for (int r = 0; r < H; ++r) {
    if (load) {
      split(cc + r * ld, cr[r], ci[r]);
    } else {
      cr[r] = ci[r] = V{};
    }
  }
  auto step = [&](const V& br, const V& bi, int r, R xr, R xi) __attribute__((always_inline)) {
    cr[r] += xr * br;
    ci[r] += xr * bi;
    if (!CA) {
      cr[r] -= xi * bi;
      ci[r] += xi * br;
    } else {
      cr[r] += xi * bi;
      ci[r] -= xi * br;
    }
  };
  if (!TA) {
    const R* ar[H];
#pragma GCC unroll 6
    for (int r = 0; r < H; ++r) ar[r] = J.a + 2 * ((r0 + r) * J.lda + p0);
    for (int64_t p = 0; p < kc; ++p) {
      const V br = *(const U*)(pb + p * P), bi = *(const U*)(pb + p * P + L);
#pragma GCC unroll 6
      for (int r = 0; r < H; ++r) step(br, bi, r, ar[r][2 * p], ar[r][2 * p + 1]);
    }
  } else {
    const int64_t stride = pa ? 2 * H : 2 * J.lda;
    const R* ap = pa ? pa : J.a + 2 * (p0 * J.lda + r0);
    for (int64_t p = 0; p < kc; ++p, ap += stride) {
      const V br = *(const U*)(pb + p * P), bi = *(const U*)(pb + p * P + L);
#pragma GCC unroll 6
      for (int r = 0; r < H; ++r) step(br, bi, r, ap[2 * r], ap[2 * r + 1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < H; ++r) { merge(cr[r], ci[r], cc + r * ld); }
  if (!full)
    for (int r = 0; r < H; ++r)
      for (int q = 0; q < 2 * w; ++q) c[r * 2 * J.ldc + q] = tmp[r * P + q];
}

// ---- the runs of tiles ------------------------------------------------------------------------

// Steps [p0, p0 + kc) of the h rows of op(A) from row r0 into d, step by step (h values a step, each
// complex one as its real and imaginary parts). Rows of op(A) as stored are read a vector at a time
// from each row and transposed (complex64 elements moved as 64-bit lanes, complex128 ones as halves of
// a vector), each step's vectors stored in step order, so that a store's lanes past the h values are
// overwritten by the next step's: the last step's spill up to kPackSlack values past the tile (the
// scratch holds that much more). Element by element the packing took 7% of a float32 512^3 product's
// time on one thread, 8% of a complex128 1024^3 one's.
constexpr int64_t kPackSlack = 16;
template <class R, bool CPLX>
PG_AI void pack_rows(const Job<R>& J, int64_t r0, int h, int64_t p0, int64_t kc, R* d) {
  constexpr int E = CPLX ? 2 : 1;  // reals an element
  if (!J.ta) {
    int64_t p = 0;
    if constexpr (!CPLX) {
      PG_LANES(R);
      (void)P;
      constexpr int HV = (kMR + L - 1) / L;  // vectors a step
      const R* s[HV * L];
      for (int r = 0; r < HV * L; ++r) s[r] = J.a + (r0 + std::min(r, h - 1)) * J.lda + p0;
      for (; p + L <= kc; p += L) {
        V x[HV][L], t[HV][L];
#pragma GCC unroll 8
        for (int v = 0; v < HV; ++v) {
#pragma GCC unroll 8
          for (int r = 0; r < L; ++r) x[v][r] = *(const U*)(s[v * L + r] + p);
          transpose_lanes(x[v], t[v]);
        }
#pragma GCC unroll 8
        for (int q = 0; q < L; ++q)
#pragma GCC unroll 8
          for (int v = 0; v < HV; ++v)
            if (v == 0 || v * L < h) *(U*)(d + (p + q) * h + v * L) = t[v][q];
      }
    } else if constexpr (sizeof(R) == 4) {
      // complex64: four elements a vector (two halves of the tile's rows)
      const R* s[8];
      for (int r = 0; r < 8; ++r) s[r] = J.a + 2 * ((r0 + std::min(r, h - 1)) * J.lda + p0);
      for (; p + 4 <= kc; p += 4) {
        v4d x[2][4], t[2][4];
#pragma GCC unroll 2
        for (int v = 0; v < 2; ++v) {
#pragma GCC unroll 4
          for (int r = 0; r < 4; ++r) x[v][r] = (v4d) * (const v4du_f*)(s[4 * v + r] + 2 * p);
          transpose4(x[v], t[v]);
        }
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
          *(v4du_f*)(d + 2 * (p + q) * h) = (v4du_f)t[0][q];
          if (h > 4) *(v4du_f*)(d + 2 * ((p + q) * h + 4)) = (v4du_f)t[1][q];
        }
      }
    } else {
      // complex128: two steps of a pair of rows a vector each, swapped into each step's pair of rows
      // (an odd tile's last row paired with itself)
      const R* s[kMR];
      for (int r = 0; r < kMR; ++r) s[r] = J.a + 2 * ((r0 + std::min(r, h - 1)) * J.lda + p0);
      const int pairs = (h + 1) / 2;
      for (; p + 2 <= kc; p += 2) {
        v4d lo[kMR / 2], hi[kMR / 2];
#pragma GCC unroll 3
        for (int v = 0; v < kMR / 2; ++v) {
          if (v >= pairs) break;
          const v4d x = *(const v4du*)(s[2 * v] + 2 * p), y = *(const v4du*)(s[2 * v + 1] + 2 * p);
          lo[v] = __builtin_shufflevector(x, y, 0, 1, 4, 5);
          hi[v] = __builtin_shufflevector(x, y, 2, 3, 6, 7);
        }
        for (int v = 0; v < pairs; ++v) *(v4du*)(d + 2 * (p * h + 2 * v)) = lo[v];
        for (int v = 0; v < pairs; ++v) *(v4du*)(d + 2 * ((p + 1) * h + 2 * v)) = hi[v];
      }
    }
    if (p < kc)
      for (int r = 0; r < h; ++r) {
        const R* s = J.a + E * ((r0 + r) * J.lda + p0);
        for (int64_t q = p; q < kc; ++q)
          for (int e = 0; e < E; ++e) d[E * (q * h + r) + e] = s[E * q + e];
      }
  } else {
    for (int64_t p = 0; p < kc; ++p) {
      const R* s = J.a + E * ((p0 + p) * J.lda + r0);
      for (int q = 0; q < E * h; ++q) d[E * p * h + q] = s[q];
    }
  }
}

// Row tile t by panel j over steps [p0, p0 + kc) of k, pb its packed steps.
template <class R, bool CPLX, bool TA, bool CA>
PG_AI void tile_any(const Job<R>& J, const R* pb, int64_t t, int64_t j, int w, int64_t p0, int64_t kc,
                    const R* pa = nullptr) {
  int64_t r0;
  int h;
  row_tile(J.m, t, r0, h);
#define PG_TILE(HH)                                                            \
  case HH:                                                                     \
    if constexpr (CPLX) tile_cplx<R, HH, TA, CA>(J, pb, r0, j, w, p0, kc, pa); \
    else tile_real<R, HH, TA>(J, pb, r0, j, w, p0, kc, pa);                    \
    break;
  switch (h) {
    PG_TILE(1)
    PG_TILE(2)
    PG_TILE(3)
    PG_TILE(4)
    PG_TILE(5)
    PG_TILE(6)
    default: break;
  }
#undef PG_TILE
}

// Items [lo, hi) of the order (block of kBlockTiles row tiles, panel, tile). The member packs each panel
// its items take, when the first of them comes, into the next of its slots in `buf` (slot[j] < 0: not
// packed yet), or all into the first slot when no panel comes twice: it reads only panels it wrote
// itself. The items of one block and panel go over all of k
// in runs of kKC steps, every tile of them in each run before the next run, while the panel's run of
// steps stays in L1 and the block's rows of op(A) in L2 (runs of k over all the member's items in
// turn read the whole of the packed op(B) again each run: 32 x 784 x 512 float32 took 20% more time).
template <class R, bool CPLX, bool TA, bool CA>
PG_AI void run_items(const Job<R>& J, int64_t lo, int64_t hi, R* buf, int32_t* slot) {
  constexpr int P = kPanel<R>;
  constexpr int64_t KC = CPLX && sizeof(R) == 8 ? kKC128 : kKC;
  const int64_t per_block = J.panels * kBlockTiles, cols = CPLX ? P / 2 : P;
  // a run within one block takes each panel once: one slot serves them all and stays in cache
  const bool once = lo / per_block == (hi - 1) / per_block;
  int32_t used = 0;
  for (int64_t i = lo; i < hi;) {
    const int64_t blk = i / per_block, rem = i - blk * per_block;
    const int64_t tb = std::min(kBlockTiles, J.tiles - blk * kBlockTiles);
    const int64_t j = rem / tb, t0 = blk * kBlockTiles + rem % tb, end = std::min(hi, i + tb - rem % tb);
    if (slot[j] < 0) {
      slot[j] = once ? 0 : used++;
      if constexpr (CPLX) pack_cplx(J, j, buf + slot[j] * J.k * P, 0, J.k);
      else pack_real(J, j, buf + slot[j] * J.k * P, 0, J.k);
    }
    const int w = int(std::min(cols, J.n - j * cols));
    for (int64_t p0 = 0; p0 < J.k; p0 += KC) {
      const int64_t kc = std::min(KC, J.k - p0);
      const R* pb = buf + (slot[j] * J.k + p0) * P;
      for (int64_t t = t0; t < t0 + (end - i); ++t) tile_any<R, CPLX, TA, CA>(J, pb, t, j, w, p0, kc);
    }
    i = end;
  }
}

// A large product's share of one member of `of`: its group of panels, and the group's members
// [first, last) (members in equal runs over the groups, each group as many panels as its members).
struct BigShare {
  int64_t group, first, last, jlo, jhi;
};
template <class R>
PG_AI BigShare big_share(const Job<R>& J, int64_t member, int64_t of) {
  const int64_t G = J.groups, g = member * G / of;
  auto first = [&](int64_t q) { return (q * of + G - 1) / G; };
  return {g, first(g), first(g + 1), J.panels * first(g) / of, J.panels * first(g + 1) / of};
}
// Panels of a chunk of a large product: op(B)'s run over all of k for that many panels fills about
// kChunkBytes.
template <class R>
PG_AI int64_t big_chunk(const Job<R>& J) {
  return std::max<int64_t>(1, kChunkBytes / (J.k * kPanel<R> * int64_t(sizeof(R))));
}

// Member `member` of `of` in a large product, blocked for the caches. Its group's panels go in chunks
// of big_chunk() panels: the member packs the chunk over all of k (rows of op(B) as stored are read
// along the row, across the chunk's panels), then takes the chunk's blocks of kBigBlock row tiles one
// at a time from the group's counter (J.next[group chunk]) until none is left: the members of a
// group share its blocks as they come free, so a member on a slower core takes fewer. A block's rows
// of op(A) are packed tile by tile over each run of big_kc() steps (one stream a tile, whatever op(A)'s
// layout: rows of op(A) a power of two of bytes apart took the same few L1 sets), and the block goes
// over the chunk panel by panel in that run, the panel's run staying in L1 over the block. Each element
// still takes the runs of k in order, one chain as on the other road, so no member, block or cut moves
// its bits.
template <class R, bool CPLX, bool CA>
PG_AI void run_big(const Job<R>& J, int64_t member, int64_t of, R* buf, R* abuf) {
  constexpr int P = kPanel<R>, E = CPLX ? 2 : 1;
  constexpr int64_t KC = big_kc<R, CPLX>();
  const int64_t cols = CPLX ? P / 2 : P, NP = big_chunk(J);
  const BigShare sh = big_share(J, member, of);
  const int64_t members = sh.last - sh.first;
  // runs of k of equal length, at most KC (784 float32 steps as 2 runs of 392, not one of 768 and one of 16)
  const int64_t KE = (J.k + (J.k + KC - 1) / KC - 1) / ((J.k + KC - 1) / KC);
  for (int64_t j0 = sh.jlo, c = 0; j0 < sh.jhi; j0 += NP, ++c) {
    const int64_t j1 = std::min(sh.jhi, j0 + NP);
    std::atomic<int64_t>& next = J.next[sh.group * J.chunks + c];
    if (next.load(std::memory_order_relaxed) >= J.tiles) continue;
    if (!J.tb) {
      for (int64_t p = 0; p < J.k; ++p)
        for (int64_t j = j0; j < j1; ++j) {
          if constexpr (CPLX) pack_cplx(J, j, buf + ((j - j0) * J.k + p) * P, p, p + 1);
          else pack_real(J, j, buf + ((j - j0) * J.k + p) * P, p, p + 1);
        }
    } else {
      for (int64_t j = j0; j < j1; ++j) {
        if constexpr (CPLX) pack_cplx(J, j, buf + (j - j0) * J.k * P, 0, J.k);
        else pack_real(J, j, buf + (j - j0) * J.k * P, 0, J.k);
      }
    }
    // members in turn: each but the group's last stops at its equal share of the chunk's tiles, as
    // members of equal speed would (the first would otherwise take them all)
    const int64_t share = J.in_turn && member + 1 < sh.last ? (J.tiles + members - 1) / members : J.tiles;
    for (int64_t t0 = next.load(std::memory_order_relaxed), t1, mine = 0; t0 < J.tiles && mine < share;) {
      // a block of half a member's share of the tiles left, at least one, at most kBigBlock
      const int64_t take = std::min(share - mine, std::clamp<int64_t>((J.tiles - t0) / (2 * members), 1, kBigBlock));
      if (!next.compare_exchange_weak(t0, t0 + take, std::memory_order_relaxed)) continue;
      t1 = t0 + take;
      mine += take;
      for (int64_t p0 = 0; p0 < J.k; p0 += KE) {
        const int64_t kc = std::min(KE, J.k - p0);
        for (int64_t t = t0; t < t1; ++t) {
          int64_t r0;
          int h;
          row_tile(J.m, t, r0, h);
          pack_rows<R, CPLX>(J, r0, h, p0, kc, abuf + E * (t - t0) * kMR * kc);
        }
        for (int64_t j = j0; j < j1; ++j) {
          const int w = int(std::min(cols, J.n - j * cols));
          const R* pb = buf + ((j - j0) * J.k + p0) * P;
          for (int64_t t = t0; t < t1; ++t)
            tile_any<R, CPLX, true, CA>(J, pb, t, j, w, p0, kc, abuf + E * (t - t0) * kMR * kc);
        }
      }
    }
  }
}

// The values of a member's scratch in a large product: a chunk's panels over all of k, then a block's
// run of op(A) rows and the packing's slack.
template <class R, bool CPLX>
int64_t big_scratch(const Job<R>& J) {
  const int64_t kc = std::min(big_kc<R, CPLX>(), J.k);
  return std::min(big_chunk(J), J.panels) * J.k * kPanel<R> + (CPLX ? 2 : 1) * kBigBlock * kMR * kc + kPackSlack;
}

template <class R, bool CPLX>
PG_AI void run_any(const Job<R>& J, int64_t lo, int64_t hi, R* buf, int32_t* slot) {
  if (J.big) {
    // lo, hi: the member and the members; op(A) packed: its layout no longer matters, only its conjugation
    R* abuf = buf + std::min(big_chunk(J), J.panels) * J.k * kPanel<R>;
    if (CPLX && J.ca) run_big<R, CPLX, true>(J, lo, hi, buf, abuf);
    else run_big<R, CPLX, false>(J, lo, hi, buf, abuf);
    return;
  }
  if (!J.ta) run_items<R, CPLX, false, false>(J, lo, hi, buf, slot);
  else if (CPLX && J.ca) run_items<R, CPLX, true, true>(J, lo, hi, buf, slot);
  else run_items<R, CPLX, true, false>(J, lo, hi, buf, slot);
}

// clang-format off
TV_CLONED(void, run_f32_isa, (const Job<float>& J, int64_t lo, int64_t hi, float* buf, int32_t* slot),
          { run_any<float, false>(J, lo, hi, buf, slot); })
TV_CLONED(void, run_f64_isa, (const Job<double>& J, int64_t lo, int64_t hi, double* buf, int32_t* slot),
          { run_any<double, false>(J, lo, hi, buf, slot); })
TV_CLONED(void, run_c64_isa, (const Job<float>& J, int64_t lo, int64_t hi, float* buf, int32_t* slot),
          { run_any<float, true>(J, lo, hi, buf, slot); })
TV_CLONED(void, run_c128_isa, (const Job<double>& J, int64_t lo, int64_t hi, double* buf, int32_t* slot),
          { run_any<double, true>(J, lo, hi, buf, slot); })
// clang-format on
// The kernel of T's clone in use.
template <class T>
auto runner() {
  if constexpr (std::is_same_v<T, float>) return run_f32_isa;
  else if constexpr (std::is_same_v<T, double>) return run_f64_isa;
  else if constexpr (std::is_same_v<T, c64>) return run_c64_isa;
  else return run_c128_isa;
}

// A thread's panels and slots, kept between products (fresh ones of some hundred KB a product would be
// mapped and their pages faulted in each time). Inside a parallel region nothing may throw: reserve
// says whether it got the room.
struct Scratch {
  void* panels = nullptr;
  size_t panel_bytes = 0;
  int32_t* slots = nullptr;
  size_t slot_count = 0;
  ~Scratch() {
    std::free(panels);
    std::free(slots);
  }
  bool reserve(size_t bytes, size_t count) {
    if (bytes > panel_bytes) {
      std::free(panels);
      // on a cache line's edge: a panel's step of 64 bytes is one line, never split between two
      panels = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
      panel_bytes = panels ? bytes : 0;
      if (!panels) return false;
    }
    if (count > slot_count) {
      std::free(slots);
      slots = static_cast<int32_t*>(std::malloc(count * sizeof(int32_t)));
      slot_count = slots ? count : 0;
      if (!slots) return false;
    }
    return true;
  }
};
thread_local Scratch t_scratch;

// The panel groups of a large product on `of` members (1 otherwise). Every member packs all the panels
// of its group and shares the group's row tiles with the group's other members: more groups pack less
// of op(B) a member, fewer share the tiles among more members (a member on a slower core holds up
// fewer others). 0.75 times as many as make a member's share square, sqrt(n of / m).
template <class R>
int64_t big_groups(const Job<R>& J, int64_t of) {
  if (!J.big || of <= 1) return 1;
  const int64_t g = std::llround(std::sqrt(double(J.n) * double(of) / double(J.m)) * 0.75);
  return std::max<int64_t>(1, std::min({g, of, J.panels}));
}

}  // namespace

template <class T>
bool packed_road(int64_t m, int64_t n, int64_t k, T beta) {
  typedef real_t<T> R;
  if (!(beta == T(0) || beta == T(1))) return false;
  const int64_t cols = is_complex_v<T> ? kPanel<R> / 2 : kPanel<R>, mac = is_complex_v<T> ? 4 : 1;
  if (m < 64 || (n < 2 * cols && n != cols) || k < 16) return false;
  const double elems = double(m) * double(n) * double(k);
  // complex128 products of any size up to kMostDepthC128 deep (above kMostWork through run_big)
  if (std::is_same_v<T, c128>)
    return (k <= kMostDepthC128 || (k <= kMostDepthBigC128 && m >= kLeastRowsDeepC128 && elems > double(kMostWork))) &&
           elems * mac >= double(kLeastWork);
  // float64 ones past kMostWork (through run_big) in their class
  if (std::is_same_v<T, double> && elems > double(kMostWork))
    return elems <= double(kMostWorkF64) && m >= kLeastRowsF64;
  if (elems > double(kMostWork)) return elems <= double(kMostWorkF32) && m >= kLeastRowsF64 && k <= kMostDepthF32;
  return elems <= double(kMostWork) && elems * mac >= double(kLeastWork);
}

bool packed_blocked(int64_t m, int64_t n, int64_t k) { return double(m) * double(n) * double(k) > double(kMostWork); }

template <class T>
void packed_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int64_t m, int64_t n, int64_t k, const T* a, int64_t lda,
                 const T* b, int64_t ldb, T beta, T* c, int64_t ldc, int64_t parts) {
  {
    typedef real_t<T> R;
    constexpr bool cplx = is_complex_v<T>;
    const int64_t cols = cplx ? kPanel<R> / 2 : kPanel<R>;
    Job<R> J{m,
             n,
             k,
             reinterpret_cast<const R*>(a),
             lda,
             ta != CblasNoTrans,
             ta == CblasConjTrans,
             reinterpret_cast<const R*>(b),
             ldb,
             tb != CblasNoTrans,
             tb == CblasConjTrans,
             reinterpret_cast<R*>(c),
             ldc,
             beta == T(1),
             (n + cols - 1) / cols,
             row_tiles(m),
             packed_blocked(m, n, k)};
    J.in_turn = parts > 0;
    const int64_t per_block = J.panels * kBlockTiles, blocks = (J.tiles + kBlockTiles - 1) / kBlockTiles;
    // the items the members share: (block, panel, tile) or, in a large product, row tiles
    const int64_t items = J.big ? J.tiles
                                : (blocks - 1) * per_block + J.panels * (J.tiles - (blocks - 1) * kBlockTiles);
    const int64_t work = m * n * k * (cplx ? 4 : 1);
    // a large product's counters of blocks taken, one for each chunk of each group on the largest team
    std::vector<std::atomic<int64_t>> next;
    if (J.big) J.chunks = (J.panels + big_chunk(J) - 1) / big_chunk(J);
    auto counters = [&](int64_t team) {
      if (!J.big) return;
      next = std::vector<std::atomic<int64_t>>(size_t(std::max<int64_t>(team, 1) * J.chunks));
      for (auto& x : next) x.store(0, std::memory_order_relaxed);
      J.next = next.data();
    };
    // member t of `of`, with the panels it takes packed into this thread's scratch: the run
    // [t items / of, (t + 1) items / of) of the items, or its share of a large product (run_big); false
    // when the room for them could not be had
    const auto run = runner<T>();
    auto member = [&](int64_t t, int64_t of) {
      Job<R> Jm = J;
      Jm.groups = big_groups(J, of);
      const int64_t lo = J.big ? t : t * items / of, hi = J.big ? of : (t + 1) * items / of;
      if (lo >= hi) return true;
      Scratch& s = t_scratch;
      const int64_t vals = J.big ? big_scratch<R, cplx>(J) : std::min(J.panels, hi - lo) * k * kPanel<R>;
      if (!s.reserve(size_t(vals) * sizeof(R), size_t(J.panels))) return false;
      std::fill(s.slots, s.slots + J.panels, -1);
      run(Jm, lo, hi, static_cast<R*>(s.panels), s.slots);
      return true;
    };
    auto on_this_thread = [&](int64_t t, int64_t of) {
      if (!member(t, of)) throw std::bad_alloc();
    };
#ifdef _OPENMP
    if (parts <= 0 && worth_region(work, kMemberWork)) {
      Region region;
      counters(region.team());
      if (region.team() > 1) {
        const int64_t most = std::max<int64_t>(1, std::min<int64_t>(work / kMemberWork, items));
        std::vector<char> failed(size_t(region.team()), 0);
        int64_t members = 1;
#pragma omp parallel num_threads(region.team())
        {
          region.arrive();
          const int64_t of = std::min<int64_t>(most, omp_get_num_threads()), t = omp_get_thread_num();
          if (t == 0) {
            members = of;
            // a large product's blocks go to the members as they come free: shares of equal size
            const int64_t all = J.big ? of : items;
            region.shares(all, (all + of - 1) / of);
          }
          if (t < of && !member(t, of)) failed[size_t(t)] = 1;
          region.leave();
        }
        // a member that found no room for its panels: its run on this thread (which may throw)
        for (int64_t t = 0; t < members; ++t)
          if (failed[size_t(t)]) on_this_thread(t, members);
        return;
      }
      on_this_thread(0, 1);  // a region of one thread, timed as such
      return;
    }
#endif
    // on this thread: the whole product, or the runs of `parts` members in turn
    const int64_t members = parts > 0 ? parts : 1;
    counters(members);
    for (int64_t t = 0; t < members; ++t) on_this_thread(t, members);
  }
}

#define PG_INSTANTIATE(T)                                                                                      \
  template bool packed_road<T>(int64_t, int64_t, int64_t, T);                                                  \
  template void packed_gemm<T>(CBLAS_TRANSPOSE, CBLAS_TRANSPOSE, int64_t, int64_t, int64_t, const T*, int64_t, \
                               const T*, int64_t, T, T*, int64_t, int64_t);
PG_INSTANTIATE(float)
PG_INSTANTIATE(double)
PG_INSTANTIATE(c64)
PG_INSTANTIATE(c128)
#undef PG_INSTANTIATE

}  // namespace blas
}  // namespace tavlo
