// The backward sweep of the adjoint differentiation method over a recorded circuit, in one call.
//
// Given the final state psi = U_N ... U_1 psi_0 and, for each observable term j, the bra
// b_j = c_j P_j psi, the sweep walks the ops from the last to the first: it un-applies U_k from the
// ket, evaluates 2 Re <b_j | dU_k ket> for every term and batch row when U_k is differentiated, and
// un-applies U_k from every bra. Gates go through the gate kernel in place (one pass each, no
// permutation); the inner products accumulate in double. Memory: the ket, the bras and one
// derivative state, whatever the number of gates.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/error.h"
#include "core/parallel.h"
#include "ops/core/tensor_core.h"
#include "ops/quantum/adjoint_tape.h"
#include "ops/quantum/gated_runs.h"
#include "ops/quantum/lanes.h"
#include "ops/quantum/quantum_ops.h"
#include "ops/shape/shape.h"

namespace tavlo {

namespace {

// out[r] += sum_i Re(conj(a[r, i]) * c[r, i]) for every row r of two [rows, dim] contiguous states.
template <class T>
void rows_real_dot(const T* a, const T* c, int64_t rows, int64_t dim, double* out) {
  using R = typename T::value_type;
  const R* ar = reinterpret_cast<const R*>(a);
  const R* cr = reinterpret_cast<const R*>(c);
  const int64_t len = 2 * dim;  // Re(conj(a) c) = a.re c.re + a.im c.im: a real dot of the interleaved parts
  constexpr int64_t kGrain = int64_t(1) << 15;
  for (int64_t r = 0; r < rows; ++r) {
    const R* x = ar + r * len;
    const R* y = cr + r * len;
    // rows shorter than two grains stay whole (a grain of the whole row gives one chunk)
    out[r] += ordered_sum<double>(len, len >= 2 * kGrain ? kGrain : len, [&](int64_t b, int64_t e) {
      double p = 0;
#pragma omp simd reduction(+ : p)
      for (int64_t i = b; i < e; ++i) p += double(x[i]) * double(y[i]);
      return p;
    });
  }
}

constexpr int64_t kDerivGrain = int64_t(1) << 14;  // pairs per thread, at least
// The fused sweep: units of work per member of a region, at least
constexpr int64_t kFusedGrain = int64_t(1) << 16;

// Re sum over pairs p0..p1-1 of conj(b) (D k) for a one-wire D on the wire of bit `bit`: pair p is
// (i0, i0 + bit). Pairs come in runs of `bit` consecutive ones; a run's whole vectors of lanes go
// through the vector loop (products in the state's precision, sums of up to 16 vectors then added
// in double), the rest one pair at a time in double.
template <class T>
inline __attribute__((always_inline)) double deriv_dot_body(const T* br, const T* kr, const T* dm, int64_t bit,
                                                            int64_t p0, int64_t p1) {
  using C = std::complex<double>;
  using R = typename T::value_type;
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  const C d00(dm[0]), d01(dm[1]), d10(dm[2]), d11(dm[3]);
  const V a_r = V{} + R(d00.real()), a_i = L::alt(R(d00.imag())), b_r = V{} + R(d01.real()),
          b_i = L::alt(R(d01.imag())), c_r = V{} + R(d10.real()), c_i = L::alt(R(d10.imag())),
          e_r = V{} + R(d11.real()), e_i = L::alt(R(d11.imag()));
  double s = 0;
  for (int64_t p = p0; p < p1;) {
    const int64_t lo = p & (bit - 1);
    const int64_t run = std::min(bit - lo, p1 - p);
    const int64_t i0 = ((p & ~(bit - 1)) << 1) | lo;
    const R* K0 = reinterpret_cast<const R*>(kr + i0);
    const R* K1 = reinterpret_cast<const R*>(kr + i0 + bit);
    const R* B0 = reinterpret_cast<const R*>(br + i0);
    const R* B1 = reinterpret_cast<const R*>(br + i0 + bit);
    const int64_t whole = bit >= W ? run / W * W : 0;
    constexpr int64_t kChunk = 16 * W;
    for (int64_t t0 = 0; t0 < whole; t0 += kChunk) {
      V acc{};
      const int64_t t1 = std::min(whole, t0 + kChunk);
      for (int64_t t = t0; t < t1; t += W) {
        V k0, k1, x0, x1;
        std::memcpy(&k0, K0 + 2 * t, sizeof(V));
        std::memcpy(&k1, K1 + 2 * t, sizeof(V));
        std::memcpy(&x0, B0 + 2 * t, sizeof(V));
        std::memcpy(&x1, B1 + 2 * t, sizeof(V));
        const V s0 = L::swap(k0), s1 = L::swap(k1);
        const V y0 = a_r * k0 + a_i * s0 + b_r * k1 + b_i * s1;
        const V y1 = c_r * k0 + c_i * s0 + e_r * k1 + e_i * s1;
        acc += x0 * y0 + x1 * y1;  // Re(conj(b) y): the real dot of the interleaved lanes
      }
      R lane[2 * W];  // read from a copy, so acc stays in a register through the loop
      std::memcpy(lane, &acc, sizeof(V));
      for (int l = 0; l < 2 * W; ++l) s += double(lane[l]);
    }
    for (int64_t t = whole; t < run; ++t) {
      const C k0(kr[i0 + t]), k1(kr[i0 + bit + t]);
      const C y0 = d00 * k0 + d01 * k1, y1 = d10 * k0 + d11 * k1;
      const C x0(br[i0 + t]), x1(br[i0 + bit + t]);
      s += x0.real() * y0.real() + x0.imag() * y0.imag() + x1.real() * y1.real() + x1.imag() * y1.imag();
    }
    p += run;
  }
  return s;
}

TV_CLONED(double, deriv_dot_c64, (const c64* b, const c64* k, const c64* d, int64_t bit, int64_t p0, int64_t p1),
          { return deriv_dot_body(b, k, d, bit, p0, p1); })
TV_CLONED(double, deriv_dot_c128, (const c128* b, const c128* k, const c128* d, int64_t bit, int64_t p0, int64_t p1),
          { return deriv_dot_body(b, k, d, bit, p0, p1); })
inline double deriv_dot_1q_pairs(const c64* b, const c64* k, const c64* d, int64_t bit, int64_t p0, int64_t p1) {
  return deriv_dot_c64(b, k, d, bit, p0, p1);
}
inline double deriv_dot_1q_pairs(const c128* b, const c128* k, const c128* d, int64_t bit, int64_t p0, int64_t p1) {
  return deriv_dot_c128(b, k, d, bit, p0, p1);
}

// out[r] += Re sum_i conj(b[r, i]) (D k[r])_i for a one-wire D (2x2, shared or one per row) on the
// wire of bit `bit`: one pass reading the bra and the ket, no derivative state.
template <class T>
void rows_deriv_dot_1q(const T* b, const T* k, const T* d, bool d_per_row, int64_t rows, int64_t dim, int64_t bit,
                       double* out) {
  const int64_t pairs = dim / 2;
  for (int64_t r = 0; r < rows; ++r) {
    const T* dm = d + (d_per_row ? 4 * r : 0);
    const T* br = b + r * dim;
    const T* kr = k + r * dim;
    const int64_t chunks = (pairs + kDerivGrain - 1) / kDerivGrain;
    auto part = [&](int64_t c) {
      return deriv_dot_1q_pairs(br, kr, dm, bit, c * kDerivGrain, std::min(pairs, (c + 1) * kDerivGrain));
    };
    double s = 0;
    if (pairs >= 2 * kDerivGrain && worth_region(pairs, kDerivGrain)) {
      // the chunks' sums added in order, as on one thread
      std::vector<double> parts(size_t(chunks), 0.0);
      parallel_for(chunks, 1, [&](int64_t cb, int64_t ce) {
        for (int64_t c = cb; c < ce; ++c) parts[size_t(c)] = part(c);
      });
      for (double p : parts) s += p;
    } else {
      for (int64_t c = 0; c < chunks; ++c) s += part(c);
    }
    out[r] += s;
  }
}

// The same for every bra at once, dots[j * rows + r] for bra j: states too small to split take
// the (bra, row) pairs to threads instead.
template <class T>
void bras_deriv_dot_1q(const std::vector<Tensor>& bras, const T* k, const T* d, bool d_per_row, int64_t rows,
                       int64_t dim, int64_t bit, std::vector<double>& dots) {
  const int64_t terms = int64_t(bras.size()), pairs = dim / 2;
  dots.assign(size_t(terms * rows), 0.0);
  if (pairs >= 2 * kDerivGrain) {
    for (int64_t j = 0; j < terms; ++j)
      rows_deriv_dot_1q<T>(bras[size_t(j)]->ptr<T>(), k, d, d_per_row, rows, dim, bit, dots.data() + j * rows);
    return;
  }
  std::vector<const T*> bp(static_cast<size_t>(terms));
  for (int64_t j = 0; j < terms; ++j) bp[size_t(j)] = bras[size_t(j)]->ptr<T>();
  parallel_for(terms * rows, grain_for(pairs, kDerivGrain), [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; ++i) {
      const int64_t j = i / rows, r = i % rows;
      dots[size_t(i)] = deriv_dot_1q_pairs(bp[size_t(j)] + r * dim, k + r * dim, d + (d_per_row ? 4 * r : 0), bit, 0,
                                           pairs);
    }
  });
}

// ---- the fused sweep ---------------------------------------------------------------------------------
// When every op is a one-target gate (under any controls) with at most one derivative, a 2x2 on the
// target of an op without controls, every op is one pass over the pairs it touches: the ket taken
// back through U^H, the derivative term Re <b| D ket> from the new ket and the bra, and the bra
// taken back, together.

using gated::form_of_2x2;
using gated::kDiag;
using gated::kGeneral;
using gated::kNone;
using gated::kReal;
using gated::kRealImag;
using gated::kSwap;

// The lanes of a 2x2 of form F, broadcast for the product with interleaved complex vectors.
template <class R, class L = lanes::Lanes<R>>
struct Mat2Lanes {
  using V = typename L::V;
  V ar, ai, br, bi, cr, ci, dr, di;
  explicit Mat2Lanes(const std::complex<R>* e)
      : ar(V{} + e[0].real()),
        ai(L::alt(e[0].imag())),
        br(V{} + e[1].real()),
        bi(L::alt(e[1].imag())),
        cr(V{} + e[2].real()),
        ci(L::alt(e[2].imag())),
        dr(V{} + e[3].real()),
        di(L::alt(e[3].imag())) {}
};

// Two forms of a real 2x2 divided by one of its entries (a rotation's U^H whose factor a diagonal op
// of the same pass takes, see fold_rotation): unit diagonal [[1, b], [c, 1]] and [[a, 1], [-1, d]],
// one product a lane instead of two.
enum : int { kUnitDiag = 16, kUnitAnti };
// A general 2x2 whose first entry is real (U3's and U2's U^H): its imaginary part's product left out.
enum : int { kRealFirst = 18 };

template <int F, class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE void mat2_apply(const Mat2Lanes<R, L>& m, typename L::V x0, typename L::V x1, typename L::V& y0,
                              typename L::V& y1) {
  if constexpr (F == kSwap) {
    y0 = x1, y1 = x0;
  } else if constexpr (F == kUnitDiag) {
    y0 = x0 + m.br * x1, y1 = m.cr * x0 + x1;
  } else if constexpr (F == kUnitAnti) {
    y0 = m.ar * x0 + x1, y1 = m.dr * x1 - x0;
  } else if constexpr (F == kReal) {
    y0 = m.ar * x0 + m.br * x1, y1 = m.cr * x0 + m.dr * x1;
  } else if constexpr (F == kRealImag) {
    y0 = m.ar * x0 + m.bi * L::swap(x1), y1 = m.ci * L::swap(x0) + m.dr * x1;
  } else if constexpr (F == kDiag) {
    y0 = m.ar * x0 + m.ai * L::swap(x0), y1 = m.dr * x1 + m.di * L::swap(x1);
  } else if constexpr (F == kRealFirst) {
    const auto s0 = L::swap(x0), s1 = L::swap(x1);
    y0 = m.ar * x0 + m.br * x1 + m.bi * s1;
    y1 = m.cr * x0 + m.ci * s0 + m.dr * x1 + m.di * s1;
  } else {
    const auto s0 = L::swap(x0), s1 = L::swap(x1);
    y0 = m.ar * x0 + m.ai * s0 + m.br * x1 + m.bi * s1;
    y1 = m.cr * x0 + m.ci * s0 + m.dr * x1 + m.di * s1;
  }
}

// The amplitudes of a vector with the one of each pair of target bit q (q below the vector's
// width) and its partner exchanged.
template <class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE typename L::V partner_lanes(typename L::V x, int q) {
  if constexpr (L::kAmps == 1) {
    return x;  // a vector of one amplitude holds no pair
  } else if constexpr (sizeof(typename L::V) == 16) {
    return __builtin_shufflevector(x, x, 2, 3, 0, 1);  // two complex64 amplitudes, q = 0
  } else if constexpr (L::kAmps == 4) {
    return q == 0 ? __builtin_shufflevector(x, x, 2, 3, 0, 1, 6, 7, 4, 5)
                  : __builtin_shufflevector(x, x, 4, 5, 6, 7, 0, 1, 2, 3);
  } else {
    return __builtin_shufflevector(x, x, 2, 3, 0, 1);
  }
}

// Per amplitude lane of a vector, the coefficients of a 2x2 m on target bit q below the vector's
// width: y = own * x + other * partner(x), own = m00 or m11 and other = m01 or m10 by the lane's bit.
template <class R, class L = lanes::Lanes<R>>
struct InVector {
  using V = typename L::V;
  V own_r, own_i, oth_r, oth_i;
  InVector(const std::complex<R>* m, int q) {
    for (int j = 0; j < L::kAmps; ++j) {
      const bool one = (j >> q) & 1;
      const std::complex<R> own = one ? m[3] : m[0], oth = one ? m[2] : m[1];
      own_r[2 * j] = own_r[2 * j + 1] = own.real();
      own_i[2 * j] = -own.imag(), own_i[2 * j + 1] = own.imag();
      oth_r[2 * j] = oth_r[2 * j + 1] = oth.real();
      oth_i[2 * j] = -oth.imag(), oth_i[2 * j + 1] = oth.imag();
    }
  }
  TV_SEG_INLINE V apply(V x, V p) const { return own_r * x + own_i * L::swap(x) + oth_r * p + oth_i * L::swap(p); }
};

// Bit-exact select of the lanes whose mask is set.
template <class V, class M>
TV_SEG_INLINE V select_lanes(M mask, V a, V b) {
  return (V)(((M)a & mask) | ((M)b & ~mask));
}

// Generator forms of a rotation's derivative: D = i beta G U for the Pauli G (X, Y, Z) or the
// projector on |1> (the phase gate), so the term Re <b| D k'> of the ket k' taken back is
// -beta Im <b| G k>, read from the ket k = U k' before it is taken back: some two products per vector
// instead of the product with D and the dot. The caller scales the sums by -beta.
enum : int { kGenX = 8, kGenY, kGenZ, kGenP };
constexpr bool is_gen(int f) { return f >= kGenX && f <= kGenP; }
// whether the lanes below sum to Im <b| G k> once their imaginary lanes are negated (else as they are)
constexpr bool gen_im(int f) { return f == kGenX || f == kGenZ || f == kGenP; }

// acc plus the lanes of the term, one product added at a time (a fused multiply-add each)
template <int FD, class R, class L>
TV_SEG_INLINE void gen_add(typename L::V& acc, typename L::V k0, typename L::V k1, typename L::V x0, typename L::V x1) {
  if constexpr (FD == kGenX) acc += x0 * L::swap(k1), acc += x1 * L::swap(k0);
  else if constexpr (FD == kGenY) acc += x1 * k0, acc -= x0 * k1;
  else if constexpr (FD == kGenZ) acc += x0 * L::swap(k0), acc -= x1 * L::swap(k1);
  else acc += x1 * L::swap(k1);
}

// One op at a vector of pairs (k0, k1 of the ket, x0, x1 of the bra, in registers): the derivative
// term of a generator form from the ket as it is; with Ket the ket taken back through mu (U^H);
// the term of a derivative matrix md from the new ket; the bra taken back. Low: only the lanes of
// `keep` change (controls within the vector).
template <int FU, int FD, bool Ket, bool Low, class R, class L, class M>
TV_SEG_INLINE void op_step(const Mat2Lanes<R, L>& mu, const Mat2Lanes<R, L>& md, M keep, typename L::V& k0,
                           typename L::V& k1, typename L::V& x0, typename L::V& x1, typename L::V& acc) {
  using V = typename L::V;
  if constexpr (is_gen(FD)) gen_add<FD, R, L>(acc, k0, k1, x0, x1);
  if constexpr (Ket) {
    V n0, n1;
    mat2_apply<FU, R, L>(mu, k0, k1, n0, n1);
    if constexpr (Low) n0 = select_lanes(keep, n0, k0), n1 = select_lanes(keep, n1, k1);
    k0 = n0, k1 = n1;
  }
  if constexpr (FD != kNone && !is_gen(FD)) {
    V y0, y1;
    mat2_apply<FD, R, L>(md, k0, k1, y0, y1);
    acc += x0 * y0 + x1 * y1;  // Re(conj(b) y): the real dot of the interleaved lanes
  }
  V h0, h1;
  mat2_apply<FU, R, L>(mu, x0, x1, h0, h1);
  if constexpr (Low) h0 = select_lanes(keep, h0, x0), h1 = select_lanes(keep, h1, x1);
  x0 = h0, x1 = h1;
}

// A pass of an op (or a group) over a whole row that keeps the derivative terms of the row's pieces
// apart: the pairs (the pair index p: the amplitude index with the target bit taken out) in runs of
// `cut` (a power of two, at least a vector's pairs), each run's sums started afresh and written to
// parts[o][p / cut] for op o of the pass (not where parts[o] is null). The runs are the pieces the
// sweep in pieces calls the kernels on one by one, so their sums are the same to the bit. Only ops
// without controls have derivative terms, so a pass with cuts has none.
struct Cuts {
  int64_t cut;
  double* parts[2];
};

// Calls at(i0, low) for every vector of gated pairs of a target bit q at or above the vector's width
// W (controls chigh above it; low: std::true_type when there are controls within a vector too), and,
// when Sums, flush() after every 32nd vector (`count` counts them; flush() sets it to zero): runs
// over whole blocks of gated pairs, or, when blocks hold fewer than four vectors, one loop over the
// vectors of pairs in the same order (so the same partial sums), the pair index p spread around the
// target bit. cut > 0 (with Sums, no controls): end() after the last vector of every `cut` pairs.
template <int W, bool Sums, class At, class Flush, class End>
TV_SEG_INLINE void for_pair_vectors(int64_t n_amps, int q, int64_t chigh, bool clow, int& count, At&& at, Flush&& flush,
                                    int64_t cut, End&& end) {
  // partial sums in R over at most 32 vectors, across runs
  auto runs = [&](auto low) __attribute__((always_inline)) {
    gated::for_gated_runs(n_amps, q, chigh, W, [&](int64_t i0, int64_t len) __attribute__((always_inline)) {
      // the pair index of i0 (bit q clear): a run's pairs are consecutive
      const int64_t p0 = ((i0 >> (q + 1)) << q) | (i0 & ((int64_t(1) << q) - 1));
      for (int64_t t = 0; t < len;) {
        int64_t stop = std::min(len, t + int64_t(32 - count) * W);
        if (cut) stop = std::min(stop, t + cut - ((p0 + t) & (cut - 1)));
        if constexpr (Sums) count += int((stop - t) / W);
        for (; t < stop; t += W) at(i0 + t, low);
        if (count == 32) flush();
        if (cut && ((p0 + t) & (cut - 1)) == 0) end();
      }
    });
  };
  auto flat = [&](auto low) __attribute__((always_inline)) {
    const int64_t s = int64_t(1) << q, pairs = n_amps / 2;
    for (int64_t p = 0; p < pairs; p += W) {
      const int64_t i0 = ((p >> q) << (q + 1)) | (p & (s - 1));
      if ((i0 & chigh) != chigh) continue;
      at(i0, low);
      if constexpr (Sums)
        if (++count == 32) flush();
      if (cut && ((p + W) & (cut - 1)) == 0) end();
    }
  };
  // Derivative terms (Sums) come only with ops without controls (row_ops_of), so their loops are
  // built without the lane mask of controls within a vector.
  auto by_low = [&](auto&& loop) __attribute__((always_inline)) {
    if constexpr (Sums) {
      if (clow | chigh) __builtin_trap();
      loop(std::false_type{});
    } else {
      if (clow) loop(std::true_type{});
      else loop(std::false_type{});
    }
  };
  if ((int64_t(1) << gated::lowest_bit(q, chigh)) < 4 * W) by_low(flat);
  else by_low(runs);
}

// f(k0, k1, x0, x1) on the vectors of pairs at i0 of the ket and the bra, partners at i0 + far, in
// registers, which are then stored back: the ket read when ReadKet, written when Ket.
template <bool Ket, bool ReadKet, class V, class R, class F>
TV_SEG_INLINE void at_pairs(R* ket, R* bra, int64_t i0, int64_t far, F&& f) {
  R* k0p = ket + 2 * i0;
  R* k1p = ket + 2 * (i0 + far);
  R* b0p = bra + 2 * i0;
  R* b1p = bra + 2 * (i0 + far);
  V k0{}, k1{}, x0, x1;
  if constexpr (Ket || ReadKet) {
    std::memcpy(&k0, k0p, sizeof(V));
    std::memcpy(&k1, k1p, sizeof(V));
  }
  std::memcpy(&x0, b0p, sizeof(V));
  std::memcpy(&x1, b1p, sizeof(V));
  f(k0, k1, x0, x1);
  if constexpr (Ket) {
    std::memcpy(k0p, &k0, sizeof(V));
    std::memcpy(k1p, &k1, sizeof(V));
  }
  std::memcpy(b0p, &x0, sizeof(V));
  std::memcpy(b1p, &x1, sizeof(V));
}

// The lane mask of the amplitudes of a vector whose control bits within it (clow) are all set.
template <class R, class L>
TV_SEG_INLINE auto keep_lanes(int64_t clow) {
  using I = std::conditional_t<sizeof(R) == 4, int32_t, int64_t>;
  typedef I M __attribute__((vector_size(sizeof(typename L::V))));
  M keep{};
  for (int j = 0; j < L::kAmps; ++j) keep[2 * j] = keep[2 * j + 1] = (j & clow) == clow ? I(-1) : I(0);
  return keep;
}

// One op on one row: with Ket, the ket taken back through u (U^H) first; then, for a derivative
// d (FD != kNone, ops without controls), Re sum conj(bra) (d ket) over the pairs; then the bra
// taken back through u. Vectors of whole pairs when the target bit is at least the vector's width
// (controls on bits below it by a lane mask); a target bit below it pairs lanes within a vector,
// so the row holds at least a vector's worth of amplitudes (fused_row pads shorter rows). The
// partner of amplitude i (bit q clear) stands at i + far: 2^q within a row, or in another half
// piece of the row (the far ops of the sweep in pieces, which pass the half as bit q). With cuts
// (a derivative, no controls) the sums of every run of cuts->cut pairs go to their own parts.
template <int FU, int FD, bool Ket, class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE double fused_step(R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                                const std::complex<R>* u, const std::complex<R>* d, const Cuts* cuts) {
  using V = typename L::V;
  constexpr int W = L::kAmps;
  const int64_t wmask = W - 1, chigh = cmask & ~wmask, clow = cmask & wmask;
  const auto keep = keep_lanes<R, L>(clow);
  double total = 0;
  V acc{};
  int count = 0;
  auto flush = [&]() __attribute__((always_inline)) {
    total += lanes::total(acc, gen_im(FD));
    acc = V{};
    count = 0;
  };
  // a piece ends as a pass over the piece alone would: its last flush, its sum
  const int64_t cut = FD != kNone && cuts ? cuts->cut : 0;
  int64_t piece = 0;
  auto end = [&]() __attribute__((always_inline)) {
    flush();
    if (cuts->parts[0]) cuts->parts[0][piece] = total;
    ++piece;
    total = 0;
  };
  // the same after the vector ending at amplitude i (exclusive) of the loops over amplitudes
  auto end_at = [&](int64_t i) __attribute__((always_inline)) {
    if (cut && (i & (2 * cut - 1)) == 0) end();
  };
  if ((int64_t(1) << q) >= W) {
    const Mat2Lanes<R, L> mu(u);
    const Mat2Lanes<R, L> md(FD == kNone || is_gen(FD) ? u : d);
    // the vector of pairs at i0 (partners at i0 + far): the ket back, the derivative term, the bra back
    auto pairs_at = [&](int64_t i0, auto low) __attribute__((always_inline)) {
      at_pairs<Ket, FD != kNone, V>(ket, bra, i0, far, [&](V& k0, V& k1, V& x0, V& x1) __attribute__((always_inline)) {
        op_step<FU, FD, Ket, decltype(low)::value, R, L>(mu, md, keep, k0, k1, x0, x1, acc);
      });
    };
    for_pair_vectors<W, FD != kNone>(n_amps, q, chigh, clow != 0, count, pairs_at, flush, cut, end);
  } else if constexpr (!is_gen(FD)) {  // a generator form comes with a target bit of whole vectors
    if constexpr (sizeof(V) == 16 && W == 2) {
      if (!(cmask & 2)) {
        // two complex64 amplitudes a vector on bit 0 (no control on bit 1): two vectors of four
        // amplitudes regrouped into the vector of the pairs' lower halves and that of their upper
        // halves, which then take the forms' arithmetic of whole vectors, and put back
        const Mat2Lanes<R, L> mu(u);
        const Mat2Lanes<R, L> md(FD == kNone ? u : d);
        auto split = [](V a, V b, V& lo, V& hi) __attribute__((always_inline)) {
          lo = __builtin_shufflevector(a, b, 0, 1, 4, 5);
          hi = __builtin_shufflevector(a, b, 2, 3, 6, 7);
        };
        for (int64_t i = 0; i < n_amps; i += 2 * W) {
          if ((i & chigh) != chigh) continue;
          R* kp = ket + 2 * i;
          R* bp = bra + 2 * i;
          V a, b, k0, k1, x0, x1;
          std::memcpy(&a, kp, sizeof(V));
          std::memcpy(&b, kp + 2 * W, sizeof(V));
          split(a, b, k0, k1);
          std::memcpy(&a, bp, sizeof(V));
          std::memcpy(&b, bp + 2 * W, sizeof(V));
          split(a, b, x0, x1);
          if constexpr (Ket) {
            V n0, n1;
            mat2_apply<FU, R, L>(mu, k0, k1, n0, n1);
            split(n0, n1, a, b);  // the regrouping is its own inverse
            std::memcpy(kp, &a, sizeof(V));
            std::memcpy(kp + 2 * W, &b, sizeof(V));
            k0 = n0, k1 = n1;
          }
          if constexpr (FD != kNone) {
            V y0, y1;
            mat2_apply<FD, R, L>(md, k0, k1, y0, y1);
            acc += x0 * y0 + x1 * y1;
            if (++count == 32) flush();
            end_at(i + 2 * W);
          }
          V h0, h1;
          mat2_apply<FU, R, L>(mu, x0, x1, h0, h1);
          split(h0, h1, a, b);
          std::memcpy(bp, &a, sizeof(V));
          std::memcpy(bp + 2 * W, &b, sizeof(V));
        }
        if constexpr (FD != kNone) flush();
        return total;
      }
    }
    const InVector<R, L> mu(u, q);
    const InVector<R, L> md(FD == kNone ? u : d, q);
    // U^H on a vector: a swap (X under controls) exchanges the partners exactly
    auto back = [&](V x) __attribute__((always_inline)) {
      if constexpr (FU == kSwap) return partner_lanes<R, L>(x, q);
      else return mu.apply(x, partner_lanes<R, L>(x, q));
    };
    for (int64_t i = 0; i < n_amps; i += W) {
      if ((i & chigh) != chigh) continue;
      R* kp = ket + 2 * i;
      R* bp = bra + 2 * i;
      V k, x;
      std::memcpy(&k, kp, sizeof(V));
      std::memcpy(&x, bp, sizeof(V));
      if constexpr (Ket) {
        V nk = back(k);
        if (clow) nk = select_lanes(keep, nk, k);
        std::memcpy(kp, &nk, sizeof(V));
        k = nk;
      }
      if constexpr (FD != kNone) {
        acc += x * md.apply(k, partner_lanes<R, L>(k, q));
        if (++count == 32) flush();
        end_at(i + W);
      }
      V h = back(x);
      if (clow) h = select_lanes(keep, h, x);
      std::memcpy(bp, &h, sizeof(V));
    }
  }
  if constexpr (FD != kNone) flush();
  return total;
}

// fused_step compiled for level Lv: a function of its own for each set of forms and lanes.
template <int FU, int FD, bool Ket, class R, class L>
struct FusedStep {
  static TV_SEG_INLINE double run(R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                                  const std::complex<R>* u, const std::complex<R>* d, const Cuts* cuts) {
    return fused_step<FU, FD, Ket, R, L>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
  }
};
template <int Lv, int FU, int FD, bool Ket, class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE double fused_at(R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                              const std::complex<R>* u, const std::complex<R>* d, const Cuts* cuts) {
  return isa::run<Lv, FusedStep<FU, FD, Ket, R, L>>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
}

// A generator form (gen_form_fits: the rotations' own pairs of forms, with the ket taken back).
template <int FU, int FD>
constexpr bool gen_pair() {
  return (FU == kRealImag && FD == kGenX) || (FU == kReal && FD == kGenY) ||
         (FU == kDiag && (FD == kGenZ || FD == kGenP));
}
inline bool gen_form_fits(int fu, int fg) {
  return (fu == kRealImag && fg == kGenX) || (fu == kReal && fg == kGenY) ||
         (fu == kDiag && (fg == kGenZ || fg == kGenP));
}
template <int Lv, int FU, bool Ket, class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE double fused_gen(int fd, R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                               const std::complex<R>* u, const std::complex<R>* d, const Cuts* cuts) {
  if constexpr (Ket) {
    if constexpr (gen_pair<FU, kGenX>())
      return fused_at<Lv, FU, kGenX, Ket, R, L>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
    if constexpr (gen_pair<FU, kGenY>())
      return fused_at<Lv, FU, kGenY, Ket, R, L>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
    if constexpr (gen_pair<FU, kGenZ>()) {
      if (fd == kGenZ) return fused_at<Lv, FU, kGenZ, Ket, R, L>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
      return fused_at<Lv, FU, kGenP, Ket, R, L>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
    }
  }
  (void)fd, (void)ket, (void)bra, (void)n_amps, (void)q, (void)cmask, (void)far, (void)u, (void)d, (void)cuts;
  __builtin_unreachable();  // OpOnRow gives a generator form only where it fits
}

template <int Lv, int FU, bool Ket, class R>
TV_SEG_INLINE double fused_by_deriv(int fd, R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                                    const std::complex<R>* u, const std::complex<R>* d, const Cuts* cuts) {
  switch (fd) {
    case kNone: return fused_at<Lv, FU, kNone, Ket, R>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
    case kReal: return fused_at<Lv, FU, kReal, Ket, R>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
    case kRealImag: return fused_at<Lv, FU, kRealImag, Ket, R>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
    case kDiag: return fused_at<Lv, FU, kDiag, Ket, R>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
    case kGenX:
    case kGenY:
    case kGenZ:
    case kGenP: return fused_gen<Lv, FU, Ket, R>(fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
    default: return fused_at<Lv, FU, kGeneral, Ket, R>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
  }
}

// f(std::integral_constant<int, F>{}) for an op's form fu as a constant (kGeneral for any other form).
template <class F>
TV_SEG_INLINE double with_op_form(int fu, F&& f) {
  switch (fu) {
    case kSwap: return f(std::integral_constant<int, kSwap>{});
    case kReal: return f(std::integral_constant<int, kReal>{});
    case kRealImag: return f(std::integral_constant<int, kRealImag>{});
    case kDiag: return f(std::integral_constant<int, kDiag>{});
    default: return f(std::integral_constant<int, kGeneral>{});
  }
}

template <int Lv, bool Ket, class R>
TV_SEG_INLINE double fused_by_forms(int fu, int fd, R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                                    const std::complex<R>* u, const std::complex<R>* d, const Cuts* cuts) {
  return with_op_form(fu, [&](auto form) __attribute__((always_inline)) {
    return fused_by_deriv<Lv, decltype(form)::value, Ket, R>(fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
  });
}

// A target bit below the width of a vector of lanes: half-width vectors, whose pairs then lie in two
// vectors (or, for complex64 on bit 0, within the halves of one), so no lanes move across the halves
// of a full vector. The forms' own arithmetic for an op without derivative or with one of its own
// form (the rotations'), the general one for other pairs of forms.
template <int Lv, int FU, bool Ket, class R>
TV_SEG_INLINE double fused_half_form(int fd, R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                                     const std::complex<R>* u, const std::complex<R>* d, const Cuts* cuts) {
  using H = lanes::Half<R>;
  if (fd == kNone) return fused_at<Lv, FU, kNone, Ket, R, H>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
  if (is_gen(fd)) return fused_gen<Lv, FU, Ket, R, H>(fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
  if (fd == FU && FU != kSwap)
    return fused_at<Lv, FU, (FU == kSwap ? kGeneral : FU), Ket, R, H>(ket, bra, n_amps, q, cmask, far, u, d, cuts);
  return fused_at<Lv, (FU == kSwap ? kSwap : kGeneral), kGeneral, Ket, R, H>(ket, bra, n_amps, q, cmask, far, u, d,
                                                                             cuts);
}

template <int Lv, bool Ket, class R>
TV_SEG_INLINE double fused_half(int fu, int fd, R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                                const std::complex<R>* u, const std::complex<R>* d, const Cuts* cuts) {
  return with_op_form(fu, [&](auto form) __attribute__((always_inline)) {
    return fused_half_form<Lv, decltype(form)::value, Ket, R>(fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
  });
}

// The row kernels: the choice of forms once, the loops compiled once per instruction-set level.
template <int Lv, class R>
double fused_body(bool ket_too, int fu, int fd, std::complex<R>* ket, std::complex<R>* bra, int64_t n_amps, int q,
                  int64_t cmask, int64_t far, const std::complex<R>* u, const std::complex<R>* d, const Cuts* cuts) {
  R* k = reinterpret_cast<R*>(ket);
  R* b = reinterpret_cast<R*>(bra);
  if ((int64_t(1) << q) < lanes::Lanes<R>::kAmps)
    return ket_too ? fused_half<Lv, true, R>(fu, fd, k, b, n_amps, q, cmask, far, u, d, cuts)
                   : fused_half<Lv, false, R>(fu, fd, k, b, n_amps, q, cmask, far, u, d, cuts);
  return ket_too ? fused_by_forms<Lv, true, R>(fu, fd, k, b, n_amps, q, cmask, far, u, d, cuts)
                 : fused_by_forms<Lv, false, R>(fu, fd, k, b, n_amps, q, cmask, far, u, d, cuts);
}
template <int Lv>
double fused_f_at(bool ket_too, int fu, int fd, c64* ket, c64* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                  const c64* u, const c64* d, const Cuts* cuts) {
  return fused_body<Lv, float>(ket_too, fu, fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
}
template <int Lv>
double fused_d_at(bool ket_too, int fu, int fd, c128* ket, c128* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                  const c128* u, const c128* d, const Cuts* cuts) {
  return fused_body<Lv, double>(ket_too, fu, fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
}
TV_PICK_LEVEL(fused_f, fused_f_at)
TV_PICK_LEVEL(fused_d, fused_d_at)
inline double fused_clone(bool ket_too, int fu, int fd, c64* ket, c64* bra, int64_t n_amps, int q, int64_t cmask,
                          int64_t far, const c64* u, const c64* d, const Cuts* cuts) {
  return fused_f(ket_too, fu, fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
}
inline double fused_clone(bool ket_too, int fu, int fd, c128* ket, c128* bra, int64_t n_amps, int q, int64_t cmask,
                          int64_t far, const c128* u, const c128* d, const Cuts* cuts) {
  return fused_d(ket_too, fu, fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
}

// A row shorter than a vector (of every clone: the lanes are 32 bytes in each) through zero-padded
// copies: the padding's pairs are among themselves and stay zero, its bra lanes add nothing, so
// nothing outside the row is read or written. ket == bra (the replay) shares one copy.
template <class T>
__attribute__((noinline)) double fused_short_row(bool ket_too, int fu, int fd, T* ket, T* bra, int64_t n_amps, int q,
                                                 int64_t cmask, int64_t far, const T* u, const T* d, const Cuts* cuts) {
  constexpr int W = lanes::Lanes<typename T::value_type>::kAmps;
  T kb[W] = {}, bb[W] = {};
  T* k = ket == bra ? bb : kb;
  std::copy(bra, bra + n_amps, bb);
  if (k == kb) std::copy(ket, ket + n_amps, kb);
  const double total = fused_clone(ket_too, fu, fd, k, bb, W, q, cmask, far, u, d, cuts);
  std::copy(bb, bb + n_amps, bra);
  if (ket_too && k == kb) std::copy(kb, kb + n_amps, ket);
  return total;
}

template <class T>
inline double fused_row(bool ket_too, int fu, int fd, T* ket, T* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                        const T* u, const T* d, const Cuts* cuts) {
  if (n_amps < lanes::Lanes<typename T::value_type>::kAmps)
    return fused_short_row(ket_too, fu, fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
  return fused_clone(ket_too, fu, fd, ket, bra, n_amps, q, cmask, far, u, d, cuts);
}

// ---- a one-target gate of several angles in one pass -----------------------------------------------
// The terms Re <b| D_j k'> of every angle j of a gate (k' the ket taken back, b the bra before it is)
// are bilinear in the pair's amplitudes: Re sum_mn D_j[m, n] S_mn with S_mn = sum conj(b_m) k'_n
// over the pairs. One pass takes the ket back, sums the four S_mn (their real and imaginary parts:
// eight sums) and takes the bra back; every angle's terms then come from the same eight sums, so a
// gate of three angles costs one pass, not three.
constexpr int kAngleSums = 8;  // Re S00, Im S00, Re S01, Im S01, Re S10, Im S10, Re S11, Im S11

// The eight sums over a row of n_amps amplitudes (no controls), the ket taken back through u first
// when Ket (else read as it is). With cut > 0 the sums of every run of `cut` pairs are written
// apart (out[8 c...] for run c), as a call on that run alone writes them; else out[0..8) for the
// row. Partial sums in the state's precision over at most 32 vectors, then added in double. The
// partner of amplitude i (bit q clear) lies at i + far; a target bit below a vector's width pairs
// lanes within it (near ops only: far = 2^q).
// The lanes of pair p (the pair index: the amplitude index with target bit q taken out) in the ket
// and the bra, the partner `far` amplitudes above.
template <class R>
struct PairAt {
  R *k0, *k1, *b0, *b1;
};
template <class R>
TV_SEG_INLINE PairAt<R> pair_at(R* ket, R* bra, int64_t p, int q, int64_t half, int64_t far) {
  const int64_t i0 = ((p >> q) << (q + 1)) | (p & (half - 1));
  return {ket + 2 * i0, ket + 2 * (i0 + far), bra + 2 * i0, bra + 2 * (i0 + far)};
}

template <bool Ket, bool RealFirst, class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE void angle_sums_step(R* ket, R* bra, int64_t n_amps, int q, int64_t far, const std::complex<R>* u,
                                   int64_t cut, double* out) {
  using V = typename L::V;
  constexpr int W = L::kAmps;
  // chunks of 32 vectors, their partial sums kept in registers; a run of cut pairs holds whole chunks
  constexpr int64_t kChunk = 32 * W;
  if (cut & (kChunk - 1)) __builtin_trap();
  double s[kAngleSums] = {};
  auto put = [&]() __attribute__((always_inline)) {
    for (int e = 0; e < kAngleSums; ++e) out[e] = s[e], s[e] = 0;
    out += kAngleSums;
  };
  auto load = [](const R* p) __attribute__((always_inline)) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
  };
  auto store = [](R* p, V v) __attribute__((always_inline)) { std::memcpy(p, &v, sizeof(V)); };
  if ((int64_t(1) << q) >= W) {
    const Mat2Lanes<R, L> mu(u);
    const int64_t half = int64_t(1) << q, pairs = n_amps / 2;
    for (int64_t p0 = 0; p0 < pairs; p0 += kChunk) {
      V a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
      const int64_t p1 = std::min(pairs, p0 + kChunk);
      for (int64_t p = p0; p < p1; p += W) {
        const auto [kp0, kp1, bp0, bp1] = pair_at(ket, bra, p, q, half, far);
        V k0 = load(kp0), k1 = load(kp1);
        const V x0 = load(bp0), x1 = load(bp1);
        if constexpr (Ket) {
          V n0, n1;
          mat2_apply<RealFirst ? int{kRealFirst} : int{kGeneral}, R, L>(mu, k0, k1, n0, n1);
          k0 = n0, k1 = n1;
          store(kp0, k0), store(kp1, k1);
        }
        // x k: (b.re k.re, b.im k.im), the real part's lanes; x swap(k): the imaginary part's
        const V s0 = L::swap(k0), s1 = L::swap(k1);
        a0 += x0 * k0, a1 += x0 * s0, a2 += x0 * k1, a3 += x0 * s1;
        a4 += x1 * k0, a5 += x1 * s0, a6 += x1 * k1, a7 += x1 * s1;
        V h0, h1;
        mat2_apply<RealFirst ? int{kRealFirst} : int{kGeneral}, R, L>(mu, x0, x1, h0, h1);
        store(bp0, h0), store(bp1, h1);
      }
      s[0] += lanes::total(a0, false), s[1] += lanes::total(a1, true);
      s[2] += lanes::total(a2, false), s[3] += lanes::total(a3, true);
      s[4] += lanes::total(a4, false), s[5] += lanes::total(a5, true);
      s[6] += lanes::total(a6, false), s[7] += lanes::total(a7, true);
      if (cut && (p1 & (cut - 1)) == 0) put();
    }
  } else {
    const InVector<R, L> mu(u, q);
    // lanes of amplitude a within a vector belong to half m = bit q of a: x k gives S_mm there,
    // x partner(k) gives S_m(1-m)
    for (int64_t i0 = 0; i0 < n_amps; i0 += kChunk) {
      V a0{}, a1{}, a2{}, a3{};
      const int64_t i1 = std::min(n_amps, i0 + kChunk);
      for (int64_t i = i0; i < i1; i += W) {
        V k = load(ket + 2 * i);
        const V x = load(bra + 2 * i);
        if constexpr (Ket) {
          k = mu.apply(k, partner_lanes<R, L>(k, q));
          store(ket + 2 * i, k);
        }
        const V kq = partner_lanes<R, L>(k, q);
        a0 += x * k, a1 += x * L::swap(k), a2 += x * kq, a3 += x * L::swap(kq);
        store(bra + 2 * i, mu.apply(x, partner_lanes<R, L>(x, q)));
      }
      // the lanes read from copies, so that the sums stay in registers through the loop
      R c0[2 * W], c1[2 * W], c2[2 * W], c3[2 * W];
      std::memcpy(c0, &a0, sizeof(V)), std::memcpy(c1, &a1, sizeof(V));
      std::memcpy(c2, &a2, sizeof(V)), std::memcpy(c3, &a3, sizeof(V));
      for (int a = 0; a < W; ++a) {
        const int m = (a >> q) & 1, same = 2 * (3 * m), other = 2 * (m ? 2 : 1);
        s[same] += double(c0[2 * a]) + double(c0[2 * a + 1]);
        s[same + 1] += double(c1[2 * a]) - double(c1[2 * a + 1]);
        s[other] += double(c2[2 * a]) + double(c2[2 * a + 1]);
        s[other + 1] += double(c3[2 * a]) - double(c3[2 * a + 1]);
      }
      if (cut && (i1 & (2 * cut - 1)) == 0) put();
    }
  }
  (void)far;
  if (!cut) put();
}

template <bool Ket, bool RealFirst, class R>
struct AngleSums {
  static TV_SEG_INLINE void run(R* ket, R* bra, int64_t n_amps, int q, int64_t far, const std::complex<R>* u,
                                int64_t cut, double* out) {
    angle_sums_step<Ket, RealFirst, R>(ket, bra, n_amps, q, far, u, cut, out);
  }
};
template <int Lv, class R>
void angle_sums_body(bool ket_too, std::complex<R>* ket, std::complex<R>* bra, int64_t n_amps, int q, int64_t far,
                     const std::complex<R>* u, int64_t cut, double* out) {
  R* k = reinterpret_cast<R*>(ket);
  R* b = reinterpret_cast<R*>(bra);
  if (u[0].imag() == 0) {
    if (ket_too) isa::run<Lv, AngleSums<true, true, R>>(k, b, n_amps, q, far, u, cut, out);
    else isa::run<Lv, AngleSums<false, true, R>>(k, b, n_amps, q, far, u, cut, out);
  } else if (ket_too) {
    isa::run<Lv, AngleSums<true, false, R>>(k, b, n_amps, q, far, u, cut, out);
  } else {
    isa::run<Lv, AngleSums<false, false, R>>(k, b, n_amps, q, far, u, cut, out);
  }
}
template <int Lv>
void angle_sums_f_at(bool ket_too, c64* ket, c64* bra, int64_t n_amps, int q, int64_t far, const c64* u, int64_t cut,
                     double* out) {
  angle_sums_body<Lv, float>(ket_too, ket, bra, n_amps, q, far, u, cut, out);
}
template <int Lv>
void angle_sums_d_at(bool ket_too, c128* ket, c128* bra, int64_t n_amps, int q, int64_t far, const c128* u, int64_t cut,
                     double* out) {
  angle_sums_body<Lv, double>(ket_too, ket, bra, n_amps, q, far, u, cut, out);
}
TV_PICK_LEVEL(angle_sums_f, angle_sums_f_at)
TV_PICK_LEVEL(angle_sums_d, angle_sums_d_at)
inline void angle_sums_clone(bool ket_too, c64* ket, c64* bra, int64_t n_amps, int q, int64_t far, const c64* u,
                             int64_t cut, double* out) {
  angle_sums_f(ket_too, ket, bra, n_amps, q, far, u, cut, out);
}
inline void angle_sums_clone(bool ket_too, c128* ket, c128* bra, int64_t n_amps, int q, int64_t far, const c128* u,
                             int64_t cut, double* out) {
  angle_sums_d(ket_too, ket, bra, n_amps, q, far, u, cut, out);
}

// The same on a row of any length: one shorter than a vector through zero-padded copies, whose
// padding pairs among itself, stays zero and adds nothing to the sums.
template <class T>
void angle_sums_row(bool ket_too, T* ket, T* bra, int64_t n_amps, int q, int64_t far, const T* u, int64_t cut,
                    double* out) {
  constexpr int W = lanes::Lanes<typename T::value_type>::kAmps;
  if (n_amps >= W) return angle_sums_clone(ket_too, ket, bra, n_amps, q, far, u, cut, out);
  T kb[W] = {}, bb[W] = {};
  std::copy(ket, ket + n_amps, kb);
  std::copy(bra, bra + n_amps, bb);
  angle_sums_clone(ket_too, kb, bb, W, q, far, u, cut, out);
  std::copy(bb, bb + n_amps, bra);
  if (ket_too) std::copy(kb, kb + n_amps, ket);
}

// ---- U2 and U3 by their factors ----
// The gate as the pass applies it, G = U3(a, b, c) = P(b) RY(a) P(c) with P(v) = diag(1, e^iv) (U2 has
// a = pi/2, the adjoint of U3(t, p, l) is U3(-t, -l, -p)). With k, x the ket and the bra before the
// pass and k' = G^H k, x' = G^H x after it, the term of angle v is Re <x| dG/dv |k'> = Re <x| B_v |k>,
// B_v = dG/dv G^H, which is anti-Hermitian (G G^H = 1): B = [[i b00, b01], [-conj(b01), i b11]], so
//   Re <x| B |k> = -b00 Im S00 - b11 Im S11 + Re b01 Re (S01 - S10) - Im b01 Im (S01 + S10)
// with S_mn = sum conj(x_m) k_n before the pass. With C = cos(a/2), S = sin(a/2):
//   b: dG/db = diag(0, i) G, B = diag(0, i): b11 = 1
//   c: dG/dc = G diag(0, i), B = i g g^H for G's second column g: b00 = S^2, b11 = C^2, b01 = -i e^-ib S C
//   a: B = P(b) (-iY/2) P(-b): b01 = -e^-ib / 2
// U3 takes these four sums of the pass's input, which the pass reads anyway, and Im <x|k> (the term of
// a phase factor on G) is Im S00 + Im S11 of them; U2, whose a is fixed, takes two: Im S11 before the
// pass and Im S'11 after it (its c term, b00 = 0, b11 = 1 in the frame after). Partial sums in the
// state's precision over chunks of 32 vectors, then added in double in the chunks' order. Pairs of a
// target bit at or above the width of L's vectors only, the partner of amplitude i at i + far; the
// pairs of a block (consecutive amplitudes below the target bit) are reached by a pointer stepped along
// the block when it holds at least four vectors, the same pairs in the same order as one by one. With
// cut > 0 the sums of every run of `cut` pairs are written apart (out[4 c...] for run c), as a call on
// that run alone writes them (angle_sums_step's runs); else out[0..4) for the row.
constexpr int kFactorSums = 4;  // Im S11; U3: Im S00, Re (S01 - S10), Im (S01 + S10); U2: Im S'11

template <bool Theta, class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE void factor_sums_step(R* ket, R* bra, int64_t n_amps, int q, int64_t far, const std::complex<R>* u,
                                    int64_t cut, double* out) {
  using V = typename L::V;
  constexpr int W = L::kAmps;
  constexpr int64_t kChunk = 32 * W;
  if (cut & (kChunk - 1)) __builtin_trap();
  auto load = [](const R* p) __attribute__((always_inline)) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
  };
  auto store = [](R* p, V v) __attribute__((always_inline)) { std::memcpy(p, &v, sizeof(V)); };
  const Mat2Lanes<R, L> mu(u);
  const int64_t half = int64_t(1) << q, pairs = n_amps / 2;
  const bool blocks = half >= 4 * W;
  double s[kFactorSums] = {};
  auto put = [&]() __attribute__((always_inline)) {
    for (int e = 0; e < kFactorSums; ++e) out[e] = s[e], s[e] = 0;
    out += kFactorSums;
  };
  for (int64_t p0 = 0; p0 < pairs; p0 += kChunk) {
    V a0{}, a1{}, a2{}, a3{};
    const int64_t p1 = std::min(pairs, p0 + kChunk);
    // the pairs at amplitude i0 (bit q clear) and its partner
    auto at = [&](int64_t i0) __attribute__((always_inline)) {
      R* kp0 = ket + 2 * i0;
      R* kp1 = ket + 2 * (i0 + far);
      R* bp0 = bra + 2 * i0;
      R* bp1 = bra + 2 * (i0 + far);
      const V k0 = load(kp0), k1 = load(kp1), x0 = load(bp0), x1 = load(bp1);
      const V t0 = L::swap(k0), t1 = L::swap(k1);
      a0 += x1 * t1;
      if constexpr (Theta) a1 += x0 * t0, a2 += x0 * k1 - x1 * k0, a3 += x0 * t1 + x1 * t0;
      V n0, n1, h0, h1;
      mat2_apply<kRealFirst, R, L>(mu, k0, k1, n0, n1);
      mat2_apply<kRealFirst, R, L>(mu, x0, x1, h0, h1);
      store(kp0, n0), store(kp1, n1), store(bp0, h0), store(bp1, h1);
      if constexpr (!Theta) a1 += h1 * L::swap(n1);
    };
    for (int64_t p = p0; p < p1;) {
      const int64_t i0 = ((p >> q) << (q + 1)) | (p & (half - 1));
      if (!blocks) {
        at(i0);
        p += W;
        continue;
      }
      // the rest of this block within the chunk
      const int64_t stop = std::min(p1, (p | (half - 1)) + 1);
      for (int64_t i = i0, e = i0 + (stop - p); i < e; i += W) at(i);
      p = stop;
    }
    s[0] += lanes::total(a0, true), s[1] += lanes::total(a1, true);
    if constexpr (Theta) s[2] += lanes::total(a2, false), s[3] += lanes::total(a3, true);
    if (cut && (p1 & (cut - 1)) == 0) put();
  }
  if (!cut) put();
}

template <bool Theta, class R, class L>
struct FactorSums {
  static TV_SEG_INLINE void run(R* ket, R* bra, int64_t n_amps, int q, int64_t far, const std::complex<R>* u,
                                int64_t cut, double* out) {
    factor_sums_step<Theta, R, L>(ket, bra, n_amps, q, far, u, cut, out);
  }
};
template <int Lv, class R, class L>
void factor_sums_lanes(bool theta, R* k, R* b, int64_t n_amps, int q, int64_t far, const std::complex<R>* u,
                       int64_t cut, double* out) {
  if (theta) isa::run<Lv, FactorSums<true, R, L>>(k, b, n_amps, q, far, u, cut, out);
  else isa::run<Lv, FactorSums<false, R, L>>(k, b, n_amps, q, far, u, cut, out);
}
// A target bit below the width of Lanes: half-width vectors (lanes::Half), whose pairs then lie in two
// vectors, as the row kernels take such a bit.
template <int Lv, class R>
void factor_sums_body(bool theta, std::complex<R>* ket, std::complex<R>* bra, int64_t n_amps, int q, int64_t far,
                      const std::complex<R>* u, int64_t cut, double* out) {
  R* k = reinterpret_cast<R*>(ket);
  R* b = reinterpret_cast<R*>(bra);
  if ((int64_t(1) << q) >= lanes::Lanes<R>::kAmps)
    factor_sums_lanes<Lv, R, lanes::Lanes<R>>(theta, k, b, n_amps, q, far, u, cut, out);
  else factor_sums_lanes<Lv, R, lanes::Half<R>>(theta, k, b, n_amps, q, far, u, cut, out);
}
// The narrowest vectors the factor pass takes: their width the lowest target bit's pairs must hold.
template <class R>
constexpr int64_t kFactorAmps = lanes::Half<R>::kAmps;
template <int Lv>
void factor_sums_f_at(bool theta, c64* ket, c64* bra, int64_t n_amps, int q, int64_t far, const c64* u, int64_t cut,
                      double* out) {
  factor_sums_body<Lv, float>(theta, ket, bra, n_amps, q, far, u, cut, out);
}
template <int Lv>
void factor_sums_d_at(bool theta, c128* ket, c128* bra, int64_t n_amps, int q, int64_t far, const c128* u, int64_t cut,
                      double* out) {
  factor_sums_body<Lv, double>(theta, ket, bra, n_amps, q, far, u, cut, out);
}
TV_PICK_LEVEL(factor_sums_f, factor_sums_f_at)
TV_PICK_LEVEL(factor_sums_d, factor_sums_d_at)
// the clone of the state's precision
template <class T>
inline void factor_sums_clone(bool theta, T* ket, T* bra, int64_t n_amps, int q, int64_t far, const T* u, int64_t cut,
                              double* out) {
  if constexpr (std::is_same_v<T, c64>) factor_sums_f(theta, ket, bra, n_amps, q, far, u, cut, out);
  else factor_sums_d(theta, ket, bra, n_amps, q, far, u, cut, out);
}

// The terms of U2 ('2': out[0..2) for p, l) or U3 ('3': out[0..3) for t, p, l) from the factor sums s
// of the pass that applied U3(a, b, c), cs = (cos a, sin a, cos b, sin b) given (U2 reads none): (a, b,
// c) = (t, p, l), or (-t, -l, -p) when `dagger` (the gate's adjoint applied).
inline void factor_terms(char kind, bool dagger, const double* cs, const double* s, double* out) {
  const double tb = -s[0];
  double tc = -s[1];
  if (kind == '3') {
    const double ca = cs[0], sa = cs[1], cb = cs[2], sb = cs[3];
    const double ta = -0.5 * (cb * s[2] + sb * s[3]);
    tc = -0.5 * (1 - ca) * s[1] - 0.5 * (1 + ca) * s[0] + 0.5 * sa * (cb * s[3] - sb * s[2]);
    const double dp = dagger ? -tc : tb, dl = dagger ? -tb : tc;
    out[0] = dagger ? -ta : ta, out[1] = dp, out[2] = dl;
    return;
  }
  out[0] = dagger ? -tc : tb, out[1] = dagger ? -tb : tc;
}

// Re sum_mn D[m, n] S_mn for one derivative block D (2x2, row-major) and the eight sums s.
inline double angle_term(const c128* d, const double* s) {
  double t = 0;
  for (int e = 0; e < 4; ++e) t += d[e].real() * s[2 * e] - d[e].imag() * s[2 * e + 1];
  return t;
}

// ---- ops on one target in one pass ----------------------------------------------------------------
// Consecutive ops on the same target bit under the same controls (a rotation after another on a
// wire) go through a row in one pass instead of one pass each: at every vector of pairs the ket and
// the bra are taken back through each op of the group in turn in registers, with each op's derivative
// term between. Every op sees the arithmetic of a pass of its own (fused_step) on every amplitude,
// and its terms the same partial sums in the same order, so the results are those of the ops one by
// one, to the bit (but for a real rotation and a diagonal op, whose matrices the pass folds into
// cheaper ones: fold_rotation); the pass reads and writes each state once for the group. Whether ops
// form a group depends on the ops and the row's size alone, so every road groups them alike.

constexpr int kGroupOps = 2;  // ops per pass
static_assert(sizeof(Cuts::parts) / sizeof(double*) == kGroupOps, "a pass with cuts has a group's parts");

// An op of a group as it acts on one row: U^H and the derivative (null when not differentiated) and
// their forms.
template <class T>
struct GroupOp {
  const T* u;
  const T* d;
  int fu, fd;
};

// f(std::integral_constant<int, FU>{}, std::integral_constant<int, FD>{}) for an op's forms as
// constants (kGeneral for any other form); FD is kNone without Deriv.
template <bool Deriv, class F>
TV_SEG_INLINE void with_op_forms(int fu, int fd, F&& f) {
  with_op_form(fu, [&](auto u) __attribute__((always_inline)) {
    if constexpr (!Deriv) {
      f(u, std::integral_constant<int, kNone>{});
    } else {
      // a generator form only with the matrix forms it pairs with (others never reach here)
      constexpr int FU = decltype(u)::value;
      auto gen = [&](auto g) __attribute__((always_inline)) {
        if constexpr (gen_pair<FU, decltype(g)::value>()) f(u, g);
      };
      switch (fd) {
        case kNone: f(u, std::integral_constant<int, kNone>{}); break;
        case kReal: f(u, std::integral_constant<int, kReal>{}); break;
        case kRealImag: f(u, std::integral_constant<int, kRealImag>{}); break;
        case kDiag: f(u, std::integral_constant<int, kDiag>{}); break;
        case kGenX: gen(std::integral_constant<int, kGenX>{}); break;
        case kGenY: gen(std::integral_constant<int, kGenY>{}); break;
        case kGenZ: gen(std::integral_constant<int, kGenZ>{}); break;
        case kGenP: gen(std::integral_constant<int, kGenP>{}); break;
        default: f(u, std::integral_constant<int, kGeneral>{}); break;
      }
    }
    return 0.0;
  });
}

// A group of kGroupOps ops on one row (target bit q at or above the vector's width): with Ket the
// ket taken back too and each op's derivative term (Ket only) summed into sums[o]. Without Ket (the
// replay) no op has a derivative. forms(o, f) calls f(fu, fd) with op o's forms as constants. The
// second op's sums are scaled by scale1 (a factor the pass's matrices moved, fold_rotation). Sums:
// whether an op of the group has a derivative (Ket and a form fd other than kNone), which the
// caller knows, so that only the loop it takes is built.
template <bool Ket, bool Sums, class R, class L, class Forms>
TV_SEG_INLINE void group_loop(R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                              const GroupOp<std::complex<R>>* ops, double* sums, const Cuts* cuts, double scale1,
                              Forms&& forms) {
  constexpr int G = kGroupOps;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  const int64_t wmask = W - 1, chigh = cmask & ~wmask, clow = cmask & wmask;
  const auto keep = keep_lanes<R, L>(clow);
  Mat2Lanes<R, L> mu[G] = {Mat2Lanes<R, L>(ops[0].u), Mat2Lanes<R, L>(ops[1].u)};
  auto deriv_of = [&](const GroupOp<std::complex<R>>& op) { return op.fd == kNone || is_gen(op.fd) ? op.u : op.d; };
  Mat2Lanes<R, L> md[G] = {Mat2Lanes<R, L>(deriv_of(ops[0])), Mat2Lanes<R, L>(deriv_of(ops[1]))};
  static_assert(Ket || !Sums, "the replay has no derivatives");
  // the partial sums of the two ops, named (an array indexed at run time would live in memory)
  static_assert(kGroupOps == 2, "a group is two ops");
  V acc0{}, acc1{};
  double total[G] = {};
  int count = 0;
  auto flush = [&]() __attribute__((always_inline)) {
    total[0] += lanes::total(acc0, gen_im(ops[0].fd));
    total[1] += lanes::total(acc1, gen_im(ops[1].fd));
    acc0 = V{}, acc1 = V{};
    count = 0;
  };
  auto pairs_at = [&](int64_t i0, auto low) __attribute__((always_inline)) {
    constexpr bool Low = decltype(low)::value;
    at_pairs<Ket, false, V>(ket, bra, i0, far, [&](V& k0, V& k1, V& x0, V& x1) __attribute__((always_inline)) {
      auto one = [&](auto o) __attribute__((always_inline)) {
        constexpr int O = decltype(o)::value;
        forms(o, [&](auto fu, auto fd) __attribute__((always_inline)) {
          op_step<decltype(fu)::value, decltype(fd)::value, Ket, Low, R, L>(mu[O], md[O], keep, k0, k1, x0, x1,
                                                                            O == 0 ? acc0 : acc1);
        });
      };
      one(std::integral_constant<int, 0>{});
      one(std::integral_constant<int, 1>{});
    });
  };
  // with cuts: each op's sums of every piece to its parts, as a group on the piece alone gives them
  const int64_t cut = Sums && cuts ? cuts->cut : 0;
  int64_t piece = 0;
  auto end = [&]() __attribute__((always_inline)) {
    flush();
    for (int o = 0; o < G; ++o) {
      if (cuts->parts[o]) cuts->parts[o][piece] = o == 1 ? total[o] * scale1 : total[o];
      total[o] = 0;
    }
    ++piece;
  };
  if constexpr (Sums) {
    for_pair_vectors<W, true>(n_amps, q, chigh, clow != 0, count, pairs_at, flush, cut, end);
    flush();
  } else {
    for_pair_vectors<W, false>(n_amps, q, chigh, clow != 0, count, pairs_at, flush, int64_t(0), end);
  }
  sums[0] = total[0];
  sums[1] = total[1] * scale1;
}

// The rotations' forms (RX, RY, RZ: U^H of form kRealImag, kReal, kDiag) with, when Ket, the
// derivative by their generator, as a code 0, 1, 2; -1 for any other op.
constexpr int rotation_u(int c) { return c == 0 ? kRealImag : c == 1 ? kReal : kDiag; }
constexpr int rotation_d(int c, bool ket) { return !ket ? int(kNone) : c == 0 ? kGenX : c == 1 ? kGenY : kGenZ; }
template <bool Ket, class T>
inline int rotation_code(const GroupOp<T>& op) {
  for (int c = 0; c < 3; ++c)
    if (op.fu == rotation_u(c) && op.fd == rotation_d(c, Ket)) return c;
  return -1;
}

// A real rotation (RY: u00 == u11, u10 == -u01) and a diagonal op (RZ) in one pass, in either order:
// the rotation's matrix divided by its larger entry f (by u00 to kUnitDiag, by u01 to kUnitAnti: one
// product a lane instead of two), the diagonal one times f, so that the two take the states to the
// same place. Between the two ops the states are f times (diagonal first) or 1/f times (rotation
// first) what they are without the folding, so the second op's derivative terms are scaled by 1/f^2
// or f^2 (scale1). False, nothing folded, for a real matrix of another kind.
template <class T>
struct FoldedPair {
  T m[kGroupOps][4];
  GroupOp<T> ops[kGroupOps];
  int unit;
  double scale1;
};
template <class T>
inline bool fold_rotation(const GroupOp<T>* ops, int real_at, FoldedPair<T>& out) {
  using R = typename T::value_type;
  const T* r = ops[real_at].u;
  const T* z = ops[1 - real_at].u;
  const R a = r[0].real(), b = r[1].real(), c = r[2].real(), d = r[3].real();
  T* n = out.m[real_at];
  R f;
  if (a == d && std::abs(a) >= std::abs(b) && a != R(0)) {
    f = a, out.unit = kUnitDiag;
    n[0] = R(1), n[1] = b / f, n[2] = c / f, n[3] = R(1);
  } else if (c == -b && std::abs(b) > std::abs(a)) {
    f = b, out.unit = kUnitAnti;
    n[0] = a / f, n[1] = R(1), n[2] = R(-1), n[3] = d / f;
  } else {
    return false;
  }
  T* y = out.m[1 - real_at];
  y[0] = z[0] * f, y[1] = T(0), y[2] = T(0), y[3] = z[3] * f;
  out.ops[real_at] = {n, ops[real_at].d, out.unit, ops[real_at].fd};
  out.ops[1 - real_at] = {y, ops[1 - real_at].d, kDiag, ops[1 - real_at].fd};
  const double f2 = double(f) * double(f);
  out.scale1 = real_at == 1 ? 1.0 / f2 : f2;
  return true;
}

// The loops of group_step, compiled for each level: the ops' forms (F0, D0), (F1, D1) as constants
// (two rotations: with Ket both have their generator's derivative), or (GroupAny) picked at every
// vector, the derivative forms only when an op has one.
template <bool Ket, class R, class L, int F0, int D0, int F1, int D1>
struct GroupFixed {
  static TV_SEG_INLINE void run(R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                                const GroupOp<std::complex<R>>* ops, double* sums, const Cuts* cuts, double scale1) {
    static_assert(Ket == (D0 != kNone) && Ket == (D1 != kNone), "a rotation's derivative comes with the ket");
    group_loop<Ket, Ket, R, L>(
        ket, bra, n_amps, q, cmask, far, ops, sums, cuts, scale1, [](auto o, auto&& f) __attribute__((always_inline)) {
          constexpr bool first = decltype(o)::value == 0;
          f(std::integral_constant<int, first ? F0 : F1>{}, std::integral_constant<int, first ? D0 : D1>{});
        });
  }
};
template <bool Ket, class R, class L>
struct GroupAny {
  static TV_SEG_INLINE void run(R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                                const GroupOp<std::complex<R>>* ops, double* sums, const Cuts* cuts) {
    auto loop = [&](auto sums_any) __attribute__((always_inline)) {
      constexpr bool S = decltype(sums_any)::value;
      group_loop<Ket, S, R, L>(ket, bra, n_amps, q, cmask, far, ops, sums, cuts, 1.0,
                               [&](auto o, auto&& f) __attribute__((always_inline)) {
                                 constexpr int O = decltype(o)::value;
                                 with_op_forms<S>(ops[O].fu, ops[O].fd, f);
                               });
    };
    if (Ket && (ops[0].fd != kNone || ops[1].fd != kNone)) {
      if constexpr (Ket) loop(std::true_type{});
    } else {
      loop(std::false_type{});
    }
  }
};

// A group on one row: two rotations (the common group: a wire's RY and RZ, folded) by a loop with
// their forms as constants; any other group by a loop that picks each op's forms at every vector.
// Both do the same arithmetic on every amplitude and the same partial sums as the ops one by one,
// but for a folded pair (whose states and sums may differ from those in the last place).
template <int Lv, bool Ket, class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE void group_step(R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                              const GroupOp<std::complex<R>>* ops, double* sums, const Cuts* cuts) {
  const int c0 = rotation_code<Ket>(ops[0]), c1 = rotation_code<Ket>(ops[1]);
  auto fixed = [&](auto r0, auto r1) __attribute__((always_inline)) {
    constexpr int C0 = decltype(r0)::value, C1 = decltype(r1)::value;
    // the loop with the ops g of U^H forms F0, F1
    auto run = [&](const GroupOp<std::complex<R>>* g, auto f0, auto f1, double scale1) __attribute__((always_inline)) {
      constexpr int F0 = decltype(f0)::value, F1 = decltype(f1)::value;
      isa::run<Lv, GroupFixed<Ket, R, L, F0, rotation_d(C0, Ket), F1, rotation_d(C1, Ket)>>(ket, bra, n_amps, q, cmask,
                                                                                            far, g, sums, cuts, scale1);
    };
    if constexpr ((C0 == 1 && C1 == 2) || (C0 == 2 && C1 == 1)) {
      constexpr int At = C0 == 1 ? 0 : 1;  // the real rotation's place
      FoldedPair<std::complex<R>> fo;
      if (fold_rotation(ops, At, fo)) {
        auto unit = [&](auto fu) __attribute__((always_inline)) {
          if constexpr (At == 0) run(fo.ops, fu, std::integral_constant<int, kDiag>{}, fo.scale1);
          else run(fo.ops, std::integral_constant<int, kDiag>{}, fu, fo.scale1);
        };
        if (fo.unit == kUnitDiag) unit(std::integral_constant<int, kUnitDiag>{});
        else unit(std::integral_constant<int, kUnitAnti>{});
        return;
      }
    }
    run(ops, std::integral_constant<int, rotation_u(C0)>{}, std::integral_constant<int, rotation_u(C1)>{}, 1.0);
  };
  auto second = [&](auto r0) __attribute__((always_inline)) {
    switch (c1) {
      case 0: fixed(r0, std::integral_constant<int, 0>{}); break;
      case 1: fixed(r0, std::integral_constant<int, 1>{}); break;
      default: fixed(r0, std::integral_constant<int, 2>{}); break;
    }
  };
  if (c0 >= 0 && c1 >= 0) {
    switch (c0) {
      case 0: second(std::integral_constant<int, 0>{}); break;
      case 1: second(std::integral_constant<int, 1>{}); break;
      default: second(std::integral_constant<int, 2>{}); break;
    }
    return;
  }
  // half-width lanes take only groups of rotations (group_row)
  if constexpr (std::is_same_v<L, lanes::Lanes<R>>)
    isa::run<Lv, GroupAny<Ket, R, L>>(ket, bra, n_amps, q, cmask, far, ops, sums, cuts);
}

// A group on a target bit below the width of a vector (but of whole pairs in half-width vectors):
// half-width lanes, as the ops one by one take them (fused_half).
template <int Lv, bool Ket, class R>
TV_SEG_INLINE void group_any(R* ket, R* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                             const GroupOp<std::complex<R>>* ops, double* sums, const Cuts* cuts) {
  if ((int64_t(1) << q) >= lanes::Lanes<R>::kAmps)
    group_step<Lv, Ket, R>(ket, bra, n_amps, q, cmask, far, ops, sums, cuts);
  else group_step<Lv, Ket, R, lanes::Half<R>>(ket, bra, n_amps, q, cmask, far, ops, sums, cuts);
}

template <int Lv, class T>
void group_at(bool ket_too, T* ket, T* bra, int64_t n_amps, int q, int64_t cmask, int64_t far, const GroupOp<T>* ops,
              double* sums, const Cuts* cuts) {
  using R = typename T::value_type;
  R* k = reinterpret_cast<R*>(ket);
  R* b = reinterpret_cast<R*>(bra);
  if (ket_too) group_any<Lv, true, R>(k, b, n_amps, q, cmask, far, ops, sums, cuts);
  else group_any<Lv, false, R>(k, b, n_amps, q, cmask, far, ops, sums, cuts);
}
template <int Lv>
void group_f_at(bool ket_too, c64* ket, c64* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                const GroupOp<c64>* ops, double* sums, const Cuts* cuts) {
  group_at<Lv>(ket_too, ket, bra, n_amps, q, cmask, far, ops, sums, cuts);
}
template <int Lv>
void group_d_at(bool ket_too, c128* ket, c128* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                const GroupOp<c128>* ops, double* sums, const Cuts* cuts) {
  group_at<Lv>(ket_too, ket, bra, n_amps, q, cmask, far, ops, sums, cuts);
}
TV_PICK_LEVEL(group_f, group_f_at)
TV_PICK_LEVEL(group_d, group_d_at)
inline void group_clone(bool ket_too, c64* ket, c64* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                        const GroupOp<c64>* ops, double* sums, const Cuts* cuts) {
  group_f(ket_too, ket, bra, n_amps, q, cmask, far, ops, sums, cuts);
}
inline void group_clone(bool ket_too, c128* ket, c128* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                        const GroupOp<c128>* ops, double* sums, const Cuts* cuts) {
  group_d(ket_too, ket, bra, n_amps, q, cmask, far, ops, sums, cuts);
}

// A group on one row (groupable): on a target bit below the width of a vector, one pass for two
// rotations, any other pair its ops one by one.
template <class T>
inline void group_row(bool ket_too, T* ket, T* bra, int64_t n_amps, int q, int64_t cmask, int64_t far,
                      const GroupOp<T>* ops, double* sums, const Cuts* cuts) {
  if ((int64_t(1) << q) < lanes::Lanes<typename T::value_type>::kAmps) {
    bool rotations = true;
    for (int o = 0; o < kGroupOps; ++o)
      rotations = rotations && (ket_too ? rotation_code<true>(ops[o]) : rotation_code<false>(ops[o])) >= 0;
    if (!rotations) {
      for (int o = 0; o < kGroupOps; ++o) {
        const Cuts own{cuts ? cuts->cut : 0, {cuts ? cuts->parts[o] : nullptr, nullptr}};
        sums[o] = fused_row(ket_too, ops[o].fu, ops[o].fd, ket, bra, n_amps, q, cmask, far, ops[o].u, ops[o].d,
                            cuts ? &own : nullptr);
      }
      return;
    }
  }
  group_clone(ket_too, ket, bra, n_amps, q, cmask, far, ops, sums, cuts);
}

// An op of the row-by-row sweep: target bit q, control mask, U^H (what takes the states back) and
// the derivative, both 2x2 row-major in double, shared or one per row.
struct RowOp {
  int q = 0;
  int64_t cmask = 0;
  bool u_per_row = false, d_per_row = false;
  int64_t column = -1;  // -1: not differentiated
  std::vector<c128> u, d;
  // the derivative's generator form (kGenX...: D = i beta G U in every row, beta = -gen_scale), or kNone
  int gen = kNone;
  double gen_scale = 0;
  // A generator rotation exp(-i t/2 G) (form 'g'; q, cmask, u and d unused): its heads are the
  // indices of a row whose bits under `fixed` equal `head`, each paired with its index xor `flip`
  // (itself when 0), G[partner, head] = e = phase (-1)^popcount(head & sign) and G[head, partner] its
  // conjugate. `cs` holds per row (or once, shared) the cosine c of the half angle and the sine s
  // that takes the states by x -> c x + i s G x (back through the op in the sweep, through it in the
  // replay); the derivative term of a bra b and the ket k before the op is taken back is
  // dsign Re <b| -i/2 G k>.
  // A fixed pair (form 'f': SWAP, iSWAP, CSWAP; q, cmask, d and cs unused, never differentiated): the
  // heads as above, each with its partner h ^ flip taken through the 2x2 u (row-major on the pair
  // (head, partner), shared by the rows: U^H in the sweep, U in the replay); every other index left
  // alone.
  // A dense two-wire op (form 'm': any other fixed 4x4, under any controls; q, cmask, d and cs
  // unused, never differentiated): its heads as above (the two wires' bits clear, the controls set),
  // each with its partners at h + lo, h + hi and h + hi + lo (lo and hi the two bits of `flip`) taken
  // through the 4x4 u (row-major, its index's high bit hi's, shared by the rows).
  char form = 0;
  int64_t flip = 0, sign = 0, fixed = 0, head = 0;
  c128 phase{1, 0};
  std::vector<double> cs;
  double dsign = 1;
  // A one-target gate of several angles whose pass takes every angle's terms (angle_sums): `angles`
  // derivative blocks of the op applied per row in `dj` (shared, or one set per row), the term of
  // angle j going to the slot of the op angles - 1 - j places before this one, an op that is
  // `folded` (no pass of its own, its column's terms written by this one). 0 for any other op.
  int angles = 0;
  bool dj_per_row = false, folded = false;
  // Such an op that is a U2 ('2') or U3 ('3'), its adjoint applied when factor_dagger: the first bra
  // (the one whose pass takes the ket back too) may take its terms by the gate's factors
  // (factor_sums_step), from the cosines and sines of the angles a and b of the U3(a, b, c) applied,
  // kept in factor_cs per row (or once, shared, as dj).
  char factor = 0;
  bool factor_dagger = false;
  std::vector<double> factor_cs;
  // a generator rotation of a Pauli word: every amplitude in a pair (its own for a diagonal word),
  // G[i, i ^ flip] = phase (-1)^popcount((i ^ flip) & sign) (WordPass)
  bool word = false;
  std::vector<c128> dj;
  // the bits whose pairs the op joins: its target's, or a generator rotation's, fixed pair's or dense
  // two-wire op's flip
  int64_t moved() const { return form ? flip : int64_t(1) << q; }
};

// Whether an op is a fixed two-wire one (a fixed pair or a dense two-wire op): a pass per state through
// its heads and their partners, no derivative term.
inline bool fixed_two_wire(const RowOp& op) { return op.form == 'f' || op.form == 'm'; }

// Whether an op's pairs lie within every piece of 2^lg amplitudes: a one-target op on a bit below lg,
// or a fixed two-wire op whose flip lies below it.
inline bool near_op(const RowOp& op, int lg) {
  return op.form ? fixed_two_wire(op) && op.flip < (int64_t(1) << lg) : op.q < lg;
}

// The generator form of derivatives d of the ops applied as a (2x2 blocks, row-major, each shared or
// one per row, `blocks` of them): the (G, beta) with d == i beta G a exactly in every block, G a Pauli
// or the projector on |1>, beta +-1/2 or +-1 (the derivatives of the rotations, of an angle or its
// negation, built from the entries of their matrices); false when there is none.
bool generator_form(const c128* a, bool a_per_row, const c128* d, bool d_per_row, int64_t blocks, int& gen,
                    double& beta) {
  const c128 i(0, 1);
  for (int g : {kGenX, kGenY, kGenZ, kGenP}) {
    for (double b : {0.5, -0.5, 1.0, -1.0}) {
      bool all = true;
      for (int64_t r = 0; r < blocks && all; ++r) {
        const c128* m = a + (a_per_row ? 4 * r : 0);
        const c128* e = d + (d_per_row ? 4 * r : 0);
        const c128 f = i * b;  // exact: a power of two times i
        c128 want[4];
        if (g == kGenX) want[0] = m[2], want[1] = m[3], want[2] = m[0], want[3] = m[1];
        else if (g == kGenY) want[0] = -i * m[2], want[1] = -i * m[3], want[2] = i * m[0], want[3] = i * m[1];
        else if (g == kGenZ) want[0] = m[0], want[1] = m[1], want[2] = -m[2], want[3] = -m[3];
        else want[0] = 0, want[1] = 0, want[2] = m[2], want[3] = m[3];
        for (int k = 0; k < 4 && all; ++k) all = f * want[k] == e[k];
      }
      if (all) {
        gen = g, beta = b;
        return true;
      }
    }
  }
  return false;
}

// The entries of a [2, 2] / [rows, 2, 2] matrix (a [2] / [rows, 2] diagonal when diag) as 2x2
// blocks, or false when it has another shape.
bool read_2x2(const Tensor& t, bool diag, int64_t rows, std::vector<c128>& out, bool& per_row) {
  const int64_t core = diag ? 1 : 2, n = diag ? 2 : 4;
  if (t->dim() == core && t->numel() == n) per_row = false;
  else if (t->dim() == core + 1 && t->shape[0] == rows && t->numel() == n * rows) per_row = rows > 1;
  else return false;
  if (diag ? t->shape.back() != 2 : (t->shape[t->dim() - 1] != 2 || t->shape[t->dim() - 2] != 2)) return false;
  const int64_t blocks = per_row ? rows : 1;
  out.resize(size_t(4 * blocks));
  auto fill = [&](const auto* p) {
    for (int64_t r = 0; r < blocks; ++r) {
      c128* e = out.data() + 4 * r;
      if (diag) {
        e[0] = c128(p[2 * r]), e[1] = 0, e[2] = 0, e[3] = c128(p[2 * r + 1]);
      } else {
        for (int i = 0; i < 4; ++i) e[i] = c128(p[4 * r + i]);
      }
    }
  };
  // a plain complex matrix is read where it lies (a cast per op cost more than the small sweep's
  // arithmetic); any other form through one cast
  if (t->device == DEV_CPU && !t->conj && t->is_contiguous() && t->dtype == DType::Complex64) {
    fill(t->ptr<c64>());
  } else if (t->device == DEV_CPU && !t->conj && t->is_contiguous() && t->dtype == DType::Complex128) {
    fill(t->ptr<c128>());
  } else {
    Tensor c = contiguous(cast(t, DType::Complex128));
    fill(c->ptr<c128>());
  }
  return true;
}

// The row-by-row form of the ops, or false when one of them is not of that kind.
// `forward`: the ops as applied (U, or U^H for a dagger), not taken back.
// An op of a reused buffer (RowOpsScratch) as a new one, its blocks' memory kept.
inline void reset_row_op(RowOp& r) {
  r.q = 0, r.cmask = 0, r.u_per_row = r.d_per_row = false, r.column = -1, r.gen = kNone, r.gen_scale = 0;
  r.u.clear();
  r.d.clear();
  r.form = 0, r.flip = r.sign = r.fixed = r.head = 0, r.phase = c128(1, 0), r.dsign = 1;
  r.cs.clear();
  r.angles = 0, r.dj_per_row = r.folded = r.word = false;
  r.dj.clear();
  r.factor = 0, r.factor_dagger = false;
  r.factor_cs.clear();
}

// Whether a generator rotation's G is a Pauli word's: one head of each pair (or every amplitude, its
// own partner, for a diagonal word), with the phase of a word, w_j = phase (-1)^popcount(j & sign)
// for the partner of every amplitude j, heads and the others alike.
inline bool is_word(const RowOp& r) {
  if (r.flip == 0) return r.fixed == 0 && r.head == 0 && r.phase.imag() == 0 && std::abs(r.phase.real()) == 1;
  const bool one_head = __builtin_popcountll(uint64_t(r.fixed)) == 1 && (r.fixed & r.flip) && !(r.head & ~r.fixed);
  const bool unit = (std::abs(r.phase.real()) == 1 && r.phase.imag() == 0) ||
                    (std::abs(r.phase.imag()) == 1 && r.phase.real() == 0);
  const double flips = __builtin_parityll(uint64_t(r.flip & r.sign)) ? -1.0 : 1.0;
  return one_head && unit && std::conj(r.phase) == flips * r.phase;
}

// The row op of a generator rotation entry (AdjointOp::form 'g'), or false when it does not fit.
bool generator_row_op(const AdjointOp& op, int64_t rows, int64_t nq, DType dt, bool forward, RowOp& r) {
  const int64_t k = int64_t(op.wires.size()), n = int64_t(op.angles.size());
  if (op.angle_dtype != to_real(dt) || !op.controls.empty() || k < 1 || k > nq || (n != 1 && n != rows) ||
      op.columns.size() > 1)
    return false;
  // the local masks over the gate's wires (wires[q] at bit k-1-q) as bits of the row's index
  int64_t bits[4] = {op.gen_flip, op.gen_sign, op.gen_fixed, op.gen_head}, out[4] = {};
  int64_t seen = 0;
  for (int64_t q = 0; q < k; ++q) {
    const int64_t w = op.wires[size_t(q)];
    if (w < 0 || w >= nq) return false;
    const int64_t global = int64_t(1) << (nq - 1 - w), local = int64_t(1) << (k - 1 - q);
    if (seen & global) return false;
    seen |= global;
    for (int m = 0; m < 4; ++m)
      if (bits[m] & local) out[m] |= global;
  }
  r.form = 'g';
  r.flip = out[0], r.sign = out[1], r.fixed = out[2], r.head = out[3];
  r.phase = op.gen_phase;
  r.word = is_word(r);
  // the op applied is exp(-i sign rate t/2 G): back through it by c + i sign s G, forward by
  // c - i sign s G; the derivative by t is rate times that by the turn
  const double sign = op.rotation_dagger ? -1.0 : 1.0;
  r.dsign = sign * op.gen_rate;
  const double toward = forward ? -sign : sign;
  r.cs.resize(size_t(2 * n));
  for (int64_t b = 0; b < n; ++b) {
    const double t = op.gen_rate * op.angles[size_t(b)];
    r.cs[size_t(2 * b)] = std::cos(t / 2), r.cs[size_t(2 * b + 1)] = toward * std::sin(t / 2);
  }
  if (!forward && !op.columns.empty()) r.column = op.columns[0];
  return true;
}

// The 4x4 of a fixed gate on two wires (row-major, wires[0] its index's high bit) in m, or false when
// the op is of another kind (a derivative, a diagonal, a per-row matrix, a matrix of another dtype
// than the state's or on another device, which the gate kernels refuse or take).
bool read_4x4(const AdjointOp& op, DType dt, c128* m) {
  if (op.wires.size() != 2 || !op.derivs.empty() || op.diag || !op.matrix) return false;
  const Tensor& t = op.matrix;
  if (t->dtype != dt || t->device != DEV_CPU || t->numel() != 16 || t->dim() < 2 || t->dim() > 3 ||
      t->shape[t->dim() - 1] != 4 || t->shape[t->dim() - 2] != 4)
    return false;
  auto fill = [&](const auto* p) {
    for (int i = 0; i < 16; ++i) m[i] = c128(p[i]);
  };
  if (t->is_contiguous() && !t->conj && dt == DType::Complex64) {
    fill(t->ptr<c64>());
  } else if (t->is_contiguous() && !t->conj && dt == DType::Complex128) {
    fill(t->ptr<c128>());
  } else {
    Tensor c = contiguous(cast(t, DType::Complex128));
    fill(c->ptr<c128>());
  }
  return true;
}

// The row op of a fixed gate on two wires (under any controls) whose 4x4 m leaves two of the four
// basis states alone (SWAP and iSWAP, CSWAP once its control is peeled off): a fixed pair on the two
// it moves (form 'f'); else a dense two-wire op (form 'm'). The identity stays with the gate kernels:
// it moves nothing, and an op that the sweep never takes keeps a way to send the ops beside it down
// the gate-by-gate road. False for an op of another kind or on wires out of range or repeated.
bool two_wire_row_op(const AdjointOp& op, int64_t nq, DType dt, bool forward, RowOp& r) {
  c128 m[16];
  if (!read_4x4(op, dt, m)) return false;
  // local bit 1 is wires[0]'s, bit 0 wires[1]'s
  auto bit_of = [&](int64_t w) { return w >= 0 && w < nq ? int64_t(1) << (nq - 1 - w) : int64_t(0); };
  const int64_t hi = bit_of(op.wires[0]), lo = bit_of(op.wires[1]);
  if (!hi || !lo || hi == lo) return false;
  int64_t cmask = 0;
  for (int64_t c : op.controls) {
    const int64_t cb = bit_of(c);
    if (!cb || cb == hi || cb == lo || (cmask & cb)) return false;
    cmask |= cb;
  }
  // the basis states the matrix touches (a row or a column other than the identity's)
  int s[4], ns = 0;
  for (int i = 0; i < 4; ++i) {
    bool touched = false;
    for (int j = 0; j < 4; ++j)
      touched = touched || m[i * 4 + j] != c128(i == j ? 1.0 : 0.0) || m[j * 4 + i] != c128(i == j ? 1.0 : 0.0);
    if (touched) s[ns++] = i;
  }
  if (ns == 0) return false;
  r.fixed = hi | lo | cmask;
  if (ns > 2) {
    // every head (both wires' bits clear, the controls set) with its three partners through the 4x4,
    // indexed so that its high bit is the higher of the two bits of the row (wires in either order
    // take one loop): the entries of m with the two bits of their indices exchanged when wires[0]
    // has the lower bit
    r.form = 'm';
    r.head = cmask;
    r.flip = hi | lo;
    auto local = [&](int i) { return hi > lo ? i : ((i & 1) << 1) | (i >> 1); };
    c128 p[16];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) p[local(i) * 4 + local(j)] = m[i * 4 + j];
    // the states are taken back through U^H (through U for an op recorded as a dagger); the replay
    // applies U
    r.u.resize(16);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        r.u[size_t(i * 4 + j)] = op.dagger != forward ? p[i * 4 + j] : std::conj(p[j * 4 + i]);
    return true;
  }
  // a phase on one state is paired with a state it leaves alone
  if (ns == 1) s[1] = s[0] == 0 ? 1 : 0;
  const int a = std::min(s[0], s[1]), b = std::max(s[0], s[1]);
  auto global = [&](int local) { return (local & 2 ? hi : 0) | (local & 1 ? lo : 0); };
  r.form = 'f';
  r.head = global(a) | cmask;
  r.flip = global(a ^ b);
  const c128 blk[4] = {m[a * 4 + a], m[a * 4 + b], m[b * 4 + a], m[b * 4 + b]};
  // the states are taken back through U^H (through U for an op recorded as a dagger); the replay
  // applies U
  if (op.dagger != forward) r.u.assign(blk, blk + 4);
  else r.u.assign({std::conj(blk[0]), std::conj(blk[2]), std::conj(blk[1]), std::conj(blk[3])});
  return true;
}

// The row ops of a one-target gate of several angles (AdjointOp::form 'u'): the op itself, taking
// the states back (through it in the replay), with the derivatives of all its angles (its pass takes
// every angle's terms), and before it a folded op per other angle, which holds that angle's column.
// `out` has room for row_op_count(op, forward) ops; false when the entry does not fit.
bool angle_row_ops(const AdjointOp& op, int64_t rows, int64_t nq, DType dt, bool forward, RowOp* out) {
  const int64_t per = op.angles_per_row(), n = int64_t(op.angles.size()) / per;
  if (op.angle_dtype != to_real(dt) || !op.controls.empty() || op.wires.size() != 1 || (n != 1 && n != rows) ||
      int64_t(op.angles.size()) != n * per || (!op.columns.empty() && int64_t(op.columns.size()) != per))
    return false;
  const int64_t w = op.wires[0];
  if (w < 0 || w >= nq) return false;
  const int q = int(nq - 1 - w);
  std::vector<c128> blocks;
  angle_entry_blocks(op, blocks);
  const int64_t stride = 4 * (1 + per);
  const bool trained = !forward && !op.columns.empty();
  RowOp& main = out[trained ? per - 1 : 0];
  main.q = q;
  main.u_per_row = n > 1;
  main.u.resize(size_t(4 * n));
  for (int64_t b = 0; b < n; ++b) {
    const c128* a = blocks.data() + b * stride;
    c128* u = main.u.data() + 4 * b;
    if (forward) {
      std::copy(a, a + 4, u);
    } else {
      u[0] = std::conj(a[0]), u[1] = std::conj(a[2]), u[2] = std::conj(a[1]), u[3] = std::conj(a[3]);
    }
  }
  if (!trained) return true;
  main.column = op.columns[size_t(per - 1)];
  main.d_per_row = n > 1;
  main.d.resize(size_t(4 * n));
  for (int64_t b = 0; b < n; ++b) std::copy_n(blocks.data() + b * stride + 4 * per, 4, main.d.data() + 4 * b);
  // every angle's derivative for the one pass that takes all their terms
  main.angles = int(per);
  main.dj_per_row = n > 1;
  main.dj.resize(size_t(4 * per * n));
  for (int64_t b = 0; b < n; ++b) std::copy_n(blocks.data() + b * stride + 4, 4 * per, main.dj.data() + 4 * per * b);
  // the angles a and b of the U3(a, b, c) applied: (t, p), or (-t, -l) for the adjoint U3(-t, -l, -p)
  main.factor = op.angle_kind;
  main.factor_dagger = op.rotation_dagger;
  main.factor_cs.resize(size_t(4 * n));
  for (int64_t b = 0; b < n; ++b)
    u3_factor_angles(op.angle_kind, op.rotation_dagger, op.angles.data() + b * per, main.factor_cs.data() + 4 * b);
  for (int64_t j = 0; j + 1 < per; ++j) {
    RowOp& e = out[j];
    e.q = q;
    e.folded = true;
    e.column = op.columns[size_t(j)];
    e.u.assign({c128(1), c128(0), c128(0), c128(1)});
    e.d.assign(4, c128(0));
  }
  return true;
}

// The row ops an entry takes: an op of several angles one per differentiated angle, any other one.
inline size_t row_op_count(const AdjointOp& op, bool forward) {
  return op.form == 'u' && !forward && !op.columns.empty() ? size_t(op.angles_per_row()) : 1;
}

bool row_ops_of(const std::vector<AdjointOp>& ops, int64_t rows, int64_t nq, DType dt, std::vector<RowOp>& out,
                bool forward = false) {
  size_t count = 0;
  for (const AdjointOp& op : ops) count += row_op_count(op, forward);
  out.resize(count);
  // the blocks read from each op and the op as applied, in buffers kept across the ops (a small
  // sweep's setup is mostly allocation otherwise)
  std::vector<c128> m, dm, a;
  size_t at = 0;
  for (size_t k = 0; k < ops.size(); ++k) {
    const AdjointOp& op = ops[k];
    RowOp& r = out[at];
    const size_t taken = row_op_count(op, forward);
    for (size_t e = 0; e < taken; ++e) reset_row_op(out[at + e]);
    at += taken;
    if (op.form == 'g') {
      if (!generator_row_op(op, rows, nq, dt, forward, r)) return false;
      continue;
    }
    if (op.form == 'u') {
      if (!angle_row_ops(op, rows, nq, dt, forward, &r)) return false;
      continue;
    }
    if (op.form) return false;
    if (!op.rotation && op.wires.size() == 2) {
      if (!two_wire_row_op(op, nq, dt, forward, r)) return false;
      continue;
    }
    // a matrix of another dtype than the state's is left to the gate kernels, which refuse it; so is
    // a rotation kept by angles of another precision
    if (op.rotation) {
      if (op.wires.size() != 1 || op.angle_dtype != to_real(dt)) return false;
    } else {
      if (op.wires.size() != 1 || op.derivs.size() > 1 || !op.matrix || op.matrix->dtype != dt) return false;
      if (op.matrix->device != DEV_CPU) return false;
    }
    auto bit_of = [&](int64_t w) { return w >= 0 && w < nq ? int64_t(1) << (nq - 1 - w) : int64_t(0); };
    const int64_t tb = bit_of(op.wires[0]);
    if (!tb) return false;
    r.q = __builtin_ctzll(uint64_t(tb));
    for (int64_t c : op.controls) {
      const int64_t cb = bit_of(c);
      if (!cb || cb == tb || (r.cmask & cb)) return false;
      r.cmask |= cb;
    }
    if (op.rotation) {
      // the blocks of its rotation_sweep_operator tensors: one, or one per row of the state
      const int64_t n = int64_t(op.angles.size());
      if (n != 1 && n != rows) return false;
      // the derivative's blocks only for the sweep of a differentiated rotation
      rotation_sweep_blocks(op.angles, op.angle_dtype, op.rotation, op.rotation_dagger, m, dm,
                            !forward && !op.columns.empty());
      r.u_per_row = n > 1;
    } else if (!read_2x2(op.matrix, op.diag, rows, m, r.u_per_row)) {
      return false;
    }
    // the states are taken back through U^H (through U for an op recorded as a dagger)
    r.u.resize(m.size());
    for (size_t b = 0; b < m.size(); b += 4) {
      if (op.dagger != forward) {
        for (int i = 0; i < 4; ++i) r.u[b + i] = m[b + i];
      } else {
        r.u[b] = std::conj(m[b]), r.u[b + 1] = std::conj(m[b + 2]);
        r.u[b + 2] = std::conj(m[b + 1]), r.u[b + 3] = std::conj(m[b + 3]);
      }
    }
    const bool has_deriv = op.rotation ? !op.columns.empty() : !op.derivs.empty();
    if (has_deriv && !forward) {
      if (op.rotation) {
        if (!op.controls.empty()) return false;
        r.d.assign(dm.begin(), dm.end());
        r.d_per_row = r.u_per_row;
      } else {
        if (!op.controls.empty() || !is_complex(op.derivs[0]->dtype) || op.derivs[0]->device != DEV_CPU) return false;
        if (!read_2x2(op.derivs[0], false, rows, r.d, r.d_per_row)) return false;
      }
      r.column = op.columns[0];
      // the op as applied: the adjoint of r.u
      a.resize(r.u.size());
      for (size_t b = 0; b < a.size(); b += 4) {
        a[b] = std::conj(r.u[b]), a[b + 1] = std::conj(r.u[b + 2]);
        a[b + 2] = std::conj(r.u[b + 1]), a[b + 3] = std::conj(r.u[b + 3]);
      }
      const int64_t blocks = std::max(a.size(), r.d.size()) / 4;
      double beta = 0;
      if (generator_form(a.data(), r.u_per_row, r.d.data(), r.d_per_row, blocks, r.gen, beta)) r.gen_scale = -beta;
    }
  }
  return true;
}

// The row ops of one sweep or replay, in a buffer of the calling thread kept from its last call (the
// vector and each op's blocks keep their memory), so that a small call's setup allocates nothing once
// the thread made one like it. A call made while another holds the buffer on the same thread gets a
// buffer of its own; a buffer that grew past kKeptEntries blocks' entries or kKeptOps ops is let go
// of at the end of its call, so a large call does not keep its memory for the life of the thread.
class RowOpsScratch {
 public:
  RowOpsScratch() {
    Kept& k = kept();
    if (!k.busy) k.busy = true, ops_ = &k.ops;
  }
  ~RowOpsScratch() {
    if (ops_ == &own_) return;
    Kept& k = kept();
    size_t entries = 0;
    for (const RowOp& r : k.ops) entries += r.u.capacity() + r.d.capacity();
    if (entries > kKeptEntries || k.ops.capacity() > kKeptOps) std::vector<RowOp>().swap(k.ops);
    k.busy = false;
  }
  RowOpsScratch(const RowOpsScratch&) = delete;
  RowOpsScratch& operator=(const RowOpsScratch&) = delete;
  std::vector<RowOp>& ops() { return *ops_; }

 private:
  static constexpr size_t kKeptEntries = size_t(1) << 15, kKeptOps = 4096;
  struct Kept {
    std::vector<RowOp> ops;
    bool busy = false;
  };
  static Kept& kept() {
    thread_local Kept k;
    return k;
  }
  std::vector<RowOp> own_;
  std::vector<RowOp>* ops_ = &own_;
};

// ---- the fused sweep in fixed pieces --------------------------------------------------------------
// Every row is cut into pieces of 2^lg amplitudes, lg counted from the row's size alone, and every op
// goes through a row piece by piece: an op whose target bit lies below lg acts within each piece (a
// "near" op: piece c holds amplitudes [c 2^lg, (c + 1) 2^lg)); an op on a higher bit pairs half a
// piece with the half 2^q away (a "far" op: piece c holds the pairs whose index, bit q taken out, lies
// in [c 2^(lg-1), (c + 1) 2^(lg-1))). The derivative term of an op is summed per piece, and the pieces'
// sums are added in piece order, so the result depends on the row's size alone, never on which thread
// swept which piece.
//
// The pieces of a row go to the threads in slices: a slice is the amplitudes whose bits at p chosen
// positions (all at or above lg) have given values, so every near op and every far op on another bit
// keeps each piece inside one slice. A run of ops that targets none of the chosen bits (a phase) is
// one parallel region, each member taking its (row, slice) items through every op of the run, with no
// member touching another's amplitudes; an op on a chosen bit ends the phase, and the next phase
// chooses the p bits whose next use comes last. Rows beyond the team go to the threads whole (p = 0:
// one phase, every row through every op while its ket and bras stay in cache).

// Rows of up to this many amplitudes stay in a core's cache through a whole op.
constexpr int64_t kWholeRowAmps = int64_t(1) << 14;

// The piece size of rows of 2^nq amplitudes: rows of up to 2^8 amplitudes are one piece, rows of 2^9
// to 2^14 are cut into pieces of 2^8 (a call per piece and op costs some tens of nanoseconds, a piece
// of 2^8 some hundreds), larger rows into 64 pieces of up to 2^13 amplitudes (a piece of the ket and
// a bra in complex128 stays in a core's cache), so that slices can be cut from 6 bits or more.
inline int piece_bits(int nq) {
  constexpr int kMin = 8, kMax = 13;
  return nq <= kMin ? nq : std::min(kMax, std::max(kMin, nq - 6));
}

// Calls f(i) for every subset i of the bits of `free`, in increasing order.
template <class F>
inline void for_subsets(int64_t free, F&& f) {
  int64_t i = 0;
  while (true) {
    f(i);
    if (i == free) break;
    i = ((i | ~free) + 1) & free;
  }
}

// A run of ops (positions [begin, end) of the order they are applied in) and the bits its slices fix.
struct Phase {
  size_t begin = 0, end = 0;
  std::vector<int> bits;  // ascending
};

// The phases of ops applied in `order` under slices of p bits among [lg, nq): each phase fixes the p
// candidate bits used last from its first op on (a higher bit first among equals), and lasts until
// an op targets one of them. p = 0: one phase.
std::vector<Phase> plan_phases(const std::vector<RowOp>& ops, const std::vector<size_t>& order, int lg, int nq, int p) {
  std::vector<Phase> out;
  if (p <= 0 || order.empty()) {
    out.push_back(Phase{0, order.size(), {}});
    return out;
  }
  const size_t n = order.size();
  const int cand = nq - lg;
  // next[at * cand + b]: the first position from `at` on whose op targets candidate bit lg + b (n: none)
  std::vector<size_t> next(size_t(n + 1) * size_t(cand), n);
  for (size_t at = n; at-- > 0;) {
    std::copy_n(next.begin() + int64_t((at + 1) * size_t(cand)), cand, next.begin() + int64_t(at * size_t(cand)));
    const int64_t moved = ops[order[at]].moved();
    for (int b = 0; b < cand; ++b)
      if ((moved >> (lg + b)) & 1) next[at * size_t(cand) + size_t(b)] = at;
  }
  size_t i = 0;
  std::vector<std::pair<size_t, int>> uses(static_cast<size_t>(cand));  // (next use from i, bit) of every candidate
  while (i < n) {
    for (int b = 0; b < cand; ++b) uses[size_t(b)] = {next[i * size_t(cand) + size_t(b)], lg + b};
    std::sort(uses.begin(), uses.end(),
              [](auto& x, auto& y) { return x.first != y.first ? x.first > y.first : x.second > y.second; });
    Phase ph;
    ph.begin = i;
    size_t end = n;
    for (int k = 0; k < p; ++k) {
      ph.bits.push_back(uses[size_t(k)].second);
      end = std::min(end, uses[size_t(k)].first);
    }
    std::sort(ph.bits.begin(), ph.bits.end());
    ph.end = std::max(end, i + 1);
    i = ph.end;
    out.push_back(std::move(ph));
  }
  return out;
}

// ---- runs of swaps as one gather -----------------------------------------------------------------
// Consecutive ops that only move amplitudes (X under a control or none, not differentiated: a CNOT ring)
// go through a row taken whole in one gather per state instead of one pass per op: the source of
// every amplitude after the run, the same for every row, is found once per sweep. The amplitudes
// are moved, never combined, so the states are those of the ops one by one to the bit.
constexpr size_t kSwapRunOps = 3;  // ops in a run, at least (one or two: a pass each touches less)

struct SwapRuns {
  std::vector<int64_t> end;                 // per position of the order: where its run ends (0: no run)
  std::vector<std::vector<int32_t>> src;    // per position that starts a run: the run's sources
  const int32_t* at(size_t k, size_t& stop) const {
    if (end.empty() || end[k] == 0) return nullptr;
    stop = size_t(end[k]);
    return src[k].data();
  }
};

// An op that only moves amplitudes: U = X (U^H too) in every row, under one control at most (a map
// of the amplitude index that is affine over the bits: a run's sources are found from its columns), no
// derivative.
inline bool moves_only(const RowOp& op) {
  return !op.form && op.column < 0 && !op.u_per_row && op.u.size() == 4 && op.u[0] == c128(0) && op.u[1] == c128(1) &&
         op.u[2] == c128(1) && op.u[3] == c128(0) && (op.cmask & (op.cmask - 1)) == 0;
}

// The runs of ops of `order` that move amplitudes only, in rows of dim amplitudes: after the ops at
// positions [b, e), amplitude i holds what amplitude src[i] held before them (each op exchanges i and
// i ^ 2^q where its control is set, so the source of i is i taken through the ops from the last back:
// an affine map, src[i] = src[0] ^ the columns of the bits of i). An op that could share a pass with
// a neighbour (the same target and controls) is left out, so the other ops pair into passes as they
// do without runs (a folded pair's bits depend on its pairing).
inline SwapRuns swap_runs(const std::vector<RowOp>& ops, const std::vector<size_t>& order, int64_t dim) {
  SwapRuns out;
  auto may_pair = [&](size_t x, size_t y) {
    return !ops[order[x]].form && !ops[order[y]].form && ops[order[x]].q == ops[order[y]].q &&
           ops[order[x]].cmask == ops[order[y]].cmask;
  };
  auto fits = [&](size_t k) {
    return moves_only(ops[order[k]]) && !(k > 0 && may_pair(k - 1, k)) && !(k + 1 < order.size() && may_pair(k, k + 1));
  };
  for (size_t b = 0; b < order.size();) {
    size_t e = b;
    while (e < order.size() && fits(e)) ++e;
    if (e - b >= kSwapRunOps) {
      if (out.end.empty()) out.end.assign(order.size(), 0), out.src.resize(order.size());
      out.end[b] = int64_t(e);
      auto source = [&](int64_t j) {
        for (size_t k = e; k-- > b;) {
          const RowOp& op = ops[order[k]];
          if ((j & op.cmask) == op.cmask) j ^= int64_t(1) << op.q;
        }
        return j;
      };
      const int64_t base = source(0);
      std::vector<int64_t> column;
      for (int64_t bit = 1; bit < dim; bit <<= 1) column.push_back(source(bit) ^ base);
      std::vector<int32_t>& src = out.src[b];
      src.resize(size_t(dim));
      src[0] = int32_t(base);
      for (int64_t i = 1; i < dim; ++i)  // i's lowest set bit added to the source of i without it
        src[size_t(i)] = src[size_t(i & (i - 1))] ^ int32_t(column[size_t(__builtin_ctzll(uint64_t(i)))]);
    }
    b = std::max(e, b + 1);
  }
  return out;
}

// A row of n amplitudes through a run: s[i] = s[src[i]] for every i, by a copy of the calling
// thread's (kept from its last call, so a sweep allocates it once per thread).
template <class T>
void gather_row(T* s, const int32_t* src, int64_t n) {
  thread_local std::vector<T> scratch;
  if (int64_t(scratch.size()) < n) scratch.resize(size_t(n));
  T* t = scratch.data();
  // each amplitude moved as one block of bytes (a complex assignment moves its parts one by one)
  for (int64_t i = 0; i < n; ++i) std::memcpy(static_cast<void*>(t + i), s + src[i], sizeof(T));
  std::memcpy(static_cast<void*>(s), t, size_t(n) * sizeof(T));
}

// The states of the fused sweep: the ket (null in the replay, which takes its state through the ops
// as a bra), the bras, their rows of dim amplitudes, and the sums of the derivative terms of every
// differentiated op, row, bra and piece.
template <class T>
struct FusedStates {
  T* ket;
  std::vector<T*> bras;
  int64_t rows, dim;
  int nq, lg;
  std::vector<int64_t> slot;  // per op: its place among the differentiated ops, -1 for the others
  std::vector<double> part;   // [slot][row][bra][piece]
  SwapRuns swaps;             // runs of swaps taken as one gather (rows taken whole only)
  int64_t pieces() const { return dim >> lg; }
  double* parts_of(size_t k, int64_t r) {
    const int64_t terms = int64_t(bras.size());
    return slot[k] < 0 ? nullptr : part.data() + ((slot[k] * rows + r) * terms) * pieces();
  }
};

// An op as it acts on one row: its matrices in the state's precision, their forms, and where the
// derivative terms of its pieces go (null when it is not differentiated).
// A derivative of a generator form goes by that form when the ket is taken back in the same pass (the
// first bra), the op's form is the rotation's own and its target bit in the pieces lies at or above
// the width of the narrowest vectors (whole pairs per vector); its terms are then scaled by `scale`.
template <class T>
struct OpOnRow {
  T u[4], d[4] = {};
  int fu, fd = kNone;
  int fg = kNone;  // the generator form, or kNone
  double scale = 1;
  double* part;
  double* angle_part[3] = {};  // an op of several angles: where angle j's terms go
  OpOnRow(FusedStates<T>& st, const RowOp& op, size_t k, int64_t r) : part(st.parts_of(k, r)) {
    for (int j = 0; j < op.angles; ++j) angle_part[j] = st.parts_of(k + size_t(j + 1 - op.angles), r);
    const c128* ue = op.u.data() + (op.u_per_row ? 4 * r : 0);
    for (int i = 0; i < 4; ++i) u[i] = T(ue[i]);
    fu = form_of_2x2(u);
    if (op.column >= 0) {
      const c128* de = op.d.data() + (op.d_per_row ? 4 * r : 0);
      for (int i = 0; i < 4; ++i) d[i] = T(de[i]);
      fd = form_of_2x2(d);
      if (fd == kSwap) fd = kGeneral;  // a derivative of that form is taken whole
      const int sub_q = op.q < st.lg ? op.q : st.lg - 1;
      if (op.gen != kNone && st.ket && gen_form_fits(fu, op.gen) &&
          (int64_t(1) << sub_q) >= lanes::Half<typename T::value_type>::kAmps)
        fg = op.gen, scale = op.gen_scale;
    }
  }
  // the derivative's form for bra j, and the factor of its terms
  int deriv_form(size_t j) const { return j == 0 && fg != kNone ? fg : fd; }
  double factor(size_t j) const { return j == 0 && fg != kNone ? scale : 1.0; }
};

// Where the piece of an op at amplitude `base` of a row lies (a near op's piece, or the lower half of
// a far op's): its place c among the row's pieces, and the op's target bit and controls within it.
struct PieceAt {
  int64_t c, low;
  int sub_q;
};
inline PieceAt piece_at(int lg, const RowOp& op, int64_t base) {
  const int64_t tb = int64_t(1) << op.q;
  const bool near = op.q < lg;
  const int64_t c = near ? base >> lg : (((base >> (op.q + 1)) << op.q) | (base & (tb - 1))) >> (lg - 1);
  return {c, op.cmask & ((int64_t(1) << (near ? lg : lg - 1)) - 1), near ? op.q : lg - 1};
}

// Every angle's terms of piece c of row r and bra j from the piece's eight sums s.
template <class T>
inline void angle_terms(const FusedStates<T>& st, const RowOp& op, const OpOnRow<T>& a, int64_t r, size_t j, int64_t c,
                        const double* s) {
  const c128* dj = op.dj.data() + (op.dj_per_row ? 4 * op.angles * r : 0);
  for (int e = 0; e < op.angles; ++e) a.angle_part[e][int64_t(j) * st.pieces() + c] = angle_term(dj + 4 * e, s);
}

// Whether the first bra of an op of several angles takes its terms by the gate's factors: a U2 or U3
// whose target bit in the pieces (its own, or a far op's lg - 1) holds the pairs of the factor pass's
// narrowest vectors, so that the whole row and its pieces alone take the same road.
template <class T>
inline bool factor_fits(const FusedStates<T>& st, const RowOp& op) {
  constexpr int64_t W = kFactorAmps<typename T::value_type>;
  return op.factor && st.ket && (int64_t(1) << std::min(op.q, st.lg - 1)) >= W;
}

// The same from the factor sums s of the first bra's piece c.
template <class T>
inline void factor_angle_terms(const FusedStates<T>& st, const RowOp& op, const OpOnRow<T>& a, int64_t r, int64_t c,
                               const double* s) {
  const double* cs = op.factor_cs.data() + (op.dj_per_row ? 4 * r : 0);
  double t[3];
  factor_terms(op.factor, op.factor_dagger, cs, s, t);
  for (int e = 0; e < op.angles; ++e) a.angle_part[e][c] = t[e];
}

// An op of several angles on the piece of row r at `base`: the ket back with the first bra.
template <class T>
void angle_piece(FusedStates<T>& st, const RowOp& op, const OpOnRow<T>& a, int64_t r, int64_t base) {
  const PieceAt at = piece_at(st.lg, op, base);
  T* ket = st.ket + r * st.dim + base;
  const bool by_factors = factor_fits(st, op);
  for (size_t j = 0; j < st.bras.size(); ++j) {
    if (j == 0 && by_factors) {
      double s[kFactorSums];
      factor_sums_clone(op.angles == 3, ket, st.bras[0] + r * st.dim + base, int64_t(1) << st.lg, at.sub_q,
                        int64_t(1) << op.q, a.u, 0, s);
      factor_angle_terms(st, op, a, r, at.c, s);
      continue;
    }
    double s[kAngleSums];
    angle_sums_row(j == 0, ket, st.bras[j] + r * st.dim + base, int64_t(1) << st.lg, at.sub_q, int64_t(1) << op.q, a.u,
                   0, s);
    angle_terms(st, op, a, r, j, at.c, s);
  }
}

// An op on the piece of row r that starts at amplitude `base`, for the ket and every bra.
template <class T>
TV_SEG_INLINE void fused_piece(FusedStates<T>& st, const RowOp& op, const OpOnRow<T>& a, int64_t r, int64_t base) {
  if (op.folded) return;  // its terms come with the op after it
  if (op.angles) return angle_piece(st, op, a, r, base);
  const PieceAt at = piece_at(st.lg, op, base);
  const int64_t tb = int64_t(1) << op.q, pieces = st.pieces();
  T* ket = st.ket ? st.ket + r * st.dim + base : nullptr;
  for (size_t j = 0; j < st.bras.size(); ++j) {
    T* bra = st.bras[j] + r * st.dim + base;
    const double s = fused_row(ket && j == 0, a.fu, a.deriv_form(j), ket ? ket : bra, bra, int64_t(1) << st.lg,
                               at.sub_q, at.low, tb, a.u, a.d, nullptr);
    if (a.part) a.part[int64_t(j) * pieces + at.c] = a.factor(j) * s;
  }
}

// Whether ops x and y (x first) go through a row in one pass: one target bit, of whole pairs in the
// half-width vectors of the pieces at least, the same controls, and one bra (a second bra would need
// the ket between the ops).
template <class T>
bool groupable(const FusedStates<T>& st, const RowOp& x, const RowOp& y) {
  const int sub_q = x.q < st.lg ? x.q : st.lg - 1;
  return !x.form && !y.form && !x.angles && !y.angles && !x.folded && !y.folded && x.q == y.q && x.cmask == y.cmask &&
         st.bras.size() == 1 && (int64_t(1) << sub_q) >= lanes::Half<typename T::value_type>::kAmps;
}

// A group of groupable ops (ops[0] first) on the piece of row r at `base`.
template <class T>
TV_SEG_INLINE void group_piece(FusedStates<T>& st, const RowOp& op, const OpOnRow<T>* const* a, int64_t r,
                               int64_t base) {
  const PieceAt at = piece_at(st.lg, op, base);
  GroupOp<T> g[kGroupOps];
  for (int o = 0; o < kGroupOps; ++o) g[o] = {a[o]->u, a[o]->d, a[o]->fu, a[o]->deriv_form(0)};
  T* bra = st.bras[0] + r * st.dim + base;
  double sums[kGroupOps];
  group_row(st.ket != nullptr, st.ket ? st.ket + r * st.dim + base : bra, bra, int64_t(1) << st.lg, at.sub_q, at.low,
            int64_t(1) << op.q, g, sums, nullptr);
  for (int o = 0; o < kGroupOps; ++o)
    if (a[o]->part) a[o]->part[at.c] = a[o]->factor(0) * sums[o];
}

// The derivative terms of an op's pieces as the sweep in pieces stores them: its raw sums times its
// factor (parts null: not differentiated).
inline void scale_parts(double* parts, int64_t pieces, double factor) {
  if (parts)
    for (int64_t c = 0; c < pieces; ++c) parts[c] = factor * parts[c];
}

// ---- generator rotations in the sweep --------------------------------------------------------------
// A generator rotation (RowOp::form 'g') goes through a row piece by piece: the pairs whose head lies
// in the piece (the partner may lie in another piece of the same slice), the ket and each bra in
// index order, the derivative terms of the piece summed run by run in that order. Runs are the
// consecutive heads below the lowest bit the op reads, with one partner offset and one sign.

// One head h (partner at h + off) of a state x: x -> c x + i s G x, and with Terms the head's share
// of Im(conj(x) G k) for the ket k, added to acc; with Ket the ket then taken the same way too.
template <bool Terms, bool Diag, bool Ket, class R>
TV_SEG_INLINE void generator_step(R* x, R* k, int64_t h, int64_t off, R c, R s, R er, R ei, double& acc) {
  // y -> c y + i s (G y) for the pair (or the one amplitude) at h of the state y
  auto take = [&](R* y) __attribute__((always_inline)) {
    R* yh = y + 2 * h;
    if constexpr (Diag) {
      const R br = yh[0], bi = yh[1];
      const R gr = er * br - ei * bi, gi = er * bi + ei * br;
      yh[0] = c * br - s * gi, yh[1] = c * bi + s * gr;
    } else {
      R* yp = y + 2 * (h + off);
      const R bhr = yh[0], bhi = yh[1], bpr = yp[0], bpi = yp[1];
      const R ghr = er * bpr + ei * bpi, ghi = er * bpi - ei * bpr;
      const R gpr = er * bhr - ei * bhi, gpi = er * bhi + ei * bhr;
      yh[0] = c * bhr - s * ghi, yh[1] = c * bhi + s * ghr;
      yp[0] = c * bpr - s * gpi, yp[1] = c * bpi + s * gpr;
    }
  };
  if constexpr (Terms) {
    const R* xh = x + 2 * h;
    if constexpr (Diag) {
      const R kr = k[2 * h], ki = k[2 * h + 1];
      const R zr = er * kr - ei * ki, zi = er * ki + ei * kr;
      acc += double(xh[0] * zi - xh[1] * zr);
    } else {
      // (G k)_h = conj(e) k_p, (G k)_p = e k_h
      const R* xp = x + 2 * (h + off);
      const R khr = k[2 * h], khi = k[2 * h + 1], kpr = k[2 * (h + off)], kpi = k[2 * (h + off) + 1];
      const R zhr = er * kpr + ei * kpi, zhi = er * kpi - ei * kpr;
      const R zpr = er * khr - ei * khi, zpi = er * khi + ei * khr;
      acc += double(xh[0] * zhi - xh[1] * zhr) + double(xp[0] * zpi - xp[1] * zpr);
    }
  }
  take(x);
  if constexpr (Ket) take(k);
}

// One run of n heads at h (partners at h + off, one sign e), in index order: whole vectors of lanes
// (sums of up to 16 vectors in the state's precision, then added in double), the rest by
// generator_step; the sum of the run's terms.
template <bool Terms, bool Diag, bool Ket, class R>
TV_SEG_INLINE double generator_run(R* x, R* k, int64_t h, int64_t off, int64_t n, R c, R s, R er, R ei) {
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  double total = 0;
  const int64_t whole = n / W * W;
  if (whole) {
    // z -> m z for m = mr + i mi: mr z + alt(mi) swap(z). A diagonal: x -> (c + i s e) x; a pair:
    // x_h -> c x_h + (i s conj(e)) x_p, x_p -> c x_p + (i s e) x_h
    const V cv = V{} + c, ar = V{} + (Diag ? c - s * ei : s * ei), ai = L::alt(s * er);
    const V br = V{} + (-s * ei), bi = L::alt(s * er);
    const V erv = V{} + er, eip = L::alt(ei), eim = L::alt(-ei);
    auto take = [&](R* y, int64_t t) __attribute__((always_inline)) {
      R* ph = y + 2 * (h + t);
      V yh;
      std::memcpy(&yh, ph, sizeof(V));
      if constexpr (Diag) {
        const V z = ar * yh + ai * L::swap(yh);
        std::memcpy(ph, &z, sizeof(V));
      } else {
        R* pp = y + 2 * (h + off + t);
        V yp;
        std::memcpy(&yp, pp, sizeof(V));
        const V zh = cv * yh + (ar * yp + ai * L::swap(yp));
        const V zp = cv * yp + (br * yh + bi * L::swap(yh));
        std::memcpy(ph, &zh, sizeof(V));
        std::memcpy(pp, &zp, sizeof(V));
      }
    };
    V acc{};
    int count = 0;
    for (int64_t t = 0; t < whole; t += W) {
      if constexpr (Terms) {
        V xh, kh;
        std::memcpy(&xh, x + 2 * (h + t), sizeof(V));
        std::memcpy(&kh, k + 2 * (h + t), sizeof(V));
        if constexpr (Diag) {
          const V z = erv * kh + eip * L::swap(kh);  // e k
          acc += xh * L::swap(z);                    // (x.re z.im, x.im z.re)
        } else {
          V xp, kp;
          std::memcpy(&xp, x + 2 * (h + off + t), sizeof(V));
          std::memcpy(&kp, k + 2 * (h + off + t), sizeof(V));
          const V zh = erv * kp + eim * L::swap(kp), zp = erv * kh + eip * L::swap(kh);  // conj(e) k_p, e k_h
          acc += xh * L::swap(zh) + xp * L::swap(zp);
        }
        if (++count == 16) {
          total += lanes::total(acc, true);  // Im(conj(x) z): the real lanes less the imaginary ones
          acc = V{}, count = 0;
        }
      }
      take(x, t);
      if constexpr (Ket) take(k, t);
    }
    if constexpr (Terms) total += lanes::total(acc, true);
  }
  double rest = 0;
  for (int64_t t = whole; t < n; ++t) generator_step<Terms, Diag, Ket, R>(x, k, h + t, off, c, s, er, ei, rest);
  return total + rest;
}

// The runs of heads of the piece of 2^lg amplitudes at `base`: fn(h, n, e) for each, in index order.
template <class F>
TV_SEG_INLINE void for_generator_runs(const RowOp& op, int64_t base, int lg, F&& fn) {
  const int64_t len = int64_t(1) << lg, bits = op.fixed | op.sign | op.flip;
  const int64_t n = bits ? std::min<int64_t>(bits & -bits, len) : len;
  for (int64_t h = base; h < base + len; h += n)
    if ((h & op.fixed) == op.head) fn(h, n, __builtin_parityll(uint64_t(h & op.sign)) ? -op.phase : op.phase);
}

// Runs shorter than this go by blocks of that many amplitudes instead (generator_blocks).
constexpr int64_t kGenBlock = 8;

// The heads of the piece of `len` amplitudes at `base` by blocks of kGenBlock: the low bits' heads,
// partners and signs read from a table made once, the high bits' once per block; each head as a run
// of one, in index order.
template <bool Terms, bool Diag, bool Ket, class R>
TV_SEG_INLINE double generator_blocks(const RowOp& op, R* x, R* k, int64_t base, int64_t len, R c, R s) {
  const int64_t blk = std::min(kGenBlock, len), lm = blk - 1;
  int64_t partner[kGenBlock] = {};
  bool odd_low[kGenBlock] = {}, head[kGenBlock] = {};
  for (int64_t t = 0; t < blk; ++t) {
    head[t] = (t & op.fixed & lm) == (op.head & lm);
    partner[t] = t ^ (op.flip & lm);
    odd_low[t] = __builtin_parityll(uint64_t(t & op.sign & lm));
  }
  const int64_t fh = op.fixed & ~lm, hh = op.head & ~lm, flh = op.flip & ~lm, sh = op.sign & ~lm;
  const R pr = R(op.phase.real()), pi = R(op.phase.imag());
  double acc = 0;
  for (int64_t b0 = base; b0 < base + len; b0 += blk) {
    if ((b0 & fh) != hh) continue;
    const int64_t off = (b0 ^ flh) - b0;
    const bool odd = __builtin_parityll(uint64_t(b0 & sh));
    for (int64_t t = 0; t < blk; ++t) {
      if (!head[t]) continue;
      const R sg = odd != odd_low[t] ? R(-1) : R(1);
      generator_step<Terms, Diag, Ket, R>(x, k, b0 + t, off + partner[t] - t, c, s, sg * pr, sg * pi, acc);
    }
  }
  return acc;
}

// A state x of a row through a generator rotation on the piece of 2^lg amplitudes at `base`: with
// `terms` the sum of its terms with the ket k, with `ket` the ket taken through it in the same pass
// (after the terms); compiled once per instruction-set level.
template <bool Terms, bool Diag, bool Ket, class R>
struct GeneratorPass {
  static TV_SEG_INLINE double run(const RowOp* at, R* x, R* k, bool blocks, int64_t base, int lg, R c, R s) {
    const RowOp& op = *at;
    if (blocks) return generator_blocks<Terms, Diag, Ket, R>(op, x, k, base, int64_t(1) << lg, c, s);
    double sum = 0;
    for_generator_runs(op, base, lg, [&](int64_t h, int64_t n, c128 e) __attribute__((always_inline)) {
      sum += generator_run<Terms, Diag, Ket, R>(x, k, h, (h ^ op.flip) - h, n, c, s, R(e.real()), R(e.imag()));
    });
    return sum;
  }
};
// A Pauli word (RowOp::word: every amplitude in a pair, (G x)_i = w_(i^flip) x_(i^flip) with
// w_j = phase (-1)^popcount(j & sign)) whose bits reach below the runs of whole vectors, by vectors of
// lanes: the pairs in units of one vector (a flip within it, or none: a diagonal word) or of a vector
// and its partner vector 2^T away (T the top bit of the flip above a vector's width, clear in the
// unit's first vector, so every pair lies in the unit of that vector's piece); the partner's lanes
// exchanged within the vector, the signs of the low bits in fixed lanes and those of the high bits one
// per vector. The terms summed over up to 16 units in the state's precision, then in double.
template <bool Terms, bool Pair, bool Two, bool Ket, class R>
struct WordPass {
  static TV_SEG_INLINE double run(const RowOp* at, R* x, R* k, int64_t base, int lg, R c, R s) {
    using L = lanes::Lanes<R>;
    using V = typename L::V;
    constexpr int W = L::kAmps;
    const RowOp& op = *at;
    const int64_t fl = op.flip & (W - 1), fh = op.flip & ~int64_t(W - 1), shi = op.sign & ~int64_t(W - 1);
    const int64_t top = fh ? int64_t(1) << (63 - __builtin_clzll(uint64_t(fh))) : 0;
    // per lane t: w = phase (-1)^popcount((t ^ fl) & sign), the partner's coefficient; m = i s w
    V wr, wi, mr, mi;
    for (int t = 0; t < W; ++t) {
      const c128 w = op.phase * (__builtin_parityll(uint64_t((t ^ fl) & op.sign & (W - 1))) ? -1.0 : 1.0);
      const R re = R(w.real()), im = R(w.imag());
      wr[2 * t] = wr[2 * t + 1] = re, wi[2 * t] = -im, wi[2 * t + 1] = im;
      mr[2 * t] = mr[2 * t + 1] = -s * im, mi[2 * t] = -(s * re), mi[2 * t + 1] = s * re;
    }
    const V cv = V{} + c;
    auto partner = [&](V v) __attribute__((always_inline)) {
      if constexpr (Pair) {
        if (fl & 1) v = partner_lanes<R, L>(v, 0);
        if constexpr (W > 2)
          if (fl & 2) v = partner_lanes<R, L>(v, 1);
      }
      return v;
    };
    // y = c y + sg (m P), P the partner's lanes
    auto take = [&](V y, V p, V sg) __attribute__((always_inline)) {
      const V q = partner(p);
      return cv * y + sg * (mr * q + mi * L::swap(q));
    };
    // the lanes of Im(conj(y) sg (w P))
    auto term = [&](V y, V p, V sg) __attribute__((always_inline)) {
      const V q = partner(p);
      const V z = wr * q + wi * L::swap(q);
      return sg * (y * L::swap(z));
    };
    auto load = [](const R* p) __attribute__((always_inline)) {
      V v;
      std::memcpy(&v, p, sizeof(V));
      return v;
    };
    auto store = [](R* p, V v) __attribute__((always_inline)) { std::memcpy(p, &v, sizeof(V)); };
    const V one = V{} + R(1), minus = V{} - R(1);
    V acc{};
    int count = 0;
    double total = 0;
    for (int64_t i = base; i < base + (int64_t(1) << lg); i += W) {
      if (i & top) continue;  // its pairs are in the unit of the vector 2^T below
      R* xi = x + 2 * i;
      if constexpr (Two) {
        const int64_t j = i ^ fh;
        R* xj = x + 2 * j;
        // the high bits' signs: lanes of vector i pair with vector j's, whose index gives the sign
        const V si = __builtin_parityll(uint64_t(j & shi)) ? minus : one;
        const V sj = __builtin_parityll(uint64_t(i & shi)) ? minus : one;
        const V a = load(xi), b = load(xj);
        if constexpr (Terms) {
          const V ka = load(k + 2 * i), kb = load(k + 2 * j);
          acc += term(a, kb, si) + term(b, ka, sj);
          if constexpr (Ket) store(k + 2 * i, take(ka, kb, si)), store(k + 2 * j, take(kb, ka, sj));
        } else if constexpr (Ket) {
          const V ka = load(k + 2 * i), kb = load(k + 2 * j);
          store(k + 2 * i, take(ka, kb, si)), store(k + 2 * j, take(kb, ka, sj));
        }
        store(xi, take(a, b, si)), store(xj, take(b, a, sj));
      } else {
        const V sg = __builtin_parityll(uint64_t(i & shi)) ? minus : one;
        const V a = load(xi);
        if constexpr (Terms || Ket) {
          const V ka = load(k + 2 * i);
          if constexpr (Terms) acc += term(a, ka, sg);
          if constexpr (Ket) store(k + 2 * i, take(ka, ka, sg));
        }
        store(xi, take(a, a, sg));
      }
      if constexpr (Terms)
        if (++count == 16) total += lanes::total(acc, true), acc = V{}, count = 0;
    }
    if constexpr (Terms) total += lanes::total(acc, true);
    return total;
  }
};

template <int Lv, class R>
double generator_pass(const RowOp& op, R* x, R* k, bool terms, bool ket, int64_t base, int lg, R c, R s) {
  const int64_t len = int64_t(1) << lg, bits = op.fixed | op.sign | op.flip;
  const bool blocks = bits && (bits & -bits) < std::min(kGenBlock, len);
  if (blocks && op.word && len >= lanes::Lanes<R>::kAmps) {
    // a Pauli word with bits inside the short runs: by vectors of lanes
    const bool two = op.flip >= lanes::Lanes<R>::kAmps;
    auto go = [&](auto t, auto p, auto tw, auto kt) __attribute__((always_inline)) {
      return isa::run<Lv,
                      WordPass<decltype(t)::value, decltype(p)::value, decltype(tw)::value, decltype(kt)::value, R>>(
          &op, x, k, base, lg, c, s);
    };
    using T_ = std::true_type;
    using F_ = std::false_type;
    auto by_ket = [&](auto t, auto p, auto tw)
                      __attribute__((always_inline)) { return ket ? go(t, p, tw, T_{}) : go(t, p, tw, F_{}); };
    auto by_shape = [&](auto t) __attribute__((always_inline)) {
      if (op.flip == 0) return by_ket(t, F_{}, F_{});
      return two ? by_ket(t, T_{}, T_{}) : by_ket(t, T_{}, F_{});
    };
    return terms ? by_shape(T_{}) : by_shape(F_{});
  }
  auto go = [&](auto t, auto d, auto kt) __attribute__((always_inline)) {
    constexpr bool Terms = decltype(t)::value, Diag = decltype(d)::value, Ket = decltype(kt)::value;
    return isa::run<Lv, GeneratorPass<Terms, Diag, Ket, R>>(&op, x, k, blocks, base, lg, c, s);
  };
  using T_ = std::true_type;
  using F_ = std::false_type;
  auto by_ket = [&](auto t, auto d) __attribute__((always_inline)) { return ket ? go(t, d, T_{}) : go(t, d, F_{}); };
  auto by_diag = [&](auto t)
                     __attribute__((always_inline)) { return op.flip == 0 ? by_ket(t, T_{}) : by_ket(t, F_{}); };
  return terms ? by_diag(T_{}) : by_diag(F_{});
}
template <int Lv>
double generator_pass_f_at(const RowOp& op, float* x, float* k, bool terms, bool ket, int64_t base, int lg, float c,
                           float s) {
  return generator_pass<Lv, float>(op, x, k, terms, ket, base, lg, c, s);
}
template <int Lv>
double generator_pass_d_at(const RowOp& op, double* x, double* k, bool terms, bool ket, int64_t base, int lg, double c,
                           double s) {
  return generator_pass<Lv, double>(op, x, k, terms, ket, base, lg, c, s);
}
TV_PICK_LEVEL(generator_pass_f, generator_pass_f_at)
TV_PICK_LEVEL(generator_pass_d, generator_pass_d_at)
inline double generator_clone(const RowOp& op, float* x, float* k, bool terms, bool ket, int64_t base, int lg, float c,
                              float s) {
  return generator_pass_f(op, x, k, terms, ket, base, lg, c, s);
}
inline double generator_clone(const RowOp& op, double* x, double* k, bool terms, bool ket, int64_t base, int lg,
                              double c, double s) {
  return generator_pass_d(op, x, k, terms, ket, base, lg, c, s);
}

// Op k (a generator rotation) on the piece of row r at `base`: every bra taken back with its term
// from the ket as it is, the last one together with the ket (the replay: its one state taken through
// the op).
template <class T>
void generator_piece(FusedStates<T>& st, const RowOp& op, size_t k, int64_t r, int64_t base) {
  using R = typename T::value_type;
  const double* cs = op.cs.data() + (op.cs.size() > 2 ? 2 * r : 0);
  const R c = R(cs[0]), s = R(cs[1]);
  double* part = st.parts_of(k, r);
  R* ket = st.ket ? reinterpret_cast<R*>(st.ket + r * st.dim) : nullptr;
  const int64_t c_at = base >> st.lg;
  const size_t nb = st.bras.size();
  for (size_t j = 0; j < nb; ++j) {
    R* b = reinterpret_cast<R*>(st.bras[j] + r * st.dim);
    const double sum = generator_clone(op, b, ket, part && ket, ket && j + 1 == nb, base, st.lg, c, s);
    // Re <b| -i/2 G k> = Im <b| G k> / 2
    if (part) part[int64_t(j) * st.pieces() + c_at] = 0.5 * op.dsign * sum;
  }
}

// ---- fixed pairs in the sweep ------------------------------------------------------------------------
// A fixed pair (RowOp::form 'f') takes the ket and every bra of a row through its 2x2 on each head and
// its partner, one pass per state and no derivative term. The heads of a piece are its indices whose
// bits under `fixed` equal `head`: runs of consecutive indices below the lowest fixed bit, their
// partners all one offset away (the flip changes fixed bits alone). Which loop an amplitude takes
// depends on the op and the vectors' width alone, so its arithmetic is the same in a piece, a slice
// or a whole row.

// The heads among the `len` amplitudes at `base` of a row (a piece, or the whole row): the indices
// whose bits under `fixed` equal `head`, in runs of n consecutive ones (below the lowest fixed bit, the
// whole span when none is fixed); `any` false when the span holds none.
struct HeadRuns {
  int64_t n = 0, start = 0, free = 0;
  bool any = false;
  TV_SEG_INLINE HeadRuns(int64_t base, int64_t len, int64_t fixed, int64_t head) {
    const int64_t low = len - 1;
    any = (base & fixed & ~low) == (head & ~low);
    n = fixed ? std::min(fixed & -fixed, len) : len;
    free = low & ~fixed & ~(n - 1);  // the bits that tell the runs apart
    start = base | (head & low);
  }
  // f(first index of the run) for every run, in increasing order
  template <class F>
  TV_SEG_INLINE void each(F&& f) const {
    int64_t i = 0;
    while (true) {
      f(start | i);
      if (i == free) break;
      i = ((i | ~free) + 1) & free;
    }
  }
};

// The heads among the `len` amplitudes at `base` of a state x (partners at h + off) through u, of form
// F: whole vectors of lanes when the runs hold a vector, else pair by pair.
template <int F, class R>
struct PairPass {
  static TV_SEG_INLINE void run(R* x, const std::complex<R>* u, int64_t base, int64_t len, int64_t fixed, int64_t head,
                                int64_t off) {
    using L = lanes::Lanes<R>;
    using V = typename L::V;
    constexpr int W = L::kAmps;
    const HeadRuns heads(base, len, fixed, head);
    if (!heads.any) return;
    const int64_t n = heads.n;
    auto runs = [&](auto&& at) __attribute__((always_inline)) {
      heads.each([&](int64_t h) __attribute__((always_inline)) { at(x + 2 * h); });
    };
    if (n >= W) {
      const Mat2Lanes<R, L> m(u);
      runs([&](R* h) __attribute__((always_inline)) {
        R* p = h + 2 * off;
        for (int64_t t = 0; t < 2 * n; t += 2 * W) {
          V x0, x1, y0, y1;
          std::memcpy(&x0, h + t, sizeof(V));
          std::memcpy(&x1, p + t, sizeof(V));
          mat2_apply<F, R, L>(m, x0, x1, y0, y1);
          std::memcpy(h + t, &y0, sizeof(V));
          std::memcpy(p + t, &y1, sizeof(V));
        }
      });
      return;
    }
    const R ar = u[0].real(), ai = u[0].imag(), br = u[1].real(), bi = u[1].imag();
    const R cr = u[2].real(), ci = u[2].imag(), dr = u[3].real(), di = u[3].imag();
    runs([&](R* h) __attribute__((always_inline)) {
      R* p = h + 2 * off;
      for (int64_t t = 0; t < 2 * n; t += 2) {
        const R hr = h[t], hi = h[t + 1], pr = p[t], pi = p[t + 1];
        if constexpr (F == kSwap) {
          h[t] = pr, h[t + 1] = pi, p[t] = hr, p[t + 1] = hi;
        } else {
          h[t] = ar * hr - ai * hi + br * pr - bi * pi, h[t + 1] = ar * hi + ai * hr + br * pi + bi * pr;
          p[t] = cr * hr - ci * hi + dr * pr - di * pi, p[t + 1] = cr * hi + ci * hr + dr * pi + di * pr;
        }
      }
    });
  }
};
// ---- dense two-wire ops in the sweep ---------------------------------------------------------------
// A dense two-wire op (RowOp::form 'm') takes the ket and every bra of a row through its 4x4 on each
// head and its three partners, one pass per state (the states of a row in one call, sharing the loop's
// coefficients): the heads of a piece found as a fixed pair's are (runs of consecutive indices below
// the lowest fixed bit), whole vectors of lanes in split lanes where the runs hold a vector (in the
// AVX-512 clone its 64-byte vectors where the runs hold two of them), and in complex128 with a wire on
// bit 0 four heads' vectors transposed into split lanes (four of one run where a run holds them, else
// gathered from several); below that, when the controls lie above a vector, vectors whose lanes meet
// their partners within the vector (quad_in_vector), else quadruple by quadruple. As for the fixed
// pairs, which loop an amplitude takes depends on the op and the vectors' width alone.

// A vector of lanes with its amplitudes' index bits of E (below the vector's width) flipped.
template <int E, class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE typename L::V flipped_lanes(typename L::V x) {
  if constexpr (E == 0) return x;
  else if constexpr (L::kAmps == 2) return __builtin_shufflevector(x, x, 2, 3, 0, 1);
  else if constexpr (E == 1) return __builtin_shufflevector(x, x, 2, 3, 0, 1, 6, 7, 4, 5);
  else if constexpr (E == 2) return __builtin_shufflevector(x, x, 4, 5, 6, 7, 0, 1, 2, 3);
  else return __builtin_shufflevector(x, x, 6, 7, 4, 5, 2, 3, 0, 1);
}

// The heads' vectors of a dense two-wire op whose bits `in` (M of the two, 1, 2 or 3) lie within a
// vector of lanes and whose controls lie above it: runs of whole vectors (the heads' runs with the
// in-vector bits taken as free), each with the one at `out` (the other bit, when it lies above the
// vector) as a group; every output vector of a group the sum of four terms, a coefficient per lane
// times a source vector of the group with its in-vector bits E flipped.
template <int M, class R>
TV_SEG_INLINE void quad_in_vector(R* const* xs, int64_t nx, const std::complex<R>* u, int64_t base, int64_t len,
                                  int64_t fixed, int64_t head, int64_t lo, int64_t hi) {
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  constexpr int G = M == 3 ? 1 : 2;  // vectors in a group
  const int64_t out = (lo | hi) & ~int64_t(W - 1);
  const HeadRuns heads(base, len, fixed & ~int64_t(W - 1), head);
  if (!heads.any) return;
  const int64_t n = heads.n;
  auto local = [&](int64_t i) { return (i & hi ? 2 : 0) | (i & lo ? 1 : 0); };
  // cr, ci [output vector g][term k]: term k of a group of two takes vector k / 2 with bits (k % 2) M
  // flipped; of one, the vector with bits k flipped (M == 3)
  V cr[G][4], ci[G][4];
  for (int g = 0; g < G; ++g)
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < W; ++j) {
        const int64_t e = G == 1 ? k : (k & 1 ? M : 0), src = G == 1 ? 0 : k >> 1;
        const std::complex<R> c = u[local(j + g * out) * 4 + local((j ^ e) + src * out)];
        cr[g][k][2 * j] = cr[g][k][2 * j + 1] = c.real();
        ci[g][k][2 * j] = -c.imag(), ci[g][k][2 * j + 1] = c.imag();
      }
  auto term = [&](V acc, V p, const V& r, const V& i)
                  __attribute__((always_inline)) { return acc + r * p + i * L::swap(p); };
  for (int64_t k = 0; k < nx; ++k)
    heads.each([&](int64_t at) __attribute__((always_inline)) {
      R* h = xs[k] + 2 * at;
      for (int64_t t = 0; t < 2 * n; t += 2 * W) {
        if constexpr (G == 1) {
          V v;
          std::memcpy(&v, h + t, sizeof(V));
          V y = cr[0][0] * v + ci[0][0] * L::swap(v);
          y = term(y, flipped_lanes<1, R>(v), cr[0][1], ci[0][1]);
          y = term(y, flipped_lanes<2, R>(v), cr[0][2], ci[0][2]);
          y = term(y, flipped_lanes<3, R>(v), cr[0][3], ci[0][3]);
          std::memcpy(h + t, &y, sizeof(V));
        } else {
          V v[2], f[2], y[2];
          std::memcpy(&v[0], h + t, sizeof(V));
          std::memcpy(&v[1], h + 2 * out + t, sizeof(V));
          f[0] = flipped_lanes<M, R>(v[0]), f[1] = flipped_lanes<M, R>(v[1]);
          for (int g = 0; g < 2; ++g) {
            V a = cr[g][0] * v[0] + ci[g][0] * L::swap(v[0]);
            a = term(a, f[0], cr[g][1], ci[g][1]);
            a = term(a, v[1], cr[g][2], ci[g][2]);
            y[g] = term(a, f[1], cr[g][3], ci[g][3]);
          }
          std::memcpy(h + t, &y[0], sizeof(V));
          std::memcpy(h + 2 * out + t, &y[1], sizeof(V));
        }
      }
    });
}

// The real parts and the imaginary parts of the amplitudes of two vectors of interleaved lanes x0 and
// x1, each a vector of their 2W amplitudes in one fixed order (moved within halves of 16 bytes alone),
// and back (joined_lanes<k>: the vector xk of the amplitudes whose parts are re and im in that order).
template <class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE typename L::V real_lanes(typename L::V x0, typename L::V x1) {
  if constexpr (L::kAmps == 2) return __builtin_shufflevector(x0, x1, 0, 4, 2, 6);
  else return __builtin_shufflevector(x0, x1, 0, 2, 8, 10, 4, 6, 12, 14);
}
template <class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE typename L::V imag_lanes(typename L::V x0, typename L::V x1) {
  if constexpr (L::kAmps == 2) return __builtin_shufflevector(x0, x1, 1, 5, 3, 7);
  else return __builtin_shufflevector(x0, x1, 1, 3, 9, 11, 5, 7, 13, 15);
}
template <int K, class R, class L = lanes::Lanes<R>>
TV_SEG_INLINE typename L::V joined_lanes(typename L::V re, typename L::V im) {
  if constexpr (L::kAmps == 2) {
    if constexpr (K == 0) return __builtin_shufflevector(re, im, 0, 4, 2, 6);
    else return __builtin_shufflevector(re, im, 1, 5, 3, 7);
  } else {
    if constexpr (K == 0) return __builtin_shufflevector(re, im, 0, 8, 1, 9, 4, 12, 5, 13);
    else return __builtin_shufflevector(re, im, 2, 10, 3, 11, 6, 14, 7, 15);
  }
}

// The four positions of a group of heads in split lanes (a the real parts, b the imaginary ones, lane k
// of every vector one head) through the coefficients c, e, f of QuadPass below into re and im: the
// same arithmetic on every lane, whatever the vectors' width.
template <class V>
TV_SEG_INLINE void split_quad(const V* c, const V* e, const V* f, const V* a, const V* b, V* re, V* im) {
  V s[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) s[j] = a[j] + b[j];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    V k1 = c[4 * i] * s[0], k2 = e[4 * i] * a[0], k3 = f[4 * i] * b[0];
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) k1 += c[4 * i + j] * s[j], k2 += e[4 * i + j] * a[j], k3 += f[4 * i + j] * b[j];
    re[i] = k1 - k3, im[i] = k1 + k2;
  }
}

// The heads among the `len` amplitudes at `base` of the nx states xs (partners at h + lo, h + hi and
// h + hi + lo) through the 4x4 u: the loop and its coefficients chosen and made once for them all (Lv
// the instruction-set level the pass is built for).
template <class R, int Lv>
struct QuadPass {
  static TV_SEG_INLINE void run(R* const* xs, int64_t nx, const std::complex<R>* u, int64_t base, int64_t len,
                                int64_t fixed, int64_t head, int64_t lo, int64_t hi) {
    using L = lanes::Lanes<R>;
    using V = typename L::V;
    constexpr int W = L::kAmps;
    const HeadRuns heads(base, len, fixed, head);
    if (!heads.any) return;
    const int64_t n = heads.n;
    const int64_t off[4] = {0, 2 * lo, 2 * hi, 2 * (hi + lo)};
    // at(h) for the first amplitude h of every run of every state, state by state
    auto runs = [&](auto&& at) __attribute__((always_inline)) {
      for (int64_t k = 0; k < nx; ++k) heads.each([&](int64_t h) __attribute__((always_inline)) { at(xs[k] + 2 * h); });
    };
    // Split lanes: the four positions of 2W heads as vectors of their real parts a and imaginary parts b
    // (lane k of every vector one head), and each product (c + i d) x by three real ones, c (a + b) -
    // (c + d) b and c (a + b) + (d - c) a, summed over the positions: y_i's real part sum_j c_ij s_j -
    // f_ij b_j and its imaginary part sum_j c_ij s_j + e_ij a_j (s = a + b, e = d - c, f = c + d), 12
    // products a position instead of 16, on coefficients shared by the lanes. Which heads share the
    // vectors never changes an amplitude's arithmetic (a group short of heads repeats its first).
    V c[16], e[16], f[16];
    auto gauss = [&](const V* a, const V* b, V* re, V* im)
                     __attribute__((always_inline)) { split_quad(c, e, f, a, b, re, im); };
    // In the AVX-512 clone, runs of at least two of its 64-byte vectors take them whole: the same
    // arithmetic on each lane as the 32-byte vectors below, on twice the heads an instruction.
    if constexpr (Lv == isa::kV4) {
      using WL = lanes::Wide<R>;
      using WV = typename WL::V;
      constexpr int WW = WL::kAmps;
      if (n >= 2 * WW) {
        WV wc[16], we[16], wf[16];
        for (int k = 0; k < 16; ++k) {
          const R cr = u[k].real(), ci = u[k].imag();
          wc[k] = WV{} + cr, we[k] = WV{} + (ci - cr), wf[k] = WV{} + (cr + ci);
        }
        // the real parts of two vectors' amplitudes (x0's and x1's alternating, within halves of 16
        // bytes), their imaginary parts, and back
        auto re_of = [](WV x0, WV x1) __attribute__((always_inline)) {
          if constexpr (WW == 4) return __builtin_shufflevector(x0, x1, 0, 8, 2, 10, 4, 12, 6, 14);
          else return __builtin_shufflevector(x0, x1, 0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30);
        };
        auto im_of = [](WV x0, WV x1) __attribute__((always_inline)) {
          if constexpr (WW == 4) return __builtin_shufflevector(x0, x1, 1, 9, 3, 11, 5, 13, 7, 15);
          else return __builtin_shufflevector(x0, x1, 1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31);
        };
        runs([&](R* h) __attribute__((always_inline)) {
          for (int64_t t = 0; t < 2 * n; t += 4 * WW) {
            R* p = h + t;
            R* q = h + t + 2 * WW;
            WV a[4], b[4], re[4], im[4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
              WV x0, x1;
              std::memcpy(&x0, p + off[j], sizeof(WV));
              std::memcpy(&x1, q + off[j], sizeof(WV));
              a[j] = re_of(x0, x1), b[j] = im_of(x0, x1);
            }
            split_quad(wc, we, wf, a, b, re, im);
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
              // re_of and im_of of (re, im) are the amplitudes of x0 and of x1 again
              const WV y0 = re_of(re[i], im[i]), y1 = im_of(re[i], im[i]);
              std::memcpy(p + off[i], &y0, sizeof(WV));
              std::memcpy(q + off[i], &y1, sizeof(WV));
            }
          }
        });
        return;
      }
    }
    const bool split = n >= W || (W == 2 && lo == 1);
    if (split)
      for (int k = 0; k < 16; ++k) {
        const R cr = u[k].real(), ci = u[k].imag();
        c[k] = V{} + cr, e[k] = V{} + (ci - cr), f[k] = V{} + (cr + ci);
      }
    if (n >= W) {
      // whole vectors: two vectors of each position, the next 2W amplitudes of a run or, in runs of one
      // vector, the heads of two runs
      auto two = [&](R* p, R* q) __attribute__((always_inline)) {
        V a[4], b[4], re[4], im[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
          V x0, x1;
          std::memcpy(&x0, p + off[j], sizeof(V));
          std::memcpy(&x1, q + off[j], sizeof(V));
          a[j] = real_lanes<R>(x0, x1), b[j] = imag_lanes<R>(x0, x1);
        }
        gauss(a, b, re, im);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          const V y0 = joined_lanes<0, R>(re[i], im[i]), y1 = joined_lanes<1, R>(re[i], im[i]);
          std::memcpy(p + off[i], &y0, sizeof(V));
          std::memcpy(q + off[i], &y1, sizeof(V));
        }
      };
      if (n >= 2 * W) {
        runs([&](R* h) __attribute__((always_inline)) {
          for (int64_t t = 0; t < 2 * n; t += 4 * W) two(h + t, h + t + 2 * W);
        });
        return;
      }
      for (int64_t k = 0; k < nx; ++k) {
        R* waiting = nullptr;
        heads.each([&](int64_t at) __attribute__((always_inline)) {
          R* h = xs[k] + 2 * at;
          if (waiting) two(waiting, h), waiting = nullptr;
          else waiting = h;
        });
        if (waiting) two(waiting, waiting);
      }
      return;
    }
    if constexpr (W == 2) {
      if (lo == 1) {
        // complex128 with a wire on bit 0: a head's positions 0 and 1 are one vector at h, 2 and 3 one at
        // h + hi; four heads' vectors transposed into split lanes
        const int64_t far = 2 * hi;
        auto four = [&](R* const* p) __attribute__((always_inline)) {
          V a[4], b[4], re[4], im[4];
#pragma GCC unroll 2
          for (int g = 0; g < 2; ++g) {
            V x[4];
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) std::memcpy(&x[k], p[k] + g * far, sizeof(V));
            const V r01 = real_lanes<R>(x[0], x[1]), r23 = real_lanes<R>(x[2], x[3]);
            const V i01 = imag_lanes<R>(x[0], x[1]), i23 = imag_lanes<R>(x[2], x[3]);
            a[2 * g] = __builtin_shufflevector(r01, r23, 0, 1, 4, 5);
            a[2 * g + 1] = __builtin_shufflevector(r01, r23, 2, 3, 6, 7);
            b[2 * g] = __builtin_shufflevector(i01, i23, 0, 1, 4, 5);
            b[2 * g + 1] = __builtin_shufflevector(i01, i23, 2, 3, 6, 7);
          }
          gauss(a, b, re, im);
#pragma GCC unroll 2
          for (int g = 0; g < 2; ++g) {
            // lanes (head 0, head 2) and (head 1, head 3) of positions 2g and 2g + 1
            const V p02 = joined_lanes<0, R>(re[2 * g], im[2 * g]), p13 = joined_lanes<1, R>(re[2 * g], im[2 * g]);
            const V q02 = joined_lanes<0, R>(re[2 * g + 1], im[2 * g + 1]);
            const V q13 = joined_lanes<1, R>(re[2 * g + 1], im[2 * g + 1]);
            const V y[4] = {
                __builtin_shufflevector(p02, q02, 0, 1, 4, 5), __builtin_shufflevector(p13, q13, 0, 1, 4, 5),
                __builtin_shufflevector(p02, q02, 2, 3, 6, 7), __builtin_shufflevector(p13, q13, 2, 3, 6, 7)};
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) std::memcpy(p[k] + g * far, &y[k], sizeof(V));
          }
        };
        // heads two amplitudes apart (hi above bit 1) or four (hi on bit 1), in runs of m amplitudes:
        // four heads of one run at a time where a run holds them, else gathered across runs
        const int64_t gap = hi == 2 ? 4 : 2;
        const HeadRuns runs_of(base, len, hi == 2 ? fixed & ~int64_t(3) : fixed & ~int64_t(1), head);
        const int64_t m = runs_of.n;
        for (int64_t k = 0; k < nx; ++k) {
          if (m >= 4 * gap) {
            runs_of.each([&](int64_t at) __attribute__((always_inline)) {
              R* h = xs[k] + 2 * at;
              for (int64_t t = 0; t < 2 * m; t += 8 * gap) {
                R* const p[4] = {h + t, h + t + 2 * gap, h + t + 4 * gap, h + t + 6 * gap};
                four(p);
              }
            });
            continue;
          }
          R* p[4];
          int got = 0;
          runs_of.each([&](int64_t at) __attribute__((always_inline)) {
            for (int64_t t = 0; t < m; t += gap) {
              p[got++] = xs[k] + 2 * (at + t);
              if (got == 4) four(p), got = 0;
            }
          });
          if (got) {
            for (int g = got; g < 4; ++g) p[g] = p[0];
            four(p);
          }
        }
        return;
      }
    }
    // a bit within a vector and the controls above it: vectors whose lanes meet their partners
    const int64_t in = (lo | hi) & (W - 1);
    if ((fixed & ~(lo | hi) & (W - 1)) == 0) {
      if (in == 1) return quad_in_vector<1, R>(xs, nx, u, base, len, fixed, head, lo, hi);
      if constexpr (W == 4) {
        if (in == 2) return quad_in_vector<2, R>(xs, nx, u, base, len, fixed, head, lo, hi);
        if (in == 3) return quad_in_vector<3, R>(xs, nx, u, base, len, fixed, head, lo, hi);
      }
    }
    R ur[16], ui[16];
    for (int k = 0; k < 16; ++k) ur[k] = u[k].real(), ui[k] = u[k].imag();
    runs([&](R* h) __attribute__((always_inline)) {
      for (int64_t t = 0; t < 2 * n; t += 2) {
        R vr[4], vi[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) vr[j] = h[off[j] + t], vi[j] = h[off[j] + t + 1];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          R yr = ur[4 * i] * vr[0] - ui[4 * i] * vi[0], yi = ur[4 * i] * vi[0] + ui[4 * i] * vr[0];
#pragma GCC unroll 3
          for (int j = 1; j < 4; ++j) {
            yr += ur[4 * i + j] * vr[j] - ui[4 * i + j] * vi[j];
            yi += ur[4 * i + j] * vi[j] + ui[4 * i + j] * vr[j];
          }
          h[off[i] + t] = yr, h[off[i] + t + 1] = yi;
        }
      }
    });
  }
};
// A fixed two-wire op's pass over the heads among the `len` amplitudes at `base` of the nx states xs: a
// fixed pair's (fu the form of its 2x2, partners at h + off), state by state, or, when `dense`, a dense
// op's (partners at h + lo, h + hi and h + hi + lo) in one call for them all.
template <int Lv, class R>
void two_wire_pass(bool dense, R* const* xs, int64_t nx, const std::complex<R>* u, int fu, int64_t base, int64_t len,
                   int64_t fixed, int64_t head, int64_t off, int64_t lo, int64_t hi) {
  if (dense) return isa::run<Lv, QuadPass<R, Lv>>(xs, nx, u, base, len, fixed, head, lo, hi);
  with_op_form(fu, [&](auto form) __attribute__((always_inline)) {
    for (int64_t k = 0; k < nx; ++k)
      isa::run<Lv, PairPass<decltype(form)::value, R>>(xs[k], u, base, len, fixed, head, off);
    return 0.0;
  });
}
template <int Lv>
void two_wire_pass_f_at(bool dense, float* const* xs, int64_t nx, const c64* u, int fu, int64_t base, int64_t len,
                        int64_t fixed, int64_t head, int64_t off, int64_t lo, int64_t hi) {
  two_wire_pass<Lv, float>(dense, xs, nx, u, fu, base, len, fixed, head, off, lo, hi);
}
template <int Lv>
void two_wire_pass_d_at(bool dense, double* const* xs, int64_t nx, const c128* u, int fu, int64_t base, int64_t len,
                        int64_t fixed, int64_t head, int64_t off, int64_t lo, int64_t hi) {
  two_wire_pass<Lv, double>(dense, xs, nx, u, fu, base, len, fixed, head, off, lo, hi);
}
TV_PICK_LEVEL(two_wire_pass_f, two_wire_pass_f_at)
TV_PICK_LEVEL(two_wire_pass_d, two_wire_pass_d_at)
inline void two_wire_clone(bool dense, float* const* xs, int64_t nx, const c64* u, int fu, int64_t base, int64_t len,
                           int64_t fixed, int64_t head, int64_t off, int64_t lo, int64_t hi) {
  two_wire_pass_f(dense, xs, nx, u, fu, base, len, fixed, head, off, lo, hi);
}
inline void two_wire_clone(bool dense, double* const* xs, int64_t nx, const c128* u, int fu, int64_t base, int64_t len,
                           int64_t fixed, int64_t head, int64_t off, int64_t lo, int64_t hi) {
  two_wire_pass_d(dense, xs, nx, u, fu, base, len, fixed, head, off, lo, hi);
}

// A fixed two-wire op (a fixed pair or a dense one) on the `len` amplitudes at `base` of row r (a piece,
// or the whole row): the ket and every bra, in calls of up to kStatesACall states (each state's
// arithmetic its own, so the states' grouping never shows in their bits).
constexpr int64_t kStatesACall = 16;
template <class T>
void fixed_piece(FusedStates<T>& st, const RowOp& op, int64_t r, int64_t base, int64_t len) {
  using R = typename T::value_type;
  const bool dense = op.form == 'm';
  T u[16];
  for (size_t i = 0; i < op.u.size(); ++i) u[i] = T(op.u[i]);
  const int fu = dense ? kGeneral : form_of_2x2(u);
  const int64_t off = (op.head ^ op.flip) - op.head, lo = op.flip & -op.flip, hi = op.flip ^ lo;
  R* xs[kStatesACall];
  int64_t nx = 0;
  auto flush = [&] {
    if (nx) two_wire_clone(dense, xs, nx, u, fu, base, len, op.fixed, op.head, off, lo, hi);
    nx = 0;
  };
  auto add = [&](T* s) {
    xs[nx++] = reinterpret_cast<R*>(s + r * st.dim);
    if (nx == kStatesACall) flush();
  };
  if (st.ket) add(st.ket);
  for (T* b : st.bras) add(b);
  flush();
}

// Row r through the ops at positions [begin, end) of `order`, each op (or group of groupable ops) in
// one pass over the whole row instead of one call per piece: every amplitude sees the same arithmetic
// (an op's on an amplitude is the same near or far), and the pass keeps the derivative terms of the
// pieces apart (Cuts), each summed as a call on the piece alone sums it, so the states and the sums
// are those of the sweep in pieces to the bit.
template <class T>
void fused_whole_row(FusedStates<T>& st, const std::vector<RowOp>& ops, const std::vector<size_t>& order, size_t begin,
                     size_t end, int64_t r) {
  const int64_t pieces = st.pieces(), cut = int64_t(1) << (st.lg - 1);
  T* ket = st.ket ? st.ket + r * st.dim : nullptr;
  for (size_t at = begin; at < end;) {
    size_t stop = 0;
    if (const int32_t* src = st.swaps.at(at, stop); src && stop <= end) {
      if (ket) gather_row(ket, src, st.dim);
      for (T* b : st.bras) gather_row(b + r * st.dim, src, st.dim);
      at = stop;
      continue;
    }
    const RowOp& op = ops[order[at]];
    if (fixed_two_wire(op)) {
      fixed_piece(st, op, r, 0, st.dim);
      ++at;
      continue;
    }
    if (op.form) {
      // a generator rotation piece by piece, as the sweep in pieces takes it
      for (int64_t c = 0; c < pieces; ++c) generator_piece(st, op, order[at], r, c << st.lg);
      ++at;
      continue;
    }
    const int64_t far = int64_t(1) << op.q;
    if (op.folded) {
      ++at;
      continue;
    }
    const OpOnRow<T> a(st, op, order[at], r);
    if (op.angles) {
      // every piece's sums in one pass over the row
      double s[kAngleSums * 64];
      if (pieces > 64) {
        for (int64_t c = 0; c < pieces; ++c) angle_piece(st, op, a, r, c << st.lg);
      } else {
        const bool by_factors = factor_fits(st, op);
        for (size_t j = 0; j < st.bras.size(); ++j) {
          if (j == 0 && by_factors) {
            factor_sums_clone(op.angles == 3, ket, st.bras[0] + r * st.dim, st.dim, op.q, far, a.u,
                              pieces > 1 ? cut : 0, s);
            for (int64_t c = 0; c < pieces; ++c) factor_angle_terms(st, op, a, r, c, s + kFactorSums * c);
            continue;
          }
          angle_sums_row(j == 0, ket, st.bras[j] + r * st.dim, st.dim, op.q, far, a.u, pieces > 1 ? cut : 0, s);
          for (int64_t c = 0; c < pieces; ++c) angle_terms(st, op, a, r, j, c, s + kAngleSums * c);
        }
      }
      ++at;
      continue;
    }
    if (at + 1 < end && groupable(st, op, ops[order[at + 1]])) {
      const OpOnRow<T> b(st, ops[order[at + 1]], order[at + 1], r);
      const GroupOp<T> g[kGroupOps] = {{a.u, a.d, a.fu, a.deriv_form(0)}, {b.u, b.d, b.fu, b.deriv_form(0)}};
      T* bra = st.bras[0] + r * st.dim;
      const Cuts cuts{cut, {a.part, b.part}};
      double sums[kGroupOps];
      group_row(ket != nullptr, ket ? ket : bra, bra, st.dim, op.q, op.cmask, far, g, sums, &cuts);
      scale_parts(a.part, pieces, a.factor(0));
      scale_parts(b.part, pieces, b.factor(0));
      at += kGroupOps;
      continue;
    }
    for (size_t j = 0; j < st.bras.size(); ++j) {
      T* bra = st.bras[j] + r * st.dim;
      double* parts = a.part ? a.part + int64_t(j) * pieces : nullptr;
      const Cuts cuts{cut, {parts, nullptr}};
      fused_row(ket && j == 0, a.fu, a.deriv_form(j), ket ? ket : bra, bra, st.dim, op.q, op.cmask, far, a.u, a.d,
                parts ? &cuts : nullptr);
      scale_parts(parts, pieces, a.factor(j));
    }
    ++at;
  }
}

// Calls f(base) for the pieces of op `op` in row r whose bits at fixed_mask have the values fixed_val
// and whose controls above the piece are set.
template <class T, class F>
void for_op_pieces(const FusedStates<T>& st, const RowOp& op, int64_t fixed_mask, int64_t fixed_val, F&& f) {
  const bool near = op.q < st.lg;
  // near: whole pieces; far: half pieces, whose partners lie 2^q higher
  const int64_t H = int64_t(1) << (near ? st.lg : st.lg - 1);
  const int64_t chigh = op.cmask & ~(H - 1);
  if ((chigh & fixed_mask) & ~fixed_val) return;  // the slice has a control bit clear
  const int64_t val = fixed_val | chigh;
  const int64_t free = (st.dim - 1) & ~(H - 1) & ~(fixed_mask | chigh | (near ? 0 : int64_t(1) << op.q));
  for_subsets(free, [&](int64_t i) { f(i | val); });
}

// Op k on the pieces of row r whose bits at fixed_mask have the values fixed_val.
template <class T>
void fused_op_on_slice(FusedStates<T>& st, const RowOp& op, size_t k, int64_t r, int64_t fixed_mask,
                       int64_t fixed_val) {
  if (fixed_two_wire(op)) {
    // a fixed two-wire op's flip keeps clear of the slice's bits too
    const int64_t len = int64_t(1) << st.lg;
    const int64_t free = (st.dim - 1) & ~(len - 1) & ~fixed_mask;
    for_subsets(free, [&](int64_t i) { fixed_piece(st, op, r, i | fixed_val, len); });
    return;
  }
  if (op.form) {
    // a generator rotation on the slice's pieces: its flip keeps clear of the slice's bits, so every
    // pair lies in the slice
    const int64_t free = (st.dim - 1) & ~((int64_t(1) << st.lg) - 1) & ~fixed_mask;
    for_subsets(free, [&](int64_t i) { generator_piece(st, op, k, r, i | fixed_val); });
    return;
  }
  const OpOnRow<T> a(st, op, k, r);
  for_op_pieces(st, op, fixed_mask, fixed_val, [&](int64_t base) { fused_piece(st, op, a, r, base); });
}

// The group of ops at positions at, at + 1, ... of `order` (groupable) on the slice.
template <class T>
void group_on_slice(FusedStates<T>& st, const std::vector<RowOp>& ops, const std::vector<size_t>& order, size_t at,
                    int64_t r, int64_t fixed_mask, int64_t fixed_val) {
  const OpOnRow<T> a0(st, ops[order[at]], order[at], r), a1(st, ops[order[at + 1]], order[at + 1], r);
  const OpOnRow<T>* const a[kGroupOps] = {&a0, &a1};
  const RowOp& op = ops[order[at]];
  for_op_pieces(st, op, fixed_mask, fixed_val, [&](int64_t base) { group_piece(st, op, a, r, base); });
}

// A run of near ops (positions [begin, end) of `order`) on the slice, piece by piece: every op of the
// run on a piece while its ket and bras stay in cache, the same calls on every piece as op by op.
template <class T>
void fused_run_on_slice(FusedStates<T>& st, const std::vector<RowOp>& ops, const std::vector<size_t>& order,
                        size_t begin, size_t end, int64_t r, int64_t fixed_mask, int64_t fixed_val) {
  std::vector<OpOnRow<T>> run;
  run.reserve(end - begin);
  for (size_t at = begin; at < end; ++at) run.emplace_back(st, ops[order[at]], order[at], r);
  const int64_t L = int64_t(1) << st.lg;
  const int64_t free = (st.dim - 1) & ~(L - 1) & ~fixed_mask;
  // consecutive groupable ops as groups, paired from the run's first op on
  std::vector<char> group(end - begin, 0);
  for (size_t at = begin; at + 1 < end; ++at)
    if (groupable(st, ops[order[at]], ops[order[at + 1]])) group[at - begin] = 1, ++at;
  for_subsets(free, [&](int64_t i) {
    const int64_t base = i | fixed_val;
    for (size_t at = begin; at < end;) {
      size_t stop = 0;
      if (const int32_t* src = L == st.dim ? st.swaps.at(at, stop) : nullptr; src && stop <= end) {
        if (st.ket) gather_row(st.ket + r * st.dim, src, st.dim);
        for (T* b : st.bras) gather_row(b + r * st.dim, src, st.dim);
        at = stop;
        continue;
      }
      const RowOp& op = ops[order[at]];
      if (fixed_two_wire(op)) {
        fixed_piece(st, op, r, base, L);
        ++at;
        continue;
      }
      const int64_t chigh = op.cmask & ~(L - 1);
      const size_t k = at - begin;
      if (group[k]) {
        const OpOnRow<T>* const a[kGroupOps] = {&run[k], &run[k + 1]};
        if ((base & chigh) == chigh) group_piece(st, op, a, r, base);
        at += kGroupOps;
      } else {
        if ((base & chigh) == chigh) fused_piece(st, op, run[k], r, base);
        ++at;
      }
    }
  });
}

// The ops in `order` through every row of the states: phases of slices when the rows are fewer than
// the team, too long to stay in a core's cache and the work fills more than a thread per slice, else
// the rows whole. A row that stays in cache is never sliced: whole, it takes each op (or run of
// swaps) in one call, and its slices would take every op piece by piece, one region per phase, which
// costs more on two or three members than the whole row on one thread.
template <class T>
void fused_sweep(FusedStates<T>& st, const std::vector<RowOp>& ops, const std::vector<size_t>& order) {
  if (order.empty()) return;  // nothing to apply (and no phase holds any work)
  const int64_t rows = st.rows, dim = st.dim;
  // a pass over a piece of the ket and of each bra (or the replay's state) per op
  const int64_t passes = int64_t(st.bras.size()) + (st.ket ? 1 : 0);
  const int64_t work = int64_t(order.size()) * dim * passes;  // per row
  // Slices of p bits: the most the team can take (rows 2^p at most the team) whose phases hold, on
  // average, at least a region's grain of work per slice; the rows whole when none does.
  const int cand = st.nq - st.lg;
  const int team = team_size();
  int p = 0;
  std::vector<Phase> phases;
  if (team > 1 && rows < team && dim > kWholeRowAmps)
    for (int q = 1; q < cand && rows << q <= team; ++q) {
      std::vector<Phase> got = plan_phases(ops, order, st.lg, st.nq, q);
      if ((work / int64_t(got.size())) >> q < kFusedGrain) break;
      p = q;
      phases = std::move(got);
    }
  if (p == 0) phases = plan_phases(ops, order, st.lg, st.nq, 0);
  // Whole rows with no derivative terms (the replay): pieces only cut the calls, since an op's
  // arithmetic on an amplitude is the same near or far, so a row that stays in cache takes each op
  // in one call over the whole row.
  if (p == 0 && st.part.empty() && dim <= kWholeRowAmps) st.lg = st.nq;
  // Whole rows of several pieces that stay in a core's cache, with derivative terms: every op in one
  // call per row (fused_whole_row), its terms still summed piece by piece.
  const bool whole_rows = p == 0 && !st.part.empty() && st.lg < st.nq && dim <= kWholeRowAmps;
  // rows taken whole (a row of one piece, or of several in cache): runs of swaps as one gather
  if (p == 0 && dim <= kWholeRowAmps && (whole_rows || st.lg == st.nq)) st.swaps = swap_runs(ops, order, dim);
  const int64_t slices = int64_t(1) << p;
  const int lg = st.lg;
  // a member's error (its buffers' allocation) is kept and raised after the region, never thrown out
  // of it
  std::exception_ptr err;
  std::mutex mu;
  for (const Phase& ph : phases) {
    int64_t mask = 0;
    for (int bit : ph.bits) mask |= int64_t(1) << bit;
    // items of a region: at least a grain's work for each member
    const int64_t cost = int64_t(ph.end - ph.begin) * (dim >> p) * passes;
    parallel_for(rows * slices, (kFusedGrain + cost - 1) / cost, [&](int64_t lo, int64_t hi) {
      try {
        for (int64_t item = lo; item < hi; ++item) {
          if (whole_rows) {
            fused_whole_row(st, ops, order, ph.begin, ph.end, item);
            continue;
          }
          const int64_t r = item >> p, v = item & (slices - 1);
          int64_t val = 0;
          for (size_t b = 0; b < ph.bits.size(); ++b)
            if ((v >> b) & 1) val |= int64_t(1) << ph.bits[b];
          for (size_t at = ph.begin; at < ph.end;) {
            size_t stop = at;
            while (stop < ph.end && near_op(ops[order[stop]], lg)) ++stop;
            if (stop > at + 1) {
              fused_run_on_slice(st, ops, order, at, stop, r, mask, val);
              at = stop;
            } else if (stop == at && at + 1 < ph.end && groupable(st, ops[order[at]], ops[order[at + 1]])) {
              group_on_slice(st, ops, order, at, r, mask, val);  // far ops on one target
              at += kGroupOps;
            } else {
              fused_op_on_slice(st, ops[order[at]], order[at], r, mask, val);
              ++at;
            }
          }
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!err) err = std::current_exception();
      }
    });
    if (err) std::rethrow_exception(err);
  }
}

void check_state(const Tensor& t, const Tensor& ket, const char* what) {
  check_defined(t, what);
  if (t->dtype != ket->dtype)
    throw TypeError(std::string("adjoint_jacobian: ") + what + " has dtype " + dtype_name(t->dtype) + ", the state " +
                    dtype_name(ket->dtype));
  if (t->shape != ket->shape)
    throw ValueError(std::string("adjoint_jacobian: ") + what + " has shape " + shape_str(t->shape) + ", the state " +
                     shape_str(ket->shape));
}

// A state swept in place: its own contiguous memory, which no other swept state overlaps.
void check_swept_in_place(const Tensor& t, const std::vector<Tensor>& others, const char* what) {
  if (!t->is_contiguous() || t->conj)
    throw ValueError(std::string("adjoint_jacobian: ") + what +
                     " swept in place must be contiguous and not conjugated");
  const int64_t b = t->offset, e = t->offset + t->numel();
  for (const Tensor& o : others)
    if (o->storage == t->storage && o->offset < e && b < o->offset + o->numel())
      throw ValueError(std::string("adjoint_jacobian: ") + what + " swept in place overlaps another swept state");
}

// The adjoint Jacobian (adjoint_jacobian). `whole`: the states are swept back through every op, as
// a caller that reads them afterwards needs; otherwise the fused sweep (whose ops were all checked
// when read) stops after the first op with a derivative, since the ops before it add no term.
Tensor jacobian_sweep(const Tensor& state, const std::vector<Tensor>& bras, const std::vector<AdjointOp>& given,
                      int64_t n_cols, bool in_place, bool whole) {
  const char* name = "adjoint_jacobian";
  check_defined(state, name);
  if (!is_complex(state->dtype))
    throw TypeError(std::string(name) + ": the state must be complex64 or complex128, got " + dtype_name(state->dtype));
  if (state->device != DEV_CPU) throw std::runtime_error(std::string(name) + ": this kernel runs on the CPU");
  if (state->dim() < 2) throw ValueError(std::string(name) + ": the state must have shape [batch] + [2]*n");
  if (n_cols < 0) throw ValueError(std::string(name) + ": negative column count");
  const int64_t rows = state->shape[0];
  const int64_t dim = state->numel() / std::max<int64_t>(rows, 1);
  const int64_t terms = int64_t(bras.size());
  for (size_t k = 0; k < given.size(); ++k) {
    const AdjointOp& op = given[k];
    // a rotation kept by its angles has one derivative, for its column if it has one; an entry of a
    // form of its own one per angle, for their columns if they have them
    const size_t derivs = op.form ? size_t(op.angles_per_row()) : op.rotation ? 1 : op.derivs.size();
    if (op.form       ? !op.columns.empty() && op.columns.size() != derivs
        : op.rotation ? op.columns.size() > 1
                      : derivs != op.columns.size())
      throw ValueError(std::string(name) + ": op " + std::to_string(k) + " has " + std::to_string(derivs) +
                       " derivative(s) for " + std::to_string(op.columns.size()) + " column(s)");
    for (int64_t c : op.columns)
      if (c < 0 || c >= n_cols)
        throw ValueError(std::string(name) + ": op " + std::to_string(k) + " fills column " + std::to_string(c) +
                         " of a Jacobian of " + std::to_string(n_cols) + " column(s)");
    for (const Tensor& d : op.derivs) check_defined(d, "a derivative");
  }
  // the ket and the bras are swept on copies unless the caller hands them over (in_place): then the
  // caller's tensors end as the swept states, and one tensor passed twice is refused
  Tensor ket = in_place ? state : clone(state);
  std::vector<Tensor> b;
  b.reserve(bras.size());
  for (const Tensor& t : bras) {
    check_state(t, ket, "a bra");
    b.push_back(in_place ? t : clone(t));
  }
  if (in_place) {
    check_swept_in_place(ket, b, "the state");
    for (size_t j = 0; j < b.size(); ++j) {
      std::vector<Tensor> rest(b.begin(), b.begin() + int64_t(j));
      check_swept_in_place(b[j], rest, "a bra");
    }
  }
  // jac[r, j, col], accumulated in double (a column named by several ops sums their terms), cast once
  std::vector<double> jac(size_t(rows * terms * std::max<int64_t>(n_cols, 0)), 0.0);
  // the ops as the gate kernels take them: rotations kept by their angles get their matrices when
  // the fused sweep does not take the ops
  std::vector<AdjointOp> built;
  const std::vector<AdjointOp>* op_list = &given;
  const int64_t nq = int64_t(ket->dim()) - 1;
  // rows r0..r0+m-1 through every op (views of the ket, the bras and the per-row operators)
  auto sweep = [&](int64_t r0, int64_t m) {
    const bool all = r0 == 0 && m == rows;
    auto rows_of = [&](const Tensor& t) { return all ? t : narrow(t, 0, r0, m); };
    // an operator with one entry per row is cut to the swept rows; a shared one is kept
    auto op_rows = [&](const Tensor& t, int64_t core) {
      return !all && t->dim() == core + 1 && t->shape[0] == rows && rows > 1 ? narrow(t, 0, r0, m) : t;
    };
    const Tensor kv = rows_of(ket);
    std::vector<Tensor> bv;
    bv.reserve(b.size());
    for (const Tensor& t : b) bv.push_back(rows_of(t));
    Tensor tmp;
    std::vector<double> dots(static_cast<size_t>(m), 0.0);
    const std::vector<AdjointOp>& ops = *op_list;
    for (int64_t k = int64_t(ops.size()) - 1; k >= 0; --k) {
      const AdjointOp& op = ops[size_t(k)];
      const Tensor mat = op_rows(op.matrix, op.diag ? 1 : 2);
      if (op.diag) qapply_diag_inplace(kv, mat, op.wires, op.controls, !op.dagger);
      else qapply_inplace(kv, mat, op.wires, op.controls, !op.dagger);
      for (size_t q = 0; q < op.derivs.size(); ++q) {
        const Tensor deriv = op_rows(op.derivs[q], 2);
        const int64_t column = op.columns[q];
        const bool one_wire = op.wires.size() == 1 && op.controls.empty() &&
                              (deriv->numel() == 4 || deriv->numel() == 4 * m);
        if (one_wire) {
          if (op.wires[0] < 0 || op.wires[0] >= nq)
            throw ValueError(std::string(name) + ": wire " + std::to_string(op.wires[0]) + " is out of range for " +
                             std::to_string(nq) + " qubits");
          const int64_t bit = int64_t(1) << (nq - 1 - op.wires[0]);
          Tensor d = contiguous(cast(deriv, ket->dtype));
          dispatch_types<kComplex>(ket->dtype, name, [&](auto tag) {
            using T = decltype(tag);
            bras_deriv_dot_1q<T>(bv, kv->ptr<T>(), d->ptr<T>(), d->numel() != 4, m, dim, bit, dots);
            for (int64_t j = 0; j < terms; ++j)
              for (int64_t r = 0; r < m; ++r)
                jac[size_t(((r0 + r) * terms + j) * n_cols + column)] += 2.0 * dots[size_t(j * m + r)];
          });
        } else {
          if (!tmp) tmp = empty(kv->shape, ket->dtype, ket->device);
          copy_(tmp, kv);
          qapply_inplace(tmp, deriv, op.wires, op.controls, false);
          dispatch_types<kComplex>(ket->dtype, name, [&](auto tag) {
            using T = decltype(tag);
            for (int64_t j = 0; j < terms; ++j) {
              std::fill(dots.begin(), dots.end(), 0.0);
              rows_real_dot<T>(bv[size_t(j)]->ptr<T>(), tmp->ptr<T>(), m, dim, dots.data());
              for (int64_t r = 0; r < m; ++r)
                jac[size_t(((r0 + r) * terms + j) * n_cols + column)] += 2.0 * dots[size_t(r)];
            }
          });
        }
      }
      qapply_inplace_many(bv, mat, op.wires, op.controls, !op.dagger, op.diag);
    }
  };
  // One-target ops: the fused sweep, one pass per op over each piece of the ket and the bras
  RowOpsScratch scratch;
  std::vector<RowOp>& row_ops = scratch.ops();
  bool fused = terms >= 1 && dim == (int64_t(1) << nq) && ket->is_contiguous() && !ket->conj;
  for (const Tensor& t : b) fused = fused && t->is_contiguous() && !t->conj;
  if (fused && row_ops_of(given, rows, nq, ket->dtype, row_ops)) {
    dispatch_types<kComplex>(ket->dtype, name, [&](auto tag) {
      using T = decltype(tag);
      FusedStates<T> st{ket->ptr<T>(), {}, rows, dim, int(nq), piece_bits(int(nq)), {}, {}};
      for (const Tensor& t : b) st.bras.push_back(t->ptr<T>());
      int64_t diffs = 0;
      for (const RowOp& op : row_ops) st.slot.push_back(op.column >= 0 ? diffs++ : -1);
      st.part.assign(size_t(diffs * rows * terms * st.pieces()), 0.0);
      // the ops from the last back to the first (or to the first differentiated one)
      size_t stop = 0;
      if (!whole)
        while (stop < row_ops.size() && row_ops[stop].column < 0) ++stop;
      std::vector<size_t> order;
      order.reserve(row_ops.size() - stop);
      for (size_t k = row_ops.size(); k-- > stop;) order.push_back(k);
      fused_sweep(st, row_ops, order);
      // every op's pieces added in piece order, the ops into their columns in the order swept
      for (size_t k : order) {
        if (st.slot[k] < 0) continue;
        for (int64_t r = 0; r < rows; ++r) {
          const double* part = st.parts_of(k, r);
          for (int64_t j = 0; j < terms; ++j) {
            double s = 0;
            for (int64_t c = 0; c < st.pieces(); ++c) s += part[j * st.pieces() + c];
            jac[size_t((r * terms + j) * n_cols + row_ops[k].column)] += 2.0 * s;
          }
        }
      }
    });
    if (in_place) {
      bump_version(ket);
      for (const Tensor& t : b) bump_version(t);
    }
    Tensor out = empty({rows, terms, n_cols}, DType::Float64, DEV_CPU);
    std::copy(jac.begin(), jac.end(), out->ptr<double>());
    return cast(out, to_real(state->dtype));
  }
  const std::vector<AdjointOp>& ops = *(op_list = &with_matrices(given, built));
  // Small states of several rows: the rows go to the threads when their work fills more than one,
  // each sweeping its rows through all the ops alone (one parallel region for the whole sweep
  // instead of a few per op). Otherwise every op's kernels split the states over the threads.
  // Rows are swept in groups whose ket and bras stay in cache (about 512 KiB) through all the ops.
  const int64_t row_bytes = dim * (1 + terms) * int64_t(itemsize(ket->dtype));
  const int64_t group = std::max<int64_t>(1, (int64_t(512) << 10) / std::max<int64_t>(row_bytes, 1));
  auto sweep_rows = [&](int64_t lo, int64_t hi) {
    for (int64_t r = lo; r < hi; r += group) sweep(r, std::min(group, hi - r));
  };
  if (dim < (int64_t(1) << 14)) {
    std::exception_ptr err;
    std::mutex mu;
    // A row costs a pass over its ket and one over each bra per op; every thread's rows also go
    // through the gate kernels' setup once per op, so a split gains only from some four times the
    // work of the fused sweep's (measured), hence its larger grain.
    constexpr int64_t kSweepGrain = int64_t(1) << 17;
    parallel_for(rows, grain_for(int64_t(ops.size()) * dim * (1 + terms), kSweepGrain), [&](int64_t lo, int64_t hi) {
      try {
        GradModeGuard off(false);
        sweep_rows(lo, hi);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!err) err = std::current_exception();
      }
    });
    if (err) std::rethrow_exception(err);
  } else {
    sweep(0, rows);
  }
  Tensor out = empty({rows, terms, n_cols}, DType::Float64, DEV_CPU);
  std::copy(jac.begin(), jac.end(), out->ptr<double>());
  return cast(out, to_real(state->dtype));
}

}  // namespace

Tensor adjoint_jacobian(const Tensor& state, const std::vector<Tensor>& bras, const std::vector<AdjointOp>& given,
                        int64_t n_cols, bool in_place) {
  // the states swept in place are handed back, so they go back through every op
  return jacobian_sweep(state, bras, given, n_cols, in_place, in_place);
}

void adjoint_replay_(const Tensor& state, const std::vector<AdjointOp>& given) {
  const char* name = "adjoint_replay_";
  check_defined(state, name);
  if (!is_complex(state->dtype) || state->device != DEV_CPU || state->dim() < 2)
    throw TypeError(std::string(name) + ": the state must be a complex CPU tensor of shape [batch] + [2]*n");
  const int64_t rows = state->shape[0];
  const int64_t dim = state->numel() / std::max<int64_t>(rows, 1);
  const int64_t nq = int64_t(state->dim()) - 1;
  if (GradMode::enabled() && state->requires_grad)
    throw std::runtime_error(std::string(name) +
                             ": a state that requires grad cannot be changed in place while gradients are recorded");
  RowOpsScratch scratch;
  std::vector<RowOp>& row_ops = scratch.ops();
  const bool fused = dim == (int64_t(1) << nq) && state->is_contiguous() && !state->conj &&
                     row_ops_of(given, rows, nq, state->dtype, row_ops, true);
  if (!fused) {
    std::vector<AdjointOp> built;
    for (const AdjointOp& op : with_matrices(given, built)) {
      if (op.diag) qapply_diag_inplace(state, op.matrix, op.wires, op.controls, op.dagger);
      else qapply_inplace(state, op.matrix, op.wires, op.controls, op.dagger);
    }
    return;
  }
  // the fused sweep in record order, the state as its one bra
  dispatch_types<kComplex>(state->dtype, name, [&](auto tag) {
    using T = decltype(tag);
    FusedStates<T> st{nullptr, {state->ptr<T>()}, rows, dim, int(nq), piece_bits(int(nq)), {}, {}};
    st.slot.assign(row_ops.size(), -1);
    std::vector<size_t> order(row_ops.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    fused_sweep(st, row_ops, order);
  });
  bump_version(state);
}

namespace {

// adjoint_vjp from its bra: a copy of the ket and the bra swept in place (the caller's state is read,
// never written), then the entries' gradients
AdjointVjp vjp_from_bra(const Tensor& state, const Tensor& bra, const std::vector<AdjointOp>& ops, int64_t n_cols,
                        const std::vector<ColumnGrad>* entries) {
  Tensor ket = clone(state);
  AdjointVjp out;
  out.per_sample = jacobian_sweep(ket, {bra}, ops, n_cols, true, false);  // the swept copies are dropped
  if (entries != nullptr) out.grads = adjoint_column_grads(out.per_sample, *entries);
  return out;
}

}  // namespace

AdjointVjp adjoint_vjp(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                       const std::vector<std::vector<int64_t>>& wires, const std::vector<double>& coefficients,
                       const std::vector<int64_t>& outputs, const Tensor& weights, const std::vector<AdjointOp>& ops,
                       int64_t n_cols, const std::vector<ColumnGrad>* entries) {
  check_defined(state, "adjoint_vjp");
  GradModeGuard off(false);
  return vjp_from_bra(state, pauli_weighted_sum(state, letters, wires, coefficients, outputs, weights), ops, n_cols,
                      entries);
}

AdjointVjp adjoint_vjp(const Tensor& state, const PauliSums& sums, const Tensor& weights,
                       const std::vector<AdjointOp>& ops, int64_t n_cols, const std::vector<ColumnGrad>* entries) {
  check_defined(state, "adjoint_vjp");
  GradModeGuard off(false);
  return vjp_from_bra(state, pauli_weighted_sum(state, sums, weights), ops, n_cols, entries);
}

namespace {
template <class T>
void angle_gate_sweep_row(T* psi, T* lam, int64_t n_amps, int q, const T* uh, const c128* d, int nang, double* out) {
  double s[kAngleSums];
  angle_sums_row(true, psi, lam, n_amps, q, int64_t(1) << q, uh, 0, s);
  for (int j = 0; j < nang; ++j) out[j] = angle_term(d + 4 * j, s);
}
}  // namespace

void angle_gate_row_sweep(c64* psi, c64* lam, int64_t n_amps, int q, const c64* uh, const c128* d, int nang,
                          double* out) {
  angle_gate_sweep_row(psi, lam, n_amps, q, uh, d, nang, out);
}
void angle_gate_row_sweep(c128* psi, c128* lam, int64_t n_amps, int q, const c128* uh, const c128* d, int nang,
                          double* out) {
  angle_gate_sweep_row(psi, lam, n_amps, q, uh, d, nang, out);
}

void u3_factor_angles(char kind, bool dagger, const double* v, double* cs) {
  if (kind != '3') {
    cs[0] = cs[1] = cs[2] = cs[3] = 0;  // U2's terms read none
    return;
  }
  const double a = dagger ? -v[0] : v[0], b = dagger ? -v[2] : v[1];
  cs[0] = std::cos(a), cs[1] = std::sin(a), cs[2] = std::cos(b), cs[3] = std::sin(b);
}

namespace {
// The terms of U2 ('2') or U3 ('3') from the factor sums of the pass, the gate applied U3(a, b, c) (cs
// of u3_factor_angles given): (a, b, c) = (t, p, l), daggered (-t, -l, -p)
template <class T>
bool u3_sweep_row(T* psi, T* lam, int64_t n_amps, int q, const T* uh, char kind, bool dagger, const double* cs,
                  double* out, double* overlap_im) {
  constexpr int64_t W = kFactorAmps<typename T::value_type>;
  if ((kind != '2' && kind != '3') || (overlap_im && kind != '3') || (int64_t(1) << q) < W || uh[0].imag() != 0)
    return false;
  double s[kFactorSums];
  factor_sums_clone(kind == '3', psi, lam, n_amps, q, int64_t(1) << q, uh, 0, s);
  if (overlap_im) *overlap_im = s[1] + s[0];  // Im S00 + Im S11 of the pass's input
  factor_terms(kind, dagger, cs, s, out);
  return true;
}
}  // namespace

bool u3_row_sweep(c64* psi, c64* lam, int64_t n_amps, int q, const c64* uh, char kind, bool dagger, const double* cs,
                  double* out, double* overlap_im) {
  return u3_sweep_row(psi, lam, n_amps, q, uh, kind, dagger, cs, out, overlap_im);
}
bool u3_row_sweep(c128* psi, c128* lam, int64_t n_amps, int q, const c128* uh, char kind, bool dagger, const double* cs,
                  double* out, double* overlap_im) {
  return u3_sweep_row(psi, lam, n_amps, q, uh, kind, dagger, cs, out, overlap_im);
}

}  // namespace tavlo
