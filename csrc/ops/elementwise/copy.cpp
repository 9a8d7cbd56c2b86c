// Copies, type casts, conjugate resolution and fills.
#include <cstring>
#include "core/dispatch.h"
#include "core/iter.h"
#include "ops/elementwise/convert.h"

namespace tavlo {

void copy_(const Tensor& dst, const Tensor& src) {
  check_defined(dst, "copy");
  check_defined(src, "copy");
  if (src->storage == dst->storage && src.get() != dst.get() &&
      (src->offset != dst->offset || src->strides != dst->strides || src->shape != dst->shape)) {
    copy_(dst, clone(src));  // overlapping views: read every source value before writing any
    return;
  }
  // broadcast_strides raises for shapes that do not broadcast into dst
  bool c = src->conj != dst->conj;
  if (!c && src->dtype == dst->dtype && src->shape == dst->shape && src->device == DEV_CPU && dst->device == DEV_CPU &&
      src->is_contiguous() && dst->is_contiguous()) {
    // one block to another of the same layout: a plain memory copy (memmove: two storages imported
    // from overlapping foreign memory may still overlap)
    if (dst->numel() > 0 && src->raw_ptr() != dst->raw_ptr())
      std::memmove(dst->raw_ptr(), src->raw_ptr(), size_t(dst->numel()) * itemsize(dst->dtype));
    bump_version(dst);
    return;
  }
  dispatch_types<kAll>(dst->dtype, "copy", [&](auto dtag) {
    using Td = decltype(dtag);
    dispatch_types<kAll>(src->dtype, "copy", [&](auto stag) {
      using Ts = decltype(stag);
      if (c) unary_kernel<Td, Ts>(dst, src, [](const Ts& x) { return convert<Td>(maybe_conj(x, true)); });
      else unary_kernel<Td, Ts>(dst, src, [](const Ts& x) { return convert<Td>(x); });
    });
  });
  bump_version(dst);
}

Tensor cast(const Tensor& t, DType dt) {
  check_defined(t, "astype");
  if (t->dtype == dt && !t->conj) return t;
  auto out = empty(t->shape, dt, t->device);
  copy_(out, t);
  return out;
}

Tensor contiguous(const Tensor& t) {
  check_defined(t, "contiguous");
  if (t->is_contiguous() && !t->conj) return t;
  auto out = empty(t->shape, t->dtype, t->device);
  copy_(out, t);
  return out;
}

Tensor resolve_conj(const Tensor& t) {
  if (!t->conj) return t;
  auto out = empty(t->shape, t->dtype, t->device);
  copy_(out, t);
  return out;
}

Tensor clone(const Tensor& t) {
  check_defined(t, "clone");
  auto out = empty(t->shape, t->dtype, t->device);
  copy_(out, t);
  return out;
}

void fill_(const Tensor& t, const Scalar& v) {
  check_defined(t, "fill_");
  dispatch_types<kAll>(t->dtype, "fill_", [&](auto tag) {
    using T = decltype(tag);
    T val = maybe_conj(v.to<T>(), t->conj);
    const int64_t n = t->numel();
    if (n <= kParallelGrain && t->is_contiguous()) {  // one thread's share (a scalar operand): no loop plan
      T* q = t->ptr<T>();
#pragma omp simd
      for (int64_t i = 0; i < n; ++i) q[i] = val;
      return;
    }
    auto L = make_loop<1>(t->shape, {t->raw_ptr()}, {t->strides}, {sizeof(T)});
    run_loop<1>(L, [&](char** p, const int64_t* s, int64_t n) {
      if (s[0] == int64_t(sizeof(T))) {
        T* q = reinterpret_cast<T*>(p[0]);
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) q[i] = val;
        return;
      }
      char* q = p[0];
      for (int64_t i = 0; i < n; ++i, q += s[0]) *reinterpret_cast<T*>(q) = val;
    });
  });
  bump_version(t);
}

}  // namespace tavlo
