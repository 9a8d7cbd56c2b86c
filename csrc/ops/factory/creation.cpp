// Factories with computed contents: identity, ranges and spaced sequences.
#include "ops/factory/creation.h"
#include <cmath>
#include "core/dispatch.h"
#include "ops/elementwise/convert.h"

namespace tavlo {

Tensor eye(int64_t n, int64_t offset, DType dt, int64_t device) {
  if (n < 0) throw ValueError("eye: the size must be non-negative, got " + std::to_string(n));
  Tensor t = zeros({n, n}, dt, device);
  dispatch_types<kAll>(dt, "eye", [&](auto tag) {
    using T = decltype(tag);
    T* p = t->ptr<T>();
    for (int64_t i = 0; i < n; ++i) {
      int64_t j = i + offset;
      if (j >= 0 && j < n) p[i * n + j] = convert<T>(1);
    }
  });
  return t;
}

// Exactly the values of range(start, end, step) for integers; for floats the count is
// ceil((end - start) / step).
Tensor arange(const Scalar& start, const Scalar& end, const Scalar& step, std::optional<DType> dt, int64_t device) {
  bool all_int = start.kind != Scalar::Float && end.kind != Scalar::Float && step.kind != Scalar::Float &&
                 start.kind != Scalar::Complex && end.kind != Scalar::Complex && step.kind != Scalar::Complex;
  DType d = dt ? *dt : (all_int ? DType::Int64 : DType::Float32);
  if (is_complex(d)) throw TypeError("arange: complex data types are not supported");
  int64_t n;
  if (all_int) {
    int64_t a = start.i, b = end.i, s = step.i;
    if (s == 0) throw ValueError("arange: the step must not be zero");
    // distances and offsets in unsigned arithmetic: b - a and i * s may not fit in int64 even
    // though every value of the range does
    const uint64_t ua = uint64_t(a), ub = uint64_t(b), us = uint64_t(s);
    uint64_t count = 0;
    if (s > 0 && b > a) count = (ub - ua - 1) / us + 1;
    else if (s < 0 && a > b) count = (ua - ub - 1) / (0 - us) + 1;
    if (count > uint64_t(INT64_MAX)) throw ValueError("arange: the range holds too many elements");
    n = int64_t(count);
    Tensor t = empty({n}, d, device);
    dispatch_types<kAll>(d, "arange", [&](auto tag) {
      using T = decltype(tag);
      T* p = t->ptr<T>();
      for (int64_t i = 0; i < n; ++i) p[i] = convert<T>(int64_t(ua + uint64_t(i) * us));
    });
    return t;
  }
  double a = start.to<double>(), b = end.to<double>(), s = step.to<double>();
  if (s == 0) throw ValueError("arange: the step must not be zero");
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(s))
    throw ValueError("arange: bounds and step must be finite");
  double cnt = std::ceil((b - a) / s);
  if (cnt >= 9223372036854775808.0) throw ValueError("arange: the range holds too many elements");
  n = cnt > 0 ? int64_t(cnt) : 0;
  Tensor t = empty({n}, d, device);
  dispatch_types<kAll>(d, "arange", [&](auto tag) {
    using T = decltype(tag);
    T* p = t->ptr<T>();
    for (int64_t i = 0; i < n; ++i) p[i] = convert<T>(a + double(i) * s);
  });
  return t;
}

namespace {

// Point i of `count` evenly spaced from x to y (the ends exact). The span y - x overflows for ends of
// opposite signs beyond half the largest double, and is infinite for an infinite end: x + span * w
// would then give NaN at w = 0 (inf * 0) and inf between finite ends, so such spans take the
// weighted mean of the ends instead.
double spaced(double x, double y, int64_t i, int64_t count) {
  if (count == 1) return x;
  if (i == count - 1) return y;
  const double w = double(i) / double(count - 1), span = y - x;
  if (!std::isinf(span)) return x + span * w;
  return i == 0 ? x : x * (1.0 - w) + y * w;
}

}  // namespace

Tensor linspace(const Scalar& start, const Scalar& end, int64_t count, DType dt, int64_t device) {
  if (count < 0) throw ValueError("linspace: the number of steps must be non-negative");
  Tensor t = empty({count}, dt, device);
  c128 a = start.z, b = end.z;
  dispatch_types<kAll>(dt, "linspace", [&](auto tag) {
    using T = decltype(tag);
    T* p = t->ptr<T>();
    for (int64_t i = 0; i < count; ++i) {
      const c128 v(spaced(a.real(), b.real(), i, count), spaced(a.imag(), b.imag(), i, count));
      if constexpr (is_complex_v<T>) p[i] = convert<T>(v);
      else p[i] = convert<T>(v.real());
    }
  });
  return t;
}

Tensor logspace(const Scalar& start, const Scalar& end, int64_t count, double base, DType dt, int64_t device) {
  if (count < 0) throw ValueError("logspace: the number of steps must be non-negative");
  Tensor t = empty({count}, dt, device);
  double a = start.to<double>(), b = end.to<double>();
  dispatch_types<kAll>(dt, "logspace", [&](auto tag) {
    using T = decltype(tag);
    T* p = t->ptr<T>();
    for (int64_t i = 0; i < count; ++i) {
      double e = count == 1 ? a : a + (b - a) * (double(i) / double(count - 1));
      p[i] = convert<T>(std::pow(base, e));
    }
  });
  return t;
}

}  // namespace tavlo
