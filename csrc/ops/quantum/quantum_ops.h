// Gate application on batched state vectors, in one pass over the state and without permuting it.
//
// state: complex64/complex128, shape [B] + [2]*n (axis 1 is wire 0, the most significant bit of the
// flat amplitude index). matrix: [2^k, 2^k] shared by every row, or [B, 2^k, 2^k] one per row
// (a leading 1 is shared too); wires[0] is the most significant bit of the matrix row/column index.
// diag: [2^k] or [B, 2^k], the diagonal of a diagonal gate in the same bit order. The gate acts on
// the basis states whose control wires are all 1 and is the identity elsewhere; dagger applies the
// conjugate transpose (the conjugate for a diagonal).
//
// The out-of-place forms return a new contiguous state and record their backward (w.r.t. the state
// and the matrix/diagonal); the in-place forms write the state and record nothing.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "autograd/node.h"
#include "core/tensor.h"
#include "ops/quantum/forms.h"

namespace tavlo {

Tensor qapply(const Tensor& state, const Tensor& matrix, const std::vector<int64_t>& wires,
              const std::vector<int64_t>& controls, bool dagger);
Tensor qapply_diag(const Tensor& state, const Tensor& diag, const std::vector<int64_t>& wires,
                   const std::vector<int64_t>& controls, bool dagger);
// In place; return the state itself.
Tensor qapply_inplace(const Tensor& state, const Tensor& matrix, const std::vector<int64_t>& wires,
                      const std::vector<int64_t>& controls, bool dagger);
Tensor qapply_diag_inplace(const Tensor& state, const Tensor& diag, const std::vector<int64_t>& wires,
                           const std::vector<int64_t>& controls, bool dagger);
// The in-place form (the diagonal one when diag) on each of `states`, states of one shape: small
// states share one parallel region over all their rows.
void qapply_inplace_many(const std::vector<Tensor>& states, const Tensor& op, const std::vector<int64_t>& wires,
                         const std::vector<int64_t>& controls, bool dagger, bool diag);

// sum of grad x^H over the gate's groups (element products for a diagonal), shaped like `op`
// (per row for a per-row operator): the operator gradient of y = op(x) without recording.
Tensor qapply_operator_grad(const Tensor& grad, const Tensor& x, const Tensor& op, const std::vector<int64_t>& wires,
                            const std::vector<int64_t>& controls, bool diag);

// The backward of y = op(x) (not daggered) without recording: returns op^H grad and sets op_grad to
// what qapply_operator_grad gives; one pass over grad and x for a one-wire gate.
Tensor qapply_backward(const Tensor& grad, const Tensor& x, const Tensor& op, const std::vector<int64_t>& wires,
                       const std::vector<int64_t>& controls, bool diag, Tensor& op_grad);

// The checks of a state argument of the state kernels, refused in `name`'s words: a defined complex
// tensor of at least two axes; check_qubit_state also wants every axis after the first of size 2 and
// gives the row count and the wire count.
void check_state(const Tensor& state, const char* name);
void check_qubit_state(const Tensor& state, const char* name, int64_t& rows, int64_t& n);
// A gate applied in place records nothing: while recording, RuntimeError for a state that requires
// grad, or a view (taken under no_grad) of a tensor that does, whose history the write would bypass.
void refuse_recorded_in_place(const Tensor& state, const char* name);

// Rotation, CNOT and Pauli-expectation kernels (kernels.cpp).
// kind: 'x', 'y', 'z', or 'p' (the phase gate diag(1, e^i theta)). angles: a real tensor of one
// angle per gate, or of one angle per gate and batch row ([gates] or [gates, B] flattened as
// gate-major). Gate i rotates targets[i], controlled by controls_per_gate[i]; the gates apply in
// list order; `dagger` applies each gate's adjoint (the negated angle). `inplace` writes the state
// itself and returns it when nothing is to be recorded (otherwise a new state, as without it).
Tensor rotations_forward(const Tensor& state, const Tensor& angles, char kind, const std::vector<int64_t>& targets,
                         const std::vector<std::vector<int64_t>>& controls_per_gate, const char* name,
                         bool dagger = false, bool inplace = false);
// The matrices of the rotation `kind` ('x', 'y', 'z', 'p' as above) for angles [rows, 1] (float32
// gives complex64, float64 complex128): [rows, 2, 2], or with one control [rows, 4, 4] (the identity
// on control |0>). Differentiable in the angles.
Tensor rotation_matrix(const Tensor& angles, char kind, int64_t n_controls);
// A one-target rotation ('x', 'y', 'z', 'p') as the adjoint sweep reads it: its matrix U and its angle
// derivative dU/dtheta, full 2x2 blocks in the complex dtype paired with the angles (float32 or
// float64, one per row), [2, 2] each for one angle and [rows, 2, 2] for several. Daggered, the gate
// is U(-theta) and its derivative -U'(-theta). Nothing is recorded.
std::pair<Tensor, Tensor> rotation_sweep_operator(const Tensor& angles, char kind, bool dagger);
// The checks of its angles (n of dtype `real`) and kind, refused in `name`'s words.
void check_sweep_angles(DType real, char kind, int64_t n, const char* name);
// The same for angles given by their values (as read from a tensor of dtype `real`, float32 or
// float64, not negated for a dagger).
std::pair<Tensor, Tensor> rotation_sweep_tensors(const std::vector<double>& angles, DType real, char kind, bool dagger);
// The entries of those U and dU/dtheta as 2x2 blocks in complex128 (one block per angle): the
// values of the tensors, built in their dtype and widened, without making them; d left empty when
// not `deriv` (a caller that applies U only).
void rotation_sweep_blocks(const std::vector<double>& angles, DType real, char kind, bool dagger, std::vector<c128>& u,
                           std::vector<c128>& d, bool deriv = true);
Tensor cnots_forward(const Tensor& state, const std::vector<int64_t>& targets,
                     const std::vector<std::vector<int64_t>>& controls_per_gate, const char* name);
Tensor gate1q_forward(const Tensor& state, const Tensor& gate, int64_t target, const std::vector<int64_t>& controls);
// `batch` rows of the all-zero basis state of `num_wires` qubits, [batch] + [2] * num_wires, of
// the complex type dt.
Tensor zero_states(int64_t batch, int64_t num_wires, DType dt);
// coefficient * <psi| P |psi> per row of a [B, 2^n] (or [B] + [2]*n) state: [B, 1] real.
Tensor expval_pauli(const Tensor& state, const std::vector<std::string>& letters, const std::vector<int64_t>& wires,
                    double coefficient);
// Sums of Pauli words per row: output column outputs[k] gets coefficients[k] * <psi| P_k |psi> of
// word k (letters[k] on wires[k]), for a [B, 2^n] (or [B] + [2]*n) state: [B, n_out] real.
Tensor expval_pauli_sums(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                         const std::vector<std::vector<int64_t>>& wires, const std::vector<double>& coefficients,
                         const std::vector<int64_t>& outputs, int64_t n_out);
// Pauli sums prepared once for many measurements: the words of expval_pauli_sums checked against
// states of n_qubits qubits and turned into the kernel's tables. A handle: copies share the tables.
class PauliSums {
 public:
  struct Impl;
  std::shared_ptr<const Impl> impl;
  int64_t n_qubits() const;
  int64_t n_out() const;
  int64_t size() const;  // the number of words
};
PauliSums pauli_sums(int64_t n_qubits, std::vector<std::vector<std::string>> letters,
                     std::vector<std::vector<int64_t>> wires, std::vector<double> coefficients,
                     std::vector<int64_t> outputs, int64_t n_out);
// expval_pauli_sums of prepared sums, for a state of their qubit count (the same values, bits and
// recorded backward as the words given one by one).
Tensor expval_pauli_sums(const Tensor& state, const PauliSums& sums);
// sum_k weights[:, outputs[k]] * coefficients[k] * P_k psi, state-shaped (weights [B, n_out]), not
// recorded: the bras of a vector-Jacobian product.
Tensor pauli_weighted_sum(const Tensor& state, const std::vector<std::vector<std::string>>& letters,
                          const std::vector<std::vector<int64_t>>& wires, const std::vector<double>& coefficients,
                          const std::vector<int64_t>& outputs, const Tensor& weights);
// pauli_weighted_sum of prepared sums (their words and coefficients as given), for a state of their
// qubit count: the same values and bits as the words given one by one.
Tensor pauli_weighted_sum(const Tensor& state, const PauliSums& sums, const Tensor& weights);
// A copy on `device`, whose gradient flows back to the source's device.
Tensor copy_to_device_recorded(const Tensor& t, int64_t device);

// One recorded op of the adjoint sweep: the matrix (or diagonal) it applied on `wires` under
// `controls`, daggered or not; `deriv` (when defined) the derivative of the applied gate with respect
// to one of its parameters, a [2^k, 2^k] or [B, 2^k, 2^k] matrix, added into Jacobian column
// `columns[i]` (a gate of several parameters carries one derivative per differentiated parameter;
// several ops may name one column, as a parameter used twice).
struct AdjointOp {
  Tensor matrix;
  bool diag = false;
  std::vector<int64_t> wires, controls;
  bool dagger = false;
  std::vector<Tensor> derivs;
  std::vector<int64_t> columns;
  // A one-target rotation kept by its angles alone (an adjoint tape's entry): `rotation` its kind
  // ('x', 'y', 'z', 'p'; 0 for an op given by its matrices), `angles` the values of the angles [rows,
  // 1] it was recorded with (of dtype `angle_dtype`, float32 or float64), `rotation_dagger` whether
  // it is the rotation by their negation. `matrix` and `derivs` stay empty (`columns` holds the one
  // column its derivative fills, if any): the row sweep builds its 2x2 blocks from the angles, any
  // other reader takes `with_matrices`.
  char rotation = 0;
  bool rotation_dagger = false;
  DType angle_dtype = DType::Float64;
  std::vector<double> angles;
  // A gate kept by its angles in a form of its own (an adjoint tape's entry; `rotation` stays 0):
  // 'g' a generator rotation exp(-i t/2 G), 'u' a one-target gate of several angles (`angle_kind`
  // '2' U2, '3' U3, `angles` [rows, 2 or 3] row by row, `wires` its target). G is given over the
  // gate's own wires (bit k-1-q of a local index for wires[q] of k): the heads are the indices whose
  // bits under `gen_fixed` equal `gen_head`, each paired with its index xor `gen_flip` (itself when
  // 0), G[partner, head] = gen_phase (-1)^popcount(head & gen_sign) and G[head, partner] its
  // conjugate; indices of no pair are left alone. `columns` holds one column per differentiated
  // angle (none when the angles are not differentiated), `rotation_dagger` whether the angles are
  // negated (U2, U3: the adjoint applied). A generator rotation turns by `gen_rate` times its angle,
  // exp(-i rate t/2 G), its derivative `gen_rate` times that of the turn (2: a phase e^(i t) on the
  // heads, from G = -1 there, exact where a turn by t/2 would need the angle halved and doubled).
  char form = 0;
  char angle_kind = 0;
  int64_t gen_flip = 0, gen_sign = 0, gen_fixed = 0, gen_head = 0;
  c128 gen_phase{1, 0};
  double gen_rate = 1;
  // the angles per row of the entry (1 for a rotation or a generator rotation)
  int64_t angles_per_row() const { return form == 'u' ? (angle_kind == '2' ? 2 : 3) : 1; }
};
// The 2x2 blocks of an entry of form 'u', row by row: the op as applied, then its derivative by each
// angle (4 * (1 + angles_per_row()) entries a row).
void angle_entry_blocks(const AdjointOp& op, std::vector<c128>& out);
// `ops` with every op kept by its angles alone given its matrix and derivative
// (rotation_sweep_tensors; the full matrices of an entry of a form of its own): `ops` itself when
// there is none, else a copy built into `built`.
const std::vector<AdjointOp>& with_matrices(const std::vector<AdjointOp>& ops, std::vector<AdjointOp>& built);
// The adjoint Jacobian [B, terms, n_cols] (real, the state's precision): element [b, j, c] is
// 2 Re <bra_j| dU ket> for the op of column c, with the ket and the bras swept back from the final
// state. The bras ([B] + [2]*n each, c_j P_j psi) are read, never written: the sweep works on copies,
// unless `in_place`, when the state and the bras (contiguous, not overlapping) are swept themselves
// and end as the ket and bras before the first op (a sweep in pieces continues from them).
Tensor adjoint_jacobian(const Tensor& state, const std::vector<Tensor>& bras, const std::vector<AdjointOp>& ops,
                        int64_t n_cols, bool in_place = false);
// The ops applied in order to `state` in place (each op's matrix, its adjoint when `dagger`): the
// forward replay of a recorded circuit, row by row while a row stays in cache when every op is a
// one-target gate.
void adjoint_replay_(const Tensor& state, const std::vector<AdjointOp>& ops);

}  // namespace tavlo

namespace tavlo {

// The one-target kernel of the gate-application road on one row of 2^n amplitudes: pairs pb..pe-1
// of target bit q (pair p: amplitudes i0 and i0 + 2^q), dst = gate(src), src == dst allowed; m is
// a 2x2 matrix, or the diagonal's two entries when diag.
void row_pairs_apply(int q, const c64* src, c64* dst, const c64* m, int64_t pb, int64_t pe, bool diag);
void row_pairs_apply(int q, const c128* src, c128* dst, const c128* m, int64_t pb, int64_t pe, bool diag);

// A run of gates (rotations and fixed 2x2 gates, each under any controls; the gates applied from their
// forms: generator rotations, one-target gates of several angles; fixed gates that mix two basis
// states of their wires, as SWAP) applied as one op: row by row, every gate on a row while the row stays in cache, recorded as one node whose
// backward sweeps the gates in reverse over the output and the gradient together, recovering each
// gate's input from its output (the gates are unitary), so no state between gates is kept.
//
// The gates wait until `run`, and the result is what applying each gate when it was appended gives:
// everything a gate applied at once reads or records is taken at the append (or, for the state, when
// the segment is made): the angles' values, the autograd edges to the state and to each angle (the
// grad_fn or leaf accumulator they have then), and so whether the result requires grad. Later
// in-place writes, new histories or requires_grad switches of those tensors change nothing. The
// node keeps the state as the first gate applied at once would (its version checked before
// backward, the error naming that gate's node); when the output was written after the run, the
// backward makes its values again from that state.
class GateSegment {
 public:
  struct Gate {
    // 'x', 'y', 'z', 'p' rotations; 'm' a fixed matrix; 'd' a fixed diagonal; 'g' a generator
    // rotation (`form`); 'a' a one-target gate of several angles (`akind`); 's' the fixed 2x2 `m` on
    // the pairs of the two-level `form`
    char kind;
    int q;  // the target's bit in the amplitude index (wire 0 the most significant)
    int64_t cmask;  // the control bits
    c128 m[4];  // a fixed gate as applied (the adjoint when daggered)
    int64_t angle = -1;  // a rotation's angles (one, or one per row) in `angles`, as applied
    bool per_row = false;
    double sign = 1;  // -1 when daggered: the given angle was negated
    int param = -1;  // the input its angle gradient goes to (-1: none)
    GenForm form;
    char akind = 0;  // 'a': '2', '3' or 'r' (angle_gate's kinds); its angles kept as given
    int nang = 1;  // angles per row
    bool dagger = false;  // 'a': the conjugate transpose applied
  };
  // The gates that will wait on `state` ([rows] + [2] * wires, complex): its autograd edge is taken
  // now. With `copy` its values are copied now too, for a state that others hold and may write
  // before the run; without, the caller vouches that nothing writes it until the run.
  GateSegment(const Tensor& state, bool copy);
  // Appends a rotation by `angles` (one angle, or one per row): their values and, while recording,
  // their autograd edge are taken now. Gates that record nothing may wait too: a segment records
  // its result only when the state or an angle of one of its gates did.
  void add_rotation(const Tensor& angles, char kind, int64_t target, const std::vector<int64_t>& controls, bool dagger);
  // Appends a fixed gate: a [2, 2] matrix or the [2] diagonal of one.
  void add_fixed(const Tensor& op, bool diag, int64_t target, const std::vector<int64_t>& controls, bool dagger);
  // The gates of forms.h, as pauli_rotation, pair_rotation and angle_gate apply them.
  void add_pauli(const Tensor& angles, const std::string& word, const std::vector<int64_t>& wires, bool dagger);
  void add_pair(const Tensor& angles, const std::vector<int64_t>& wires, int64_t a, int64_t b, c128 g_ba, bool dagger);
  void add_angles(const Tensor& angles, char kind, int64_t target, const std::vector<int64_t>& controls, bool dagger);
  // Appends a fixed gate `op` ([2^k, 2^k] on `wires`, under `controls`) that is the identity but on
  // two basis states of its wires (SWAP, iSWAP); any other matrix is refused.
  void add_fixed_pair(const Tensor& op, const std::vector<int64_t>& wires, const std::vector<int64_t>& controls,
                      bool dagger);
  // The gates applied to the state the segment was made for, as it was then (a new state), recorded
  // with the edges taken when the gates were appended, whatever the recording mode is now. A
  // segment made without `copy` that records nothing writes the state in place instead (the caller
  // vouched that nothing else reads it) and returns it; such a segment runs once.
  Tensor run() const;
  int64_t size() const { return int64_t(gates_.size()); }
  // The most wires whose rows the segment goes through whole; larger rows go in cache-sized tiles,
  // unless the segment holds a gate of forms.h on more than tile_form_wires() wires (which a tile
  // cannot hold whole).
  static int64_t whole_row_wires();
  static int64_t tile_form_wires();
  // Amplitudes times gates: the work of run(), in the units of core/parallel.h.
  int64_t work() const { return (input_ ? input_->numel() : 0) * size(); }
  // The gates the backward takes the state back through: all when the state records, else those from
  // the first with an angle that records (none when no angle does).
  int64_t crossed() const { return state_edge_.valid() ? size() : first_term_ < 0 ? 0 : size() - first_term_; }

 private:
  struct Param {
    Edge edge;  // the angle's edge when its gate was appended
    Shape shape;
    DType dtype;
  };
  Gate& append(int64_t target, const std::vector<int64_t>& controls, const char* name, const char* node);
  // Takes the values (`per` a row: one row, or one per state row) and the edge of a gate's angles.
  void take_angles(Gate& g, const Tensor& angles, int64_t per, double sign, const char* name);
  // A gate of a kind the tiles do not take, appended (`q` its form's lowest fixed bit).
  Gate& append_wide(const GenForm& f, const char* node);
  int64_t rows_, wires_;
  DType dt_;
  Tensor input_;  // the state as the first gate reads it: contiguous, in the geometry of then
  Tensor source_;  // what the forward reads: input_, or a copy of it taken then
  bool writable_ = false;  // made without `copy`: the forward may write input_ when nothing records
  mutable bool written_ = false;  // the state was written in place: the segment is spent
  uint32_t input_version_;  // input_'s version then
  Edge state_edge_;
  const char* first_node_ = nullptr;  // the node the first gate applied at once records
  int64_t first_term_ = -1;  // the first gate with an angle that records
  bool wide_ = false;  // a gate of forms.h or a fixed pair: whole rows keep the gates' order
  std::vector<Gate> gates_;
  std::vector<double> angles_;
  std::vector<Param> params_;
};

}  // namespace tavlo
