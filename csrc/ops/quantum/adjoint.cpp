// The backward sweep of the adjoint differentiation method over a recorded circuit, in one call.
//
// Given the final state psi = U_N ... U_1 psi_0 and, for each observable term j, the bra
// b_j = c_j P_j psi, the sweep walks the ops from the last to the first: it un-applies U_k from the
// ket, evaluates 2 Re <b_j | dU_k ket> for every term and batch row when U_k is differentiated, and
// un-applies U_k from every bra. Gates go through the gate kernel in place (one pass each, no
// permutation); the inner products accumulate in double. Memory: the ket, the bras and one
// derivative state, whatever the number of gates.
#include <complex>
#include <memory>
#include <string>
#include <vector>
#include "core/dispatch.h"
#include "core/error.h"
#include "core/parallel.h"
#include "ops/core/tensor_core.h"
#include "ops/quantum/quantum_ops.h"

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

// out[r] += Re sum_i conj(b[r, i]) (D k[r])_i for a one-wire D (2x2, shared or one per row) on the
// wire of bit `bit`: one pass reading the bra and the ket, no derivative state.
template <class T>
void rows_deriv_dot_1q(const T* b, const T* k, const T* d, bool d_per_row, int64_t rows, int64_t dim, int64_t bit,
                       double* out) {
  using C = std::complex<double>;
  constexpr int64_t kGrain = int64_t(1) << 14;
  const int64_t pairs = dim / 2;
  for (int64_t r = 0; r < rows; ++r) {
    const T* dm = d + (d_per_row ? 4 * r : 0);
    const C d00(dm[0]), d01(dm[1]), d10(dm[2]), d11(dm[3]);
    const T* br = b + r * dim;
    const T* kr = k + r * dim;
    double s = 0;
    const bool par = pairs >= 2 * kGrain && max_threads() > 1;
    (void)par;
#pragma omp parallel for reduction(+ : s) if (par) schedule(static)
    for (int64_t p = 0; p < pairs; ++p) {
      const int64_t i0 = ((p & ~(bit - 1)) << 1) | (p & (bit - 1));
      const int64_t i1 = i0 | bit;
      const C k0(kr[i0]), k1(kr[i1]);
      const C y0 = d00 * k0 + d01 * k1, y1 = d10 * k0 + d11 * k1;
      const C b0(br[i0]), b1(br[i1]);
      s += b0.real() * y0.real() + b0.imag() * y0.imag() + b1.real() * y1.real() + b1.imag() * y1.imag();
    }
    out[r] += s;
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
  Tensor tmp;
  std::vector<double> dots(static_cast<size_t>(rows), 0.0);
  const int64_t nq = int64_t(ket->dim()) - 1;
  for (int64_t k = int64_t(ops.size()) - 1; k >= 0; --k) {
    const AdjointOp& op = ops[size_t(k)];
    auto undo = [&](const Tensor& s) {
      if (op.diag) qapply_diag_inplace(s, op.matrix, op.wires, op.controls, !op.dagger);
      else qapply_inplace(s, op.matrix, op.wires, op.controls, !op.dagger);
    };
    undo(ket);
    for (size_t q = 0; q < op.derivs.size(); ++q) {
      const Tensor& deriv = op.derivs[q];
      const int64_t column = op.columns[q];
      const bool one_wire = op.wires.size() == 1 && op.controls.empty() &&
                            (deriv->numel() == 4 || deriv->numel() == 4 * rows);
      if (one_wire) {
        if (op.wires[0] < 0 || op.wires[0] >= nq)
          throw ValueError(std::string(name) + ": wire " + std::to_string(op.wires[0]) + " is out of range for " +
                           std::to_string(nq) + " qubits");
        const int64_t bit = int64_t(1) << (nq - 1 - op.wires[0]);
        Tensor d = contiguous(cast(deriv, ket->dtype));
        dispatch_types<kComplex>(ket->dtype, name, [&](auto tag) {
          using T = decltype(tag);
          for (int64_t j = 0; j < terms; ++j) {
            std::fill(dots.begin(), dots.end(), 0.0);
            rows_deriv_dot_1q<T>(b[size_t(j)]->ptr<T>(), ket->ptr<T>(), d->ptr<T>(), d->numel() != 4, rows, dim, bit,
                                 dots.data());
            for (int64_t r = 0; r < rows; ++r) jac[size_t((r * terms + j) * n_cols + column)] += 2.0 * dots[size_t(r)];
          }
        });
      } else {
        if (!tmp) tmp = empty(ket->shape, ket->dtype, ket->device);
        copy_(tmp, ket);
        qapply_inplace(tmp, deriv, op.wires, op.controls, false);
        dispatch_types<kComplex>(ket->dtype, name, [&](auto tag) {
          using T = decltype(tag);
          for (int64_t j = 0; j < terms; ++j) {
            std::fill(dots.begin(), dots.end(), 0.0);
            rows_real_dot<T>(b[size_t(j)]->ptr<T>(), tmp->ptr<T>(), rows, dim, dots.data());
            for (int64_t r = 0; r < rows; ++r) jac[size_t((r * terms + j) * n_cols + column)] += 2.0 * dots[size_t(r)];
          }
        });
      }
    }
    for (const Tensor& s : b) undo(s);
  }
  Tensor out = empty({rows, terms, n_cols}, DType::Float64, DEV_CPU);
  std::copy(jac.begin(), jac.end(), out->ptr<double>());
  return cast(out, to_real(state->dtype));
}

}  // namespace tavlo
