// Vector kernels for SSE2, the x86-64 baseline.
#include <emmintrin.h>
#include <sleef.h>

// SSE2 has no fused multiply-add: the C library's, lane by lane
static inline __m128d fma2(__m128d a, __m128d b, __m128d c) {
  double x[2], y[2], z[2];
  _mm_storeu_pd(x, a);
  _mm_storeu_pd(y, b);
  _mm_storeu_pd(z, c);
  return _mm_set_pd(__builtin_fma(x[1], y[1], z[1]), __builtin_fma(x[0], y[0], z[0]));
}

#define VF __m128
#define VD __m128d
#define NF 4
#define ND 2
#define LDF(p) _mm_loadu_ps(p)
#define STF(p, v) _mm_storeu_ps(p, v)
#define LDD(p) _mm_loadu_pd(p)
#define STD(p, v) _mm_storeu_pd(p, v)
#define SETF(x) _mm_set1_ps(x)
// hardware square roots (correctly rounded), and ND floats loaded as / stored from doubles
#define SQRTF(v) _mm_sqrt_ps(v)
#define SQRTD(v) _mm_sqrt_pd(v)
#define LDFD(p) _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))))
#define STDF(p, v) _mm_store_sd(reinterpret_cast<double*>(p), _mm_castps_pd(_mm_cvtpd_ps(v)))
#define FMAD(a, b, c) fma2(a, b, c)  // a * b + c, rounded once
#define SETD(x) _mm_set1_pd(x)
#define SF(fn, acc) Sleef_##fn##f4##acc##sse2
#define SD(fn, acc) Sleef_##fn##d2##acc##sse2
#define TV_TABLE_FN table_sse2
#define TV_TABLE_NAME "sse2"
#include "ops/simd/vec_body.h"
