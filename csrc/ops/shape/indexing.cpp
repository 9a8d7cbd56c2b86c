// Gathers, scatters, boolean masks and the stride-driven advanced gather/scatter, with the slab
// machinery they share (see shape.h for the index-safety and duplicate-write rules).
#include <cstring>
#include "autograd/inplace.h"
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/iter.h"
#include "core/small_alloc.h"
#include "ops/ops.h"
#include "ops/shape/shape.h"

namespace tavlo {
namespace shape_detail {

// Accepts p in [-n, n) and maps negative positions from the end: with n = 5, -1 becomes 4 and -6
// throws. An axis of size 0 rejects every p. The axis argument serves the message alone.
int64_t wrap_index(int64_t p, int64_t n, int64_t axis) {
  if (p < -n || p >= n)
    throw IndexError("index " + std::to_string(p) + " is out of bounds for axis " + std::to_string(axis) +
                     " with size " + std::to_string(n));
  return p < 0 ? p + n : p;
}

// Returns the positions as an owned int64 vector in row-major order, so they outlive the temporary
// tensor. Nothing is range-checked here; the offset builders below pass each value through
// wrap_index.
std::vector<int64_t> index_values(const Tensor& index, const char* op) {
  check_defined(index, op);
  if (!is_integral(index->dtype, false))
    throw IndexError(std::string(op) + ": tensors used as indices must be of integer type, got " +
                     dtype_name(index->dtype));
  Tensor c = contiguous(cast(index, DType::Int64));
  const int64_t* p = c->ptr<int64_t>();
  return std::vector<int64_t>(p, p + c->numel());
}

// Suits operations with a single output, since fn receives only g[0]. fn must return one gradient
// per entry of `inputs`, in the same order; an undefined tensor stands for an input that needs
// none.
void record_fn(const char* name, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, GradFn fn) {
  if (!should_record(inputs)) return;
  record(std::make_shared<FnBackward>(name, [fn = std::move(fn)](std::vector<Tensor>& g) { return fn(g[0]); }), inputs,
         outputs);
}

Tensor gather_slabs(const Tensor& src, const std::vector<int64_t>& offs, int64_t k, Shape out_shape) {
  return gather_slabs(src, offs.data(), offs.size(), k, std::move(out_shape));
}

// Offsets count elements, not bytes, and are applied directly to src's data, so src must be
// contiguous and the offsets already in range. With float32 and k = 3, offs[1] = 6 copies 12 bytes
// from byte 24 of src to byte 12 of out.
Tensor gather_slabs(const Tensor& src, const int64_t* offs, size_t n_offs, int64_t k, Shape out_shape) {
  Tensor out = empty(std::move(out_shape), src->dtype, src->device);
  const int64_t n = int64_t(n_offs);
  // The copies below have no bounds of their own: a larger n * k would write past the end of out,
  // a smaller one would leave part of it uninitialised.
  if (n * k != out->numel()) throw std::runtime_error("internal: gather of a wrong element count");
  const size_t bytes = size_t(k) * itemsize(src->dtype);
  const char* s = src->raw_ptr();
  char* o = out->raw_ptr();
  // The slabs can be split among threads in any way because slab j is written only at j * bytes;
  // repeated offsets merely read the same source twice.
  parallel_for(n, grain_for(k), [&](int64_t b, int64_t e) {
    const size_t isz = itemsize(src->dtype);
    for (int64_t j = b; j < e; ++j) std::memcpy(o + size_t(j) * bytes, s + size_t(offs[j]) * isz, bytes);
  });
  return out;
}

// Both tensors must be contiguous and share one dtype, as the slab size in bytes comes from dst
// alone; value holds offs.size() * k elements. With k = 2 and offs {0, 4, 0}, slabs 0 and 2 both
// land on elements 0 and 1, and slab 2 stays.
void scatter_slabs(const Tensor& dst, const std::vector<int64_t>& offs, int64_t k, const Tensor& value) {
  const size_t isz = itemsize(dst->dtype);
  const size_t bytes = size_t(k) * isz;
  char* d = dst->raw_ptr();
  const char* v = value->raw_ptr();
  // sequential on purpose: the last of repeated positions wins
  for (size_t j = 0; j < offs.size(); ++j) std::memcpy(d + size_t(offs[j]) * isz, v + j * bytes, bytes);
  // The raw copies leave no trace on dst by themselves, so its version is advanced by hand.
  bump_version(dst);
}

void index_add_slabs(const Tensor& dst, const std::vector<int64_t>& offs, int64_t k, const Tensor& src) {
  index_add_slabs(dst, offs.data(), offs.size(), k, src);
}

// Repeated offsets accumulate instead of overwriting: offs {0, 0} with k = 1 and src {2, 3} adds 5
// to element 0. The loop over slabs is sequential, so overlapping slabs cannot race and the order
// of additions is fixed. src is read as dst's type and must already have it. Unlike scatter_slabs,
// this does not advance dst's version; slabs_grad passes it a fresh tensor.
void index_add_slabs(const Tensor& dst, const int64_t* offs, size_t n_offs, int64_t k, const Tensor& src) {
  dispatch_types<kFloatComplex | kBF16>(dst->dtype, "index_add", [&](auto tag) {
    using T = decltype(tag);
    T* d = dst->ptr<T>();
    const T* s = src->ptr<T>();
    for (size_t j = 0; j < n_offs; ++j) {
      T* q = d + offs[j];
      const T* r = s + int64_t(j) * k;
      for (int64_t i = 0; i < k; ++i) q[i] = T(q[i] + r[i]);
    }
  });
}

Tensor slabs_grad(const Tensor& g, const std::vector<int64_t>& offs, int64_t k, const Shape& shape) {
  return slabs_grad(g, offs.data(), offs.size(), k, shape);
}

// The backward of gather_slabs: every gathered copy adds its gradient back where it was read, and
// elements that were never gathered stay zero. Offsets {2, 2} with k = 1, g = {1, 10} and a shape
// of {4} give {0, 0, 11, 0}. Only the element order of g matters, not its shape.
Tensor slabs_grad(const Tensor& g, const int64_t* offs, size_t n_offs, int64_t k, const Shape& shape) {
  Tensor z = zeros(shape, g->dtype, g->device);
  index_add_slabs(z, offs, n_offs, k, contiguous(g));
  return z;
}

namespace {
// For each slab, whether it is the last writer of its position.
std::vector<char> last_writers(const std::vector<int64_t>& offs, int64_t k, int64_t dst_numel) {
  std::vector<char> win(offs.size(), 0);
  // Empty slabs write nothing, and the divisions by k below need it to be positive.
  if (k <= 0) return win;
  // Offsets must be multiples of k, so offs[j] / k numbers the slab's position in the target.
  // Later slabs overwrite earlier owners, which mirrors the write order of scatter_slabs: k = 2
  // and offs {0, 4, 0} give owner[0] = 2 and owner[2] = 1, hence win = {0, 1, 1}.
  std::vector<int64_t> owner(size_t(dst_numel / k + 1), -1);
  for (size_t j = 0; j < offs.size(); ++j) owner[size_t(offs[j] / k)] = int64_t(j);
  for (size_t j = 0; j < offs.size(); ++j) win[j] = owner[size_t(offs[j] / k)] == int64_t(j);
  return win;
}

// Gradients of a write of `value` slabs into a tensor of `dst_shape`: the target's gradient with the
// written slabs zeroed, and the value's gradient (winners only), shaped `region_shape`.
std::pair<Tensor, Tensor> write_grads(const Tensor& g, const std::vector<int64_t>& offs, int64_t k,
                                      const Shape& dst_shape, const Shape& region_shape, bool need_dst,
                                      bool need_value) {
  Tensor gc = contiguous(g);
  Tensor gd, gv;
  if (need_dst) {
    // Zeroing happens in a clone because gc is still read below for the value's gradient, and may
    // be g itself.
    gd = clone(gc);
    const size_t isz = itemsize(gd->dtype);
    // The old contents of a written slab no longer reach the result, so their gradient is zero.
    // Repeated offsets just clear the same slab again.
    for (auto o : offs) std::memset(gd->raw_ptr() + size_t(o) * isz, 0, size_t(k) * isz);
  }
  if (need_value) {
    gv = gather_slabs(gc, offs, k, region_shape);
    auto win = last_writers(offs, k, shape_numel(dst_shape));
    const size_t isz = itemsize(gv->dtype);
    // A slab that was overwritten by a later one had no influence on the result. Without this step
    // each duplicate would receive the winner's gradient.
    for (size_t j = 0; j < offs.size(); ++j)
      if (!win[j]) std::memset(gv->raw_ptr() + j * size_t(k) * isz, 0, size_t(k) * isz);
  }
  // A gradient that was not asked for is returned as an undefined tensor.
  return {gd, gv};
}
}  // namespace

void write_slabs(const Tensor& t, const std::vector<int64_t>& offs, int64_t k, const Tensor& value,
                 const Shape& region_shape, const char* op) {
  // The value is brought to t's dtype, aligned and broadcast to region_shape, then written along
  // one of two paths: directly when nothing is recorded, or through a copy that becomes t's new
  // content. The offsets refer to the row-major layout of t's shape, whatever strides t itself
  // has.
  check_defined(t, op);
  check_defined(value, op);
  if (value->device != t->device)
    throw std::runtime_error(std::string(op) + ": the value is on device " + std::to_string(value->device) +
                             " but the target is on device " + std::to_string(t->device));
  Tensor v = cast(value, t->dtype);
  // as in NumPy's assignment, leading size-1 axes of a value with more axes than the region go
  while (v->dim() > int64_t(region_shape.size()) && v->shape[0] == 1)
    v = make_view(v, Shape(v->shape.begin() + 1, v->shape.end()), Shape(v->strides.begin() + 1, v->strides.end()),
                  v->offset);
  Tensor vb;
  try {
    // region_shape must hold offs.size() * k elements, so that the expanded value supplies exactly
    // one slab per offset.
    vb = expand(v, region_shape);
  } catch (const ValueError&) {
    throw ValueError(std::string(op) + ": could not broadcast a value of shape " + shape_str(value->shape) +
                     " into the selected region of shape " + shape_str(region_shape));
  }
  // Expansion may repeat elements through strides, while scatter_slabs reads slab j at j * k of a
  // dense block.
  Tensor vc = contiguous(vb);
  // a value that shares memory with the target (x[idx] = x) is read before anything is written
  if (vc->storage == t->storage) vc = clone(vc);
  if (!begin_inplace(t, {value}, op)) {
    Tensor dst = contiguous(t);
    scatter_slabs(dst, offs, k, vc);
    // For a contiguous t, dst is t itself and the write is already done. For a strided view, dst
    // is a dense copy of all its elements, so copying it back changes only the written slabs.
    if (dst != t) copy_(t, dst);
    return;
  }
  // recorded: written into a copy carrying t's old history, then committed into t
  Tensor old = inplace_self(t, false);
  Tensor r;
  {
    // The clone must not be recorded: the single node added below already describes how r depends
    // on both the old target and the value.
    GradModeGuard off(false);
    r = clone(t);
    scatter_slabs(r, offs, k, vc);
  }
  // The closure runs long after this call, so it captures shapes and flags by value. need_dst is
  // read from `old`, the tensor that is the node's input, and not from t, whose history the commit
  // replaces.
  Shape dst_shape = t->shape;
  bool need_dst = old->requires_grad, need_value = value->requires_grad;
  // the leading size-1 axes dropped above come back on the value's gradient (the engine reduces a
  // gradient to its input's shape, never raises its rank)
  Shape value_shape = value->shape, stripped_shape = v->shape;
  const bool stripped = value_shape.size() != stripped_shape.size();
  record_fn("index_put_backward", {old, value}, {r}, [=](const Tensor& g) {
    auto gr = write_grads(g, offs, k, dst_shape, region_shape, need_dst, need_value);
    // A value of shape {1, 1, 3} written into a region {4, 3} was stripped to {1, 3}; its {4, 3}
    // gradient is summed to {1, 3} and reshaped to {1, 1, 3}. The sum has to come first, as the
    // broadcast gradient has more elements than the value.
    if (stripped && gr.second) gr.second = reshape_view(contiguous(sum_to(gr.second, stripped_shape)), value_shape);
    return std::vector<Tensor>{gr.first, gr.second};
  });
  // Comes after record_fn, so r already carries its backward node when t takes it over.
  commit_inplace(t, r, op);
}

}  // namespace shape_detail

using namespace shape_detail;

namespace {
// Calls f(idx) for every multi-index of `shape` in row-major order.
template <class F>
void for_each_index(const Shape& shape, F&& f) {
  // Counts like an odometer with the last axis fastest: for shape {2, 3}, {0, 2} is followed by
  // {1, 0}. An axis of size 0 means f is never called. f receives the same Shape object each time
  // and must copy whatever it wants to keep.
  const int64_t n = shape_numel(shape);
  Shape idx(shape.size(), 0);
  for (int64_t lin = 0; lin < n; ++lin) {
    f(idx);
    for (int64_t d = int64_t(shape.size()) - 1; d >= 0; --d) {
      if (++idx[d] < shape[d]) break;
      idx[d] = 0;
    }
  }
}

// Element offsets (row-major layout of t) of a dim-based gather/scatter.
std::vector<int64_t> dim_offsets(const Tensor& t, const Tensor& index, int64_t dim, const char* op) {
  if (index->dim() != t->dim())
    throw ValueError(std::string(op) + ": the index must have as many dimensions as the input (" +
                     std::to_string(t->dim()) + "), got " + std::to_string(index->dim()));
  // Along the other axes the index's own coordinate is used unchecked as t's coordinate, so the
  // index may be smaller there but not larger. Along `dim` it may have any length, since
  // wrap_index checks each value.
  for (int64_t d = 0; d < t->dim(); ++d)
    if (d != dim && index->shape[d] > t->shape[d])
      throw ValueError(std::string(op) + ": index of shape " + shape_str(index->shape) +
                       " is larger than the input of shape " + shape_str(t->shape) + " at dimension " +
                       std::to_string(d));
  auto vals = index_values(index, op);
  // These strides come from t's shape, not from its memory layout, so the offsets fit only
  // contiguous(t) or a dense clone.
  Shape st = contiguous_strides(t->shape);
  std::vector<int64_t> offs;
  offs.reserve(vals.size());
  size_t j = 0;
  for_each_index(index->shape, [&](const Shape& idx) {
    int64_t off = 0;
    // Example: for t of shape {3, 4} and dim 0, the value 2 at index coordinate {0, 1} selects
    // element {2, 1}, at offset 2 * 4 + 1 = 9.
    for (int64_t d = 0; d < t->dim(); ++d) off += (d == dim ? wrap_index(vals[j], t->shape[d], d) : idx[d]) * st[d];
    offs.push_back(off);
    ++j;
  });
  return offs;
}

// The view shares t's storage and only serves layout work; callers record their backward on the
// original tensor and return gradients in its original shape.
Tensor as_1d(const Tensor& t) { return t->dim() == 0 ? make_view(t, {1}, {1}, t->offset) : t; }
}  // namespace

Tensor gather(const Tensor& t_in, const Tensor& index_in, int64_t dim) {
  check_defined(t_in, "gather");
  check_defined(index_in, "gather");
  Tensor t = as_1d(t_in), index = as_1d(index_in);
  dim = wrap_dim(dim, t->dim());
  auto offs = dim_offsets(t, index, dim, "gather");
  // Each element is a slab of its own (k = 1). The output takes the shape of the index as passed
  // in, so a 0-d index gives a 0-d result.
  Tensor out = gather_slabs(contiguous(t), offs, 1, index_in->shape);
  Shape in_shape = t_in->shape;
  record_fn("gather_backward", {t_in}, {out},
            [=](const Tensor& g) { return std::vector<Tensor>{slabs_grad(g, offs, 1, in_shape)}; });
  return out;
}

Tensor scatter(const Tensor& t_in, const Tensor& index_in, const Tensor& src_in, int64_t dim) {
  check_defined(t_in, "scatter");
  check_defined(index_in, "scatter");
  check_defined(src_in, "scatter");
  Tensor t = as_1d(t_in), index = as_1d(index_in), src = as_1d(src_in);
  dim = wrap_dim(dim, t->dim());
  if (src->dim() != index->dim()) throw ValueError("scatter: the source must have as many dimensions as the index");
  // The source may be larger than the index; only its leading corner of the index's shape is read.
  for (int64_t d = 0; d < src->dim(); ++d)
    if (src->shape[d] < index->shape[d])
      throw ValueError("scatter: source of shape " + shape_str(src->shape) + " is smaller than the index of shape " +
                       shape_str(index->shape));
  if (src->device != t->device) throw std::runtime_error("scatter: source and input are on different devices");
  auto offs = dim_offsets(t, index, dim, "scatter");
  // the part of src that the index covers
  Tensor sub = make_view(src, index->shape, src->strides, src->offset);
  // The view keeps src's strides, so its rows can lie apart in memory; packing them lines the
  // values up with the offsets.
  Tensor vals = contiguous(cast(sub, t->dtype));
  Tensor out = clone(t_in);
  scatter_slabs(out, offs, 1, vals);
  Shape in_shape = t_in->shape, idx_shape = index->shape, src_shape = src_in->shape;
  bool need_t = t_in->requires_grad, need_src = src_in->requires_grad;
  record_fn("scatter_backward", {t_in, src_in}, {out}, [=](const Tensor& g) {
    // A 0-d tensor was handled as shape {1} in the forward pass, so its gradient takes the same
    // detour and is reshaped back at the end.
    Shape t1 = in_shape.empty() ? Shape{1} : in_shape;
    auto gr = write_grads(reshape_view(g, t1), offs, 1, t1, idx_shape, need_t, need_src);
    Tensor gs, gt;
    if (need_src) {
      Shape s1 = src_shape.empty() ? Shape{1} : src_shape;
      // Source elements outside the index's corner were never read and keep a zero gradient. For a
      // source {3, 4} and an index {2, 3}, the view made with gs's own strides fills the top-left
      // 2 by 3 block.
      gs = zeros(s1, g->dtype, g->device);
      copy_(make_view(gs, idx_shape, gs->strides, 0), gr.second);
      gs = reshape_view(gs, src_shape);
    }
    if (need_t) gt = reshape_view(gr.first, in_shape);
    return std::vector<Tensor>{gt, gs};
  });
  return out;
}

namespace {
// The rows of t (t_in as at least one-dimensional) at positions `vals` along `dim` (already wrapped),
// with the backward that adds each row's gradient back at its position, repeated positions in order.
// The backward is a node of its own, which holds the offsets it reads (FnBackward's closure would copy
// them once more and wrap them in two function objects). A few offsets (a gate angle's column) are
// held inside the node.
struct IndexSelectBackward : Node {
  SmallInts offs;
  int64_t inner = 1;
  Shape in_shape;
  IndexSelectBackward() {}  // (the fields are initialised above: the node is not zeroed first, see TensorImpl)
  std::string name() const override { return "index_select_backward"; }
  std::vector<Tensor> apply(std::vector<Tensor>& grads) override {
    grads[0] = slabs_grad(grads[0], offs.data(), offs.size(), inner, in_shape);
    return std::move(grads);  // the list it was handed, holding the gradient of its one input
  }
  // Frees what apply reads, so the node cannot compute a gradient afterwards.
  void release_saved() override {
    offs = {};
    in_shape = {};
  }
};

Tensor select_rows(const Tensor& t_in, const Tensor& t, int64_t dim, const int64_t* vals, size_t n) {
  // The tensor is seen as outer blocks of `size` rows with `inner` elements each. For t of shape
  // {2, 3, 4}, dim 1 and vals {2, 0}: inner is 4, the first block gives offsets {8, 0}, and the
  // second, 3 * 4 = 12 further on, gives {20, 12}.
  int64_t outer = 1, inner = 1, size = t->shape[dim];
  for (int64_t d = 0; d < dim; ++d) outer *= t->shape[d];
  for (int64_t d = dim + 1; d < t->dim(); ++d) inner *= t->shape[d];
  // the offsets of the first outer row, then of the others at a row's distance (every position is
  // checked, also when there is no row)
  SmallInts offs(size_t(outer) * n);
  for (size_t j = 0; j < n; ++j) {
    // wrap_index stays outside the test on outer so that a bad position throws even when another
    // axis is empty; offs then has no entries and must not be written.
    const int64_t off = wrap_index(vals[j], size, dim) * inner;
    if (outer > 0) offs[j] = off;
  }
  for (int64_t o = 1; o < outer; ++o)
    for (size_t j = 0; j < n; ++j) offs[size_t(o) * n + j] = offs[j] + o * size * inner;
  Shape oshape = t->shape;
  oshape[dim] = int64_t(n);
  Tensor out = gather_slabs(contiguous(t), offs.data(), offs.size(), inner, std::move(oshape));
  // Tested before the node is built, so an unrecorded call allocates none. The offsets are moved
  // into the node, which is possible only because the gather above has finished with them.
  if (should_record(t_in)) {
    auto node = make_small<IndexSelectBackward>();
    node->offs = std::move(offs);
    node->inner = inner;
    node->in_shape = t_in->shape;
    record(node, t_in, out);
  }
  return out;
}
}  // namespace

Tensor index_select(const Tensor& t_in, int64_t dim, const Tensor& index) {
  check_defined(t_in, "index_select");
  check_defined(index, "index_select");
  // A 0-d index passes as a single position; the result keeps the axis, with size 1.
  if (index->dim() > 1) throw ValueError("index_select: the index must be one-dimensional");
  Tensor t = as_1d(t_in);
  dim = wrap_dim(dim, t->dim());
  auto vals = index_values(index, "index_select");
  return select_rows(t_in, t, dim, vals.data(), vals.size());
}

// Takes positions straight from memory, without an index tensor. They are turned into offsets
// before the call returns, so the array need not outlive it.
Tensor index_select_positions(const Tensor& t_in, int64_t dim, const int64_t* positions, size_t n) {
  check_defined(t_in, "index_select");
  Tensor t = as_1d(t_in);
  dim = wrap_dim(dim, t->dim());
  return select_rows(t_in, t, dim, positions, n);
}

Tensor nonzero(const Tensor& mask) {
  check_defined(mask, "nonzero");
  Tensor b = contiguous(cast(mask, DType::Bool));
  const bool* p = b->ptr<bool>();
  const int64_t n = b->numel(), nd = b->dim();
  int64_t count = 0;
  // A first pass counts the true elements to size the output; the second writes one row of nd
  // coordinates for each.
  for (int64_t i = 0; i < n; ++i) count += p[i] ? 1 : 0;
  Tensor out = empty({count, nd}, DType::Int64, mask->device);
  int64_t* o = out->ptr<int64_t>();
  int64_t i = 0;
  for_each_index(b->shape, [&](const Shape& idx) {
    // i advances once per call in step with the row-major walk, so p[i] is always the element at
    // idx. The mask {{0, 1}, {1, 0}} yields the rows {0, 1} and {1, 0}.
    if (p[i++])
      for (int64_t d = 0; d < nd; ++d) *o++ = idx[d];
  });
  return out;
}

namespace {
// Slab offsets of the true elements of a mask over the leading dimensions of t.
std::vector<int64_t> mask_offsets(const Tensor& t, const Tensor& mask, int64_t& k, Shape& region, const char* op) {
  check_defined(t, op);
  check_defined(mask, op);
  if (mask->dtype != DType::Bool)
    throw IndexError(std::string(op) + ": the mask must be a boolean tensor, got " + dtype_name(mask->dtype));
  if (mask->dim() > t->dim())
    throw IndexError(std::string(op) + ": too many indices for tensor of dimension " + std::to_string(t->dim()));
  for (int64_t d = 0; d < mask->dim(); ++d)
    if (mask->shape[d] != t->shape[d])
      throw IndexError("boolean index did not match indexed array along axis " + std::to_string(d) +
                       "; size of axis is " + std::to_string(t->shape[d]) +
                       " but size of corresponding boolean axis is " + std::to_string(mask->shape[d]));
  // Each true element selects a whole slab over the axes the mask does not cover. For t of shape
  // {2, 3, 4} and a {2, 3} mask true only at {1, 0}, k is 4, j is 3, the offset is 12 and the
  // region is {1, 4}. A mask with no true element gives a region whose first axis is 0.
  k = 1;
  for (int64_t d = mask->dim(); d < t->dim(); ++d) k *= t->shape[d];
  Tensor b = contiguous(mask);
  const bool* p = b->ptr<bool>();
  std::vector<int64_t> offs;
  for (int64_t j = 0; j < b->numel(); ++j)
    if (p[j]) offs.push_back(j * k);
  region = {int64_t(offs.size())};
  for (int64_t d = mask->dim(); d < t->dim(); ++d) region.push_back(t->shape[d]);
  return offs;
}
}  // namespace

Tensor bool_mask_select(const Tensor& t, const Tensor& mask) {
  int64_t k;
  Shape region;
  auto offs = mask_offsets(t, mask, k, region, "bool_mask_select");
  Tensor out = gather_slabs(contiguous(t), offs, k, region);
  Shape in_shape = t->shape;
  record_fn("bool_mask_select_backward", {t}, {out},
            [=](const Tensor& g) { return std::vector<Tensor>{slabs_grad(g, offs, k, in_shape)}; });
  return out;
}

void set_bool_mask_select(const Tensor& t, const Tensor& mask, const Tensor& value) {
  int64_t k;
  Shape region;
  // Mask offsets are distinct and ascending, so no slab overwrites another and the whole value
  // takes part in the gradient.
  auto offs = mask_offsets(t, mask, k, region, "set_bool_mask_select");
  write_slabs(t, offs, k, value, region, "set_bool_mask_select");
}

namespace {
// Checks the geometry the caller passes against t itself and returns the slab offsets.
std::vector<int64_t> adv_offsets(const Tensor& t, int64_t n, int64_t m, int64_t k, const Shape& mshape,
                                 const Shape& strides, const Tensor& indices, Shape& region, const char* op) {
  check_defined(t, op);
  check_defined(indices, op);
  const int64_t nd = t->dim();
  // m is the number of leading axes being indexed. It must be at least 1 because n is checked by
  // dividing by it below.
  if (m < 1 || m > nd)
    throw IndexError(std::string(op) + ": too many indices (" + std::to_string(m) + ") for tensor with " +
                     std::to_string(nd) + " dimensions");
  if (indices->dim() < 1 || indices->shape[0] != m)
    throw ValueError(std::string(op) + ": the index tensor of shape " + shape_str(indices->shape) + " does not hold " +
                     std::to_string(m) + " rows of positions");
  Shape lead(t->shape.begin(), t->shape.begin() + m);
  if (mshape != lead)
    throw ValueError(std::string(op) + ": mshape " + shape_str(mshape) + " does not match the leading dimensions " +
                     shape_str(lead) + " of the tensor");
  int64_t kk = 1;
  for (int64_t d = m; d < nd; ++d) kk *= t->shape[d];
  if (k != kk)
    throw ValueError(std::string(op) + ": k = " + std::to_string(k) + " does not match the tensor (" +
                     std::to_string(kk) + ")");
  Shape st_lead(m);
  {
    // Strides are rebuilt from the shape, starting at the slab size: t of shape {2, 3, 4} with m =
    // 2 gives {12, 4}. The caller's strides must equal these, as the offsets are applied to a
    // row-major layout.
    int64_t acc = kk;
    for (int64_t d = m - 1; d >= 0; --d) {
      st_lead[d] = acc;
      acc *= t->shape[d];
    }
  }
  if (strides != st_lead)
    throw ValueError(std::string(op) + ": strides " + shape_str(strides) + " are not the row-major strides " +
                     shape_str(st_lead) + " of the tensor");
  const int64_t nn = indices->numel() / m;
  // The loop below reads vals at i * n + j, so an n that disagreed with the index tensor would
  // read the wrong positions or run past the end.
  if (n != nn)
    throw ValueError(std::string(op) + ": n = " + std::to_string(n) + " does not match the index tensor (" +
                     std::to_string(nn) + ")");
  auto vals = index_values(indices, op);
  // Row i of the index tensor holds the positions along axis i, and each point sums its m
  // contributions. With strides {12, 4}, the rows {1, 0} and {2, -1} on axes of size 2 and 3 give
  // the offsets 12 + 8 = 20 and 0 + 8 = 8.
  std::vector<int64_t> offs(size_t(n), 0);
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) offs[size_t(j)] += wrap_index(vals[size_t(i * n + j)], t->shape[i], i) * st_lead[i];
  // The result's shape is that of the index tensor without its first axis, followed by the axes of
  // t that were not indexed.
  region.assign(indices->shape.begin() + 1, indices->shape.end());
  for (int64_t d = m; d < nd; ++d) region.push_back(t->shape[d]);
  return offs;
}
}  // namespace

Tensor adv_indexing(const Tensor& t, int64_t n, int64_t m, int64_t k, const Shape& mshape, const Shape& strides,
                    const Tensor& indices, const Shape& oshape) {
  Shape region;
  auto offs = adv_offsets(t, n, m, k, mshape, strides, indices, region, "adv_indexing_helper");
  // oshape is only compared; the output is built from the region derived from the tensors
  // themselves.
  if (oshape != region)
    throw ValueError("adv_indexing_helper: oshape " + shape_str(oshape) + " does not match the gathered shape " +
                     shape_str(region));
  Tensor out = gather_slabs(contiguous(t), offs, k, region);
  Shape in_shape = t->shape;
  record_fn("adv_indexing_backward", {t}, {out},
            [=](const Tensor& g) { return std::vector<Tensor>{slabs_grad(g, offs, k, in_shape)}; });
  return out;
}

void set_adv_indexing(const Tensor& t, int64_t n, int64_t m, int64_t k, const Shape& mshape, const Shape& strides,
                      const Tensor& indices, const Tensor& value) {
  Shape region;
  // Index points may repeat, unlike mask positions: the last one wins the write, and it alone
  // receives a gradient for its part of the value.
  auto offs = adv_offsets(t, n, m, k, mshape, strides, indices, region, "set_adv_indexing_helper");
  write_slabs(t, offs, k, value, region, "set_adv_indexing_helper");
}

}  // namespace tavlo
