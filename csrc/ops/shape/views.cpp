// Views: results that share the input's storage (new shape, strides and offset, no copy), with the
// lazy-conjugate flag carried over. `reshape` copies only when no view of the requested shape exists.
#include <algorithm>
#include "autograd/node.h"
#include "core/iter.h"
#include "ops/ops.h"
#include "ops/shape/shape.h"

namespace tavlo {

using shape_detail::record_fn;

namespace {

// Strides of a view of `shape` over a tensor of (old_shape, old_strides), if one exists.
bool view_strides(const Shape& old_shape, const Shape& old_strides, const Shape& shape, Shape& out) {
  // Works from the last axis forward, grouping old axes into chunks that are evenly spaced in
  // memory, and fits the new axes into each chunk. The shape must already have the element count
  // of old_shape. When the result is false, out holds only partial strides and must not be used.
  out.assign(shape.size(), 0);
  // With no axes there is no last stride to read below, and with no elements no stride is ever
  // stepped, so plain row-major strides fit both cases.
  if (old_shape.empty() || shape_numel(old_shape) == 0) {
    out = contiguous_strides(shape);
    return true;
  }
  int64_t view_d = int64_t(shape.size()) - 1;
  int64_t chunk_base_stride = old_strides.back();
  int64_t tensor_numel = 1, view_numel = 1;
  for (int64_t tensor_d = int64_t(old_shape.size()) - 1; tensor_d >= 0; --tensor_d) {
    tensor_numel *= old_shape[tensor_d];
    // A chunk ends at the first axis, or where the next axis forward does not continue the
    // spacing. An axis of size 1 never ends one, because its stride is never stepped.
    if (tensor_d == 0 ||
        (old_shape[tensor_d - 1] != 1 && old_strides[tensor_d - 1] != tensor_numel * chunk_base_stride)) {
      // New axes are taken until they cover the chunk. Axes of size 1 are taken as well even when
      // it is full, otherwise leading ones would be left over at the end and the view refused.
      while (view_d >= 0 && (view_numel < tensor_numel || shape[view_d] == 1)) {
        out[view_d] = view_numel * chunk_base_stride;
        view_numel *= shape[view_d];
        --view_d;
      }
      // A new axis would straddle two chunks. Shape [3, 2] with strides [1, 3] cannot be viewed as
      // [6]: the last chunk holds 2 elements, but the new axis brings 6.
      if (view_numel != tensor_numel) return false;
      if (tensor_d > 0) {
        chunk_base_stride = old_strides[tensor_d - 1];
        tensor_numel = 1;
        view_numel = 1;
      }
    }
  }
  return view_d == -1;
}

// Resolves a single -1 and checks that the shape holds exactly n elements. For n = 12, [2, -1]
// becomes [2, 6]. An empty shape has a product of 1 and so fits just one element.
Shape infer_shape(const Shape& shape_in, int64_t n, const char* op) {
  Shape shape = shape_in;
  int64_t known = 1, infer = -1;
  bool wrapped = false;  // a product past int64 must not wrap around into the element count
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw ValueError(std::string(op) + ": only one dimension can be inferred");
      infer = int64_t(i);
    } else if (shape[i] < 0) {
      throw ValueError(std::string(op) + ": invalid size " + std::to_string(shape[i]) + " in shape " +
                       shape_str(shape_in));
    } else {
      wrapped |= __builtin_mul_overflow(known, shape[i], &known);
    }
  }
  if (wrapped)
    throw ValueError(std::string(op) + ": shape " + shape_str(shape_in) + " is invalid for input of size " +
                     std::to_string(n));
  if (infer >= 0) {
    // With a known product of 0 any inferred size would fit, so -1 is refused there even when n is
    // 0.
    if (known == 0 || n % known != 0)
      throw ValueError(std::string(op) + ": shape " + shape_str(shape_in) + " is invalid for input of size " +
                       std::to_string(n));
    shape[size_t(infer)] = n / known;
  } else if (known != n) {
    throw ValueError(std::string(op) + ": shape " + shape_str(shape_in) + " is invalid for input of size " +
                     std::to_string(n));
  }
  return shape;
}

// Records the node for results that keep the row-major order of the elements and change only the
// shape. The backward pass uses reshape_view rather than view_strict because the layout of g may
// not allow a view. Only the shape is captured, not the tensor.
Tensor record_reshape(const Tensor& t, const Tensor& out, const char* name) {
  Shape in_shape = t->shape;
  record_fn(name, {t}, {out}, [in_shape](const Tensor& g) { return std::vector<Tensor>{reshape_view(g, in_shape)}; });
  return out;
}

}  // namespace

// Returns a view of t when the strides allow it, otherwise a view of a clone. Callers cannot count
// on shared storage: in the second case later writes to the result do not reach t.
Tensor reshape_view(const Tensor& t, const Shape& shape_in) {
  check_defined(t, "reshape");
  Shape shape = infer_shape(shape_in, t->numel(), "reshape");
  Shape st;
  Tensor out;
  if (view_strides(t->shape, t->strides, shape, st)) {
    out = make_view(t, shape, st, t->offset);
  } else {
    Tensor c = clone(t);
    // Row-major strides are right here only because the clone is laid out contiguously. The node
    // is still recorded against t, so the history does not depend on which branch ran.
    out = make_view(c, shape, contiguous_strides(shape), c->offset);
  }
  return record_reshape(t, out, "reshape_backward");
}

// Unlike reshape_view it never copies, so the result is certain to share storage with t.
Tensor view_strict(const Tensor& t, const Shape& shape_in) {
  check_defined(t, "view");
  Shape shape = infer_shape(shape_in, t->numel(), "view");
  Shape st;
  if (!view_strides(t->shape, t->strides, shape, st))
    throw std::runtime_error("view: shape " + shape_str(shape) +
                             " is not compatible with the input's size and strides " +
                             "(at least one dimension spans two contiguous subspaces); use reshape instead");
  return record_reshape(t, make_view(t, shape, st, t->offset), "view_backward");
}

// Lines the axes up at the end and gives each repeated or new axis stride 0, so no data is copied.
// Shape [3, 1] expanded to [2, -1, 4] gives [2, 3, 4] with stride 0 on the first and last axes.
Tensor expand(const Tensor& t, const Shape& shape) {
  check_defined(t, "expand");
  const int64_t nd = int64_t(shape.size()), od = t->dim();
  if (nd < od)
    throw ValueError("expand: the target shape " + shape_str(shape) +
                     " has fewer dimensions than the tensor of shape " + shape_str(t->shape));
  Shape out_shape(static_cast<size_t>(nd), 0), st(static_cast<size_t>(nd), 0);
  for (int64_t i = nd - 1; i >= 0; --i) {
    // The matching input axis; negative for a new leading axis, where -1 is refused because there
    // is no size to keep.
    const int64_t j = i - (nd - od);
    int64_t want = shape[size_t(i)];
    if (j < 0) {
      if (want < 0)
        throw ValueError("expand: size " + std::to_string(want) + " is not allowed for a new leading dimension");
      out_shape[size_t(i)] = want;
      st[size_t(i)] = 0;
      continue;
    }
    const int64_t have = t->shape[size_t(j)];
    if (want == -1) want = have;
    if (want < 0) throw ValueError("expand: invalid size " + std::to_string(want));
    if (have == want) {
      out_shape[size_t(i)] = want;
      st[size_t(i)] = t->strides[size_t(j)];
    } else if (have == 1) {
      out_shape[size_t(i)] = want;
      st[size_t(i)] = 0;
    } else {
      throw ValueError("expand: the tensor of shape " + shape_str(t->shape) + " cannot be expanded to " +
                       shape_str(shape) + " (dimension " + std::to_string(i) + " has size " + std::to_string(have) +
                       ", not 1)");
    }
  }
  checked_nbytes(out_shape, t->dtype);  // an element count past int64 raises instead of wrapping
  // Nothing is repeated, so the gradient needs only a reshape and no summing.
  if (out_shape == t->shape)
    return record_reshape(t, make_view(t, out_shape, t->strides, t->offset), "expand_backward");
  Tensor out = make_view(t, out_shape, st, t->offset);
  Shape in_shape = t->shape;
  // Many output positions read the same input element, so their gradients are summed back to the
  // input shape.
  record_fn("expand_backward", {t}, {out},
            [in_shape](const Tensor& g) { return std::vector<Tensor>{sum_to(g, in_shape)}; });
  return out;
}

// Both results come from expand, so each records its own node and its gradient is summed back to
// the shape of its own input.
std::pair<Tensor, Tensor> broadcast_pair(const Tensor& a, const Tensor& b) {
  check_defined(a, "broadcast");
  check_defined(b, "broadcast");
  Shape s = broadcast_shapes(a->shape, b->shape);
  return {expand(a, s), expand(b, s)};
}

// Drops axes of size 1. A listed axis of another size is kept without an error, and naming an axis
// twice does no harm.
Tensor squeeze(const Tensor& t, const std::vector<int64_t>& dims_in) {
  check_defined(t, "squeeze");
  std::vector<bool> drop(size_t(t->dim()), false);
  if (dims_in.empty()) {
    for (int64_t d = 0; d < t->dim(); ++d) drop[size_t(d)] = t->shape[size_t(d)] == 1;
  } else {
    for (auto d : dims_in) {
      if (t->dim() == 0) {
        // Called only for its range check; drop has no entries to mark here.
        wrap_dim(d, 0);
        continue;
      }
      int64_t w = wrap_dim(d, t->dim());
      if (t->shape[size_t(w)] == 1) drop[size_t(w)] = true;
    }
  }
  Shape sh, st;
  for (int64_t d = 0; d < t->dim(); ++d)
    if (!drop[size_t(d)]) {
      sh.push_back(t->shape[size_t(d)]);
      st.push_back(t->strides[size_t(d)]);
    }
  return record_reshape(t, make_view(t, sh, st, t->offset), "squeeze_backward");
}

// Wraps against one more than the rank, so dim may equal the rank and -1 adds a last axis.
Tensor unsqueeze(const Tensor& t, int64_t dim) {
  check_defined(t, "unsqueeze");
  dim = wrap_dim(dim, t->dim() + 1);
  Shape sh = t->shape, st = t->strides;
  // An axis of size 1 could carry any stride; this one continues the row-major spacing of the axis
  // behind it. Shape [2, 3] with strides [3, 1] and dim 1 becomes [2, 1, 3] with strides [3, 3,
  // 1]. It is read before the inserts shift the entries.
  int64_t s = dim < t->dim() ? sh[size_t(dim)] * st[size_t(dim)] : 1;
  sh.insert(sh.begin() + dim, 1);
  st.insert(st.begin() + dim, s);
  return record_reshape(t, make_view(t, sh, st, t->offset), "unsqueeze_backward");
}

// Output axis i is input axis perm[i]. The length check and the repeat check together make sure
// that every axis appears exactly once.
Tensor permute(const Tensor& t, const std::vector<int64_t>& perm) {
  check_defined(t, "permute");
  const int64_t nd = t->dim();
  if (int64_t(perm.size()) != nd)
    throw ValueError("permute: the permutation has " + std::to_string(perm.size()) + " entries for a tensor of " +
                     std::to_string(nd) + " dimensions");
  // The inverse serves twice: an entry other than -1 exposes a repeated dimension, and the
  // finished list is the permutation that brings the gradient back. For {2, 0, 1} it is {1, 2, 0}.
  std::vector<int64_t> p(perm.size()), inv(perm.size(), -1);
  for (size_t i = 0; i < perm.size(); ++i) {
    p[i] = wrap_dim(perm[i], nd);
    if (inv[size_t(p[i])] >= 0) throw ValueError("permute: repeated dimension " + std::to_string(perm[i]));
    inv[size_t(p[i])] = int64_t(i);
  }
  Shape sh(perm.size()), st(perm.size());
  for (size_t i = 0; i < p.size(); ++i) {
    sh[i] = t->shape[size_t(p[i])];
    st[i] = t->strides[size_t(p[i])];
  }
  Tensor out = make_view(t, sh, st, t->offset);
  record_fn("permute_backward", {t}, {out}, [inv](const Tensor& g) { return std::vector<Tensor>{permute(g, inv)}; });
  return out;
}

Tensor swapaxis(const Tensor& t, int64_t d1, int64_t d2) {
  check_defined(t, "swapaxis");
  const int64_t nd = t->dim();
  d1 = wrap_dim(d1, nd);
  d2 = wrap_dim(d2, nd);
  // The two dimensions have been range-checked by now; the swap below would index an empty
  // permutation.
  if (nd == 0) return permute(t, {});
  std::vector<int64_t> perm(static_cast<size_t>(nd), 0);
  for (int64_t i = 0; i < nd; ++i) perm[size_t(i)] = i;
  std::swap(perm[size_t(d1)], perm[size_t(d2)]);
  return permute(t, perm);
}

namespace {
// The unrecorded narrow view (shared by narrow and the backward passes).
Tensor narrow_view(const Tensor& t, int64_t dim, int64_t start, int64_t length) {
  Shape sh = t->shape;
  sh[size_t(dim)] = length;
  const int64_t off = t->offset + (length ? start * t->strides[size_t(dim)] : 0);
  return make_view(t, std::move(sh), t->strides, off);
}
}  // namespace

// Takes a range of one axis as a view. A negative start counts from the end, and start may equal
// the size if length is 0, which lets split produce an empty last section.
Tensor narrow(const Tensor& t, int64_t dim, int64_t start, int64_t length) {
  check_defined(t, "narrow");
  if (t->dim() == 0) throw IndexError("narrow: cannot narrow a zero-dimensional tensor");
  dim = wrap_dim(dim, t->dim());
  const int64_t size = t->shape[size_t(dim)];
  if (start < -size || start > size)
    throw IndexError("narrow: start " + std::to_string(start) + " is out of bounds for axis " + std::to_string(dim) +
                     " with size " + std::to_string(size));
  if (start < 0) start += size;
  // For size 5, start -2 has become 3 here, so length may be at most 2.
  if (length < 0 || length > size - start)  // not start + length: that can overflow
    throw IndexError("narrow: start " + std::to_string(start) + " with length " + std::to_string(length) +
                     " exceeds axis " + std::to_string(dim) + " with size " + std::to_string(size));
  Tensor out = narrow_view(t, dim, start, length);
  if (!should_record({t})) return out;  // no closure to build for a result without history
  Shape in_shape = t->shape;
  // The closure holds the wrapped dim and start, so it can write g straight into a zero tensor of
  // the input shape; elements outside the range get a zero gradient.
  record_fn("narrow_backward", {t}, {out}, [=](const Tensor& g) {
    Tensor z = zeros(in_shape, g->dtype, g->device);
    copy_(narrow_view(z, dim, start, length), g);
    return std::vector<Tensor>{z};
  });
  return out;
}

// Fixes one position and removes the axis. Unlike the start of narrow, index must name an existing
// element, so an axis of size 0 always raises.
Tensor select_1dim(const Tensor& t, int64_t dim, int64_t index) {
  check_defined(t, "select_1dim");
  if (t->dim() == 0) throw IndexError("select_1dim: cannot select from a zero-dimensional tensor");
  dim = wrap_dim(dim, t->dim());
  index = shape_detail::wrap_index(index, t->shape[size_t(dim)], dim);
  Shape sh = t->shape, st = t->strides;
  int64_t off = t->offset + index * st[size_t(dim)];
  sh.erase(sh.begin() + dim);
  st.erase(st.begin() + dim);
  Tensor out = make_view(t, std::move(sh), std::move(st), off);
  if (!should_record({t})) return out;
  Shape in_shape = t->shape;
  record_fn("select_backward", {t}, {out}, [=](const Tensor& g) {
    Tensor z = zeros(in_shape, g->dtype, g->device);
    Shape s2 = z->shape, t2 = z->strides;
    // Repeats the forward offset on the strides of z, which can differ from those of t. It counts
    // from 0 and so relies on zeros returning a tensor that begins at the start of its storage.
    int64_t o2 = index * t2[size_t(dim)];
    s2.erase(s2.begin() + dim);
    t2.erase(t2.begin() + dim);
    copy_(make_view(z, s2, t2, o2), g);
    return std::vector<Tensor>{z};
  });
  return out;
}

// Merges the axes start to end, both included: [2, 3, 4] with 1 and 2 becomes [2, 12]. The result
// is a view or a copy, as reshape_view decides.
Tensor flatten(const Tensor& t, int64_t start, int64_t end) {
  check_defined(t, "flatten");
  if (t->dim() == 0) {
    wrap_dim(start, 0);
    wrap_dim(end, 0);
    // A zero-dimensional tensor becomes one-dimensional with a single element, once both
    // dimensions pass their range check.
    return reshape_view(t, {1});
  }
  start = wrap_dim(start, t->dim());
  end = wrap_dim(end, t->dim());
  if (start > end)
    throw ValueError("flatten: start dimension " + std::to_string(start) + " comes after end dimension " +
                     std::to_string(end));
  Shape sh(t->shape.begin(), t->shape.begin() + start);
  int64_t mid = 1;
  // the product of sizes is bounded for a tensor with elements, not for one without
  for (int64_t d = start; d <= end; ++d)
    if (__builtin_mul_overflow(mid, t->shape[size_t(d)], &mid))
      throw ValueError("flatten: the flattened size of dimensions " + std::to_string(start) + " to " +
                       std::to_string(end) + " is too large");
  sh.push_back(mid);
  sh.insert(sh.end(), t->shape.begin() + end + 1, t->shape.end());
  return reshape_view(t, sh);
}

// The sections must cover the axis exactly. Each is a separate narrow with its own node, so all of
// them share storage with t.
std::vector<Tensor> split(const Tensor& t, const std::vector<int64_t>& sizes, int64_t dim) {
  check_defined(t, "split");
  if (t->dim() == 0) throw IndexError("split: cannot split a zero-dimensional tensor");
  dim = wrap_dim(dim, t->dim());
  int64_t total = 0;
  for (auto s : sizes) {
    if (s < 0) throw ValueError("split: negative section size " + std::to_string(s));
    total += s;
  }
  if (total != t->shape[size_t(dim)])
    throw ValueError("split: section sizes add up to " + std::to_string(total) + " but axis " + std::to_string(dim) +
                     " has size " + std::to_string(t->shape[size_t(dim)]));
  std::vector<Tensor> out;
  int64_t start = 0;
  for (auto s : sizes) {
    out.push_back(narrow(t, dim, start, s));
    start += s;
  }
  return out;
}

std::vector<Tensor> split_size(const Tensor& t, int64_t size, int64_t dim) {
  check_defined(t, "split");
  if (t->dim() == 0) throw IndexError("split: cannot split a zero-dimensional tensor");
  if (size <= 0) throw ValueError("split: the section size must be positive, got " + std::to_string(size));
  dim = wrap_dim(dim, t->dim());
  std::vector<int64_t> sizes;
  // The last section takes what is left: size 7 in sections of 3 gives 3, 3, 1. An empty axis
  // gives no sections, and split then returns an empty list.
  for (int64_t left = t->shape[size_t(dim)]; left > 0; left -= size) sizes.push_back(std::min(size, left));
  return split(t, sizes, dim);
}

// One select_1dim view per position, each with its own node; an axis of size 0 gives an empty
// list.
std::vector<Tensor> unbind(const Tensor& t, int64_t dim) {
  check_defined(t, "unbind");
  if (t->dim() == 0) throw IndexError("unbind: cannot unbind a zero-dimensional tensor");
  dim = wrap_dim(dim, t->dim());
  std::vector<Tensor> out;
  for (int64_t i = 0; i < t->shape[size_t(dim)]; ++i) out.push_back(select_1dim(t, dim, i));
  return out;
}

// Changes the shape of t itself, so every holder of this tensor sees it. The strides are rewritten
// when a view is possible; otherwise t moves to new storage.
void reshape_inplace(const Tensor& t, const Shape& shape_in) {
  check_defined(t, "reshape_");
  Shape shape = infer_shape(shape_in, t->numel(), "reshape_");
  if (shape == t->shape) return;
  // A leaf has no history to extend, so its shape changes without a node.
  const bool rec = GradMode::enabled() && t->requires_grad && !t->is_leaf();
  Tensor old;
  if (rec) {
    // The alias takes over the history t had before this call and becomes the input of the new
    // node. With t as both input and output, the node would be its own predecessor.
    old = alias(t);
    old->requires_grad = true;
    old->grad_fn = t->grad_fn;
    old->output_nr = t->output_nr;
  }
  // Copied before t->shape is overwritten, because the backward pass needs the old shape.
  Shape in_shape = t->shape, st;
  if (view_strides(t->shape, t->strides, shape, st)) {
    t->shape = shape;
    t->strides = st;
  } else {
    Tensor c = clone(t);
    // From here t no longer shares storage with its earlier views, so writes to one do not show in
    // the other. Clearing the flag relies on the clone already holding conjugated values.
    t->storage = c->storage;
    t->offset = c->offset;
    t->conj = false;
    t->shape = shape;
    t->strides = contiguous_strides(shape);
  }
  if (t->is_leaf()) {
    // A stored gradient must keep the shape of its leaf, so it is reshaped along with it.
    if (t->grad && !t->grad->undefined) reshape_inplace(t->grad, shape);
    // a graph recorded before keeps the accumulator of the old shape, so that its backward refuses
    // the leaf (its nodes would give gradients of the old shape); the next graph makes a new one
    drop_accumulator(t);
  }
  if (rec)
    record_fn("reshape_backward", {old}, {t},
              [in_shape](const Tensor& g) { return std::vector<Tensor>{reshape_view(g, in_shape)}; });
}

}  // namespace tavlo
