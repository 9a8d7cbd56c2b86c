// Vector kernels for AVX-512 (compiled with -mavx512f; called only where the processor has it).
#include <immintrin.h>
#include <sleef.h>

#define VF __m512
#define VD __m512d
#define NF 16
#define ND 8
#define LDF(p) _mm512_loadu_ps(p)
#define STF(p, v) _mm512_storeu_ps(p, v)
#define LDD(p) _mm512_loadu_pd(p)
#define STD(p, v) _mm512_storeu_pd(p, v)
#define SETF(x) _mm512_set1_ps(x)
// hardware square roots (correctly rounded), and ND floats loaded as / stored from doubles
#define SQRTF(v) _mm512_sqrt_ps(v)
#define SQRTD(v) _mm512_sqrt_pd(v)
#define LDFD(p) _mm512_cvtps_pd(_mm256_loadu_ps(p))
#define STDF(p, v) _mm256_storeu_ps(p, _mm512_cvtpd_ps(v))
#define TV_HAS_FMA 1
#define FMAF(a, b, c) _mm512_fmadd_ps(a, b, c)
#define FMAD(a, b, c) _mm512_fmadd_pd(a, b, c)  // a * b + c, rounded once
#define FNMAF(a, b, c) _mm512_fnmadd_ps(a, b, c)  // c - a * b, rounded once
#define MINF(a, b) _mm512_min_ps(a, b)
#define MAXF(a, b) _mm512_max_ps(a, b)
#define SCALEF(v, k) _mm512_scalef_ps(v, k)  // v * 2^k, k an integer held as a float
#define SETD(x) _mm512_set1_pd(x)
#define SF(fn, acc) Sleef_##fn##f16##acc##avx512f
#define SD(fn, acc) Sleef_##fn##d8##acc##avx512f
#define TV_TABLE_FN table_avx512
#define TV_TABLE_NAME "avx512"
#include "ops/simd/vec_body.h"
