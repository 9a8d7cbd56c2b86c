// Parametric gates applied from their forms (forms.cpp).
#pragma once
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
}  // namespace tavlo
