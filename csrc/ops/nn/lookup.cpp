// Table lookup, pixel shuffles and resampling, composed of the recorded shape and index ops.
#include <cmath>
#include "ops/core/tensor_core.h"
#include "ops/nn/nn_common.h"
#include "ops/shape/shape.h"

namespace tavlo {
namespace nn {

using namespace detail;

// Picks one row of the table per index with a flat index_select, then restores the index shape
// with embedding_dim as a new last dim. Indices of shape [2, 3] and a table of width 4 give rows
// [6, 4], returned as [2, 3, 4].
Tensor embedding(const Tensor& indices, const Tensor& weight, int64_t num_embeddings, int64_t embedding_dim) {
  check_defined(indices, "embedding");
  check_defined(weight, "embedding");
  check_same_device({indices, weight}, "embedding");
  // The range test on the indices uses num_embeddings, so it only bounds the real table once this
  // check has tied the two together.
  if (!(weight->dim() == 2 && weight->shape[0] == num_embeddings && weight->shape[1] == embedding_dim))
    throw ValueError("embedding: the table of shape " + shape_str(weight->shape) + " is not [" +
                     std::to_string(num_embeddings) + ", " + std::to_string(embedding_dim) + "]");
  if (!is_integral(indices->dtype, false))
    throw TypeError(std::string("embedding: the indices must be an integer tensor, got ") + dtype_name(indices->dtype));
  // The check loop walks a raw pointer over numel entries, which needs them densely packed and of
  // one integer type.
  Tensor idx = contiguous(cast(indices, DType::Int64));
  const int64_t* p = idx->ptr<int64_t>();
  // Negative indices are rejected, not counted from the end. With no indices the loop does nothing
  // and the result has no rows.
  for (int64_t i = 0; i < idx->numel(); ++i)
    if (p[i] < 0 || p[i] >= num_embeddings)
      throw IndexError("embedding: index " + std::to_string(p[i]) + " is out of range for a table of " +
                       std::to_string(num_embeddings) + " rows");
  Tensor rows = index_select(weight, 0, reshape_view(idx, {idx->numel()}));
  Shape out = indices->shape;
  out.push_back(embedding_dim);
  return reshape_view(rows, out);
}

namespace {
void check_4d(const Tensor& x, const char* op) {
  check_defined(x, op);
  if (x->dim() != 4)
    throw ValueError(std::string(op) + ": expected a 4-D input [N, C, H, W], got shape " + shape_str(x->shape));
}
}  // namespace

// Moves channels into space, [N, C, H, W] to [N, C / r^2, H r, W r]. Within a group of r^2
// channels, number i r + j supplies pixel (h r + i, w r + j); with r = 2, channel 1 fills the even
// rows and odd columns.
Tensor pixel_shuffle(const Tensor& x, int64_t r) {
  check_4d(x, "pixel_shuffle");
  if (r <= 0) throw ValueError("pixel_shuffle: the upscale factor must be positive, got " + std::to_string(r));
  const int64_t N = x->shape[0], C = x->shape[1], H = x->shape[2], W = x->shape[3];
  // r * r beyond the int64 range (r from 2^32 on) wrapped, to 0 at r = 2^32: a division by zero
  int64_t rr = 0, oh = 0, ow = 0;
  const bool wraps = __builtin_mul_overflow(r, r, &rr);
  // When r * r wraps, rr is not used as a divisor: no non-zero C that fits int64 is a multiple of
  // the true square. C = 0 passes here and is refused by the next check.
  if (wraps ? C != 0 : C % rr != 0)
    throw ValueError("pixel_shuffle: " + std::to_string(C) +
                     " channels are not divisible by the square of the upscale factor " + std::to_string(r));
  if (wraps || __builtin_mul_overflow(H, r, &oh) || __builtin_mul_overflow(W, r, &ow))
    throw ValueError("pixel_shuffle: the upscale factor " + std::to_string(r) + " makes a shape too large for " +
                     shape_str(x->shape));
  const int64_t oc = C / rr;
  Tensor t = reshape_view(x, {N, oc, r, r, H, W});
  // The order becomes [N, oc, H, r, W, r], so each r sits beside the axis it enlarges. The data
  // must be laid out in that order before the reshape can merge the pairs.
  t = contiguous_ad(permute(t, {0, 1, 4, 2, 5, 3}));
  return reshape_view(t, {N, oc, oh, ow});
}

// Inverse of pixel_shuffle: pixel (h, w) of channel c moves to channel c r^2 + (h % r) r + w % r
// at (h / r, w / r). With r = 2, pixel (3, 2) of channel 0 lands in channel 2 at (1, 1).
Tensor pixel_unshuffle(const Tensor& x, int64_t r) {
  check_4d(x, "pixel_unshuffle");
  if (r <= 0) throw ValueError("pixel_unshuffle: the downscale factor must be positive, got " + std::to_string(r));
  const int64_t N = x->shape[0], C = x->shape[1], H = x->shape[2], W = x->shape[3];
  if (H % r || W % r)
    throw ValueError("pixel_unshuffle: height " + std::to_string(H) + " and width " + std::to_string(W) +
                     " must be divisible by the downscale factor " + std::to_string(r));
  // C r^2 can leave the int64 range only for an empty image (H = W = 0) of a huge factor
  int64_t oc = 0;
  if (__builtin_mul_overflow(r, r, &oc) || __builtin_mul_overflow(C, oc, &oc))
    throw ValueError("pixel_unshuffle: the downscale factor " + std::to_string(r) + " makes a shape too large for " +
                     shape_str(x->shape));
  Tensor t = reshape_view(x, {N, C, H / r, r, W / r, r});
  // Both r axes move next to C, row offset before column offset, matching the order in which
  // pixel_shuffle splits them.
  t = contiguous_ad(permute(t, {0, 1, 3, 5, 2, 4}));
  return reshape_view(t, {N, oc, H / r, W / r});
}

namespace {

Tensor index_tensor(const std::vector<int64_t>& v, int64_t device) {
  Tensor t = empty({int64_t(v.size())}, DType::Int64, device);
  std::copy(v.begin(), v.end(), t->ptr<int64_t>());
  return t;
}

// One spatial axis resampled from n to m entries.
Tensor resample_axis(const Tensor& x, int64_t dim, int64_t m, double scale, const std::string& mode, bool align) {
  const int64_t n = x->shape[size_t(dim)];
  if (mode == "nearest") {
    std::vector<int64_t> src(static_cast<size_t>(m));
    const double r = 1.0 / scale;
    // Output i reads entry floor(i / scale): 3 entries at scale 2 read 0, 0, 1, 1, 2, 2. The cap
    // at n - 1 keeps rounding in the reciprocal from reaching past the end.
    for (int64_t i = 0; i < m; ++i) src[size_t(i)] = std::min<int64_t>(int64_t(std::floor(double(i) * r)), n - 1);
    return index_select(x, dim, index_tensor(src, x->device));
  }
  std::vector<int64_t> i0(static_cast<size_t>(m)), i1(static_cast<size_t>(m));
  Tensor lam = empty({m}, DType::Float64);
  for (int64_t i = 0; i < m; ++i) {
    double s;
    // Aligned corners map the first and last outputs onto the first and last inputs, whatever the
    // scale: n = 3, m = 5 gives 0, 0.5, 1, 1.5, 2. A single output reads entry 0, avoiding a
    // division by zero.
    if (align) s = m > 1 ? double(i) * double(n - 1) / double(m - 1) : 0.0;
    else s = std::max((double(i) + 0.5) / scale - 0.5, 0.0);
    int64_t a = std::min<int64_t>(int64_t(std::floor(s)), n - 1);
    i0[size_t(i)] = a;
    // At the far edge both neighbours are the last entry, so the blend returns it unchanged.
    // Without aligned corners, n = 4 at scale 2 puts output 7 at 3.25, and both indices are 3.
    i1[size_t(i)] = std::min<int64_t>(a + 1, n - 1);
    lam->ptr<double>()[i] = s - double(a);
  }
  // Size 1 everywhere but dim lets the m weights broadcast over the other axes.
  Shape ls(size_t(x->dim()), 1);
  ls[size_t(dim)] = m;
  Tensor l1 = reshape_view(cast(lam, x->dtype), ls);
  Tensor l0 = binary_scalar(BinOp::Sub, l1, Scalar::from_double(1.0), true);
  return add(mul(index_select(x, dim, index_tensor(i0, x->device)), l0),
             mul(index_select(x, dim, index_tensor(i1, x->device)), l1));
}

}  // namespace

// Resamples the spatial axes one after another, so bilinear is a linear pass over H followed by
// one over W on its result.
Tensor interpolate(const Tensor& x, const std::vector<double>& scale_in, const std::string& mode, bool align_corners) {
  compute_type(x, "interpolate");
  if (mode != "nearest" && mode != "bilinear" && mode != "linear")
    throw ValueError("interpolate: mode must be 'nearest', 'linear' or 'bilinear', got '" + mode + "'");
  const int64_t spatial = x->dim() - 2;
  if (spatial < 1 || spatial > 2)
    throw ValueError("interpolate: expected a 3-D [N, C, L] or 4-D [N, C, H, W] input, got shape " +
                     shape_str(x->shape));
  if (mode == "bilinear" && spatial != 2) throw ValueError("interpolate: 'bilinear' needs a 4-D input");
  if (mode == "linear" && spatial != 1) throw ValueError("interpolate: 'linear' needs a 3-D input");
  std::vector<double> scale = scale_in;
  if (scale.size() == 1) scale.assign(size_t(spatial), scale_in[0]);
  if (int64_t(scale.size()) != spatial)
    throw ValueError("interpolate: expected " + std::to_string(spatial) + " scale factors, got " +
                     std::to_string(scale.size()));
  Tensor out = x;
  for (int64_t d = 0; d < spatial; ++d) {
    const double s = scale[size_t(d)];
    // Written as a negated comparison so that NaN is refused too.
    if (!(s > 0) || !std::isfinite(s)) throw ValueError("interpolate: scale factors must be positive and finite");
    const int64_t dim = 2 + d;
    // The size is rounded down, 5 entries at 0.5 giving 2, and is bounded while still a double,
    // since converting an out-of-range double to int64 is undefined.
    const double extent = std::floor(double(x->shape[size_t(dim)]) * s);
    if (extent > double(int64_t(1) << 40))
      throw ValueError("interpolate: the output size along dim " + std::to_string(dim) + " would be too large");
    const int64_t m = int64_t(extent);
    if (m <= 0) throw ValueError("interpolate: the output size along dim " + std::to_string(dim) + " would be empty");
    out = resample_axis(out, dim, m, s, mode, align_corners);
  }
  return out;
}

}  // namespace nn
}  // namespace tavlo
