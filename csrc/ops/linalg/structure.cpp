// Triangles, diagonals and trace, with gradients.
#include <cstring>
#include <numeric>
#include "ops/elementwise/fn_node.h"
#include "ops/linalg/linalg_ops.h"
#include "ops/ops.h"

namespace tavlo {

namespace {

// Works on a full copy and zeroes the part of each row outside the triangle, so the input is never
// written. Keeping or zeroing an entry is a mask that does not depend on the values, so the
// backward applies the same triangle to the gradient.
Tensor triangle(const Tensor& t, int64_t k, bool upper) {
  const char* nm = upper ? "triu" : "tril";
  check_defined(t, nm);
  if (t->dim() < 2)
    throw ValueError(std::string(nm) + ": expected a matrix or a batch of matrices, got shape " + shape_str(t->shape));
  Tensor out = clone(t);
  const int64_t nd = t->dim(), rows = t->shape[nd - 2], cols = t->shape[nd - 1];
  // The clamp also keeps i + k + 1 below from overflowing for a huge k.
  k = std::max(-rows - 1, std::min(k, cols + 1));  // beyond these every offset acts the same
  // Empty matrices get a count of 0, which avoids dividing by zero.
  const int64_t nmat = rows * cols == 0 ? 0 : out->numel() / (rows * cols);
  const size_t isz = itemsize(out->dtype);
  char* base = out->raw_ptr();
  for (int64_t b = 0; b < nmat; ++b)
    for (int64_t i = 0; i < rows; ++i) {
      char* row = base + size_t((b * rows + i) * cols) * isz;
      // triu keeps j >= i + k, tril keeps j <= i + k
      int64_t lo = upper ? 0 : std::max<int64_t>(0, std::min(cols, i + k + 1));
      // For 4 columns and row i = 1, triu with k = 1 zeroes columns [0, 2) and tril with k = 0
      // zeroes [2, 4).
      int64_t hi = upper ? std::max<int64_t>(0, std::min(cols, i + k)) : cols;
      if (hi > lo) std::memset(row + size_t(lo) * isz, 0, size_t(hi - lo) * isz);
    }
  record_fn(nm, {t}, {out},
            [k, upper](std::vector<Tensor>& grads) -> std::vector<Tensor> { return {triangle(grads[0], k, upper)}; });
  return out;
}

// A view of diagonal `offset` over dims d1, d2 (both wrapped), appended as the last dim.
Tensor diagonal_view(const Tensor& t, int64_t offset, int64_t d1, int64_t d2) {
  Shape sh, st;
  for (int64_t d = 0; d < t->dim(); ++d)
    if (d != d1 && d != d2) {
      sh.push_back(t->shape[d]);
      st.push_back(t->strides[d]);
    }
  const int64_t s1 = t->shape[d1], s2 = t->shape[d2];
  // On a 3 x 4 matrix, offset 1 gives min(3, 3) = 3 elements and offset -1 gives min(2, 4) = 2. An
  // offset past the edge goes negative here and becomes an empty diagonal.
  int64_t len = offset >= 0 ? std::min(s1, s2 - offset) : std::min(s1 + offset, s2);
  len = std::max<int64_t>(len, 0);
  int64_t start = t->offset;
  // An empty diagonal keeps the tensor's own start, so a far offset cannot move it outside the
  // storage.
  if (len > 0) start += offset >= 0 ? offset * t->strides[d2] : -offset * t->strides[d1];
  sh.push_back(len);
  // One step along the diagonal advances both dims at once, hence the sum of their strides.
  st.push_back(t->strides[d1] + t->strides[d2]);
  return make_view(t, sh, st, start);
}

}  // namespace

Tensor triu(const Tensor& t, int64_t k) { return triangle(t, k, true); }
Tensor tril(const Tensor& t, int64_t k) { return triangle(t, k, false); }

Tensor diagonal(const Tensor& t, int64_t offset, int64_t dim1, int64_t dim2) {
  check_defined(t, "diagonal");
  if (t->dim() < 2)
    throw ValueError("diagonal: expected a tensor of at least 2 dimensions, got shape " + shape_str(t->shape));
  int64_t d1 = wrap_dim(dim1, t->dim()), d2 = wrap_dim(dim2, t->dim());
  if (d1 == d2) throw ValueError("diagonal: dim1 and dim2 cannot be the same dimension (" + std::to_string(d1) + ")");
  Tensor out = clone(diagonal_view(t, offset, d1, d2));
  Shape in_shape = t->shape;
  DType dt = t->dtype;
  record_fn("diagonal", {t}, {out}, [in_shape, dt, offset, d1, d2](std::vector<Tensor>& grads) -> std::vector<Tensor> {
    // The gradient is zero off the diagonal. Writing through the view of gi puts each incoming
    // value back at the position it was read from.
    Tensor gi = zeros(in_shape, grads[0]->dtype, grads[0]->device);
    copy_(diagonal_view(gi, offset, d1, d2), grads[0]);
    (void)dt;
    return {gi};
  });
  return out;
}

Tensor diag(const Tensor& t, int64_t k) {
  check_defined(t, "diag");
  if (t->dim() == 2) return diagonal(t, k, 0, 1);
  if (t->dim() != 1) throw ValueError("diag: expected a 1-D or 2-D tensor, got shape " + shape_str(t->shape));
  // Checked before k is negated and added to the length below, where an extreme offset would
  // overflow.
  if (k > (int64_t(1) << 31) || k < -(int64_t(1) << 31))
    throw ValueError("diag: the offset " + std::to_string(k) + " is too large");
  // Three elements with k = -2 need a 5 x 5 matrix, whose diagonal -2 has min(5 - 2, 5) = 3
  // places.
  const int64_t n = t->shape[0] + (k >= 0 ? k : -k);
  Tensor out = zeros({n, n}, t->dtype, t->device);
  copy_(diagonal_view(out, k, 0, 1), t);
  record_fn("diag", {t}, {out}, [k](std::vector<Tensor>& grads) -> std::vector<Tensor> {
    return {clone(diagonal_view(grads[0], k, 0, 1))};
  });
  return out;
}

Tensor trace(const Tensor& t, int64_t k) {
  check_defined(t, "trace");
  if (t->dim() != 2) throw ValueError("trace: expected a 2-D tensor, got shape " + shape_str(t->shape));
  // No backward is recorded here: the gradient flows through the ones of the sum and of diagonal.
  return sum_all(diagonal(t, k, 0, 1));
}

}  // namespace tavlo
