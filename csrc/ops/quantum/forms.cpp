// Parametric gates applied from their forms, one op per gate: a generator rotation exp(-i t/2 G) (G
// a Pauli word on the gate's wires, or a 2x2 generator that mixes two basis states of them and leaves
// the rest alone), and the one-target gates of several angles (U2, U3, Rot, under any controls).
//
// A generator rotation touches amplitudes in pairs (i, i ^ flip), or one by one for a diagonal word,
// so its forward and its backward are one pass each whatever the wire count: y = c x - i s G x, the
// state gradient U^H g = c g + i s G g and the angle gradient Re sum conj(g) dy/dt with dy/dt =
// -i/2 G y. The backward reads the input and remakes y pair by pair. Angle sums are taken per row in a fixed
// order (a row is one thread's) and added in row order, so the bits do not depend on the thread count.
// The row kernels are compiled once per instruction-set level (TV_CLONED, core/isa.h); the gate
// segment (segment.cpp) runs them too.
#include "ops/quantum/forms.h"
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/error.h"
#include "core/isa.h"
#include "core/parallel.h"
#include "ops/quantum/gated_runs.h"
#include "ops/quantum/lanes.h"
#include "ops/quantum/quantum_ops.h"

namespace tavlo {

namespace {

// The angles of a gate as doubles, `per` values a row: one row shared by every state row, or one per
// state row.
std::vector<double> form_angles(const Tensor& angles, int64_t per, int64_t rows, const char* name, bool& per_row) {
  check_defined(angles, name);
  if (angles->dtype != DType::Float32 && angles->dtype != DType::Float64)
    throw TypeError(std::string(name) + ": the angles must be float32 or float64, got " + dtype_name(angles->dtype));
  const int64_t k = angles->numel();
  if (k == per) {
    per_row = false;
  } else if (rows > 1 && k == per * rows) {
    per_row = true;
  } else {
    throw ValueError(std::string(name) + ": expected " + std::to_string(per) + " angle(s) per gate, or " +
                     std::to_string(per) + " per batch row (" + std::to_string(per * rows) + "), got " +
                     std::to_string(k));
  }
  Tensor d = contiguous(cast(angles, DType::Float64));
  const double* p = d->ptr<double>();
  return std::vector<double>(p, p + k);
}

void check_wire_list(const std::vector<int64_t>& wires, int64_t n, const char* name) {
  for (size_t i = 0; i < wires.size(); ++i) {
    if (wires[i] < 0 || wires[i] >= n)
      throw ValueError(std::string(name) + ": wire " + std::to_string(wires[i]) + " out of range for " +
                       std::to_string(n) + " wires");
    for (size_t j = 0; j < i; ++j)
      if (wires[j] == wires[i])
        throw ValueError(std::string(name) + ": wire " + std::to_string(wires[i]) + " repeated");
  }
}

inline int64_t wire_bit(int64_t w, int64_t n) { return int64_t(1) << (n - 1 - w); }

template <class R>
struct Cx {
  R re, im;
};
template <class R>
TV_SEG_INLINE Cx<R> cmul(Cx<R> a, Cx<R> b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <class R>
TV_SEG_INLINE Cx<R> cadd(Cx<R> a, Cx<R> b) {
  return {a.re + b.re, a.im + b.im};
}
template <class R>
TV_SEG_INLINE Cx<R> cscale(R c, Cx<R> a) {
  return {c * a.re, c * a.im};
}
// Re(conj(a) b)
template <class R>
TV_SEG_INLINE double cdot(Cx<R> a, Cx<R> b) {
  return double(a.re) * double(b.re) + double(a.im) * double(b.im);
}
template <class R>
TV_SEG_INLINE Cx<R> cx(c128 v) {
  return {R(v.real()), R(v.imag())};
}
template <class T>
using RealOf = typename T::value_type;
template <class T>
TV_SEG_INLINE Cx<RealOf<T>> load(const T* p) {
  return {p[0].real(), p[0].imag()};
}
template <class T>
TV_SEG_INLINE void store(T* p, Cx<RealOf<T>> v) {
  p[0] = T(v.re, v.im);
}

// The parity sign of i under the form's sign mask: false for +1 (a population count where the
// target has the instruction, else folded down to the flags' parity bit: an exact integer either way).
TV_SEG_INLINE bool parity(int64_t i) { return __builtin_parityll(uint64_t(i)); }
TV_SEG_INLINE bool odd(const GenForm& f, int64_t i) { return parity(i & f.sign_mask); }

// The coefficients of one pair at angle t: y_i = c x_i + mij x_j, y_j = c x_j + mji x_i (for the
// head's sign +1; both negated for -1), mij = -i s G[i, j], and h = -i/2 G of the angle derivative.
struct PairCoef {
  double c, s;
  c128 mij, mji, hij, hji;
};
TV_SEG_INLINE PairCoef pair_coef(const GenForm& f, double t) {
  PairCoef k;
  k.c = std::cos(t / 2), k.s = std::sin(t / 2);
  const c128 gji = f.phase, gij = std::conj(f.phase), mi(0, -1), mh(0, -0.5);
  k.mij = mi * k.s * gij, k.mji = mi * k.s * gji, k.hij = mh * gij, k.hji = mh * gji;
  return k;
}

// Which parts of a pair's coefficients a, b are nonzero: a Pauli word's are all imaginary (a real
// i^ny) or all real, so its loops leave out the products with the zero parts (which add exact zeros).
enum : int { kBothParts = 0, kImagPart = 1, kRealPart = 2 };
template <class R>
TV_SEG_INLINE int coef_parts(Cx<R> a, Cx<R> b) {
  if (a.re == 0 && b.re == 0) return kImagPart;
  if (a.im == 0 && b.im == 0) return kRealPart;
  return kBothParts;
}
// c x + (pr + i pi) y on whole vectors of lanes (vpi = (-pi, pi)), the products of a zero part left out
template <int P, class L>
TV_SEG_INLINE typename L::V mix_part(typename L::V vc, typename L::V x, typename L::V vpr, typename L::V vpi,
                                     typename L::V y) {
  if constexpr (P == kImagPart) return vc * x + vpi * L::swap(y);
  else if constexpr (P == kRealPart) return vc * x + vpr * y;
  else return vc * x + vpr * y + vpi * L::swap(y);
}
// (pr + i pi) y, the same way
template <int P, class L>
TV_SEG_INLINE typename L::V times_part(typename L::V vpr, typename L::V vpi, typename L::V y) {
  if constexpr (P == kImagPart) return vpi * L::swap(y);
  else if constexpr (P == kRealPart) return vpr * y;
  else return vpr * y + vpi * L::swap(y);
}

// fn(integral_constant<int64_t, len>) for the short run lengths, whose loops then have a fixed trip
// count, else fn(integral_constant<int64_t, 0>) (the length given at run time)
template <class F>
TV_SEG_INLINE void by_run_length(int64_t len, F&& fn) {
  using std::integral_constant;
  if (len == 8) fn(integral_constant<int64_t, 8>{});
  else if (len == 16) fn(integral_constant<int64_t, 16>{});
  else if (len == 32) fn(integral_constant<int64_t, 32>{});
  else fn(integral_constant<int64_t, 0>{});
}

// Calls fn(base, length, odd) for the runs of heads of a row in index order: runs of consecutive
// indices below the lowest bit the form reads, so that in a run the partners sit at one offset and
// the sign is the same (odd: the sign of the run's G entries is -1).
template <class F>
TV_SEG_INLINE void for_runs(const GenForm& f, int64_t dim, F&& fn) {
  const int64_t bits = f.fixed | f.sign_mask | f.flip;
  const int64_t len = bits ? std::min<int64_t>(bits & -bits, dim) : dim;
  for (int64_t base = 0; base < dim; base += len)
    if ((base & f.fixed) == f.head) fn(base, len, odd(f, base));
}

// Forms that read a low bit make runs too short for their loops (a run of one amplitude per call when
// bit 0 is read), and so do rows of fewer than kShortRun amplitudes: those go by blocks of up to
// kHeadBlock amplitudes instead, whose heads (their offsets in a block and the sign of their low bits)
// are listed once; a block's heads all share the block's high bits, and so the sign of those. The
// runs of the other rows hold whole vectors of lanes.
constexpr int64_t kShortRun = 8, kHeadBlock = 64;
static_assert(kShortRun % lanes::Lanes<float>::kAmps == 0 && kShortRun % lanes::Lanes<double>::kAmps == 0);

TV_SEG_INLINE bool short_runs(const GenForm& f, int64_t dim) {
  const int64_t bits = f.fixed | f.sign_mask | f.flip;
  return (bits ? bits & -bits : dim) < kShortRun;
}

struct Heads {
  int64_t blk = 0, fixed_hi = 0, head_hi = 0, sign_hi = 0;
  int n = 0;
  int32_t r[kHeadBlock];
  bool neg[kHeadBlock];
};

TV_SEG_INLINE void list_heads(const GenForm& f, int64_t dim, Heads& h) {
  h.blk = std::min(dim, kHeadBlock);
  const int64_t lo = h.blk - 1;
  h.fixed_hi = f.fixed & ~lo, h.head_hi = f.head & ~lo, h.sign_hi = f.sign_mask & ~lo;
  for (int64_t r = 0; r < h.blk; ++r)
    if ((r & f.fixed & lo) == (f.head & lo)) {
      h.r[h.n] = int32_t(r);
      h.neg[h.n] = parity(r & f.sign_mask & lo);
      ++h.n;
    }
}

// A diagonal word's signs over a block, as lanes: (s_r, -s_r) for amplitude r, s_r = (-1)^popcount(r &
// the low sign bits); a block whose high bits are odd takes their negation.
template <class R>
TV_SEG_INLINE void sign_lanes(const GenForm& f, const Heads& h, R* out) {
  for (int64_t r = 0; r < h.blk; ++r) {
    const R v = parity(r & f.sign_mask) ? R(-1) : R(1);
    out[2 * r] = v, out[2 * r + 1] = -v;
  }
}

// Calls fn(base, odd) for the blocks that hold heads, in index order (odd: the sign of the block's
// high bits is -1).
template <class F>
TV_SEG_INLINE void for_head_blocks(const Heads& h, int64_t dim, F&& fn) {
  for (int64_t base = 0; base < dim; base += h.blk)
    if ((base & h.fixed_hi) == h.head_hi) fn(base, parity(base & h.sign_hi));
}

// The short runs of a backward kernel: fn(i, neg) for each head i (neg: the sign of its G entries is
// -1) in index order, its values summed block by block.
template <class F>
TV_SEG_INLINE double sum_over_heads(const GenForm& f, int64_t dim, F&& fn) {
  Heads h;
  list_heads(f, dim, h);
  double total = 0;
  for_head_blocks(h, dim, [&](int64_t base, bool odd_block) __attribute__((always_inline)) {
    double sum = 0;
    for (int t = 0; t < h.n; ++t) sum += fn(base + h.r[t], odd_block != h.neg[t]);
    total += sum;
  });
  return total;
}

// ---- Pauli words with a flip whose runs are short (a flip or sign bit below kShortRun): vectors of lanes ----
// (G x)_j = phase (-1)^popcount((j ^ flip) & sign_mask) x_{j ^ flip} for every j. A vector of lanes
// at v (its first amplitude) takes its partners from the vector at v ^ (the flip's bits above a
// vector), lane l from lane l ^ F (F the flip's bits inside a vector); the sign is the partner
// vector's high bits' parity times a lane pattern of the low sign bits, the same for every vector.
TV_SEG_INLINE bool lane_word(const GenForm& f, int64_t dim) {
  return f.pauli && f.flip != 0 && dim >= kShortRun && short_runs(f, dim);
}

// The lanes of a vector in the order of their partners' (lane l gets lane l ^ F, F below the lanes'
// amplitude count): the exchange of neighbouring amplitudes (F's bit 0) and of the vector's halves
// (bit 1 in complex64, bit 0 in complex128), each a branch the same for the whole row.
template <class R>
TV_SEG_INLINE typename lanes::Lanes<R>::V partner_lanes(typename lanes::Lanes<R>::V x, int F) {
  if constexpr (sizeof(R) == 8) {
    return F ? __builtin_shufflevector(x, x, 2, 3, 0, 1) : x;
  } else {
    if (F & 1) x = __builtin_shufflevector(x, x, 2, 3, 0, 1, 6, 7, 4, 5);
    if (F & 2) x = __builtin_shufflevector(x, x, 4, 5, 6, 7, 0, 1, 2, 3);
    return x;
  }
}

// Calls fn(v, p, sv, sp) for the vectors of a row in a fixed order: v and its partner vector p (p == v
// when the flip lies inside a vector, else each pair once with v < p), sv and sp the signs (true: -1)
// of the high bits of the partners that v's and p's lanes take.
template <int W, class F>
TV_SEG_INLINE void for_lane_pairs(const GenForm& f, int64_t dim, F&& fn) {
  const int64_t hi = f.flip & ~int64_t(W - 1), sh = f.sign_mask & ~int64_t(W - 1);
  // the signs' parity bits; with no sign bit above a vector every sign is +1, a value the compiler
  // does not see through, so that the kernels' products and sums are contracted alike (the same bits)
  bool plus = false;
  asm("" : "+r"(plus));
  const bool flip_odd = sh ? parity(hi & sh) : plus;  // p's high sign bits are v's and the flip's
  const int64_t top = hi ? f.fixed : dim;  // the flip's top bit: v below it in each block of 2 top
  const int64_t run = sh ? std::min(sh & -sh, top) : top;  // vectors of one sign
  if (run == W || (sh == 0 && run == 2 * W)) {
    // runs of one or two vectors: v in index order over the vectors whose top bit is clear (the m-th
    // such amplitude is m with a zero bit put in at top), in one flat loop
    const int64_t count = hi ? dim / 2 : dim, low = top - 1;
    for (int64_t m = 0; m < count; m += W) {
      const int64_t v = ((m & ~low) << 1) | (m & low);
      const bool odd = sh ? parity(v & sh) : plus;
      fn(v, v ^ hi, odd != flip_odd, odd);
    }
    return;
  }
  for (int64_t base = 0; base < dim; base += 2 * top)
    for (int64_t r = base; r < base + top; r += run) {
      const bool odd = sh ? parity(r & sh) : plus;
      for (int64_t v = r; v < r + run; v += W) fn(v, v ^ hi, odd != flip_odd, odd);
    }
}

// The vector of lanes (V) of the amplitudes from p on, and its store there.
template <class V, class T>
TV_SEG_INLINE V load_lanes(const T* p) {
  V x;
  std::memcpy(&x, reinterpret_cast<const RealOf<T>*>(p), sizeof(V));
  return x;
}
template <class V, class T>
TV_SEG_INLINE void store_lanes(T* p, const V& x) {
  std::memcpy(reinterpret_cast<RealOf<T>*>(p), &x, sizeof(V));
}

// Calls rows(part, sweeping, lanes_f, paired) with each as a constant, the loops the row kernels by
// vectors of lanes compile: the coefficient part (kImagPart, kRealPart, and kBothParts when Both), the
// direction (the backward sweep or the forward), the flip's bits inside a vector, and whether a vector
// has a partner vector.
template <int W, bool Both, class Rows>
TV_SEG_INLINE void lane_loops(int part, bool sweep, int flip_lanes, bool paired, Rows&& rows) {
  using std::integral_constant;
  auto with_f = [&](auto p, auto sweeping, auto pair) __attribute__((always_inline)) {
    if (flip_lanes == 0) rows(p, sweeping, integral_constant<int, 0>{}, pair);
    else if (flip_lanes == 1) rows(p, sweeping, integral_constant<int, 1>{}, pair);
    else if constexpr (W > 2) {
      if (flip_lanes == 2) rows(p, sweeping, integral_constant<int, 2>{}, pair);
      else rows(p, sweeping, integral_constant<int, 3>{}, pair);
    }
  };
  auto with_pair = [&](auto p, auto sweeping) __attribute__((always_inline)) {
    if (paired) with_f(p, sweeping, std::true_type{});
    else with_f(p, sweeping, std::false_type{});
  };
  auto with_sweep = [&](auto p) __attribute__((always_inline)) {
    if (sweep) with_pair(p, std::true_type{});
    else with_pair(p, std::false_type{});
  };
  if (part == kImagPart) {
    with_sweep(integral_constant<int, kImagPart>{});
  } else if (!Both || part == kRealPart) {
    with_sweep(integral_constant<int, kRealPart>{});
  } else {
    if constexpr (Both) with_sweep(integral_constant<int, kBothParts>{});
  }
}

// One row of a Pauli word by vectors of lanes: the forward dst = U src (src == dst allowed), or, given
// lam, the backward sweep: psi and lam taken back through U in place (src = dst = psi), returning
// Re sum conj(lam) (-i/2) G psi, summed in R over at most 16 vector pairs, then in double, in the
// vectors' order.
template <class T>
TV_SEG_INLINE double word_lanes(const GenForm& f, double t, const T* src, T* dst, T* lam, int64_t dim) {
  const bool sweep = lam != nullptr;
  using R = RealOf<T>;
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  const int F = int(f.flip & (W - 1));  // the flip's bits inside a vector
  const double s = std::sin(t / 2);
  alignas(32) R e[2 * W];
  for (int l = 0; l < W; ++l) e[2 * l] = e[2 * l + 1] = parity((l ^ F) & f.sign_mask & (W - 1)) ? R(-1) : R(1);
  V ev;
  std::memcpy(&ev, e, sizeof(V));
  // a coefficient z times the lane pattern, as the pair (p, q) with z e x = p x + q swap(x)
  auto coef = [&](c128 z, V& p, V& q) __attribute__((always_inline)) {
    p = ev * (V{} + R(z.real()));
    q = ev * L::alt(R(z.imag()));
  };
  auto ld = [](const T* p) __attribute__((always_inline)) { return load_lanes<V>(p); };
  auto st = [](T* p, const V& x) __attribute__((always_inline)) { store_lanes(p, x); };
  V pu, qu, ph, qh;
  coef(c128(0, sweep ? s : -s) * f.phase, pu, qu);  // U = c - i s G, U^H = c + i s G
  coef(c128(0, -0.5) * f.phase, ph, qh);
  const V vc = V{} + R(std::cos(t / 2));
  // x's new lanes from its own (x) and its partners' (y, in the partner vector's order); neg the sign.
  // A Pauli word's coefficients are all imaginary (a real i^ny) or all real: the products with the
  // zero part are left out.
  V acc{};
  int held = 0;
  double total = 0;
  // the loop compiled for each coefficient part P, direction, F and whether v has a partner vector
  auto rows = [&](auto part, auto sweeping, auto lanes_f, auto paired) __attribute__((always_inline)) {
    constexpr int P = decltype(part)::value, FC = decltype(lanes_f)::value;
    constexpr bool S = decltype(sweeping)::value, pair = decltype(paired)::value;
    auto mix = [&](const V& x, const V& y, bool neg) __attribute__((always_inline)) {
      const V py = partner_lanes<R>(y, FC), m = times_part<P, L>(pu, qu, py);
      return vc * x + (neg ? -m : m);
    };
    auto term = [&](const V& g, const V& y, bool neg) __attribute__((always_inline)) {
      const V py = partner_lanes<R>(y, FC), m = g * times_part<P, L>(ph, qh, py);
      return neg ? -m : m;
    };
    for_lane_pairs<W>(f, dim, [&](int64_t v, int64_t p, bool sv, bool sp) __attribute__((always_inline)) {
      const V xv = ld(src + v), xp = pair ? ld(src + p) : xv;
      if constexpr (S) {
        const V gv = ld(lam + v), gp = pair ? ld(lam + p) : gv;
        acc += term(gv, xp, sv);
        st(lam + v, mix(gv, gp, sv));
        if constexpr (pair) {
          acc += term(gp, xv, sp);
          st(lam + p, mix(gp, gv, sp));
        }
        if (++held == 16) {
          double part_sum = 0;
          for (int j = 0; j < 2 * W; ++j) part_sum += double(acc[j]);
          total += part_sum, acc = V{}, held = 0;
        }
      }
      st(dst + v, mix(xv, xp, sv));
      if constexpr (pair) st(dst + p, mix(xp, xv, sp));
    });
  };
  // a Pauli word's z and zh are both imaginary (a real i^ny) or both real
  const c128 z = c128(0, sweep ? s : -s) * f.phase, zh = c128(0, -0.5) * f.phase;
  lane_loops<W, false>(z.real() == 0 && zh.real() == 0 ? kImagPart : kRealPart, sweep, F,
                       (f.flip & ~int64_t(W - 1)) != 0, rows);
  double part = 0;
  for (int j = 0; j < 2 * W; ++j) part += double(acc[j]);
  return total + part;
}

// ---- two-level forms whose runs are short (a fixed bit below kShortRun): vectors of lanes ----
// A vector of lanes at v (its first amplitude) holds heads where its lanes' fixed bits are the head's
// and, when the flip lies inside a vector, their partners too; with a flip above a vector those sit in
// the vector at v ^ (the flip's bits above a vector). Lane l meets its partner at lane l ^ F (F the
// flip's bits inside a vector) of the partner vector, so each vector takes per-lane coefficients, the
// same for every vector of the row, and its lanes of no pair are kept as they are (selected, not
// multiplied through).
TV_SEG_INLINE bool lane_pair(const GenForm& f, int64_t dim) {
  return !f.pauli && f.flip != 0 && dim >= kShortRun && short_runs(f, dim);
}

// The integer vectors that select between the lanes of lanes::Lanes<R>.
template <class R>
struct LaneMask;
template <>
struct LaneMask<float> {
  typedef int32_t M __attribute__((vector_size(32)));
};
template <>
struct LaneMask<double> {
  typedef int64_t M __attribute__((vector_size(32)));
};

// One row of a two-level form by vectors of lanes: the forward dst = U src (src == dst allowed; the
// caller has copied src to dst when they differ, since the vectors of no pair are not visited), or,
// given lam, the backward sweep: psi and lam taken back through U in place (src = dst = psi),
// returning Re sum conj(lam) (-i/2) G psi, summed in R over at most 16 vectors (or vector pairs), then
// in double, in the vectors' order.
template <class T>
TV_SEG_INLINE double pair_lanes(const GenForm& f, double t, const T* src, T* dst, T* lam, int64_t dim) {
  using R = RealOf<T>;
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  using M = typename LaneMask<R>::M;
  using MI = std::remove_reference_t<decltype(M{}[0])>;
  constexpr int W = L::kAmps;
  const bool sweep = lam != nullptr;
  const int64_t lo = W - 1, fix_lo = f.fixed & lo, flip_hi = f.flip & ~lo;
  const int64_t head_lo = f.head & lo, part_lo = (f.head ^ f.flip) & lo;
  const int F = int(f.flip & lo);
  const PairCoef k = pair_coef(f, t);
  // the partner's coefficient of a head and of a partner: U's mij and mji, or U^H's conj(mji), conj(mij)
  const c128 zh = sweep ? std::conj(k.mji) : k.mij, zp = sweep ? std::conj(k.mij) : k.mji;
  struct Tab {
    V c, zr, zi, hr, hi;
    M on;
  };
  // the lanes of a vector that holds heads (heads) and partners (parts) at the lanes of their low bits
  auto table = [&](bool heads, bool parts) {
    alignas(32) R c[2 * W], zr[2 * W], zi[2 * W], hr[2 * W], hi[2 * W];
    alignas(32) MI on[2 * W];
    for (int l = 0; l < W; ++l) {
      const bool h = heads && (l & fix_lo) == head_lo, p = parts && (l & fix_lo) == part_lo;
      const c128 z = h ? zh : p ? zp : c128(0), g = h ? k.hij : p ? k.hji : c128(0);
      c[2 * l] = c[2 * l + 1] = h || p ? R(k.c) : R(1);
      zr[2 * l] = zr[2 * l + 1] = R(z.real());
      zi[2 * l] = R(-z.imag()), zi[2 * l + 1] = R(z.imag());
      hr[2 * l] = hr[2 * l + 1] = R(g.real());
      hi[2 * l] = R(-g.imag()), hi[2 * l + 1] = R(g.imag());
      on[2 * l] = on[2 * l + 1] = h || p ? MI(-1) : MI(0);
    }
    Tab tb;
    std::memcpy(&tb.c, c, sizeof(V));
    std::memcpy(&tb.zr, zr, sizeof(V));
    std::memcpy(&tb.zi, zi, sizeof(V));
    std::memcpy(&tb.hr, hr, sizeof(V));
    std::memcpy(&tb.hi, hi, sizeof(V));
    std::memcpy(&tb.on, on, sizeof(M));
    return tb;
  };
  const Tab tv = table(true, flip_hi == 0), tp = table(false, true);
  V acc{};
  int held = 0;
  double total = 0;
  // the vectors that hold heads, in index order: v = head's bits above a vector | a subset of the free
  // bits; the loop compiled for each coefficient part P, direction, F and whether v has a partner vector
  const int64_t free = (dim - 1) & ~f.fixed & ~lo, head_hi = f.head & ~lo;
  auto rows = [&](auto part, auto sweeping, auto lanes_f, auto paired) __attribute__((always_inline)) {
    constexpr int P = decltype(part)::value, FC = decltype(lanes_f)::value;
    constexpr bool S = decltype(sweeping)::value, pair = decltype(paired)::value;
    // x's new lanes from its own and its partners' (py, in x's lane order)
    auto mix = [&](const Tab& tb, const V& x, const V& py) __attribute__((always_inline)) {
      const V y = tb.c * x + times_part<P, L>(tb.zr, tb.zi, py);
      return tb.on ? y : x;
    };
    auto term = [&](const Tab& tb, const V& g, const V& py) __attribute__((always_inline)) {
      const V m = g * times_part<P, L>(tb.hr, tb.hi, py);
      return tb.on ? m : V{};
    };
    for (int64_t s = 0;; s = (s - free) & free) {
      const int64_t v = s | head_hi, p = v ^ flip_hi;
      const V xv = load_lanes<V>(src + v), xp = pair ? load_lanes<V>(src + p) : xv;
      const V pv = partner_lanes<R>(xp, FC), pp = partner_lanes<R>(xv, FC);
      if constexpr (S) {
        const V gv = load_lanes<V>(lam + v), gp = pair ? load_lanes<V>(lam + p) : gv;
        const V qv = partner_lanes<R>(gp, FC);
        acc += term(tv, gv, pv);
        store_lanes(lam + v, mix(tv, gv, qv));
        if constexpr (pair) {
          acc += term(tp, gp, pp);
          store_lanes(lam + p, mix(tp, gp, partner_lanes<R>(gv, FC)));
        }
        if (++held == 16) total += lanes::total(acc), acc = V{}, held = 0;
      }
      store_lanes(dst + v, mix(tv, xv, pv));
      if constexpr (pair) store_lanes(dst + p, mix(tp, xp, pp));
      if (s == free) break;
    }
  };
  // the products with a coefficient part that is zero are left out
  const Cx<R> a = cx<R>(zh), b = cx<R>(zp), ha = cx<R>(k.hij), hb = cx<R>(k.hji);
  const int parts = !sweep || coef_parts(a, b) == coef_parts(ha, hb) ? coef_parts(a, b) : kBothParts;
  lane_loops<W, true>(parts, sweep, F, flip_hi != 0, rows);
  return total + lanes::total(acc);
}

// One row of a generator rotation by angle t: dst = U(t) src (src == dst allowed).
template <class T>
TV_SEG_INLINE void gen_row_t(const GenForm& f, double t, const T* src, T* dst, int64_t dim) {
  using R = RealOf<T>;
  const PairCoef k = pair_coef(f, t);
  const R c = R(k.c);
  if (src != dst && !f.pauli)
    for (int64_t i = 0; i < dim; ++i) dst[i] = src[i];
  const Cx<R> dp{c, R(-k.s)}, dm{c, R(k.s)};  // a diagonal word: c - i s on even parity, c + i s on odd
  const Cx<R> mij = cx<R>(k.mij), mji = cx<R>(k.mji), nij{-mij.re, -mij.im}, nji{-mji.re, -mji.im};
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  if (lane_word(f, dim)) {
    word_lanes(f, t, src, dst, static_cast<T*>(nullptr), dim);
    return;
  }
  if (lane_pair(f, dim)) {
    pair_lanes(f, t, src, dst, static_cast<T*>(nullptr), dim);
    return;
  }
  if (short_runs(f, dim) && f.flip == 0 && dim >= kHeadBlock) {
    // y = c x - i s e x (e the sign): c x + (s e, -s e) * swap(x), by whole vectors over each block
    Heads h;
    list_heads(f, dim, h);
    alignas(64) R sl[2 * kHeadBlock];
    sign_lanes(f, h, sl);
    const V vc = V{} + c, vs = V{} + R(k.s);
    for (int64_t base = 0; base < dim; base += h.blk) {
      const V q = parity(base & h.sign_hi) ? -vs : vs;
      const R* sv = reinterpret_cast<const R*>(src + base);
      R* dv = reinterpret_cast<R*>(dst + base);
      for (int64_t r = 0; r < h.blk; r += W) {
        V x, e;
        std::memcpy(&x, sv + 2 * r, sizeof(V));
        std::memcpy(&e, sl + 2 * r, sizeof(V));
        const V y = vc * x + (q * e) * L::swap(x);
        std::memcpy(dv + 2 * r, &y, sizeof(V));
      }
    }
    return;
  }
  if (short_runs(f, dim)) {
    Heads h;
    list_heads(f, dim, h);
    for_head_blocks(h, dim, [&](int64_t base, bool odd_block) __attribute__((always_inline)) {
      for (int t = 0; t < h.n; ++t) {
        const int64_t i = base + h.r[t];
        const bool neg = odd_block != h.neg[t];
        if (f.flip == 0) {
          store(dst + i, cmul(neg ? dm : dp, load(src + i)));
          continue;
        }
        const int64_t j = i ^ f.flip;
        const Cx<R> xi = load(src + i), xj = load(src + j);
        store(dst + i, cadd(cscale(c, xi), cmul(neg ? nij : mij, xj)));
        store(dst + j, cadd(cscale(c, xj), cmul(neg ? nji : mji, xi)));
      }
    });
    return;
  }
  for_runs(f, dim, [&](int64_t base, int64_t len, bool neg) __attribute__((always_inline)) {
    const T* si = src + base;
    T* di = dst + base;
    const R* sv = reinterpret_cast<const R*>(si);
    R* dv = reinterpret_cast<R*>(di);
    int64_t r0 = 0;  // whole vectors of lanes: (p + i q) x = p x + q (i x)
    if (f.flip == 0) {
      const Cx<R> d = neg ? dm : dp;
      const V vr = V{} + d.re, vi = L::alt(d.im);
      for (; r0 + W <= len; r0 += W) {
        V x;
        std::memcpy(&x, sv + 2 * r0, sizeof(V));
        const V y = vr * x + vi * L::swap(x);
        std::memcpy(dv + 2 * r0, &y, sizeof(V));
      }
      return;
    }
    const int64_t off = (base ^ f.flip) - base;
    const Cx<R> a = neg ? nij : mij, b = neg ? nji : mji;
    const V vc = V{} + c, var = V{} + a.re, vai = L::alt(a.im), vbr = V{} + b.re, vbi = L::alt(b.im);
    // the pair's products with a coefficient part that is zero are left out
    auto pairs = [&](auto part) __attribute__((always_inline)) {
      by_run_length(len, [&](auto fixed) __attribute__((always_inline)) {
        const int64_t n = decltype(fixed)::value ? decltype(fixed)::value : len;
        for (; r0 + W <= n; r0 += W) {
          V xi, xj;
          std::memcpy(&xi, sv + 2 * r0, sizeof(V));
          std::memcpy(&xj, sv + 2 * (off + r0), sizeof(V));
          const V yi = mix_part<decltype(part)::value, L>(vc, xi, var, vai, xj);
          const V yj = mix_part<decltype(part)::value, L>(vc, xj, vbr, vbi, xi);
          std::memcpy(dv + 2 * r0, &yi, sizeof(V));
          std::memcpy(dv + 2 * (off + r0), &yj, sizeof(V));
        }
      });
    };
    switch (coef_parts(a, b)) {
      case kImagPart: pairs(std::integral_constant<int, kImagPart>{}); break;
      case kRealPart: pairs(std::integral_constant<int, kRealPart>{}); break;
      default: pairs(std::integral_constant<int, kBothParts>{});
    }
  });
}

// One row of the backward: gx = U(t)^H g (when gx is given; gx == g allowed: a pair is read before
// it is written), and the return value Re sum conj(g) (-i/2) G y over the row (y = U(t) x remade pair
// by pair), summed run by run in a fixed order.
template <class T>
TV_SEG_INLINE double gen_row_backward_t(const GenForm& f, double t, const T* x, const T* g, T* gx, int64_t dim) {
  using R = RealOf<T>;
  const PairCoef k = pair_coef(f, t);
  const R c = R(k.c);
  double total = 0;
  if (gx && !f.pauli)
    for (int64_t i = 0; i < dim; ++i) gx[i] = g[i];
  const Cx<R> dp{c, R(-k.s)}, dm{c, R(k.s)};
  const Cx<R> mij = cx<R>(k.mij), mji = cx<R>(k.mji), hij = cx<R>(k.hij), hji = cx<R>(k.hji);
  if (short_runs(f, dim))
    return sum_over_heads(f, dim, [&](int64_t i, bool neg) __attribute__((always_inline)) {
      const Cx<R> gi = load(g + i);
      if (f.flip == 0) {
        const Cx<R> yi = cmul(neg ? dm : dp, load(x + i));
        const R hh = neg ? R(-0.5) : R(0.5);
        if (gx) store(gx + i, cmul(neg ? dp : dm, gi));
        return cdot(gi, Cx<R>{hh * yi.im, -hh * yi.re});
      }
      const int64_t j = i ^ f.flip;
      const R sg = neg ? R(-1) : R(1);
      const Cx<R> a = cscale(sg, mij), b = cscale(sg, mji);
      const Cx<R> xi = load(x + i), xj = load(x + j), gj = load(g + j);
      const Cx<R> yi = cadd(cscale(c, xi), cmul(a, xj)), yj = cadd(cscale(c, xj), cmul(b, xi));
      if (gx) {
        store(gx + i, cadd(cscale(c, gi), cmul(Cx<R>{b.re, -b.im}, gj)));
        store(gx + j, cadd(cscale(c, gj), cmul(Cx<R>{a.re, -a.im}, gi)));
      }
      return cdot(gi, cmul(cscale(sg, hij), yj)) + cdot(gj, cmul(cscale(sg, hji), yi));
    });
  for_runs(f, dim, [&](int64_t base, int64_t len, bool neg) __attribute__((always_inline)) {
    const T* xi0 = x + base;
    const T* gi0 = g + base;
    T* gx0 = gx ? gx + base : nullptr;
    if (f.flip == 0) {
      const Cx<R> d = neg ? dm : dp, dh = neg ? dp : dm;
      const R h = neg ? R(-0.5) : R(0.5);  // (-i/2) e y = h (y.im, -y.re)
      double sum = 0;
#pragma omp simd reduction(+ : sum)
      for (int64_t r = 0; r < len; ++r) {
        const Cx<R> gi = load(gi0 + r), yi = cmul(d, load(xi0 + r));
        sum += cdot(gi, Cx<R>{h * yi.im, -h * yi.re});
      }
      total += sum;
      if (gx0) {
#pragma omp simd
        for (int64_t r = 0; r < len; ++r) store(gx0 + r, cmul(dh, load(gi0 + r)));
      }
      return;
    }
    const int64_t off = (base ^ f.flip) - base;
    const R sg = neg ? R(-1) : R(1);
    const Cx<R> a = cscale(sg, mij), b = cscale(sg, mji), ha = cscale(sg, hij), hb = cscale(sg, hji);
    const Cx<R> ac{a.re, -a.im}, bc{b.re, -b.im};
    double sum = 0;
#pragma omp simd reduction(+ : sum)
    for (int64_t r = 0; r < len; ++r) {
      const Cx<R> xi = load(xi0 + r), xj = load(xi0 + off + r), gi = load(gi0 + r), gj = load(gi0 + off + r);
      const Cx<R> yi = cadd(cscale(c, xi), cmul(a, xj)), yj = cadd(cscale(c, xj), cmul(b, xi));
      sum += cdot(gi, cmul(ha, yj)) + cdot(gj, cmul(hb, yi));
    }
    total += sum;
    if (gx0) {  // U^H = [[c, conj(b)], [conj(a), c]] on the pair
#pragma omp simd
      for (int64_t r = 0; r < len; ++r) {
        const Cx<R> gi = load(gi0 + r), gj = load(gi0 + off + r);
        store(gx0 + r, cadd(cscale(c, gi), cmul(bc, gj)));
        store(gx0 + off + r, cadd(cscale(c, gj), cmul(ac, gi)));
      }
    }
  });
  return total;
}

// One row of the backward sweep of a gate segment: psi (the state after the gate) and lam (the
// gradient there) taken back through U(t) in place, in one pass, and the return value Re sum conj(lam)
// (-i/2) G psi, the angle term, summed in a fixed order.
template <class T>
TV_SEG_INLINE double gen_row_sweep_t(const GenForm& f, double t, T* psi, T* lam, int64_t dim) {
  using R = RealOf<T>;
  const PairCoef k = pair_coef(f, t);
  const R c = R(k.c);
  double total = 0;
  const Cx<R> dp{c, R(-k.s)}, dm{c, R(k.s)};
  const Cx<R> mij = cx<R>(k.mij), mji = cx<R>(k.mji), hij = cx<R>(k.hij), hji = cx<R>(k.hji);
  // a pair (i, j) of the head's sign neg, or the index i of a diagonal word
  auto one = [&](int64_t i, int64_t j, bool neg) __attribute__((always_inline)) {
    const Cx<R> yi = load(psi + i), gi = load(lam + i);
    if (f.flip == 0) {
      const R h = neg ? R(-0.5) : R(0.5);
      const Cx<R> dh = neg ? dp : dm;
      store(psi + i, cmul(dh, yi));
      store(lam + i, cmul(dh, gi));
      return cdot(gi, Cx<R>{h * yi.im, -h * yi.re});
    }
    const R sg = neg ? R(-1) : R(1);
    const Cx<R> a = cscale(sg, mij), b = cscale(sg, mji), ac{a.re, -a.im}, bc{b.re, -b.im};
    const Cx<R> yj = load(psi + j), gj = load(lam + j);
    store(psi + i, cadd(cscale(c, yi), cmul(bc, yj)));
    store(psi + j, cadd(cscale(c, yj), cmul(ac, yi)));
    store(lam + i, cadd(cscale(c, gi), cmul(bc, gj)));
    store(lam + j, cadd(cscale(c, gj), cmul(ac, gi)));
    return cdot(gi, cmul(cscale(sg, hij), yj)) + cdot(gj, cmul(cscale(sg, hji), yi));
  };
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  // (p + i q) x = p x + q (i x) on whole vectors of lanes; Re(conj(g) y) is the sum of g * y's lanes
  auto times = [](const V& p, const V& q, const V& x) __attribute__((always_inline)) { return p * x + q * L::swap(x); };
  if (lane_word(f, dim)) return word_lanes(f, t, psi, psi, lam, dim);
  if (lane_pair(f, dim)) return pair_lanes(f, t, psi, psi, lam, dim);
  if (short_runs(f, dim) && f.flip == 0 && dim >= kHeadBlock) {
    // U^H = c + i s e, and (-i/2) e y = (e/2, -e/2) * swap(y), by whole vectors over each block
    Heads h;
    list_heads(f, dim, h);
    alignas(64) R sl[2 * kHeadBlock];
    sign_lanes(f, h, sl);
    const V vc = V{} + c, vs = V{} + R(k.s), half = V{} + R(0.5);
    for (int64_t base = 0; base < dim; base += h.blk) {
      const bool odd_block = parity(base & h.sign_hi);
      const V q = odd_block ? vs : -vs, hq = odd_block ? -half : half;
      R* pv = reinterpret_cast<R*>(psi + base);
      R* lv = reinterpret_cast<R*>(lam + base);
      V acc{};
      for (int64_t r = 0; r < h.blk; r += W) {
        V y, g, e;
        std::memcpy(&y, pv + 2 * r, sizeof(V));
        std::memcpy(&g, lv + 2 * r, sizeof(V));
        std::memcpy(&e, sl + 2 * r, sizeof(V));
        acc += g * ((hq * e) * L::swap(y));
        const V qe = q * e, y2 = vc * y + qe * L::swap(y), g2 = vc * g + qe * L::swap(g);
        std::memcpy(pv + 2 * r, &y2, sizeof(V));
        std::memcpy(lv + 2 * r, &g2, sizeof(V));
      }
      double part = 0;
      for (int j = 0; j < 2 * W; ++j) part += double(acc[j]);
      total += part;
    }
    return total;
  }
  if (short_runs(f, dim))
    return sum_over_heads(f, dim,
                          [&](int64_t i, bool neg) __attribute__((always_inline)) { return one(i, i ^ f.flip, neg); });
  // The products with a coefficient part that is zero are left out (a Pauli word's h and U^H entries
  // are all imaginary or all real: h is -i/2 G, U^H's off-diagonal i s G; a run's sign keeps a zero
  // part zero), and the short runs go through loops of their fixed length.
  auto sweep_runs = [&](auto part, auto diagonal) __attribute__((always_inline)) {
    constexpr int P = decltype(part)::value;
    constexpr bool D = decltype(diagonal)::value;
    for_runs(f, dim, [&](int64_t base, int64_t len, bool neg) __attribute__((always_inline)) {
      const int64_t off = D ? 0 : (base ^ f.flip) - base;
      R* p0 = reinterpret_cast<R*>(psi + base);
      R* l0 = reinterpret_cast<R*>(lam + base);
      R* p1 = p0 + 2 * off;
      R* l1 = l0 + 2 * off;
      const R sg = neg ? R(-1) : R(1);
      const Cx<R> a = cscale(sg, mij), b = cscale(sg, mji), ha = cscale(sg, hij), hb = cscale(sg, hji);
      const Cx<R> dh = neg ? dp : dm;
      const R h = neg ? R(-0.5) : R(0.5);
      const V vc = V{} + c, vacr = V{} + a.re, vaci = L::alt(-a.im), vbcr = V{} + b.re, vbci = L::alt(-b.im);
      const V vhar = V{} + ha.re, vhai = L::alt(ha.im), vhbr = V{} + hb.re, vhbi = L::alt(hb.im);
      const V vdr = V{} + dh.re, vdi = L::alt(dh.im), vh = L::alt(-h), zero{};
      double sum = 0;
      by_run_length(len, [&](auto fixed) __attribute__((always_inline)) {
        const int64_t n = decltype(fixed)::value ? decltype(fixed)::value : len;
        int64_t r0 = 0;
        while (r0 + W <= n) {
          V acc{};
          const int64_t stop = std::min(n, r0 + 32 * W);  // partial sums in R over at most 32 vectors
          for (; r0 + W <= stop; r0 += W) {
            V yi, gi;
            std::memcpy(&yi, p0 + 2 * r0, sizeof(V));
            std::memcpy(&gi, l0 + 2 * r0, sizeof(V));
            if constexpr (D) {
              acc += gi * times(zero, vh, yi);
              const V y2 = times(vdr, vdi, yi), g2 = times(vdr, vdi, gi);
              std::memcpy(p0 + 2 * r0, &y2, sizeof(V));
              std::memcpy(l0 + 2 * r0, &g2, sizeof(V));
              continue;
            }
            V yj, gj;
            std::memcpy(&yj, p1 + 2 * r0, sizeof(V));
            std::memcpy(&gj, l1 + 2 * r0, sizeof(V));
            acc += gi * times_part<P, L>(vhar, vhai, yj) + gj * times_part<P, L>(vhbr, vhbi, yi);
            const V yi2 = vc * yi + times_part<P, L>(vbcr, vbci, yj);
            const V yj2 = vc * yj + times_part<P, L>(vacr, vaci, yi);
            const V gi2 = vc * gi + times_part<P, L>(vbcr, vbci, gj);
            const V gj2 = vc * gj + times_part<P, L>(vacr, vaci, gi);
            std::memcpy(p0 + 2 * r0, &yi2, sizeof(V));
            std::memcpy(p1 + 2 * r0, &yj2, sizeof(V));
            std::memcpy(l0 + 2 * r0, &gi2, sizeof(V));
            std::memcpy(l1 + 2 * r0, &gj2, sizeof(V));
          }
          double part_sum = 0;
          for (int j = 0; j < 2 * W; ++j) part_sum += double(acc[j]);
          sum += part_sum;
        }
      });
      total += sum;
    });
  };
  using std::integral_constant;
  if (f.flip == 0) {
    sweep_runs(integral_constant<int, kBothParts>{}, std::true_type{});
    return total;
  }
  const int parts = coef_parts(mij, mji) == coef_parts(hij, hji) ? coef_parts(mij, mji) : kBothParts;
  if (parts == kImagPart) sweep_runs(integral_constant<int, kImagPart>{}, std::false_type{});
  else if (parts == kRealPart) sweep_runs(integral_constant<int, kRealPart>{}, std::false_type{});
  else sweep_runs(integral_constant<int, kBothParts>{}, std::false_type{});
  return total;
}

// A fixed 2x2 on the pairs of a two-level form, in place, on one row or on two (row2 not null: the
// same pass over both, as the segment's backward takes psi and lam back).
template <class T>
TV_SEG_INLINE void pair_row_t(const GenForm& f, const c128* m, T* row, T* row2, int64_t dim) {
  using R = RealOf<T>;
  const Cx<R> a = cx<R>(m[0]), b = cx<R>(m[1]), c = cx<R>(m[2]), d = cx<R>(m[3]);
  auto one = [&](T* x, int64_t i, int64_t j) __attribute__((always_inline)) {
    const Cx<R> xi = load(x + i), xj = load(x + j);
    store(x + i, cadd(cmul(a, xi), cmul(b, xj)));
    store(x + j, cadd(cmul(c, xi), cmul(d, xj)));
  };
  if (short_runs(f, dim)) {
    Heads h;
    list_heads(f, dim, h);
    for_head_blocks(h, dim, [&](int64_t base, bool) __attribute__((always_inline)) {
      for (int t = 0; t < h.n; ++t) {
        const int64_t i = base + h.r[t], j = i ^ f.flip;
        one(row, i, j);
        if (row2) one(row2, i, j);
      }
    });
    return;
  }
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  constexpr int W = L::kAmps;
  // (p + i q) x = p x + q' swap(x) on whole vectors of lanes, q' = (-q, q)
  const V ar = V{} + a.re, ai = L::alt(a.im), br = V{} + b.re, bi = L::alt(b.im);
  const V cr = V{} + c.re, ci = L::alt(c.im), dr = V{} + d.re, di = L::alt(d.im);
  for_runs(f, dim, [&](int64_t base, int64_t len, bool) __attribute__((always_inline)) {
    const int64_t off = (base ^ f.flip) - base;
    for (T* x : {row, row2}) {
      if (!x) continue;
      R* p0 = reinterpret_cast<R*>(x + base);
      R* p1 = p0 + 2 * off;
      int64_t r0 = 0;
      for (; r0 + W <= len; r0 += W) {
        V xi, xj;
        std::memcpy(&xi, p0 + 2 * r0, sizeof(V));
        std::memcpy(&xj, p1 + 2 * r0, sizeof(V));
        const V si = L::swap(xi), sj = L::swap(xj);
        const V yi = ar * xi + ai * si + br * xj + bi * sj, yj = cr * xi + ci * si + dr * xj + di * sj;
        std::memcpy(p0 + 2 * r0, &yi, sizeof(V));
        std::memcpy(p1 + 2 * r0, &yj, sizeof(V));
      }
    }
  });
}

// The row kernels, compiled once per instruction-set level.
TV_CLONED(void, gen_row_f, (const GenForm& f, double t, const c64* src, c64* dst, int64_t dim),
          { gen_row_t<c64>(f, t, src, dst, dim); })
TV_CLONED(void, gen_row_d, (const GenForm& f, double t, const c128* src, c128* dst, int64_t dim),
          { gen_row_t<c128>(f, t, src, dst, dim); })
TV_CLONED(double, gen_back_f, (const GenForm& f, double t, const c64* x, const c64* g, c64* gx, int64_t dim),
          { return gen_row_backward_t<c64>(f, t, x, g, gx, dim); })
TV_CLONED(double, gen_back_d, (const GenForm& f, double t, const c128* x, const c128* g, c128* gx, int64_t dim),
          { return gen_row_backward_t<c128>(f, t, x, g, gx, dim); })
TV_CLONED(double, gen_sweep_f, (const GenForm& f, double t, c64* psi, c64* lam, int64_t dim),
          { return gen_row_sweep_t<c64>(f, t, psi, lam, dim); })
TV_CLONED(double, gen_sweep_d, (const GenForm& f, double t, c128* psi, c128* lam, int64_t dim),
          { return gen_row_sweep_t<c128>(f, t, psi, lam, dim); })
TV_CLONED(void, pair_row_f, (const GenForm& f, const c128* m, c64* row, c64* row2, int64_t dim),
          { pair_row_t<c64>(f, m, row, row2, dim); })
TV_CLONED(void, pair_row_d, (const GenForm& f, const c128* m, c128* row, c128* row2, int64_t dim),
          { pair_row_t<c128>(f, m, row, row2, dim); })

// The rows of a pass, in parallel when the work is worth it (each row alone on its thread).
template <class F>
void over_rows(int64_t rows, int64_t dim, F&& f) {
  parallel_for(rows, grain_for(dim), [&](int64_t lo, int64_t hi) {
    for (int64_t r = lo; r < hi; ++r) f(r);
  });
}

Tensor gen_apply(const Tensor& state, const Tensor& angles, const GenForm& f, bool dagger, bool inplace,
                 const char* name) {
  int64_t rows = 0, n = 0;
  check_qubit_state(state, name, rows, n);
  bool per_row = false;
  auto th = std::make_shared<std::vector<double>>(form_angles(angles, 1, rows, name, per_row));
  const double sign = dagger ? -1.0 : 1.0;
  const int64_t dim = int64_t(1) << n;
  const DType dt = state->dtype;
  const bool record = should_record({state, angles});
  if (inplace && !record) refuse_recorded_in_place(state, name);
  const bool in_place = inplace && !record && state->is_contiguous() && !state->conj;
  Tensor src = contiguous(state);
  Tensor out = in_place ? state : empty(state->shape, dt, state->device);
  dispatch_types<kComplex>(dt, name, [&](auto tag) {
    using T = decltype(tag);
    const T* sp = src->ptr<T>();
    T* op = out->ptr<T>();
    over_rows(rows, dim,
              [&](int64_t r) { gen_row(f, sign * (*th)[size_t(per_row ? r : 0)], sp + r * dim, op + r * dim, dim); });
  });
  if (in_place) {
    bump_version(state);
    return state;
  }
  if (record) {
    const bool need_state = should_record({state}), need_angle = should_record({angles});
    Tensor xs = alias(src);
    const Shape ashape = angles->shape;
    const DType adt = angles->dtype;
    record_fn(name, {state, angles}, {out}, {xs}, [=](std::vector<Tensor>& grads) {
      GradModeGuard off(false);
      Tensor gr = contiguous(cast(grads[0], dt));
      Tensor gs = need_state ? empty(xs->shape, dt, xs->device) : Tensor();
      std::vector<double> per(size_t(rows), 0.0);
      dispatch_types<kComplex>(dt, name, [&](auto tag) {
        using T = decltype(tag);
        const T* xp = xs->ptr<T>();
        const T* gp = gr->ptr<T>();
        T* op = need_state ? gs->ptr<T>() : nullptr;
        over_rows(rows, dim, [&](int64_t r) {
          per[size_t(r)] = gen_row_backward(f, sign * (*th)[size_t(per_row ? r : 0)], xp + r * dim, gp + r * dim,
                                            op ? op + r * dim : nullptr, dim);
        });
      });
      std::vector<Tensor> res(2);
      if (need_state) res[0] = gs;
      if (need_angle) {
        Tensor t = empty(ashape, DType::Float64);
        double* tp = t->ptr<double>();
        if (per_row) {
          for (int64_t r = 0; r < rows; ++r) tp[r] = sign * per[size_t(r)];
        } else {
          double acc = 0;
          for (int64_t r = 0; r < rows; ++r) acc += per[size_t(r)];
          tp[0] = sign * acc;
        }
        res[1] = cast(t, adt);
      }
      return res;
    });
  }
  return out;
}

// U3(t, p, l) = [[c, -e^il s], [e^ip s, e^i(p+l) c]] (c, s of t/2) and its derivatives in t, p, l.
void u3_blocks(double t, double p, double l, c128* u, c128* d) {
  const double c = std::cos(t / 2), s = std::sin(t / 2);
  // e^i(p+l) as e^ip e^il: the sum p + l would round away the bits of the smaller angle (U3(0.3, 1e15,
  // 0.3) was off by 0.02)
  const c128 el = std::polar(1.0, l), ep = std::polar(1.0, p), epl = ep * el, i1(0, 1);
  u[0] = c, u[1] = -el * s, u[2] = ep * s, u[3] = epl * c;
  c128* dt = d;
  dt[0] = -s / 2, dt[1] = -el * c / 2.0, dt[2] = ep * c / 2.0, dt[3] = -epl * s / 2.0;
  c128* dp = d + 4;
  dp[0] = 0, dp[1] = 0, dp[2] = i1 * u[2], dp[3] = i1 * u[3];
  c128* dl = d + 8;
  dl[0] = 0, dl[1] = i1 * u[1], dl[2] = 0, dl[3] = i1 * u[3];
}

// Rot(p, t, o) = RZ(o) RY(t) RZ(p) and its derivatives in p, t, o.
void rot_blocks(double p, double t, double o, c128* u, c128* d) {
  const double c = std::cos(t / 2), s = std::sin(t / 2);
  // e^-i(p+o)/2 and e^i(p-o)/2 as products of each angle's phase, which keep the bits of both angles
  const c128 hp = std::polar(1.0, p / 2), ho = std::polar(1.0, -o / 2);
  const c128 a = std::conj(hp) * ho, b = hp * ho;
  const c128 mh(0, -0.5), ph(0, 0.5);
  u[0] = a * c, u[1] = -b * s, u[2] = std::conj(b) * s, u[3] = std::conj(a) * c;
  c128* dp = d;
  dp[0] = mh * u[0], dp[1] = ph * u[1], dp[2] = mh * u[2], dp[3] = ph * u[3];
  c128* dt = d + 4;
  dt[0] = -a * s / 2.0, dt[1] = -b * c / 2.0, dt[2] = std::conj(b) * c / 2.0, dt[3] = -std::conj(a) * s / 2.0;
  c128* dw = d + 8;
  dw[0] = mh * u[0], dw[1] = mh * u[1], dw[2] = ph * u[2], dw[3] = ph * u[3];
}

}  // namespace

int64_t angle_gate_params(char kind, const char* name) {
  switch (kind) {
    case '2': return 2;
    case '3': return 3;
    case 'r': return 3;
    default: throw ValueError(std::string(name) + ": unknown gate kind '" + std::string(1, kind) + "'");
  }
}

// The 2x2 matrix of the gate (conjugate-transposed when daggered) and its derivatives, one block of
// 4 entries each (derivative j at d + 4 j).
void angle_gate_blocks(char kind, const double* v, bool dagger, c128* u, c128* d) {
  constexpr double half_pi = 1.5707963267948966;
  if (kind == 'r') {
    rot_blocks(v[0], v[1], v[2], u, d);
  } else if (kind == '3') {
    u3_blocks(v[0], v[1], v[2], u, d);
  } else {  // U2(p, l) = U3(pi/2, p, l): its derivatives are U3's in p and l
    c128 d3[12];
    u3_blocks(half_pi, v[0], v[1], u, d3);
    for (int k = 0; k < 8; ++k) d[k] = d3[4 + k];
  }
  if (!dagger) return;
  const int np = kind == '2' ? 2 : 3;
  auto adj = [](c128* m) {
    const c128 m1 = m[1];
    m[0] = std::conj(m[0]), m[3] = std::conj(m[3]), m[1] = std::conj(m[2]), m[2] = std::conj(m1);
  };
  adj(u);
  for (int k = 0; k < np; ++k) adj(d + 4 * k);
}

void gen_row(const GenForm& f, double t, const c64* src, c64* dst, int64_t dim) { gen_row_f(f, t, src, dst, dim); }
void gen_row(const GenForm& f, double t, const c128* src, c128* dst, int64_t dim) { gen_row_d(f, t, src, dst, dim); }
double gen_row_backward(const GenForm& f, double t, const c64* x, const c64* g, c64* gx, int64_t dim) {
  return gen_back_f(f, t, x, g, gx, dim);
}
double gen_row_backward(const GenForm& f, double t, const c128* x, const c128* g, c128* gx, int64_t dim) {
  return gen_back_d(f, t, x, g, gx, dim);
}
double gen_row_sweep(const GenForm& f, double t, c64* psi, c64* lam, int64_t dim) {
  return gen_sweep_f(f, t, psi, lam, dim);
}
double gen_row_sweep(const GenForm& f, double t, c128* psi, c128* lam, int64_t dim) {
  return gen_sweep_d(f, t, psi, lam, dim);
}
void pair_row(const GenForm& f, const c128* m, c64* row, c64* row2, int64_t dim) { pair_row_f(f, m, row, row2, dim); }
void pair_row(const GenForm& f, const c128* m, c128* row, c128* row2, int64_t dim) { pair_row_d(f, m, row, row2, dim); }

GenForm pauli_form(const std::string& word, const std::vector<int64_t>& wires, int64_t n, const char* name) {
  if (word.size() != wires.size() || wires.empty())
    throw ValueError(std::string(name) + ": the word \"" + word + "\" does not pair with " +
                     std::to_string(wires.size()) + " wire(s)");
  check_wire_list(wires, n, name);
  GenForm f;
  int ny = 0;
  for (size_t k = 0; k < word.size(); ++k) {
    const int64_t bit = wire_bit(wires[k], n);
    switch (word[k]) {
      case 'X': f.flip |= bit; break;
      case 'Y': f.flip |= bit, f.sign_mask |= bit, ++ny; break;
      case 'Z': f.sign_mask |= bit; break;
      case 'I': break;
      default: throw ValueError(std::string(name) + ": unknown Pauli letter '" + std::string(1, word[k]) + "'");
    }
  }
  // Y|b> = i (-1)^b |1 - b>: i^ny, and the sign of the bits read before the flip
  static const c128 powers[4] = {c128(1, 0), c128(0, 1), c128(-1, 0), c128(0, -1)};
  f.phase = powers[ny % 4];
  if (f.flip) f.fixed = int64_t(1) << (63 - __builtin_clzll(uint64_t(f.flip)));  // pairs by the top bit of the flip
  return f;
}

GenForm pair_form(const std::vector<int64_t>& wires, int64_t a, int64_t b, c128 g_ba, int64_t n, const char* name) {
  if (wires.empty()) throw ValueError(std::string(name) + ": no wire given");
  check_wire_list(wires, n, name);
  const int64_t k = int64_t(wires.size()), top = k < 62 ? int64_t(1) << k : INT64_MAX;
  if (a < 0 || b < 0 || a >= top || b >= top || a == b)
    throw ValueError(std::string(name) + ": the basis states " + std::to_string(a) + " and " + std::to_string(b) +
                     " are not two states of " + std::to_string(k) + " wire(s)");
  GenForm f;
  f.pauli = false;
  int64_t ga = 0, gb = 0;
  for (int64_t q = 0; q < k; ++q) {
    const int64_t bit = wire_bit(wires[size_t(q)], n), local = int64_t(1) << (k - 1 - q);
    f.fixed |= bit;
    if (a & local) ga |= bit;
    if (b & local) gb |= bit;
  }
  f.head = ga;
  f.flip = ga ^ gb;
  f.phase = g_ba;  // G[b, a]; G[a, b] is its conjugate
  return f;
}

Tensor pauli_rotation(const Tensor& state, const Tensor& angles, const std::string& word,
                      const std::vector<int64_t>& wires, bool dagger, bool inplace) {
  const char* name = "pauli_rotation";
  int64_t rows = 0, n = 0;
  check_qubit_state(state, name, rows, n);
  return gen_apply(state, angles, pauli_form(word, wires, n, name), dagger, inplace, name);
}

Tensor pair_rotation(const Tensor& state, const Tensor& angles, const std::vector<int64_t>& wires, int64_t a, int64_t b,
                     c128 g_ba, bool dagger, bool inplace) {
  const char* name = "pair_rotation";
  int64_t rows = 0, n = 0;
  check_qubit_state(state, name, rows, n);
  return gen_apply(state, angles, pair_form(wires, a, b, g_ba, n, name), dagger, inplace, name);
}

Tensor angle_gate(const Tensor& state, const Tensor& angles, char kind, int64_t target,
                  const std::vector<int64_t>& controls, bool dagger, bool inplace) {
  const char* name = "angle_gate";
  int64_t rows = 0, n = 0;
  check_qubit_state(state, name, rows, n);
  const int64_t np = angle_gate_params(kind, name);
  bool per_row = false;
  const std::vector<double> v = form_angles(angles, np, rows, name, per_row);
  const int64_t count = per_row ? rows : 1;
  auto blocks = std::make_shared<std::vector<c128>>(size_t(count * 4 * (np + 1)));
  for (int64_t r = 0; r < count; ++r) {
    c128* base = blocks->data() + r * 4 * (np + 1);
    angle_gate_blocks(kind, v.data() + r * np, dagger, base, base + 4);
  }
  const DType dt = state->dtype;
  Tensor op = per_row ? empty({rows, 2, 2}, dt) : empty({2, 2}, dt);
  dispatch_types<kComplex>(dt, name, [&](auto tag) {
    using T = decltype(tag);
    T* p = op->ptr<T>();
    for (int64_t r = 0; r < count; ++r)
      for (int e = 0; e < 4; ++e) p[r * 4 + e] = T((*blocks)[size_t(r * 4 * (np + 1) + e)]);
  });
  const std::vector<int64_t> w{target};
  const bool record = should_record({state, angles});
  Tensor out;
  {
    GradModeGuard off(false);
    out = inplace && !record ? qapply_inplace(state, op, w, controls, false) : qapply(state, op, w, controls, false);
  }
  if (record) {
    const bool need_state = should_record({state}), need_angle = should_record({angles});
    Tensor xs = alias(contiguous(state));
    const Shape ashape = angles->shape;
    const DType adt = angles->dtype;
    record_fn(name, {state, angles}, {out}, {xs}, [=](std::vector<Tensor>& grads) {
      GradModeGuard off(false);
      Tensor G;
      Tensor gs = qapply_backward(grads[0], xs, op, w, controls, false, G);
      std::vector<Tensor> res(2);
      if (need_state) res[0] = gs;
      if (need_angle) {
        // d angle j = Re sum conj(G) dU_j, per row or summed over the rows
        Tensor Gd = contiguous(cast(G, DType::Complex128));
        const c128* gp = Gd->ptr<c128>();
        Tensor t = empty(ashape, DType::Float64);
        double* tp = t->ptr<double>();
        for (int64_t j = 0; j < np; ++j) {
          for (int64_t r = 0; r < count; ++r) {
            const c128* dj = blocks->data() + r * 4 * (np + 1) + 4 * (j + 1);
            double acc = 0;
            for (int e = 0; e < 4; ++e) acc += (std::conj(gp[r * 4 + e]) * dj[e]).real();
            tp[r * np + j] = acc;
          }
        }
        res[1] = cast(t, adt);
      }
      return res;
    });
  }
  return out;
}

}  // namespace tavlo
