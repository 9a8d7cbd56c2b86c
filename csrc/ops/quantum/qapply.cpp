// The gate-application kernel: a k-qubit matrix (or diagonal) applied to chosen wires of a batched
// state in one pass, without permuting the state.
//
// The amplitudes a gate mixes form groups of 2^k: a group's base index has zeros at the target
// bits and ones at the control bits, and its members add the offsets `offs[j]` of the local index
// j. Group r of a row is found by inserting those fixed bits into r. k = 1 without controls walks
// the state in contiguous runs instead. Rows are independent: big states parallelise over the
// groups of a row, small states in big batches over the rows.
//
// Gradients (conjugate-Wirtinger, as every op of the core): for y = U x on the gated subspace,
// grad_x = U^H g and grad_U = sum over groups (and rows, for a shared U) of g x^H; for a dagger
// gate (y = U^H x) grad_U is the adjoint of that sum. A diagonal is the same with the products
// taken element by element.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/parallel.h"
#include "ops/quantum/lanes.h"
#include "ops/quantum/quantum_ops.h"

namespace tavlo {

namespace {

constexpr int64_t kQuantumGrain = int64_t(1) << 14;  // amplitudes per thread, at least
constexpr int64_t kMaxQubits = 60;

struct Geom {
  int64_t rows = 0, n = 0, k = 0, K = 0, dim = 0;
  std::vector<int64_t> offs;  // flat offset of local index j within a group
  std::vector<int> fixed;     // flat bit positions of targets and controls, ascending
  int64_t ctrl_mask = 0;
  int64_t groups = 0;         // groups per row
  int64_t free_mask = 0;      // flat bits that are neither targets nor controls
  bool plain1 = false;        // one target, no controls: contiguous runs
  int q = 0;                  // flat bit position of the target when plain1
};

inline __attribute__((always_inline)) int64_t group_base(int64_t r, const Geom& g) {
  for (int p : g.fixed) r = ((r >> p) << (p + 1)) | (r & ((int64_t(1) << p) - 1));
  return r | g.ctrl_mask;
}

std::string wires_str(const std::vector<int64_t>& w) {
  std::string s = "[";
  for (size_t i = 0; i < w.size(); ++i) s += (i ? ", " : "") + std::to_string(w[i]);
  return s + "]";
}

Geom make_geom(const Tensor& state, const std::vector<int64_t>& wires, const std::vector<int64_t>& controls,
               const char* op) {
  check_defined(state, op);
  if (!is_complex(state->dtype))
    throw TypeError(std::string(op) + ": the state must be complex64 or complex128, got " + dtype_name(state->dtype));
  if (state->device != DEV_CPU)
    throw std::runtime_error(std::string(op) + ": the state is on device " + std::to_string(state->device) +
                             "; this kernel runs on the CPU");
  if (state->dim() < 2)
    throw ValueError(std::string(op) + ": the state must have shape [batch] + [2] * n with n >= 1, got " +
                     shape_str(state->shape));
  Geom g;
  g.rows = state->shape[0];
  g.n = state->dim() - 1;
  for (int64_t d = 1; d < state->dim(); ++d)
    if (state->shape[d] != 2)
      throw ValueError(std::string(op) + ": the state must have shape [batch] + [2] * n, got " +
                       shape_str(state->shape));
  if (g.n > kMaxQubits) throw ValueError(std::string(op) + ": too many qubits (" + std::to_string(g.n) + ")");
  if (wires.empty()) throw ValueError(std::string(op) + ": a gate needs at least one wire");
  std::vector<char> used(size_t(g.n), 0);
  auto take = [&](int64_t w, const char* what) {
    if (w < 0 || w >= g.n)
      throw ValueError(std::string(op) + ": " + what + " " + std::to_string(w) + " is out of range for a state of " +
                       std::to_string(g.n) + " qubits");
    if (used[size_t(w)])
      throw ValueError(std::string(op) + ": wire " + std::to_string(w) + " is repeated in wires " + wires_str(wires) +
                       " / controls " + wires_str(controls));
    used[size_t(w)] = 1;
    g.fixed.push_back(int(g.n - 1 - w));
  };
  for (int64_t w : wires) take(w, "wire");
  for (int64_t c : controls) {
    take(c, "control wire");
    g.ctrl_mask |= int64_t(1) << (g.n - 1 - c);
  }
  std::sort(g.fixed.begin(), g.fixed.end());
  g.k = int64_t(wires.size());
  g.K = int64_t(1) << g.k;
  g.dim = int64_t(1) << g.n;
  g.groups = int64_t(1) << (g.n - g.k - int64_t(controls.size()));
  g.offs.assign(size_t(g.K), 0);
  for (int64_t j = 0; j < g.K; ++j)
    for (int64_t t = 0; t < g.k; ++t)
      if ((j >> (g.k - 1 - t)) & 1) g.offs[size_t(j)] |= int64_t(1) << (g.n - 1 - wires[size_t(t)]);
  int64_t fixed_mask = 0;
  for (int p : g.fixed) fixed_mask |= int64_t(1) << p;
  g.free_mask = (g.dim - 1) & ~fixed_mask;
  g.plain1 = g.k == 1 && controls.empty();
  g.q = int(g.n - 1 - wires[0]);
  return g;
}

// The matrix (or diagonal) as a contiguous tensor; `per_row` tells one per batch row from shared.
Tensor prep_operator(const Tensor& m, const Geom& g, DType dt, bool diag, bool& per_row, const char* op) {
  check_defined(m, op);
  if (m->dtype != dt)
    throw TypeError(std::string(op) + ": the " + (diag ? "diagonal" : "matrix") + " has dtype " + dtype_name(m->dtype) +
                    " but the state has dtype " + dtype_name(dt));
  if (m->device != DEV_CPU)
    throw std::runtime_error(std::string(op) + ": the operator is on device " + std::to_string(m->device));
  const int64_t K = g.K;
  const int64_t core = diag ? 1 : 2;
  bool ok = m->dim() == core || m->dim() == core + 1;
  if (ok) {
    for (int64_t d = m->dim() - core; d < m->dim(); ++d) ok = ok && m->shape[d] == K;
    if (m->dim() == core + 1) ok = ok && (m->shape[0] == g.rows || m->shape[0] == 1);
  }
  if (!ok) {
    const std::string k = std::to_string(K), b = std::to_string(g.rows);
    throw ValueError(std::string(op) + ": for " + std::to_string(g.k) + " wire(s) and " + b + " row(s) the " +
                     (diag ? "diagonal must have shape [" + k + "] or [" + b + ", " + k + "]"
                           : "matrix must have shape [" + k + ", " + k + "] or [" + b + ", " + k + ", " + k + "]") +
                     ", got " + shape_str(m->shape));
  }
  per_row = m->dim() == core + 1 && m->shape[0] == g.rows && g.rows > 1;
  return contiguous(m);
}

template <class T>
inline T cmul(const T& a, const T& b) {
  return T(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}
template <class T>
inline T cmulc(const T& a, const T& b) {  // a * conj(b)
  return T(a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag());
}

// Calls f(row, group_begin, group_end) over every group of every row, in parallel above the grain.
template <class F>
void drive(const Geom& g, F&& f) {
  if (g.rows == 1 || g.dim >= kQuantumGrain) {
    const int64_t per = std::max<int64_t>(1, g.dim / std::max<int64_t>(g.groups, 1));  // amplitudes per group span
    const int64_t grain = grain_for(per, kQuantumGrain);
    if (g.rows > 1 && g.groups % cut_alignment(grain) == 0) {
      // the groups of all rows in one region (a member's run may cross into the next row), cut at
      // the aligned points of each row's own loop
      parallel_for(g.rows * g.groups, grain, [&](int64_t s, int64_t e) {
        for (int64_t i = s; i < e;) {
          const int64_t b = i / g.groups, lo = i - b * g.groups, hi = std::min(g.groups, lo + (e - i));
          f(b, lo, hi);
          i += hi - lo;
        }
      });
      return;
    }
    for (int64_t b = 0; b < g.rows; ++b) parallel_for(g.groups, grain, [&](int64_t s, int64_t e) { f(b, s, e); });
  } else {
    const int64_t grain = grain_for(g.dim, kQuantumGrain);
    parallel_for(g.rows, grain, [&](int64_t s, int64_t e) {
      for (int64_t b = s; b < e; ++b) f(b, int64_t(0), g.groups);
    });
  }
}

// Sums over every group of every row into `wide`: f(row, group_begin, group_end, acc) adds the
// terms of its groups into acc[0, per), and wide gets per values per row (per_row) or per in all.
// The work is cut into fixed pieces counted from the geometry alone: a long row into pieces of
// groups, short rows into pieces of whole rows. Each piece sums in order into a partial of its own,
// and the partials are added in piece order, so the sums have the same bits whatever the team or
// the thread count.
template <class F>
void drive_sum(const Geom& g, int64_t per, bool per_row, std::vector<c128>& wide, F&& f) {
  if (g.rows > 1 && g.dim < kQuantumGrain) {
    const int64_t rows_per = grain_for(g.dim, kQuantumGrain);
    if (per_row) {  // every row sums into a slot of its own
      parallel_for(g.rows, rows_per, [&](int64_t lo, int64_t hi) {
        for (int64_t b = lo; b < hi; ++b) f(b, int64_t(0), g.groups, wide.data() + b * per);
      });
      return;
    }
    const int64_t pieces = pieces_of(g.rows, rows_per);
    std::vector<c128> part(size_t(pieces * per), c128(0));
    for_each_piece(g.rows, rows_per, [&](int64_t p, int64_t lo, int64_t hi) {
      for (int64_t b = lo; b < hi; ++b) f(b, int64_t(0), g.groups, part.data() + p * per);
    });
    for (int64_t p = 0; p < pieces; ++p)
      for (int64_t i = 0; i < per; ++i) wide[size_t(i)] += part[size_t(p * per + i)];
    return;
  }
  const int64_t span = std::max<int64_t>(1, g.dim / std::max<int64_t>(g.groups, 1));  // amplitudes per group span
  const int64_t piece = grain_for(span, kQuantumGrain);
  const int64_t row_pieces = std::max<int64_t>(1, pieces_of(g.groups, piece)), units = g.rows * row_pieces;
  std::vector<c128> part(size_t(units * per), c128(0));
  parallel_for(units, 1, [&](int64_t lo, int64_t hi) {
    for (int64_t u = lo; u < hi; ++u) {
      const int64_t s = (u % row_pieces) * piece;
      f(u / row_pieces, s, std::min(g.groups, s + piece), part.data() + u * per);
    }
  });
  for (int64_t u = 0; u < units; ++u) {
    c128* dst = wide.data() + (per_row ? (u / row_pieces) * per : 0);
    for (int64_t i = 0; i < per; ++i) dst[i] += part[size_t(u * per + i)];
  }
}

template <class T>
inline bool is_pauli_x(const T* m) {
  return m[0] == T(0) && m[3] == T(0) && m[1] == T(1) && m[2] == T(1);
}

// ---- one target, no controls: pairs (i, i + 2^q) in contiguous runs ----
// The arithmetic of a pair, by the form of the operator: a diagonal, a general 2x2 matrix, a real
// matrix (RY, H), real diagonal entries with imaginary off-diagonal ones (RX), or a general matrix
// whose first entry is real (U2, U3). The special forms skip the products with the zero parts.
enum : int { kFormDiag = 0, kFormGeneral = 1, kFormReal = 2, kFormRealImag = 3, kFormRealFirst = 4 };

template <class R>
struct Coefs {
  R ar, ai, br, bi, cr, ci, dr, di;  // m00, m01, m10, m11 (a diagonal: m00 and m11)
};

template <int F, class R>
inline __attribute__((always_inline)) void mix(const Coefs<R>& k, R x0r, R x0i, R x1r, R x1i, R* y0, R* y1) {
  if constexpr (F == kFormDiag) {
    y0[0] = k.ar * x0r - k.ai * x0i;
    y0[1] = k.ar * x0i + k.ai * x0r;
    y1[0] = k.dr * x1r - k.di * x1i;
    y1[1] = k.dr * x1i + k.di * x1r;
  } else if constexpr (F == kFormReal) {
    y0[0] = k.ar * x0r + k.br * x1r;
    y0[1] = k.ar * x0i + k.br * x1i;
    y1[0] = k.cr * x0r + k.dr * x1r;
    y1[1] = k.cr * x0i + k.dr * x1i;
  } else if constexpr (F == kFormRealImag) {
    y0[0] = k.ar * x0r - k.bi * x1i;
    y0[1] = k.ar * x0i + k.bi * x1r;
    y1[0] = k.dr * x1r - k.ci * x0i;
    y1[1] = k.dr * x1i + k.ci * x0r;
  } else if constexpr (F == kFormRealFirst) {
    y0[0] = k.ar * x0r + k.br * x1r - k.bi * x1i;
    y0[1] = k.ar * x0i + k.br * x1i + k.bi * x1r;
    y1[0] = k.cr * x0r - k.ci * x0i + k.dr * x1r - k.di * x1i;
    y1[1] = k.cr * x0i + k.ci * x0r + k.dr * x1i + k.di * x1r;
  } else {
    y0[0] = k.ar * x0r - k.ai * x0i + k.br * x1r - k.bi * x1i;
    y0[1] = k.ar * x0i + k.ai * x0r + k.br * x1i + k.bi * x1r;
    y1[0] = k.cr * x0r - k.ci * x0i + k.dr * x1r - k.di * x1i;
    y1[1] = k.cr * x0i + k.ci * x0r + k.dr * x1i + k.di * x1r;
  }
}

// Blocks bb..be-1 of 2S amplitudes: pairs (2S b + t, 2S b + S + t), t < S.
template <int F, int S, class R>
inline __attribute__((always_inline)) void mix_blocks(const Coefs<R>& k, const R* A, R* Y, int64_t bb, int64_t be) {
  for (int64_t b = bb; b < be; ++b) {
#pragma omp simd
    for (int t = 0; t < S; ++t) {
      const int64_t i0 = 2 * (2 * S * b + t), i1 = i0 + 2 * S;
      const R x0r = A[i0], x0i = A[i0 + 1], x1r = A[i1], x1i = A[i1 + 1];
      mix<F>(k, x0r, x0i, x1r, x1i, Y + i0, Y + i1);
    }
  }
}

// The operator of form F on vectors of the lanes L: y0, y1 from the first and second amplitudes x0,
// x1 of L::kAmps pairs, lane by lane.
template <int F, class L>
struct LaneMix {
  using V = typename L::V;
  V ar, br, cr, dr, ai, bi, ci, di;
  template <class R>
  explicit LaneMix(const Coefs<R>& k)
      : ar(V{} + k.ar),
        br(V{} + k.br),
        cr(V{} + k.cr),
        dr(V{} + k.dr),
        ai(L::alt(k.ai)),
        bi(L::alt(k.bi)),
        ci(L::alt(k.ci)),
        di(L::alt(k.di)) {}
  inline __attribute__((always_inline)) void apply(V x0, V x1, V& y0, V& y1) const {
    if constexpr (F == kFormDiag) {  // m00 and m11 in a and d
      y0 = ar * x0 + ai * L::swap(x0);
      y1 = dr * x1 + di * L::swap(x1);
    } else if constexpr (F == kFormReal) {
      y0 = ar * x0 + br * x1;
      y1 = cr * x0 + dr * x1;
    } else if constexpr (F == kFormRealImag) {
      y0 = ar * x0 + bi * L::swap(x1);
      y1 = dr * x1 + ci * L::swap(x0);
    } else if constexpr (F == kFormRealFirst) {
      const V s0 = L::swap(x0), s1 = L::swap(x1);
      y0 = ar * x0 + br * x1 + bi * s1;
      y1 = cr * x0 + ci * s0 + dr * x1 + di * s1;
    } else {
      const V s0 = L::swap(x0), s1 = L::swap(x1);
      y0 = ar * x0 + ai * s0 + br * x1 + bi * s1;
      y1 = cr * x0 + ci * s0 + dr * x1 + di * s1;
    }
  }
};

// Pairs t0..run-1 of (a[t], b[t]) into (ya[t], yb[t]) by whole vectors of the lanes L; returns the
// first pair it left (fewer than a vector's worth remain). In place is safe: each vector is read
// before it is written.
template <int F, class L, class R>
inline __attribute__((always_inline)) int64_t mix_lanes(const Coefs<R>& k, const R* a, const R* b, R* ya, R* yb,
                                                        int64_t t0, int64_t run) {
  using V = typename L::V;
  constexpr int W = L::kAmps;
  const int64_t whole = t0 + (run - t0) / W * W;
  const LaneMix<F, L> m(k);
  for (int64_t t = t0; t < whole; t += W) {
    V x0, x1, y0, y1;
    std::memcpy(&x0, a + 2 * t, sizeof(V));
    std::memcpy(&x1, b + 2 * t, sizeof(V));
    m.apply(x0, x1, y0, y1);
    std::memcpy(ya + 2 * t, &y0, sizeof(V));
    std::memcpy(yb + 2 * t, &y1, sizeof(V));
  }
  return whole;
}

// Two vectors u, v of lanes::Lanes<R> that hold whole pairs (x0, x1, x0, x1, ...) as one vector of
// the pairs' first amplitudes and one of their second. Pairs of 16-byte halves (complex128 on the
// lowest wire, complex64 on the next): the halves moved. Pairs of 8-byte amplitudes (complex64 on
// the lowest wire): the amplitudes moved within the halves, the pairs out of order, the same in both
// vectors. The same two calls on the outputs y0, y1 put the pairs back in place.
template <class V, bool kHalves>
struct PairSplit {
  static inline __attribute__((always_inline)) V firsts(V u, V v) {
    if constexpr (sizeof(u[0]) == 8) return __builtin_shufflevector(u, v, 0, 1, 4, 5);
    else if constexpr (kHalves) return __builtin_shufflevector(u, v, 0, 1, 2, 3, 8, 9, 10, 11);
    else return __builtin_shufflevector(u, v, 0, 1, 8, 9, 4, 5, 12, 13);
  }
  static inline __attribute__((always_inline)) V seconds(V u, V v) {
    if constexpr (sizeof(u[0]) == 8) return __builtin_shufflevector(u, v, 2, 3, 6, 7);
    else if constexpr (kHalves) return __builtin_shufflevector(u, v, 4, 5, 6, 7, 12, 13, 14, 15);
    else return __builtin_shufflevector(u, v, 2, 3, 10, 11, 6, 7, 14, 15);
  }
};

// Pairs of whole vectors of a stream A of interleaved lanes that hold whole pairs (complex128 or
// complex64 on the lowest wire, complex64 on the next): vectors 2j and 2j + 1 for j in jb..je-1,
// split into first and second amplitudes and mixed as the pairs of the higher wires are (LaneMix),
// then joined again. The compiled pair loops of `mix` on these lanes ran at up to two and a half
// times the time of a higher wire.
template <int F, bool kHalves, class R>
inline __attribute__((always_inline)) void mix_split(const Coefs<R>& k, const R* A, R* Y, int64_t jb, int64_t je) {
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  using S = PairSplit<V, kHalves>;
  constexpr int kLanes = int(sizeof(V) / sizeof(R));
  const LaneMix<F, L> m(k);
  for (int64_t j = jb; j < je; ++j) {
    V u, v, y0, y1;
    std::memcpy(&u, A + 2 * kLanes * j, sizeof(V));
    std::memcpy(&v, A + 2 * kLanes * j + kLanes, sizeof(V));
    m.apply(S::firsts(u, v), S::seconds(u, v), y0, y1);
    u = S::firsts(y0, y1);
    v = S::seconds(y0, y1);
    std::memcpy(Y + 2 * kLanes * j, &u, sizeof(V));
    std::memcpy(Y + 2 * kLanes * j + kLanes, &v, sizeof(V));
  }
}

// Whether the lowest wire's pairs of form F go through mix_split: the forms whose pair loop was
// slow (the general ones, and in complex128 the real and diagonal ones).
template <int F, class R>
constexpr bool kSplitLowest = F == kFormGeneral || F == kFormRealFirst || F == kFormReal ||
                              (sizeof(R) == 8 && F == kFormDiag);

// Pairs pb..pe-1 of the lowest wire: amplitudes 2p and 2p + 1, in one stream.
template <int F, class R>
inline __attribute__((always_inline)) void mix_lowest(const Coefs<R>& k, const R* A, R* Y, int64_t pb, int64_t pe) {
  const int64_t n = pe - pb;
  A += 4 * pb;
  Y += 4 * pb;
  int64_t done = 0;
  if constexpr (kSplitLowest<F, R>) {
    constexpr int64_t W = lanes::Lanes<R>::kAmps;  // pairs in two vectors
    done = n / W * W;
    mix_split<F, sizeof(R) == 8>(k, A, Y, 0, done / W);
  }
#pragma omp simd
  for (int64_t t = done; t < n; ++t) {
    const R x0r = A[4 * t], x0i = A[4 * t + 1], x1r = A[4 * t + 2], x1i = A[4 * t + 3];
    mix<F>(k, x0r, x0i, x1r, x1i, Y + 4 * t, Y + 4 * t + 2);
  }
}

// `run` pairs (a[t], b[t]) of interleaved amplitudes into (ya[t], yb[t]): 64-byte vectors when Wd
// (the AVX-512 clone, TV_CLONED_WIDE), then 32-byte ones; returns how many pairs it did (the rest go
// through the scalar loop).
template <int F, bool Wd, class R>
inline __attribute__((always_inline)) int64_t mix_vectors(const Coefs<R>& k, const R* a, const R* b, R* ya, R* yb,
                                                          int64_t run) {
  if constexpr (F == kFormDiag) {
    return 0;  // the diagonal's scalar loop vectorises as it is
  } else if constexpr (F == kFormGeneral || F == kFormRealFirst) {
    // the general form at 64 bytes took ten to twenty times its time at 32 on an AVX2 core (one
    // target on the high bits of 14 qubits, runs of 512 pairs and more): 32-byte vectors only
    return mix_lanes<F, lanes::Lanes<R>>(k, a, b, ya, yb, 0, run);
  } else {
    int64_t wide = 0;
    if constexpr (Wd) wide = mix_lanes<F, lanes::Wide<R>>(k, a, b, ya, yb, 0, run);
    return mix_lanes<F, lanes::Lanes<R>>(k, a, b, ya, yb, wide, run);
  }
}

// Pairs pb..pe-1 of target bit q in contiguous runs.
template <int F, bool Wd, class R>
inline __attribute__((always_inline)) void mix_runs(const Coefs<R>& k, int q, const R* A, R* Y, int64_t pb,
                                                    int64_t pe) {
  const int64_t s = int64_t(1) << q;
  for (int64_t p = pb; p < pe;) {
    const int64_t lo = p & (s - 1);
    const int64_t run = std::min(s - lo, pe - p);
    const int64_t i0 = 2 * (((p >> q) << (q + 1)) | lo);
    const R* a = A + i0;
    const R* b = a + 2 * s;
    R* ya = Y + i0;
    R* yb = ya + 2 * s;
    const int64_t done = mix_vectors<F, Wd>(k, a, b, ya, yb, run);
#pragma omp simd
    for (int64_t t = done; t < run; ++t)
      mix<F>(k, a[2 * t], a[2 * t + 1], b[2 * t], b[2 * t + 1], ya + 2 * t, yb + 2 * t);
    p += run;
  }
}

template <int F, bool Wd, class R>
inline __attribute__((always_inline)) void mix_pairs(const Coefs<R>& k, int q, const R* A, R* Y, int64_t pb,
                                                     int64_t pe) {
  const int64_t s = int64_t(1) << q;
  if (s == 1) {
    mix_lowest<F>(k, A, Y, pb, pe);
    return;
  }
  if constexpr (std::is_same_v<R, float>) {
    if (s == 2 && pe - pb >= 8) {
      // complex64 on the next wire: a vector holds two pairs' halves; whole groups of four pairs by
      // mix_split, the pairs before and after them by the run loop
      const int64_t first = (pb + 3) / 4 * 4, last = pe / 4 * 4;
      mix_split<F, true>(k, A, Y, first / 4, last / 4);
      if (pb < first) mix_runs<F, Wd>(k, q, A, Y, pb, first);
      if (last < pe) mix_runs<F, Wd>(k, q, A, Y, last, pe);
      return;
    }
  }
  if (s <= 256 && pe - pb >= 2 * s) {
    // runs of up to 256 pairs: whole blocks of 2s amplitudes (s pairs) with the pair loop of a
    // length known to the compiler, the pairs before the first and after the last whole block by
    // the run loop
    const int64_t first = (pb + s - 1) / s * s, last = pe / s * s;
    const int64_t bb = first >> q, be = last >> q;
    switch (q) {
      case 1: mix_blocks<F, 2>(k, A, Y, bb, be); break;
      case 2: mix_blocks<F, 4>(k, A, Y, bb, be); break;
      case 3: mix_blocks<F, 8>(k, A, Y, bb, be); break;
      case 4: mix_blocks<F, 16>(k, A, Y, bb, be); break;
      case 5: mix_blocks<F, 32>(k, A, Y, bb, be); break;
      case 6: mix_blocks<F, 64>(k, A, Y, bb, be); break;
      case 7: mix_blocks<F, 128>(k, A, Y, bb, be); break;
      default: mix_blocks<F, 256>(k, A, Y, bb, be); break;
    }
    if (pb < first) mix_runs<F, Wd>(k, q, A, Y, pb, first);
    if (last < pe) mix_runs<F, Wd>(k, q, A, Y, last, pe);
    return;
  }
  mix_runs<F, Wd>(k, q, A, Y, pb, pe);
}

// Blocks bb..be-1 of 2S amplitudes (lanes of R): the halves of each exchanged.
template <int S, class R>
inline __attribute__((always_inline)) void swap_blocks(const R* A, R* Y, int64_t bb, int64_t be) {
  for (int64_t b = bb; b < be; ++b) {
#pragma omp simd
    for (int t = 0; t < 2 * S; ++t) {
      const int64_t i0 = 4 * S * b + t, i1 = i0 + 2 * S;
      const R x0 = A[i0], x1 = A[i1];
      Y[i0] = x1;
      Y[i1] = x0;
    }
  }
}

// Pairs pb..pe-1 of target bit q exchanged run by run, the two halves as streams of real lanes
// (each lane read before it is written, so src == dst is safe).
template <class T>
inline __attribute__((always_inline)) void swap_runs(int q, const T* src, T* dst, int64_t pb, int64_t pe) {
  using R = typename T::value_type;
  const int64_t s = int64_t(1) << q;
  for (int64_t p = pb; p < pe;) {
    const int64_t lo = p & (s - 1);
    const int64_t run = std::min(s - lo, pe - p);
    const int64_t i0 = ((p >> q) << (q + 1)) | lo;
    const R* a = reinterpret_cast<const R*>(src + i0);
    const R* b = reinterpret_cast<const R*>(src + i0 + s);
    R* ya = reinterpret_cast<R*>(dst + i0);
    R* yb = reinterpret_cast<R*>(dst + i0 + s);
#pragma omp simd
    for (int64_t t = 0; t < 2 * run; ++t) {
      const R x0 = a[t], x1 = b[t];
      ya[t] = x1;
      yb[t] = x0;
    }
    p += run;
  }
}

// X: the two amplitudes of each pair exchanged.
template <class T>
inline __attribute__((always_inline)) void swap_pairs(int q, const T* src, T* dst, int64_t pb, int64_t pe) {
  const int64_t s = int64_t(1) << q;
  if (s == 1) {
    // the lowest wire: neighbours exchanged in one stream
    using R = typename T::value_type;
    const R* A = reinterpret_cast<const R*>(src) + 4 * pb;
    R* Y = reinterpret_cast<R*>(dst) + 4 * pb;
    const int64_t n = pe - pb;
#pragma omp simd
    for (int64_t t = 0; t < n; ++t) {
      const R a0 = A[4 * t], a1 = A[4 * t + 1], a2 = A[4 * t + 2], a3 = A[4 * t + 3];
      Y[4 * t] = a2;
      Y[4 * t + 1] = a3;
      Y[4 * t + 2] = a0;
      Y[4 * t + 3] = a1;
    }
    return;
  }
  using R = typename T::value_type;
  const int64_t first = (pb + s - 1) / s * s, last = pe / s * s;
  if (s <= 16 && first < last) {
    // short runs: whole blocks of 2s amplitudes (s pairs) with the pair loop unrolled, the pairs
    // before the first and after the last whole block by the run loop
    const R* A = reinterpret_cast<const R*>(src);
    R* Y = reinterpret_cast<R*>(dst);
    if (s == 2) swap_blocks<2>(A, Y, first / 2, last / 2);
    else if (s == 4) swap_blocks<4>(A, Y, first / 4, last / 4);
    else if (s == 8) swap_blocks<8>(A, Y, first / 8, last / 8);
    else swap_blocks<16>(A, Y, first / 16, last / 16);
    if (pb < first) swap_runs(q, src, dst, pb, first);
    if (last < pe) swap_runs(q, src, dst, last, pe);
    return;
  }
  swap_runs(q, src, dst, pb, pe);
}

// A lambda inlined into its caller: the kernels below are compiled once per instruction set, and a
// lambda's own body would otherwise be compiled for the baseline.
#define TV_INLINE __attribute__((always_inline))

// The one-target operator of one form over pairs of target bit q: pairs(pb, pe) for pairs pb..pe-1,
// run(i0, len) for the len pairs (i0 + t, i0 + 2^q + t), lowest(pb, pe) for pairs pb..pe-1 of the
// lowest bit (q = 0).
template <int F, bool Wd, class R_>
struct MixOp {
  using R = R_;
  static constexpr int kForm = F;
  Coefs<R> k;
  int q;
  const R* A;
  R* Y;
  TV_INLINE void pairs(int64_t pb, int64_t pe) const { mix_pairs<F, Wd>(k, q, A, Y, pb, pe); }
  TV_INLINE void lowest(int64_t pb, int64_t pe) const { mix_lowest<F>(k, A, Y, pb, pe); }
  TV_INLINE void run(int64_t i0, int64_t len) const {
    const R* a = A + 2 * i0;
    const R* b = a + (int64_t(2) << q);
    R* ya = Y + 2 * i0;
    R* yb = ya + (int64_t(2) << q);
    const int64_t done = mix_vectors<F, Wd>(k, a, b, ya, yb, len);
#pragma omp simd
    for (int64_t t = done; t < len; ++t)
      mix<F>(k, a[2 * t], a[2 * t + 1], b[2 * t], b[2 * t + 1], ya + 2 * t, yb + 2 * t);
  }
};
template <class T>
struct SwapOp {
  static constexpr int kForm = -1;  // the two amplitudes exchanged
  using R = typename T::value_type;
  int q;
  const T* src;
  T* dst;
  TV_INLINE void pairs(int64_t pb, int64_t pe) const { swap_pairs(q, src, dst, pb, pe); }
  TV_INLINE void lowest(int64_t pb, int64_t pe) const { swap_pairs(0, src, dst, pb, pe); }
  TV_INLINE void run(int64_t i0, int64_t len) const {
    const R* a = reinterpret_cast<const R*>(src + i0);
    const R* b = reinterpret_cast<const R*>(src + i0 + (int64_t(1) << q));
    R* ya = reinterpret_cast<R*>(dst + i0);
    R* yb = reinterpret_cast<R*>(dst + i0 + (int64_t(1) << q));
#pragma omp simd
    for (int64_t t = 0; t < 2 * len; ++t) {
      const R x0 = a[t], x1 = b[t];
      ya[t] = x1;
      yb[t] = x0;
    }
  }
};

// Calls each(op) once with the operator m (a diagonal when DIAG) of target bit q as the object of
// its form, so that a caller looping over many small ranges classifies the operator once.
template <class T, bool DIAG, bool Wd, class Each>
inline __attribute__((always_inline)) void by_form(int q, const T* src, T* dst, const T* m, Each&& each) {
  using R = typename T::value_type;
  const R* A = reinterpret_cast<const R*>(src);
  R* Y = reinterpret_cast<R*>(dst);
  if constexpr (DIAG) {
    each(MixOp<kFormDiag, Wd, R>{{m[0].real(), m[0].imag(), 0, 0, 0, 0, m[1].real(), m[1].imag()}, q, A, Y});
  } else {
    if (is_pauli_x(m)) {
      each(SwapOp<T>{q, src, dst});
      return;
    }
    const Coefs<R> k{m[0].real(), m[0].imag(), m[1].real(), m[1].imag(),
                     m[2].real(), m[2].imag(), m[3].real(), m[3].imag()};
    if (k.ai == 0 && k.bi == 0 && k.ci == 0 && k.di == 0) each(MixOp<kFormReal, Wd, R>{k, q, A, Y});
    else if (k.ai == 0 && k.di == 0 && k.br == 0 && k.cr == 0) each(MixOp<kFormRealImag, Wd, R>{k, q, A, Y});
    else if (k.ai == 0) each(MixOp<kFormRealFirst, Wd, R>{k, q, A, Y});
    else each(MixOp<kFormGeneral, Wd, R>{k, q, A, Y});
  }
}

template <class T, bool DIAG, bool Wd>
inline __attribute__((always_inline)) void apply_plain1(int q, const T* src, T* dst, const T* m, int64_t pb,
                                                        int64_t pe) {
  by_form<T, DIAG, Wd>(q, src, dst, m, [&](const auto& op) TV_INLINE { op.pairs(pb, pe); });
}

// Blocks of fewer pairs than this go block by block through the short-run kernels directly.
constexpr int64_t kShortBlock = 16;

// One target under controls whose gated pairs come in aligned blocks of L pairs of the uncontrolled
// gate: groups rb..re-1 of a row, block by block. A block covers the amplitudes below the lowest
// control when the target is below it (L / 2^q whole groups of 2^(q+1) amplitudes), else L
// consecutive pairs of one run of the target. Short blocks follow one another through the free
// bits above them (next = ((i | ~F) + 1) & F over those bits' mask F), the first one placed by
// inserting the fixed bits.
template <class T, bool DIAG, bool Wd>
inline __attribute__((always_inline)) void apply_blocks1(const Geom& g, int64_t L, const T* src, T* dst, const T* m,
                                                         int64_t rb, int64_t re) {
  const int q = g.q;
  const int64_t s = int64_t(1) << q;
  const int64_t below = s - 1;
  by_form<T, DIAG, Wd>(q, src, dst, m, [&](const auto& op) TV_INLINE {
    auto blocks = [&](int64_t r0, int64_t r1) TV_INLINE {
      for (int64_t r = r0; r < r1;) {
        const int64_t end = std::min(r1, (r / L + 1) * L);
        const int64_t base = group_base(r, g);
        const int64_t p = ((base >> (q + 1)) << q) | (base & below);
        op.pairs(p, p + (end - r));
        r = end;
      }
    };
    const int64_t jb = (rb + L - 1) / L, je = re / L;
    if (L >= kShortBlock || jb >= je) {
      blocks(rb, re);
      return;
    }
    blocks(rb, jb * L);
    const bool low_target = g.fixed[0] == q;
    const int span = low_target ? g.fixed[1] : g.fixed[0];  // the amplitude bits a block covers
    const int64_t F = g.free_mask & ~((int64_t(1) << span) - 1);
    int64_t i = group_base(jb * L, g) & ~g.ctrl_mask;
    for (int64_t j = jb; j < je; ++j) {
      const int64_t a = i | g.ctrl_mask;
      if (!low_target) op.run(a, L);
      else if (q == 0) op.lowest(a >> 1, (a >> 1) + L);
      else
        for (int64_t u = 0; u < 2 * L; u += 2 * s) op.run(a + u, s);
      i = ((i | ~F) + 1) & F;
    }
    blocks(je * L, re);
  });
}

// The coefficients of a MixOp (none for a SwapOp).
template <class Op>
inline __attribute__((always_inline)) auto coefs_of(const Op& op) {
  if constexpr (Op::kForm < 0) return Coefs<typename Op::R>{};
  else return op.k;
}

// One target under controls below it whose gated pairs come in blocks of fewer than 16 (controls
// inside a vector of lanes, or a few vectors apart), the target's pairs whole vectors apart: pairs
// pb..pe-1 of the uncontrolled gate (pair p: amplitudes i0 and i0 + 2^q) by whole vectors, each
// vector whose controls above its lanes are all set mixed as the uncontrolled gate's, and of the
// result only its gated lanes (those whose amplitudes have the controls inside the vector set)
// kept. Out of place the vectors and pairs off the control subspace are copied. The group road and
// the short blocks this replaces stepped through the pairs one or a few at a time and took up to
// seven times the uncontrolled gate's time (complex64, a control on the lowest wire).
template <class T, bool DIAG>
inline __attribute__((always_inline)) void apply_masked1(const Geom& g, const T* src, T* dst, const T* m, int64_t pb,
                                                         int64_t pe) {
  using R = typename T::value_type;
  using L = lanes::Lanes<R>;
  using V = typename L::V;
  using I = std::conditional_t<sizeof(R) == 4, int32_t, int64_t>;
  typedef I IV __attribute__((vector_size(sizeof(V))));
  constexpr int W = L::kAmps;
  const int q = g.q;
  const int64_t s = int64_t(1) << q;
  const int64_t low = g.ctrl_mask & (W - 1), high = g.ctrl_mask & ~int64_t(W - 1);
  IV lane{};
  for (int j = 0; j < 2 * W; ++j) lane[j] = ((j / 2) & low) == low ? I(-1) : I(0);
  const bool copy = src != dst;
  const R* A = reinterpret_cast<const R*>(src);
  R* Y = reinterpret_cast<R*>(dst);
  by_form<T, DIAG, false>(q, src, dst, m, [&](const auto& op) TV_INLINE {
    constexpr int F = std::decay_t<decltype(op)>::kForm;
    // the coefficients in locals: the stores of the loops below could otherwise alias them
    const Coefs<R> k = coefs_of(op);
    constexpr int kMixForm = F < 0 ? kFormReal : F;  // a swap does not mix
    const LaneMix<kMixForm, L> mixer(k);
    auto vec = [&](V x0, V x1, V& y0, V& y1) TV_INLINE {
      if constexpr (F < 0) y0 = x1, y1 = x0;
      else mixer.apply(x0, x1, y0, y1);
    };
    auto one = [&](int64_t i) TV_INLINE {  // the pair (i, i + s), gated or not
      const R* a = A + 2 * i;
      const R* b = a + 2 * s;
      R* ya = Y + 2 * i;
      R* yb = ya + 2 * s;
      if ((i & g.ctrl_mask) != g.ctrl_mask) {
        if (copy) ya[0] = a[0], ya[1] = a[1], yb[0] = b[0], yb[1] = b[1];
        return;
      }
      if constexpr (F < 0) {
        const R x0r = a[0], x0i = a[1];
        ya[0] = b[0], ya[1] = b[1], yb[0] = x0r, yb[1] = x0i;
      } else {
        mix<F>(k, a[0], a[1], b[0], b[1], ya, yb);
      }
    };
    for (int64_t p = pb; p < pe;) {
      const int64_t lo = p & (s - 1);
      const int64_t run = std::min(s - lo, pe - p);
      const int64_t i0 = ((p >> q) << (q + 1)) | lo;
      int64_t t = 0;
      for (; t < run && ((i0 + t) & (W - 1)); ++t) one(i0 + t);  // up to the first whole vector
      for (; t + W <= run; t += W) {
        const int64_t i = i0 + t;
        const R* a = A + 2 * i;
        const R* b = a + 2 * s;
        R* ya = Y + 2 * i;
        R* yb = ya + 2 * s;
        if ((i & high) != high) {
          if (copy) {
            std::memcpy(ya, a, sizeof(V));
            std::memcpy(yb, b, sizeof(V));
          }
          continue;
        }
        V x0, x1, y0, y1;
        std::memcpy(&x0, a, sizeof(V));
        std::memcpy(&x1, b, sizeof(V));
        vec(x0, x1, y0, y1);
        y0 = lane ? y0 : x0;
        y1 = lane ? y1 : x1;
        std::memcpy(ya, &y0, sizeof(V));
        std::memcpy(yb, &y1, sizeof(V));
      }
      for (; t < run; ++t) one(i0 + t);
      p += run;
    }
  });
}

// The run loops, compiled once per instruction-set level (64-byte vectors in the AVX-512 clone
// alone: the AVX2 clone spills them, which made the real forms' runs of 512 pairs and more, RX and
// RY on the high wires, two and a half to six times slower than the lowest wires).
TV_CLONED_WIDE(void, plain1_c64, (int q, const c64* s, c64* d, const c64* m, int64_t b, int64_t e, bool diag), {
  if (diag) apply_plain1<c64, true, kWide>(q, s, d, m, b, e);
  else apply_plain1<c64, false, kWide>(q, s, d, m, b, e);
})
TV_CLONED_WIDE(void, plain1_c128, (int q, const c128* s, c128* d, const c128* m, int64_t b, int64_t e, bool diag), {
  if (diag) apply_plain1<c128, true, kWide>(q, s, d, m, b, e);
  else apply_plain1<c128, false, kWide>(q, s, d, m, b, e);
})
TV_CLONED_WIDE(void, blocks1_c64,
               (const Geom& g, int64_t L, const c64* s, c64* d, const c64* m, int64_t rb, int64_t re, bool diag), {
                 if (diag) apply_blocks1<c64, true, kWide>(g, L, s, d, m, rb, re);
                 else apply_blocks1<c64, false, kWide>(g, L, s, d, m, rb, re);
               })
TV_CLONED_WIDE(void, blocks1_c128,
               (const Geom& g, int64_t L, const c128* s, c128* d, const c128* m, int64_t rb, int64_t re, bool diag), {
                 if (diag) apply_blocks1<c128, true, kWide>(g, L, s, d, m, rb, re);
                 else apply_blocks1<c128, false, kWide>(g, L, s, d, m, rb, re);
               })
TV_CLONED(void, masked1_c64, (const Geom& g, const c64* s, c64* d, const c64* m, int64_t b, int64_t e, bool diag), {
  if (diag) apply_masked1<c64, true>(g, s, d, m, b, e);
  else apply_masked1<c64, false>(g, s, d, m, b, e);
})
TV_CLONED(void, masked1_c128, (const Geom& g, const c128* s, c128* d, const c128* m, int64_t b, int64_t e, bool diag), {
  if (diag) apply_masked1<c128, true>(g, s, d, m, b, e);
  else apply_masked1<c128, false>(g, s, d, m, b, e);
})
inline void masked1(const Geom& g, const c64* s, c64* d, const c64* m, int64_t b, int64_t e, bool diag) {
  masked1_c64(g, s, d, m, b, e, diag);
}
inline void masked1(const Geom& g, const c128* s, c128* d, const c128* m, int64_t b, int64_t e, bool diag) {
  masked1_c128(g, s, d, m, b, e, diag);
}
inline void plain1(int q, const c64* s, c64* d, const c64* m, int64_t b, int64_t e, bool diag) {
  plain1_c64(q, s, d, m, b, e, diag);
}
inline void plain1(int q, const c128* s, c128* d, const c128* m, int64_t b, int64_t e, bool diag) {
  plain1_c128(q, s, d, m, b, e, diag);
}
inline void blocks1(const Geom& g, int64_t L, const c64* s, c64* d, const c64* m, int64_t rb, int64_t re, bool diag) {
  blocks1_c64(g, L, s, d, m, rb, re, diag);
}
inline void blocks1(const Geom& g, int64_t L, const c128* s, c128* d, const c128* m, int64_t rb, int64_t re,
                    bool diag) {
  blocks1_c128(g, L, s, d, m, rb, re, diag);
}

// ---- any groups ----
// Calls f(base) for groups gb..ge-1 of a row: the free bits of the group index count up through
// their mask (next = ((i | ~free) + 1) & free), the control bits are set.
template <class F>
inline void for_groups(const Geom& g, int64_t gb, int64_t ge, F&& f) {
  if (gb >= ge) return;
  const int64_t free = g.free_mask;
  int64_t i = group_base(gb, g) & ~g.ctrl_mask;
  for (int64_t r = gb; r < ge; ++r) {
    f(i | g.ctrl_mask);
    i = ((i | ~free) + 1) & free;
  }
}

// Group sizes 2 and 4 keep the amplitudes in registers; other sizes gather into a buffer.
template <class T>
void apply_groups(const Geom& g, const T* src, T* dst, const T* m, int64_t gb, int64_t ge) {
  const int64_t* offs = g.offs.data();
  if (g.K == 2) {
    const int64_t o = offs[1];
    if (is_pauli_x(m)) {
      for_groups(g, gb, ge, [&](int64_t b) {
        const T a = src[b], c = src[b + o];
        dst[b] = c;
        dst[b + o] = a;
      });
      return;
    }
    const T m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
    for_groups(g, gb, ge, [&](int64_t b) {
      const T x0 = src[b], x1 = src[b + o];
      dst[b] = cmul(m00, x0) + cmul(m01, x1);
      dst[b + o] = cmul(m10, x0) + cmul(m11, x1);
    });
    return;
  }
  if (g.K == 4) {
    const int64_t o1 = offs[1], o2 = offs[2], o3 = offs[3];
    for_groups(g, gb, ge, [&](int64_t b) {
      const T x0 = src[b], x1 = src[b + o1], x2 = src[b + o2], x3 = src[b + o3];
      const int64_t at[4] = {b, b + o1, b + o2, b + o3};
      for (int i = 0; i < 4; ++i) {
        const T* mi = m + 4 * i;
        dst[at[i]] = cmul(mi[0], x0) + cmul(mi[1], x1) + cmul(mi[2], x2) + cmul(mi[3], x3);
      }
    });
    return;
  }
  const int64_t K = g.K;
  std::vector<T> in(static_cast<size_t>(K));
  for_groups(g, gb, ge, [&](int64_t b) {
    for (int64_t j = 0; j < K; ++j) in[size_t(j)] = src[b + offs[j]];
    for (int64_t i = 0; i < K; ++i) {
      const T* mi = m + i * K;
      T acc(0);
      for (int64_t j = 0; j < K; ++j) acc += cmul(mi[j], in[size_t(j)]);
      dst[b + offs[i]] = acc;
    }
  });
}

template <class T>
void diag_groups(const Geom& g, const T* src, T* dst, const T* d, int64_t gb, int64_t ge) {
  const int64_t* offs = g.offs.data();
  if (g.K == 2) {
    const int64_t o = offs[1];
    const T d0 = d[0], d1 = d[1];
    for_groups(g, gb, ge, [&](int64_t b) {
      dst[b] = cmul(d0, src[b]);
      dst[b + o] = cmul(d1, src[b + o]);
    });
    return;
  }
  const int64_t K = g.K;
  for_groups(g, gb, ge, [&](int64_t b) {
    for (int64_t j = 0; j < K; ++j) dst[b + offs[j]] = cmul(d[j], src[b + offs[j]]);
  });
}

// acc += g x^H over the groups (or the element products for a diagonal), summed in c128
template <class T, bool DIAG>
void outer_groups(const Geom& g, const T* gr, const T* x, c128* acc, int64_t gb, int64_t ge) {
  using A = c128;
  const int64_t* offs = g.offs.data();
  if (g.K == 2) {
    const int64_t o = offs[1];
    A a00(0), a01(0), a10(0), a11(0);
    for_groups(g, gb, ge, [&](int64_t b) {
      const A g0(gr[b]), g1(gr[b + o]), x0(x[b]), x1(x[b + o]);
      a00 += cmulc(g0, x0);
      a11 += cmulc(g1, x1);
      if constexpr (!DIAG) {
        a01 += cmulc(g0, x1);
        a10 += cmulc(g1, x0);
      }
    });
    if constexpr (DIAG) {
      acc[0] += a00;
      acc[1] += a11;
    } else {
      acc[0] += a00;
      acc[1] += a01;
      acc[2] += a10;
      acc[3] += a11;
    }
    return;
  }
  const int64_t K = g.K;
  std::vector<A> gv(static_cast<size_t>(K)), xv(static_cast<size_t>(K));
  for_groups(g, gb, ge, [&](int64_t b) {
    if constexpr (DIAG) {
      for (int64_t j = 0; j < K; ++j) acc[j] += cmulc(A(gr[b + offs[j]]), A(x[b + offs[j]]));
    } else {
      for (int64_t j = 0; j < K; ++j) {
        gv[size_t(j)] = A(gr[b + offs[j]]);
        xv[size_t(j)] = A(x[b + offs[j]]);
      }
      for (int64_t i = 0; i < K; ++i)
        for (int64_t j = 0; j < K; ++j) acc[i * K + j] += cmulc(gv[size_t(i)], xv[size_t(j)]);
    }
  });
}

template <class T>
void parallel_copy(const T* src, T* dst, int64_t n) {
  if (src == dst) return;
  parallel_for(n, 1 << 18, [&](int64_t s, int64_t e) { std::memcpy(dst + s, src + s, size_t(e - s) * sizeof(T)); });
}

// The operators as the kernel reads them: the adjoint (matrix) or conjugate (diagonal) when dagger.
template <class T>
std::vector<T> effective_ops(const Tensor& m, int64_t K, int64_t count, bool diag, bool dagger) {
  const T* p = m->ptr<T>();
  const int64_t per = diag ? K : K * K;
  std::vector<T> out(p, p + per * count);
  if (!dagger) return out;
  for (int64_t c = 0; c < count; ++c) {
    T* o = out.data() + c * per;
    const T* s = p + c * per;
    if (diag) {
      for (int64_t j = 0; j < K; ++j) o[j] = std::conj(s[j]);
    } else {
      for (int64_t i = 0; i < K; ++i)
        for (int64_t j = 0; j < K; ++j) o[i * K + j] = std::conj(s[j * K + i]);
    }
  }
  return out;
}

// Pairs of the uncontrolled one-target gate (pair p: amplitudes i0 and i0 + 2^q) that share their
// control bits come in aligned blocks of this many pairs.
inline int64_t control_block(const Geom& g) {
  return g.fixed[0] == g.q ? int64_t(1) << (g.fixed[1] - 1) : int64_t(1) << g.fixed[0];
}

// Below this many pairs per block the streaming road (one run-kernel call or copy per block) costs
// more in calls than in arithmetic: a control below the target gives blocks of a single pair. Such
// gates take the group road, which walks the gated pairs directly.
constexpr int64_t kMinControlBlock = 16;

inline bool control_blocks_pay(const Geom& g) { return control_block(g) >= kMinControlBlock; }

// The block road that runs every block inside one kernel call pays from blocks of two pairs on;
// blocks of one pair take the group road.
constexpr int64_t kMinInlineBlock = 2;

// dst = gate(src) for one target under controls, src != dst, in one pass in index order: blocks
// of pairs with every control set run the gate, the others are copied.
template <class T>
void run_controlled1_streaming(const Geom& g, const T* src, T* dst, const T* M, int64_t mstride, bool diag) {
  Geom pairs = g;
  pairs.groups = g.dim / 2;
  const int64_t L = control_block(g);
  const int q = g.q;
  const int64_t s = int64_t(1) << q;
  drive(pairs, [&](int64_t b, int64_t ps, int64_t pe) {
    const T* S = src + b * g.dim;
    T* D = dst + b * g.dim;
    for (int64_t p = ps; p < pe;) {
      const int64_t end = std::min(pe, (p / L + 1) * L);
      const int64_t base = ((p >> q) << (q + 1)) | (p & (s - 1));
      if ((base & g.ctrl_mask) == g.ctrl_mask) {
        plain1(q, S, D, M + b * mstride, p, end, diag);
      } else if (g.fixed[0] == q && end - p == L) {
        std::memcpy(D + base, S + base, size_t(2 * L) * sizeof(T));  // a whole block is one run
      } else {
        for (int64_t r = p; r < end;) {
          const int64_t lo = r & (s - 1);
          const int64_t run = std::min(s - lo, end - r);
          const int64_t i0 = ((r >> q) << (q + 1)) | lo;
          std::memcpy(D + i0, S + i0, size_t(run) * sizeof(T));
          std::memcpy(D + i0 + s, S + i0 + s, size_t(run) * sizeof(T));
          r += run;
        }
      }
      p = end;
    }
  });
}

// Whether a one-target gate under controls takes apply_masked1: a control below the target that
// cuts the gated pairs into blocks of fewer than 16 pairs (inside a vector, or a few vectors each),
// and the target's runs of at least 4 pairs, whole vectors of either precision (complex128 on the
// target bit 1, one vector a run, took a fifth longer so than by the group road).
template <class T>
inline bool masked_pays(const Geom& g) {
  static_assert(lanes::Lanes<typename T::value_type>::kAmps <= 4, "runs of 4 pairs hold whole vectors");
  const int64_t lowest = g.ctrl_mask & -g.ctrl_mask, run = int64_t(1) << g.q;
  return g.k == 1 && run >= 4 && lowest < run && lowest < kMinControlBlock;
}

template <class T>
void run_apply_ops(const Geom& g, const T* src, T* dst, const T* M, int64_t mstride, bool diag);

// dst = gate(src) over every row (src may be dst). mop: contiguous operator tensor.
template <class T>
void run_apply(const Geom& g, const T* src, T* dst, const Tensor& mop, bool per_row, bool diag, bool dagger) {
  const int64_t count = per_row ? g.rows : 1;
  const std::vector<T> ops = effective_ops<T>(mop, g.K, count, diag, dagger);
  const int64_t mstride = per_row ? (diag ? g.K : g.K * g.K) : 0;
  run_apply_ops<T>(g, src, dst, ops.data(), mstride, diag);
}

// run_apply with the operators as the kernel reads them: M, the next row's M + mstride.
template <class T>
void run_apply_ops(const Geom& g, const T* src, T* dst, const T* M, int64_t mstride, bool diag) {
  const bool blocks = g.k == 1 && g.ctrl_mask && control_blocks_pay(g);
  const bool inline_blocks = g.k == 1 && g.ctrl_mask && control_block(g) >= kMinInlineBlock;
  if (blocks && src != dst) {
    run_controlled1_streaming<T>(g, src, dst, M, mstride, diag);
    return;
  }
  if (g.ctrl_mask && masked_pays<T>(g)) {
    // controls inside a vector: the uncontrolled gate's pairs by vectors, its gated lanes kept
    Geom pairs = g;
    pairs.groups = g.dim / 2;
    drive(pairs, [&](int64_t b, int64_t s, int64_t e) {
      masked1(g, src + b * g.dim, dst + b * g.dim, M + b * mstride, s, e, diag);
    });
    return;
  }
  if (g.ctrl_mask) parallel_copy(src, dst, g.rows * g.dim);  // the identity off the control subspace
  if (g.plain1) {
    // the plain path counts pairs as its groups
    drive(g, [&](int64_t b, int64_t s, int64_t e) {
      plain1(g.q, src + b * g.dim, dst + b * g.dim, M + b * mstride, s, e, diag);
    });
    return;
  }
  if (inline_blocks) {
    // one target under controls: the groups come in blocks whose pairs are consecutive pairs of the
    // uncontrolled gate (below the lowest control when the target is the lowest fixed bit, below
    // the lowest control otherwise), every block of a thread's share in one call of the run kernel
    const int64_t L = control_block(g);
    drive(g, [&](int64_t b, int64_t s, int64_t e) {
      blocks1(g, L, src + b * g.dim, dst + b * g.dim, M + b * mstride, s, e, diag);
    });
    return;
  }
  drive(g, [&](int64_t b, int64_t s, int64_t e) {
    if (diag) diag_groups<T>(g, src + b * g.dim, dst + b * g.dim, M + b * mstride, s, e);
    else apply_groups<T>(g, src + b * g.dim, dst + b * g.dim, M + b * mstride, s, e);
  });
}

// The gradient of the operator: sum of g x^H per row (per_row) or over all rows, then the adjoint
// (conjugate) for a dagger gate. Shaped like the operator. The sums run in double precision: they
// add up to a whole state's worth of products.
template <class T>
Tensor run_operator_grad(const Geom& g, const T* gr, const T* x, const Shape& op_shape, bool per_row, bool diag,
                         bool dagger) {
  const int64_t per = diag ? g.K : g.K * g.K;
  const int64_t count = per_row ? g.rows : 1;
  std::vector<c128> wide(size_t(per * count), c128(0));
  drive_sum(g, per, per_row, wide, [&](int64_t b, int64_t s, int64_t e, c128* acc) {
    if (diag) outer_groups<T, true>(g, gr + b * g.dim, x + b * g.dim, acc, s, e);
    else outer_groups<T, false>(g, gr + b * g.dim, x + b * g.dim, acc, s, e);
  });
  Tensor out = empty(op_shape, dtype_of<T>::value);
  T* o = out->ptr<T>();
  for (int64_t i = 0; i < per * count; ++i) o[i] = T(wide[size_t(i)]);
  if (dagger) {
    for (int64_t c = 0; c < count; ++c) {
      T* p = o + c * per;
      if (diag) {
        for (int64_t j = 0; j < g.K; ++j) p[j] = std::conj(p[j]);
      } else {
        for (int64_t i = 0; i < g.K; ++i) {
          p[i * g.K + i] = std::conj(p[i * g.K + i]);
          for (int64_t j = i + 1; j < g.K; ++j) {
            const T a = p[i * g.K + j], c2 = p[j * g.K + i];
            p[i * g.K + j] = std::conj(c2);
            p[j * g.K + i] = std::conj(a);
          }
        }
      }
    }
  }
  return out;
}

// One target wire, the backward of y = U x in one pass: gs = U^H g on the gated pairs (mh holds
// U^H) and acc += g x^H (the element products for a diagonal), summed in double. Pairs pb..pe-1 of
// a row: without controls pair p is (i, i + 2^q) in contiguous runs, with controls group p.
template <class T, bool DIAG>
void fused_pairs(const Geom& g, const T* gr, const T* x, T* gs, const T* mh, c128* acc, int64_t pb, int64_t pe) {
  using R = typename T::value_type;
  const T m00 = mh[0], m01 = DIAG ? T(0) : mh[1], m10 = DIAG ? T(0) : mh[2], m11 = DIAG ? mh[1] : mh[3];
  const R ar = m00.real(), ai = m00.imag(), br = m01.real(), bi = m01.imag();
  const R cr = m10.real(), ci = m10.imag(), dr = m11.real(), di = m11.imag();
  double s00r = 0, s00i = 0, s01r = 0, s01i = 0, s10r = 0, s10i = 0, s11r = 0, s11i = 0;
  // `run` pairs from (i0, i0 + o), the next pair STEP amplitudes on
  auto pair_run = [&](int64_t i0, int64_t o, int64_t run, auto step_tag) {
    constexpr int64_t STEP = decltype(step_tag)::value;
    const R* G0 = reinterpret_cast<const R*>(gr + i0);
    const R* G1 = reinterpret_cast<const R*>(gr + i0 + o);
    const R* X0 = reinterpret_cast<const R*>(x + i0);
    const R* X1 = reinterpret_cast<const R*>(x + i0 + o);
    R* Y0 = reinterpret_cast<R*>(gs + i0);
    R* Y1 = reinterpret_cast<R*>(gs + i0 + o);
#pragma omp simd reduction(+ : s00r, s00i, s01r, s01i, s10r, s10i, s11r, s11i)
    for (int64_t t = 0; t < run; ++t) {
      const R g0r = G0[2 * STEP * t], g0i = G0[2 * STEP * t + 1], g1r = G1[2 * STEP * t], g1i = G1[2 * STEP * t + 1];
      const R x0r = X0[2 * STEP * t], x0i = X0[2 * STEP * t + 1], x1r = X1[2 * STEP * t], x1i = X1[2 * STEP * t + 1];
      if constexpr (DIAG) {
        Y0[2 * STEP * t] = ar * g0r - ai * g0i;
        Y0[2 * STEP * t + 1] = ar * g0i + ai * g0r;
        Y1[2 * STEP * t] = dr * g1r - di * g1i;
        Y1[2 * STEP * t + 1] = dr * g1i + di * g1r;
      } else {
        Y0[2 * STEP * t] = ar * g0r - ai * g0i + br * g1r - bi * g1i;
        Y0[2 * STEP * t + 1] = ar * g0i + ai * g0r + br * g1i + bi * g1r;
        Y1[2 * STEP * t] = cr * g0r - ci * g0i + dr * g1r - di * g1i;
        Y1[2 * STEP * t + 1] = cr * g0i + ci * g0r + dr * g1i + di * g1r;
        // g0 conj(x1), g1 conj(x0)
        s01r += double(g0r) * x1r + double(g0i) * x1i;
        s01i += double(g0i) * x1r - double(g0r) * x1i;
        s10r += double(g1r) * x0r + double(g1i) * x0i;
        s10i += double(g1i) * x0r - double(g1r) * x0i;
      }
      s00r += double(g0r) * x0r + double(g0i) * x0i;
      s00i += double(g0i) * x0r - double(g0r) * x0i;
      s11r += double(g1r) * x1r + double(g1i) * x1i;
      s11i += double(g1i) * x1r - double(g1r) * x1i;
    }
  };
  using One = std::integral_constant<int64_t, 1>;
  if (g.plain1 && g.q == 0) {
    pair_run(2 * pb, 1, pe - pb, std::integral_constant<int64_t, 2>());
  } else if (g.plain1) {
    const int q = g.q;
    const int64_t s = int64_t(1) << q;
    for (int64_t p = pb; p < pe;) {
      const int64_t lo = p & (s - 1);
      const int64_t run = std::min(s - lo, pe - p);
      pair_run(((p >> q) << (q + 1)) | lo, s, run, One());
      p += run;
    }
  } else {
    const int64_t o = g.offs[1];
    for_groups(g, pb, pe, [&](int64_t b) { pair_run(b, o, 1, One()); });
  }
  if constexpr (DIAG) {
    acc[0] += c128(s00r, s00i);
    acc[1] += c128(s11r, s11i);
  } else {
    acc[0] += c128(s00r, s00i);
    acc[1] += c128(s01r, s01i);
    acc[2] += c128(s10r, s10i);
    acc[3] += c128(s11r, s11i);
  }
}

Tensor apply_out_of_place(const Tensor& state, const Tensor& op, const std::vector<int64_t>& wires,
                          const std::vector<int64_t>& controls, bool dagger, bool diag, const char* nm) {
  auto g = std::make_shared<Geom>(make_geom(state, wires, controls, nm));
  bool per_row = false;
  Tensor mop = prep_operator(op, *g, state->dtype, diag, per_row, nm);
  Tensor src = contiguous(state);
  Tensor out = empty(state->shape, state->dtype, state->device);
  if (g->rows > 0) {
    dispatch_types<kComplex>(state->dtype, nm, [&](auto tag) {
      using T = decltype(tag);
      run_apply<T>(*g, src->ptr<T>(), out->ptr<T>(), mop, per_row, diag, dagger);
    });
  }
  if (should_record({state, op})) {
    const bool need_state = should_record({state}), need_op = should_record({op});
    Tensor xs = alias(src), ms = alias(mop);
    const Shape op_shape = op->shape;
    record_fn(nm, {state, op}, {out}, {xs, ms},
              [g, xs, ms, op_shape, per_row, diag, dagger, need_state, need_op](std::vector<Tensor>& grads) {
                Tensor gr = contiguous(grads[0]);
                if (gr->dtype != xs->dtype) gr = contiguous(cast(gr, xs->dtype));
                std::vector<Tensor> res(2);
                dispatch_types<kComplex>(xs->dtype, "qapply_backward", [&](auto tag) {
                  using T = decltype(tag);
                  if (need_state) {
                    Tensor gs = empty(xs->shape, xs->dtype, xs->device);
                    if (g->rows > 0) run_apply<T>(*g, gr->ptr<T>(), gs->ptr<T>(), ms, per_row, diag, !dagger);
                    res[0] = gs;
                  }
                  if (need_op)
                    res[1] = run_operator_grad<T>(*g, gr->ptr<T>(), xs->ptr<T>(), op_shape, per_row, diag, dagger);
                });
                return res;
              });
  }
  return out;
}

Tensor apply_in_place(const Tensor& state, const Tensor& op, const std::vector<int64_t>& wires,
                      const std::vector<int64_t>& controls, bool dagger, bool diag, const char* nm) {
  Geom g = make_geom(state, wires, controls, nm);
  check_no_internal_overlap(state, nm);
  refuse_recorded_in_place(state, nm);
  bool per_row = false;
  Tensor mop = prep_operator(op, g, state->dtype, diag, per_row, nm);
  if (g.rows == 0) return state;
  const bool direct = state->is_contiguous() && !state->conj;
  Tensor work = direct ? state : contiguous(state);
  dispatch_types<kComplex>(state->dtype, nm, [&](auto tag) {
    using T = decltype(tag);
    run_apply<T>(g, work->ptr<T>(), work->ptr<T>(), mop, per_row, diag, dagger);
  });
  if (!direct) copy_(state, work);  // moves the state's version
  else bump_version(state);
  return state;
}

}  // namespace

void refuse_recorded_in_place(const Tensor& state, const char* name) {
  if (!GradMode::enabled()) return;
  if (state->requires_grad)
    throw std::runtime_error(std::string(name) +
                             ": a state that requires grad cannot be changed in place while gradients are recorded");
  if (state->view && state->view->base->requires_grad)
    throw std::runtime_error(std::string(name) +
                             ": this state is a view of a tensor that requires grad (taken under no_grad); it cannot "
                             "be changed in place while gradients are recorded, which would leave that tensor's "
                             "history without the gate");
}

void qapply_inplace_many(const std::vector<Tensor>& states, const Tensor& op, const std::vector<int64_t>& wires,
                         const std::vector<int64_t>& controls, bool dagger, bool diag) {
  const char* nm = diag ? "qapply_diag_" : "qapply_";
  if (states.empty()) return;
  Geom g = make_geom(states[0], wires, controls, nm);
  const int64_t rows = g.rows, units = int64_t(states.size()) * rows, grain = grain_for(g.dim, kQuantumGrain);
  // the rows of every state in one region, when they fill more than one thread
  bool small = g.dim < kQuantumGrain && worth_region(units, grain);
  for (const Tensor& s : states) {
    check_defined(s, nm);
    small = small && s->shape == states[0]->shape && s->dtype == states[0]->dtype && s->is_contiguous() && !s->conj &&
            !(GradMode::enabled() && s->requires_grad);
  }
  for (size_t i = 0; small && i < states.size(); ++i)
    for (size_t j = 0; small && j < i; ++j)
      small = states[i]->storage != states[j]->storage;  // a state given twice is gated twice, in turn
  if (!small) {
    // large states split over the threads one by one, small work on this thread (and every check
    // of the single form)
    for (const Tensor& s : states) apply_in_place(s, op, wires, controls, dagger, diag, nm);
    return;
  }
  for (const Tensor& s : states) check_no_internal_overlap(s, nm);
  bool per_row = false;
  Tensor mop = prep_operator(op, g, states[0]->dtype, diag, per_row, nm);
  Geom one = g;
  one.rows = 1;
  dispatch_types<kComplex>(states[0]->dtype, nm, [&](auto tag) {
    using T = decltype(tag);
    const std::vector<T> ops = effective_ops<T>(mop, g.K, per_row ? rows : 1, diag, dagger);
    const int64_t mstride = per_row ? (diag ? g.K : g.K * g.K) : 0;
    std::vector<T*> base(states.size());
    for (size_t i = 0; i < states.size(); ++i) base[i] = states[i]->ptr<T>();
    // one parallel region for every row of every state (each row runs alone inside it)
    parallel_for(units, grain, [&](int64_t lo, int64_t hi) {
      for (int64_t u = lo; u < hi; ++u) {
        const int64_t si = u / rows, r = u % rows;
        T* p = base[size_t(si)] + r * g.dim;
        run_apply_ops<T>(one, p, p, ops.data() + r * mstride, 0, diag);
      }
    });
  });
  for (const Tensor& s : states) bump_version(s);
}

Tensor qapply(const Tensor& state, const Tensor& matrix, const std::vector<int64_t>& wires,
              const std::vector<int64_t>& controls, bool dagger) {
  return apply_out_of_place(state, matrix, wires, controls, dagger, false, "qapply");
}

Tensor qapply_diag(const Tensor& state, const Tensor& diag, const std::vector<int64_t>& wires,
                   const std::vector<int64_t>& controls, bool dagger) {
  return apply_out_of_place(state, diag, wires, controls, dagger, true, "qapply_diag");
}

Tensor qapply_inplace(const Tensor& state, const Tensor& matrix, const std::vector<int64_t>& wires,
                      const std::vector<int64_t>& controls, bool dagger) {
  return apply_in_place(state, matrix, wires, controls, dagger, false, "qapply_");
}

Tensor qapply_diag_inplace(const Tensor& state, const Tensor& diag, const std::vector<int64_t>& wires,
                           const std::vector<int64_t>& controls, bool dagger) {
  return apply_in_place(state, diag, wires, controls, dagger, true, "qapply_diag_");
}

Tensor qapply_backward(const Tensor& grad, const Tensor& x, const Tensor& op, const std::vector<int64_t>& wires,
                       const std::vector<int64_t>& controls, bool diag, Tensor& op_grad) {
  const char* nm = "qapply_backward";
  Geom g = make_geom(x, wires, controls, nm);
  bool per_row = false;
  Tensor mop = prep_operator(op, g, x->dtype, diag, per_row, nm);
  Tensor xs = contiguous(x);
  Tensor gr = contiguous(cast(grad, x->dtype));
  Tensor gs = empty(x->shape, x->dtype, x->device);
  dispatch_types<kComplex>(x->dtype, nm, [&](auto tag) {
    using T = decltype(tag);
    if (g.k != 1 || g.rows == 0) {
      if (g.rows > 0) run_apply<T>(g, gr->ptr<T>(), gs->ptr<T>(), mop, per_row, diag, true);
      op_grad = run_operator_grad<T>(g, gr->ptr<T>(), xs->ptr<T>(), op->shape, per_row, diag, false);
      return;
    }
    const int64_t per = diag ? 2 : 4;
    const int64_t count = per_row ? g.rows : 1;
    const std::vector<T> mh = effective_ops<T>(mop, 2, count, diag, true);
    const int64_t mstride = per_row ? per : 0;
    const T* G = gr->ptr<T>();
    const T* X = xs->ptr<T>();
    T* Y = gs->ptr<T>();
    if (g.ctrl_mask) parallel_copy(G, Y, g.rows * g.dim);  // the identity off the control subspace
    std::vector<c128> wide(size_t(per * count), c128(0));
    drive_sum(g, per, per_row, wide, [&](int64_t b, int64_t s, int64_t e, c128* acc) {
      const int64_t off = b * g.dim;
      if (diag) fused_pairs<T, true>(g, G + off, X + off, Y + off, mh.data() + b * mstride, acc, s, e);
      else fused_pairs<T, false>(g, G + off, X + off, Y + off, mh.data() + b * mstride, acc, s, e);
    });
    op_grad = empty(op->shape, x->dtype);
    T* o = op_grad->ptr<T>();
    for (int64_t i = 0; i < per * count; ++i) o[i] = T(wide[size_t(i)]);
  });
  return gs;
}

Tensor qapply_operator_grad(const Tensor& grad, const Tensor& x, const Tensor& op, const std::vector<int64_t>& wires,
                            const std::vector<int64_t>& controls, bool diag) {
  const char* nm = "qapply_operator_grad";
  Geom g = make_geom(x, wires, controls, nm);
  bool per_row = false;
  prep_operator(op, g, x->dtype, diag, per_row, nm);
  Tensor xs = contiguous(x);
  Tensor gr = contiguous(cast(grad, x->dtype));
  Tensor out;
  dispatch_types<kComplex>(x->dtype, nm, [&](auto tag) {
    using T = decltype(tag);
    out = run_operator_grad<T>(g, gr->ptr<T>(), xs->ptr<T>(), op->shape, per_row, diag, false);
  });
  return out;
}

}  // namespace tavlo

namespace tavlo {

void row_pairs_apply(int q, const c64* src, c64* dst, const c64* m, int64_t pb, int64_t pe, bool diag) {
  plain1(q, src, dst, m, pb, pe, diag);
}
void row_pairs_apply(int q, const c128* src, c128* dst, const c128* m, int64_t pb, int64_t pe, bool diag) {
  plain1(q, src, dst, m, pb, pe, diag);
}

}  // namespace tavlo
