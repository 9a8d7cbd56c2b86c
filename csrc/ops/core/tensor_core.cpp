/*
 * Makes copies and views of tensors, with or without a gradient record. The recorded variants
 * build their result first and then attach an identity backward through one shared helper. A
 * tensor that is already contiguous yields a fresh view on the same memory, not a copy. A separate
 * path lets an existing tensor adopt another's memory and type, dropping gradient state that no
 * longer fits.
 */
#include "ops/core/tensor_core.h"
#include <algorithm>
#include <numeric>
#include "autograd/node.h"

namespace tavlo {

namespace {

Tensor record_identity(const char* name, const Tensor& in, const Tensor& out) {
  if (should_record({in}))
    record_fn(name, {in}, {out}, [](std::vector<Tensor>& g) { return std::vector<Tensor>{g[0]}; });
  return out;
}

void check_format(int64_t fmt) {
  if (fmt != kContiguousFormat && fmt != kPreserveFormat)
    throw ValueError("clone: memory format must be 0 (contiguous) or 1 (strided), got " + std::to_string(fmt));
}

}  // namespace

Tensor clone_format(const Tensor& t, int64_t fmt) {
  check_defined(t, "clone");
  check_format(fmt);
  if (fmt == kContiguousFormat || t->dim() < 2) return clone(t);
  // Allocate the dimensions in the order of decreasing source stride, then view them back.
  const int64_t nd = t->dim();
  std::vector<int64_t> perm(nd);
  std::iota(perm.begin(), perm.end(), 0);
  // Shape {2,3} with strides {1,2} gives perm {1,0}, a base of shape {3,2} with strides {2,1}, and
  // a view with strides {1,2} again. Dimensions of equal stride keep their original order.
  std::stable_sort(perm.begin(), perm.end(), [&](int64_t a, int64_t b) { return t->strides[a] > t->strides[b]; });
  Shape pshape(nd);
  for (int64_t i = 0; i < nd; ++i) pshape[i] = t->shape[perm[i]];
  Tensor base = empty(pshape, t->dtype, t->device);
  Shape st(nd);
  for (int64_t i = 0; i < nd; ++i) st[perm[i]] = base->strides[i];
  Tensor out = make_view(base, t->shape, st, 0);
  copy_(out, t);
  return out;
}

Tensor contiguous_ad(const Tensor& t) {
  check_defined(t, "contiguous");
  Tensor c = contiguous(t);
  // contiguous may hand back t itself; recording on that object would make t the output of its own
  // node.
  Tensor out = c == t ? view_of(t) : c;
  return record_identity("contiguous", t, out);
}

Tensor clone_ad(const Tensor& t, int64_t fmt) { return record_identity("clone", t, clone_format(t, fmt)); }

void shallow_copy_raw_data(const Tensor& self, const Tensor& other) {
  check_defined(other, "shallow_copy_raw_data");
  if (!self) throw ValueError("shallow_copy_raw_data: no destination tensor");
  // Compared before copy_view_fields overwrites the fields of self.
  const bool same_meta = self->shape == other->shape && self->dtype == other->dtype && !self->undefined;
  copy_view_fields(*self, *other);  // `other` is defined (checked above)
  if (!same_meta) {
    // a gradient (or a gradient sink) of the old shape or type no longer fits
    self->grad.reset();
    drop_accumulator(self);
  }
}

Tensor copy_to_device(const Tensor& t, int64_t device) {
  check_defined(t, "copy to device");
  check_device_available(device);
  return clone(t);
}

}  // namespace tavlo
