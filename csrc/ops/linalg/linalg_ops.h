// Linear algebra of the core: matrix products through BLAS, triangles and diagonals, Kronecker
// product, einsum, Hermitian eigen-decomposition, linear solve, QR and singular value decomposition
// through LAPACK.
#pragma once
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include "core/tensor.h"

namespace tavlo {

// Conjugate-transposed view of the last two dims (lazy conj, not recorded); GEMM reads it as is.
Tensor lazy_adjoint(const Tensor& t);
Tensor mm(const Tensor& a, const Tensor& b);       // [m, k] @ [k, n]
Tensor bmm(const Tensor& a, const Tensor& b);      // [B, m, k] @ [B, k, n]
Tensor matmul(const Tensor& a, const Tensor& b);   // 1-D and N-D operands, batch dims broadcast
Tensor kron(const Tensor& a, const Tensor& b);
Tensor triu(const Tensor& t, int64_t k);
Tensor tril(const Tensor& t, int64_t k);
Tensor diagonal(const Tensor& t, int64_t offset, int64_t dim1, int64_t dim2);  // diagonal as the last dim
Tensor diag(const Tensor& t, int64_t k);
Tensor trace(const Tensor& t, int64_t k);
Tensor einsum(const std::string& equation, const std::vector<Tensor>& operands, const std::vector<int64_t>& path);
std::pair<Tensor, Tensor> eigh(const Tensor& t);   // (eigenvectors as columns, ascending eigenvalues)
Tensor eigvalsh(const Tensor& t);
// Not recorded. x with a x = b (a [n, n], b [n] or [n, k] of a's dtype); undefined when a is singular.
Tensor solve(const Tensor& a, const Tensor& b);
// Not recorded. The reduced factors (q [m, k] with orthonormal columns, r [k, n] upper triangular),
// k = min(m, n), of a [m, n] matrix.
std::pair<Tensor, Tensor> qr(const Tensor& t);
// Not recorded. The reduced factors (u [m, k], s [k] descending and real, vh [k, n]), k = min(m, n), of a
// [m, n] matrix: a = u diag(s) vh.
std::tuple<Tensor, Tensor, Tensor> svd(const Tensor& t);

}  // namespace tavlo
