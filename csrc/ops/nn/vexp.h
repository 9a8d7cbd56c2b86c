// Vectorised exp over a contiguous run for the row kernels: the math library's kernel of the
// instruction set in use (ops/simd), called on the run directly (the caller owns the threading).
#pragma once
#include <cstdint>
#include "ops/simd/vecmath.h"

namespace tavlo {
namespace nn {
namespace detail {

// y[i] = exp(x[i]) for i < n; x and y may be the same array.
inline void vexp(const float* x, float* y, int64_t n) { simd::table().f32[simd::kExp](x, y, n); }
inline void vexp(const double* x, double* y, int64_t n) { simd::table().f64[simd::kExp](x, y, n); }

}  // namespace detail
}  // namespace nn
}  // namespace tavlo
