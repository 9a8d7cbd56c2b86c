// One-parameter rotations, CNOTs, a single 2x2 gate and Pauli-word expectations on batched state
// vectors. The gates run on the gate-application kernel (one pass over the state, no permutation);
// what is added here is their own backward: the angle gradient from the operator gradient of the
// kernel (Re sum conj(G) * dU/dtheta, a 2x2 sum, no state-sized temporary), and the state gradient
// by the adjoint gates. A sequence of gates ("fused") is applied out of place once and then in place
// on the result; its backward walks the gates in reverse, undoing each on a copy of the output.
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/error.h"
#include "core/isa.h"
#include "core/parallel.h"
#include "ops/core/tensor_core.h"
#include "ops/quantum/lanes.h"
#include "ops/quantum/quantum_ops.h"

namespace tavlo {

namespace {

// Angles as doubles, one per gate (shared by every row) or one per gate and row ([B, G] row-major).
struct Angles {
  std::vector<double> v;  // the applied angles: the given ones, negated for a dagger gate
  bool per_row = false;
  double sign = 1;
};

// The elements of a real tensor as doubles, times sign (contiguous float32 and float64 tensors are
// read in place).
std::vector<double> angle_values(const Tensor& angles, double sign) {
  const int64_t n = angles->numel();
  std::vector<double> v(static_cast<size_t>(n));
  if (angles->is_contiguous() && angles->dtype == DType::Float32) {
    const float* p = angles->ptr<float>();
    for (int64_t i = 0; i < n; ++i) v[size_t(i)] = sign * double(p[i]);
  } else {
    Tensor d = contiguous(cast(angles, DType::Float64));
    const double* p = d->ptr<double>();
    for (int64_t i = 0; i < n; ++i) v[size_t(i)] = sign * p[i];
  }
  return v;
}

Angles read_angles(const Tensor& angles, int64_t gates, int64_t rows, const char* name, bool dagger = false) {
  check_defined(angles, name);
  if (!is_floating(angles->dtype))
    throw TypeError(std::string(name) + ": the angles must be a real floating tensor, got " +
                    dtype_name(angles->dtype));
  const int64_t n = angles->numel();
  Angles a;
  if (n == gates) {
    a.per_row = false;
  } else if (rows > 1 && n == gates * rows) {
    a.per_row = true;
  } else {
    throw ValueError(std::string(name) + ": expected " + std::to_string(gates) + " angle(s) (one per gate) or " +
                     std::to_string(gates * rows) + " (one per gate and batch row), got " + std::to_string(n));
  }
  a.sign = dagger ? -1.0 : 1.0;
  a.v = angle_values(angles, a.sign);
  return a;
}

inline double angle_at(const Angles& a, int64_t gate, int64_t row, int64_t gates) {
  return a.per_row ? a.v[size_t(row * gates + gate)] : a.v[size_t(gate)];
}

// Rotation kinds: x and y are 2x2 matrices, z and p (the phase gate) diagonals.
inline bool diagonal_kind(char kind) { return kind == 'z' || kind == 'p'; }

void check_rotation_kind(char kind, const char* name) {
  if (kind != 'x' && kind != 'y' && kind != 'z' && kind != 'p')
    throw ValueError(std::string(name) + ": unknown rotation kind '" + std::string(1, kind) + "'");
}

// The cosine and sine a rotation of angle t is built from: of t for the phase gate ('p'), of t / 2
// for the others.
struct RotationTrig {
  double c, s;
};
inline RotationTrig rotation_trig(char kind, double t) {
  if (kind == 'p') return {std::cos(t), std::sin(t)};
  return {std::cos(t / 2), std::sin(t / 2)};
}

// The gate of the angle whose cosine and sine `g` holds (rotation_trig): a 2x2 matrix (x, y) or a
// diagonal (z; p, the phase gate diag(1, e^it)); `deriv` gives dU/dt instead.
template <class T>
void rotation_entries_of(char kind, RotationTrig g, bool deriv, T* out) {
  using R = typename T::value_type;
  if (kind == 'p') {
    const std::complex<double> e(g.c, g.s);
    out[0] = deriv ? T(0) : T(1);
    out[1] = deriv ? T(std::complex<double>(0, 1) * e) : T(e);
    return;
  }
  const double c = g.c, s = g.s;
  if (kind == 'z') {
    const std::complex<double> em(c, -s), ep(c, s);
    if (!deriv) {
      out[0] = T(em);
      out[1] = T(ep);
    } else {
      out[0] = T(std::complex<double>(0, -0.5) * em);
      out[1] = T(std::complex<double>(0, 0.5) * ep);
    }
    return;
  }
  if (kind == 'x') {
    if (!deriv) {
      out[0] = T(R(c), 0);
      out[1] = T(0, R(-s));
      out[2] = T(0, R(-s));
      out[3] = T(R(c), 0);
    } else {
      out[0] = T(R(-s / 2), 0);
      out[1] = T(0, R(-c / 2));
      out[2] = T(0, R(-c / 2));
      out[3] = T(R(-s / 2), 0);
    }
    return;
  }
  if (!deriv) {  // y
    out[0] = T(R(c), 0);
    out[1] = T(R(-s), 0);
    out[2] = T(R(s), 0);
    out[3] = T(R(c), 0);
  } else {
    out[0] = T(R(-s / 2), 0);
    out[1] = T(R(-c / 2), 0);
    out[2] = T(R(c / 2), 0);
    out[3] = T(R(-s / 2), 0);
  }
}

// The same of angle t.
template <class T>
void rotation_entries(char kind, double t, bool deriv, T* out) {
  rotation_entries_of<T>(kind, rotation_trig(kind, t), deriv, out);
}

// The operator of gate `gate` in the state's dtype: [2, 2] / [2] shared, [B, 2, 2] / [B, 2] per row.
Tensor rotation_operator(char kind, const Angles& a, int64_t gate, int64_t gates, int64_t rows, DType dt, bool deriv) {
  const bool diag = diagonal_kind(kind);
  const int64_t per = diag ? 2 : 4;
  Shape shape = diag ? Shape{2} : Shape{2, 2};
  const int64_t count = a.per_row ? rows : 1;
  if (a.per_row) shape.insert(shape.begin(), rows);
  Tensor m = empty(shape, dt);
  dispatch_types<kComplex>(dt, "rotation", [&](auto tag) {
    using T = decltype(tag);
    T* p = m->ptr<T>();
    for (int64_t b = 0; b < count; ++b) rotation_entries<T>(kind, angle_at(a, gate, b, gates), deriv, p + b * per);
  });
  return m;
}

// ga[gate k (per row)] += Re sum conj(G) * dU/dtheta, G the operator gradient of gate k.
void add_angle_grad(char kind, const Angles& a, int64_t k, int64_t gates, int64_t rows, DType dt, const Tensor& G,
                    std::vector<double>& ga) {
  Tensor d = rotation_operator(kind, a, k, gates, rows, dt, true);
  const int64_t per = diagonal_kind(kind) ? 2 : 4, count = a.per_row ? rows : 1;
  dispatch_types<kComplex>(dt, "rotation_backward", [&](auto tag) {
    using T = decltype(tag);
    const T* gp = G->ptr<T>();
    const T* dp = d->ptr<T>();
    for (int64_t b = 0; b < count; ++b) {
      double acc = 0;
      for (int64_t j = 0; j < per; ++j) {
        const T gv = gp[b * per + j], dv = dp[b * per + j];
        acc += double(gv.real()) * double(dv.real()) + double(gv.imag()) * double(dv.imag());
      }
      ga[size_t(a.per_row ? b * gates + k : k)] += a.sign * acc;
    }
  });
}

// The number of gates of a sequence call, after checking the state and the pairing of the lists.
int64_t check_sequence(const Tensor& state, const std::vector<int64_t>& targets,
                       const std::vector<std::vector<int64_t>>& ctrls, const char* name) {
  check_state(state, name);
  if (targets.empty()) throw ValueError(std::string(name) + ": no target wire given");
  if (ctrls.size() != targets.size())
    throw ValueError(std::string(name) + ": the control lists do not pair with the target wires");
  return int64_t(targets.size());
}

// Applies the gates make_op(k) (diagonal when diag) to a copy of `state`, the first out of place,
// or with in_place to `state` itself.
template <class MakeOp>
Tensor apply_sequence(const Tensor& state, int64_t gates, const std::vector<int64_t>& targets,
                      const std::vector<std::vector<int64_t>>& ctrls, bool diag, MakeOp&& make_op,
                      bool in_place = false) {
  GradModeGuard off(false);
  Tensor out = in_place ? state : Tensor();
  for (int64_t k = 0; k < gates; ++k) {
    Tensor op = make_op(k);
    const std::vector<int64_t> w{targets[size_t(k)]};
    if (k == 0 && !in_place)
      out = diag ? qapply_diag(state, op, w, ctrls[size_t(k)], false) : qapply(state, op, w, ctrls[size_t(k)], false);
    else if (diag) qapply_diag_inplace(out, op, w, ctrls[size_t(k)], false);
    else qapply_inplace(out, op, w, ctrls[size_t(k)], false);
  }
  return out;
}

}  // namespace

void check_state(const Tensor& state, const char* name) {
  check_defined(state, name);
  if (!is_complex(state->dtype))
    throw TypeError(std::string(name) + ": the state must be complex64 or complex128, got " + dtype_name(state->dtype));
  if (state->dim() < 2)
    throw ValueError(std::string(name) + ": the state must have shape [batch] + [2] * n, got " +
                     shape_str(state->shape));
}

void check_qubit_state(const Tensor& state, const char* name, int64_t& rows, int64_t& n) {
  check_state(state, name);
  for (int64_t d = 1; d < state->dim(); ++d)
    if (state->shape[size_t(d)] != 2)
      throw ValueError(std::string(name) + ": the state must have shape [batch] + [2] * n, got " +
                       shape_str(state->shape));
  rows = state->shape[0];
  n = state->dim() - 1;
}

Tensor rotations_forward(const Tensor& state, const Tensor& angles, char kind, const std::vector<int64_t>& targets,
                         const std::vector<std::vector<int64_t>>& ctrls, const char* name, bool dagger, bool inplace) {
  const int64_t gates = check_sequence(state, targets, ctrls, name);
  check_rotation_kind(kind, name);
  const int64_t rows = state->shape[0];
  auto a = std::make_shared<Angles>(read_angles(angles, gates, rows, name, dagger));
  const DType dt = state->dtype;
  const bool diag = diagonal_kind(kind);
  const bool record = should_record({state, angles});
  Tensor out = apply_sequence(
      state, gates, targets, ctrls, diag,
      [&](int64_t k) { return rotation_operator(kind, *a, k, gates, rows, dt, false); }, inplace && !record);
  if (record) {
    const bool need_state = should_record({state}), need_angle = should_record({angles});
    Tensor xin = alias(contiguous(state)), yout = alias(out);
    const Shape ashape = angles->shape;
    const DType adt = angles->dtype;
    // one gate reads its input in backward, several recover theirs from the output
    record_fn(name, {state, angles}, {out}, {gates == 1 ? xin : yout}, [=](std::vector<Tensor>& grads) {
      GradModeGuard off(false);
      std::vector<double> ga(a->v.size(), 0.0);
      Tensor gs;
      if (gates == 1 && need_angle) {
        // one gate: the state and operator gradients in one pass
        Tensor op = rotation_operator(kind, *a, 0, gates, rows, dt, false);
        Tensor G;
        gs = qapply_backward(grads[0], xin, op, {targets[0]}, ctrls[0], diag, G);
        add_angle_grad(kind, *a, 0, gates, rows, dt, G, ga);
      } else {
        gs = clone(cast(grads[0], dt));
        Tensor x = gates == 1 ? xin : clone(yout);
        for (int64_t k = gates - 1; k >= 0; --k) {
          Tensor op = rotation_operator(kind, *a, k, gates, rows, dt, false);
          const std::vector<int64_t> w{targets[size_t(k)]};
          const auto& c = ctrls[size_t(k)];
          if (gates > 1) {  // x: the input of gate k, recovered from its output
            if (diag) qapply_diag_inplace(x, op, w, c, true);
            else qapply_inplace(x, op, w, c, true);
          }
          if (need_angle) {
            add_angle_grad(kind, *a, k, gates, rows, dt, qapply_operator_grad(gs, x, op, w, c, diag), ga);
          }
          if (diag) qapply_diag_inplace(gs, op, w, c, true);
          else qapply_inplace(gs, op, w, c, true);
        }
      }
      std::vector<Tensor> res(2);
      if (need_state) res[0] = gs;
      if (need_angle) {
        Tensor t = empty(ashape, DType::Float64);
        std::copy(ga.begin(), ga.end(), t->ptr<double>());
        res[1] = cast(t, adt);
      }
      return res;
    });
  }
  return out;
}

Tensor rotation_matrix(const Tensor& angles, char kind, int64_t n_controls) {
  const char* name = "rotation_matrix";
  check_defined(angles, name);
  if (angles->dtype != DType::Float32 && angles->dtype != DType::Float64)
    throw TypeError(std::string(name) + ": the angles must be float32 or float64, got " + dtype_name(angles->dtype));
  if (angles->dim() != 2 || angles->shape[1] != 1)
    throw ValueError(std::string(name) + ": the angles must have shape [rows, 1], got " + shape_str(angles->shape));
  check_rotation_kind(kind, name);
  if (n_controls != 0 && n_controls != 1) throw ValueError(std::string(name) + ": at most one control");
  const int64_t rows = angles->shape[0];
  auto a = std::make_shared<Angles>();
  a->v = angle_values(angles, 1.0);
  const DType dt = angles->dtype == DType::Float64 ? DType::Complex128 : DType::Complex64;
  const bool diag = diagonal_kind(kind);
  const int64_t D = n_controls ? 4 : 2, o = D - 2;  // the rotation block starts at row and column o
  Tensor out = zeros({rows, D, D}, dt);
  dispatch_types<kComplex>(dt, name, [&](auto tag) {
    using T = decltype(tag);
    T* p = out->ptr<T>();
    for (int64_t b = 0; b < rows; ++b) {
      T* m = p + b * D * D;
      for (int64_t i = 0; i < o; ++i) m[i * D + i] = T(1);
      T e[4];
      rotation_entries<T>(kind, a->v[size_t(b)], false, e);
      if (diag) {
        m[o * D + o] = e[0];
        m[(o + 1) * D + o + 1] = e[1];
      } else {
        m[o * D + o] = e[0];
        m[o * D + o + 1] = e[1];
        m[(o + 1) * D + o] = e[2];
        m[(o + 1) * D + o + 1] = e[3];
      }
    }
  });
  if (should_record({angles})) {
    const DType adt = angles->dtype;
    record_fn(name, {angles}, {out}, [=](std::vector<Tensor>& grads) {
      // d theta = Re sum conj(G) * dU/dtheta over the rotation block
      Tensor G = contiguous(cast(grads[0], dt));
      Tensor g = empty({rows, 1}, DType::Float64);
      dispatch_types<kComplex>(dt, "rotation_matrix_backward", [&](auto tag) {
        using T = decltype(tag);
        const T* gp = G->ptr<T>();
        for (int64_t b = 0; b < rows; ++b) {
          const T* m = gp + b * D * D;
          T e[4];
          rotation_entries<T>(kind, a->v[size_t(b)], true, e);
          const T at[4] = {m[o * D + o], diag ? m[(o + 1) * D + o + 1] : m[o * D + o + 1],
                           diag ? T(0) : m[(o + 1) * D + o], m[(o + 1) * D + o + 1]};
          double acc = 0;
          for (int j = 0; j < (diag ? 2 : 4); ++j)
            acc += double(at[j].real()) * double(e[j].real()) + double(at[j].imag()) * double(e[j].imag());
          g->ptr<double>()[b] = acc;
        }
      });
      return std::vector<Tensor>{cast(g, adt)};
    });
  }
  return out;
}

namespace {

// The blocks of rotation_sweep_operator in T (its matrices' dtype): block b of U and of dU/dtheta
// written through ub(b) and db(b), four entries each (zero off the diagonal of z and p), both from
// one cosine and sine of the angle; with Deriv false only U's (db is not called).
template <class T, bool Deriv = true, class U, class D>
void rotation_sweep_entries(const double* v, size_t n, char kind, bool dagger, U&& ub, D&& db) {
  const bool diag = diagonal_kind(kind);
  for (size_t b = 0; b < n; ++b) {
    const RotationTrig g = rotation_trig(kind, v[b]);
    T e[4];
    rotation_entries_of<T>(kind, g, false, e);
    auto* u = ub(b);
    if (diag) u[0] = e[0], u[3] = e[1];
    else
      for (int i = 0; i < 4; ++i) u[i] = e[i];
    if constexpr (Deriv) {
      T f[4];
      rotation_entries_of<T>(kind, g, true, f);
      auto* d = db(b);
      const T s = dagger ? T(-1) : T(1);  // d/dtheta U(-theta) = -U'(-theta)
      if (diag) d[0] = s * f[0], d[3] = s * f[1];
      else
        for (int i = 0; i < 4; ++i) d[i] = s * f[i];
    }
  }
}

std::pair<Tensor, Tensor> sweep_operator_of(const std::vector<double>& v, DType real, char kind, bool dagger,
                                            const char* name) {
  const int64_t rows = int64_t(v.size());
  const DType dt = real == DType::Float64 ? DType::Complex128 : DType::Complex64;
  const Shape shape = rows == 1 ? Shape{2, 2} : Shape{rows, 2, 2};
  Tensor u = zeros(shape, dt), d = zeros(shape, dt);
  dispatch_types<kComplex>(dt, name, [&](auto tag) {
    using T = decltype(tag);
    T* up = u->ptr<T>();
    T* dp = d->ptr<T>();
    rotation_sweep_entries<T>(
        v.data(), v.size(), kind, dagger, [&](size_t b) { return up + 4 * b; }, [&](size_t b) { return dp + 4 * b; });
  });
  return {u, d};
}

std::vector<double> signed_angles(const std::vector<double>& angles, bool dagger) {
  std::vector<double> v(angles.size());
  const double sign = dagger ? -1.0 : 1.0;
  for (size_t i = 0; i < v.size(); ++i) v[i] = sign * angles[i];
  return v;
}

}  // namespace

void check_sweep_angles(DType real, char kind, int64_t n, const char* name) {
  if (real != DType::Float32 && real != DType::Float64)
    throw TypeError(std::string(name) + ": the angles must be float32 or float64, got " + dtype_name(real));
  check_rotation_kind(kind, name);
  if (n < 1) throw ValueError(std::string(name) + ": no angle");
}

std::pair<Tensor, Tensor> rotation_sweep_operator(const Tensor& angles, char kind, bool dagger) {
  const char* name = "rotation_sweep_operator";
  check_defined(angles, name);
  check_sweep_angles(angles->dtype, kind, angles->numel(), name);
  return sweep_operator_of(angle_values(angles, dagger ? -1.0 : 1.0), angles->dtype, kind, dagger, name);
}

std::pair<Tensor, Tensor> rotation_sweep_tensors(const std::vector<double>& angles, DType real, char kind,
                                                 bool dagger) {
  const char* name = "rotation_sweep_operator";
  check_sweep_angles(real, kind, int64_t(angles.size()), name);
  return sweep_operator_of(signed_angles(angles, dagger), real, kind, dagger, name);
}

void rotation_sweep_blocks(const std::vector<double>& angles, DType real, char kind, bool dagger, std::vector<c128>& u,
                           std::vector<c128>& d, bool deriv) {
  check_sweep_angles(real, kind, int64_t(angles.size()), "rotation_sweep_blocks");
  const double sign = dagger ? -1.0 : 1.0;
  // every entry of every block is written below
  u.resize(4 * angles.size());
  if (deriv) d.resize(4 * angles.size());
  else d.clear();
  auto widen = [&](auto tag, auto with_deriv) {
    using T = decltype(tag);
    constexpr bool Deriv = decltype(with_deriv)::value;
    // each block built in T, as the tensors hold it, then widened
    T ub[4], db[4];
    for (size_t b = 0; b < angles.size(); ++b) {
      std::fill(ub, ub + 4, T(0));
      if constexpr (Deriv) std::fill(db, db + 4, T(0));
      const double v = sign * angles[b];
      rotation_sweep_entries<T, Deriv>(&v, 1, kind, dagger, [&](size_t) { return ub; }, [&](size_t) { return db; });
      for (int i = 0; i < 4; ++i) u[4 * b + size_t(i)] = c128(ub[i]);
      if constexpr (Deriv)
        for (int i = 0; i < 4; ++i) d[4 * b + size_t(i)] = c128(db[i]);
    }
  };
  if (real == DType::Float64) {
    if (deriv) widen(c128{}, std::true_type{});
    else widen(c128{}, std::false_type{});
  } else {
    if (deriv) widen(c64{}, std::true_type{});
    else widen(c64{}, std::false_type{});
  }
}

Tensor cnots_forward(const Tensor& state, const std::vector<int64_t>& targets,
                     const std::vector<std::vector<int64_t>>& ctrls, const char* name) {
  const int64_t gates = check_sequence(state, targets, ctrls, name);
  const DType dt = state->dtype;
  Tensor x = zeros({2, 2}, dt);
  dispatch_types<kComplex>(dt, name, [&](auto tag) {
    using T = decltype(tag);
    x->ptr<T>()[1] = T(1);
    x->ptr<T>()[2] = T(1);
  });
  Tensor out = apply_sequence(state, gates, targets, ctrls, false, [&](int64_t) { return x; });
  if (should_record({state})) {
    record_fn(name, {state}, {out}, [=](std::vector<Tensor>& grads) {
      GradModeGuard off(false);
      Tensor gs = clone(cast(grads[0], dt));
      for (int64_t k = gates - 1; k >= 0; --k) qapply_inplace(gs, x, {targets[size_t(k)]}, ctrls[size_t(k)], false);
      return std::vector<Tensor>{gs};
    });
  }
  return out;
}

Tensor zero_states(int64_t batch, int64_t num_wires, DType dt) {
  if (batch < 0 || num_wires < 1 || num_wires > 60) throw ValueError("_zero_states: bad batch or wire count");
  Shape shape(size_t(num_wires + 1), 2);
  shape[0] = batch;
  Tensor t = zeros(shape, dt);
  const int64_t dim = int64_t(1) << num_wires;
  dispatch_types<kComplex>(dt, "zero_states", [&](auto tag) {
    using T = decltype(tag);
    T* p = t->ptr<T>();
    for (int64_t b = 0; b < batch; ++b) p[b * dim] = T(1);
  });
  return t;
}

Tensor gate1q_forward(const Tensor& state, const Tensor& gate, int64_t target, const std::vector<int64_t>& controls) {
  check_state(state, "apply_1q_gate_forward");
  check_defined(gate, "apply_1q_gate_forward");
  if (gate->numel() != 4 && !(gate->dim() == 3 && gate->shape[1] == 2 && gate->shape[2] == 2))
    throw ValueError("apply_1q_gate_forward: the gate must have shape [2, 2], [1, 2, 2] or [batch, 2, 2], got " +
                     shape_str(gate->shape));
  return qapply(state, gate, {target}, controls, false);
}

namespace {

// A Pauli word on a state of 2**n amplitudes, as bit masks: P|psi>_i = phase * (-1)^popcount(i &
// signmask) * psi_(i ^ xmask), phase = (-i)^(number of Y letters).
struct PauliWord {
  int64_t rows = 0, dim = 0;
  int64_t xmask = 0, signmask = 0;
  std::complex<double> phase;
  int64_t run = 0;  // amplitudes below the word's lowest bit: sign and partner offset are constant there
};

constexpr int64_t kPauliGrain = int64_t(1) << 14;

// Checks that the state is a defined complex CPU tensor of shape [batch, 2**n] (or [batch] + [2]*n)
// with n >= 1, and returns n.
int64_t pauli_state_qubits(const Tensor& state, const char* name) {
  check_defined(state, name);
  if (!is_complex(state->dtype))
    throw TypeError(std::string(name) + ": the state must be complex64 or complex128, got " + dtype_name(state->dtype));
  if (state->device != DEV_CPU)
    throw std::runtime_error(std::string(name) + ": the state is on device " + std::to_string(state->device) +
                             "; this kernel runs on the CPU");
  if (state->dim() < 2 || state->shape[0] < 0)
    throw ValueError(std::string(name) + ": the state must have shape [batch, 2**n], got " + shape_str(state->shape));
  int64_t dim = 1;
  for (int64_t d = 1; d < state->dim(); ++d) dim *= state->shape[d];
  int64_t n = 0;
  while ((int64_t(1) << n) < dim) ++n;
  if (dim < 2 || (int64_t(1) << n) != dim || n > 60)
    throw ValueError(std::string(name) + ": the state must have shape [batch, 2**n] with n >= 1, got " +
                     shape_str(state->shape));
  return n;
}

// Checks the letters and the wires of a word on n qubits, and turns the word into its masks (rows 0).
PauliWord pauli_word_on(int64_t n, const std::vector<std::string>& letters, const std::vector<int64_t>& wires,
                        const char* name) {
  PauliWord w;
  w.dim = int64_t(1) << n;
  if (letters.size() != wires.size())
    throw ValueError(std::string(name) + ": " + std::to_string(letters.size()) + " Pauli letter(s) for " +
                     std::to_string(wires.size()) + " wire(s)");
  int64_t used = 0;
  int ny = 0;
  for (size_t i = 0; i < letters.size(); ++i) {
    const std::string& l = letters[i];
    const int64_t wire = wires[i];
    if (wire < 0 || wire >= n)
      throw ValueError(std::string(name) + ": wire " + std::to_string(wire) + " is out of range for a state of " +
                       std::to_string(n) + " qubits");
    const int64_t bit = int64_t(1) << (n - 1 - wire);
    if (used & bit) throw ValueError(std::string(name) + ": wire " + std::to_string(wire) + " is repeated");
    used |= bit;
    const char c = l.size() == 1 ? char(std::toupper(static_cast<unsigned char>(l[0]))) : '?';
    if (c == 'X') {
      w.xmask |= bit;
    } else if (c == 'Y') {
      w.xmask |= bit;
      w.signmask |= bit;
      ++ny;
    } else if (c == 'Z') {
      w.signmask |= bit;
    } else if (c != 'I') {
      throw ValueError(std::string(name) + ": unknown Pauli letter '" + l + "' (expected X, Y, Z or I)");
    }
  }
  static const std::complex<double> kPhase[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
  w.phase = kPhase[ny % 4];
  const int64_t word = w.xmask | w.signmask;
  w.run = word ? std::min(w.dim, word & -word) : w.dim;
  return w;
}

// Checks the state, the letters and the wires, and turns the word into its masks.
PauliWord pauli_word(const Tensor& state, const std::vector<std::string>& letters, const std::vector<int64_t>& wires,
                     const char* name) {
  PauliWord w = pauli_word_on(pauli_state_qubits(state, name), letters, wires, name);
  w.rows = state->shape[0];
  return w;
}

// sum_i conj(psi_i) * sign_i * psi_(i ^ x) over [b, e) of one row, in double.
constexpr int64_t kPauliBlock = 64;
// The amplitudes of a row that go through all the words of a weighted sum in turn (a power of two,
// at least kPauliBlock).
constexpr int64_t kPauliUnit = int64_t(1) << 12;
// Amplitude passes per thread, at least, of the region that takes all the words of a call: more
// than a word's kPauliGrain, since such a call often comes first after the caller's own work, when
// the team's threads sleep and take some 0.1 to 1.5 ms to wake: a 14-qubit row through 14 words
// (some 0.1 ms on one thread) stays on the calling thread.
constexpr int64_t kPauliCallGrain = int64_t(1) << 18;

// The shortest block of the vector overlap: four pairs of amplitudes, one to each partial sum.
constexpr int64_t kPauliVectorBlock = 8;

// The signs and partners of the low bits of a word, for short runs; and the same per block of
// `block` amplitudes (kPauliBlock, or the whole row when it is shorter) as the vector kernels take
// them: the partner of amplitude pair j of a block (two amplitudes to a vector of four doubles) is
// pair j ^ xpairs of the block p ^ xhigh, its two amplitudes swapped when the word flips the lowest
// bit (`swap`), and the sign of amplitude t of the block is lo_sign[t] (lane_sign[2t] and
// lane_sign[2t + 1], one per real lane) times the block's sign, the parity of p & signhigh. Only
// the first `block` entries are filled: the rest would never be read.
struct PauliBlockTable {
  double lo_sign[kPauliBlock];
  int64_t perm[kPauliBlock];
  alignas(32) double lane_sign[2 * kPauliBlock];
  int64_t xhigh;
  int64_t block, xpairs, signhigh;
  bool swap, signed_low;
  explicit PauliBlockTable(const PauliWord& w)
      : xhigh(w.xmask & ~(kPauliBlock - 1)),
        block(std::min(kPauliBlock, w.dim)),
        xpairs((w.xmask & (kPauliBlock - 1)) >> 1),
        signhigh(w.signmask & ~(kPauliBlock - 1)),
        swap(w.xmask & 1),
        signed_low(w.signmask & (kPauliBlock - 1)) {
    for (int64_t t = 0; t < block; ++t) {
      lo_sign[t] = (__builtin_popcountll(uint64_t(t & w.signmask & (kPauliBlock - 1))) & 1) ? -1.0 : 1.0;
      perm[t] = t ^ (w.xmask & (kPauliBlock - 1));
      lane_sign[2 * t] = lane_sign[2 * t + 1] = lo_sign[t];
    }
  }
};

// The element-by-element road of pauli_overlap (and the only one for complex128 and for rows of
// fewer than kPauliVectorBlock amplitudes).
template <typename T>
std::complex<double> pauli_overlap_scalar(const T* psi, int64_t b, int64_t e, const PauliWord& w,
                                          const PauliBlockTable& tab) {
  using R = typename T::value_type;
  double re = 0, im = 0;
  if (w.run < kPauliBlock && w.dim >= kPauliBlock) {
    // short runs: blocks of kPauliBlock amplitudes, the low bits' signs and partners from the table
    for (int64_t p = b; p < e; p += kPauliBlock) {
      const R* A = reinterpret_cast<const R*>(psi + p);
      const R* C = reinterpret_cast<const R*>(psi + (p ^ tab.xhigh));
      double r = 0, q = 0;
      for (int64_t t = 0; t < kPauliBlock; ++t) {
        const int64_t u = tab.perm[t];
        const double ar = A[2 * t], ai = A[2 * t + 1], cr = C[2 * u], ci = C[2 * u + 1];
        r += tab.lo_sign[t] * (ar * cr + ai * ci);
        q += tab.lo_sign[t] * (ar * ci - ai * cr);
      }
      const bool neg = __builtin_popcountll(uint64_t(p & w.signmask)) & 1;
      re += neg ? -r : r;
      im += neg ? -q : q;
    }
    return std::complex<double>(re, im);
  }
  // runs of `run` contiguous amplitudes with one sign and one partner offset
  for (int64_t p = b; p < e;) {
    const int64_t end = std::min(e, (p | (w.run - 1)) + 1);
    const R* A = reinterpret_cast<const R*>(psi + p);
    const R* C = reinterpret_cast<const R*>(psi + (p ^ w.xmask));
    const int64_t len = end - p;
    double r = 0, q = 0;
#pragma omp simd reduction(+ : r, q)
    for (int64_t t = 0; t < len; ++t) {
      const double ar = A[2 * t], ai = A[2 * t + 1], cr = C[2 * t], ci = C[2 * t + 1];
      r += ar * cr + ai * ci;
      q += ar * ci - ai * cr;
    }
    const bool neg = __builtin_popcountll(uint64_t(p & w.signmask)) & 1;
    re += neg ? -r : r;
    im += neg ? -q : q;
    p = end;
  }
  return std::complex<double>(re, im);
}

// The signs of diagonal words (Z and I letters only) split at bit lo_bits, L = 2^lo_bits amplitudes
// to a block (64, or the whole row when it is shorter): low[k * 2L + t] is word k's sign of the low
// part t / 2 (made for the words with sign bits inside the block only), one per real component of
// the block's amplitudes (so that the kernels below work on the components as they lie, without
// moving lanes); the high part's sign is taken once per block. The words with sign bits inside the
// block (`inside`) are grouped by their bits above it: group[k] indexes `high`, the distinct high
// masks; the words without (`outside`) take a block's plain sum.
struct DiagonalSigns {
  std::vector<int64_t> masks;
  std::vector<double> low;
  int lo_bits = 0;
  std::vector<int64_t> inside, outside, group, high;
  DiagonalSigns(std::vector<int64_t> m, int64_t dim) : masks(std::move(m)) {
    while (lo_bits < 6 && (int64_t(2) << lo_bits) <= dim) ++lo_bits;
    const int64_t L = int64_t(1) << lo_bits;
    low.resize(masks.size() * size_t(2 * L));
    group.assign(masks.size(), -1);
    for (size_t k = 0; k < masks.size(); ++k) {
      if (!(masks[k] & (L - 1))) {
        outside.push_back(int64_t(k));
        continue;
      }
      // the sign of j: that of j without its lowest bit, negated when the word has that bit
      double* lk = low.data() + k * size_t(2 * L);
      lk[0] = lk[1] = 1.0;
      for (int64_t j = 1; j < L; ++j) {
        const double v = lk[2 * (j & (j - 1))] * (masks[k] & (j & -j) ? -1.0 : 1.0);
        lk[2 * j] = lk[2 * j + 1] = v;
      }
      inside.push_back(int64_t(k));
      const int64_t h = masks[k] & ~(L - 1);
      size_t g = 0;
      while (g < high.size() && high[g] != h) ++g;
      if (g == high.size()) high.push_back(h);
      group[k] = int64_t(g);
    }
  }
};

// (-1)^popcount(bits), without a branch (the signs of the blocks of a row follow no pattern that a
// branch predictor learns).
inline __attribute__((always_inline)) double parity_sign(int64_t bits) {
  return 1.0 - 2.0 * double(__builtin_popcountll(uint64_t(bits)) & 1);
}

// f(std::integral_constant<int, L>{}) for the block length L = 2^lo_bits of DiagonalSigns (64, or a
// whole row of fewer amplitudes), so that the kernels take it as a constant.
template <class F>
inline __attribute__((always_inline)) void with_block_length(int lo_bits, F&& f) {
  switch (lo_bits) {
    case 6: return f(std::integral_constant<int, 64>{});
    case 5: return f(std::integral_constant<int, 32>{});
    case 4: return f(std::integral_constant<int, 16>{});
    case 3: return f(std::integral_constant<int, 8>{});
    case 2: return f(std::integral_constant<int, 4>{});
    case 1: return f(std::integral_constant<int, 2>{});
    default: return f(std::integral_constant<int, 1>{});
  }
}

// Four doubles, as the compiler's vector type: a vector register of each instruction level (or two).
typedef double Double4 __attribute__((vector_size(32)));

// sum_j sign[j] * p[j] over j < L (sign null: the plain sum), as sixteen partial sums (j mod 16, four
// vectors of four, so that the additions need not wait on each other) added in a fixed tree: the same
// bits on every instruction level (a product with a sign is exact).
template <int L, bool Signed>
inline __attribute__((always_inline)) double block_sum(const double* p, const double* sign) {
  if constexpr (L < 16) {
    double s = 0;
    for (int j = 0; j < L; ++j) s += Signed ? sign[j] * p[j] : p[j];
    return s;
  } else {
    Double4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    auto at = [](const double* q) {  // no alignment assumed
      Double4 v;
      std::memcpy(&v, q, sizeof v);
      return v;
    };
    for (int j = 0; j < L; j += 16) {
      if constexpr (Signed) {
        a0 += at(p + j) * at(sign + j);
        a1 += at(p + j + 4) * at(sign + j + 4);
        a2 += at(p + j + 8) * at(sign + j + 8);
        a3 += at(p + j + 12) * at(sign + j + 12);
      } else {
        a0 += at(p + j);
        a1 += at(p + j + 4);
        a2 += at(p + j + 8);
        a3 += at(p + j + 12);
      }
    }
    const Double4 t = (a0 + a1) + (a2 + a3);
    return (t[0] + t[1]) + (t[2] + t[3]);
  }
}

// acc[k] = sum_i |psi_i|^2 (-1)^popcount(i & masks[k]) over amplitudes [b, e) of a row (multiples of
// the block, L = 2^lo_bits amplitudes) for every diagonal word k, in double, with |psi_i|^2 taken once
// per amplitude. A word without sign bits inside the block adds each block's plain sum with the
// word's sign of the block; the others' high signs are shared by their group: each group adds the
// block's |psi|^2 with its sign into its own sums (`sums`, 2L per group), and a word's value is, at
// the end, the signed sum of its group's sums by its low signs. The sums run over the real components
// (2L to a block: |psi_i|^2 as the squares of its two parts). A diagonal word measured this way
// costs a fraction of a pass over the state.
template <int L, class T>
inline __attribute__((always_inline)) void diagonal_sums_block(const T* psi, int64_t b, int64_t e,
                                                               const DiagonalSigns& d, double* sums, double* acc) {
  using R = typename T::value_type;
  const R* s = reinterpret_cast<const R*>(psi);
  const int64_t* masks = d.masks.data();
  const int64_t *outside = d.outside.data(), *high = d.high.data();
  const int64_t n_out = int64_t(d.outside.size()), n_groups = int64_t(d.high.size());
  std::fill(sums, sums + n_groups * 2 * L, 0.0);
  for (int64_t k : d.outside) acc[k] = 0;
  alignas(32) double p[2 * L];
  for (int64_t i = b; i < e; i += L) {
    const R* si = s + 2 * i;
#pragma omp simd
    for (int t = 0; t < 2 * L; ++t) p[t] = double(si[t]) * double(si[t]);
    if (n_out) {
      const double all = block_sum<2 * L, false>(p, nullptr);
      for (int64_t t = 0; t < n_out; ++t) acc[outside[t]] += all * parity_sign(i & masks[outside[t]]);
    }
    for (int64_t g = 0; g < n_groups; ++g) {
      double* sg = sums + g * 2 * L;
      const double sign = parity_sign(i & high[g]);
#pragma omp simd
      for (int t = 0; t < 2 * L; ++t) sg[t] += sign * p[t];
    }
  }
  for (int64_t k : d.inside)
    acc[k] = block_sum<2 * L, true>(sums + d.group[size_t(k)] * 2 * L, d.low.data() + k * 2 * L);
}
template <class T>
inline __attribute__((always_inline)) void diagonal_sums_body(const T* psi, int64_t b, int64_t e,
                                                              const DiagonalSigns& d, double* sums, double* acc) {
  with_block_length(d.lo_bits, [&](auto L) __attribute__((always_inline)) {
    diagonal_sums_block<decltype(L)::value>(psi, b, e, d, sums, acc);
  });
}
TV_CLONED(void, diagonal_sums_c64,
          (const c64* psi, int64_t b, int64_t e, const DiagonalSigns& d, double* sums, double* acc),
          { diagonal_sums_body(psi, b, e, d, sums, acc); })
TV_CLONED(void, diagonal_sums_c128,
          (const c128* psi, int64_t b, int64_t e, const DiagonalSigns& d, double* sums, double* acc),
          { diagonal_sums_body(psi, b, e, d, sums, acc); })
// acc[k] for every diagonal word k of `d` over [b, e) of a row (diagonal_sums_block); `sums` holds
// L doubles per group.
template <class T>
void diagonal_sums(const T* psi, int64_t b, int64_t e, const DiagonalSigns& d, double* sums, double* acc) {
  if constexpr (std::is_same_v<T, c64>) diagonal_sums_c64(psi, b, e, d, sums, acc);
  else diagonal_sums_c128(psi, b, e, d, sums, acc);
}

// Two amplitudes as four doubles (re, im, re, im), the lanes of the vector Pauli kernels below:
// complex64 amplitudes are widened as they are loaded and narrowed as they are stored.
typedef float Float4 __attribute__((vector_size(16)));

inline __attribute__((always_inline)) Double4 load_pair(const c64* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  // lane by lane: GCC makes one widening load of this, and two halves and a join of a whole-vector
  // conversion
  return Double4{double(v[0]), double(v[1]), double(v[2]), double(v[3])};
}
// The signs of the lanes of pair j of a block.
inline __attribute__((always_inline)) Double4 pair_signs(const double* lane_sign, int64_t j) {
  Double4 v;
  std::memcpy(&v, lane_sign + 4 * j, sizeof v);
  return v;
}
// The two amplitudes of a pair swapped.
inline __attribute__((always_inline)) Double4 swap_pair(Double4 v) { return __builtin_shufflevector(v, v, 2, 3, 0, 1); }
using PairLanes = lanes::Lanes<double>;

// The pair of amplitudes that pair j of a block meets under the word: pair j ^ xpairs of the partner
// block C, its amplitudes swapped when the word flips the lowest bit.
template <bool Swap>
inline __attribute__((always_inline)) Double4 partner_pair(const c64* C, int64_t j, int64_t xpairs) {
  const Double4 c = load_pair(C + 2 * (j ^ xpairs));
  if constexpr (Swap) return swap_pair(c);
  else return c;
}

// sum_i conj(psi_i) sign_i psi_(i ^ x) over [b, e) of a complex64 row (b and e multiples of the
// table's block, of at least kPauliVectorBlock amplitudes), in double: each block as four partial
// sums of lane products (pairs j mod 4), added in a fixed tree and then, with the block's sign, to
// the row's sums. The products of widened single-precision amplitudes are exact (short of
// underflow), so a fused multiply-add gives the bits of a product and a sum: the same bits on every
// instruction level.
template <bool Swap, bool Signed>
inline __attribute__((always_inline)) std::complex<double> overlap_blocks(const c64* psi, int64_t b, int64_t e,
                                                                          const PauliBlockTable& tab) {
  const int64_t xhigh = tab.xhigh, xpairs = tab.xpairs, signhigh = tab.signhigh, len = tab.block;
  const double* lane_sign = tab.lane_sign;
  Double4 tr = {0, 0, 0, 0}, tq = tr;
  for (int64_t p = b; p < e; p += len) {
    const c64* A = psi + p;
    const c64* C = psi + (p ^ xhigh);
    Double4 r0 = {0, 0, 0, 0}, r1 = r0, r2 = r0, r3 = r0, q0 = r0, q1 = r0, q2 = r0, q3 = r0;
    auto step = [&](int64_t j, Double4& r, Double4& q) __attribute__((always_inline)) {
      const Double4 a = load_pair(A + 2 * j), c = partner_pair<Swap>(C, j, xpairs);
      Double4 ac = a * c, as = a * PairLanes::swap(c);  // (ar cr, ai ci, ..), (ar ci, ai cr, ..)
      if constexpr (Signed) {
        const Double4 s = pair_signs(lane_sign, j);
        ac *= s;
        as *= s;
      }
      r += ac;
      q += as;
    };
    for (int64_t j = 0; j < len / 2; j += 4) {
      step(j, r0, q0);
      step(j + 1, r1, q1);
      step(j + 2, r2, q2);
      step(j + 3, r3, q3);
    }
    const double sign = parity_sign(p & signhigh);
    tr += sign * ((r0 + r1) + (r2 + r3));
    tq += sign * ((q0 + q1) + (q2 + q3));
  }
  return {(tr[0] + tr[1]) + (tr[2] + tr[3]), (tq[0] - tq[1]) + (tq[2] - tq[3])};
}
inline __attribute__((always_inline)) std::complex<double> overlap_blocks_body(const c64* psi, int64_t b, int64_t e,
                                                                               const PauliBlockTable& tab) {
  if (tab.swap) {
    if (tab.signed_low) return overlap_blocks<true, true>(psi, b, e, tab);
    return overlap_blocks<true, false>(psi, b, e, tab);
  }
  if (tab.signed_low) return overlap_blocks<false, true>(psi, b, e, tab);
  return overlap_blocks<false, false>(psi, b, e, tab);
}
TV_CLONED(std::complex<double>, overlap_blocks_c64, (const c64* psi, int64_t b, int64_t e, const PauliBlockTable& tab),
          { return overlap_blocks_body(psi, b, e, tab); })

// sum_i conj(psi_i) * sign_i * psi_(i ^ x) over [b, e) of one row, in double: complex64 rows of whole
// blocks by the vector kernel, the rest element by element.
template <typename T>
std::complex<double> pauli_overlap(const T* psi, int64_t b, int64_t e, const PauliWord& w, const PauliBlockTable& tab) {
  if constexpr (std::is_same_v<T, c64>) {
    if (w.dim >= kPauliVectorBlock && b % tab.block == 0 && e % tab.block == 0)
      return overlap_blocks_c64(psi, b, e, tab);
  }
  return pauli_overlap_scalar(psi, b, e, w, tab);
}

// coefficient * <psi|P|psi> per row of the contiguous state `src`, as a [rows, 1] real tensor. A
// long row is split into chunks summed in order; short rows run in parallel whole.
Tensor pauli_expval_forward(const Tensor& src, const PauliWord& w, double coefficient, const char* name) {
  Tensor out = empty({w.rows, 1}, to_real(src->dtype), src->device);
  const PauliBlockTable tab(w);
  const int64_t rows = w.rows, dim = w.dim;
  dispatch_types<kComplex>(src->dtype, name, [&](auto tag) {
    using T = decltype(tag);
    using R = typename T::value_type;
    const T* s = src->ptr<T>();
    R* o = out->ptr<R>();
    auto finish = [&](std::complex<double> acc) { return R((w.phase * acc).real() * coefficient); };
    if (dim >= kPauliGrain) {
      const int64_t chunks = std::min<int64_t>(64, dim / kPauliGrain);
      const int64_t per = dim / chunks;
      std::vector<std::complex<double>> parts(static_cast<size_t>(chunks), std::complex<double>(0));
      for (int64_t r = 0; r < rows; ++r) {
        const T* psi = s + r * dim;
        parallel_for(chunks, 1, [&](int64_t cb, int64_t ce) {
          for (int64_t c = cb; c < ce; ++c)
            parts[size_t(c)] = pauli_overlap(psi, c * per, c == chunks - 1 ? dim : (c + 1) * per, w, tab);
        });
        std::complex<double> acc(0);
        for (auto& p : parts) acc += p;
        o[r] = finish(acc);
      }
    } else {
      parallel_for(rows, grain_for(dim, kPauliGrain), [&](int64_t rb, int64_t re) {
        for (int64_t r = rb; r < re; ++r) o[r] = finish(pauli_overlap(s + r * dim, 0, dim, w, tab));
      });
    }
  });
  return out;
}

// Amplitudes [b, e) of a row of f0 P psi for the word w, written into (or, with `add`, added to) the
// row `dst`: b and e whole runs of the word (blocks of kPauliBlock when its runs are shorter, the
// sign and the partner offset constant over each), or both inside one run.
template <class T>
void pauli_grad_part_scalar(const T* src, T* dst, const PauliWord& w, const PauliBlockTable& tab,
                            std::complex<double> f0, int64_t b, int64_t e, bool add) {
  using R = typename T::value_type;
  // the word in locals: the stores into the gradient need not be assumed to change it
  const int64_t dim = w.dim, run = w.run, xmask = w.xmask, signmask = w.signmask;
  const bool blocks = run < kPauliBlock && dim >= kPauliBlock;
  const int64_t len = blocks ? kPauliBlock : run;
  for (int64_t i = b; i < e; i += len) {
    const bool neg = __builtin_popcountll(uint64_t(i & signmask)) & 1;
    const double fr = neg ? -f0.real() : f0.real(), fi = neg ? -f0.imag() : f0.imag();
    const R* c = reinterpret_cast<const R*>(src + (i ^ (blocks ? tab.xhigh : xmask)));
    R* o = reinterpret_cast<R*>(dst + i);
    const int64_t n = std::min(len, e - i);
    if (blocks) {
      for (int64_t t = 0; t < n; ++t) {
        const int64_t u = tab.perm[t];
        const double g = tab.lo_sign[t], cr = c[2 * u], ci = c[2 * u + 1];
        const R yr = R(g * (fr * cr - fi * ci)), yi = R(g * (fr * ci + fi * cr));
        o[2 * t] = add ? o[2 * t] + yr : yr;
        o[2 * t + 1] = add ? o[2 * t + 1] + yi : yi;
      }
    } else if (add) {
#pragma omp simd
      for (int64_t t = 0; t < n; ++t) {
        const double cr = c[2 * t], ci = c[2 * t + 1];
        o[2 * t] += R(fr * cr - fi * ci);
        o[2 * t + 1] += R(fr * ci + fi * cr);
      }
    } else {
#pragma omp simd
      for (int64_t t = 0; t < n; ++t) {
        const double cr = c[2 * t], ci = c[2 * t + 1];
        o[2 * t] = R(fr * cr - fi * ci);
        o[2 * t + 1] = R(fr * ci + fi * cr);
      }
    }
  }
}

inline __attribute__((always_inline)) void store_pair(c64* p, Double4 v) {
  const Float4 f = __builtin_convertvector(v, Float4);
  std::memcpy(static_cast<void*>(p), &f, sizeof f);
}
inline __attribute__((always_inline)) Float4 load_narrow_pair(const c64* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// f0 P psi over [b, e) of a complex64 row (b and e multiples of the table's block) written into
// (Add: added to) the row `dst`, two amplitudes to a vector: each term made in double (the word's
// sign folded into the factor, exactly) and rounded once to single precision, then added there, as
// the element road does. (Where the level has fused multiply-adds, a term's double may differ from
// the baseline's in its last bit, and so, rarely, its single-precision rounding.)
template <bool Swap, bool Signed, bool Add>
inline __attribute__((always_inline)) void weighted_blocks(const c64* src, c64* dst, int64_t b, int64_t e,
                                                           const PauliBlockTable& tab, double fr, double fi) {
  const int64_t xhigh = tab.xhigh, xpairs = tab.xpairs, signhigh = tab.signhigh, len = tab.block;
  const double* lane_sign = tab.lane_sign;
  for (int64_t p = b; p < e; p += len) {
    const double sign = parity_sign(p & signhigh), gr = sign * fr, gi = sign * fi;
    const Double4 F = {gr, gr, gr, gr}, G = PairLanes::alt(gi);
    const c64* C = src + (p ^ xhigh);
    c64* O = dst + p;
    for (int64_t j = 0; j < len / 2; ++j) {
      const Double4 c = partner_pair<Swap>(C, j, xpairs);
      Double4 y = F * c + G * PairLanes::swap(c);  // (fr cr - fi ci, fr ci + fi cr, ..): f0 c
      if constexpr (Signed) y *= pair_signs(lane_sign, j);
      if constexpr (Add) {
        const Float4 sum = load_narrow_pair(O + 2 * j) + __builtin_convertvector(y, Float4);
        std::memcpy(static_cast<void*>(O + 2 * j), &sum, sizeof sum);
      } else {
        store_pair(O + 2 * j, y);
      }
    }
  }
}
template <bool Add>
inline __attribute__((always_inline)) void weighted_blocks_add(const c64* src, c64* dst, int64_t b, int64_t e,
                                                               const PauliBlockTable& tab, double fr, double fi) {
  if (tab.swap) {
    if (tab.signed_low) return weighted_blocks<true, true, Add>(src, dst, b, e, tab, fr, fi);
    return weighted_blocks<true, false, Add>(src, dst, b, e, tab, fr, fi);
  }
  if (tab.signed_low) return weighted_blocks<false, true, Add>(src, dst, b, e, tab, fr, fi);
  return weighted_blocks<false, false, Add>(src, dst, b, e, tab, fr, fi);
}
TV_CLONED(void, weighted_blocks_c64,
          (const c64* src, c64* dst, int64_t b, int64_t e, const PauliBlockTable& tab, double fr, double fi, bool add),
          {
            if (add) weighted_blocks_add<true>(src, dst, b, e, tab, fr, fi);
            else weighted_blocks_add<false>(src, dst, b, e, tab, fr, fi);
          })

// Amplitudes [b, e) of a row of f0 P psi for the word w, written into (or, with `add`, added to) the
// row `dst` (pauli_grad_part_scalar): complex64 ranges of whole blocks by the vector kernel.
template <class T>
void pauli_grad_part(const T* src, T* dst, const PauliWord& w, const PauliBlockTable& tab, std::complex<double> f0,
                     int64_t b, int64_t e, bool add) {
  if constexpr (std::is_same_v<T, c64>) {
    if (b % tab.block == 0 && e % tab.block == 0)
      return weighted_blocks_c64(src, dst, b, e, tab, f0.real(), f0.imag(), add);
  }
  pauli_grad_part_scalar(src, dst, w, tab, f0, b, e, add);
}

// d/d conj(psi) of c * <psi|P|psi> * g = 2 c g P psi, for the contiguous state `xs` and the row
// gradients g[r * gstride] (doubles), written into (or, with `add`, added to) the state-shaped `gs`.
void pauli_expval_backward_into(const Tensor& xs, const PauliWord& w, double coefficient, const double* gp,
                                int64_t gstride, Tensor& gs, bool add) {
  const int64_t dim = w.dim, run = w.run, rows = w.rows;
  const PauliBlockTable tab(w);
  const bool blocks = run < kPauliBlock && dim >= kPauliBlock;
  dispatch_types<kComplex>(xs->dtype, "expval_pauli_backward", [&](auto tag) {
    using T = decltype(tag);
    const T* s = xs->ptr<T>();
    T* d = gs->ptr<T>();
    auto row_part = [&](int64_t r, int64_t b, int64_t e) {
      pauli_grad_part(s + r * dim, d + r * dim, w, tab, w.phase * (2.0 * coefficient * gp[r * gstride]), b, e, add);
    };
    if (dim >= kPauliGrain) {  // a long row: its parts (whole runs) to the threads, row by row
      const int64_t len = blocks ? kPauliBlock : std::min(run, dim);
      const int64_t units = dim / len;
      for (int64_t r = 0; r < rows; ++r)
        parallel_for(units, grain_for(len, kPauliGrain), [&](int64_t b, int64_t e) { row_part(r, b * len, e * len); });
    } else {
      parallel_for(rows, grain_for(dim, kPauliGrain), [&](int64_t rb, int64_t re) {
        for (int64_t r = rb; r < re; ++r) row_part(r, 0, dim);
      });
    }
  });
}

Tensor pauli_expval_backward(const Tensor& xs, const Shape& shape, const PauliWord& w, double coefficient,
                             const Tensor& grad) {
  Tensor g = contiguous(cast(grad, DType::Float64));
  Tensor gs = empty(shape, xs->dtype, xs->device);
  pauli_expval_backward_into(xs, w, coefficient, g->ptr<double>(), 1, gs, false);
  return gs;
}

// sum_k f0(k, r) P_k psi over the words, written into the state-shaped `out`, in one parallel region:
// every unit [b, e) of a row r first through first(src row, out row, r, b, e), which writes the unit
// and returns true or leaves it and returns false, then through the words `picks` (indices into
// `words`) in turn while it stays in cache (each amplitude gets the terms in that order, as word by
// word). f0(k, r) is the factor of word k on row r.
template <class F0, class First>
void pauli_words_into(const Tensor& src, const std::vector<PauliWord>& words, const std::vector<int64_t>& picks,
                      Tensor& out, const char* name, F0&& f0, First&& first,
                      const std::vector<PauliBlockTable>* given = nullptr) {
  const int64_t rows = src->shape[0], dim = words[0].dim, n_words = int64_t(words.size());
  const int64_t unit = std::min<int64_t>(dim, kPauliUnit), units = dim / unit;
  std::vector<PauliBlockTable> made;  // of the picked words, in pick order, unless `given` holds them
  if (!given)
    for (int64_t k : picks) made.emplace_back(words[size_t(k)]);
  const std::vector<PauliBlockTable>& tabs = given ? *given : made;
  dispatch_types<kComplex>(src->dtype, name, [&](auto tag) {
    using T = decltype(tag);
    const T* s = src->ptr<T>();
    T* d = out->ptr<T>();
    parallel_for(rows * units, grain_for(unit * n_words, kPauliCallGrain), [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; ++i) {
        const int64_t r = i / units, b = (i % units) * unit;
        bool add = first(s + r * dim, d + r * dim, r, b, b + unit);
        for (size_t q = 0; q < picks.size(); ++q) {
          const int64_t k = picks[q];
          pauli_grad_part(s + r * dim, d + r * dim, words[size_t(k)], tabs[q], f0(k, r), b, b + unit, add);
          add = true;
        }
      }
    });
  });
}

}  // namespace

Tensor expval_pauli(const Tensor& state, const std::vector<std::string>& letters, const std::vector<int64_t>& wires,
                    double coefficient) {
  const char* name = "expval_pauli";
  const PauliWord w = pauli_word(state, letters, wires, name);
  Tensor src = contiguous(state);
  Tensor out = pauli_expval_forward(src, w, coefficient, name);
  if (should_record({state})) {
    Tensor xs = alias(src);
    const Shape shape = state->shape;
    record_fn(name, {state}, {out}, {xs}, [=](std::vector<Tensor>& grads) {
      return std::vector<Tensor>{pauli_expval_backward(xs, shape, w, coefficient, grads[0])};
    });
  }
  return out;
}

// The words of a Pauli sum measurement on n qubits, checked and turned into their masks, with what
// the kernel takes from them alone: the diagonal words' signs and the other words' block tables.
struct PauliSums::Impl {
  int64_t n_qubits = 0, n_out = 0;
  std::vector<std::vector<std::string>> letters;
  std::vector<std::vector<int64_t>> wires;
  std::vector<double> coefficients, twice;  // twice: the backward's doubled coefficients
  std::vector<int64_t> outputs;
  std::vector<PauliWord> words;
  std::vector<int64_t> diag, other;  // the words of Z and I letters only, and the others, in order
  DiagonalSigns signs;
  std::vector<PauliBlockTable> tabs;  // of the other words, in their order

  Impl(std::vector<int64_t> diag_masks, int64_t dim) : signs(std::move(diag_masks), dim) {}
};

namespace {

PauliSums make_pauli_sums(int64_t n_qubits, std::vector<std::vector<std::string>> letters,
                          std::vector<std::vector<int64_t>> wires, std::vector<double> coefficients,
                          std::vector<int64_t> outputs, int64_t n_out, const char* name) {
  if (letters.size() != wires.size() || letters.size() != coefficients.size() || letters.size() != outputs.size())
    throw ValueError(std::string(name) + ": the letters, wires, coefficients and outputs of the words do not pair");
  if (n_out < 1) throw ValueError(std::string(name) + ": at least one output");
  if (n_qubits < 1 || n_qubits > 60)
    throw ValueError(std::string(name) + ": the words' states must have 1 to 60 qubits, got " +
                     std::to_string(n_qubits));
  std::vector<PauliWord> words;
  words.reserve(letters.size());
  for (size_t k = 0; k < letters.size(); ++k) {
    if (outputs[k] < 0 || outputs[k] >= n_out) throw ValueError(std::string(name) + ": output out of range");
    words.push_back(pauli_word_on(n_qubits, letters[k], wires[k], name));
  }
  std::vector<int64_t> diag, other, masks;
  for (int64_t k = 0; k < int64_t(words.size()); ++k) (words[size_t(k)].xmask == 0 ? diag : other).push_back(k);
  for (int64_t k : diag) masks.push_back(words[size_t(k)].signmask);
  auto impl = std::make_shared<PauliSums::Impl>(std::move(masks), int64_t(1) << n_qubits);
  impl->n_qubits = n_qubits;
  impl->n_out = n_out;
  impl->twice = coefficients;
  for (double& c : impl->twice) c *= 2.0;
  impl->tabs.reserve(other.size());
  for (int64_t k : other) impl->tabs.emplace_back(words[size_t(k)]);
  impl->letters = std::move(letters);
  impl->wires = std::move(wires);
  impl->coefficients = std::move(coefficients);
  impl->outputs = std::move(outputs);
  impl->words = std::move(words);
  impl->diag = std::move(diag);
  impl->other = std::move(other);
  PauliSums sums;
  sums.impl = std::move(impl);
  return sums;
}

}  // namespace

int64_t PauliSums::n_qubits() const { return impl->n_qubits; }
int64_t PauliSums::n_out() const { return impl->n_out; }
int64_t PauliSums::size() const { return int64_t(impl->words.size()); }

PauliSums pauli_sums(int64_t n_qubits, std::vector<std::vector<std::string>> letters,
                     std::vector<std::vector<int64_t>> wires, std::vector<double> coefficients,
                     std::vector<int64_t> outputs, int64_t n_out) {
  return make_pauli_sums(n_qubits, std::move(letters), std::move(wires), std::move(coefficients), std::move(outputs),
                         n_out, "pauli_sums");
}

Tensor expval_pauli_sums(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                         const std::vector<std::vector<int64_t>>& wires, const std::vector<double>& coefficients,
                         const std::vector<int64_t>& outputs, int64_t n_out) {
  const char* name = "expval_pauli_sums";
  if (letters.size() != wires.size() || letters.size() != coefficients.size() || letters.size() != outputs.size())
    throw ValueError(std::string(name) + ": the letters, wires, coefficients and outputs of the words do not pair");
  if (n_out < 1) throw ValueError(std::string(name) + ": at least one output");
  const int64_t n = pauli_state_qubits(state, name);
  return expval_pauli_sums(state, make_pauli_sums(n, letters, wires, coefficients, outputs, n_out, name));
}

Tensor expval_pauli_sums(const Tensor& state, const PauliSums& prepared) {
  const char* name = "expval_pauli_sums";
  if (!prepared.impl) throw ValueError(std::string(name) + ": the Pauli sums are empty (not prepared)");
  const PauliSums::Impl& ps = *prepared.impl;
  const int64_t n = pauli_state_qubits(state, name);
  if (n != ps.n_qubits)
    throw ValueError(std::string(name) + ": the Pauli sums were prepared for states of " + std::to_string(ps.n_qubits) +
                     " qubits, got a state of " + std::to_string(n) + " qubits");
  const std::vector<PauliWord>& words = ps.words;
  const std::vector<int64_t>& diag = ps.diag;
  const std::vector<int64_t>& other = ps.other;
  const DiagonalSigns& signs = ps.signs;
  const int64_t n_out = ps.n_out;
  Tensor src = contiguous(state);
  const int64_t rows = state->shape[0];
  Tensor out = zeros({rows, n_out}, to_real(src->dtype), src->device);
  if (!words.empty()) {
    // every word on every chunk of every row in one parallel region (the chunks of
    // pauli_expval_forward, each chunk through all the words while it stays in cache), the chunks'
    // overlaps added in chunk order. The diagonal words (Z and I letters only) of a chunk go
    // together through one pass that reads each amplitude once (diagonal_sums); every other word
    // takes a pass of its own, its value that of the word taken alone.
    const int64_t dim = words[0].dim, n_words = int64_t(words.size());
    const int64_t chunks = dim >= kPauliGrain ? std::min<int64_t>(64, dim / kPauliGrain) : 1;
    const int64_t per = dim / chunks;
    // the passes of a chunk: the other words one by one, then (when there are any) the diagonal ones
    const int64_t passes = int64_t(other.size()) + (diag.empty() ? 0 : 1);
    std::vector<std::complex<double>> parts(size_t(n_words * rows * chunks));
    dispatch_types<kComplex>(src->dtype, name, [&](auto tag) {
      using T = decltype(tag);
      using R = typename T::value_type;
      const T* s = src->ptr<T>();
      parallel_for(rows * chunks * passes, grain_for(per, kPauliCallGrain), [&](int64_t lo, int64_t hi) {
        std::vector<double> acc(diag.size()), sums(signs.high.size() << (signs.lo_bits + 1));
        for (int64_t i = lo; i < hi; ++i) {
          const int64_t t = i % passes, c = (i / passes) % chunks, r = i / (passes * chunks);
          const int64_t b = c * per, e = c == chunks - 1 ? dim : (c + 1) * per;
          if (t < int64_t(other.size())) {
            const int64_t k = other[size_t(t)];
            parts[size_t((k * rows + r) * chunks + c)] = pauli_overlap(s + r * dim, b, e, words[size_t(k)],
                                                                       ps.tabs[size_t(t)]);
            continue;
          }
          diagonal_sums(s + r * dim, b, e, signs, sums.data(), acc.data());
          for (size_t d = 0; d < diag.size(); ++d) parts[size_t((diag[d] * rows + r) * chunks + c)] = acc[d];
        }
      });
      R* o = out->ptr<R>();
      for (int64_t k = 0; k < n_words; ++k) {
        const PauliWord& w = words[size_t(k)];
        for (int64_t r = 0; r < rows; ++r) {
          const std::complex<double>* p = parts.data() + (k * rows + r) * chunks;
          std::complex<double> acc = p[0];
          if (chunks > 1) {
            acc = 0;
            for (int64_t c = 0; c < chunks; ++c) acc += p[c];
          }
          o[r * n_out + ps.outputs[size_t(k)]] += R((w.phase * acc).real() * ps.coefficients[size_t(k)]);
        }
      }
    });
  }
  if (should_record({state})) {
    Tensor xs = alias(src);
    const Shape shape = state->shape;
    // d/d conj(psi) = sum_k 2 c_k g[r, out_k] P_k psi: the weighted sum of the words with the
    // coefficients doubled, its diagonal words (<Z> on every wire, ...) in one pass of the state
    std::shared_ptr<const PauliSums::Impl> held = prepared.impl;
    record_fn(name, {state}, {out}, {xs}, [=](std::vector<Tensor>& grads) {
      if (held->words.empty()) return std::vector<Tensor>{zeros(shape, xs->dtype, xs->device)};
      return std::vector<Tensor>{
          pauli_weighted_sum(xs, held->letters, held->wires, held->twice, held->outputs, grads[0])};
    });
  }
  return out;
}

// Amplitudes [b, e) of a row of sum_k f[k] Z_k psi over diagonal words (Z and I letters only, sign
// masks masks[k]), written into the row `dst`: every amplitude scaled once by its diagonal weight
// sum_k f[k] (-1)^popcount(i & masks[k]), in double, in blocks of L = 2^lo_bits amplitudes (b and e
// multiples of L). The words without sign bits inside the block make one number per block (their
// signed weights added in word order); the others' weights are, per group of words with the same
// bits above the block, the numbers w_g[t] = sum_k f[k] low_k[t] (word order, made once per call in
// `wg`), added with the group's sign of the block in group order; the weights are kept per real
// component (2L to a block), as the amplitudes lie.
template <int L, class T>
inline __attribute__((always_inline)) void diagonal_weighted_block(const T* src, T* dst, const DiagonalSigns& ds,
                                                                   const double* f, double* wg, int64_t b, int64_t e) {
  using R = typename T::value_type;
  const int64_t* masks = ds.masks.data();
  const int64_t *outside = ds.outside.data(), *high = ds.high.data();
  const int64_t n_out = int64_t(ds.outside.size()), n_groups = int64_t(ds.high.size());
  std::fill(wg, wg + n_groups * 2 * L, 0.0);
  for (int64_t k : ds.inside) {
    double* w = wg + ds.group[size_t(k)] * 2 * L;
    const double* lk = ds.low.data() + k * 2 * L;
    for (int t = 0; t < 2 * L; ++t) w[t] += f[k] * lk[t];
  }
  alignas(32) double d[2 * L];
  const R* s = reinterpret_cast<const R*>(src);
  R* o = reinterpret_cast<R*>(dst);
  for (int64_t i = b; i < e; i += L) {
    double block = 0;
    for (int64_t t = 0; t < n_out; ++t) {
      const int64_t k = outside[t];
      block += f[k] * parity_sign(i & masks[k]);
    }
    for (int t = 0; t < 2 * L; ++t) d[t] = block;
    for (int64_t g = 0; g < n_groups; ++g) {
      const double* w = wg + g * 2 * L;
      const double sign = parity_sign(i & high[g]);
#pragma omp simd
      for (int t = 0; t < 2 * L; ++t) d[t] += sign * w[t];
    }
    const R* si = s + 2 * i;
    R* oi = o + 2 * i;
#pragma omp simd
    for (int t = 0; t < 2 * L; ++t) oi[t] = R(d[t] * double(si[t]));
  }
}
template <class T>
inline __attribute__((always_inline)) void diagonal_weighted_body(const T* src, T* dst, const DiagonalSigns& ds,
                                                                  const double* f, double* wg, int64_t b, int64_t e) {
  with_block_length(ds.lo_bits, [&](auto L) __attribute__((always_inline)) {
    diagonal_weighted_block<decltype(L)::value>(src, dst, ds, f, wg, b, e);
  });
}
TV_CLONED(void, diagonal_weighted_c64,
          (const c64* src, c64* dst, const DiagonalSigns& ds, const double* f, double* wg, int64_t b, int64_t e),
          { diagonal_weighted_body(src, dst, ds, f, wg, b, e); })
TV_CLONED(void, diagonal_weighted_c128,
          (const c128* src, c128* dst, const DiagonalSigns& ds, const double* f, double* wg, int64_t b, int64_t e),
          { diagonal_weighted_body(src, dst, ds, f, wg, b, e); })
// The diagonal words' part of a row's weighted sum (diagonal_weighted_block); f holds the row's
// weights of the words of `ds`.
template <class T>
void diagonal_weighted_part(const T* src, T* dst, const DiagonalSigns& ds, const double* f, int64_t b, int64_t e) {
  std::vector<double> wg(ds.high.size() << (ds.lo_bits + 1));
  if constexpr (std::is_same_v<T, c64>) diagonal_weighted_c64(src, dst, ds, f, wg.data(), b, e);
  else diagonal_weighted_c128(src, dst, ds, f, wg.data(), b, e);
}

namespace {

// 2 (c / 2) g P psi summed over the words of `state` (checked against it), every unit of a row
// through all the words while it stays in cache. The diagonal words (Z and I only) go first, all in
// one pass that scales each amplitude once by the sum of their weighted signs; the other words are
// then added one by one, in their order. The split of the words into diagonal and other ones, the
// other words' block tables and the diagonal words' signs, where given, are those this would make
// of the words (prepared sums keep them).
Tensor weighted_sum_of_words(const Tensor& state, const std::vector<PauliWord>& words,
                             const std::vector<double>& coefficients, const std::vector<int64_t>& outputs,
                             const Tensor& weights, const std::vector<int64_t>* given_diag,
                             const std::vector<int64_t>* given_other, const std::vector<PauliBlockTable>* tabs,
                             const DiagonalSigns* given_signs, const char* name) {
  const int64_t n_out = weights->shape[1];
  for (int64_t o : outputs)
    if (o < 0 || o >= n_out) throw ValueError(std::string(name) + ": output out of range");
  GradModeGuard off(false);
  Tensor src = contiguous(state);
  Tensor g = contiguous(cast(weights, DType::Float64));
  if (words.empty()) return zeros(state->shape, state->dtype, state->device);
  Tensor out = empty(state->shape, state->dtype, state->device);
  const int64_t dim = words[0].dim, n_words = int64_t(words.size());
  const int64_t unit = std::min<int64_t>(dim, kPauliUnit);
  const double* gp = g->ptr<double>();
  std::vector<int64_t> made_diag, made_other, masks;
  if (!given_diag) {
    for (int64_t k = 0; k < n_words; ++k) (words[size_t(k)].xmask == 0 ? made_diag : made_other).push_back(k);
  }
  const std::vector<int64_t>& diag = given_diag ? *given_diag : made_diag;
  const std::vector<int64_t>& other = given_other ? *given_other : made_other;
  std::optional<DiagonalSigns> made_signs;
  if (!given_signs) {
    for (int64_t k : diag) masks.push_back(words[size_t(k)].signmask);
    made_signs.emplace(std::move(masks), unit);
  }
  const DiagonalSigns& signs = given_signs ? *given_signs : *made_signs;
  auto weight = [&](int64_t k, int64_t r) {
    return 2.0 * (0.5 * coefficients[size_t(k)]) * gp[r * n_out + outputs[size_t(k)]];
  };
  const size_t n_diag = diag.size();
  std::vector<double> f(size_t(state->shape[0]) * n_diag);  // the diagonal words' weights of each row
  for (int64_t r = 0; r < state->shape[0]; ++r)
    for (size_t k = 0; k < n_diag; ++k) f[size_t(r) * n_diag + k] = weight(diag[k], r);
  pauli_words_into(
      src, words, other, out, name, [&](int64_t k, int64_t r) { return words[size_t(k)].phase * weight(k, r); },
      [&](const auto* s, auto* d, int64_t r, int64_t b, int64_t e) {
        if (diag.empty()) return false;
        diagonal_weighted_part(s, d, signs, f.data() + size_t(r) * n_diag, b, e);
        return true;
      },
      tabs);
  return out;
}

void check_weights(const Tensor& state, const Tensor& weights, const char* name) {
  check_defined(weights, name);
  check_defined(state, name);
  if (weights->dim() != 2 || state->dim() < 1 || weights->shape[0] != state->shape[0])
    throw ValueError(std::string(name) + ": the weights must have shape [batch, outputs]");
}

}  // namespace

Tensor pauli_weighted_sum(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                          const std::vector<std::vector<int64_t>>& wires, const std::vector<double>& coefficients,
                          const std::vector<int64_t>& outputs, const Tensor& weights) {
  const char* name = "pauli_weighted_sum";
  if (letters.size() != wires.size() || letters.size() != coefficients.size() || letters.size() != outputs.size())
    throw ValueError(std::string(name) + ": the letters, wires, coefficients and outputs of the words do not pair");
  check_weights(state, weights, name);
  const int64_t n_out = weights->shape[1];
  std::vector<PauliWord> words;
  for (size_t k = 0; k < letters.size(); ++k) {
    if (outputs[k] < 0 || outputs[k] >= n_out) throw ValueError(std::string(name) + ": output out of range");
    words.push_back(pauli_word(state, letters[k], wires[k], name));
  }
  return weighted_sum_of_words(state, words, coefficients, outputs, weights, nullptr, nullptr, nullptr, nullptr, name);
}

Tensor pauli_weighted_sum(const Tensor& state, const PauliSums& sums, const Tensor& weights) {
  const char* name = "pauli_weighted_sum";
  if (!sums.impl) throw ValueError(std::string(name) + ": the Pauli sums are empty (not prepared)");
  const PauliSums::Impl& ps = *sums.impl;
  check_defined(state, name);
  const int64_t n = pauli_state_qubits(state, name);
  if (n != ps.n_qubits)
    throw ValueError(std::string(name) + ": the Pauli sums were prepared for states of " + std::to_string(ps.n_qubits) +
                     " qubits, got a state of " + std::to_string(n) + " qubits");
  check_weights(state, weights, name);
  // the prepared words with their split, tables and signs, as the lists' road would make them again:
  // the signs of rows of dim amplitudes and of their units of min(dim, kPauliUnit) take one block
  // length (the smaller of 64 and dim)
  return weighted_sum_of_words(state, ps.words, ps.coefficients, ps.outputs, weights, &ps.diag, &ps.other, &ps.tabs,
                               &ps.signs, name);
}

Tensor copy_to_device_recorded(const Tensor& t, int64_t device) {
  Tensor out = copy_to_device(t, device);
  if (should_record({t})) {
    const int64_t src_dev = t->device;
    record_fn("copy_to_device", {t}, {out}, [src_dev](std::vector<Tensor>& grads) {
      return std::vector<Tensor>{src_dev == grads[0]->device ? grads[0] : copy_to_device(grads[0], src_dev)};
    });
  }
  return out;
}

}  // namespace tavlo
