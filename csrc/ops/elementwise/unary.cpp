// Negation, conjugation, real and imaginary parts, casts and masked fills.
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/iter.h"
#include "ops/elementwise/convert.h"
#include "ops/ops.h"

namespace tavlo {

namespace {

// Records a backward node with one input and one output: f gets the gradient of `out` and returns
// the gradient of `in`. f is held by value because it runs after the operation has returned, so
// the callers below capture at most a dtype.
template <class F>
void record_unary(const char* name, const Tensor& in, const Tensor& out, F f) {
  record_fn(name, {in}, {out}, [f](std::vector<Tensor>& g) { return std::vector<Tensor>{f(g[0])}; });
}

}  // namespace

Tensor neg(const Tensor& t) {
  check_defined(t, "neg");
  if (t->dtype == DType::Bool) throw TypeError("negation of a boolean tensor is not supported; use logical_not");
  DType kt = t->dtype == DType::BFloat16 ? DType::Float32 : t->dtype;
  // cast also writes out a pending conjugation, so the kernel reads plain values even when the
  // type does not change.
  Tensor x = cast(t, kt);
  Tensor out = empty(t->shape, kt, t->device);
  dispatch_types<kNumeric>(kt, "neg", [&](auto tag) {
    using T = decltype(tag);
    // For integers narrower than int, -v has type int, and T() brings it back.
    unary_kernel<T, T>(out, x, [](T v) { return T(-v); });
  });
  if (kt != t->dtype) out = cast(out, t->dtype);
  if (should_record({t})) record_unary("neg", t, out, [](const Tensor& g) { return neg(g); });
  return out;
}

Tensor conj(const Tensor& t) {
  check_defined(t, "conj");
  if (!is_complex(t->dtype)) return t;
  // No element is touched: only the flag of a new view flips, and code that reads the storage has
  // to honour it. Calling conj twice restores the flag.
  Tensor out = view_of(t);
  out->conj = !t->conj;
  if (should_record({t})) record_unary("conj", t, out, [](const Tensor& g) { return conj(g); });
  return out;
}

// Real part of a complex tensor: a strided view of its storage.
Tensor real_part(const Tensor& t) {
  check_defined(t, "real");
  if (!is_complex(t->dtype)) return t;
  // Strides and offset count elements, and one complex element is two reals, so both double:
  // strides {3, 1} at offset 4 become {6, 2} at offset 8.
  Shape st = t->strides;
  for (auto& s : st) s *= 2;
  Tensor out = make_view(t, t->shape, st, t->offset * 2);
  out->dtype = to_real(t->dtype);
  // Conjugation leaves the real part as it is, so a pending flag can simply be dropped.
  out->conj = false;
  if (should_record({t})) {
    DType ct = t->dtype;
    record_unary("real", t, out, [ct](const Tensor& g) { return cast(g, ct); });
  }
  return out;
}

Tensor imag_part(const Tensor& t) {
  check_defined(t, "imag");
  Tensor out;
  if (!is_complex(t->dtype)) {
    out = zeros(t->shape, t->dtype == DType::Float64 ? DType::Float64 : DType::Float32, t->device);
  } else {
    Shape st = t->strides;
    for (auto& s : st) s *= 2;
    // The extra 1 steps from the real to the imaginary half of the first element.
    Tensor v = make_view(t, t->shape, st, t->offset * 2 + 1);
    v->dtype = to_real(t->dtype);
    v->conj = false;
    // With a pending conjugation the stored imaginary parts have the opposite sign, so the result
    // is a negated new tensor and not a view of t. Recording is off meanwhile because the "imag"
    // node below already covers the whole step.
    if (t->conj) {
      GradModeGuard g(false);
      out = neg(v);
    } else {
      out = v;
    }
  }
  if (should_record({t}) && is_complex(t->dtype)) {
    DType ct = t->dtype;
    record_unary("imag", t, out, [ct](const Tensor& g) {
      // d/dz of Im(z) under the conjugate-Wirtinger convention: i * g
      return binary_scalar(BinOp::Mul, cast(g, ct), Scalar::from_complex(c128(0.0, 1.0)), false);
    });
  }
  return out;
}

Tensor astype(const Tensor& t, DType dt) {
  check_defined(t, "astype");
  // cast would return t itself when nothing changes; view_of gives a separate tensor for the node
  // to be attached to.
  Tensor out = (t->dtype == dt && !t->conj) ? view_of(t) : cast(t, dt);
  // A cast from or to an integer or bool type records nothing, so gradients stop there.
  if (should_record({t}) && is_float_or_complex(dt) && is_float_or_complex(t->dtype))
    record_unary("astype", t, out, [](const Tensor& g) { return g; });
  return out;
}

void masked_fill_(const Tensor& t, const Tensor& mask, const Scalar& v) {
  check_defined(t, "masked_fill_");
  check_defined(mask, "masked_fill_");
  if (mask->dtype != DType::Bool)
    throw TypeError(std::string("masked_fill_: the mask must be a boolean tensor, got ") + dtype_name(mask->dtype));
  if (mask->device != t->device) throw std::runtime_error("masked_fill_: mask and tensor are on different devices");
  // The mask may be stretched to t's shape but may not enlarge it: for t of shape (2, 3) a mask of
  // (3) passes, while for t of (3) a mask of (2, 3) raises.
  if (broadcast_shapes(t->shape, mask->shape) != t->shape)
    throw ValueError("masked_fill_: mask of shape " + shape_str(mask->shape) +
                     " does not broadcast to the tensor's shape " + shape_str(t->shape));
  if (v.kind == Scalar::Complex && !is_complex(t->dtype) && v.z.imag() != 0.0)
    throw TypeError(std::string("masked_fill_: a complex value cannot be stored in a tensor of type ") +
                    dtype_name(t->dtype));
  // Whole floats are accepted for integer tensors: 2.0 passes and 2.5 raises.
  if (v.kind == Scalar::Float && is_integral(t->dtype, true) && v.d != double(int64_t(v.d)))
    throw TypeError(std::string("masked_fill_: value ") + std::to_string(v.d) +
                    " cannot be stored exactly in a tensor of type " + dtype_name(t->dtype));
  dispatch_types<kAll>(t->dtype, "masked_fill_", [&](auto tag) {
    using T = decltype(tag);
    // The value is stored as t's flag will have it read: filling a conjugated view with 1+2i
    // writes 1-2i.
    T val = maybe_conj(v.to<T>(), t->conj);
    auto L = make_loop<2>(t->shape, {t->raw_ptr(), mask->raw_ptr()}, {t->strides, broadcast_strides(mask, t->shape)},
                          {sizeof(T), 1});
    run_loop<2>(L, [&](char** p, const int64_t* s, int64_t n) {
      char *q = p[0], *m = p[1];
      for (int64_t i = 0; i < n; ++i, q += s[0], m += s[1])
        if (*reinterpret_cast<const bool*>(m)) *reinterpret_cast<T*>(q) = val;
    });
  });
  bump_version(t);
}

}  // namespace tavlo
