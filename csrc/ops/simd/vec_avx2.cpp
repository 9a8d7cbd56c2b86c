// Vector kernels for AVX2 with FMA (compiled with -mavx2 -mfma; called only where the processor has them).
#include <immintrin.h>
#include <sleef.h>

#define VF __m256
#define VD __m256d
#define NF 8
#define ND 4
#define LDF(p) _mm256_loadu_ps(p)
#define STF(p, v) _mm256_storeu_ps(p, v)
#define LDD(p) _mm256_loadu_pd(p)
#define STD(p, v) _mm256_storeu_pd(p, v)
#define SETF(x) _mm256_set1_ps(x)
// hardware square roots (correctly rounded), and ND floats loaded as / stored from doubles
#define SQRTF(v) _mm256_sqrt_ps(v)
#define SQRTD(v) _mm256_sqrt_pd(v)
#define LDFD(p) _mm256_cvtps_pd(_mm_loadu_ps(p))
#define STDF(p, v) _mm_storeu_ps(p, _mm256_cvtpd_ps(v))
#define TV_HAS_FMA 1
#define FMAF(a, b, c) _mm256_fmadd_ps(a, b, c)
#define FMAD(a, b, c) _mm256_fmadd_pd(a, b, c)  // a * b + c, rounded once
#define FNMAF(a, b, c) _mm256_fnmadd_ps(a, b, c)  // c - a * b, rounded once
#define MINF(a, b) _mm256_min_ps(a, b)
#define MAXF(a, b) _mm256_max_ps(a, b)
// v * 2^k, k an integer held as a float in [-126, 0] (from its exponent bits)
#define SCALEF(v, k) \
  _mm256_mul_ps(     \
      v, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(k), _mm256_set1_epi32(127)), 23)))
#define SETD(x) _mm256_set1_pd(x)
#define SF(fn, acc) Sleef_##fn##f8##acc##avx2
#define SD(fn, acc) Sleef_##fn##d4##acc##avx2
#define TV_TABLE_FN table_avx2
#define TV_TABLE_NAME "avx2"
#include "ops/simd/vec_body.h"
