// Shape operations and indexing of the core: views that share storage, joins and reorderings
// (copies), gathers and scatters, boolean masks and the text-driven selection.
//
// Index safety: every position that comes from user data (index tensors, position lists, index
// texts, the geometry passed to the advanced gather/scatter) is checked here. A negative position
// p on an axis of size n stands for p + n (as in NumPy); anything outside [-n, n) raises IndexError
// "index P is out of bounds for axis A with size N". No read or write leaves the tensor's memory.
//
// Duplicate positions in a write (scatter, set_select_ndim, set_adv_indexing_helper,
// set_bool_mask_select): the writes run sequentially in row-major order of the index (or of the
// selection), so the LAST one wins, always. The gradient of such a write sends to each value
// element the incoming gradient of the position it wrote only when that element won the position;
// overwritten elements get zero. Reads with repeated positions (gather, the advanced gather, the
// selections) accumulate their gradients (a scatter-add).
//
// Writes in place record an autograd node while recording is on and the target or the value needs
// gradients: the target's history is rebased onto the write. A leaf that requires gradients cannot
// be written in place while recording (RuntimeError).
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "core/tensor.h"

namespace tavlo {

// ---- views (share storage with the input) ----
Tensor view_strict(const Tensor& t, const Shape& shape);   // raises when no view is possible
Tensor expand(const Tensor& t, const Shape& shape);         // -1 keeps a dimension
std::pair<Tensor, Tensor> broadcast_pair(const Tensor& a, const Tensor& b);
Tensor squeeze(const Tensor& t, const std::vector<int64_t>& dims);  // empty: every size-1 dim
Tensor unsqueeze(const Tensor& t, int64_t dim);
Tensor permute(const Tensor& t, const std::vector<int64_t>& perm);
Tensor swapaxis(const Tensor& t, int64_t d1, int64_t d2);
Tensor narrow(const Tensor& t, int64_t dim, int64_t start, int64_t length);
Tensor select_1dim(const Tensor& t, int64_t dim, int64_t index);
Tensor flatten(const Tensor& t, int64_t start, int64_t end);
std::vector<Tensor> split(const Tensor& t, const std::vector<int64_t>& sizes, int64_t dim);
std::vector<Tensor> split_size(const Tensor& t, int64_t size, int64_t dim);
std::vector<Tensor> unbind(const Tensor& t, int64_t dim);
void reshape_inplace(const Tensor& t, const Shape& shape);

// ---- joins and reorderings (new storage) ----
Tensor cat(const std::vector<Tensor>& ts, int64_t dim);
Tensor stack(const std::vector<Tensor>& ts, int64_t dim);
Tensor flip(const Tensor& t, const std::vector<int64_t>& dims);
Tensor roll(const Tensor& t, const std::vector<int64_t>& shifts, const std::vector<int64_t>& dims);
Tensor tile(const Tensor& t, const std::vector<int64_t>& reps);
Tensor constant_pad_nd(const Tensor& t, const std::vector<int64_t>& pad, const Scalar& value);

// ---- gather / scatter / masks ----
Tensor gather(const Tensor& t, const Tensor& index, int64_t dim);
Tensor scatter(const Tensor& t, const Tensor& index, const Tensor& src, int64_t dim);
Tensor index_select(const Tensor& t, int64_t dim, const Tensor& index);
// index_select at positions the caller holds (each in [-size, size) of the axis)
Tensor index_select_positions(const Tensor& t, int64_t dim, const int64_t* positions, size_t n);
Tensor nonzero(const Tensor& mask);  // int64 [count, ndim]
Tensor bool_mask_select(const Tensor& t, const Tensor& mask);
void set_bool_mask_select(const Tensor& t, const Tensor& mask, const Tensor& value);
Tensor adv_indexing(const Tensor& t, int64_t n, int64_t m, int64_t k, const Shape& mshape, const Shape& strides,
                    const Tensor& indices, const Shape& oshape);
void set_adv_indexing(const Tensor& t, int64_t n, int64_t m, int64_t k, const Shape& mshape, const Shape& strides,
                      const Tensor& indices, const Tensor& value);

// ---- text-driven selection ----
Tensor select_ndim(const Tensor& t, const std::vector<std::string>& entries, bool not_basic);
void set_select_ndim(const Tensor& t, const std::vector<std::string>& entries, const Tensor& value, bool not_basic);
// The same over texts the caller holds (the bindings read Python strings in place).
Tensor select_ndim(const Tensor& t, const std::string_view* entries, size_t n_entries, bool not_basic);
void set_select_ndim(const Tensor& t, const std::string_view* entries, size_t n_entries, const Tensor& value,
                     bool not_basic);

// ---- shared machinery (ops/shape/indexing.cpp) ----
namespace shape_detail {
// p wrapped into [0, n) or IndexError naming the axis and the size.
int64_t wrap_index(int64_t p, int64_t n, int64_t axis);
// The int64 values of an integer index tensor, row-major (IndexError for other dtypes).
std::vector<int64_t> index_values(const Tensor& index, const char* op);
// Record a backward closure for `outputs` computed from `inputs`.
using GradFn = std::function<std::vector<Tensor>(const Tensor& grad)>;
void record_fn(const char* name, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, GradFn fn);
// Slab machinery over contiguous tensors: slab j holds k elements at element offset offs[j].
Tensor gather_slabs(const Tensor& src_contig, const std::vector<int64_t>& offs, int64_t k, Shape out_shape);
Tensor gather_slabs(const Tensor& src_contig, const int64_t* offs, size_t n_offs, int64_t k, Shape out_shape);
// Sequential write (last wins) of value slabs (value contiguous, same dtype, offs.size()*k elements).
void scatter_slabs(const Tensor& dst_contig, const std::vector<int64_t>& offs, int64_t k, const Tensor& value_contig);
// dst[offs[j] .. +k) += src slab j (float/complex/bfloat16).
void index_add_slabs(const Tensor& dst_contig, const std::vector<int64_t>& offs, int64_t k, const Tensor& src_contig);
void index_add_slabs(const Tensor& dst_contig, const int64_t* offs, size_t n_offs, int64_t k, const Tensor& src_contig);
// The gradient of a read at the slabs: zeros of `shape` with g's slabs added (duplicates accumulate).
Tensor slabs_grad(const Tensor& g, const std::vector<int64_t>& offs, int64_t k, const Shape& shape);
Tensor slabs_grad(const Tensor& g, const int64_t* offs, size_t n_offs, int64_t k, const Shape& shape);
// Writes value (broadcast to region_shape) into t at the slabs, in place, with autograd.
void write_slabs(const Tensor& t, const std::vector<int64_t>& offs, int64_t k, const Tensor& value,
                 const Shape& region_shape, const char* op);
}  // namespace shape_detail

}  // namespace tavlo
