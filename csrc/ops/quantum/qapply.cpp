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
#include <mutex>
#include <string>
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/parallel.h"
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
  bool plain1 = false;        // one target, no controls: contiguous runs
  int q = 0;                  // flat bit position of the target when plain1
};

inline int64_t group_base(int64_t r, const Geom& g) {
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
      throw ValueError(std::string(op) + ": the state must have shape [batch] + [2] * n, got " + shape_str(state->shape));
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
    const int64_t grain = std::max<int64_t>(1, kQuantumGrain / per);
    for (int64_t b = 0; b < g.rows; ++b) parallel_for(g.groups, grain, [&](int64_t s, int64_t e) { f(b, s, e); });
  } else {
    const int64_t grain = std::max<int64_t>(1, kQuantumGrain / g.dim);
    parallel_for(g.rows, grain, [&](int64_t s, int64_t e) {
      for (int64_t b = s; b < e; ++b) f(b, int64_t(0), g.groups);
    });
  }
}

// ---- one target, no controls: pairs (i, i + 2^q) in contiguous runs ----
template <class T, bool DIAG>
void apply_plain1(int q, const T* src, T* dst, const T* m, int64_t pb, int64_t pe) {
  const int64_t s = int64_t(1) << q;
  const T m00 = m[0], m01 = DIAG ? T(0) : m[1], m10 = DIAG ? T(0) : m[2], m11 = DIAG ? m[1] : m[3];
  int64_t p = pb;
  while (p < pe) {
    const int64_t lo = p & (s - 1);
    const int64_t run = std::min(s - lo, pe - p);
    const int64_t i0 = ((p >> q) << (q + 1)) | lo;
    const T* a = src + i0;
    const T* b = a + s;
    T* ya = dst + i0;
    T* yb = ya + s;
    for (int64_t t = 0; t < run; ++t) {
      const T x0 = a[t], x1 = b[t];
      if constexpr (DIAG) {
        ya[t] = cmul(m00, x0);
        yb[t] = cmul(m11, x1);
      } else {
        ya[t] = cmul(m00, x0) + cmul(m01, x1);
        yb[t] = cmul(m10, x0) + cmul(m11, x1);
      }
    }
    p += run;
  }
}

// ---- any groups: gather 2^k amplitudes, multiply, scatter (KS: the group size when fixed) ----
template <class T, int KS>
void apply_groups(const Geom& g, const T* src, T* dst, const T* m, int64_t gb, int64_t ge) {
  const int64_t K = KS ? KS : g.K;
  const int64_t* offs = g.offs.data();
  T fixed_buf[KS ? KS : 1];
  std::vector<T> dyn;
  T* in = fixed_buf;
  if constexpr (KS == 0) {
    dyn.resize(size_t(K));
    in = dyn.data();
  }
  for (int64_t r = gb; r < ge; ++r) {
    const int64_t base = group_base(r, g);
    for (int64_t j = 0; j < K; ++j) in[j] = src[base + offs[j]];
    for (int64_t i = 0; i < K; ++i) {
      const T* mi = m + i * K;
      T acc(0);
      for (int64_t j = 0; j < K; ++j) acc += cmul(mi[j], in[j]);
      dst[base + offs[i]] = acc;
    }
  }
}

template <class T, int KS>
void diag_groups(const Geom& g, const T* src, T* dst, const T* d, int64_t gb, int64_t ge) {
  const int64_t K = KS ? KS : g.K;
  const int64_t* offs = g.offs.data();
  for (int64_t r = gb; r < ge; ++r) {
    const int64_t base = group_base(r, g);
    for (int64_t j = 0; j < K; ++j) dst[base + offs[j]] = cmul(d[j], src[base + offs[j]]);
  }
}

// acc += g x^H over the groups (or the element products for a diagonal); A: the accumulator type
template <class T, class A, int KS, bool DIAG>
void outer_groups(const Geom& g, const T* gr, const T* x, A* acc, int64_t gb, int64_t ge) {
  const int64_t K = KS ? KS : g.K;
  const int64_t* offs = g.offs.data();
  T gbuf[KS ? KS : 1], xbuf[KS ? KS : 1];
  std::vector<T> dyn;
  T* gv = gbuf;
  T* xv = xbuf;
  if constexpr (KS == 0) {
    dyn.resize(size_t(2 * K));
    gv = dyn.data();
    xv = gv + K;
  }
  for (int64_t r = gb; r < ge; ++r) {
    const int64_t base = group_base(r, g);
    if constexpr (DIAG) {
      for (int64_t j = 0; j < K; ++j) acc[j] += cmulc(A(gr[base + offs[j]]), A(x[base + offs[j]]));
    } else {
      for (int64_t j = 0; j < K; ++j) {
        gv[j] = gr[base + offs[j]];
        xv[j] = x[base + offs[j]];
      }
      for (int64_t i = 0; i < K; ++i)
        for (int64_t j = 0; j < K; ++j) acc[i * K + j] += cmulc(A(gv[i]), A(xv[j]));
    }
  }
}

// Calls f(std::integral_constant<int, KS>) with the group size fixed for 2, 4 and 8.
template <class F>
void dispatch_group_size(int64_t K, F&& f) {
  switch (K) {
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 4: f(std::integral_constant<int, 4>{}); break;
    case 8: f(std::integral_constant<int, 8>{}); break;
    default: f(std::integral_constant<int, 0>{});
  }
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

// dst = gate(src) over every row (src may be dst). mop: contiguous operator tensor.
template <class T>
void run_apply(const Geom& g, const T* src, T* dst, const Tensor& mop, bool per_row, bool diag, bool dagger) {
  const int64_t count = per_row ? g.rows : 1;
  const std::vector<T> ops = effective_ops<T>(mop, g.K, count, diag, dagger);
  const int64_t mstride = per_row ? (diag ? g.K : g.K * g.K) : 0;
  if (g.ctrl_mask) parallel_copy(src, dst, g.rows * g.dim);  // the identity off the control subspace
  const T* M = ops.data();
  if (g.plain1) {
    // the plain path counts pairs as its groups
    drive(g, [&](int64_t b, int64_t s, int64_t e) {
      if (diag) apply_plain1<T, true>(g.q, src + b * g.dim, dst + b * g.dim, M + b * mstride, s, e);
      else apply_plain1<T, false>(g.q, src + b * g.dim, dst + b * g.dim, M + b * mstride, s, e);
    });
    return;
  }
  dispatch_group_size(g.K, [&](auto ks) {
    constexpr int KS = decltype(ks)::value;
    drive(g, [&](int64_t b, int64_t s, int64_t e) {
      if (diag) diag_groups<T, KS>(g, src + b * g.dim, dst + b * g.dim, M + b * mstride, s, e);
      else apply_groups<T, KS>(g, src + b * g.dim, dst + b * g.dim, M + b * mstride, s, e);
    });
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
  std::mutex mu;
  dispatch_group_size(g.K, [&](auto ks) {
    constexpr int KS = decltype(ks)::value;
    drive(g, [&](int64_t b, int64_t s, int64_t e) {
      std::vector<c128> acc(size_t(per), c128(0));
      if (diag) outer_groups<T, c128, KS, true>(g, gr + b * g.dim, x + b * g.dim, acc.data(), s, e);
      else outer_groups<T, c128, KS, false>(g, gr + b * g.dim, x + b * g.dim, acc.data(), s, e);
      c128* dst = wide.data() + (per_row ? b * per : 0);
      std::lock_guard<std::mutex> lock(mu);
      for (int64_t i = 0; i < per; ++i) dst[i] += acc[size_t(i)];
    });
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
    record_fn(nm, {state, op}, {out},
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
                  if (need_op) res[1] = run_operator_grad<T>(*g, gr->ptr<T>(), xs->ptr<T>(), op_shape, per_row, diag, dagger);
                });
                return res;
              });
  }
  return out;
}

Tensor apply_in_place(const Tensor& state, const Tensor& op, const std::vector<int64_t>& wires,
                      const std::vector<int64_t>& controls, bool dagger, bool diag, const char* nm) {
  Geom g = make_geom(state, wires, controls, nm);
  if (GradMode::enabled() && state->requires_grad)
    throw std::runtime_error(std::string(nm) +
                             ": a state that requires grad cannot be changed in place while gradients are recorded");
  bool per_row = false;
  Tensor mop = prep_operator(op, g, state->dtype, diag, per_row, nm);
  if (g.rows == 0) return state;
  const bool direct = state->is_contiguous() && !state->conj;
  Tensor work = direct ? state : contiguous(state);
  dispatch_types<kComplex>(state->dtype, nm, [&](auto tag) {
    using T = decltype(tag);
    run_apply<T>(g, work->ptr<T>(), work->ptr<T>(), mop, per_row, diag, dagger);
  });
  if (!direct) copy_(state, work);
  // The state's version counter is bumped here, like every in-place write, once the core keeps one.
  return state;
}

}  // namespace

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

}  // namespace tavlo
