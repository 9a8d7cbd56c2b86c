// Parametric gates applied from their forms (forms.cpp).
#pragma once
#include <complex>
#include <cstdint>
#include <string>
#include <vector>
#include "core/dtype.h"
#include "core/tensor.h"

namespace tavlo {

// Gates applied from their forms (forms.cpp), each one op that records its own backward; `angles`
// holds one value per gate (shared by every row) or one per batch row, the applied angle negated
// when daggered; `inplace` writes the state itself and returns it when nothing is to be recorded.
// exp(-i t/2 P) for the Pauli word `word` (letters I, X, Y, Z) on `wires`, in one pass over the state.
Tensor pauli_rotation(const Tensor& state, const Tensor& angles, const std::string& word,
                      const std::vector<int64_t>& wires, bool dagger, bool inplace);
// exp(-i t/2 G) for G Hermitian with G[b, a] = g_ba on the basis states a and b of `wires` (wires[0]
// the most significant bit of a and b) and zero elsewhere: the identity on every other basis state.
Tensor pair_rotation(const Tensor& state, const Tensor& angles, const std::vector<int64_t>& wires, int64_t a, int64_t b,
                     c128 g_ba, bool dagger, bool inplace);
// A one-target gate of several angles on `target` under `controls`: kind '2' U2(phi, lambda), '3'
// U3(theta, phi, lambda), 'r' Rot(phi, theta, omega) = RZ(omega) RY(theta) RZ(phi); `angles` has
// that many values per gate, or per gate and batch row ([rows, k]).
Tensor angle_gate(const Tensor& state, const Tensor& angles, char kind, int64_t target,
                  const std::vector<int64_t>& controls, bool dagger, bool inplace);

// ---- the row kernels of those gates, for the ops above and the gate segment ----
// G of a generator rotation, on pairs of amplitudes (i, j = i ^ flip), i running over the heads: the
// indices whose bits under `fixed` equal `head` (the other bits free). Pauli word: every index is in
// a pair (fixed is flip's top bit, head 0), G[j, i] = phase (-1)^popcount(i & sign_mask) and G[i, j]
// its conjugate; a diagonal word (flip 0) has every index a head of its own, G[i, i] = (-1)^popcount(
// i & sign_mask). Two-level: fixed is the gate's wires, head the state a; G[j, i] = ga for the head i,
// G[i, j] = conj(ga), and the indices of no pair are left alone.
struct GenForm {
  bool pauli = true;
  int64_t flip = 0, sign_mask = 0, fixed = 0, head = 0;
  c128 phase{1, 0};  // a Pauli word's i^ny; a two-level form's ga
};
// The form of the Pauli word `word` on `wires` of a state of n wires, and of the rotation of the two
// basis states a and b of `wires` with G[b, a] = g_ba; both refuse a bad word, wire list or pair in
// `name`'s words.
GenForm pauli_form(const std::string& word, const std::vector<int64_t>& wires, int64_t n, const char* name);
GenForm pair_form(const std::vector<int64_t>& wires, int64_t a, int64_t b, c128 g_ba, int64_t n, const char* name);
// One row of 2^n = dim amplitudes through exp(-i t/2 G): dst = U(t) src (src == dst allowed).
void gen_row(const GenForm& f, double t, const c64* src, c64* dst, int64_t dim);
void gen_row(const GenForm& f, double t, const c128* src, c128* dst, int64_t dim);
// The backward of one row: gx = U(t)^H g when gx is given (gx == g allowed), and the return value
// Re sum conj(g) dU/dt x, summed in a fixed order.
double gen_row_backward(const GenForm& f, double t, const c64* x, const c64* g, c64* gx, int64_t dim);
double gen_row_backward(const GenForm& f, double t, const c128* x, const c128* g, c128* gx, int64_t dim);
// One row of a gate segment's backward: psi (the state after U(t)) and lam (the gradient there) taken
// back through U(t) in place, in one pass; returns Re sum conj(lam) dU/dt U^H psi, summed in a fixed
// order.
double gen_row_sweep(const GenForm& f, double t, c64* psi, c64* lam, int64_t dim);
double gen_row_sweep(const GenForm& f, double t, c128* psi, c128* lam, int64_t dim);
// A fixed 2x2 m (row-major) on the pairs (head i, i ^ flip) of a two-level form, in place: the
// identity on the indices of no pair; row2, when not null, goes through it in the same pass.
void pair_row(const GenForm& f, const c128* m, c64* row, c64* row2, int64_t dim);
void pair_row(const GenForm& f, const c128* m, c128* row, c128* row2, int64_t dim);
// The angle count of a one-target gate kind of several angles ('2', '3', 'r'), refused in `name`'s words.
int64_t angle_gate_params(char kind, const char* name);
// Its 2x2 matrix at angles v (conjugate-transposed when daggered) and its derivatives, one block of 4
// entries each (derivative j at d + 4 j).
void angle_gate_blocks(char kind, const double* v, bool dagger, c128* u, c128* d);
// One row of a gate segment's backward of such a gate without controls, in one pass (the adjoint
// sweep's pass of several angles, adjoint.cpp): psi (the state after the gate) and lam (the gradient
// there) taken back through uh = U^H in place, and out[j] = Re <lam| D_j U^H psi> for the nang
// derivative blocks D_j at d + 4 j, every angle's term from the same eight sums of the pairs.
void angle_gate_row_sweep(c64* psi, c64* lam, int64_t n_amps, int q, const c64* uh, const c128* d, int nang,
                          double* out);
void angle_gate_row_sweep(c128* psi, c128* lam, int64_t n_amps, int q, const c128* uh, const c128* d, int nang,
                          double* out);
// The same for U2 ('2') and U3 ('3') by the gate's factors, four sums of the pairs instead of eight
// (two for U2): the gate applied U3(a, b, c) (U3(t, p, l), or U3(-t, -l, -p) when `dagger`; U2 with
// a = pi/2), cs = u3_factor_angles of its angles given, the terms in the kind's own angles; false, with
// psi and lam untouched, for another kind, a U^H whose first entry is not real or a target bit inside
// a vector of lanes. With overlap_im (U3 only), also Im <lam|psi> before the pass there.
bool u3_row_sweep(c64* psi, c64* lam, int64_t n_amps, int q, const c64* uh, char kind, bool dagger, const double* cs,
                  double* out, double* overlap_im = nullptr);
bool u3_row_sweep(c128* psi, c128* lam, int64_t n_amps, int q, const c128* uh, char kind, bool dagger, const double* cs,
                  double* out, double* overlap_im = nullptr);
// What those terms read of the gate's angles v (U3: t, p, l; U2: p, l), the U3(a, b, c) it applies
// (its adjoint when `dagger`): cs = (cos a, sin a, cos b, sin b); zeros for U2, whose terms read none.
void u3_factor_angles(char kind, bool dagger, const double* v, double* cs);
}  // namespace tavlo
