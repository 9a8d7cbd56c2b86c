// The gates of one record-only run of the adjoint layer, kept in the form the replay and the sweep
// read (ops/quantum/adjoint.cpp): one entry appended per recorded gate, so neither the measurement's
// replay nor the backward rebuilds an op from its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "core/tensor.h"
#include "ops/quantum/quantum_ops.h"

namespace tavlo {

class AdjointTape {
 public:
  AdjointTape() = default;
  // A tape of the given entries filling `columns` Jacobian columns (a copy or an unpickled tape).
  AdjointTape(std::vector<AdjointOp> ops, int64_t columns) : ops_(std::move(ops)), columns_(columns) {}
  AdjointTape(const AdjointTape&) = default;
  AdjointTape(AdjointTape&&) = default;
  AdjointTape& operator=(const AdjointTape&) = default;
  AdjointTape& operator=(AdjointTape&&) = default;
  // The entry list, emptied, is kept for a later tape (see `append`).
  ~AdjointTape();
  // A one-target rotation ('x', 'y', 'z', 'p') by the angles [rows, 1] (float32 or float64, on the
  // CPU) on `wire`, kept by the values of the angles now (AdjointOp::rotation: its matrix and angle
  // derivative are built when the entry is read), the derivative filling Jacobian column `column`
  // (-1: the angle is not differentiated). Returns a copy of the angles (contiguous, detached), the
  // record's own copy, which the entry does not read.
  Tensor rotation(const Tensor& angles, char kind, int64_t wire, bool dagger, int64_t column);
  // A fixed gate as the gate road applies it: its matrix (or diagonal) on `wires` under `controls`,
  // its adjoint when `dagger`.
  void fixed(const Tensor& op, bool diag, std::vector<int64_t> wires, std::vector<int64_t> controls, bool dagger);
  // A generator rotation exp(-i t/2 G) by the angles [rows, 1] (as `rotation` takes them) on `wires`,
  // G given over the gate's own wires by the masks and phase AdjointOp describes; the derivative
  // fills `column` (-1: none); `rate` the multiple of the angle it turns by (AdjointOp::gen_rate).
  // Returns the record's copy of the angles.
  Tensor generator(const Tensor& angles, std::vector<int64_t> wires, int64_t flip, int64_t sign, int64_t fixed,
                   int64_t head, c128 phase, bool dagger, int64_t column, double rate = 1);
  // exp(-i t/2 P) for the Pauli word `word` (letters I, X, Y, Z, one per wire) on `wires`.
  Tensor pauli(const Tensor& angles, const std::string& word, std::vector<int64_t> wires, bool dagger, int64_t column);
  // exp(-i t/2 G) for G[b, a] = g_ba (G[a, b] its conjugate) on the basis states a and b of `wires`
  // (wires[0] their most significant bit), the identity on every other basis state.
  Tensor pair(const Tensor& angles, std::vector<int64_t> wires, int64_t a, int64_t b, c128 g_ba, bool dagger,
              int64_t column);
  // The rotation `kind` ('x', 'y', 'z') of `target` under the control `control`:
  // exp(-i t/2 |1><1| (x) P) for the Pauli P of the kind; 'p' the controlled phase shift
  // exp(i t |11><11|), exactly diag(1, 1, 1, e^(i t)).
  Tensor controlled_rotation(const Tensor& angles, char kind, int64_t control, int64_t target, bool dagger,
                             int64_t column);
  // U2 ('2', angles [rows, 2]) or U3 ('3', angles [rows, 3]) on `target`, its adjoint when `dagger`;
  // with first_column >= 0 its angles fill the columns first_column, first_column + 1, ...
  Tensor angle_gate(const Tensor& angles, char kind, int64_t target, bool dagger, int64_t first_column);
  const std::vector<AdjointOp>& ops() const { return ops_; }
  int64_t size() const { return int64_t(ops_.size()); }
  // the Jacobian columns the entries fill (each differentiated angle one)
  int64_t columns() const { return columns_; }

 private:
  // Appends an entry. A new tape's first entry takes the list of a tape that went, emptied but of the
  // size that tape reached, so that a run's tape does not grow (and move every entry) as it fills.
  void append(AdjointOp&& op);
  std::vector<AdjointOp> ops_;
  int64_t columns_ = 0;
};

// The gradient of one tensor an adjoint layer registered: the sum of its uses' columns
// [last - width + 1, last] of the per-sample gradients, over the batch too when `summed` (one row),
// shaped `shape` when it has as many elements, in `dtype`.
struct ColumnGrad {
  std::vector<std::pair<int64_t, int64_t>> uses;  // (last column, width), in registration order
  bool summed = false;
  Shape shape;
  DType dtype = DType::Float64;
};
// The gradients of `entries` from the per-sample gradients [B, T] or [B, 1, T] (real): each column
// summed over the batch in row order, in double, then cast. nullopt (nothing computed) when an entry
// is not of this form: a use outside the T columns, uses of different widths, a dtype that is not
// float32 or float64.
std::optional<std::vector<Tensor>> adjoint_column_grads(const Tensor& per_sample,
                                                        const std::vector<ColumnGrad>& entries);
// Whether every entry is of that form for per-sample gradients of `cols` columns.
bool column_grads_fit(const std::vector<ColumnGrad>& entries, int64_t cols);

// The vector-Jacobian product of an adjoint layer in one call: the bra sum_o weights[:, o] O_o psi of
// the Pauli words (`pauli_weighted_sum`), the sweep of `ops` from the state (`adjoint_jacobian`, the
// state itself left as it is) into the per-sample gradients [B, 1, n_cols], and, with `entries`,
// the gradients of the registered tensors from them (`adjoint_column_grads`, nullopt when an entry
// is not of its form). Defined in adjoint.cpp.
struct AdjointVjp {
  Tensor per_sample;
  std::optional<std::vector<Tensor>> grads;
};
AdjointVjp adjoint_vjp(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                       const std::vector<std::vector<int64_t>>& wires, const std::vector<double>& coefficients,
                       const std::vector<int64_t>& outputs, const Tensor& weights, const std::vector<AdjointOp>& ops,
                       int64_t n_cols, const std::vector<ColumnGrad>* entries);
// The same of prepared Pauli sums (`pauli_sums`), the words and coefficients theirs.
AdjointVjp adjoint_vjp(const Tensor& state, const PauliSums& sums, const Tensor& weights,
                       const std::vector<AdjointOp>& ops, int64_t n_cols, const std::vector<ColumnGrad>* entries);

}  // namespace tavlo
