// A segment of one-target gates applied as one op (quantum_ops.h, GateSegment).
//
// Forward: each row is copied once and every gate runs on it in turn while it stays in cache. What a
// gate applied at once would read or record is taken when it is appended (quantum_ops.h): the
// angles' values and autograd edges, the state's edge, and a copy of the state when others hold it.
//
// Backward (conjugate-Wirtinger, as every op of the core): with psi the state after gate k and lam
// the gradient there, a rotation U = exp(-i v G / 2) gives d/dv = Re <lam| dU |psi_in> =
// Im <lam| G |psi> / 2 (the phase gate diag(1, e^iv): -Im <lam_1|psi_1>), summed over the gated
// pairs; then psi and lam are taken back through U^H. The sums (partial sums of up to 32 vectors of
// lanes in the state's precision, then double) are kept per row and added up in row order, so the
// result does not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include "autograd/node.h"
#include "core/block_cache.h"
#include "core/dispatch.h"
#include "core/error.h"
#include "core/parallel.h"
#include "ops/core/tensor_core.h"
#include "ops/quantum/gated_runs.h"
#include "ops/quantum/lanes.h"
#include "ops/quantum/quantum_ops.h"

namespace tavlo {

namespace {

using Gate = GateSegment::Gate;
using gated::for_gated_blocks;
using gated::for_gated_runs;
using gated::form_of_2x2;
using gated::kDiag;
using gated::kGeneral;
using gated::kReal;
using gated::kRealImag;
using gated::kSwap;
using gated::lowest_bit;

inline bool diag_kind(char kind) { return kind == 'z' || kind == 'p' || kind == 'd'; }

// A matrix whose first row is real (Mix; the forward's RY then RZ without the RZ's factor).
constexpr int kRealTop = kSwap + 1;

// The forms that leave out a factor of the gate (chain_then_swap, back_two_row) on rows of at least
// 2^8 amplitudes: on fewer the entries made in double, the factors' product and the pass at the
// row's end cost more than the products they save.
constexpr int64_t kLeaveFactorFrom = int64_t(1) << 8;

// The applied gate's entries (a 2x2 matrix, or the two diagonal entries) for applied angle v; the
// adjoint when `adjoint`.
template <class T>
void gate_entries(const Gate& g, double v, bool adjoint, T* e) {
  if (g.kind == 'm' || g.kind == 'd') {
    if (g.kind == 'd') {
      e[0] = T(adjoint ? std::conj(g.m[0]) : g.m[0]);
      e[1] = T(adjoint ? std::conj(g.m[1]) : g.m[1]);
    } else if (adjoint) {
      e[0] = T(std::conj(g.m[0]));
      e[1] = T(std::conj(g.m[2]));
      e[2] = T(std::conj(g.m[1]));
      e[3] = T(std::conj(g.m[3]));
    } else {
      for (int i = 0; i < 4; ++i) e[i] = T(g.m[i]);
    }
    return;
  }
  if (adjoint) v = -v;  // a rotation's adjoint is the rotation by the negated angle
  if (g.kind == 'p') {
    e[0] = T(1);
    e[1] = T(std::complex<double>(std::cos(v), std::sin(v)));
    return;
  }
  const double c = std::cos(v / 2), s = std::sin(v / 2);
  if (g.kind == 'z') {
    e[0] = T(std::complex<double>(c, -s));
    e[1] = T(std::complex<double>(c, s));
  } else if (g.kind == 'x') {
    e[0] = T(std::complex<double>(c, 0));
    e[1] = T(std::complex<double>(0, -s));
    e[2] = T(std::complex<double>(0, -s));
    e[3] = T(std::complex<double>(c, 0));
  } else {  // y
    e[0] = T(std::complex<double>(c, 0));
    e[1] = T(std::complex<double>(-s, 0));
    e[2] = T(std::complex<double>(s, 0));
    e[3] = T(std::complex<double>(c, 0));
  }
}

// A gate under controls on one row, in place: block by block, the arithmetic on real lanes.
template <class R>
TV_SEG_INLINE void apply_controlled(R* x, int64_t n_amps, int q, int64_t cmask, const std::complex<R>* e, bool diag) {
  const int low = lowest_bit(q, cmask);
  const int64_t B = int64_t(1) << low, s = int64_t(1) << q;
  const bool swap = !diag && e[0] == std::complex<R>(0) && e[3] == std::complex<R>(0) && e[1] == std::complex<R>(1) &&
                    e[2] == std::complex<R>(1);
  const R ar = e[0].real(), ai = e[0].imag(), br = e[1].real(), bi = e[1].imag();
  const R cr = diag ? 0 : e[2].real(), ci = diag ? 0 : e[2].imag(), dr = diag ? e[1].real() : e[3].real(),
          di = diag ? e[1].imag() : e[3].imag();
  for_gated_blocks(n_amps, q, cmask, low, [&](int64_t base) __attribute__((always_inline)) {
    R* a = x + 2 * base;
    R* b = x + 2 * (base + s);
    if (swap) {
#pragma omp simd
      for (int64_t t = 0; t < 2 * B; ++t) {
        const R u = a[t];
        a[t] = b[t];
        b[t] = u;
      }
    } else if (diag) {
#pragma omp simd
      for (int64_t t = 0; t < B; ++t) {
        const R x0r = a[2 * t], x0i = a[2 * t + 1], x1r = b[2 * t], x1i = b[2 * t + 1];
        a[2 * t] = ar * x0r - ai * x0i;
        a[2 * t + 1] = ar * x0i + ai * x0r;
        b[2 * t] = dr * x1r - di * x1i;
        b[2 * t + 1] = dr * x1i + di * x1r;
      }
    } else {
#pragma omp simd
      for (int64_t t = 0; t < B; ++t) {
        const R x0r = a[2 * t], x0i = a[2 * t + 1], x1r = b[2 * t], x1i = b[2 * t + 1];
        a[2 * t] = ar * x0r - ai * x0i + br * x1r - bi * x1i;
        a[2 * t + 1] = ar * x0i + ai * x0r + br * x1i + bi * x1r;
        b[2 * t] = cr * x0r - ci * x0i + dr * x1r - di * x1i;
        b[2 * t + 1] = cr * x0i + ci * x0r + dr * x1i + di * x1r;
      }
    }
  });
}

// The lanes' partner amplitudes for a target bit Q below a vector's width: each amplitude
// exchanged with the one whose bit Q differs.
template <int Q, class R, class V>
TV_SEG_INLINE V pair_swap(V x) {
  if constexpr (sizeof(R) == 8) return __builtin_shufflevector(x, x, 2, 3, 0, 1);
  else if constexpr (Q == 0) return __builtin_shufflevector(x, x, 2, 3, 0, 1, 6, 7, 4, 5);
  else return __builtin_shufflevector(x, x, 4, 5, 6, 7, 0, 1, 2, 3);
}

// Calls f(base, len) for the blocks of `len` contiguous amplitudes whose bits of `cmask` are all set.
template <class F>
TV_SEG_INLINE void for_control_blocks(int64_t n_amps, int64_t cmask, F&& f) {
  if (cmask == 0) return f(int64_t(0), n_amps);
  const int low = __builtin_ctzll(uint64_t(cmask));
  const int64_t free = (n_amps - 1) & ~cmask & ~((int64_t(1) << low) - 1);
  for (int64_t i = 0;; i = ((i | ~free) + 1) & free) {
    f(i | cmask, int64_t(1) << low);
    if (i == free) break;
  }
}

// The vectors' lane sums of the angle terms: partial sums in R over at most 32 vectors, then added
// to a double in the order of the vectors.
template <class V, int W>
struct LaneSum {
  V acc{};
  int count = 0;
  double total = 0;
  TV_SEG_INLINE void add(V v) {
    acc += v;
    if (++count == 32) flush();
  }
  TV_SEG_INLINE void flush() {
    total += lanes::total(acc);
    acc = V{};
    count = 0;
  }
  TV_SEG_INLINE double sum() {
    if (count) flush();
    return total;
  }
};

// A LaneSum whose vectors are added in an unsigned form (acc += a * b straight into the sum, the
// compiler's fused multiply-adds), each lane's sign (+1 or -1, exact) put on at the flush.
template <class V, int W>
struct SignedLaneSum : LaneSum<V, W> {
  V sign;
  TV_SEG_INLINE explicit SignedLaneSum(V s) : sign(s) {}
  TV_SEG_INLINE void added() {
    if (++this->count == 32) flush();
  }
  TV_SEG_INLINE void flush() {
    this->acc *= sign;
    LaneSum<V, W>::flush();
  }
  TV_SEG_INLINE double sum() {
    if (this->count) flush();
    return this->total;
  }
};

// One gate of the backward sweep pair by pair (rows narrower than two vectors of lanes).
template <char K, class R>
TV_SEG_INLINE double back_pairs(R* psi, R* lam, int64_t n_amps, int q, int64_t cmask, const std::complex<R>* e,
                                bool diag) {
  const int64_t s = int64_t(1) << q;
  const R ar = e[0].real(), ai = e[0].imag(), br = diag ? 0 : e[1].real(), bi = diag ? 0 : e[1].imag();
  const R cr = diag ? 0 : e[2].real(), ci = diag ? 0 : e[2].imag();
  const R dr = diag ? e[1].real() : e[3].real(), di = diag ? e[1].imag() : e[3].imag();
  double total = 0;
  for (int64_t i0 = 0; i0 < n_amps; ++i0) {
    if ((i0 & s) || (i0 & cmask) != cmask) continue;
    R* p0 = psi + 2 * i0;
    R* p1 = psi + 2 * (i0 + s);
    R* l0 = lam + 2 * i0;
    R* l1 = lam + 2 * (i0 + s);
    const R x0r = p0[0], x0i = p0[1], x1r = p1[0], x1i = p1[1];
    const R g0r = l0[0], g0i = l0[1], g1r = l1[0], g1i = l1[1];
    if constexpr (K == 'x') total += double(g0r * x1i - g0i * x1r + g1r * x0i - g1i * x0r);
    else if constexpr (K == 'y') total += double(g1r * x0r + g1i * x0i - g0r * x1r - g0i * x1i);
    else if constexpr (K == 'z') total += double(g0r * x0i - g0i * x0r - g1r * x1i + g1i * x1r);
    else if constexpr (K == 'p') total -= double(g1r * x1i - g1i * x1r);
    p0[0] = ar * x0r - ai * x0i + br * x1r - bi * x1i;
    p0[1] = ar * x0i + ai * x0r + br * x1i + bi * x1r;
    p1[0] = cr * x0r - ci * x0i + dr * x1r - di * x1i;
    p1[1] = cr * x0i + ci * x0r + dr * x1i + di * x1r;
    l0[0] = ar * g0r - ai * g0i + br * g1r - bi * g1i;
    l0[1] = ar * g0i + ai * g0r + br * g1i + bi * g1r;
    l1[0] = cr * g0r - ci * g0i + dr * g1r - di * g1i;
    l1[1] = cr * g0i + ci * g0r + dr * g1i + di * g1r;
  }
  return total;
}

// Per-lane coefficients: the real parts, and the imaginary parts in the form that multiplies the
// lanes with their re/im exchanged ((cr + i ci) x = cr x + ci' swap(x), ci' = (-ci, ci)).
template <class R, class V, int W>
struct LaneCoef {
  V re, im;
  TV_SEG_INLINE explicit LaneCoef(const std::complex<R>* c) {
    R r[2 * W], i[2 * W];
    for (int j = 0; j < W; ++j) {
      r[2 * j] = r[2 * j + 1] = c[j].real();
      i[2 * j] = -c[j].imag();
      i[2 * j + 1] = c[j].imag();
    }
    std::memcpy(&re, r, sizeof(V));
    std::memcpy(&im, i, sizeof(V));
  }
};

template <class R, class V, int W>
TV_SEG_INLINE V lane_values(const R* v) {
  R r[2 * W];
  for (int j = 0; j < W; ++j) r[2 * j] = r[2 * j + 1] = v[j];
  V out;
  std::memcpy(&out, r, sizeof(V));
  return out;
}

// One gate on vectors of lanes that each hold whole pairs (target bit Q below a vector's width), its
// entries per lane (the identity on the lanes off the low control bits `lo`): the angle term of
// kind K and U^H (form F; a swap's entries are 0 and 1, real on every lane) taking psi and lam back.
template <char K, int F, int Q, class R>
struct LaneGate {
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  using C = std::complex<R>;
  static constexpr int W = L::kAmps;
  static constexpr int G = F == kSwap ? kReal : F;
  V ar, ai, br, bi, t{};
  TV_SEG_INLINE LaneGate(const C* e, bool diag, int64_t lo) {
    const C u00 = e[0], u01 = diag ? C(0) : e[1], u10 = diag ? C(0) : e[2], u11 = diag ? e[1] : e[3];
    C a[W], b[W];
    R on[W], bit[W];
    for (int j = 0; j < W; ++j) {
      const bool ok = (j & lo) == lo, one = (j >> Q) & 1;
      a[j] = !ok ? C(1) : one ? u11 : u00;
      b[j] = !ok ? C(0) : one ? u10 : u01;
      on[j] = ok ? 1 : 0;
      bit[j] = one ? 1 : 0;
    }
    const LaneCoef<R, V, W> A(a), B(b);
    ar = A.re, ai = A.im, br = B.re, bi = B.im;
    const V m = lane_values<R, V, W>(on), one = lane_values<R, V, W>(bit), sgn = L::alt(R(-1));
    // the lanes' term factors: x from swap(partner), y from the partner, z and p from swap(itself)
    if constexpr (K == 'x') t = m * sgn;
    else if constexpr (K == 'y') t = m * (one + one - R(1));
    else if constexpr (K == 'z') t = m * sgn * (R(1) - one - one);
    else if constexpr (K == 'p') t = -(m * sgn * one);
  }
  TV_SEG_INLINE V mix(V x, V xp) const {
    if constexpr (G == kReal) return ar * x + br * xp;
    else if constexpr (G == kDiag) return ar * x + ai * L::swap(x);
    else if constexpr (G == kRealImag) return ar * x + bi * L::swap(xp);
    else return ar * x + ai * L::swap(x) + br * xp + bi * L::swap(xp);
  }
  // x (psi) and g (lam, with Lam) as they stand after the gate: the term into sum, both taken back
  template <bool Lam>
  TV_SEG_INLINE void step(V& x, V& g, LaneSum<V, W>& sum) const {
    const V xp = pair_swap<Q, R>(x);
    if constexpr (Lam) {
      if constexpr (K == 'x') sum.add(t * (g * L::swap(xp)));
      else if constexpr (K == 'y') sum.add(t * (g * xp));
      else if constexpr (K == 'z' || K == 'p') sum.add(t * (g * L::swap(x)));
      g = mix(g, pair_swap<Q, R>(g));
    }
    x = mix(x, xp);
  }
};

// One gate of the backward sweep where a vector of lanes holds amplitudes the gate treats apart:
// the target bit below the vector's width (Q >= 0: each vector holds whole pairs), or a control bit
// there (Q < 0: pairs of vectors 2^q apart, whose lanes off the control leave the gate out). The
// gate's entries go per lane, the identity on the lanes off the controls; the angle terms as in
// back_step, lane by lane. Without Lam, psi alone goes through the matrix e (a gate of the forward).
// A swap (F = kSwap) under a control bit inside a vector exchanges the gated lanes of the two
// vectors by selection: none of the general road's products with 0 and 1 on every vector.
template <char K, int Q, class R, bool Lam = true, int F = kGeneral>
TV_SEG_INLINE double back_lanes(R* psi, R* lam, int64_t n_amps, int q, int64_t cmask, const std::complex<R>* e,
                                bool diag) {
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  using C = std::complex<R>;
  constexpr int W = L::kAmps;
  const int64_t lo = cmask & (W - 1), hi = cmask & ~int64_t(W - 1);
  const C u00 = e[0], u01 = diag ? C(0) : e[1], u10 = diag ? C(0) : e[2], u11 = diag ? e[1] : e[3];
  const V sgn = L::alt(R(-1));
  LaneSum<V, W> sum;
  if constexpr (Q >= 0) {
    const LaneGate<K, F, Q, R> gate(e, diag, lo);
    for_control_blocks(n_amps, hi, [&](int64_t base, int64_t len) __attribute__((always_inline)) {
      R* p = psi + 2 * base;
      R* l = Lam ? lam + 2 * base : nullptr;
      for (int64_t v = 0; v < len; v += W) {
        V x, g{};
        std::memcpy(&x, p + 2 * v, sizeof(V));
        if constexpr (Lam) std::memcpy(&g, l + 2 * v, sizeof(V));
        gate.template step<Lam>(x, g, sum);
        std::memcpy(p + 2 * v, &x, sizeof(V));
        if constexpr (Lam) std::memcpy(l + 2 * v, &g, sizeof(V));
      }
    });
  } else {
    C a[W], b[W], c[W], d[W];
    R on[W];
    for (int j = 0; j < W; ++j) {
      const bool ok = (j & lo) == lo;
      a[j] = ok ? u00 : C(1);
      b[j] = ok ? u01 : C(0);
      c[j] = ok ? u10 : C(0);
      d[j] = ok ? u11 : C(1);
      on[j] = ok ? 1 : 0;
    }
    const LaneCoef<R, V, W> A(a), B(b), Cc(c), D(d);
    const V m = lane_values<R, V, W>(on), ms = m * sgn;
    const int64_t s = int64_t(1) << q;
    for_gated_runs(n_amps, q, hi, W, [&](int64_t i0, int64_t len) __attribute__((always_inline)) {
      R* p0 = psi + 2 * i0;
      R* p1 = psi + 2 * (i0 + s);
      R* l0 = Lam ? lam + 2 * i0 : nullptr;
      R* l1 = Lam ? lam + 2 * (i0 + s) : nullptr;
      if constexpr (F == kSwap) {  // the lanes on the controls exchanged between the two vectors
        auto exchange = [&](R* u0, R* u1) __attribute__((always_inline)) {
          for (int64_t t = 0; t < len; t += W) {
            V x0, x1;
            std::memcpy(&x0, u0 + 2 * t, sizeof(V));
            std::memcpy(&x1, u1 + 2 * t, sizeof(V));
            const auto gated = m != R(0);
            const V y0 = gated ? x1 : x0, y1 = gated ? x0 : x1;
            std::memcpy(u0 + 2 * t, &y0, sizeof(V));
            std::memcpy(u1 + 2 * t, &y1, sizeof(V));
          }
        };
        exchange(p0, p1);
        if constexpr (Lam) exchange(l0, l1);
        return;
      }
      for (int64_t t = 0; t < len; t += W) {
        V x0, x1;
        std::memcpy(&x0, p0 + 2 * t, sizeof(V));
        std::memcpy(&x1, p1 + 2 * t, sizeof(V));
        const V sx0 = L::swap(x0), sx1 = L::swap(x1);
        const V y0 = A.re * x0 + A.im * sx0 + B.re * x1 + B.im * sx1;
        const V y1 = Cc.re * x0 + Cc.im * sx0 + D.re * x1 + D.im * sx1;
        std::memcpy(p0 + 2 * t, &y0, sizeof(V));
        std::memcpy(p1 + 2 * t, &y1, sizeof(V));
        if constexpr (Lam) {
          V g0, g1;
          std::memcpy(&g0, l0 + 2 * t, sizeof(V));
          std::memcpy(&g1, l1 + 2 * t, sizeof(V));
          const V sg0 = L::swap(g0), sg1 = L::swap(g1);
          if constexpr (K == 'x') sum.add(ms * (g0 * sx1 + g1 * sx0));
          else if constexpr (K == 'y') sum.add(m * (g1 * x0 - g0 * x1));
          else if constexpr (K == 'z') sum.add(ms * (g0 * sx0 - g1 * sx1));
          else if constexpr (K == 'p') sum.add(-(ms * (g1 * sx1)));
          const V h0 = A.re * g0 + A.im * sg0 + B.re * g1 + B.im * sg1;
          const V h1 = Cc.re * g0 + Cc.im * sg0 + D.re * g1 + D.im * sg1;
          std::memcpy(l0 + 2 * t, &h0, sizeof(V));
          std::memcpy(l1 + 2 * t, &h1, sizeof(V));
        }
      }
    });
  }
  return sum.sum();
}

// A gate under controls on one row, in place: a target or control bit inside a vector of lanes by
// back_lanes' per-lane entries (the state alone; a CNOT-like swap in its own form), the others block
// by block.
template <class R>
TV_SEG_INLINE void controlled_row(R* x, int64_t n_amps, int q, int64_t cmask, const std::complex<R>* e, bool diag) {
  constexpr int W = lanes::Lanes<R>::kAmps;
  if (n_amps < 2 * W || ((int64_t(1) << q) >= W && !(cmask & (W - 1))))
    return apply_controlled<R>(x, n_amps, q, cmask, e, diag);
  if (!diag && form_of_2x2(e) == kSwap) {  // a CNOT-like gate: lanes exchanged, no arithmetic
    if ((int64_t(1) << q) >= W) back_lanes<0, -1, R, false, kSwap>(x, nullptr, n_amps, q, cmask, e, diag);
    else if (q == 0) back_lanes<0, 0, R, false, kSwap>(x, nullptr, n_amps, q, cmask, e, diag);
    else if constexpr (W > 2) back_lanes<0, 1, R, false, kSwap>(x, nullptr, n_amps, q, cmask, e, diag);
    return;
  }
  if ((int64_t(1) << q) >= W) back_lanes<0, -1, R, false>(x, nullptr, n_amps, q, cmask, e, diag);
  else if (q == 0) back_lanes<0, 0, R, false>(x, nullptr, n_amps, q, cmask, e, diag);
  else if constexpr (W > 2) back_lanes<0, 1, R, false>(x, nullptr, n_amps, q, cmask, e, diag);
}

TV_CLONED(void, controlled_f, (float* x, int64_t n_amps, int q, int64_t cmask, const c64* e, bool diag),
          { controlled_row<float>(x, n_amps, q, cmask, e, diag); })
TV_CLONED(void, controlled_d, (double* x, int64_t n_amps, int q, int64_t cmask, const c128* e, bool diag),
          { controlled_row<double>(x, n_amps, q, cmask, e, diag); })
inline void controlled(c64* x, int64_t n_amps, int q, int64_t cmask, const c64* e, bool diag) {
  controlled_f(reinterpret_cast<float*>(x), n_amps, q, cmask, e, diag);
}
inline void controlled(c128* x, int64_t n_amps, int q, int64_t cmask, const c128* e, bool diag) {
  controlled_d(reinterpret_cast<double*>(x), n_amps, q, cmask, e, diag);
}

template <class T>
void apply_gate(T* row, int64_t n_amps, const Gate& g, const T* e) {
  const bool diag = diag_kind(g.kind);
  if (g.cmask == 0) row_pairs_apply(g.q, row, row, e, 0, n_amps / 2, diag);
  else controlled(row, n_amps, g.q, g.cmask, e, diag);
}

// U^H of one gate (entries e, the two of a diagonal for kDiag) on vectors of lanes of the pair
// (x0, x1), with the products skipped that form F leaves out.
template <int F, class R, class L = lanes::Lanes<R>>
struct Mix {
  using V = typename L::V;
  V ar, ai, br, bi, cr, ci, dr, di;
  TV_SEG_INLINE explicit Mix(const std::complex<R>* e) {
    constexpr bool diag = F == kDiag;
    ar = V{} + e[0].real(), ai = L::alt(e[0].imag());
    br = V{} + (diag ? R(0) : e[1].real()), bi = L::alt(diag ? R(0) : e[1].imag());
    cr = V{} + (diag ? R(0) : e[2].real()), ci = L::alt(diag ? R(0) : e[2].imag());
    dr = V{} + (diag ? e[1].real() : e[3].real()), di = L::alt(diag ? e[1].imag() : e[3].imag());
  }
  // (x0, x1) and their lanes' re/im exchanged (sx0, sx1) to (y0, y1)
  TV_SEG_INLINE void apply(V x0, V x1, V sx0, V sx1, V& y0, V& y1) const {
    if constexpr (F == kSwap) {
      y0 = x1, y1 = x0;
    } else if constexpr (F == kReal) {
      y0 = ar * x0 + br * x1, y1 = cr * x0 + dr * x1;
    } else if constexpr (F == kRealImag) {
      y0 = ar * x0 + bi * sx1, y1 = ci * sx0 + dr * x1;
    } else if constexpr (F == kDiag) {
      y0 = ar * x0 + ai * sx0, y1 = dr * x1 + di * sx1;
    } else if constexpr (F == kRealTop) {
      y0 = ar * x0 + br * x1;
      y1 = cr * x0 + ci * sx0 + dr * x1 + di * sx1;
    } else {
      y0 = ar * x0 + ai * sx0 + br * x1 + bi * sx1;
      y1 = cr * x0 + ci * sx0 + dr * x1 + di * sx1;
    }
  }
};

// The lanes of a rotation's angle term (kind K) on the pair (x0, x1) of psi and (g0, g1) of lam,
// added into acc: Im(conj(g) x) = gr xi - gi xr is the lanes of g * swap(x) times sgn (+1 on the
// real lanes, -1 on the imaginary ones: SignedLaneSum's sign for x, z and p), summed; Re(conj(g) x)
// = gr xr + gi xi the lanes of g * x (sign +1 on every lane for y), summed.
template <char K, class V>
TV_SEG_INLINE V term_into(V acc, V x0, V x1, V sx0, V sx1, V g0, V g1) {
  if constexpr (K == 'x') return acc + g0 * sx1 + g1 * sx0;
  else if constexpr (K == 'y') return acc + g1 * x0 - g0 * x1;
  else if constexpr (K == 'z') return acc + g0 * sx0 - g1 * sx1;
  else return acc - g1 * sx1;  // 'p'
}

template <char K, class R>
TV_SEG_INLINE typename lanes::Lanes<R>::V term_sign() {
  using L = lanes::Lanes<R>;
  return K == 'y' ? typename L::V{} + R(1) : L::alt(R(-1));
}

// Half h of a vector of 64 bytes (lanes::Wide) as a vector of 32 (lanes::Lanes).
template <int H, class N, class V>
TV_SEG_INLINE N half(V v) {
  N out;
  std::memcpy(&out, reinterpret_cast<const char*>(&v) + H * sizeof(N), sizeof(N));
  return out;
}

// A rotation's angle term (term_into) on vectors of L into a sum of Lanes' vectors: a vector of 64
// bytes as its two halves in turn, so the sum takes the terms in the order and with the arithmetic
// of the vectors of 32 bytes one by one.
template <char K, class R, class V>
TV_SEG_INLINE void add_term(SignedLaneSum<typename lanes::Lanes<R>::V, lanes::Lanes<R>::kAmps>& sum, V x0, V x1, V sx0,
                            V sx1, V g0, V g1) {
  using N = typename lanes::Lanes<R>::V;
  if constexpr (sizeof(V) == sizeof(N)) {
    sum.acc = term_into<K>(sum.acc, x0, x1, sx0, sx1, g0, g1), sum.added();
  } else {
    sum.acc = term_into<K>(sum.acc, half<0, N>(x0), half<0, N>(x1), half<0, N>(sx0), half<0, N>(sx1), half<0, N>(g0),
                           half<0, N>(g1));
    sum.added();
    sum.acc = term_into<K>(sum.acc, half<1, N>(x0), half<1, N>(x1), half<1, N>(sx0), half<1, N>(sx1), half<1, N>(g0),
                           half<1, N>(g1));
    sum.added();
  }
}

// Whether the pairs of target q under controls cmask lie in whole vectors of 64 bytes (lanes::Wide),
// which the vector loops then take two of Lanes' vectors at a time.
template <class R>
TV_SEG_INLINE bool wide_pairs(int q, int64_t cmask) {
  constexpr int WW = lanes::Wide<R>::kAmps;
  return (int64_t(1) << q) >= WW && !(cmask & (WW - 1));
}

// Kind of the second gate of back_vectors when it takes one gate only.
constexpr char kNoGate = 1;

// The vector loop of the backward sweep on one row, for a target and controls above a vector's
// width: every block holds whole vectors. Gate B (the later of the two, kind KB, U^H in mb), then
// gate A (kind KA, ma) unless KA is kNoGate, on the same target and controls, each pair of vectors
// loaded once: a gate's angle term from psi and lam as they stand after it, then both taken back
// through its U^H, in the order and with the arithmetic of the gates taken back one by one. The
// terms (unscaled) go to total[0] (B) and total[1] (A).
// With a nonzero `swap_mask` (a bit above q, off cmask) the pairs of the blocks where that bit is
// set are exchanged first: a CNOT-like gate after gate B on the same target, taken back in the same
// pass (a swap is exact, so the terms and values are those of the gates taken back one by one).
template <class R, char KB, char KA, class L, class MB, class MA>
TV_SEG_INLINE void back_vectors(R* psi, R* lam, int64_t n_amps, int q, int64_t cmask, const MB& mb, const MA& ma,
                                double* total, int64_t swap_mask = 0) {
  using V = typename L::V;
  constexpr int W = L::kAmps;
  const int64_t s = int64_t(1) << q;
  SignedLaneSum<typename lanes::Lanes<R>::V, lanes::Lanes<R>::kAmps> sb(term_sign<KB, R>()), sa(term_sign<KA, R>());
  for_gated_runs(n_amps, q, cmask, W, [&](int64_t i0, int64_t len) __attribute__((always_inline)) {
    R* p0 = psi + 2 * i0;
    R* p1 = psi + 2 * (i0 + s);
    R* l0 = lam + 2 * i0;
    R* l1 = lam + 2 * (i0 + s);
    // the pairs read crosswise under the swap, written straight
    const bool cross = (i0 & swap_mask) != 0;
    const R* r0 = cross ? p1 : p0;
    const R* r1 = cross ? p0 : p1;
    const R* k0 = cross ? l1 : l0;
    const R* k1 = cross ? l0 : l1;
    for (int64_t t = 0; t < len; t += W) {
      V x0, x1, g0, g1, y0, y1, h0, h1;
      std::memcpy(&x0, r0 + 2 * t, sizeof(V));
      std::memcpy(&x1, r1 + 2 * t, sizeof(V));
      std::memcpy(&g0, k0 + 2 * t, sizeof(V));
      std::memcpy(&g1, k1 + 2 * t, sizeof(V));
      V sx0 = L::swap(x0), sx1 = L::swap(x1), sg0 = L::swap(g0), sg1 = L::swap(g1);
      if constexpr (KB != 0) add_term<KB, R>(sb, x0, x1, sx0, sx1, g0, g1);
      mb.apply(x0, x1, sx0, sx1, y0, y1);
      mb.apply(g0, g1, sg0, sg1, h0, h1);
      if constexpr (KA != kNoGate) {
        sx0 = L::swap(y0), sx1 = L::swap(y1), sg0 = L::swap(h0), sg1 = L::swap(h1);
        if constexpr (KA != 0) add_term<KA, R>(sa, y0, y1, sx0, sx1, h0, h1);
        ma.apply(y0, y1, sx0, sx1, x0, x1);
        ma.apply(h0, h1, sg0, sg1, g0, g1);
        y0 = x0, y1 = x1, h0 = g0, h1 = g1;
      }
      std::memcpy(p0 + 2 * t, &y0, sizeof(V));
      std::memcpy(p1 + 2 * t, &y1, sizeof(V));
      std::memcpy(l0 + 2 * t, &h0, sizeof(V));
      std::memcpy(l1 + 2 * t, &h1, sizeof(V));
    }
  });
  if constexpr (KB != 0) total[0] = sb.sum();
  if constexpr (KA != kNoGate && KA != 0) total[1] = sa.sum();
}

// One gate of the backward sweep on one row: the angle term d/dv (kind K: 'x', 'y', 'z', 'p', or 0
// for none) from psi (the state after the gate) and lam (the gradient there), then both taken back
// through the gate: e holds U^H (its diagonal entries e[0], e[1] when diag). Blocks of whole vectors
// of lanes go through the vector loop; a target or control bit inside a vector goes to back_lanes,
// rows narrower than two vectors pair by pair.
template <char K, int F, class R, bool Wd>
TV_SEG_INLINE double back_step(R* psi, R* lam, int64_t n_amps, int q, int64_t cmask, const std::complex<R>* e) {
  constexpr bool diag = F == kDiag;
  constexpr int W = lanes::Lanes<R>::kAmps;
  constexpr int WB = W == 4 ? 2 : 1;  // the amplitude bits inside a vector
  double total = 0;
  if (n_amps < 2 * W) {
    total = back_pairs<K, R>(psi, lam, n_amps, q, cmask, e, diag);
  } else if (q < WB) {
    if constexpr (WB > 1)
      total = q == 0 ? back_lanes<K, 0, R, true, F>(psi, lam, n_amps, q, cmask, e, diag)
                     : back_lanes<K, 1, R, true, F>(psi, lam, n_amps, q, cmask, e, diag);
    else total = back_lanes<K, 0, R, true, F>(psi, lam, n_amps, q, cmask, e, diag);
  } else if (cmask & (W - 1)) {
    total = back_lanes<K, -1, R, true, F == kSwap ? kSwap : kGeneral>(psi, lam, n_amps, q, cmask, e, diag);
  } else if (Wd && wide_pairs<R>(q, cmask)) {
    if constexpr (Wd) {
      const Mix<F, R, lanes::Wide<R>> m(e);
      back_vectors<R, K, kNoGate, lanes::Wide<R>>(psi, lam, n_amps, q, cmask, m, m, &total);
    }
  } else {
    const Mix<F, R> m(e);
    back_vectors<R, K, kNoGate, lanes::Lanes<R>>(psi, lam, n_amps, q, cmask, m, m, &total);
  }
  // the rotations' terms carry a factor 1/2 (U = exp(-i v G / 2)), the phase gate's none
  return K == 'p' || K == 0 ? total : 0.5 * total;
}

template <char K, class R, bool Wd>
TV_SEG_INLINE double back_form(int form, R* psi, R* lam, int64_t n_amps, int q, int64_t cmask,
                               const std::complex<R>* e) {
  switch (form) {
    case kReal: return back_step<K, kReal, R, Wd>(psi, lam, n_amps, q, cmask, e);
    case kRealImag: return back_step<K, kRealImag, R, Wd>(psi, lam, n_amps, q, cmask, e);
    case kDiag: return back_step<K, kDiag, R, Wd>(psi, lam, n_amps, q, cmask, e);
    case kSwap: return back_step<K, kSwap, R, Wd>(psi, lam, n_amps, q, cmask, e);
    default: return back_step<K, kGeneral, R, Wd>(psi, lam, n_amps, q, cmask, e);
  }
}

// The form of U^H (entries e, the two of a diagonal when diag). The diagonal form reads the two
// entries of a diagonal, so a full matrix that happens to be diagonal goes as a general one.
template <class T>
int form_of(const T* e, bool diag) {
  if (diag) return kDiag;
  const int f = form_of_2x2(e);
  return f == kDiag ? kGeneral : f;
}

template <class R, bool Wd>
TV_SEG_INLINE double back_gate(char kind, bool grad, R* psi, R* lam, int64_t n_amps, int q, int64_t cmask,
                               const std::complex<R>* e, bool diag) {
  const int form = form_of(e, diag);
  if (!grad) return back_form<0, R, Wd>(form, psi, lam, n_amps, q, cmask, e);
  switch (kind) {  // the rotations' own forms
    case 'x': return back_step<'x', kRealImag, R, Wd>(psi, lam, n_amps, q, cmask, e);
    case 'y': return back_step<'y', kReal, R, Wd>(psi, lam, n_amps, q, cmask, e);
    case 'z': return back_step<'z', kDiag, R, Wd>(psi, lam, n_amps, q, cmask, e);
    default: return back_step<'p', kDiag, R, Wd>(psi, lam, n_amps, q, cmask, e);
  }
}

// The row loops, compiled once per instruction-set level.
TV_CLONED_WIDE(double, back_gate_f,
               (char kind, bool grad, float* psi, float* lam, int64_t n_amps, int q, int64_t cmask, const c64* e,
                bool diag),
               return back_gate<float, kWide>(kind, grad, psi, lam, n_amps, q, cmask, e, diag);)
TV_CLONED_WIDE(double, back_gate_d,
               (char kind, bool grad, double* psi, double* lam, int64_t n_amps, int q, int64_t cmask, const c128* e,
                bool diag),
               return back_gate<double, kWide>(kind, grad, psi, lam, n_amps, q, cmask, e, diag);)
inline double back_gate_row(char kind, bool grad, c64* psi, c64* lam, int64_t n_amps, int q, int64_t cmask,
                            const c64* e, bool diag) {
  return back_gate_f(kind, grad, reinterpret_cast<float*>(psi), reinterpret_cast<float*>(lam), n_amps, q, cmask, e,
                     diag);
}
inline double back_gate_row(char kind, bool grad, c128* psi, c128* lam, int64_t n_amps, int q, int64_t cmask,
                            const c128* e, bool diag) {
  return back_gate_d(kind, grad, reinterpret_cast<double*>(psi), reinterpret_cast<double*>(lam), n_amps, q, cmask, e,
                     diag);
}

// ---- two rotations on one target taken back in one pass ----
// Consecutive rotations (kinds x, y, z, each with an angle term) on the same target under the same
// controls, as an RY then an RZ on one wire, go back through the row (or tile) together: the pair of
// vectors is loaded once for both. Each gate keeps its own form and arithmetic.
inline bool two_rotations(const Gate& a, const Gate& b) {
  auto rot = [](char k) { return k == 'x' || k == 'y' || k == 'z'; };
  return a.q == b.q && a.cmask == b.cmask && a.param >= 0 && b.param >= 0 && rot(a.kind) && rot(b.kind);
}

template <char K>
constexpr int kRotationForm = K == 'x'   ? kRealImag
                              : K == 'y' ? kReal
                                         : kDiag;

// U^H of a rotation of kind K (the entries gate_entries gives its adjoint) on vectors of lanes of the
// pair (x0, x1), the products of Mix of its form, from two numbers: the cosine c on the diagonal and
// t (RY: the entry above the diagonal, the one below being -t; RZ: the first entry's imaginary part,
// the second's being -t; RX: the imaginary part of both entries off the diagonal). The pair loops
// then hold two vectors per gate in registers instead of four, which they spilled to the stack.
// With Ph (an RZ only) U^H = e[0] diag(1, e[1] / e[0]) goes as its diagonal matrix without the factor
// e[0], whose entry e[1] / e[0] the caller puts in e[1] (phase_entries): the first amplitude of a
// pair is left as it is, and psi and lam both stay off by the factor, which no angle term sees (each
// is bilinear in conj(lam) and psi) until the caller puts them right.
template <char K, class R, class L = lanes::Lanes<R>, bool Ph = false>
struct RotationMix {
  using V = typename L::V;
  V c, t;
  TV_SEG_INLINE explicit RotationMix(const std::complex<R>* e) {
    static_assert(!Ph || K == 'z', "the form without the factor is an RZ's");
    c = V{} + (Ph ? e[1].real() : e[0].real());
    if constexpr (K == 'y') t = V{} + e[1].real();
    else if constexpr (Ph) t = L::alt(e[1].imag());
    else if constexpr (K == 'z') t = L::alt(e[0].imag());
    else t = L::alt(e[1].imag());
  }
  TV_SEG_INLINE void apply(V x0, V x1, V sx0, V sx1, V& y0, V& y1) const {
    if constexpr (K == 'y') {
      y0 = c * x0 + t * x1, y1 = c * x1 - t * x0;
    } else if constexpr (Ph) {
      y0 = x0, y1 = c * x1 + t * sx1;
    } else if constexpr (K == 'z') {
      y0 = c * x0 + t * sx0, y1 = c * x1 - t * sx1;
    } else {
      y0 = c * x0 + t * sx1, y1 = t * sx0 + c * x1;
    }
  }
};

// The two gates on vectors of lanes that each hold whole pairs (target bit Q below a vector's width).
template <char KB, char KA, int Q, class R>
TV_SEG_INLINE void back_two_lanes(R* psi, R* lam, int64_t n_amps, int64_t cmask, const std::complex<R>* eb,
                                  const std::complex<R>* ea, double* d) {
  using V = typename lanes::Lanes<R>::V;
  constexpr int W = lanes::Lanes<R>::kAmps;
  const int64_t lo = cmask & (W - 1), hi = cmask & ~int64_t(W - 1);
  const LaneGate<KB, kRotationForm<KB>, Q, R> gb(eb, KB == 'z', lo);
  const LaneGate<KA, kRotationForm<KA>, Q, R> ga(ea, KA == 'z', lo);
  LaneSum<V, W> sb, sa;
  for_control_blocks(n_amps, hi, [&](int64_t base, int64_t len) __attribute__((always_inline)) {
    R* p = psi + 2 * base;
    R* l = lam + 2 * base;
    for (int64_t v = 0; v < len; v += W) {
      V x, g;
      std::memcpy(&x, p + 2 * v, sizeof(V));
      std::memcpy(&g, l + 2 * v, sizeof(V));
      gb.template step<true>(x, g, sb);
      ga.template step<true>(x, g, sa);
      std::memcpy(p + 2 * v, &x, sizeof(V));
      std::memcpy(l + 2 * v, &g, sizeof(V));
    }
  });
  d[0] = sb.sum();
  d[1] = sa.sum();
}

// The pair loop of back_two_kinds with the RZ among the two (if any) in the form without its factor
// when Ph.
template <char KB, char KA, class R, class L, bool Ph>
TV_SEG_INLINE void back_two_vectors(R* psi, R* lam, int64_t n_amps, int q, int64_t cmask, const std::complex<R>* eb,
                                    const std::complex<R>* ea, double* d, int64_t swap_mask) {
  const RotationMix<KB, R, L, Ph && KB == 'z'> mb(eb);
  const RotationMix<KA, R, L, Ph && KA == 'z'> ma(ea);
  back_vectors<R, KB, KA, L>(psi, lam, n_amps, q, cmask, mb, ma, d, swap_mask);
}

// With `phased` (uncontrolled gates), an RZ among the two goes in the form without its factor where
// the pairs lie in whole vectors: its entries then hold that form (phase_entries), and true is put
// in *phased.
template <char KB, char KA, class R, bool Wd>
TV_SEG_INLINE void back_two_kinds(R* psi, R* lam, int64_t n_amps, int q, int64_t cmask, const std::complex<R>* eb,
                                  const std::complex<R>* ea, double* d, int64_t swap_mask, bool* phased) {
  constexpr int W = lanes::Lanes<R>::kAmps;
  if ((int64_t(1) << q) < W) {
    if (q == 0) back_two_lanes<KB, KA, 0, R>(psi, lam, n_amps, cmask, eb, ea, d);
    else if constexpr (W > 2) back_two_lanes<KB, KA, 1, R>(psi, lam, n_amps, cmask, eb, ea, d);
    return;
  }
  constexpr bool has_z = KB == 'z' || KA == 'z';
  const bool ph = has_z && phased != nullptr;
  if (ph) *phased = true;
  if constexpr (Wd) {
    if (wide_pairs<R>(q, cmask)) {
      if (ph) back_two_vectors<KB, KA, R, lanes::Wide<R>, has_z>(psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask);
      else back_two_vectors<KB, KA, R, lanes::Wide<R>, false>(psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask);
      return;
    }
  }
  if (ph) back_two_vectors<KB, KA, R, lanes::Lanes<R>, has_z>(psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask);
  else back_two_vectors<KB, KA, R, lanes::Lanes<R>, false>(psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask);
}

template <char KB, class R, bool Wd>
TV_SEG_INLINE void back_two_of(char ka, R* psi, R* lam, int64_t n_amps, int q, int64_t cmask, const std::complex<R>* eb,
                               const std::complex<R>* ea, double* d, int64_t swap_mask, bool* phased) {
  if (ka == 'x') back_two_kinds<KB, 'x', R, Wd>(psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask, phased);
  else if (ka == 'y') back_two_kinds<KB, 'y', R, Wd>(psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask, phased);
  else back_two_kinds<KB, 'z', R, Wd>(psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask, phased);
}

// Gate b (the later, kind kb, U^H in eb) then gate a (ka, ea) of two_rotations on one row: their
// angle terms in d[0] (b) and d[1] (a), and true; false (nothing done) for a row narrower than two
// vectors of lanes and for a control bit inside a vector under a target above it, which back_gate
// takes one gate at a time. A nonzero swap_mask (one bit above q, the control of a CNOT-like swap
// after gate b on the same target) takes that swap back first in the same pass, for a target whose
// pairs lie in whole vectors (q at or above a vector's width) alone: false otherwise, nothing done.
template <class R, bool Wd>
TV_SEG_INLINE bool back_two(char kb, char ka, R* psi, R* lam, int64_t n_amps, int q, int64_t cmask,
                            const std::complex<R>* eb, const std::complex<R>* ea, double* d, int64_t swap_mask,
                            bool* phased) {
  constexpr int W = lanes::Lanes<R>::kAmps;
  if (n_amps < 2 * W || ((int64_t(1) << q) >= W && (cmask & (W - 1)))) return false;
  if (swap_mask != 0 && ((int64_t(1) << q) < W || (swap_mask & cmask) || (swap_mask >> q) <= 1)) return false;
  if (kb == 'x') back_two_of<'x', R, Wd>(ka, psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask, phased);
  else if (kb == 'y') back_two_of<'y', R, Wd>(ka, psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask, phased);
  else back_two_of<'z', R, Wd>(ka, psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask, phased);
  d[0] *= 0.5;  // U = exp(-i v G / 2)
  d[1] *= 0.5;
  return true;
}

TV_CLONED_WIDE(bool, back_two_f,
               (char kb, char ka, float* psi, float* lam, int64_t n_amps, int q, int64_t cmask, const c64* eb,
                const c64* ea, double* d, int64_t swap_mask, bool* phased),
               return back_two<float, kWide>(kb, ka, psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask, phased);)
TV_CLONED_WIDE(bool, back_two_d,
               (char kb, char ka, double* psi, double* lam, int64_t n_amps, int q, int64_t cmask, const c128* eb,
                const c128* ea, double* d, int64_t swap_mask, bool* phased),
               return back_two<double, kWide>(kb, ka, psi, lam, n_amps, q, cmask, eb, ea, d, swap_mask, phased);)

// The entries of an RZ's U^H in the form without its factor e[0] (RotationMix with Ph): e[1] / e[0],
// made in double, in e[1] (e[0] stays).
template <class T>
inline void phase_entries(T* e) {
  e[1] = T(c128(e[1]) * std::conj(c128(e[0])));
}

// Two rotations of back_two on one row. `phase` (null: every gate whole) is the product, so far, of
// the conjugated factors that the RZs left out (RotationMix with Ph): psi and lam are `phase` times
// their values, as they are after a Rot taken back as its U3 (backward_gate); the factors can be left
// out of uncontrolled gates alone, whose factor every amplitude of the row takes.
template <class T>
inline bool back_two_row(char kb, char ka, T* psi, T* lam, int64_t n_amps, int q, int64_t cmask, const T* eb,
                         const T* ea, double* d, int64_t swap_mask = 0, c128* phase = nullptr) {
  using R = typename T::value_type;
  auto run = [&](const T* b, const T* a, bool* phased) {
    if constexpr (std::is_same_v<R, float>)
      return back_two_f(kb, ka, reinterpret_cast<float*>(psi), reinterpret_cast<float*>(lam), n_amps, q, cmask, b, a, d,
                        swap_mask, phased);
    else
      return back_two_d(kb, ka, reinterpret_cast<double*>(psi), reinterpret_cast<double*>(lam), n_amps, q, cmask, b, a,
                        d, swap_mask, phased);
  };
  // the form goes in the pair loops of a target whose pairs lie in whole vectors (back_two_kinds)
  const bool ph = phase != nullptr && n_amps >= kLeaveFactorFrom && cmask == 0 &&
                  (int64_t(1) << q) >= lanes::Lanes<R>::kAmps && (kb == 'z' || ka == 'z');
  if (!ph) return run(eb, ea, nullptr);
  T pb[4] = {eb[0], eb[1], eb[2], eb[3]}, pa[4] = {ea[0], ea[1], ea[2], ea[3]};
  if (kb == 'z') phase_entries(pb);
  if (ka == 'z') phase_entries(pa);
  bool phased = false;
  const bool done = run(pb, pa, &phased);
  if (done && phased) {
    if (kb == 'z') *phase *= std::conj(c128(eb[0]));
    if (ka == 'z') *phase *= std::conj(c128(ea[0]));
  }
  return done;
}

// Uncontrolled gate entries e (the two of a diagonal when diag) on target q, then a swap of the
// target's pairs where bit `swap_mask` (one bit above q) is set, in one pass of one row: each pair
// through the matrix, written crosswise under the swap (the target's pairs in whole vectors).
template <class R, int F, class L>
TV_SEG_INLINE void gate_then_swap(R* x, int64_t n_amps, int q, const std::complex<R>* e, int64_t swap_mask) {
  using V = typename L::V;
  constexpr int W = L::kAmps;
  const Mix<F, R, L> m(e);
  const int64_t s = int64_t(1) << q;
  for_gated_runs(n_amps, q, 0, W, [&](int64_t i0, int64_t len) __attribute__((always_inline)) {
    const bool cross = (i0 & swap_mask) != 0;
    R* p0 = x + 2 * i0;
    R* p1 = x + 2 * (i0 + s);
    R* w0 = cross ? p1 : p0;
    R* w1 = cross ? p0 : p1;
    for (int64_t t = 0; t < len; t += W) {
      V x0, x1, y0, y1;
      std::memcpy(&x0, p0 + 2 * t, sizeof(V));
      std::memcpy(&x1, p1 + 2 * t, sizeof(V));
      m.apply(x0, x1, L::swap(x0), L::swap(x1), y0, y1);
      std::memcpy(w0 + 2 * t, &y0, sizeof(V));
      std::memcpy(w1 + 2 * t, &y1, sizeof(V));
    }
  });
}

// gate_then_swap, or false (nothing done) unless the target's pairs lie in whole vectors of lanes. The
// entries e are of form `form`: kDiag (the two of a diagonal), kRealTop or kGeneral.
template <class R, bool Wd, class L>
TV_SEG_INLINE void then_swap_form(R* x, int64_t n_amps, int q, const std::complex<R>* e, int form, int64_t swap_mask) {
  if (form == kDiag) gate_then_swap<R, kDiag, L>(x, n_amps, q, e, swap_mask);
  else if (form == kRealTop) gate_then_swap<R, kRealTop, L>(x, n_amps, q, e, swap_mask);
  else gate_then_swap<R, kGeneral, L>(x, n_amps, q, e, swap_mask);
}
template <class R, bool Wd>
TV_SEG_INLINE bool then_swap(R* x, int64_t n_amps, int q, const std::complex<R>* e, int form, int64_t swap_mask) {
  constexpr int W = lanes::Lanes<R>::kAmps;
  if ((int64_t(1) << q) < W || (swap_mask >> q) <= 1 || swap_mask >= n_amps) return false;
  if constexpr (Wd) {
    if (wide_pairs<R>(q, 0)) {
      then_swap_form<R, Wd, lanes::Wide<R>>(x, n_amps, q, e, form, swap_mask);
      return true;
    }
  }
  then_swap_form<R, Wd, lanes::Lanes<R>>(x, n_amps, q, e, form, swap_mask);
  return true;
}

TV_CLONED_WIDE(bool, then_swap_f, (float* x, int64_t n_amps, int q, const c64* e, int form, int64_t swap_mask),
               return then_swap<float, kWide>(x, n_amps, q, e, form, swap_mask);)
TV_CLONED_WIDE(bool, then_swap_d, (double* x, int64_t n_amps, int q, const c128* e, int form, int64_t swap_mask),
               return then_swap<double, kWide>(x, n_amps, q, e, form, swap_mask);)
inline bool then_swap_row(c64* x, int64_t n_amps, int q, const c64* e, int form, int64_t swap_mask) {
  return then_swap_f(reinterpret_cast<float*>(x), n_amps, q, e, form, swap_mask);
}
inline bool then_swap_row(c128* x, int64_t n_amps, int q, const c128* e, int form, int64_t swap_mask) {
  return then_swap_d(reinterpret_cast<double*>(x), n_amps, q, e, form, swap_mask);
}

// Whether gate h is a swap of its target's pairs (the matrix X) under one control bit above its
// target (a CNOT whose control lies above it in the row or tile): `swap_mask` for back_two_row.
inline int64_t swap_control(const Gate& h) {
  const bool x = h.kind == 'm' && h.m[0] == c128(0) && h.m[3] == c128(0) && h.m[1] == c128(1) && h.m[2] == c128(1);
  if (!x || h.cmask == 0 || (h.cmask & (h.cmask - 1)) || (h.cmask >> h.q) <= 1) return 0;
  return h.cmask;
}

inline double applied_angle(const std::vector<double>& angles, const Gate& g, int64_t row) {
  return angles[size_t(g.angle + (g.per_row ? row : 0))];
}

// ---- the gates of forms.h: generator rotations, one-target gates of several angles, fixed pairs ----
inline bool wide_kind(char kind) { return kind == 'g' || kind == 'a' || kind == 's'; }
// a gate on one target bit under controls: all but the generator rotations and the fixed pairs
inline bool one_target(char kind) { return kind != 'g' && kind != 's'; }
// The bits a gate reads or writes: its target and controls, or every bit of its form.
inline uint64_t gate_wires(const Gate& g) {
  if (!one_target(g.kind)) return uint64_t(g.form.fixed | g.form.flip | g.form.sign_mask);
  return (uint64_t(1) << g.q) | uint64_t(g.cmask);
}
// The bits a tile must hold for the gate: a one-target gate's target (its controls may lie off the
// tile), every bit of a form.
inline uint64_t tile_targets(const Gate& g) { return one_target(g.kind) ? uint64_t(1) << g.q : gate_wires(g); }

// G[a][b] = sum lam_a conj(x_b) over the gated pairs (a, b the target's bit) of one row: the operator
// gradient of a one-target gate. By vectors of lanes: a pair of vectors 2^q apart, or, for a target
// bit inside a vector, each vector with its lanes exchanged with their partners'; lanes off a control
// bit inside a vector are masked out, blocks off the controls above it skipped. Re(g conj(x)) is the
// sum of the lanes of g * x, Im(g conj(x)) that of (g * (-1, 1)) * swap(x); the sums go in R over at
// most 32 vectors (LaneSum), then in double, in the vectors' order. Rows narrower than two vectors
// go pair by pair.
template <class R>
TV_SEG_INLINE void outer_sums(const R* lam, const R* x, int64_t n_amps, int q, int64_t cmask, double* out) {
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  const int64_t s = int64_t(1) << q;
  if (n_amps < 2 * W) {
    double g[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t i0 = 0; i0 < n_amps; ++i0) {
      if ((i0 & s) || (i0 & cmask) != cmask) continue;
      const R* l0 = lam + 2 * i0;
      const R* l1 = lam + 2 * (i0 + s);
      const R* x0 = x + 2 * i0;
      const R* x1 = x + 2 * (i0 + s);
      const double lr0 = l0[0], li0 = l0[1], lr1 = l1[0], li1 = l1[1];
      const double xr0 = x0[0], xi0 = x0[1], xr1 = x1[0], xi1 = x1[1];
      g[0] += lr0 * xr0 + li0 * xi0, g[1] += li0 * xr0 - lr0 * xi0;
      g[2] += lr0 * xr1 + li0 * xi1, g[3] += li0 * xr1 - lr0 * xi1;
      g[4] += lr1 * xr0 + li1 * xi0, g[5] += li1 * xr0 - lr1 * xi0;
      g[6] += lr1 * xr1 + li1 * xi1, g[7] += li1 * xr1 - lr1 * xi1;
    }
    for (int i = 0; i < 8; ++i) out[i] = g[i];
    return;
  }
  const int64_t lo = cmask & (W - 1), hi = cmask & ~int64_t(W - 1);
  // the lanes on the controls inside a vector, and (for a target inside a vector) those of each side
  alignas(32) R m0[2 * W], m1[2 * W];
  for (int l = 0; l < W; ++l) {
    const bool on = (l & lo) == lo, one = s < W && (l & s);
    m0[2 * l] = m0[2 * l + 1] = on && !one ? R(1) : R(0);
    m1[2 * l] = m1[2 * l + 1] = on && (s >= W || one) ? R(1) : R(0);
  }
  V k0, k1;
  std::memcpy(&k0, m0, sizeof(V));
  std::memcpy(&k1, m1, sizeof(V));
  const V alt = L::alt(R(1));
  V s0{}, s1{}, s2{}, s3{}, s4{}, s5{}, s6{}, s7{};
  int held = 0;
  double g[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  auto flush = [&]() __attribute__((always_inline)) {
    g[0] += lanes::total(s0), g[1] += lanes::total(s1), g[2] += lanes::total(s2), g[3] += lanes::total(s3);
    g[4] += lanes::total(s4), g[5] += lanes::total(s5), g[6] += lanes::total(s6), g[7] += lanes::total(s7);
    s0 = s1 = s2 = s3 = s4 = s5 = s6 = s7 = V{};
    held = 0;
  };
  // lam's lanes of side 0 and 1 (g0, g1), and x's lanes that pair with them as b = 0 and b = 1
  auto add = [&](V g0, V g1, V x00, V x01, V x10, V x11) __attribute__((always_inline)) {
    g0 *= k0, g1 *= k1;
    const V a0 = g0 * alt, a1 = g1 * alt;
    s0 += g0 * x00, s1 += a0 * L::swap(x00), s2 += g0 * x01, s3 += a0 * L::swap(x01);
    s4 += g1 * x10, s5 += a1 * L::swap(x10), s6 += g1 * x11, s7 += a1 * L::swap(x11);
    if (++held == 32) flush();
  };
  auto in_vectors = [&](auto Q) __attribute__((always_inline)) {
    for_control_blocks(n_amps, hi, [&](int64_t base, int64_t len) __attribute__((always_inline)) {
      for (int64_t v = base; v < base + len; v += W) {
        V g, y;
        std::memcpy(&g, lam + 2 * v, sizeof(V));
        std::memcpy(&y, x + 2 * v, sizeof(V));
        const V yp = pair_swap<decltype(Q)::value, R>(y);
        add(g, g, y, yp, yp, y);
      }
    });
  };
  if (s < W) {
    if (q == 0) in_vectors(std::integral_constant<int, 0>{});
    else if constexpr (W > 2) in_vectors(std::integral_constant<int, 1>{});
  } else {
    for_gated_runs(n_amps, q, hi, W, [&](int64_t i0, int64_t len) __attribute__((always_inline)) {
      for (int64_t t = i0; t < i0 + len; t += W) {
        V g0, g1, y0, y1;
        std::memcpy(&g0, lam + 2 * t, sizeof(V));
        std::memcpy(&g1, lam + 2 * (t + s), sizeof(V));
        std::memcpy(&y0, x + 2 * t, sizeof(V));
        std::memcpy(&y1, x + 2 * (t + s), sizeof(V));
        add(g0, g1, y0, y1, y0, y1);
      }
    });
  }
  flush();
  for (int i = 0; i < 8; ++i) out[i] = g[i];
}

TV_CLONED(void, outer_f, (const float* lam, const float* x, int64_t n_amps, int q, int64_t cmask, double* out),
          { outer_sums<float>(lam, x, n_amps, q, cmask, out); })
TV_CLONED(void, outer_d, (const double* lam, const double* x, int64_t n_amps, int q, int64_t cmask, double* out),
          { outer_sums<double>(lam, x, n_amps, q, cmask, out); })
inline void outer_row(const c64* lam, const c64* x, int64_t n_amps, int q, int64_t cmask, double* out) {
  outer_f(reinterpret_cast<const float*>(lam), reinterpret_cast<const float*>(x), n_amps, q, cmask, out);
}
inline void outer_row(const c128* lam, const c128* x, int64_t n_amps, int q, int64_t cmask, double* out) {
  outer_d(reinterpret_cast<const double*>(lam), reinterpret_cast<const double*>(x), n_amps, q, cmask, out);
}

// An 'a' gate's matrix (and derivatives) at row b's angles.
// An 'a' gate of angles shared by the rows keeps its matrix in m and, after its angles, the real and
// imaginary parts of its derivatives' blocks, made once when it is appended.
inline void angle_blocks(const Gate& g, const std::vector<double>& angles, int64_t b, c128* u, c128* d) {
  if (g.per_row) {
    angle_gate_blocks(g.akind, angles.data() + g.angle + b * g.nang, g.dagger, u, d);
    return;
  }
  const double* kept = angles.data() + g.angle + g.nang;
  for (int i = 0; i < 4; ++i) u[i] = g.m[i];
  for (int i = 0; i < 4 * g.nang; ++i) d[i] = c128(kept[2 * i], kept[2 * i + 1]);
}

inline void adjoint_2x2(const c128* m, c128* out) {
  out[0] = std::conj(m[0]), out[1] = std::conj(m[2]), out[2] = std::conj(m[1]), out[3] = std::conj(m[3]);
}

// a * b written out (std::complex checks its result for NaN parts at every product)
template <class T>
inline T times(T a, T b) {
  return T(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// x[0 .. n) times f, in place, by vectors of lanes (the products of Mix: f.real() x + f.imag() (i x)).
template <class R>
TV_SEG_INLINE void times_row(R* x, int64_t n, std::complex<R> f) {
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  const V fr = V{} + f.real(), fi = L::alt(f.imag());
  int64_t i = 0;
  for (; i + W <= n; i += W) {
    V v;
    std::memcpy(&v, x + 2 * i, sizeof(V));
    v = fr * v + fi * L::swap(v);
    std::memcpy(x + 2 * i, &v, sizeof(V));
  }
  auto* z = reinterpret_cast<std::complex<R>*>(x);
  for (; i < n; ++i) z[i] = times(z[i], f);
}
TV_CLONED(void, times_row_f, (float* x, int64_t n, c64 f), { times_row<float>(x, n, f); })
TV_CLONED(void, times_row_d, (double* x, int64_t n, c128 f), { times_row<double>(x, n, f); })
inline void times_row(c64* x, int64_t n, c64 f) { times_row_f(reinterpret_cast<float*>(x), n, f); }
inline void times_row(c128* x, int64_t n, c128 f) { times_row_d(reinterpret_cast<double*>(x), n, f); }

// The entries of a one-target gate as the forward applies it at row b's angles (the two of a
// diagonal when it returns true).
template <class T>
TV_SEG_INLINE bool forward_entries(const Gate& g, const std::vector<double>& angles, int64_t b, T* e) {
  if (g.kind == 'a') {
    c128 u[4], d[12];
    angle_blocks(g, angles, b, u, d);
    for (int i = 0; i < 4; ++i) e[i] = T(u[i]);
    return false;
  }
  gate_entries<T>(g, g.angle >= 0 ? applied_angle(angles, g, b) : 0.0, false, e);
  return diag_kind(g.kind);
}

// The forward's entries of one-target gate k, or of gates k, k + 1, ... (before `end`) as one matrix
// where they are uncontrolled one-target gates that share their target, as an RY then an RZ on one
// wire, or a U3 then an RZ: the row goes through them in one pass. e gets the entries (the two of a
// diagonal when diag) of the product, the number of gates it holds is returned. `two` (when given)
// gets the entries of the first gate and, if the product holds more, of the second.
template <class T, class At>
TV_SEG_INLINE size_t chain_entries(At&& at, size_t k, size_t end, const std::vector<double>& angles, int64_t b, T* e,
                                   bool& diag, T* two = nullptr) {
  const Gate& g = at(k);
  diag = forward_entries<T>(g, angles, b, e);
  if (two) std::copy(e, e + 4, two);
  if (g.cmask != 0) return 1;
  size_t j = k + 1;
  for (; j < end; ++j) {
    const Gate& h = at(j);
    if (h.cmask != 0 || h.q != g.q || !one_target(h.kind)) break;
    T f[4];
    const bool hd = forward_entries<T>(h, angles, b, f);
    if (two && j == k + 1) std::copy(f, f + 4, two + 4);
    if (diag && hd) {
      e[0] = times(f[0], e[0]);
      e[1] = times(f[1], e[1]);
      continue;
    }
    // F E as full matrices (h applied after the gates so far)
    const T a[4] = {e[0], diag ? T(0) : e[1], diag ? T(0) : e[2], diag ? e[1] : e[3]};
    const T c[4] = {f[0], hd ? T(0) : f[1], hd ? T(0) : f[2], hd ? f[1] : f[3]};
    e[0] = times(c[0], a[0]) + times(c[1], a[2]);
    e[1] = times(c[0], a[1]) + times(c[1], a[3]);
    e[2] = times(c[2], a[0]) + times(c[3], a[2]);
    e[3] = times(c[2], a[1]) + times(c[3], a[3]);
    diag = false;
  }
  return j - k;
}

// The chain of chain_entries (its first two gates' entries in `two`) then a CNOT-like swap of its
// target (swap_mask) in one pass of x. A chain of an RY then an RZ goes as its matrix without the
// RZ's factor e^(-iv/2), whose first row is real (kRealTop), when the pass takes that form, and
// `phase` is multiplied by the factor left out: x is then its value over `phase`, which the caller
// puts right. False when the pass does not take the swap (nothing done).
template <class T, class At>
TV_SEG_INLINE bool chain_then_swap(At&& at, size_t k, size_t count, const T* two, T* x, int64_t n_amps, int q,
                                   const T* e, bool diag, int64_t swap_mask, c128& phase) {
  if (count == 2 && n_amps >= kLeaveFactorFrom && at(k).kind == 'y' && at(k + 1).kind == 'z') {
    const T* y = two;
    const T* z = two + 4;
    // diag(z0, z1) RY = z0 diag(1, z1 / z0) RY, made in double
    const c128 d = c128(z[1]) * std::conj(c128(z[0]));
    const T f[4] = {y[0], y[1], T(d * c128(y[2])), T(d * c128(y[3]))};
    if (!then_swap_row(x, n_amps, q, f, kRealTop, swap_mask)) return false;
    phase *= c128(z[0]);
    return true;
  }
  return then_swap_row(x, n_amps, q, e, diag ? kDiag : kGeneral, swap_mask);
}

// One gate on row b in place.
template <class T>
void forward_gate(T* row, int64_t n_amps, const Gate& g, const std::vector<double>& angles, int64_t b) {
  T e[4];
  if (g.kind == 'g') {
    gen_row(g.form, applied_angle(angles, g, b), row, row, n_amps);
    return;
  }
  if (g.kind == 's') {
    pair_row(g.form, g.m, row, static_cast<T*>(nullptr), n_amps);
    return;
  }
  forward_entries<T>(g, angles, b, e);
  apply_gate(row, n_amps, g, e);
}

// What the factor road (u3_row_sweep) takes of an uncontrolled U2, U3 or Rot at angles v: the U^H its
// pass applies and the cosines and sines of the angles a and b of the U3(a, b, c) it takes back (kept
// once per gate when the rows share the angles). Rot(p, t, o) = e^ib U3(t, o, p), b = -(p + o) / 2 (its adjoint
// e^-ib U3(t, o, p)^H), goes back through the U3 alone: psi and lam stay off by the same phase e^ib
// for the rest of the row, which no angle term sees (each is bilinear in conj(lam) and psi), and the
// caller puts lam right at the row's end; the phase's own term in p and o is -db Im <lam|psi>.
struct FactorPart {
  c128 uh[4];
  double cs[4];
};
inline FactorPart factor_part(const Gate& g, const double* v, const c128* uh) {
  FactorPart f;
  if (g.akind == 'r') {
    const double w[3] = {v[1], v[2], v[0]};
    c128 u[4], d[12];
    angle_gate_blocks('3', w, g.dagger, u, d);
    adjoint_2x2(u, f.uh);
    u3_factor_angles('3', g.dagger, w, f.cs);
  } else {
    for (int i = 0; i < 4; ++i) f.uh[i] = uh[i];
    u3_factor_angles(g.akind, g.dagger, v, f.cs);
  }
  return f;
}

// One gate of the backward sweep on row b: psi (the state after the gate) and lam (the gradient
// there) taken back through it, and its angle terms (times the gate's sign) into out[0 .. nang).
// A Rot taken back as its U3 (factor_part) multiplies `phase` by its phase e^ib (a unit factor, kept as
// one: a sum of the angles would round away the bits of the smaller ones); `part` is the gate's factor
// road when kept, else null.
template <class T>
void backward_gate(T* psi, T* lam, int64_t n_amps, const Gate& g, const std::vector<double>& angles, int64_t b,
                   double* out, c128& phase, const FactorPart* part) {
  const bool grad = g.param >= 0;
  if (g.kind == 'g') {
    const double v = applied_angle(angles, g, b), d = gen_row_sweep(g.form, v, psi, lam, n_amps);
    if (grad) out[0] = g.sign * d;
    return;
  }
  if (g.kind == 's') {
    c128 mh[4];
    adjoint_2x2(g.m, mh);
    pair_row(g.form, mh, psi, lam, n_amps);
    return;
  }
  if (g.kind == 'a') {
    c128 u[4], d[12], uh[4];
    angle_blocks(g, angles, b, u, d);
    adjoint_2x2(u, uh);
    T e[4];
    for (int i = 0; i < 4; ++i) e[i] = T(uh[i]);
    if (grad && g.cmask == 0) {
      // every angle's term from the pass that takes psi and lam back
      const double* v = angles.data() + g.angle + (g.per_row ? b * g.nang : 0);
      const FactorPart f = part ? *part : factor_part(g, v, uh);
      T fe[4];
      for (int i = 0; i < 4; ++i) fe[i] = T(f.uh[i]);
      if (g.akind == 'r') {
        double t[3], im = 0;
        if (u3_row_sweep(psi, lam, n_amps, g.q, fe, '3', g.dagger, f.cs, t, &im)) {
          const double ph = (g.dagger ? -0.5 : 0.5) * im;
          out[0] = t[2] + ph, out[1] = t[0], out[2] = t[1] + ph;
          const double s = g.dagger ? 0.5 : -0.5;
          phase *= std::polar(1.0, s * v[0]) * std::polar(1.0, s * v[2]);
          return;
        }
      } else if (u3_row_sweep(psi, lam, n_amps, g.q, fe, g.akind, g.dagger, f.cs, out)) {
        return;
      }
      angle_gate_row_sweep(psi, lam, n_amps, g.q, e, d, g.nang, out);
      return;
    }
    if (grad) {
      // under controls, two passes: d angle j = Re <lam| dU_j |x> = Re sum conj(G) (dU_j U^H), G = sum
      // lam psi^H over the output's gated pairs, then psi and lam back
      double G[8];
      outer_row(lam, psi, n_amps, g.q, g.cmask, G);
      for (int j = 0; j < g.nang; ++j) {
        const c128* dj = d + 4 * j;
        const c128 m[4] = {dj[0] * uh[0] + dj[1] * uh[2], dj[0] * uh[1] + dj[1] * uh[3], dj[2] * uh[0] + dj[3] * uh[2],
                           dj[2] * uh[1] + dj[3] * uh[3]};
        double acc = 0;
        for (int k = 0; k < 4; ++k) acc += G[2 * k] * m[k].real() + G[2 * k + 1] * m[k].imag();
        out[j] = acc;
      }
    }
    back_gate_row(0, false, psi, lam, n_amps, g.q, g.cmask, e, false);  // psi and lam back in one pass
    return;
  }
  T e[4];
  gate_entries<T>(g, g.angle >= 0 ? applied_angle(angles, g, b) : 0.0, true, e);
  const double v = back_gate_row(g.kind, grad, psi, lam, n_amps, g.q, g.cmask, e, diag_kind(g.kind));
  if (grad) out[0] = g.sign * v;
}

// Row b of the segment's output: the row of the input (row == src: in place), then every gate on
// it in turn.
template <class T>
void forward_row(T* row, const T* src, int64_t n_amps, const std::vector<Gate>& gates,
                 const std::vector<double>& angles, int64_t b, size_t from = 0) {
  if (row != src) std::memcpy(row, src, size_t(n_amps) * sizeof(T));
  c128 phase(1, 0);  // the factors that chain_then_swap left out: the row is its value over phase
  for (size_t k = from; k < gates.size();) {
    const Gate& g = gates[k];
    if (!one_target(g.kind)) {
      forward_gate(row, n_amps, g, angles, b);
      ++k;
      continue;
    }
    T e[4];
    bool diag = false;
    T two[8];
    auto at = [&](size_t i) -> const Gate& { return gates[i]; };
    const size_t k0 = k;
    k += chain_entries<T>(at, k, gates.size(), angles, b, e, diag, two);
    // a CNOT-like swap of the same target next: in the same pass
    if (g.cmask == 0 && k < gates.size() && gates[k].q == g.q && swap_control(gates[k]) != 0 &&
        chain_then_swap<T>(at, k0, k - k0, two, row, n_amps, g.q, e, diag, swap_control(gates[k]), phase)) {
      ++k;
      continue;
    }
    if (g.cmask == 0) row_pairs_apply(g.q, row, row, e, 0, n_amps / 2, diag);
    else controlled(row, n_amps, g.q, g.cmask, e, diag);
  }
  if (phase != c128(1, 0)) times_row(row, n_amps, T(phase));
}

// ---- leading gates on rows of one basis amplitude: a product state ----
// A row whose amplitudes are all zero but the first (a new state, |0...0> times a number c) stays a
// product state under uncontrolled gates on distinct targets: after such gates on the bits of `seen`,
// amplitude i is c times one factor per gate (entry [bit of i, 0] of its matrix, in gate order) when
// i's bits lie in `seen`, else zero. The leading run of such gates is written that way, every amplitude
// once, instead of one pass of the row per gate. The row goes in chunks of 2^kProductBits amplitudes
// (the chunk count from the row's size alone): a chunk's first amplitude is c times the factors of
// the gates on bits above the chunk's, the chunk is filled from it by the gates on its own bits, each
// doubling the amplitudes written so far (in bit order from the lowest, by vectors of lanes, when
// they set every bit of the chunk; else in gate order); the same products as the gates applied one
// by one (whose other terms multiply zeros), in another order of the factors.
constexpr int kProductBits = 12;

// The leading gates that keep a product state one: uncontrolled, each on a target of its own.
size_t product_prefix(const std::vector<Gate>& gates) {
  uint64_t seen = 0;
  size_t k = 0;
  for (; k < gates.size(); ++k) {
    const Gate& g = gates[k];
    if (g.cmask != 0 || wide_kind(g.kind) || ((seen >> g.q) & 1)) break;
    seen |= uint64_t(1) << g.q;
  }
  return k;
}

// Whether every row holds no amplitude but its first (exact zeros, of either sign).
template <class T>
bool basis_rows(const T* x, int64_t rows, int64_t n_amps) {
  using R = typename T::value_type;
  std::vector<char> ok(size_t(rows), 0);
  parallel_for(rows, grain_for(n_amps, int64_t(1) << 18), [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const R* r = reinterpret_cast<const R*>(x + b * n_amps) + 2;
      const int64_t len = 2 * (n_amps - 1);
      bool zero = true;
      for (int64_t i = 0; zero && i < len; i += 256) {
        const int64_t stop = std::min(len, i + 256);
        bool any = false;
#pragma omp simd reduction(|| : any)
        for (int64_t j = i; j < stop; ++j) any = any || r[j] != R(0);
        zero = !any;
      }
      ok[size_t(b)] = zero;
    }
  });
  for (char v : ok)
    if (!v) return false;
  return true;
}

// A chunk of 2^L amplitudes of a product state whose gates set every one of its bits, from its first
// amplitude c[0]: f holds the factors (f0, f1) of bit k at f[2k], f[2k + 1]. Bit by bit from the
// lowest, amplitudes [2^k, 2^(k+1)) become f1 times those below them, which then take f0: each block
// is contiguous, so the products go by vectors of lanes.
template <class R>
TV_SEG_INLINE void product_fill(R* c, int L, const std::complex<R>* f) {
  using Ln = lanes::Lanes<R>;
  using V = typename Ln::V;
  constexpr int W = Ln::kAmps;
  for (int k = 0; k < L; ++k) {
    const int64_t len = int64_t(1) << k;
    const std::complex<R> f0 = f[2 * k], f1 = f[2 * k + 1];
    if (len < W) {
      auto* z = reinterpret_cast<std::complex<R>*>(c);
      for (int64_t i = 0; i < len; ++i) {
        z[len + i] = times(f1, z[i]);
        z[i] = times(f0, z[i]);
      }
      continue;
    }
    const V ar = V{} + f0.real(), ai = Ln::alt(f0.imag()), br = V{} + f1.real(), bi = Ln::alt(f1.imag());
    for (int64_t i = 0; i < len; i += W) {
      V x;
      std::memcpy(&x, c + 2 * i, sizeof(V));
      const V sx = Ln::swap(x);
      const V y0 = ar * x + ai * sx, y1 = br * x + bi * sx;
      std::memcpy(c + 2 * (len + i), &y1, sizeof(V));
      std::memcpy(c + 2 * i, &y0, sizeof(V));
    }
  }
}
TV_CLONED(void, product_fill_f, (float* c, int L, const c64* f), { product_fill<float>(c, L, f); })
TV_CLONED(void, product_fill_d, (double* c, int L, const c128* f), { product_fill<double>(c, L, f); })
inline void product_fill_row(c64* c, int L, const c64* f) { product_fill_f(reinterpret_cast<float*>(c), L, f); }
inline void product_fill_row(c128* c, int L, const c128* f) { product_fill_d(reinterpret_cast<double*>(c), L, f); }

// The first `m` gates (a product prefix) written into dst from rows of one basis amplitude in src
// (src == dst: in place).
template <class T>
void product_forward(const T* src, T* dst, int64_t rows, int n, const std::vector<Gate>& gates, size_t m,
                     const std::vector<double>& angles) {
  const int64_t n_amps = int64_t(1) << n;
  const int L = std::min(n, kProductBits);
  const int64_t chunk = int64_t(1) << L, chunks = n_amps >> L, low_mask = chunk - 1;
  std::vector<T> first(static_cast<size_t>(rows)), col(static_cast<size_t>(rows) * m * 2);
  uint64_t seen = 0;
  for (int64_t b = 0; b < rows; ++b) {
    first[size_t(b)] = src[b * n_amps];
    for (size_t k = 0; k < m; ++k) {
      const Gate& g = gates[k];
      T e[4];
      gate_entries<T>(g, g.angle >= 0 ? applied_angle(angles, g, b) : 0.0, false, e);
      col[(size_t(b) * m + k) * 2] = e[0];
      col[(size_t(b) * m + k) * 2 + 1] = diag_kind(g.kind) ? T(0) : e[2];
    }
  }
  for (size_t k = 0; k < m; ++k) seen |= uint64_t(1) << gates[k].q;
  const bool full_low = (seen & uint64_t(low_mask)) == uint64_t(low_mask);
  // with every low bit set by a gate, each row's factors of the low bits in bit order
  std::vector<T> low(full_low ? size_t(rows) * size_t(L) * 2 : 0);
  if (full_low)
    for (int64_t b = 0; b < rows; ++b)
      for (size_t k = 0; k < m; ++k)
        if (gates[k].q < L)
          for (int j = 0; j < 2; ++j)
            low[(size_t(b) * size_t(L) + size_t(gates[k].q)) * 2 + size_t(j)] =
                col[(size_t(b) * m + k) * 2 + size_t(j)];
  parallel_for(rows * chunks, grain_for(chunk, int64_t(1) << 16), [&](int64_t lo, int64_t hi) {
    for (int64_t item = lo; item < hi; ++item) {
      const int64_t b = item / chunks, base = (item % chunks) << L;
      const T* f = col.data() + size_t(b) * m * 2;
      T* c = dst + b * n_amps + base;
      T v = first[size_t(b)];
      if (uint64_t(base) & ~seen) v = T(0);  // a high bit that no gate sets
      for (size_t k = 0; k < m; ++k)
        if (gates[k].q >= L) v = times(v, f[2 * k + ((base >> gates[k].q) & 1)]);
      if (!full_low) std::fill(c, c + chunk, T(0));
      c[0] = v;
      if (full_low) {
        product_fill_row(c, L, low.data() + size_t(b) * size_t(L) * 2);
        continue;
      }
      int64_t filled = 0;  // the low bits set so far: amplitudes at its subsets are written
      for (size_t k = 0; k < m; ++k) {
        const int q = gates[k].q;
        if (q >= L) continue;
        const int64_t bit = int64_t(1) << q;
        const T f0 = f[2 * k], f1 = f[2 * k + 1];
        for (int64_t i = filled;; i = (i - 1) & filled) {
          c[i | bit] = times(f1, c[i]);
          c[i] = times(f0, c[i]);
          if (i == 0) break;
        }
        filled |= bit;
      }
    }
  });
}

// Rows per thread, at least: about 2^17 amplitude updates each.
int64_t row_grain(int64_t n_amps, int64_t gates) {
  return grain_for(n_amps * std::max<int64_t>(gates, 1), int64_t(1) << 17);
}

// ---- rows larger than a cache: tiles ----
// Rows of up to 2^kRowBits amplitudes go through all the gates row by row. A larger row is cut into
// tiles of 2^K amplitudes (K counted from the precision alone: 256 KiB of complex64 or 128 KiB of
// complex128 per tile, so a tile of the state and of its gradient stay in a core's cache), and the
// gates into runs whose targets (for a gate of forms.h every bit of its form) all lie on the tile
// bits of the run: the bits below `low` and the h bits of `high` (low + h = K). A run goes through
// the row tile by tile: a tile's amplitudes are gathered into a buffer of 2^K (2^h chunks of 2^low
// contiguous ones; none when h = 0, as the tile is then contiguous), every gate of the run is applied
// there with its bits renumbered (a high bit high[i] becomes bit low + i, an order-keeping map), and
// the tile goes back. Each amplitude pair sees the same arithmetic
// as on the whole row; the backward's sums are kept per tile and added in tile order, so the result
// depends on the row's size alone, never on the team.
constexpr int kRowBits = 14;
constexpr int kMinChunkBits = 8;  // chunks of at least 2^8 contiguous amplitudes: h <= K - 8

inline int tile_bits(DType dt) { return dt == DType::Complex64 ? 14 : 13; }

// A gate as a tile sees it: its target and controls on the tile's bits renumbered, and the control
// bits off the tile, which a tile either holds all set or skips the gate.
struct TileGate {
  Gate g;
  int64_t outside = 0;
};

struct Run {
  size_t begin = 0, end = 0;
  int low = 0;
  std::vector<int> high;  // ascending
  int64_t high_mask = 0;
  std::vector<TileGate> gates;
};

// The smallest h (at most K - kMinChunkBits) for which at most h of the targets in `mask` lie at or
// above K - h, or -1 when none does. For the smallest h exactly h do (for h - 1 more than h - 1 lie at
// or above K - h + 1), so the high bits of a run lie above its low part.
inline int high_count(uint64_t mask, int K) {
  for (int h = 0; h <= K - kMinChunkBits; ++h)
    if (__builtin_popcountll(mask >> (K - h)) <= h) return h;
  return -1;
}

// Gates on disjoint wires commute, so gates[from:] may go in another order, each after every earlier
// gate that shares a wire with it (target or control), for fewer runs, each a pass of the row: a run
// takes, while one fits, the earliest ready gate whose target the run has already, else the earliest
// ready gate whose target still fits (the gates before `from` keep their places). The order depends
// on the gates alone; the gates of such a reordering give the same state up to rounding.
constexpr size_t kMaxScheduled = 1024;  // longer lists keep their order (the choice is quadratic)

std::vector<Gate> schedule_runs(const std::vector<Gate>& gates, int K, size_t from) {
  const size_t G = gates.size();
  if (G - from > kMaxScheduled || G - from < 2) return gates;
  const size_t count = G - from;
  std::vector<uint64_t> wires(count);
  for (size_t j = 0; j < count; ++j) wires[j] = gate_wires(gates[from + j]);
  std::vector<int> waiting(count, 0);  // the earlier gates sharing a wire, not yet placed
  for (size_t j = 0; j < count; ++j)
    for (size_t i = 0; i < j; ++i)
      if (wires[i] & wires[j]) ++waiting[j];
  std::vector<char> placed(count, 0);
  std::vector<Gate> out(gates.begin(), gates.begin() + std::ptrdiff_t(from));
  uint64_t targets = 0;
  while (out.size() < G) {
    size_t pick = count, fits = count;
    for (size_t j = 0; j < count; ++j) {
      if (placed[j] || waiting[j] != 0) continue;
      const uint64_t bit = tile_targets(gates[from + j]);
      if ((targets & bit) == bit) {
        pick = j;
        break;
      }
      if (fits == count && high_count(targets | bit, K) >= 0) fits = j;
    }
    if (pick == count) pick = fits;
    if (pick == count) {  // nothing ready fits: a new run
      targets = 0;
      continue;
    }
    placed[pick] = 1;
    targets |= tile_targets(gates[from + pick]);
    out.push_back(gates[from + pick]);
    for (size_t j = pick + 1; j < count; ++j)
      if (wires[pick] & wires[j]) --waiting[j];
  }
  return out;
}

// The runs of gates[from:] on rows of 2^n amplitudes in tiles of 2^K: each as long as its targets fit.
std::vector<Run> plan_runs(const std::vector<Gate>& gates, int n, int K, size_t from = 0) {
  std::vector<Run> runs;
  for (size_t i = from; i < gates.size();) {
    uint64_t targets = 0;
    size_t j = i;
    while (j < gates.size()) {
      const uint64_t t = targets | tile_targets(gates[j]);
      if (high_count(t, K) < 0) break;
      targets = t;
      ++j;
    }
    Run r;
    r.begin = i;
    r.end = j;
    const int h = high_count(targets, K);
    r.low = K - h;
    for (int q = r.low; q < n; ++q)
      if ((targets >> q) & 1) r.high.push_back(q);
    for (int q : r.high) r.high_mask |= int64_t(1) << q;
    auto renumber = [&](int64_t bits) {
      int64_t out = bits & ((int64_t(1) << r.low) - 1);
      for (size_t k = 0; k < r.high.size(); ++k)
        if ((bits >> r.high[k]) & 1) out |= int64_t(1) << (r.low + int(k));
      return out;
    };
    const int64_t tile_mask = ((int64_t(1) << r.low) - 1) | r.high_mask;
    for (size_t k = i; k < j; ++k) {
      TileGate tg{gates[k]};
      if (!one_target(tg.g.kind)) {  // every bit of a form lies on the tile
        GenForm& f = tg.g.form;
        f.flip = renumber(f.flip), f.sign_mask = renumber(f.sign_mask), f.fixed = renumber(f.fixed);
        f.head = renumber(f.head);
        r.gates.push_back(tg);
        continue;
      }
      tg.g.q = __builtin_ctzll(uint64_t(renumber(int64_t(1) << gates[k].q)));
      tg.g.cmask = renumber(gates[k].cmask & tile_mask);
      tg.outside = gates[k].cmask & ~tile_mask;
      r.gates.push_back(tg);
    }
    runs.push_back(std::move(r));
    i = j;
  }
  return runs;
}

// In gates[from:], two rotations on one target that are the last gates on its wire before a
// CNOT-like swap of it (swap_control) move down to just before the swap, past gates on other wires
// (which commute with them, so the state is the same up to rounding): the backward then takes the
// three back in one pass instead of two. Gates on one target are never cut apart by plan_runs, so
// the three fall in one run. The order depends on the gates alone.
void sink_rotations(std::vector<Gate>& gates, size_t from) {
  for (size_t k = from + 2; k < gates.size(); ++k) {
    if (swap_control(gates[k]) == 0) continue;
    const uint64_t wire = uint64_t(1) << gates[k].q;
    size_t j = k;  // the last gate before k on the swap's target wire (as target, control or form bit)
    while (j > from && !(gate_wires(gates[j - 1]) & wire)) --j;
    if (j < from + 2 || j == k) continue;
    const Gate& a = gates[j - 2];
    const Gate& b = gates[j - 1];
    if (a.cmask != 0 || b.q != gates[k].q || !two_rotations(a, b)) continue;
    std::rotate(gates.begin() + std::ptrdiff_t(j - 2), gates.begin() + std::ptrdiff_t(j),
                gates.begin() + std::ptrdiff_t(k));
  }
}

// The tiles' order of gates[from:]: fewest runs, each swap after its target's rotations.
std::vector<Gate> forward_order(const std::vector<Gate>& gates, int K, size_t from) {
  std::vector<Gate> order = schedule_runs(gates, K, from);
  sink_rotations(order, from);
  return order;
}

// The tiles of one row under a run: the offset in the row of tile t (t's bits spread over the bits
// of neither the low part nor `high`) and of chunk c of a tile (c's bits spread over `high`).
inline int64_t spread(int64_t v, int64_t mask) {
  int64_t out = 0;
  for (int64_t m = mask; v && m; m &= m - 1, v >>= 1)
    if (v & 1) out |= m & -m;
  return out;
}

// With `controls_first`, tile t's lowest bits go to the bits off the tile that a gate of the run
// takes as controls, and its other bits above them: the tiles a gate skips (a control bit clear)
// then lie among those it acts on all along the tiles' order, not all in one half (as for a control
// on a high bit), so each thread's stretch of tiles holds its share of the work. Every tile stays one
// item, so the state does not change; the backward keeps t's bits in place (the tiles' order of its
// sums).
template <class T>
struct TileMap {
  int64_t other_mask, chunk, chunks;
  int64_t control_mask = 0, rest_mask = 0;
  int control_bits = 0;
  std::vector<int64_t> chunk_at;
  TileMap(const Run& r, int n, bool controls_first = false) {
    other_mask = ((int64_t(1) << n) - 1) & ~((int64_t(1) << r.low) - 1) & ~r.high_mask;
    chunk = int64_t(1) << r.low;
    chunks = int64_t(1) << r.high.size();
    for (int64_t c = 0; c < chunks; ++c) chunk_at.push_back(spread(c, r.high_mask));
    if (controls_first)
      for (const TileGate& tg : r.gates) control_mask |= tg.outside & other_mask;
    rest_mask = other_mask & ~control_mask;
    control_bits = __builtin_popcountll(uint64_t(control_mask));
  }
  int64_t base(int64_t t) const {
    if (control_bits == 0) return spread(t, other_mask);
    return spread(t & ((int64_t(1) << control_bits) - 1), control_mask) | spread(t >> control_bits, rest_mask);
  }
  void gather(T* buf, const T* row, int64_t base) const {
    for (int64_t c = 0; c < chunks; ++c)
      std::memcpy(buf + c * chunk, row + base + chunk_at[size_t(c)], size_t(chunk) * sizeof(T));
  }
  void scatter(T* row, const T* buf, int64_t base) const {
    for (int64_t c = 0; c < chunks; ++c)
      std::memcpy(row + base + chunk_at[size_t(c)], buf + c * chunk, size_t(chunk) * sizeof(T));
  }
};

// A tile's buffer (psi and lam in the backward) in a block of the core's block cache of at least
// kScratchBytes: blocks from that size up start on a huge page (core/block_cache.cpp), so the buffer
// lies in physical memory in one piece. On pages of 4 KiB, placed where the system puts them, the
// lines of the two tiles meet in some sets of the processor's second-level cache more often than it
// has ways, and a pass over the tile took 10-15% longer in one process than in another; the cache
// gives the block back to the next tile's buffer without new page faults. With the cache off
// (PYTAVLO_BLOCK_CACHE=0) every such block would fault in anew: the buffer is then the C library's.
constexpr size_t kScratchBytes = size_t(4) << 20;

template <class T>
class TileScratch {
 public:
  explicit TileScratch(size_t n) {
    if (n == 0) return;
    if (block_cache_stats().enabled) {
      p_ = block_alloc(std::max(n * sizeof(T), kScratchBytes), &cap_);
    } else {
      own_.resize(n);
      p_ = own_.data();
    }
  }
  ~TileScratch() {
    if (cap_ > 0) block_free(p_, cap_);
  }
  TileScratch(const TileScratch&) = delete;
  TileScratch& operator=(const TileScratch&) = delete;
  T* data() const { return static_cast<T*>(p_); }

 private:
  std::vector<T> own_;
  void* p_ = nullptr;
  size_t cap_ = 0;
};

// Tiles per thread, at least, for a run of `gates` gates over tiles of 2^K: about 2^17 amplitude
// updates each.
int64_t tile_grain(int K, size_t gates, int64_t passes) {
  return grain_for((int64_t(1) << K) * int64_t(std::max<size_t>(gates, 1)) * passes, int64_t(1) << 17);
}

// lam alone taken back through a gate of forms.h (U^H lam), in place.
template <class T>
void lam_back(T* lam, int64_t n_amps, const Gate& g, const std::vector<double>& angles, int64_t b) {
  if (g.kind == 'g') {
    gen_row(g.form, -applied_angle(angles, g, b), lam, lam, n_amps);
    return;
  }
  c128 uh[4];
  if (g.kind == 's') {
    adjoint_2x2(g.m, uh);
    pair_row(g.form, uh, lam, static_cast<T*>(nullptr), n_amps);
    return;
  }
  c128 u[4], d[12];
  angle_blocks(g, angles, b, u, d);
  adjoint_2x2(u, uh);
  T e[4];
  for (int i = 0; i < 4; ++i) e[i] = T(uh[i]);
  apply_gate(lam, n_amps, g, e);
}

// The rows of src through every gate into dst (src == dst: in place), run by run over the tiles.
template <class T>
void tiled_forward(const T* src, T* dst, int64_t rows, int n, int K, const std::vector<Run>& runs,
                   const std::vector<double>& angles) {
  const int64_t n_amps = int64_t(1) << n, tiles = int64_t(1) << (n - K), tile = int64_t(1) << K;
  if (runs.empty()) {
    if (src != dst)
      parallel_for(rows * tiles, tile_grain(K, 1, 1), [&](int64_t lo, int64_t hi) {
        std::memcpy(dst + lo * tile, src + lo * tile, size_t((hi - lo) * tile) * sizeof(T));
      });
    return;
  }
  for (size_t k = 0; k < runs.size(); ++k) {
    const Run& r = runs[k];
    const T* from = k == 0 ? src : dst;
    const TileMap<T> map(r, n, true);
    const bool contiguous = r.high.empty();
    parallel_for(rows * tiles, tile_grain(K, r.gates.size(), 1), [&](int64_t lo, int64_t hi) {
      const TileScratch<T> scratch(contiguous ? 0 : size_t(tile));
      for (int64_t item = lo; item < hi; ++item) {
        const int64_t b = item / tiles, base = map.base(item % tiles);
        T* buf = contiguous ? dst + b * n_amps + base : scratch.data();
        if (!contiguous) map.gather(buf, from + b * n_amps, base);
        else if (from != dst) std::memcpy(buf, from + b * n_amps + base, size_t(tile) * sizeof(T));
        c128 phase(1, 0);  // the factors that chain_then_swap left out: the tile is its value over phase
        for (size_t k = 0; k < r.gates.size();) {
          const TileGate& tg = r.gates[k];
          if ((base & tg.outside) != tg.outside) {
            ++k;
            continue;
          }
          if (!one_target(tg.g.kind)) {
            forward_gate(buf, tile, tg.g, angles, b);
            ++k;
            continue;
          }
          // the gates after it on its target that act on this tile uncontrolled
          size_t end = k + 1;
          while (end < r.gates.size() && r.gates[end].g.q == tg.g.q && r.gates[end].g.cmask == 0 &&
                 (base & r.gates[end].outside) == r.gates[end].outside)
            ++end;
          T e[4];
          bool diag = false;
          T two[8];
          auto at = [&](size_t i) -> const Gate& { return r.gates[i].g; };
          const size_t k0 = k;
          k += chain_entries<T>(at, k, end, angles, b, e, diag, two);
          // a CNOT-like swap of the same target next: in the same pass
          if (tg.g.cmask == 0 && k < r.gates.size() && r.gates[k].outside == 0 && r.gates[k].g.q == tg.g.q) {
            const int64_t swap_mask = swap_control(r.gates[k].g);
            if (swap_mask != 0 &&
                chain_then_swap<T>(at, k0, k - k0, two, buf, tile, tg.g.q, e, diag, swap_mask, phase)) {
              ++k;
              continue;
            }
          }
          if (tg.g.cmask == 0) row_pairs_apply(tg.g.q, buf, buf, e, 0, tile / 2, diag);
          else controlled(buf, tile, tg.g.q, tg.g.cmask, e, diag);
        }
        if (phase != c128(1, 0)) times_row(buf, tile, T(phase));
        if (!contiguous) map.scatter(dst + b * n_amps, buf, base);
      }
    });
  }
}

// The backward sweep over the tiles: psi (the output) and lam (its gradient) taken back through
// the runs in reverse; part[((k * rows + b) * tiles + t) * per + j] gets angle term j of gate k on
// tile t of row b (zero where the tile skips the gate). The first run taken (the last one) reads psi_src and
// lam_src and writes psi and lam, so neither is copied beforehand. Below the first gate with an angle
// term (first_param) psi is read by nothing: those gates take lam alone back through U^H, a run
// wholly below it never touches psi, and psi may then be null (no gate has a term). The runs may
// start above the first gate (at the first term, when the state's gradient is not wanted).
template <class T>
void tiled_backward(const T* psi_src, const T* lam_src, T* psi, T* lam, int64_t rows, int n, int K,
                    const std::vector<Run>& runs, const std::vector<double>& angles, size_t first_param, int64_t per,
                    std::vector<double>& part) {
  const int64_t n_amps = int64_t(1) << n, tiles = int64_t(1) << (n - K), tile = int64_t(1) << K;
  if (runs.empty()) {
    parallel_for(rows * tiles, tile_grain(K, 1, 1), [&](int64_t lo, int64_t hi) {
      std::memcpy(lam + lo * tile, lam_src + lo * tile, size_t((hi - lo) * tile) * sizeof(T));
    });
    return;
  }
  for (size_t k = runs.size(); k-- > 0;) {
    const Run& r = runs[k];
    const bool first = k + 1 == runs.size();
    const T* pfrom = first ? psi_src : psi;
    const T* lfrom = first ? lam_src : lam;
    const bool with_psi = r.end > first_param;    // a gate of the run at or above the first term
    const bool keep_psi = r.begin > first_param;  // an earlier run still reads psi
    const TileMap<T> map(r, n);
    const bool contiguous = r.high.empty();
    parallel_for(rows * tiles, tile_grain(K, r.gates.size(), with_psi ? 3 : 1), [&](int64_t lo, int64_t hi) {
      const TileScratch<T> scratch(contiguous ? 0 : size_t((with_psi ? 2 : 1) * tile));
      for (int64_t item = lo; item < hi; ++item) {
        const int64_t b = item / tiles, t = item % tiles, base = map.base(t);
        T* lb = contiguous ? lam + b * n_amps + base : scratch.data();
        T* pb = !with_psi ? nullptr : contiguous ? psi + b * n_amps + base : scratch.data() + tile;
        if (contiguous) {
          if (lfrom != lam) std::memcpy(lb, lfrom + b * n_amps + base, size_t(tile) * sizeof(T));
          if (with_psi && pfrom != psi) std::memcpy(pb, pfrom + b * n_amps + base, size_t(tile) * sizeof(T));
        } else {
          map.gather(lb, lfrom + b * n_amps, base);
          if (with_psi) map.gather(pb, pfrom + b * n_amps, base);
        }
        // the factors the RZs of the tile left out (back_two_row): psi and lam are phase times their values
        c128 phase(1, 0);
        for (size_t at = r.gates.size(); at-- > 0;) {
          const TileGate& tg = r.gates[at];
          if ((base & tg.outside) != tg.outside) continue;
          const Gate& g = tg.g;
          const size_t index = r.begin + at;
          // the angle terms of gate `index` on this tile
          auto slot = [&](size_t gate) { return part.data() + size_t(((int64_t(gate) * rows + b) * tiles + t) * per); };
          if (wide_kind(g.kind)) {
            if (index < first_param) {
              lam_back(lb, tile, g, angles, b);
            } else if (g.kind == 'g') {
              const double d = gen_row_sweep(g.form, applied_angle(angles, g, b), pb, lb, tile);
              if (g.param >= 0) *slot(index) = d;
            } else {
              double none[3];
              c128 turn(1, 0);
              backward_gate(pb, lb, tile, g, angles, b, g.param >= 0 ? slot(index) : none, turn, nullptr);
              if (turn != c128(1, 0)) {
                // a Rot taken back as its U3: psi and lam both lack the phase it leaves out
                const T f(std::conj(turn));
                for (int64_t i = 0; i < tile; ++i) pb[i] = times(pb[i], f), lb[i] = times(lb[i], f);
              }
            }
            continue;
          }
          T e[4];
          gate_entries<T>(g, g.angle >= 0 ? applied_angle(angles, g, b) : 0.0, true, e);
          if (index < first_param) {
            apply_gate(lb, tile, g, e);
            continue;
          }
          const int64_t swap_mask = tg.outside == 0 && at >= 2 ? swap_control(g) : 0;
          if (swap_mask != 0 && index - 2 >= first_param && r.gates[at - 1].outside == 0 &&
              r.gates[at - 2].outside == 0 && r.gates[at - 1].g.q == g.q && r.gates[at - 1].g.cmask == 0 &&
              two_rotations(r.gates[at - 2].g, r.gates[at - 1].g)) {
            // the swap, then the two rotations before it, in one pass
            const Gate& gb = r.gates[at - 1].g;
            const Gate& ga = r.gates[at - 2].g;
            T eb[4], ea[4];
            gate_entries<T>(gb, applied_angle(angles, gb, b), true, eb);
            gate_entries<T>(ga, applied_angle(angles, ga, b), true, ea);
            double d[2];
            if (back_two_row(gb.kind, ga.kind, pb, lb, tile, g.q, 0, eb, ea, d, swap_mask, &phase)) {
              *slot(index - 1) = d[0];
              *slot(index - 2) = d[1];
              at -= 2;
              continue;
            }
          }
          if (at > 0 && index > first_param && r.gates[at - 1].outside == tg.outside &&
              two_rotations(r.gates[at - 1].g, g)) {
            const Gate& a = r.gates[at - 1].g;
            T ea[4];
            gate_entries<T>(a, applied_angle(angles, a, b), true, ea);
            double d[2];
            if (back_two_row(g.kind, a.kind, pb, lb, tile, g.q, g.cmask, e, ea, d, 0, &phase)) {
              *slot(index) = d[0];
              *slot(index - 1) = d[1];
              --at;
              continue;
            }
          }
          const double d = back_gate_row(g.kind, g.param >= 0, pb, lb, tile, g.q, g.cmask, e, diag_kind(g.kind));
          if (g.param >= 0) *slot(index) = d;
        }
        if (phase != c128(1, 0)) {
          const T f(std::conj(phase));
          times_row(lb, tile, f);
          if (keep_psi) times_row(pb, tile, f);
        }
        if (!contiguous) {
          map.scatter(lam + b * n_amps, lb, base);
          if (keep_psi) map.scatter(psi + b * n_amps, pb, base);
        }
      }
    });
  }
}

}  // namespace

int64_t GateSegment::whole_row_wires() { return kRowBits; }
int64_t GateSegment::tile_form_wires() {
  return std::min(tile_bits(DType::Complex64), tile_bits(DType::Complex128)) - kMinChunkBits;
}

GateSegment::GateSegment(const Tensor& state, bool copy) {
  check_defined(state, "gate segment");
  if (!is_complex(state->dtype)) throw TypeError("gate segment: the state must be complex64 or complex128");
  if (state->device != DEV_CPU) throw ValueError("gate segment: the state must be a CPU tensor");
  bool shaped = state->dim() >= 2 && state->shape[0] >= 1;
  for (int64_t d = 1; d < state->dim(); ++d) shaped = shaped && state->shape[size_t(d)] == 2;
  if (!shaped) throw ValueError("gate segment: the state must have shape [batch] + [2] * n");
  rows_ = state->shape[0];
  wires_ = state->dim() - 1;
  dt_ = state->dtype;
  if (wires_ > 40) throw ValueError("gate segment: bad state size");
  // the first gate applied at once records its edge to the state and keeps contiguous(state)
  if (should_record({state})) state_edge_ = gradient_edge(state);
  GradModeGuard off(false);
  const Tensor c = contiguous(state);
  input_ = alias(c);  // in the geometry it has now: a later reshape_ of the given tensor does not reach it
  input_version_ = version_of(*input_);
  // a contiguous() that copied is already the segment's own
  source_ = copy && c == state ? clone(c) : input_;
  writable_ = !copy;
}

GateSegment::Gate& GateSegment::append(int64_t target, const std::vector<int64_t>& controls, const char* name,
                                       const char* node) {
  auto bit = [&](int64_t w) {
    if (w < 0 || w >= wires_)
      throw ValueError(std::string(name) + ": wire " + std::to_string(w) + " is not a wire of a machine of " +
                       std::to_string(wires_) + " wires");
    return int64_t(1) << (wires_ - 1 - w);
  };
  Gate g{};
  const int64_t tb = bit(target);
  g.q = __builtin_ctzll(uint64_t(tb));
  for (int64_t c : controls) {
    const int64_t cb = bit(c);
    if (cb == tb || (g.cmask & cb)) throw ValueError(std::string(name) + ": the wires of a gate must differ");
    g.cmask |= cb;
  }
  if (gates_.empty()) first_node_ = node;
  gates_.push_back(g);
  return gates_.back();
}

namespace {
// The count of a gate's angles, refused unless `per` or `per` a row.
int64_t check_angles(const Tensor& angles, int64_t per, int64_t rows, const char* name) {
  check_defined(angles, name);
  if (!is_floating(angles->dtype))
    throw TypeError(std::string(name) + ": the angles must be a real floating tensor, got " +
                    dtype_name(angles->dtype));
  const int64_t n = angles->numel();
  if (n != per && n != per * rows) {
    if (per == 1)
      throw ValueError(std::string(name) + ": expected 1 angle or " + std::to_string(rows) +
                       " (one per batch row), got " + std::to_string(n));
    throw ValueError(std::string(name) + ": expected " + std::to_string(per) + " angle(s) per gate, or " +
                     std::to_string(per) + " per batch row (" + std::to_string(per * rows) + "), got " +
                     std::to_string(n));
  }
  return n;
}
}  // namespace

void GateSegment::take_angles(Gate& g, const Tensor& angles, int64_t per, double sign, const char* name) {
  const int64_t n = check_angles(angles, per, rows_, name);
  g.per_row = n > per;
  g.nang = int(per);
  g.sign = sign;
  g.angle = int64_t(angles_.size());
  if (angles->is_contiguous() && !angles->conj && angles->dtype == DType::Float32) {
    const float* p = angles->ptr<float>();
    for (int64_t i = 0; i < n; ++i) angles_.push_back(sign * double(p[i]));
  } else if (angles->is_contiguous() && !angles->conj && angles->dtype == DType::Float64) {
    const double* p = angles->ptr<double>();
    for (int64_t i = 0; i < n; ++i) angles_.push_back(sign * p[i]);
  } else {
    Tensor d = contiguous(cast(angles, DType::Float64));
    const double* p = d->ptr<double>();
    for (int64_t i = 0; i < n; ++i) angles_.push_back(sign * p[i]);
  }
  if (!should_record({angles})) return;
  // the edge the angle has now: a later in-place write gives the tensor another history, but not
  // this gate; a tensor given to several gates with one history is one input of the node
  const Edge e = gradient_edge(angles);
  for (size_t i = 0; i < params_.size(); ++i)
    if (params_[i].edge.fn == e.fn && params_[i].edge.input_nr == e.input_nr) {
      g.param = int(i);  // the edges listed are distinct: the first match is the only one
      break;
    }
  if (g.param < 0) {
    g.param = int(params_.size());
    params_.push_back({e, angles->shape, angles->dtype});
  }
  if (first_term_ < 0) first_term_ = size() - 1;
}

void GateSegment::add_rotation(const Tensor& angles, char kind, int64_t target, const std::vector<int64_t>& controls,
                               bool dagger) {
  const char* name = "gate segment";
  if (kind != 'x' && kind != 'y' && kind != 'z' && kind != 'p')
    throw ValueError(std::string(name) + ": unknown rotation kind '" + std::string(1, kind) + "'");
  check_angles(angles, 1, rows_, name);
  Gate& g = append(target, controls, name, "rotation_backward");
  g.kind = kind;
  take_angles(g, angles, 1, dagger ? -1.0 : 1.0, name);  // the angles checked before the append
}

GateSegment::Gate& GateSegment::append_wide(const GenForm& f, const char* node) {
  Gate g{};
  g.form = f;
  g.q = __builtin_ctzll(uint64_t(f.fixed | f.flip | f.sign_mask | 1));
  if (gates_.empty()) first_node_ = node;
  gates_.push_back(g);
  wide_ = true;
  return gates_.back();
}

void GateSegment::add_pauli(const Tensor& angles, const std::string& word, const std::vector<int64_t>& wires,
                            bool dagger) {
  const char* name = "gate segment";
  const GenForm f = pauli_form(word, wires, wires_, name);
  check_angles(angles, 1, rows_, name);
  Gate& g = append_wide(f, "pauli_rotation");
  g.kind = 'g';
  take_angles(g, angles, 1, dagger ? -1.0 : 1.0, name);  // the angles checked before the append
}

void GateSegment::add_pair(const Tensor& angles, const std::vector<int64_t>& wires, int64_t a, int64_t b, c128 g_ba,
                           bool dagger) {
  const char* name = "gate segment";
  const GenForm f = pair_form(wires, a, b, g_ba, wires_, name);
  check_angles(angles, 1, rows_, name);
  Gate& g = append_wide(f, "pair_rotation");
  g.kind = 'g';
  take_angles(g, angles, 1, dagger ? -1.0 : 1.0, name);  // the angles checked before the append
}

void GateSegment::add_angles(const Tensor& angles, char kind, int64_t target, const std::vector<int64_t>& controls,
                             bool dagger) {
  const char* name = "gate segment";
  const int64_t np = angle_gate_params(kind, name);
  check_angles(angles, np, rows_, name);
  Gate& g = append(target, controls, name, "angle_gate");
  g.kind = 'a';
  g.akind = kind;
  g.dagger = dagger;
  take_angles(g, angles, np, 1.0, name);
  if (!g.per_row) {
    c128 d[12];
    angle_gate_blocks(kind, angles_.data() + g.angle, dagger, g.m, d);
    for (int i = 0; i < 4 * np; ++i) {
      angles_.push_back(d[i].real());
      angles_.push_back(d[i].imag());
    }
  }
  wide_ = true;
}

void GateSegment::add_fixed_pair(const Tensor& op, const std::vector<int64_t>& wires,
                                 const std::vector<int64_t>& controls, bool dagger) {
  const char* name = "gate segment";
  check_defined(op, name);
  const int64_t k = int64_t(wires.size());
  const char* refusal =
      "gate segment: a fixed gate of several wires must be a complex [2^k, 2^k] matrix on k wires "
      "that moves two basis states alone";
  if (k < 1 || k > 6 || !is_complex(op->dtype) || op->numel() != (int64_t(1) << (2 * k))) throw ValueError(refusal);
  const int64_t dim = int64_t(1) << k;
  Tensor m = contiguous(cast(op, DType::Complex128));
  const c128* p = m->ptr<c128>();
  // the basis states whose row or column is not the identity's: exactly two, a and b
  std::vector<int64_t> moved;
  for (int64_t i = 0; i < dim; ++i) {
    bool unit = true;
    for (int64_t j = 0; j < dim && unit; ++j)
      unit = p[i * dim + j] == c128(i == j ? 1 : 0) && p[j * dim + i] == c128(i == j ? 1 : 0);
    if (!unit) moved.push_back(i);
  }
  if (moved.size() != 2) throw ValueError(refusal);
  const int64_t a = moved[0], b = moved[1];
  std::vector<int64_t> all(wires);
  all.insert(all.end(), controls.begin(), controls.end());
  // the form of the two states with the controls as wires set in both
  int64_t ca = a, cb = b;
  for (size_t c = 0; c < controls.size(); ++c) ca = (ca << 1) | 1, cb = (cb << 1) | 1;
  const GenForm f = pair_form(all, ca, cb, c128(1, 0), wires_, name);
  Gate& g = append_wide(f, "qapply_backward");
  g.kind = 's';
  c128 u[4] = {p[a * dim + a], p[a * dim + b], p[b * dim + a], p[b * dim + b]};
  if (dagger) adjoint_2x2(u, g.m);
  else std::copy(u, u + 4, g.m);
}

void GateSegment::add_fixed(const Tensor& op, bool diag, int64_t target, const std::vector<int64_t>& controls,
                            bool dagger) {
  const char* name = "gate segment";
  check_defined(op, name);
  if (!is_complex(op->dtype) || op->numel() != (diag ? 2 : 4))
    throw ValueError(std::string(name) + ": a fixed gate is a complex [2, 2] matrix or the [2] diagonal of one");
  Gate& g = append(target, controls, name, diag ? "qapply_diag_backward" : "qapply_backward");
  g.kind = diag ? 'd' : 'm';
  Tensor m = contiguous(cast(op, DType::Complex128));
  const c128* p = m->ptr<c128>();
  for (int i = 0; i < (diag ? 2 : 4); ++i) g.m[i] = p[i];
  if (dagger) {
    if (diag) {
      g.m[0] = std::conj(g.m[0]);
      g.m[1] = std::conj(g.m[1]);
    } else {
      const c128 a = g.m[0], b = g.m[1], c = g.m[2], d = g.m[3];
      g.m[0] = std::conj(a);
      g.m[1] = std::conj(c);
      g.m[2] = std::conj(b);
      g.m[3] = std::conj(d);
    }
  }
}

Tensor GateSegment::run() const {
  const char* name = "gate segment";
  if (written_) throw std::runtime_error("gate segment: its gates were already applied to the state in place");
  const int64_t n_amps = int64_t(1) << wires_, rows = rows_, G = size();
  const DType dt = dt_;
  // Recorded with the edges of the time the gates were appended, as each gate applied at once was;
  // a segment that records nothing, on a state that only the caller and the segment hold, writes it
  // in place as the gates applied at once would
  bool recorded = state_edge_.valid();
  for (const Param& p : params_) recorded = recorded || p.edge.valid();
  const bool in_place = !recorded && writable_ && source_ == input_ && !input_->requires_grad &&
                        input_->storage.use_count() <= 2;
  const int n = int(wires_), K = tile_bits(dt);
  // the tiles take every gate whose bits fit a tile with chunks of 2^kMinChunkBits (a form of at
  // most K - kMinChunkBits wires, any one-target gate); a segment holding another goes by whole rows
  bool fits = true;
  for (const Gate& g : gates_) fits = fits && high_count(tile_targets(g), K) >= 0;
  const bool tiled = n > kRowBits && fits;
  // whole rows of one-target kinds: each swap after its target's rotations (the leading gates of a
  // product state keep their places), as the tiles order them
  std::vector<Gate> row_order(gates_);
  if (!tiled && !wide_) sink_rotations(row_order, product_prefix(row_order));
  auto gates = std::make_shared<const std::vector<Gate>>(std::move(row_order));
  const auto angles = std::make_shared<const std::vector<double>>(angles_);
  int64_t per = 1;  // angle terms kept per gate and row
  for (const Gate& g : gates_) per = std::max<int64_t>(per, g.nang);
  Tensor out = in_place ? input_ : empty(input_->shape, dt);
  if (in_place) {
    bump_version(out);
    written_ = true;
  }
  {
    GradModeGuard off(false);
    dispatch_types<kComplex>(dt, name, [&](auto tag) {
      using T = decltype(tag);
      const T* src = source_->ptr<T>();
      T* dst = out->ptr<T>();
      // the leading gates on a new state are written as a product state; the rest go on from there
      const size_t m = product_prefix(*gates);
      if (m > 0 && basis_rows(src, rows, n_amps)) {
        product_forward(src, dst, rows, n, *gates, m, *angles);
        src = dst;
        if (m == gates->size()) return;
        if (tiled) tiled_forward(src, dst, rows, n, K, plan_runs(forward_order(*gates, K, m), n, K, m), *angles);
        else
          parallel_for(rows, row_grain(n_amps, G - int64_t(m)), [&](int64_t b0, int64_t b1) {
            for (int64_t b = b0; b < b1; ++b)
              forward_row(dst + b * n_amps, dst + b * n_amps, n_amps, *gates, *angles, b, m);
          });
        return;
      }
      if (tiled) {
        tiled_forward(src, dst, rows, n, K, plan_runs(forward_order(*gates, K, 0), n, K), *angles);
        return;
      }
      parallel_for(rows, row_grain(n_amps, G), [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) forward_row(dst + b * n_amps, src + b * n_amps, n_amps, *gates, *angles, b);
      });
    });
  }
  if (!recorded) return out;
  const bool need_state = state_edge_.valid();
  auto first_term = [&] {
    for (size_t k = 0; k < size_t(G); ++k)
      if ((*gates)[k].param >= 0) return k;
    return size_t(G);
  };
  // without the state's gradient the backward's sweep ends at the first angle term: lam below it is
  // read by nothing. The tiles sweep the gates from there in the order of fewest runs.
  const size_t stop = need_state ? 0 : first_term();
  if (tiled) gates = std::make_shared<const std::vector<Gate>>(forward_order(gates_, K, stop));
  const size_t first_param = first_term();  // the first gate with an angle term: psi is read from there on
  const auto runs = std::make_shared<const std::vector<Run>>(tiled ? plan_runs(*gates, n, K, stop)
                                                                   : std::vector<Run>{});
  std::vector<Shape> pshapes;
  std::vector<DType> pdtypes;
  for (const Param& p : params_) {
    pshapes.push_back(p.shape);
    pdtypes.push_back(p.dtype);
  }
  const size_t n_params = params_.size();
  Tensor yout = alias(out), xin = alias(input_);
  const uint32_t out_version = version_of(*out);
  auto node = std::make_shared<FnBackward>(std::string(name) + "_backward", [=](std::vector<Tensor>& grads) {
    GradModeGuard off(false);
    // the tiles read the gradient and the output where they are and write lam and psi on their first
    // pass; the rows' road takes copies. A gradient that the cast or contiguous() copied is already
    // the segment's own and becomes lam itself.
    const Tensor lam_in = contiguous(cast(grads[0], dt));
    const bool own = lam_in != grads[0];
    Tensor lam = own ? lam_in : tiled ? empty(lam_in->shape, dt) : clone(lam_in);
    // the output written since the run: its values again from the input (whose version the engine
    // checked), as the gates applied at once never read their outputs
    const bool rerun = version_of(*yout) != out_version;
    const bool need_psi = !tiled || first_param < size_t(G);
    Tensor psi = !need_psi ? Tensor() : rerun || tiled ? empty(yout->shape, dt) : clone(yout);
    std::vector<double> acc(size_t(G * rows * per), 0.0);
    dispatch_types<kComplex>(dt, "gate segment backward", [&](auto tag) {
      using T = decltype(tag);
      T* P = need_psi ? psi->template ptr<T>() : nullptr;
      T* L = lam->template ptr<T>();
      const T* X = xin->template ptr<T>();
      if (tiled) {
        if (need_psi && rerun) tiled_forward(X, P, rows, n, K, plan_runs(*gates, n, K), *angles);
        const int64_t tiles = int64_t(1) << (n - K);
        std::vector<double> part(size_t(G * rows * tiles * per), 0.0);
        tiled_backward(need_psi && !rerun ? yout->template ptr<T>() : P, lam_in->template ptr<T>(), P, L, rows, n, K,
                       *runs, *angles, first_param, per, part);
        for (int64_t k = 0; k < G; ++k) {
          const Gate& g = (*gates)[size_t(k)];
          if (g.param < 0) continue;
          for (int64_t b = 0; b < rows; ++b)
            for (int j = 0; j < g.nang; ++j) {
              double d = 0;
              for (int64_t t = 0; t < tiles; ++t) d += part[size_t(((k * rows + b) * tiles + t) * per + j)];
              acc[size_t((k * rows + b) * per + j)] = g.sign * d;
            }
        }
        return;
      }
      // the factor road of the gates of several angles that the rows share, kept once
      std::vector<FactorPart> parts(static_cast<size_t>(G));
      for (int64_t k = int64_t(stop); k < G; ++k) {
        const Gate& g = (*gates)[size_t(k)];
        if (g.kind != 'a' || g.per_row || g.cmask != 0 || g.param < 0) continue;
        c128 u[4], d[12], uh[4];
        angle_blocks(g, *angles, 0, u, d);
        adjoint_2x2(u, uh);
        parts[size_t(k)] = factor_part(g, angles->data() + g.angle, uh);
      }
      parallel_for(rows, row_grain(n_amps, 3 * G), [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
          T* pr = P + b * n_amps;
          T* lr = L + b * n_amps;
          if (rerun) forward_row(pr, X + b * n_amps, n_amps, *gates, *angles, b);
          c128 phase(1, 0);  // of the Rot gates taken back as their U3s and the RZs' left-out factors:
          // lam is phase times its value
          for (int64_t k = G - 1; k >= int64_t(stop); --k) {
            const Gate& g = (*gates)[size_t(k)];
            const int64_t swap_mask = k >= int64_t(stop) + 2 ? swap_control(g) : 0;
            if (swap_mask != 0 && (*gates)[size_t(k - 1)].q == g.q && (*gates)[size_t(k - 1)].cmask == 0 &&
                two_rotations((*gates)[size_t(k - 2)], (*gates)[size_t(k - 1)])) {
              // the swap, then the two rotations before it, in one pass
              const Gate& gb = (*gates)[size_t(k - 1)];
              const Gate& ga = (*gates)[size_t(k - 2)];
              T eb[4], ea[4];
              gate_entries<T>(gb, applied_angle(*angles, gb, b), true, eb);
              gate_entries<T>(ga, applied_angle(*angles, ga, b), true, ea);
              double d[2];
              if (back_two_row(gb.kind, ga.kind, pr, lr, n_amps, g.q, 0, eb, ea, d, swap_mask, &phase)) {
                acc[size_t(((k - 1) * rows + b) * per)] = gb.sign * d[0];
                acc[size_t(((k - 2) * rows + b) * per)] = ga.sign * d[1];
                k -= 2;
                continue;
              }
            }
            if (k > int64_t(stop) && two_rotations((*gates)[size_t(k - 1)], g)) {
              const Gate& a = (*gates)[size_t(k - 1)];
              T e[4], ea[4];
              gate_entries<T>(g, applied_angle(*angles, g, b), true, e);
              gate_entries<T>(a, applied_angle(*angles, a, b), true, ea);
              double d[2];
              if (back_two_row(g.kind, a.kind, pr, lr, n_amps, g.q, g.cmask, e, ea, d, 0, &phase)) {
                acc[size_t((k * rows + b) * per)] = g.sign * d[0];
                acc[size_t(((k - 1) * rows + b) * per)] = a.sign * d[1];
                --k;
                continue;
              }
            }
            const bool kept = g.kind == 'a' && !g.per_row && g.cmask == 0 && g.param >= 0;
            backward_gate(pr, lr, n_amps, g, *angles, b, acc.data() + (k * rows + b) * per, phase,
                          kept ? &parts[size_t(k)] : nullptr);
          }
          if (need_state && phase != c128(1, 0)) times_row(lr, n_amps, T(std::conj(phase)));
        }
      });
    });
    std::vector<Tensor> res(1 + n_params);
    if (need_state) res[0] = lam;
    // each angle tensor's gradient summed over its gates straight into a new tensor of float64,
    // handed over as it is to an angle of that type
    std::vector<double*> pg(n_params);
    for (size_t i = 0; i < n_params; ++i) {
      res[1 + i] = zeros(pshapes[i], DType::Float64);
      pg[i] = res[1 + i]->ptr<double>();
    }
    for (int64_t k = 0; k < G; ++k) {
      const Gate& g = (*gates)[size_t(k)];
      if (g.param < 0) continue;
      double* dst = pg[size_t(g.param)];
      for (int64_t b = 0; b < rows; ++b)
        for (int j = 0; j < g.nang; ++j)
          dst[size_t((g.per_row ? b : 0) * g.nang + j)] += acc[size_t((k * rows + b) * per + j)];
    }
    for (size_t i = 0; i < n_params; ++i)
      if (pdtypes[i] != DType::Float64) res[1 + i] = cast(res[1 + i], pdtypes[i]);
    return res;
  });
  node->next_edges.reserve(1 + params_.size());
  node->next_edges.push_back(state_edge_);
  for (const Param& p : params_) node->next_edges.push_back(p.edge);
  node->out_meta.push_back({out->shape, out->dtype, out->device});
  // the state as the first gate applied at once keeps it, checked and named as that gate's node does
  node->saved.push_back({xin, input_version_, first_node_});
  out->requires_grad = true;
  out->grad_fn = node;
  out->output_nr = 0;
  return out;
}

}  // namespace tavlo
