// A plain number passed into the core from Python: bool, integer, float or complex.
#pragma once
#include <complex>
#include <cstdint>
#include "core/dtype.h"

namespace tavlo {

// Holds one number in three forms at once, integer, double and complex, with a tag for the kind it
// was made from. The from_ makers fill every form, so to<T>() just reads the one that suits T, and
// natural_dtype() goes by the tag alone.
struct Scalar {
  enum Kind { Bool, Int, Float, Complex } kind = Int;
  int64_t i = 0;
  double d = 0.0;
  c128 z{0.0, 0.0};

  Scalar() = default;
  static Scalar from_bool(bool v) {
    Scalar s;
    s.kind = Bool;
    s.i = v;
    s.d = v;
    s.z = v;
    return s;
  }
  static Scalar from_int(int64_t v) {
    Scalar s;
    s.kind = Int;
    s.i = v;
    s.d = double(v);
    s.z = double(v);
    return s;
  }
  static Scalar from_double(double v) {
    Scalar s;
    s.kind = Float;
    s.i = int64_t(v);
    s.d = v;
    s.z = v;
    return s;
  }
  static Scalar from_complex(c128 v) {
    Scalar s;
    s.kind = Complex;
    s.i = int64_t(v.real());
    s.d = v.real();
    s.z = v;
    return s;
  }

  template <class T> T to() const {
    if constexpr (is_complex_v<T>) {
      return T(real_t<T>(z.real()), real_t<T>(z.imag()));
    } else if constexpr (std::is_same_v<T, bool>) {
      // Tested in the form of the number's own kind: 0.5 has i == 0 and 2i has d == 0, yet both
      // are true.
      return kind == Complex ? (z != c128(0.0)) : (kind == Float ? d != 0.0 : i != 0);
    } else if constexpr (std::is_same_v<T, bfloat16>) {
      return bfloat16(float(d));
    } else if constexpr (std::is_floating_point_v<T>) {
      return T(kind == Int || kind == Bool ? double(i) : d);
    } else {
      // Integers come from i because a double is exact only up to 2^53: 2^53 + 1 would return as
      // 2^53. A float is cut toward zero (-2.7 gives -2), and a complex number loses its imaginary
      // part.
      return T(kind == Int || kind == Bool ? i : int64_t(d));
    }
  }
  // The dtype a lone number takes: bool, int64, float64 or complex128.
  DType natural_dtype() const {
    switch (kind) {
      case Bool: return DType::Bool;
      case Int: return DType::Int64;
      case Float: return DType::Float64;
      default: return DType::Complex128;
    }
  }
};

}  // namespace tavlo
