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
#include <vector>
#include "core/tensor.h"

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

}  // namespace tavlo
