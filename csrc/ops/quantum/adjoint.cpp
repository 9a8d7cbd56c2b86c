// The backward sweep of the adjoint differentiation method over a recorded circuit, in one call.
//
// Given the final state psi = U_N ... U_1 psi_0 and, for each observable term j, the bra
// b_j = c_j P_j psi, the sweep walks the ops from the last to the first: it un-applies U_k from the
// ket, evaluates 2 Re <b_j | dU_k ket> for every term and batch row when U_k is differentiated, and
// un-applies U_k from every bra. Gates go through the gate kernel in place (one pass each, no
// permutation); the inner products accumulate in double. Memory: the ket, the bras and one
// derivative state, whatever the number of gates.
#include <algorithm>
#include <complex>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/error.h"
#include "core/parallel.h"
#include "ops/core/tensor_core.h"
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
    double s = 0;
    const bool par = len >= 2 * kGrain && max_threads() > 1;
    (void)par;
#pragma omp parallel for simd reduction(+ : s) if (par) schedule(static)
    for (int64_t i = 0; i < len; ++i) s += double(x[i]) * double(y[i]);
    out[r] += s;
  }
}

constexpr int64_t kDerivGrain = int64_t(1) << 14;  // pairs per thread, at least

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
      for (int l = 0; l < 2 * W; ++l) s += double(acc[l]);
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

TV_LANE_CLONES double deriv_dot_c64(const c64* b, const c64* k, const c64* d, int64_t bit, int64_t p0, int64_t p1) {
  return deriv_dot_body(b, k, d, bit, p0, p1);
}
TV_LANE_CLONES double deriv_dot_c128(const c128* b, const c128* k, const c128* d, int64_t bit, int64_t p0, int64_t p1) {
  return deriv_dot_body(b, k, d, bit, p0, p1);
}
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
    double s = 0;
    const bool par = pairs >= 2 * kDerivGrain && max_threads() > 1;
    (void)par;
#pragma omp parallel for reduction(+ : s) if (par) schedule(static)
    for (int64_t c = 0; c < (pairs + kDerivGrain - 1) / kDerivGrain; ++c)
      s += deriv_dot_1q_pairs(br, kr, dm, bit, c * kDerivGrain, std::min(pairs, (c + 1) * kDerivGrain));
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
  parallel_for(terms * rows, std::max<int64_t>(1, kDerivGrain / std::max<int64_t>(pairs, 1)),
               [&](int64_t lo, int64_t hi) {
                 for (int64_t i = lo; i < hi; ++i) {
                   const int64_t j = i / rows, r = i % rows;
                   dots[size_t(i)] = deriv_dot_1q_pairs(bp[size_t(j)] + r * dim, k + r * dim,
                                                        d + (d_per_row ? 4 * r : 0), bit, 0, pairs);
                 }
               });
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

}  // namespace

Tensor adjoint_jacobian(const Tensor& state, const std::vector<Tensor>& bras, const std::vector<AdjointOp>& ops,
                        int64_t n_cols, bool in_place) {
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
  for (size_t k = 0; k < ops.size(); ++k) {
    const AdjointOp& op = ops[k];
    if (op.derivs.size() != op.columns.size())
      throw ValueError(std::string(name) + ": op " + std::to_string(k) + " has " + std::to_string(op.derivs.size()) +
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
  // Small states of several rows: the rows go to the threads, each sweeping its rows through all
  // the ops alone (one parallel region for the whole sweep instead of a few per op). Otherwise
  // every op's kernels split the states over the threads.
  // Rows are swept in groups whose ket and bras stay in cache (about 512 KiB) through all the ops.
  const int64_t row_bytes = dim * (1 + terms) * int64_t(itemsize(ket->dtype));
  const int64_t group = std::max<int64_t>(1, (int64_t(512) << 10) / std::max<int64_t>(row_bytes, 1));
  auto sweep_rows = [&](int64_t lo, int64_t hi) {
    for (int64_t r = lo; r < hi; r += group) sweep(r, std::min(group, hi - r));
  };
  const int64_t workers = std::min<int64_t>(max_threads(), rows);
  if (workers <= 1) {
    sweep_rows(0, rows);
  } else if (dim < (int64_t(1) << 14)) {
    std::exception_ptr err;
    std::mutex mu;
    parallel_for(rows, 1, [&](int64_t lo, int64_t hi) {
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

}  // namespace tavlo
