// Joins and element reorderings: cat, stack, flip, roll, tile, constant_pad_nd. Results are new
// tensors; each op records one backward node.
#include "autograd/node.h"
#include "ops/ops.h"
#include "ops/shape/shape.h"

namespace tavlo {

using shape_detail::record_fn;

namespace {
// A view of one range along dim that shares storage with t. It checks nothing: callers pass a
// wrapped dim and a range inside the axis. For length 0 the offset stays put, since start may then
// equal the axis size and point past the last element.
Tensor raw_narrow(const Tensor& t, int64_t dim, int64_t start, int64_t length) {
  Shape sh = t->shape;
  sh[size_t(dim)] = length;
  return make_view(t, sh, t->strides, t->offset + (length ? start * t->strides[size_t(dim)] : 0));
}

// Wraps negative dimensions and refuses repeats, including one axis spelled two ways: for nd 3,
// the list {-1, 2} wraps to 2 twice and raises. The table has at least one slot, so a dimension
// wrapped for a zero-dimensional tensor still has a place to be marked.
std::vector<int64_t> wrap_unique(const std::vector<int64_t>& dims, int64_t nd, const char* op) {
  std::vector<int64_t> out;
  std::vector<bool> seen(size_t(std::max<int64_t>(nd, 1)), false);
  for (auto d : dims) {
    int64_t w = wrap_dim(d, nd);
    if (seen[size_t(w)])
      throw ValueError(std::string(op) + ": dimension " + std::to_string(d) + " appears more than once");
    seen[size_t(w)] = true;
    out.push_back(w);
  }
  return out;
}
}  // namespace

// Checks every entry against the first and sums the joined sizes before allocating, then copies
// each tensor into its own range of the result. An empty entry must still have the rank and the
// other sizes of the first.
Tensor cat(const std::vector<Tensor>& ts, int64_t dim) {
  if (ts.empty()) throw ValueError("cat: expected a non-empty list of tensors");
  for (auto& t : ts) check_defined(t, "cat");
  const Tensor& f = ts[0];
  if (f->dim() == 0) throw ValueError("cat: zero-dimensional tensors cannot be concatenated");
  dim = wrap_dim(dim, f->dim());
  Shape out_shape = f->shape;
  // The joined axis starts at 0 and serves as the running sum in the loop below.
  out_shape[size_t(dim)] = 0;
  for (size_t i = 0; i < ts.size(); ++i) {
    const Tensor& t = ts[i];
    if (t->dtype != f->dtype)
      throw TypeError(std::string("cat: all tensors must have one data type, got ") + dtype_name(f->dtype) + " and " +
                      dtype_name(t->dtype) + " (entry " + std::to_string(i) + ")");
    if (t->device != f->device) throw std::runtime_error("cat: all tensors must be on one device");
    bool ok = t->dim() == f->dim();
    // A rank mismatch leaves ok false, so the loop never indexes the shape of a tensor with fewer
    // axes.
    for (int64_t d = 0; ok && d < f->dim(); ++d) ok = d == dim || t->shape[size_t(d)] == f->shape[size_t(d)];
    if (!ok)
      throw ValueError("cat: sizes of tensors must match except in dimension " + std::to_string(dim) + ", got " +
                       shape_str(f->shape) + " and " + shape_str(t->shape) + " (entry " + std::to_string(i) + ")");
    // a sum past int64 would wrap to a small size, and the copies below would write past its end
    if (__builtin_add_overflow(out_shape[size_t(dim)], t->shape[size_t(dim)], &out_shape[size_t(dim)]))
      throw ValueError("cat: the joined size along dimension " + std::to_string(dim) + " is too large (entry " +
                       std::to_string(i) + ")");
  }
  Tensor out = empty(out_shape, f->dtype, f->device);
  std::vector<int64_t> starts, lens;
  int64_t start = 0;
  for (auto& t : ts) {
    int64_t len = t->shape[size_t(dim)];
    // An empty entry copies nothing but is still listed below, so the backward pass returns one
    // gradient per input. Lengths 2, 0, 3 give starts 0, 2, 2.
    if (len) copy_(raw_narrow(out, dim, start, len), t);
    starts.push_back(start);
    lens.push_back(len);
    start += len;
  }
  // Each input's gradient is the range of g it filled, taken as a view without a copy and in the
  // order of ts.
  record_fn("cat_backward", ts, {out}, [=](const Tensor& g) {
    std::vector<Tensor> r;
    for (size_t i = 0; i < starts.size(); ++i) r.push_back(raw_narrow(g, dim, starts[i], lens[i]));
    return r;
  });
  return out;
}

// Gives every tensor a new axis of size 1 and joins along it. No node is recorded here: gradients
// flow back through the nodes of cat and unsqueeze. Differing dtypes and devices are caught by
// cat.
Tensor stack(const std::vector<Tensor>& ts, int64_t dim) {
  if (ts.empty()) throw ValueError("stack: expected a non-empty list of tensors");
  for (auto& t : ts) check_defined(t, "stack");
  for (size_t i = 1; i < ts.size(); ++i)
    if (ts[i]->shape != ts[0]->shape)
      throw ValueError("stack expects each tensor to be equal size, but got " + shape_str(ts[0]->shape) +
                       " at entry 0 and " + shape_str(ts[i]->shape) + " at entry " + std::to_string(i));
  // The result has one axis more than the inputs, so dim may equal their rank, and -1 means a new
  // last axis. Zero-dimensional inputs become one-dimensional here, which cat requires.
  dim = wrap_dim(dim, ts[0]->dim() + 1);
  std::vector<Tensor> us;
  for (auto& t : ts) us.push_back(unsqueeze(t, dim));
  return cat(us, dim);
}

// Builds a view that walks the flipped axes backwards, then clones it into new storage. Flipping
// the same axes again restores the order, so the backward pass is flip itself with the wrapped
// dims.
Tensor flip(const Tensor& t, const std::vector<int64_t>& dims_in) {
  check_defined(t, "flip");
  auto dims = wrap_unique(dims_in, t->dim(), "flip");
  Shape st = t->strides;
  int64_t off = t->offset;
  for (auto d : dims) {
    if (t->dim() == 0) break;
    // Start at the last position of the axis and step back. Size 5 with stride 1 and offset 0
    // becomes offset 4 with stride -1, reading 4, 3, 2, 1, 0. An empty axis has no last position,
    // so its offset is left alone.
    if (t->shape[size_t(d)] > 0) off += (t->shape[size_t(d)] - 1) * st[size_t(d)];
    st[size_t(d)] = -st[size_t(d)];
  }
  Tensor out = clone(make_view(t, t->shape, st, off));
  record_fn("flip_backward", {t}, {out}, [dims](const Tensor& g) { return std::vector<Tensor>{flip(g, dims)}; });
  return out;
}

namespace {
// Rolls one axis into a new tensor with at most two block copies; the element at position i lands
// at (i + shift) mod n. Records nothing itself; dim must already be wrapped.
Tensor roll_raw(const Tensor& t, int64_t shift, int64_t dim) {
  const int64_t n = t->shape[size_t(dim)];
  Tensor out = empty(t->shape, t->dtype, t->device);
  if (n == 0 || t->numel() == 0) return out;
  // C++ remainders take the sign of the dividend, so n is added before the second remainder. For n
  // = 5, a shift of -1 gives 4 and a shift of 7 gives 2.
  int64_t s = ((shift % n) + n) % n;
  if (n - s) copy_(raw_narrow(out, dim, s, n - s), raw_narrow(t, dim, 0, n - s));
  if (s) copy_(raw_narrow(out, dim, 0, s), raw_narrow(t, dim, n - s, s));
  return out;
}
}  // namespace

Tensor roll(const Tensor& t, const std::vector<int64_t>& shifts, const std::vector<int64_t>& dims_in) {
  check_defined(t, "roll");
  Tensor out;
  {
    // The reshapes and copies inside run unrecorded, so the single node added after this block is
    // the whole history of the result.
    GradModeGuard off(false);
    if (dims_in.empty()) {
      if (shifts.size() != 1) throw ValueError("roll: without dims, exactly one shift is allowed");
      // Without dims the tensor is rolled as one row-major sequence, so elements cross from one
      // row into the next, and then takes its shape back.
      Tensor flat = reshape_view(t, {t->numel()});
      out = reshape_view(roll_raw(flat, shifts[0], 0), t->shape);
    } else {
      if (shifts.size() != dims_in.size())
        throw ValueError("roll: got " + std::to_string(shifts.size()) + " shifts for " +
                         std::to_string(dims_in.size()) + " dims");
      if (t->dim() == 0) throw IndexError("roll: cannot roll a zero-dimensional tensor along a dimension");
      out = t;
      // The axes are rolled one after the other, so an axis named twice moves by the sum of its
      // shifts.
      for (size_t i = 0; i < shifts.size(); ++i) out = roll_raw(out, shifts[i], wrap_dim(dims_in[i], t->dim()));
      if (out == t) out = clone(t);
    }
  }
  std::vector<int64_t> neg;
  for (auto s : shifts) neg.push_back(-s);
  record_fn("roll_backward", {t}, {out},
            [neg, dims_in](const Tensor& g) { return std::vector<Tensor>{roll(g, neg, dims_in)}; });
  return out;
}

// Puts a repeat axis of stride 0 in front of each axis, clones that view so the repeats become
// real elements, and merges each pair of axes. Shape [2, 3] with counts {2} is viewed as [1, 2, 2,
// 3] and becomes [2, 6].
Tensor tile(const Tensor& t, const std::vector<int64_t>& reps_in) {
  check_defined(t, "tile");
  for (auto r : reps_in)
    if (r < 0) throw ValueError("tile: repetition counts must be non-negative, got " + std::to_string(r));
  const int64_t nd = std::max<int64_t>(t->dim(), int64_t(reps_in.size()));
  // The shorter of the counts and the shape is filled up with ones at the front, so both line up
  // at the last axis.
  std::vector<int64_t> reps(size_t(nd - int64_t(reps_in.size())), 1);
  reps.insert(reps.end(), reps_in.begin(), reps_in.end());
  Shape sh(size_t(nd - t->dim()), 1), st(size_t(nd - t -> dim()), 0);
  sh.insert(sh.end(), t->shape.begin(), t->shape.end());
  st.insert(st.end(), t->strides.begin(), t->strides.end());
  Shape vsh, vst, out_shape;
  for (int64_t d = 0; d < nd; ++d) {
    vsh.push_back(reps[size_t(d)]);
    vst.push_back(0);
    vsh.push_back(sh[size_t(d)]);
    vst.push_back(st[size_t(d)]);
    // the clone below bounds the product of all sizes, but not a size of a tensor without elements
    int64_t n;
    if (__builtin_mul_overflow(reps[size_t(d)], sh[size_t(d)], &n))
      throw ValueError("tile: the tiled size along dimension " + std::to_string(d) + " is too large");
    out_shape.push_back(n);
  }
  Tensor out;
  {
    GradModeGuard off(false);
    out = reshape_view(clone(make_view(t, vsh, vst, t->offset)), out_shape);
  }
  Shape in_shape = t->shape;
  record_fn("tile_backward", {t}, {out}, [vsh, nd, in_shape](const Tensor& g) {
    Tensor r = reshape_view(g, vsh);
    std::vector<int64_t> dims;
    for (int64_t d = 0; d < nd; ++d) dims.push_back(2 * d);
    // The repeat axes are the even ones of vsh. Summing over them adds up the gradients of all
    // copies of an element; the reshape then drops the leading ones added for extra counts.
    Tensor s = nd ? sum_dims(r, dims, false) : r;
    return std::vector<Tensor>{reshape_view(s, in_shape)};
  });
  return out;
}

// Fills the result with value and copies the surviving part of t over it. Widths come in (left,
// right) pairs starting at the last dimension, and a negative width crops that side.
Tensor constant_pad_nd(const Tensor& t, const std::vector<int64_t>& pad, const Scalar& value) {
  check_defined(t, "constant_pad_nd");
  if (pad.size() % 2)
    throw ValueError("constant_pad_nd: the pad widths must come in pairs, got " + std::to_string(pad.size()));
  if (int64_t(pad.size()) > 2 * t->dim())
    throw ValueError("constant_pad_nd: " + std::to_string(pad.size()) + " pad widths for a tensor of " +
                     std::to_string(t->dim()) + " dimensions");
  Shape out_shape = t->shape;
  struct Cut {
    int64_t dim, in_start, out_start, len;
  };
  std::vector<Cut> cuts;
  for (size_t i = 0; i < pad.size() / 2; ++i) {
    int64_t d = t->dim() - 1 - int64_t(i);
    int64_t l = pad[2 * i], r = pad[2 * i + 1], n = t->shape[size_t(d)];
    // in 128 bits: hostile widths must not wrap around into a plausible size
    const __int128 total = __int128(n) + l + r;
    // The count of input elements left after cropping alone. It is checked apart from total
    // because padding on one side can hide a crop larger than the axis: size 5 with widths -6 and
    // 10 has total 9 but kept -1.
    const __int128 kept128 = __int128(n) + std::min<int64_t>(l, 0) + std::min<int64_t>(r, 0);
    if (total < 0 || kept128 < 0)
      throw ValueError("constant_pad_nd: the padding " + std::to_string(l) + ", " + std::to_string(r) +
                       " leaves a negative size for dimension " + std::to_string(d) + " of size " + std::to_string(n));
    if (total > INT64_MAX)
      throw ValueError("constant_pad_nd: the padding " + std::to_string(l) + ", " + std::to_string(r) +
                       " is too large for dimension " + std::to_string(d) + " of size " + std::to_string(n));
    const int64_t kept = int64_t(kept128);
    out_shape[size_t(d)] = int64_t(total);
    // Size 5 with widths -1 and 2 gives a result of 6, where input positions 1 to 4 go to output
    // positions 0 to 3. Negating l cannot overflow, since kept >= 0 means l >= -n.
    cuts.push_back({d, std::max<int64_t>(-l, 0), std::max<int64_t>(l, 0), kept});
  }
  // Narrows x to the kept block, on either the input or the output side. Both sides have equal
  // lengths, so the forward copy and the backward copy use the same cuts with the roles swapped.
  auto region = [cuts](Tensor x, bool out_side) {
    for (auto& c : cuts) x = raw_narrow(x, c.dim, out_side ? c.out_start : c.in_start, c.len);
    return x;
  };
  Tensor out = full(out_shape, value, t->dtype, t->device);
  if (t->numel()) copy_(region(out, true), region(t, false));
  Shape in_shape = t->shape;
  // Cropped elements get a zero gradient, and the gradient that falls on the fill is dropped.
  record_fn("constant_pad_nd_backward", {t}, {out}, [=](const Tensor& g) {
    Tensor z = zeros(in_shape, g->dtype, g->device);
    Tensor dst = region(z, false);
    if (dst->numel()) copy_(dst, region(g, true));
    return std::vector<Tensor>{z};
  });
  return out;
}

}  // namespace tavlo
