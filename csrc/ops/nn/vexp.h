// Vectorised exp over a contiguous run, from glibc's vector math library (libmvec) where it is
// available: 8 lanes with AVX2 (chosen at run time), else 4 (float) / 2 (double) SSE2 lanes.
#pragma once
#include <cmath>
#include <cstdint>
#if defined(__x86_64__) && defined(PYTAVLO_HAVE_MVEC)
#include <immintrin.h>
extern "C" {
__m128 _ZGVbN4v_expf(__m128);
__m128d _ZGVbN2v_exp(__m128d);
__m256 _ZGVdN8v_expf(__m256);
__m256d _ZGVdN4v_exp(__m256d);
}
#endif

namespace tavlo {
namespace nn {
namespace detail {

#if defined(__x86_64__) && defined(PYTAVLO_HAVE_MVEC)
__attribute__((target("avx2"))) inline int64_t vexp_avx2(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _ZGVdN8v_expf(_mm256_loadu_ps(x + i)));
  return i;
}
__attribute__((target("avx2"))) inline int64_t vexp_avx2(const double* x, double* y, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(y + i, _ZGVdN4v_exp(_mm256_loadu_pd(x + i)));
  return i;
}
inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

// y[i] = exp(x[i]) for i < n; x and y may be the same array.
template <class T>
inline void vexp(const T* x, T* y, int64_t n) {
  int64_t i = 0;
#if defined(__x86_64__) && defined(PYTAVLO_HAVE_MVEC)
  if (has_avx2()) {
    i = vexp_avx2(x, y, n);
  } else if constexpr (std::is_same_v<T, float>) {
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(y + i, _ZGVbN4v_expf(_mm_loadu_ps(x + i)));
  } else {
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(y + i, _ZGVbN2v_exp(_mm_loadu_pd(x + i)));
  }
#endif
  for (; i < n; ++i) y[i] = std::exp(x[i]);
}

}  // namespace detail
}  // namespace nn
}  // namespace tavlo
